/*
 * Walks a ustar package block by block, records the entries whose versions differ from the
 * installed ones, then checks the header and data CRC of the recorded images. A scan starts by
 * resetting the static tables below; directory entries decide whether the package fits this board
 * and is new, regular entries fill the item slots, and the CRC pass runs only when the walk ended
 * without an error. The results stay in those tables until the next scan, so a caller copies them
 * out or asks afterwards for the CRC that was verified. Nothing here locks the tables, so a scan
 * must not overlap another scan or a lookup.
 */
#include "upgrade/qz_upgrade_pkg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "param/boot_env.h"
#include "upgrade/qz_crc.h"
#include "upgrade/qz_misc.h"
#include "upgrade/qz_upgrade_mtd.h"
#include "util/log/qz_log.h"
#include "util/tar/qz_tar.h"

namespace {

const char* const kLog = "upgrade.upgrade_pri";

// Kinds in table order; the last slot takes any other regular file.
const image_info_t kItems[QZ_UPGRADE_ITEM_SLOTS] = {
    {0, "ubootver", "uboot", "uboot_", 6, 0, 0, 1, {0, 0, 0, 0}, 0, 0, "/dev/mtd0", "/dev/mtdblock0", nullptr},
    {1, "linuxver", "kernel", "kernel_", 7, 0, 0, 1, {0, 0, 0, 0}, 0, 0, QZ_UPGRADE_KERNEL_MTD, QZ_UPGRADE_KERNEL_MTDBLOCK, nullptr},
    {2, "rootfsver", "rootfs", "rootfs_", 7, 0, 0, 1, {0, 0, 0, 0}, 0, 0, "/dev/mtd3", "/dev/mtdblock3", "/"},
    {4, "mcuver", "mcu", "mcu_", 4, 0, 0, 1, {0, 0, 0, 0}, 0, 0, nullptr, nullptr, nullptr},
    {5, "wifiver", "wifi", "wifi_", 5, 0, 0, 1, {0, 0, 0, 0}, 0, 0, nullptr, nullptr, nullptr},
    {6, "appfsver", "appfs", "appfs_", 6, 0, 0, 1, {0, 0, 0, 0}, 0, 0, QZ_UPGRADE_APPFS_MTD, QZ_UPGRADE_APPFS_MTDBLOCK, "/opt/zuda"},
    {0, "", "", "", 0, 0, 0, 0, {0, 0, 0, 0}, 0, 0, nullptr, nullptr, nullptr},
};
// Template of the package record. The scan sets its found flag but never its crcok, so loops that
// ask for both pass over it when it sits in the seventh slot of a caller's copy.
const image_info_t kFirmware = {
    -1, "fwver", "firmware", QZ_UPGRADE_PKG_PREFIX, QZ_UPGRADE_PKG_PREFIX_LEN, 0, 0, 1, {0, 0, 0, 0}, 0, 0,
    nullptr, nullptr, nullptr};

// Working copies of kItems, addressed by slot number rather than by the index member: the mcu row
// is slot 3 but has index 4.
image_info_t s_stItems[QZ_UPGRADE_ITEM_SLOTS];
image_info_t s_stFirmware = kFirmware;
// Data CRCs, parallel to s_stItems by slot. A value means something only once that slot passed
// verify_item.
QZ_U32 s_au32Dcrc[QZ_UPGRADE_ITEM_SLOTS];

// Longest "v%d.%d.%d.%d" a 12-byte version text holds.
constexpr size_t kVersionTextMax = 11;
// Digits taken per version number (keeps the parse inside int).
constexpr int kVersionDigits = 9;
// The data CRC is computed through a buffer of this size, so the memory needed does not grow with
// the image.
constexpr size_t kCrcPiece = 64 * 1024;

// Restores the templates, so that no found flag, offset or CRC of an earlier package can survive
// into the next scan.
void reset_records() {
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS; ++i) s_stItems[i] = kItems[i];
    s_stFirmware = kFirmware;
    memset(s_au32Dcrc, 0, sizeof(s_au32Dcrc));
}

// Maps a version key to the matching installed text. "ubootver", "rootfsver" and the empty key
// have no field here and give nullptr, which _checkSoftVerValid treats as version 0.0.0.0. The
// result points into inst and is to be read for at most 12 bytes.
const char* installed_text(const char* szKey, const qz_param_versioninfo_t* inst) {
    if (inst == nullptr || szKey == nullptr) return nullptr;
    if (strcmp(szKey, "fwver") == 0) return inst->szDevVersion;
    if (strcmp(szKey, "appfsver") == 0) return inst->szAppVersion;
    if (strcmp(szKey, "mcuver") == 0) return inst->szMcuVersion;
    if (strcmp(szKey, "wifiver") == 0) return inst->szWifiAppVersion;
    if (strcmp(szKey, "linuxver") == 0) return inst->szKernelVersion;
    return nullptr;
}

// The text of a 12-byte version field, terminated.
void field_text(const char* field, char out[13]) {
    // A field filled to its twelfth byte has no terminator; strnlen stops there, and out has the
    // thirteenth byte for it.
    size_t n = strnlen(field, 12);
    memcpy(out, field, n);
    out[n] = '\0';
}

// The longest ustar text field is the 155-byte prefix, which still fits the buffer with its
// terminator.
void print_field(const char* label, const char* field, size_t len) {
    char text[160];
    qz_tar_text(field, len, text, sizeof(text));
    printf("%-12s%s\n", label, text);
}

// Dumps the header to standard output, with the size both as the octal text in the header and as
// the number parsed from it, so that the two can be compared.
void print_header(const TarHeader& h, const char* name, unsigned long long size) {
    char sizeText[13];
    qz_tar_text(h.size, sizeof(h.size), sizeText, sizeof(sizeText));
    printf("-----------------------------------------\n");
    printf("name:       %s\n", name);
    print_field("mode:", h.mode, sizeof(h.mode));
    print_field("uid:", h.uid, sizeof(h.uid));
    print_field("gid:", h.gid, sizeof(h.gid));
    printf("size:       %s, = %llu\n", sizeText, size);
    print_field("mtime:", h.mtime, sizeof(h.mtime));
    print_field("chksum:", h.chksum, sizeof(h.chksum));
    printf("typeflag:   %c\n", isprint(static_cast<unsigned char>(h.typeflag)) ? h.typeflag : '.');
    print_field("linkname:", h.linkname, sizeof(h.linkname));
    print_field("magic:", h.magic, sizeof(h.magic));
    print_field("uname:", h.uname, sizeof(h.uname));
    print_field("gname:", h.gname, sizeof(h.gname));
    print_field("devmajor:", h.devmajor, sizeof(h.devmajor));
    print_field("devminor:", h.devminor, sizeof(h.devminor));
    print_field("prefix:", h.prefix, sizeof(h.prefix));
}

// The record keeps the offset in a long and the size in an unsigned long. Where long has 32 bits,
// an offset above 2147483647 would turn negative in the cast, so it is refused before the record
// is filled.
bool fits_record(unsigned long long data, unsigned long long size) {
    return data <= static_cast<unsigned long long>(std::numeric_limits<long>::max()) &&
           size <= static_cast<unsigned long long>(std::numeric_limits<unsigned long>::max());
}

int scan_item(const char* comp, unsigned long long data, unsigned long long size,
              const qz_param_versioninfo_t* inst) {
    int k = 0;
    // The search stops at the last slot without testing its prefix, so k stays a valid slot and an
    // unknown name lands in the catch-all.
    while (k < QZ_UPGRADE_ITEM_SLOTS - 1 &&
           strncmp(comp, s_stItems[k].fileprefix, static_cast<size_t>(s_stItems[k].fileprefixlen)) != 0)
        ++k;
    image_info_t& it = s_stItems[k];
    int ver[4] = {0, 0, 0, 0};
    if (it.checkver) {
        if (!_getVersion(comp + it.fileprefixlen, ver)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "Get %s version failed.", it.fwname);
            return QZ_UPGRADE_SCAN_UNREADABLE;
        }
        // An unchanged item is left unrecorded and the scan goes on, so a package may carry an
        // unchanged kernel beside a new application file system.
        if (!_checkSoftVerValid(it.vername, ver, inst)) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "Skip %s version v%d.%d.%d.%d", it.fwname, ver[0], ver[1], ver[2], ver[3]);
            return QZ_UPGRADE_SCAN_OK;
        }
    }
    if (!fits_record(data, size)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s entry too large!", it.fwname);
        return QZ_UPGRADE_SCAN_DAMAGED;
    }
    // The record is written after the last check, so a rejected entry leaves an earlier record of
    // its kind as it was.
    memcpy(it.ver, ver, sizeof(ver));
    it.found = 1;
    it.offset = static_cast<long>(data);
    it.size = static_cast<unsigned long>(size);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[%8ld, %8lu] Found new %s v%d.%d.%d.%d", it.offset, it.size, it.fwname, ver[0],
           ver[1], ver[2], ver[3]);
    return QZ_UPGRADE_SCAN_OK;
}

int scan_dir(const char* comp, const qz_param_versioninfo_t* inst, const qz_upgrade_hardid_t* board) {
    if (strncmp(comp, QZ_UPGRADE_PKG_PREFIX, QZ_UPGRADE_PKG_PREFIX_LEN) != 0) return QZ_UPGRADE_SCAN_OK;
    QZ_U32 tag = 0;
    if (!_getHardVer(comp, &tag)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Get Fw Hard version failed.");
        return QZ_UPGRADE_SCAN_UNREADABLE;
    }
    if (!_checkHardVerValid(tag, board)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Hard version not match !");
        return QZ_UPGRADE_SCAN_HARD_MISMATCH;
    }
    int ver[4];
    if (!_getVersion(comp + QZ_UPGRADE_PKG_PREFIX_LEN, ver)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Get firmware version failed.");
        return QZ_UPGRADE_SCAN_FW_UNREADABLE;
    }
    // Unlike an unchanged item, an unchanged package version ends the scan with a result of its
    // own.
    if (!_checkSoftVerValid(s_stFirmware.vername, ver, inst)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Skip firmware version V%d.%d.%d.%d", ver[0], ver[1], ver[2], ver[3]);
        return QZ_UPGRADE_SCAN_SAME_VERSION;
    }
    s_stFirmware.found = 1;
    memcpy(s_stFirmware.ver, ver, sizeof(ver));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "Found new firmware version V%d.%d.%d.%d", ver[0], ver[1], ver[2], ver[3]);
    return QZ_UPGRADE_SCAN_OK;
}

// Checks one found item; only the ih_size bytes its header covers are ever
// installed, so its size becomes 64 + ih_size.
int verify_item(int i, int fd) {
    // The checks build on each other: the header must be read and proven before its ih_size may
    // bound the data, and that size must fit the entry before the data is read.
    image_info_t& it = s_stItems[i];
    QZ_U8 raw[QZ_IH_LEN];
    // The size test also keeps the later subtraction of QZ_IH_LEN from wrapping, since it.size is
    // unsigned.
    if (it.size < QZ_IH_LEN || full_pread(fd, raw, sizeof(raw), it.offset) != QZ_IH_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Read %s header failed.", it.fwname);
        return -1;
    }
    image_header_t hdr;
    qz_image_header_unpack(raw, &hdr);
    if (!_checkHeaderValid(&hdr, &it)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Check %s header failed.", it.fwname);
        return -1;
    }
    // An empty image would erase a partition and write nothing; a short entry
    // would be read into whatever follows it.
    if (hdr.ih_size == 0 || it.size - QZ_IH_LEN < hdr.ih_size) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Image %s size %u does not fit its entry of %lu bytes", it.fwname, hdr.ih_size,
               it.size);
        return -1;
    }
    if (!_checkDataChecksumValid(&hdr, &it, fd)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Check %s data checksum failed.", it.fwname);
        return -1;
    }
    // For an entry of 1000100 bytes with ih_size 1000000 the size becomes 1000064, and the last 36
    // bytes, which no CRC covered, drop out.
    it.size = QZ_IH_LEN + static_cast<unsigned long>(hdr.ih_size);
    // Kept for qz_upgrade_item_verified, which hands it out after the scan.
    s_au32Dcrc[i] = hdr.ih_dcrc;
    return 0;
}

// Goes on after a bad item, so the log names each one that failed; a single failure still makes
// the whole result DAMAGED.
int verify_items(int fd) {
    int r = QZ_UPGRADE_SCAN_OK;
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS; ++i) {
        image_info_t& it = s_stItems[i];
        if (!it.found) continue;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "Check %s CRC ...", it.fwname);
        // The catch-all entry is not treated as an image: it is marked good without being read.
        if (!it.checkver) {
            it.crcok = 1;
            continue;
        }
        if (verify_item(i, fd) != 0) {
            r = QZ_UPGRADE_SCAN_DAMAGED;
            continue;
        }
        it.crcok = 1;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "Check %s CRC OK.", it.fwname);
    }
    return r;
}

}  // namespace

int qz_upgrade_read_hardid(qz_upgrade_hardid_t* pstBoard) {
    if (pstBoard == nullptr) return -1;
    // Set before the key is read, so a failed read returns with the unreadable state already in
    // place.
    pstBoard->enState = EM_HARDID_UNREADABLE;
    pstBoard->u32Tag = 0;
    char val[128];
    if (qz_env_param_get("hardid", val, sizeof(val)) != 0) return 0;
    if (val[0] == '\0') {
        pstBoard->enState = EM_HARDID_EMPTY;
        return 0;
    }
    // _getHardVer writes the tag only on success, so the tag stays 0 in the EM_HARDID_NO_TAG case.
    pstBoard->enState = _getHardVer(val, &pstBoard->u32Tag) ? EM_HARDID_OK : EM_HARDID_NO_TAG;
    return 0;
}

// Stricter than _checkHardVerValid: an unreadable key yields no prefix at all, while the scan
// accepts a package under the same state.
int _qz_get_valid_fwPrefix(const qz_upgrade_hardid_t* pstBoard, char* szPrefix, QZ_U32 u32Len) {
    if (pstBoard == nullptr || szPrefix == nullptr) return -1;
    switch (pstBoard->enState) {
        case EM_HARDID_UNREADABLE: QZ_LOG(kLog, QZ_LOG_ERROR, "Get ENV_HARDID error!"); return -1;
        case EM_HARDID_EMPTY: QZ_LOG(kLog, QZ_LOG_ERROR, "Get Env error!"); return -1;
        case EM_HARDID_NO_TAG: QZ_LOG(kLog, QZ_LOG_ERROR, "Get HardVer error!"); return -1;
        default: break;
    }
    // Tag 0x123 is masked to 0x120, which gives "ZEZ_E_RX_H120" on the receiver.
    int n = snprintf(szPrefix, u32Len, "%sH%03X", QZ_UPGRADE_PKG_PREFIX, pstBoard->u32Tag & 0xFF0);
    // snprintf returns the length it wanted to write, so a result of u32Len or more means the
    // prefix was cut, and that is a failure.
    return n > 0 && static_cast<QZ_U32>(n) < u32Len ? 0 : -1;
}

int _getHardVer(const char* szText, QZ_U32* pu32Ver) {
    if (szText == nullptr || pu32Ver == nullptr) return 0;
    QZ_LOG(kLog, QZ_LOG_TRACE, "pver = %s", szText);
    const char* h = strrchr(szText, 'H');
    if (h == nullptr) return 0;
    QZ_U32 v = 0;
    int digits = 0;
    // At most three digits are taken, high digit first: "H1A2" runs through 0x1 and 0x1A to 0x1A2,
    // "H1234" stops at 0x123, and "H12" gives 0x012. The casts matter because the ctype functions
    // are undefined for negative char values.
    for (const char* p = h + 1; digits < 3 && isxdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
        int d = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (toupper(static_cast<unsigned char>(*p)) - 'A' + 10);
        v = (v << 4) | static_cast<QZ_U32>(d);
    }
    // An "H" without a digit after it is no tag; *pu32Ver keeps its old value.
    if (digits == 0) return 0;
    *pu32Ver = v;
    QZ_LOG(kLog, QZ_LOG_TRACE, "get HardVer [%s], u32Ver = H%03X", h, v);
    return 1;
}

int _getVersion(const char* szText, int anVer[4]) {
    if (anVer == nullptr) return 0;
    // Zeroed before the parse, so a caller that ignores a failure sees 0.0.0.0.
    memset(anVer, 0, 4 * sizeof(int));
    if (szText == nullptr) return 0;
    QZ_LOG(kLog, QZ_LOG_TRACE, "pver = %s", szText);
    // An "S" anywhere in the text wins over a leading "V"; the text before the last "S" is not
    // looked at.
    const char* s = strrchr(szText, 'S');
    const char* p;
    if (s != nullptr)
        p = s + 1;
    else if (szText[0] == 'V' || szText[0] == 'v')
        p = szText + 1;
    else
        return 0;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        // Exactly one dot must stand between two numbers. At the end of the text this reads the
        // terminator and returns, so p does not run past it.
        if (i > 0 && *p++ != '.') return 0;
        int digits = 0;
        long n = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            // Nine digits reach at most 999999999, which fits an int.
            if (++digits > kVersionDigits) return 0;
            n = n * 10 + (*p - '0');
        }
        if (digits == 0) return 0;
        v[i] = static_cast<int>(n);
    }
    char text[64];
    int len = snprintf(text, sizeof(text), "v%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    if (len < 0 || static_cast<size_t>(len) > kVersionTextMax) return 0;
    memcpy(anVer, v, sizeof(v));
    if (s != nullptr) QZ_LOG(kLog, QZ_LOG_TRACE, "get Ver S%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    return 1;
}

int _checkHardVerValid(QZ_U32 u32PkgTag, const qz_upgrade_hardid_t* pstBoard) {
    if (pstBoard == nullptr || pstBoard->enState == EM_HARDID_UNREADABLE) return 1;
    QZ_U32 board = pstBoard->enState == EM_HARDID_OK ? pstBoard->u32Tag : 0;
    // The first of the three digits decides: 0x123 and 0x1F0 both shift to 1 and match. A board
    // whose key is empty or has no tag counts as 0, so it takes only packages with a tag below
    // 0x100.
    return (u32PkgTag >> 8) == (board >> 8) ? 1 : 0;
}

// Tests for a difference, not for a newer version, so an older package also counts as new.
int _checkSoftVerValid(const char* szVerKey, const int anVer[4], const qz_param_versioninfo_t* pstInstalled) {
    if (anVer == nullptr) return 0;
    int inst[4] = {0, 0, 0, 0};
    if (const char* field = installed_text(szVerKey, pstInstalled)) {
        char text[13];
        field_text(field, text);
        if (!_getVersion(text, inst)) memset(inst, 0, sizeof(inst));
    }
    for (int i = 0; i < 4; ++i) {
        if ((anVer[i] & 0xFF) != (inst[i] & 0xFF)) return 1;
    }
    return 0;
}

// Magic and architecture are tested before the header CRC, so a file that is no image of this kind
// is logged as such. pstItem only supplies the name for the log.
int _checkHeaderValid(const image_header_t* pstHdr, const image_info_t* pstItem) {
    if (pstHdr == nullptr || pstItem == nullptr) return 0;
    if (pstHdr->ih_magic != QZ_IH_MAGIC || pstHdr->ih_arch != QZ_IH_ARCH_ARM) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Image %s bad MAGIC or ARCH", pstItem->fwname);
        return 0;
    }
    if (qz_image_header_crc(pstHdr) != pstHdr->ih_hcrc) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Image %s bad header checksum", pstItem->fwname);
        return 0;
    }
    return 1;
}

int _checkDataChecksumValid(const image_header_t* pstHdr, const image_info_t* pstItem, int fd) {
    if (pstHdr == nullptr || pstItem == nullptr) return 0;
    std::vector<QZ_U8> buf(kCrcPiece);
    QZ_U32 crc = 0;
    // The data starts right after the header inside the entry, so the header length is added to
    // the entry's offset.
    off_t pos = static_cast<off_t>(pstItem->offset) + QZ_IH_LEN;
    QZ_U32 left = pstHdr->ih_size;
    while (left > 0) {
        // An ih_size of 150000 is read as 65536, 65536 and 18928 bytes; the running crc goes back
        // into each call, so the pieces add up to one checksum.
        size_t want = left < kCrcPiece ? left : kCrcPiece;
        if (full_pread(fd, buf.data(), want, pos) != static_cast<long>(want)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "Read image %s failed.", pstItem->fwname);
            return 0;
        }
        crc = CRC32(crc, buf.data(), want);
        pos += static_cast<off_t>(want);
        left -= static_cast<QZ_U32>(want);
    }
    if (crc != pstHdr->ih_dcrc) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Image %s bad data checksum", pstItem->fwname);
        return 0;
    }
    return 1;
}

int _qz_upgrade_check_firmware(int fd, const qz_param_versioninfo_t* pstInstalled,
                               const qz_upgrade_hardid_t* pstBoard) {
    // Comes before the descriptor is tested, so that a scan which fails at once leaves empty
    // records too.
    reset_records();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "INVALID FIRMWARE!");
        return QZ_UPGRADE_SCAN_DAMAGED;
    }
    const unsigned long long fileSize = static_cast<unsigned long long>(st.st_size);
    unsigned long long pos = 0;
    int r = QZ_UPGRADE_SCAN_OK;
    for (;;) {
        QZ_U8 blk[QZ_TAR_BLOCK];
        // A file that stops without an end block fails here: a cut package is damaged, not
        // finished.
        if (full_pread(fd, blk, sizeof(blk), static_cast<off_t>(pos)) != QZ_TAR_BLOCK) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "INVALID FIRMWARE!");
            r = QZ_UPGRADE_SCAN_DAMAGED;
            break;
        }
        TarHeader h;
        qz_tar_unpack(blk, &h);
        // A block without the ustar magic is either the regular end of the archive or damage;
        // qz_tar_is_end tells them apart.
        if (!qz_tar_is_ustar(&h)) {
            char magic[9];
            qz_tar_text(h.magic, sizeof(h.magic), magic, sizeof(magic));
            QZ_LOG(kLog, QZ_LOG_DEBUG, "scan file done. magin = %s", magic);
            if (qz_tar_is_end(&h)) break;
            QZ_LOG(kLog, QZ_LOG_ERROR, "magic error!");
            r = QZ_UPGRADE_SCAN_DAMAGED;
            break;
        }
        uint64_t sum = 0;
        if (qz_tar_octal(h.chksum, sizeof(h.chksum), 7, &sum) != 0 || sum != qz_tar_sum(blk)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "checksum firmware error!");
            r = QZ_UPGRADE_SCAN_DAMAGED;
            break;
        }
        uint64_t size = 0;
        char name[sizeof(h.name) + 1];
        qz_tar_text(h.name, sizeof(h.name), name, sizeof(name));
        if (qz_tar_octal(h.size, sizeof(h.size), QZ_TAR_SIZE_DIGITS, &size) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad size of %s!", name);
            r = QZ_UPGRADE_SCAN_DAMAGED;
            break;
        }
        print_header(h, name, size);
        const unsigned long long data = pos + QZ_TAR_BLOCK;
        // Compares with the bytes left instead of adding data and size, which could overflow. The
        // header block just read ends at data, so the subtraction does not go below zero while the
        // file keeps its length.
        if (size > fileSize - data) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "%s ends past the end of the package!", name);
            r = QZ_UPGRADE_SCAN_DAMAGED;
            break;
        }
        char comp[sizeof(name)];
        qz_tar_basename(name, comp, sizeof(comp));
        // Type '0' is a regular file and '5' a directory. Entries of another type are logged and
        // stepped over without a result.
        if (h.typeflag == '0')
            r = scan_item(comp, data, size, pstInstalled);
        else if (h.typeflag == '5')
            r = scan_dir(comp, pstInstalled, pstBoard);
        else
            QZ_LOG(kLog, QZ_LOG_DEBUG, "Unknown file %s!", name);
        // Entry data is padded to whole 512-byte blocks: with a header at 0 and a size of 1000,
        // data is 512, the padded size 1024 and the next header at 1536.
        pos = data + qz_tar_padded(size);
        QZ_LOG(kLog, QZ_LOG_TRACE, "lseek size = %llu.", static_cast<unsigned long long>(qz_tar_padded(size)));
        if (r != QZ_UPGRADE_SCAN_OK) break;
    }
    // After a failed walk no item is checked, so their crcok flags stay 0 and nothing counts as
    // verified.
    if (r == QZ_UPGRADE_SCAN_OK) r = verify_items(fd);
    return r;
}

// Callers get copies because installation changes checkver in its own records;
// qz_upgrade_item_verified needs the originals as the scan left them.
void _qz_upgrade_setItemInfo(image_info_t astItems[QZ_UPGRADE_ITEM_SLOTS]) {
    if (astItems == nullptr) return;
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS; ++i) astItems[i] = s_stItems[i];
    astItems[QZ_UPGRADE_ITEM_SLOTS - 1] = s_stFirmware;
}

// Points at the static record itself, so the next scan changes what the caller sees.
const image_info_t* qz_upgrade_fw_info(void) {
    return &s_stFirmware;
}

int qz_upgrade_item_verified(const image_info_t* pstItem, QZ_U32* pu32Dcrc) {
    if (pstItem == nullptr || pu32Dcrc == nullptr) return -1;
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS; ++i) {
        const image_info_t& it = s_stItems[i];
        // Offset and size must match as well, so the CRC is given out only for the very bytes it
        // covered. The checkver test keeps out the catch-all slot, which shares index 0 with the
        // uboot row and had no CRC check.
        if (it.checkver && it.index == pstItem->index && it.found && it.crcok && it.offset == pstItem->offset &&
            it.size == pstItem->size) {
            *pu32Dcrc = s_au32Dcrc[i];
            return 0;
        }
    }
    return -1;
}
