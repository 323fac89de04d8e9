// AAC data as it comes from the network, through the adapter's decoder the
// way the audio decoder module feeds it: sync search, frame decode, output
// sizes against the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/platform/hi3521a/qz_aac_adapter.h"

namespace {
void* g_dec = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The adapter reports every refusal on standard output.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    ADEC_ATTR_AAC_S attr{AAC_TRANS_TYPE_ADTS};
    OpenAACDecoder(&attr, &g_dec);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_dec == nullptr || size < 3 || size > 16384) return 0;
    std::vector<QZ_U8> buf;
    if (data[0] & 1) {
        // A well-formed header in front of the rest, so the fuzzer reaches
        // the decoder itself with any profile, rate and channel layout.
        qz_adts_header_t h{(QZ_U32)(data[1] & 3), (QZ_U32)((data[1] >> 2) % 13), (QZ_U32)(data[2] & 7),
                           (QZ_U32)(size - 3 + AAC_ADTS_HEADER_BYTES), AAC_ADTS_HEADER_BYTES, 0};
        buf.resize(AAC_ADTS_HEADER_BYTES);
        qz_adts_pack(&h, buf.data());
        buf.insert(buf.end(), data + 3, data + size);
    } else {
        buf.assign(data + 1, data + size);
    }
    // Sometimes an output buffer that is too small for a frame.
    const QZ_U32 cap = (data[0] & 2) ? 1000 : 16384;
    std::vector<QZ_U16> out(cap / 2);
    QZ_U8* p = buf.data();
    QZ_S32 left = (QZ_S32)buf.size();
    for (int guard = 0; left > 0 && guard < 1000; guard++) {
        QZ_U8* before = p;
        QZ_U32 len = cap, chans = 0;
        if (DecodeAACFrm(g_dec, &p, &left, out.data(), &len, &chans) == 0) {
            if (chans < 1 || chans > 2 || (size_t)len * chans > cap) __builtin_trap();
        }
        if (p < buf.data() || p > buf.data() + buf.size() || left < 0) __builtin_trap();
        if (p == before) break;
    }
    return 0;
}
