// The supervisor's side of an upgrade run: the upgrade manager's event
// handler and the steps it takes for the manager: mounting a stick and
// copying the logs to it, stopping the programs before anything is written,
// the MCU and radio-module transfers of an item, and the stop that reports
// the outcome to the MCU and restarts the unit.
#pragma once

#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_pri.h"
#include "util/qz_types.h"

// The event handler (user pointer: the supervisor record).
int _qz_upgrade_mngctrl(QZ_U32 u32Evt, void* pEvtData, QZ_U32 u32Len, void* pUser);

// Mounts the stick's device (a specified "/dev/sd..." path) on "/mnt/".
int _qz_upgrade_mount_usb(const char* szDev);
// Copies the unit's logs into the build's folder on the stick.
int _qz_device_log_copy_udisk(void);
// Stops both programs (SIGINT, then SIGKILL after the bound, each reaped),
// unmounts "/opt/zuda", opens the MCU line, shows progress and connects to
// the radio module when the package holds an item for it. 0 or -1; nothing
// is written to flash here.
int _qz_upgrade_start(qz_upgrade_ctrl_t* pstCtrl, qz_upgrade_mng_ctrl_t* pstMng);
// The MCU or radio-module transfer of an item; 0 for the other kinds.
int _qz_upgrade_before(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem);
int _qz_upgrade_after(qz_upgrade_ctrl_t* pstCtrl, const qz_after_info_t* pstAfter);
// Final status to the MCU, connections closed, the flag for the package
// script, the stick unmounted, "reboot -f". 0, or -1 when the reboot failed
// (the programs then stay stopped and the watchdog is no longer fed).
int _qz_upgrade_stop(qz_upgrade_ctrl_t* pstCtrl, int s32Status);
