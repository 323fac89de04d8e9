// Lays out the host stand-in of an MTD flash partition under the current
// root (QZ_SYSROOT): a regular file of the partition's size at the device's
// path and its knob file var/mtd/<name> (see src/upgrade/qz_upgrade_mtd.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace qz::sim {

// A partition of `size` bytes of `fill` (not erased, so a write over it
// without an erase reads back wrong); 0 or -1.
int make_partition(const std::string& dev, uint32_t size, uint32_t eraseSize = 65536, uint8_t fill = 0x00);
// Adds a knob line: erase_fail, write_fail, write_short (an erase block),
// flip (a byte offset) or fault_limit (how many times those strike in all;
// unlimited without it).
int partition_knob(const std::string& dev, const std::string& key, long value);

}  // namespace qz::sim
