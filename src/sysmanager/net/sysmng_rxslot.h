// The transmitter's receiver slots (tx_mng of the link-state record) and
// the counters other parts read: two slots, one per pairing-relation entry,
// each holding a logged-in receiver's peer-link session, address and id.
// Every function takes the table lock itself; none writes to a session.
#pragma once

#include "sysmanager/net/sysmng_net.h"

#if QZ_BUILD_TX

// Receivers plus phone apps connected.
int qz_sysmngnet_get_conncount(void);
int qz_sysmngnet_get_rx_conncount(void);
// Status and reported signal of slot 0 or 1; another index logs
// "bad u32Idx:%d" and gives 0.
int qz_sysmngnet_get_connstatus(QZ_U32 u32Idx);
int qz_sysmngnet_get_wifisignal(QZ_U32 u32Idx);
// First slot without a session, -1 when both are taken.
int qz_sysmngnet_unconnected_idx(qz_net_svr_t* pstNetSvr);
// Slot holding this session, -1 if none.
int qz_sysmngnet_connected_idx(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle);
// Occupies a slot (address and id cut to 31 characters); the slot or -1.
int qz_sysmngnet_add_connect(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle, int nIdx, const char* ps8Ip,
                             const char* ps8Id);
// Frees the slot holding the session and hands out its address (32 bytes);
// the slot or -1.
int qz_sysmngnet_del_connect(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle, char* ps8IpOut);
// The sessions of the connected receivers, copied out; their number.
int qz_sysmngnet_rx_handles(qz_net_svr_t* pstNetSvr, qz_net_session_t* apHandles[QZ_SYSMNG_RX_MAX]);

#endif
