// The transmitter's side of the peer link: one session per connected
// receiver on the "tx" listener.
#pragma once

#include "sys/netcomm/qz_netcomm.h"

#if QZ_BUILD_TX
// Endpoint callback of the "tx" row; pUser is the netcomm control record.
// A negative result makes the session layer close the session.
QZ_S32 qz_nettx_callback(qz_net_session_t* pHandle, QZ_U8 u8Type, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser);
#endif
