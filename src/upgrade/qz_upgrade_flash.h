// Writing an item of the package to its raw flash partition: geometry and fit
// checked first, the whole partition erased, the item written one erase block
// at a time (the last padded with 0xFF) and read back against the CRC the scan
// verified. The kernel and the application file system share the one writer.
#pragma once

#include "upgrade/qz_upgrade_pkg.h"
#include "util/qz_types.h"

// Writes u32Length bytes from lOffset of the package at fd to the start of
// szDev, then compares the CRC-32 of the bytes read back with u32DataCrc.
// 0, or -1 on any failure; nothing is erased unless the package range, the
// device, its geometry and the fit are good.
int _qz_upgrade_mtdblock(int fd, long lOffset, unsigned long ulLength, QZ_U32 u32DataCrc, const char* szDev);
// 0 when the item's checked bytes fit its partition (an MTD device of sane
// geometry); checked before anything is stopped or erased.
int qz_upgrade_flash_fits(const image_info_t* pstItem);
// The item (its package descriptor in checkver) to its mtddev; only an item
// the last scan verified is written, and only its checked bytes. The kernel's
// partition, which the unit cannot boot without, is written whole once more
// when its erase, write or read-back failed.
int qz_upgrade_kernel_new(image_info_t* pstItem);
int qz_upgrade_hiapp_new(image_info_t* pstItem);
