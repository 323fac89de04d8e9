// Arbitrary bytes through the vxr header unpackers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/vxr/qz_vxr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    std::vector<QZ_U8> buf(data, data + size);
    QZ_U16 dst, no, len;
    QZ_U8 req, ext[16];
    qz_vxr_msghdr_t h;
    QZ_U16 n = static_cast<QZ_U16>(size);
    if (qz_vxr_msg_unpack_hdr(buf.data(), n, &dst, &req, &no, ext) == 0) {
        QZ_U8* p = qz_vxr_msg_unpack_data(buf.data(), n, &len);
        // The whole payload must lie inside the buffer: touch its last byte.
        if (p != nullptr && p[len - 1] == 0x5A) buf[0] ^= 1;
        qz_vxr_msg_decode(buf.data(), n, &h);
    }
    return 0;
}
