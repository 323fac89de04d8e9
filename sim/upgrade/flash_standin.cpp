/*
 * Creates a file filled with one byte value to stand for a flash partition, and beside it a text
 * file of key=value lines under /var/mtd, named after the last component of the device path.
 * make_partition starts both files afresh, so it has to run before partition_knob, whose appended
 * lines a later make_partition would wipe.
 */
#include "upgrade/flash_standin.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "util/misc/qz_path.h"

namespace qz::sim {

namespace {

std::string knob_file(const std::string& dev) {
    return qz_path("/var/mtd/" + std::filesystem::path(dev).filename().string());
}

}  // namespace

int make_partition(const std::string& dev, uint32_t size, uint32_t eraseSize, uint8_t fill) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(qz_path(dev)).parent_path(), ec);
    std::filesystem::create_directories(std::filesystem::path(knob_file(dev)).parent_path(), ec);
    // Never through a link a test left there (one to /dev/null stands for
    // "not an MTD").
    std::filesystem::remove(qz_path(dev), ec);
    std::filesystem::remove(knob_file(dev) + ".faulted", ec);
    // The "x" makes the open fail if something is still at the path, so a failed remove, whose
    // error code goes unread, ends here as -1.
    FILE* f = fopen(qz_path(dev).c_str(), "wbx");
    if (f == nullptr) return -1;
    std::vector<uint8_t> chunk(1 << 16, fill);
    bool ok = true;
    for (uint32_t left = size; left > 0 && ok;) {
        size_t n = left < chunk.size() ? left : chunk.size();
        ok = fwrite(chunk.data(), 1, n, f) == n;
        left -= static_cast<uint32_t>(n);
    }
    if (fclose(f) != 0 || !ok) return -1;
    FILE* k = fopen(knob_file(dev).c_str(), "w");
    if (k == nullptr) return -1;
    fprintf(k, "erasesize=%u\n", eraseSize);
    return fclose(k) == 0 ? 0 : -1;
}

int partition_knob(const std::string& dev, const std::string& key, long value) {
    FILE* k = fopen(knob_file(dev).c_str(), "a");
    if (k == nullptr) return -1;
    fprintf(k, "%s=%ld\n", key.c_str(), value);
    return fclose(k) == 0 ? 0 : -1;
}

}  // namespace qz::sim
