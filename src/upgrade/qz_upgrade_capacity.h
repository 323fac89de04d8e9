// What one firmware package can hold: every item a unit installs at its
// largest (the kernel and application file system at their partitions'
// sizes, the MCU firmware at its block limit, the radio module's package at
// its limit), each behind its image and archive headers, plus the package's
// directory entry and the archive's closing blocks. A larger package can
// never be installed whole.
#pragma once

#include "util/qz_types.h"

#define QZ_UPGRADE_MCU_BLOCK 1024
// Block numbers are one byte: a longer firmware would repeat numbers, so
// such an item is refused before the run starts.
#define QZ_UPGRADE_MCU_BLOCKS_MAX 255
#define QZ_UPGRADE_MCU_ITEM_MAX (QZ_UPGRADE_MCU_BLOCK * QZ_UPGRADE_MCU_BLOCKS_MAX)
// The radio module's package goes whole into the module's own RAM and flash;
// none is larger than this.
#define QZ_UPGRADE_WIFI_ITEM_MAX (16u << 20)
// Archivers pad a whole archive to records of 20 blocks.
#define QZ_UPGRADE_TAR_RECORD (20 * 512)

// Package bytes at most, from the partitions as they are now; a partition
// that cannot be read holds no item (none could be written there).
QZ_U64 qz_upgrade_package_capacity(void);
