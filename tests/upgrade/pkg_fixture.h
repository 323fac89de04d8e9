// Scanning packages made in memory: a memfd holds the bytes, the scan's
// records come back by value.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "upgrade/pkg_builder.h"
#include "upgrade/qz_upgrade_pkg.h"

namespace qz::test {

struct ScanResult {
    int r = 0;
    image_info_t items[QZ_UPGRADE_ITEM_SLOTS];  // the last slot holds the package record
    // A slot counts only if its checkver is set as well. When nothing matches, the package record
    // is returned, so the flags of an unknown index are the package's.
    const image_info_t& kind(int index) const {
        for (const auto& it : items)
            if (it.index == index && it.checkver) return it;
        return items[QZ_UPGRADE_ITEM_SLOTS - 1];
    }
    const image_info_t& fw() const { return items[QZ_UPGRADE_ITEM_SLOTS - 1]; }
};

// The caller closes the descriptor. A short write counts as failure and gives -1. The file offset
// is left at the end of the data, not at 0.
inline int memfd_of(const std::vector<uint8_t>& bytes) {
    int fd = memfd_create("pkg", MFD_CLOEXEC);
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

inline qz_param_versioninfo_t installed(const char* dev = "v1.0.0.0", const char* other = "v1.0.0.0") {
    qz_param_versioninfo_t v;
    memset(&v, 0, sizeof(v));
    // At most 12 bytes are copied, without a terminator; for shorter texts the memset above
    // supplies it.
    auto put = [](QZ_S8* f, const char* s) { memcpy(f, s, strnlen(s, 12)); };
    put(v.szDevVersion, dev);
    put(v.szAppVersion, other);
    put(v.szWifiAppVersion, other);
    put(v.szMcuVersion, other);
    put(v.szKernelVersion, other);
    return v;
}

inline qz_upgrade_hardid_t board(QZ_U32 tag = 0x123, QZ_UPGRADE_HARDID_STATE_T st = EM_HARDID_OK) {
    return qz_upgrade_hardid_t{st, tag};
}

inline ScanResult scan(const std::vector<uint8_t>& pkg, const qz_param_versioninfo_t& inst = installed(),
                       const qz_upgrade_hardid_t& b = board()) {
    ScanResult s;
    int fd = memfd_of(pkg);
    s.r = _qz_upgrade_check_firmware(fd, &inst, &b);
    // The records live in the scanner and the next scan replaces them, so they are copied out
    // right after the check.
    _qz_upgrade_setItemInfo(s.items);
    if (fd >= 0) close(fd);
    return s;
}

// The package directory of this build: prefix + rest ("H120_S1.2.3.4/").
inline std::string pkg_dir(const std::string& rest = "H120_S1.2.3.4/") { return QZ_UPGRADE_PKG_PREFIX + rest; }

}  // namespace qz::test
