/*
 * Computes an upper bound in bytes for a firmware archive by adding one padded entry per
 * installable item, then rounding up to a full archive record.
 */
#include "upgrade/qz_upgrade_capacity.h"

#include <cerrno>

#include "upgrade/qz_upgrade_image.h"
#include "upgrade/qz_upgrade_mtd.h"
#include "util/log/qz_log.h"
#include "util/tar/qz_tar.h"

namespace {

const char* const kLog = "upgrade.upgrade_pri";

QZ_U64 partition_size(const char* dev) {
    qz_upgrade_mtd_t* m = qz_upgrade_mtd_open(dev);
    qz_upgrade_mtd_info_t info{};
    const bool ok = m != nullptr && qz_upgrade_mtd_info(m, &info) == 0;
    // Kept before the close, which may change errno.
    const int err = errno;
    if (m != nullptr) qz_upgrade_mtd_close(m);
    if (!ok) QZ_LOG(kLog, QZ_LOG_ERROR, "size of %s unknown, errno = %d", dev, err);
    return ok ? info.u32Size : 0;
}

// One archive entry holding an image of that many payload bytes.
QZ_U64 item_entry(QZ_U64 payload) {
    // An unreadable partition arrives here as 0 and so adds not even its headers.
    return payload == 0 ? 0 : QZ_TAR_BLOCK + qz_tar_padded(QZ_IH_LEN + payload);
}

}  // namespace

QZ_U64 qz_upgrade_package_capacity(void) {
    const QZ_U64 items = item_entry(partition_size(QZ_UPGRADE_KERNEL_MTD)) +
                         item_entry(partition_size(QZ_UPGRADE_APPFS_MTD)) + item_entry(QZ_UPGRADE_MCU_ITEM_MAX) +
                         item_entry(QZ_UPGRADE_WIFI_ITEM_MAX);
    const QZ_U64 whole = QZ_TAR_BLOCK + items + 2 * QZ_TAR_BLOCK;
    // Rounds up to whole 10240-byte records: 30000 bytes become 30720, while 10240 stays as it is.
    return (whole + QZ_UPGRADE_TAR_RECORD - 1) / QZ_UPGRADE_TAR_RECORD * QZ_UPGRADE_TAR_RECORD;
}
