// The upgrade manager's interface: the supervisor starts it, the IPC endpoint
// and the start-up resume hand it package requests, and it reports every step
// of a run to one event handler (the supervisor's). Requests are recorded
// here; the monitors and the run take them from this record.
#pragma once

#include "util/qz_types.h"

typedef enum _QZ_UPGRADE_EVT : QZ_S32 {
    EM_UPGRADE_USBDEV_PLUGIN = 0,
    EM_UPGRADE_USBDEV_PLUGOUT = 1,
    EM_UPGRADE_USB_PLUGIN = 2,
    EM_UPGRADE_USB_PLUGOUT = 3,
    EM_UPGRADE_GET_PKNAME = 4,
    EM_UPGRADE_GET_VERSIONINFO = 5,
    EM_UPGRADE_SET_VERSIONINFO = 6,
    EM_UPGRADE_START = 7,
    EM_UPGRADE_BEFORE = 8,
    EM_UPGRADE_AFTER = 9,
    EM_UPGRADE_STOP = 10,
    EM_UPGRADE_FAIL = 11,
} QZ_UPGRADE_EVT_T;
static_assert(sizeof(QZ_UPGRADE_EVT_T) == 4, "events are 4-byte enums");

typedef int (*qz_upgrade_mngctrl_cb)(QZ_U32 u32Evt, void* pEvtData, QZ_U32 u32Len, void* pUser);

// Longest package path a request carries (a longer one is refused, not cut).
#define QZ_UPGRADE_PATH_MAX 255

int qz_upgrade_manager_init(qz_upgrade_mngctrl_cb fnCallback, void* pUser);
int qz_upgrade_manager_start(void);
// Records a request to install the package at szPath (a specified path).
// Returns at once; -1 before init or for an empty or over-long path.
int qz_upgrade_manager_upgrade(const char* szPath);
int qz_upgrade_manager_stop(void);
int qz_upgrade_manager_exit(void);
// 1 and the path when a requested package waits to be installed, else 0.
int qz_upgrade_manager_request(char* szPath, QZ_U32 u32Len);
