// The unit's application partition as a sparse stand-in under the test's
// root (QZ_SYSROOT): the phone upload channel counts its size in the largest
// package a unit can install.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "upgrade/qz_upgrade_mtd.h"
#include "util/misc/qz_path.h"

namespace qz::test {

inline bool make_app_partition(QZ_U32 u32Size = 16u << 20) {
    const std::string dev = qz_path(QZ_UPGRADE_APPFS_MTD);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dev).parent_path(), ec);
    const int fd = open(dev.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, static_cast<off_t>(u32Size)) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace qz::test
