// The MCU's part of an upgrade run over its serial line: the progress and
// status the front panel shows (167, 166), and the transfer of a new MCU
// firmware (reset into the boot loader, 161 until answered, 162 with the
// length, the 1024-byte blocks of 163, a final 167).
#pragma once

#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_capacity.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "util/qz_types.h"

// MCU status values (payload of 166).
typedef enum _QZ_UPGRADE_STATUS {
    QZ_UPGRADE_IDLE = 0,
    QZ_UPGRADEING = 1,
    QZ_UPGRADE_SUCCESS = 2,
    QZ_UPGRADE_FAIL = 3,
} QZ_UPGRADE_STATUS;

#define QZ_UPGRADE_MCU_TAG 0x33

// The 33-byte payload of 167.
int qz_upgrade_version_pack(const qz_upgrade_version_t* pstVer, QZ_U8* pu8Out, QZ_U32 u32OutLen);

// Reset line (GPIO group 0, mask 4) low, then high again.
void _qz_upgrade_mcu_reset(void);
// 166 with the status byte, waiting for 166; a failure is only logged.
int _qz_upgrade_mcu_status(qz_upgrade_ctrl_t* pstCtrl, QZ_U8 u8Status);
// Advances the progress by one step and reports it (167, up to 16 tries).
int _qz_upgrade_percent(qz_upgrade_ctrl_t* pstCtrl);
// 161 until the MCU answers it (31 tries).
int _qz_upgrade_mcu_start(qz_upgrade_ctrl_t* pstCtrl);
// 162 with the firmware length, waiting for 162.
int _qz_upgrade_mcu_size(qz_upgrade_ctrl_t* pstCtrl, QZ_U32 u32Len);
// The transfer of the item (package descriptor in checkver).
int _qz_upgrade_mcu_do(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem);
// Reset, then the transfer.
int _qz_upgrade_mcu(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem);
