/*
 * Writes the payload of a package item, without its image header, to an MTD partition and checks
 * the result by reading it back. write_partition tests the source range, the device and its buffer
 * first, then erases the whole partition, writes it in erase-block steps and compares a CRC of the
 * flash contents with the expected one. The kernel and application entry points get that CRC from
 * verified_crc, so an item the scan did not verify never reaches the erase. qz_upgrade_flash_fits
 * runs just the device checks.
 */
#include "upgrade/qz_upgrade_flash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "upgrade/qz_crc.h"
#include "upgrade/qz_misc.h"
#include "upgrade/qz_upgrade_mtd.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "upgrade.upgrade_pri";

// Closes the device on every return path of the functions below; unique_ptr does not call it for a
// null handle.
struct MtdCloser {
    void operator()(qz_upgrade_mtd_t* m) const { qz_upgrade_mtd_close(m); }
};
using MtdPtr = std::unique_ptr<qz_upgrade_mtd_t, MtdCloser>;

// The 64-bit type matters: in 32 bits, part * 100 would overflow from 42949673 bytes on. A whole
// of 0 counts as complete instead of dividing by zero.
int percent(QZ_U64 part, QZ_U64 whole) {
    return whole ? static_cast<int>(part * 100 / whole) : 100;
}

// The device opens as an MTD partition of sane geometry that holds length
// bytes; nothing is erased or written here.
int check_fit(qz_upgrade_mtd_t* mtd, const char* dev, unsigned long length, const char* szKind,
              qz_upgrade_mtd_info_t* info) {
    if (mtd == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Open %s error", dev);
        return -1;
    }
    if (qz_upgrade_mtd_info(mtd, info) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "This doesn't seem to be a valid MTD flash device!");
        return -1;
    }
    // The zero test on the erase size must come before the modulo. A size that is a whole number
    // of erase blocks also guarantees that the last block, written padded to full length, still
    // lies inside the partition.
    if (info->u32EraseSize == 0 || info->u32Size == 0 || info->u32Size % info->u32EraseSize != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad geometry of %s: size %u, erase block %u", dev, info->u32Size,
               info->u32EraseSize);
        return -1;
    }
    if (length > info->u32Size) {
        if (szKind)
            QZ_LOG(kLog, QZ_LOG_ERROR, "%s won't fit into %s!", szKind, dev);
        else
            QZ_LOG(kLog, QZ_LOG_ERROR, "won't fit into %s!", dev);
        return -1;
    }
    return 0;
}

// szKind names the item in the application writer's own messages; NULL for
// the general writer's. *pbFlash tells a failure of the flash itself (erase,
// write or read-back: the partition is then in an unknown state) from one
// found before anything was erased or in reading the package.
int write_partition(int fd, long offset, unsigned long length, QZ_U32 crc, const char* dev, const char* szKind,
                    bool* pbFlash) {
    *pbFlash = false;
    struct stat st;
    // A negative offset is ruled out before the cast to unsigned. The range must lie inside the
    // file: offset 1000 with length 500 needs at least 1500 bytes. A truncated package thus fails
    // here, with the flash untouched.
    if (fd < 0 || offset < 0 || length == 0 || fstat(fd, &st) != 0 ||
        static_cast<unsigned long long>(offset) + length > static_cast<unsigned long long>(st.st_size)) {
        if (szKind)
            QZ_LOG(kLog, QZ_LOG_ERROR, "lseek file %s error! %s", szKind, strerror(errno));
        else
            QZ_LOG(kLog, QZ_LOG_ERROR, "lseek error");
        return -1;
    }
    MtdPtr mtd(qz_upgrade_mtd_open(dev));
    qz_upgrade_mtd_info_t info;
    if (check_fit(mtd.get(), dev, length, szKind, &info) != 0) return -1;
    const QZ_U32 es = info.u32EraseSize;
    // One erase block of memory serves both the writing and the read-back. It is obtained before
    // the erase, so running out of memory leaves the old contents in place.
    std::unique_ptr<QZ_U8[]> buf(new (std::nothrow) QZ_U8[es]);
    if (!buf) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Out of memory.");
        return -1;
    }

    // A NOR block that did not erase would be written over: stop at the first.
    const QZ_U32 blocks = info.u32Size / es;
    // Covers the partition's full size, not just the payload's length, so nothing of a longer
    // previous image remains behind the new one.
    for (QZ_U32 b = 0; b < blocks; ++b) {
        fprintf(stderr, "\rErasing blocks: %u/%u (%d%%)", b + 1, blocks, percent(b + 1, blocks));
        if (qz_upgrade_mtd_erase(mtd.get(), b * es, es) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "While erasing blocks 0x%.8x-0x%.8x on %s: %s", b * es, (b + 1) * es, dev,
                   strerror(errno));
            *pbFlash = true;
            return -1;
        }
    }

    for (unsigned long done = 0; done < length;) {
        // With length 150000 and 65536-byte blocks, n is 65536, 65536 and then 18928.
        QZ_U32 n = length - done < es ? static_cast<QZ_U32>(length - done) : es;
        // 0xFF is the erased state of NOR flash, so the padding after a short last piece programs
        // nothing: in the example above, 46608 bytes.
        memset(buf.get(), 0xFF, es);
        long got = full_pread(fd, buf.get(), n, static_cast<off_t>(offset + done));
        if (got != static_cast<long>(n)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "Reading error, len=%u, result=%ld, errno=%d(%s)", n, got, errno,
                   strerror(errno));
            return -1;
        }
        fprintf(stderr, "\rWriting data: %lu/%lu (%d%%) len = %u", done + n, length, percent(done + n, length), n);
        // Writes a full erase block even when n is smaller, which is why the count is compared
        // with es below, while done advances by n.
        long w = qz_upgrade_mtd_write(mtd.get(), static_cast<QZ_U32>(done), buf.get(), es);
        if (w < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "While writing data to 0x%.8lx-0x%.8lx on %s: %s", done, done + es, dev,
                   strerror(errno));
            *pbFlash = true;
            return -1;
        }
        if (w != static_cast<long>(es)) {
            QZ_LOG(kLog, QZ_LOG_ERROR,
                   "Short write count returned while writing to x%.8lx-0x%.8lx on %s: %ld/%u bytes written to flash",
                   done, done + es, dev, w, es);
            *pbFlash = true;
            return -1;
        }
        done += n;
    }
    fprintf(stderr, "\n");

    // The padding is left out of the read-back sum: the item's own CRC covers
    // exactly the data bytes.
    QZ_U32 back = 0;
    for (unsigned long pos = 0; pos < length;) {
        QZ_U32 n = length - pos < es ? static_cast<QZ_U32>(length - pos) : es;
        long got = qz_upgrade_mtd_read(mtd.get(), static_cast<QZ_U32>(pos), buf.get(), n);
        if (got != static_cast<long>(n)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "Reading error, len=%u, result=%ld, errno=%d(%s)", n, got, errno,
                   strerror(errno));
            *pbFlash = true;
            return -1;
        }
        // The running sum goes back in as the start value, so the pieces give the same CRC as one
        // pass over the whole payload.
        back = CRC32(back, buf.get(), n);
        pos += n;
    }
    if (back != crc) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "#### Check CRC Error! dstchecksum[0x%08X] != srcchecksum[0x%08X] ####", back,
               crc);
        *pbFlash = true;
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "#### Read Data OK. checksum = 0x%08X ####", back);
    return 0;
}

int verified_crc(const image_info_t* item, QZ_U32* crc) {
    // The size test keeps the callers' unsigned size - QZ_IH_LEN from wrapping to a huge length.
    // An item of exactly header size passes here but is refused by write_partition for its zero
    // length.
    if (item->mtddev == nullptr || item->size < QZ_IH_LEN || qz_upgrade_item_verified(item, crc) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s was not verified by the scan, not written", item->fwname);
        return -1;
    }
    return 0;
}

}  // namespace

int _qz_upgrade_mtdblock(int fd, long lOffset, unsigned long ulLength, QZ_U32 u32DataCrc, const char* szDev) {
    if (szDev == nullptr) return -1;
    // Required by write_partition but not passed on: callers of this function cannot tell a flash
    // failure from an earlier one.
    bool flash = false;
    return write_partition(fd, lOffset, ulLength, u32DataCrc, szDev, nullptr, &flash);
}

// Answers whether the payload would fit without erasing or writing, so it can be asked before a
// run changes anything. A device that does not open gives -1 through the null test in check_fit.
int qz_upgrade_flash_fits(const image_info_t* pstItem) {
    if (pstItem == nullptr || pstItem->mtddev == nullptr || pstItem->size < QZ_IH_LEN) return -1;
    MtdPtr mtd(qz_upgrade_mtd_open(pstItem->mtddev));
    qz_upgrade_mtd_info_t info;
    return check_fit(mtd.get(), pstItem->mtddev, pstItem->size - QZ_IH_LEN, pstItem->fwname, &info);
}

int qz_upgrade_kernel_new(image_info_t* pstItem) {
    if (pstItem == nullptr) return -1;
    QZ_U32 crc = 0;
    int r = verified_crc(pstItem, &crc);
    // The kernel has no second partition to fall back on: once its flash
    // failed, the unit does not boot unless this write completes, so the
    // whole partition is written once more before giving up.
    for (int attempt = 1; r == 0 && attempt <= 2; ++attempt) {
        bool flash = false;
        // The item's checkver field serves as the file descriptor of the package here, so the
        // package must still be open.
        r = write_partition(pstItem->checkver, pstItem->offset + QZ_IH_LEN, pstItem->size - QZ_IH_LEN, crc,
                            pstItem->mtddev, nullptr, &flash);
        // A failure outside the flash ends the loop at once, as does the second attempt, with r
        // still nonzero for the report below.
        if (r == 0 || !flash || attempt == 2) break;
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- kernel partition %s failed, writing it again", pstItem->mtddev);
        // The loop condition needs r to be 0, or the second attempt would not run.
        r = 0;
    }
    if (r != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- upgrade kernel failed");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "--- upgrade kernel success");
    return 0;
}

int qz_upgrade_hiapp_new(image_info_t* pstItem) {
    if (pstItem == nullptr) return -1;
    // This line is logged before verified_crc has tested the item, so it guards the subtraction
    // and the null device name itself.
    QZ_LOG(kLog, QZ_LOG_ERROR, "m_offset %ld m_fileSize:%lu offset:%ld size:%lu mtd:%s ",
           pstItem->offset + QZ_IH_LEN, pstItem->size >= QZ_IH_LEN ? pstItem->size - QZ_IH_LEN : 0, pstItem->offset,
           pstItem->size, pstItem->mtddev ? pstItem->mtddev : "");
    QZ_U32 crc = 0;
    if (verified_crc(pstItem, &crc) != 0) return -1;
    bool flash = false;
    // A single attempt, unlike the kernel's two; the item's name is passed on to appear in the
    // error messages.
    return write_partition(pstItem->checkver, pstItem->offset + QZ_IH_LEN, pstItem->size - QZ_IH_LEN, crc,
                           pstItem->mtddev, pstItem->fwname, &flash);
}
