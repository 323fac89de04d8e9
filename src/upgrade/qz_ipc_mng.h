// The upgrade service's local IPC endpoint (module 0, 50000): package
// requests (80) from the system manager, USB-stick status (88) to it.
#pragma once

#include "util/qz_types.h"

// Owner callback: runs on the IPC receive thread with a whole message's
// number and payload.
typedef int (*qz_ipc_mngctrl)(int nMsgNo, const char* pData, int nLen, void* pUser);

int qz_ipc_mng_init(qz_ipc_mngctrl fnCallback, void* pUser);
int qz_ipc_mng_start(void);
int qz_ipc_mng_stop(void);
int qz_ipc_mng_uninit(void);
// Sends one message to module nDstId (0..3); the send result or -1.
int qz_ipc_send(int nDstId, int nCmd, const void* pData, int nLen);
// 88 to the system manager: 1 after a stick was mounted, 0 after removal.
int qz_ipc_set_usbstatus(QZ_U8 u8Status);

// The receive callback registered with the IPC handle.
int _qz_ipc_mng_callback(void* pData, int nLen, void* pUser);
// The supervisor's handler (user pointer: its qz_upgrade_ctrl_t). 80 records
// a request for the build's pending package; every other path, a payload of
// 0 or more than 255 bytes, and requests while an upgrade runs are logged
// and ignored. Always 0.
int _qz_ipc_mng_ctrl(int nMsgNo, const char* pData, int nLen, void* pUser);
