// The link manager's handlers behind the peer-link requests of the
// receivers: login into one of the two receiver slots (checked against the
// pairing relation), logout, keep-alive, the scene-mode switch when a second
// receiver joins, and the settings a receiver sends. The SSID and password
// handlers serve the receiver build too. All run on the session layer's
// thread (netcomm control types, see sysmng_dispatch).
#pragma once

#include "sysmanager/net/sysmng_net.h"

#if QZ_BUILD_TX

// EM_NETCOMM_CTRL_LOGIN: data is the 328-byte qz_netcomm_logininfo_t, whose
// au8DevIp holds the session's peer address; it is rewritten as the reply,
// u8Suc 0 only when the receiver now holds a slot, 2 when it is refused as
// not paired with this transmitter. 0, or -1 for bad arguments (the
// request is then left as it was).
int qz_sysmngnet_login(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
// EM_NETCOMM_CTRL_LOGOUT, for every closed session: frees its slot and
// tells the media engine to stop sending (82). -1 when it held no slot.
int qz_sysmngnet_logout(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
// EM_NETCOMM_CTRL_KEELALIVE: stores the receiver's signal and fills the
// 188-byte reply with the transmitter's state.
int qz_sysmngnet_keepalive(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);

// The login's steps. process: the slot taken (81 sent), or -1. check: the
// receiver's relation entry, or -1. Only a receiver asking to pair in a
// pairing window is written: a new one into a free entry, a known one's
// address rewritten. A second asker in the same window (another id, or the
// same id from another address) makes it fail and takes back what it
// wrote. A live session gives its place only to a login from the address
// a window that ended clean stored.
int qz_sysmngnet_process_login(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle,
                               const qz_netcomm_logininfo_t* pstReq);
int qz_sysmngnet_check_logininfo(qz_net_svr_t* pstNetSvr, const qz_netcomm_logininfo_t* pstReq);
// A second receiver in high-bit-stream mode switches the unit to balance
// at 8000 kbit/s (145 to the media engine). 0 or -1.
int qz_sysmngnet_change_scenemode(qz_net_svr_t* pstNetSvr);
// An encoder report of the media engine (about one a second while it
// encodes), at monotonic time u64NowMs. Reports that resume after a pause
// of 1.5 s or more come from an engine that was stopped, stuck or
// restarted: its record is looked at now (what it missed goes out, a new
// engine gets the whole table). 1 then, else 0.
int qz_sysmngnet_engine_report(qz_net_svr_t* pstNetSvr, QZ_U64 u64NowMs);
// The encoder reports come from a new engine process (told by the IPC
// endpoint): looked at as above at once; the next report is not taken for
// another resumption. 1.
int qz_sysmngnet_engine_new(qz_net_svr_t* pstNetSvr);

// Settings a receiver pushes (data, length): 0 or -1.
int qz_sysmngnet_set_default_language(void* pData, QZ_U32 u32Len);
// The receiver acknowledged pairing: logged only, a running pairing goes
// on (it ends as a success at its limit when a receiver paired in it).
int qz_sysmngnet_set_pairstatus(void);

// Read-outs: the 64-byte SSID and password record, the 180-byte relation,
// and the receivers' ids to the access-point module (67 bytes).
int qz_sysmngnet_get_wifiinfo(void* pData, QZ_U32 u32Len);
int qz_sysmngnet_get_connectinfo(void* pData, QZ_U32 u32Len);
int qz_sysmngnet_send_macinfo_to_wifi(void* pData, QZ_U32 u32Len);

#endif

// A channel of the stored list is applied to the radio; any other is
// ignored (0). Both builds.
int qz_sysmngnet_set_channel(void* pData, QZ_U32 u32Len);

// New SSID from the peer (qz_netcomm_apssid_t, 64 bytes; the password half
// is not used): stored, applied to the radio module; an SSID "ZEZ_" and a
// seven-character serial number also sets the unit's serial number.
int qz_sysmngnet_set_apssid(void* pData, QZ_U32 u32Len);
// New Wi-Fi password from the peer (32 bytes): stored and applied.
int qz_sysmngnet_set_appasswd(void* pData, QZ_U32 u32Len);
// The stored channel list as a 104-byte qz_netcomm_channellist_t.
int qz_sysmngnet_get_channellist(void* pData, QZ_U32 u32Len);
