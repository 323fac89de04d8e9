// The command server's receive side for one connection: bytes in, frames
// reassembled (partial frames kept across reads) and handed to the build's
// dispatch table with its size check. Shared by the server thread and the
// fuzz target.
#pragma once

#include "util/vxr/qz_vxr_wifi.h"
#include "wifimodule/netcomm/qz_netcomm.h"

typedef struct _qz_netcomm_dispatch {
    qz_netcomm_cmd_t astRows[QZ_WIFI_CMD_MAX + 1];  // indexed by command; no handler: unknown
} qz_netcomm_dispatch_t;

// Copies a table in. -1 for a NULL table, a negative count, a command above
// 23, a row without handler, or a command listed twice.
int qz_netcomm_dispatch_init(qz_netcomm_dispatch_t* pstDisp, const qz_netcomm_cmd_t* pstTable, int nTableLen);

// Feeds one received block of connection nClient. pfnSeen (may be NULL) is
// called for every whole frame before its handler (the receive time). 0,
// or -1 on a framing error: the connection must be closed.
int qz_netcomm_dispatch_feed(const qz_netcomm_dispatch_t* pstDisp, qz_wifimsg_asm_t* pstAsm, int nClient,
                             const QZ_U8* pu8Data, QZ_U32 u32Len, void (*pfnSeen)(void));

// A datagram on the probe port: 0 for a whole probe frame (command 20), 1
// for a whole frame of another command, -1 for anything else (a runt, a
// frame with bytes missing or trailing, another version).
int qz_netcomm_udp_classify(const QZ_U8* pu8Data, QZ_U32 u32Len);
