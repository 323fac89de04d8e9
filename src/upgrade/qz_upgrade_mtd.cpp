#include "upgrade/qz_upgrade_mtd.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/misc/qz_path.h"

struct _qz_upgrade_mtd {
    int fd = -1;
#ifdef QZ_HOST_BUILD
    // Host stand-in: a regular file of the partition's size that erases to
    // 0xFF and ANDs on write, as NOR flash does. Its knobs sit in
    // var/mtd/<device name> under the root, one "key=value" a line:
    // erasesize (default 65536), erase_fail / write_fail / write_short (the
    // block where that goes wrong), flip (a byte whose low bit reads back
    // inverted) and fault_limit (how many times those knobs strike in all,
    // over every open of the device; counted in var/mtd/<name>.faulted).
    bool standin = false;
    // Path of the knob file; the fault counter's path is built from it.
    std::string knobs;
    long eraseSize = 65536;
    // Fault positions start at -1, which matches no block or byte as long as the erase size is
    // positive.
    long eraseFail = -1;
    long writeFail = -1;
    long writeShort = -1;
    long flip = -1;
    long faultLimit = -1;
#endif
};

namespace {

#ifdef QZ_HOST_BUILD
void load_knobs(qz_upgrade_mtd_t* m, const char* szDev) {
    // Only the last path component names the knob file: "/dev/mtd2" reads var/mtd/mtd2.
    const char* base = strrchr(szDev, '/');
    std::string path = qz_path(std::string("/var/mtd/") + (base ? base + 1 : szDev));
    m->knobs = path;
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return;
    char line[128];
    while (fgets(line, sizeof(line), f)) {
        char* eq = strchr(line, '=');
        if (eq == nullptr) continue;
        *eq = '\0';
        // Base 0 lets a value be decimal or hex, so 65536 and 0x10000 are the same. The key was
        // cut at the '=' and must match exactly, with no space before it.
        long v = strtol(eq + 1, nullptr, 0);
        if (strcmp(line, "erasesize") == 0) m->eraseSize = v;
        if (strcmp(line, "erase_fail") == 0) m->eraseFail = v;
        if (strcmp(line, "write_fail") == 0) m->writeFail = v;
        if (strcmp(line, "write_short") == 0) m->writeShort = v;
        if (strcmp(line, "flip") == 0) m->flip = v;
        if (strcmp(line, "fault_limit") == 0) m->faultLimit = v;
    }
    fclose(f);
}

// A knob that matched strikes unless its faults are used up.
bool standin_strikes(const qz_upgrade_mtd_t* m) {
    if (m->faultLimit < 0) return true;
    const std::string counter = m->knobs + ".faulted";
    long done = 0;
    if (FILE* f = fopen(counter.c_str(), "re")) {
        if (fscanf(f, "%ld", &done) != 1) done = 0;
        fclose(f);
    }
    if (done >= m->faultLimit) return false;
    if (FILE* f = fopen(counter.c_str(), "we")) {
        fprintf(f, "%ld\n", done + 1);
        fclose(f);
    }
    return true;
}

long standin_block(const qz_upgrade_mtd_t* m, QZ_U32 off) {
    return m->eraseSize > 0 ? static_cast<long>(off / m->eraseSize) : -1;
}

int standin_erase(qz_upgrade_mtd_t* m, QZ_U32 start, QZ_U32 len) {
    // Only whole blocks can be erased: with 65536-byte blocks, start 65536 and length 131072 clear
    // blocks 1 and 2, while a start of 100 gives EINVAL.
    if (m->eraseSize <= 0 || start % m->eraseSize != 0 || len % m->eraseSize != 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<QZ_U8> ff(m->eraseSize, 0xFF);
    for (QZ_U32 off = start; off < start + len; off += m->eraseSize) {
        // Blocks before the failing one are already erased at this point, so a failed erase leaves
        // the range partly cleared.
        if (standin_block(m, off) == m->eraseFail && standin_strikes(m)) {
            errno = EIO;
            return -1;
        }
        if (pwrite(m->fd, ff.data(), ff.size(), off) != static_cast<ssize_t>(ff.size())) return -1;
    }
    return 0;
}

long standin_write(qz_upgrade_mtd_t* m, QZ_U32 off, const void* buf, QZ_U32 len) {
    // The block of the first byte decides whether a fault strikes, even if the write runs on into
    // the next block.
    long block = standin_block(m, off);
    if (block == m->writeFail && standin_strikes(m)) {
        errno = EIO;
        return -1;
    }
    // Half the data is really written and the halved count returned, so the caller sees a short
    // write, not an error: 32768 for 65536.
    if (block == m->writeShort && standin_strikes(m)) len /= 2;
    std::vector<QZ_U8> cell(len);
    ssize_t n = pread(m->fd, cell.data(), len, off);
    if (n < 0) return -1;
    if (static_cast<QZ_U32>(n) < len) {
        errno = ENOSPC;
        return -1;
    }
    const QZ_U8* in = static_cast<const QZ_U8*>(buf);
    // Writing can only clear bits: 0x3C over an unerased 0xF0 leaves 0x30, so a missing erase
    // shows up when the data is read back.
    for (QZ_U32 i = 0; i < len; ++i) cell[i] &= in[i];
    return pwrite(m->fd, cell.data(), len, off);
}
#endif

}  // namespace

qz_upgrade_mtd_t* qz_upgrade_mtd_open(const char* szDev) {
    if (szDev == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string path = qz_path(szDev);
    int fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto* m = new _qz_upgrade_mtd;
    m->fd = fd;
#ifdef QZ_HOST_BUILD
    struct stat st;
    // A host build that opens a real device node keeps standin false and uses the driver calls.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        m->standin = true;
        load_knobs(m, szDev);
    }
#endif
    return m;
}

int qz_upgrade_mtd_close(qz_upgrade_mtd_t* pMtd) {
    if (pMtd == nullptr) return -1;
    // The handle is freed even when close reports an error, so it must not be used or closed again
    // after -1.
    int rc = close(pMtd->fd);
    delete pMtd;
    return rc;
}

int qz_upgrade_mtd_info(qz_upgrade_mtd_t* pMtd, qz_upgrade_mtd_info_t* pInfo) {
    if (pMtd == nullptr || pInfo == nullptr) return -1;
#ifdef QZ_HOST_BUILD
    if (pMtd->standin) {
        struct stat st;
        // Sizes are handed out as 32-bit values, so a larger file is refused instead of being cut
        // down.
        if (fstat(pMtd->fd, &st) != 0 || st.st_size > 0xFFFFFFFFll || pMtd->eraseSize <= 0 ||
            pMtd->eraseSize > 0x7FFFFFFFl)
            return -1;
        pInfo->u32Size = static_cast<QZ_U32>(st.st_size);
        pInfo->u32EraseSize = static_cast<QZ_U32>(pMtd->eraseSize);
        return 0;
    }
#endif
    mtd_info_user mi;
    memset(&mi, 0, sizeof(mi));
    if (ioctl(pMtd->fd, MEMGETINFO, &mi) != 0) return -1;
    pInfo->u32Size = mi.size;
    pInfo->u32EraseSize = mi.erasesize;
    return 0;
}

int qz_upgrade_mtd_erase(qz_upgrade_mtd_t* pMtd, QZ_U32 u32Start, QZ_U32 u32Len) {
    if (pMtd == nullptr) return -1;
#ifdef QZ_HOST_BUILD
    if (pMtd->standin) return standin_erase(pMtd, u32Start, u32Len);
#endif
    erase_info_user ei;
    ei.start = u32Start;
    ei.length = u32Len;
    return ioctl(pMtd->fd, MEMERASE, &ei) == 0 ? 0 : -1;
}

long qz_upgrade_mtd_write(qz_upgrade_mtd_t* pMtd, QZ_U32 u32Off, const void* pBuf, QZ_U32 u32Len) {
    if (pMtd == nullptr || pBuf == nullptr) return -1;
#ifdef QZ_HOST_BUILD
    if (pMtd->standin) return standin_write(pMtd, u32Off, pBuf, u32Len);
#endif
    ssize_t n;
    // An interrupted call is repeated with the same offset, as pwrite does not move the file
    // position. A short count is not completed here; the caller has to compare it with u32Len.
    do {
        n = pwrite(pMtd->fd, pBuf, u32Len, u32Off);
    } while (n < 0 && errno == EINTR);
    return n;
}

long qz_upgrade_mtd_read(qz_upgrade_mtd_t* pMtd, QZ_U32 u32Off, void* pBuf, QZ_U32 u32Len) {
    if (pMtd == nullptr || pBuf == nullptr) return -1;
    ssize_t n;
    do {
        n = pread(pMtd->fd, pBuf, u32Len, u32Off);
    } while (n < 0 && errno == EINTR);
#ifdef QZ_HOST_BUILD
    // The flip is applied to the caller's buffer, not to the file, and only when the read covers
    // that byte: flip=70000 in a read from 65536 changes index 4464.
    if (pMtd->standin && n > 0 && pMtd->flip >= static_cast<long>(u32Off) &&
        pMtd->flip < static_cast<long>(u32Off) + n && standin_strikes(pMtd))
        static_cast<QZ_U8*>(pBuf)[pMtd->flip - u32Off] ^= 0x01;
#endif
    return n;
}
