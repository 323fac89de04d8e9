// Cost of framing one local IPC message.
#include <benchmark/benchmark.h>

#include "util/vxr/qz_vxr.h"

// Times one full pass of packing a header and a 52-byte payload into a stack buffer and unpacking
// both again; DoNotOptimize keeps the compiler from discarding the final result.
static void BM_VxrPackUnpack(benchmark::State& state) {
    QZ_U8 buf[2048];
    QZ_U8 payload[52] = {0};
    for (auto _ : state) {
        qz_vxr_msg_pack_hdr(buf, sizeof(buf), EM_MODULE_APP, 0, VXR_IPC_REALTIME_INPUT_INFO, nullptr);
        qz_vxr_msg_pack_data(buf, sizeof(buf), payload, sizeof(payload));
        QZ_U16 no = 0, len = 0;
        qz_vxr_msg_unpack_hdr(buf, 84, nullptr, nullptr, &no, nullptr);
        benchmark::DoNotOptimize(qz_vxr_msg_unpack_data(buf, 84, &len));
    }
}
BENCHMARK(BM_VxrPackUnpack);
