// Arbitrary datagrams through the receiver's frame rebuilding. Input: a run
// of [control byte][length byte x2][datagram]; the control byte may mend the
// version and length fields so the deeper paths are reached too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/udp_frame_reasm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small frame buffer so oversize frames are reachable.
    static qz_udp_reasm_t* r = qz_udp_reasm_create(8192);
    qz_udp_reasm_reset(r);
    size_t at = 0;
    std::vector<QZ_U8> d;
    while (at + 3 <= size) {
        QZ_U8 ctl = data[at];
        size_t n = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8)) % 1600;
        at += 3;
        if (n > size - at) n = size - at;
        d.assign(data + at, data + at + n);
        at += n;
        if ((ctl & 1) && n >= 1) d[0] = 1;
        if ((ctl & 2) && n >= 5) {
            d[3] = static_cast<QZ_U8>(n);
            d[4] = static_cast<QZ_U8>(n >> 8);
        }
        qz_udp_frame_t f{};
        if (qz_udp_reasm_push(r, d.data(), static_cast<QZ_U32>(d.size()), &f) == 1) {
            // A delivered frame is exactly what its head announced, inside the buffer.
            if (f.u32Len != f.stHead.framelen || f.u32Len >= 8192) __builtin_trap();
            if (f.u32Len) {
                volatile QZ_U8 last = f.pu8Data[f.u32Len - 1];
                (void)last;
            }
            qz_udp_is_start_frame(f.stHead.encodetype, f.pu8Data, f.u32Len);
        }
    }
    return 0;
}
