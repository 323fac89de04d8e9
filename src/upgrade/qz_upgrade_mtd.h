// The flash partitions' MTD character devices: geometry, erase, write and
// read. On a host build a regular file stands in for a partition (see
// qz_upgrade_mtd.cpp); everything else goes to the MTD driver.
#pragma once

#include "util/qz_types.h"

// The partitions a package's kernel and application file system go to.
#define QZ_UPGRADE_KERNEL_MTD "/dev/mtd2"
#define QZ_UPGRADE_KERNEL_MTDBLOCK "/dev/mtdblock2"
#define QZ_UPGRADE_APPFS_MTD "/dev/mtd4"
#define QZ_UPGRADE_APPFS_MTDBLOCK "/dev/mtdblock4"

typedef struct _qz_upgrade_mtd qz_upgrade_mtd_t;

typedef struct _qz_upgrade_mtd_info {
    QZ_U32 u32Size;       // partition bytes
    QZ_U32 u32EraseSize;  // bytes of one erase block
} qz_upgrade_mtd_info_t;

// Opens a specified device path ("/dev/mtd2") read-write with synchronous
// writes; NULL when it cannot be opened (errno kept).
qz_upgrade_mtd_t* qz_upgrade_mtd_open(const char* szDev);
int qz_upgrade_mtd_close(qz_upgrade_mtd_t* pMtd);
// -1 when the device is not an MTD partition.
int qz_upgrade_mtd_info(qz_upgrade_mtd_t* pMtd, qz_upgrade_mtd_info_t* pInfo);
// Erases whole blocks from u32Start; 0 or -1 (errno set).
int qz_upgrade_mtd_erase(qz_upgrade_mtd_t* pMtd, QZ_U32 u32Start, QZ_U32 u32Len);
// Bytes written or read at u32Off, or -1 (errno set).
long qz_upgrade_mtd_write(qz_upgrade_mtd_t* pMtd, QZ_U32 u32Off, const void* pBuf, QZ_U32 u32Len);
long qz_upgrade_mtd_read(qz_upgrade_mtd_t* pMtd, QZ_U32 u32Off, void* pBuf, QZ_U32 u32Len);
