#include "upgrade/qz_crc.h"

#include <zlib.h>

#include <climits>

namespace {

// zlib takes a 32-bit length; longer buffers go in pieces.
QZ_U32 zlib_crc(QZ_U32 crc, const void* data, size_t len) {
    const Bytef* p = static_cast<const Bytef*>(data);
    while (len > 0) {
        uInt n = len > UINT_MAX ? UINT_MAX : static_cast<uInt>(len);
        crc = static_cast<QZ_U32>(crc32(crc, p, n));
        p += n;
        len -= n;
    }
    return crc;
}

}  // namespace

QZ_U32 CRC32(QZ_U32 crc, const void* data, size_t len) {
    if (data == nullptr) return crc;
    return zlib_crc(crc, data, len);
}

QZ_U32 CRC32_no_comp(QZ_U32 crc, const void* data, size_t len) {
    if (data == nullptr) return crc;
    // zlib inverts on the way in and out; undoing both leaves the bare update.
    return ~zlib_crc(~crc, data, len);
}
