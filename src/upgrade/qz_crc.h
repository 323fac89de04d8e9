// CRC-32 of IEEE 802.3 as the firmware package uses it (zlib's value).
#pragma once

#include <cstddef>

#include "util/qz_types.h"

// Pre- and post-inverted: start with 0 and pass the result back to continue
// over the next piece.
QZ_U32 CRC32(QZ_U32 crc, const void* data, size_t len);
// The table update alone, without the inversions.
QZ_U32 CRC32_no_comp(QZ_U32 crc, const void* data, size_t len);
