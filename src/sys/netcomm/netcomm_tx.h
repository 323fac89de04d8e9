// The transmitter's side of the peer link: one session per connected
// receiver on the "tx" listener (TCP 11114). Each session reassembles the
// receiver's messages, is dropped after 6 s of silence, and hands every
// request to the owner through the netcomm control callback.
#pragma once

#include "sys/netcomm/qz_netcomm.h"

#if QZ_BUILD_TX
// Endpoint callback of the "tx" row; pUser is the netcomm control record.
// A negative result makes the session layer close the session. Runs on the
// session layer's thread.
QZ_S32 qz_nettx_callback(qz_net_session_t* pHandle, QZ_U8 u8Type, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser);

// Sends one message to a receiver session: 0, or -1 when it does not fit a
// frame or the owner's write fails. Any thread.
int qz_tx_write_callback(qz_netcomm_ctrl_t* pstCtrl, void* handle, int nCmd, void* pData, int nLen);

// Ends a receiver's session that its owner has replaced (the receiver
// logged in again on a new connection): from now on it is treated as not
// logged in, and it is closed at its next timer, armed to run at once.
// Session layer's thread only; an unknown handle is ignored.
void qz_tx_drop_session(qz_net_session_t* pHandle);

// True while a receiver's session has sent a whole message within the
// keep-alive limit and was not replaced: a login naming its receiver from
// another connection must not take its place. Session layer's thread only;
// false for an unknown handle.
bool qz_tx_session_live(qz_net_session_t* pHandle);

// Asks to drop a receiver's link before a channel change: the next session
// whose one-second check runs is closed, and the flag is cleared. Any thread.
void qz_tx_set_SwitchChannelFlag(QZ_U32 nVal);
// The flag as it stands (1 while a drop is pending).
QZ_U32 qz_tx_get_SwitchChannelFlag(void);
#endif
