// Arbitrary archives through the package scan: whatever the bytes, every item
// it offers lies inside the package, covers at least one payload byte after
// its header, and is the one the writer would find verified.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "upgrade/qz_upgrade_pkg.h"

namespace {

int g_fd = -1;
qz_param_versioninfo_t g_inst;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The scan prints every header it reads.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    g_fd = memfd_create("pkg", MFD_CLOEXEC);
    memset(&g_inst, 0, sizeof(g_inst));
    memcpy(g_inst.szDevVersion, "v1.0.0.0", 8);
    memcpy(g_inst.szKernelVersion, "v1.0.0.0", 8);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_fd < 0 || ftruncate(g_fd, 0) != 0) return 0;
    if (size && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    qz_upgrade_hardid_t board = {size % 2 ? EM_HARDID_OK : EM_HARDID_UNREADABLE, 0x123};
    int r = _qz_upgrade_check_firmware(g_fd, &g_inst, &board);
    if (r > 0 || r < -5) __builtin_trap();
    image_info_t items[QZ_UPGRADE_ITEM_SLOTS];
    _qz_upgrade_setItemInfo(items);
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS - 1; ++i) {
        const image_info_t& it = items[i];
        if (!it.found || !it.crcok || !it.checkver) continue;
        if (it.offset < 0 || it.size <= 64 || static_cast<size_t>(it.offset) + it.size > size) __builtin_trap();
        QZ_U32 crc = 0;
        if (qz_upgrade_item_verified(&it, &crc) != 0) __builtin_trap();
    }
    return 0;
}
