// The firmware package: a ustar archive whose directory entry names the
// package (prefix, hardware tag, version) and whose regular entries are
// image items (kernel, application file system, MCU firmware, radio-module
// package). The scan finds the new items and checks their CRCs; nothing is
// extracted and nothing is installed here.
#pragma once

#include "param/qz_param.h"
#include "upgrade/qz_upgrade_image.h"
#include "util/qz_types.h"

#if QZ_BUILD_RX
#define QZ_UPGRADE_PKG_PREFIX "ZEZ_E_RX_"
#define QZ_UPGRADE_PENDING_PKG "/tmp/firmware/ZEZ_RX.img"
#else
#define QZ_UPGRADE_PKG_PREFIX "ZEZ_E_TX_"
#define QZ_UPGRADE_PENDING_PKG "/tmp/firmware/ZEZ_TX.img"
#endif
#define QZ_UPGRADE_PKG_PREFIX_LEN 9

// Item slots: six kinds and one slot that takes any other regular file.
#define QZ_UPGRADE_ITEM_SLOTS 7

// Scan results.
#define QZ_UPGRADE_SCAN_OK 0
#define QZ_UPGRADE_SCAN_DAMAGED (-1)
#define QZ_UPGRADE_SCAN_UNREADABLE (-2)
#define QZ_UPGRADE_SCAN_HARD_MISMATCH (-3)
#define QZ_UPGRADE_SCAN_FW_UNREADABLE (-4)
#define QZ_UPGRADE_SCAN_SAME_VERSION (-5)

typedef struct _image_info {
    int index;               // kind number (package record: -1)
    const char* vername;     // version key
    const char* fwname;      // kind name
    const char* fileprefix;  // entry name prefix
    int fileprefixlen;
    int found;     // the package holds a new item of this kind
    int crcok;     // its header and data checks passed
    int checkver;  // 1 when the version is compared; the package descriptor during installation
    int ver[4];
    long offset;         // first byte of the entry's data in the package
    unsigned long size;  // entry bytes; after a good check: 64 + ih_size, the bytes checked
    const char* mtddev;
    const char* mtdblkdev;
    const char* mountpoint;
} image_info_t;
#if defined(QZ_TARGET_32)
static_assert(sizeof(image_info_t) == 68, "image_info_t is 68 bytes on the target");
#endif

// The board's hardware tag from the boot-environment key "hardid", read once
// per run and handed to the scan.
typedef enum _QZ_UPGRADE_HARDID_STATE {
    EM_HARDID_UNREADABLE = 0,  // key cannot be read: any package tag is accepted
    EM_HARDID_EMPTY = 1,
    EM_HARDID_NO_TAG = 2,
    EM_HARDID_OK = 3,
} QZ_UPGRADE_HARDID_STATE_T;

typedef struct _qz_upgrade_hardid {
    QZ_UPGRADE_HARDID_STATE_T enState;
    QZ_U32 u32Tag;  // the three hexadecimal digits after the last "H"
} qz_upgrade_hardid_t;

int qz_upgrade_read_hardid(qz_upgrade_hardid_t* pstBoard);
// The name prefix of packages on a USB stick: package prefix + "H%03X" of the
// board tag with its last digit cleared. 0, or -1 without a tag.
int _qz_get_valid_fwPrefix(const qz_upgrade_hardid_t* pstBoard, char* szPrefix, QZ_U32 u32Len);

// 1 when "H" and 1 to 3 hexadecimal digits follow the last "H" of szText.
int _getHardVer(const char* szText, QZ_U32* pu32Ver);
// 1 when szText holds a version: four decimal numbers after its last "S",
// else after a leading "V" or "v", whose "v%d.%d.%d.%d" fits a 12-byte
// version text; anVer is zeroed first.
int _getVersion(const char* szText, int anVer[4]);
// 1 when the package tag's first digit matches the board's, or the board's
// key cannot be read.
int _checkHardVerValid(QZ_U32 u32PkgTag, const qz_upgrade_hardid_t* pstBoard);
// 1 when the version differs from the installed one of that key (the low 8
// bits of each number compared); unknown keys compare with 0.0.0.0.
int _checkSoftVerValid(const char* szVerKey, const int anVer[4], const qz_param_versioninfo_t* pstInstalled);
int _checkHeaderValid(const image_header_t* pstHdr, const image_info_t* pstItem);
// 1 when the CRC-32 of the ih_size bytes after the item's header equals ih_dcrc.
int _checkDataChecksumValid(const image_header_t* pstHdr, const image_info_t* pstItem, int fd);

// Scans the package open at fd (read from its start, position unused) against
// the installed versions; every item and package record is cleared first.
// Returns one of the QZ_UPGRADE_SCAN_ results.
int _qz_upgrade_check_firmware(int fd, const qz_param_versioninfo_t* pstInstalled,
                               const qz_upgrade_hardid_t* pstBoard);
// Copies the seven item records of the last scan, the package record in place
// of the seventh (the other-file slot is never installed).
void _qz_upgrade_setItemInfo(image_info_t astItems[QZ_UPGRADE_ITEM_SLOTS]);
// The package record of the last scan.
const image_info_t* qz_upgrade_fw_info(void);
// The data CRC the last scan verified for this item (same kind, offset and
// size, found and checked); 0, or -1 for an item the scan did not verify.
int qz_upgrade_item_verified(const image_info_t* pstItem, QZ_U32* pu32Dcrc);
