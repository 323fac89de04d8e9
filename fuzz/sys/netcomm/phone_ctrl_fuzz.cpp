// Control-channel (60007) byte streams, cut into random pieces. Input: two
// bytes choosing the cuts, then the stream. Checks: however the stream is
// cut, the unit answers with the same frames and reaches the same verdict.
#include <cstdlib>
#include <cstring>

#include "phone_fuzz.h"
#include "sys/netcomm/phone_ctrl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    phone_fuzz::make_root("phonectrl");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned seed = (data[0] << 8 | data[1]) | 1u;
    auto whole = phone_fuzz::feed(qz_phone_callback, data + 2, size - 2, 0);
    auto cut = phone_fuzz::feed(qz_phone_callback, data + 2, size - 2, seed);
    if ((whole.verdict < 0) != (cut.verdict < 0)) abort();
    // Replies differ only in their sequence numbers (bytes 15-18 of each).
    if (whole.out.size() != cut.out.size()) abort();
    size_t off = 0;
    while (off < whole.out.size()) {
        qz_vxrnet_frame_t a, b;
        if (qz_vxrnet_unpack_hdr(whole.out.data() + off, whole.out.size() - off, &a) != 0) abort();
        if (qz_vxrnet_unpack_hdr(cut.out.data() + off, cut.out.size() - off, &b) != 0) abort();
        const size_t n = QZ_VXRNET_HDR_LEN + a.length;
        if (a.command != b.command || a.length != b.length || off + n > whole.out.size()) abort();
        if (memcmp(whole.out.data() + off + QZ_VXRNET_HDR_LEN, cut.out.data() + off + QZ_VXRNET_HDR_LEN, a.length) != 0)
            abort();
        off += n;
    }
    return 0;
}
