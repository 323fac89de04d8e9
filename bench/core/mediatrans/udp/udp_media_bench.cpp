// Cost of the two ends of the wire format: cutting a frame into datagrams
// and rebuilding it, per frame size.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/udp_frame_reasm.h"
#include "core/mediatrans/udp/udp_media_wire.h"

namespace {

// Measures qz_udp_media_cut and the reassembler separately, at three frame sizes. BM_Cut passes
// count_only as the sink, so handling the datagrams adds almost nothing to the cutting time.
// BM_Reassemble cuts one frame beforehand through keep, then times only the pushes of the stored
// datagrams.
int count_only(const QZ_U8*, const QZ_U8*, QZ_U32, void* user) {
    ++*static_cast<int*>(user);
    return 0;
}

void BM_Cut(benchmark::State& state) {
    const QZ_U32 frame = static_cast<QZ_U32>(state.range(0));
    std::vector<QZ_U8> buf(9 + 36 + frame, 0x5A);
    int n = 0;
    for (auto _ : state) {
        qz_udp_media_cut(buf.data() + 9, 36 + frame, 1, 1, count_only, &n);
        benchmark::DoNotOptimize(n);
    }
    // Counts frame bytes only, leaving out the 36 bytes in front of them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame);
}
BENCHMARK(BM_Cut)->Arg(1427)->Arg(25000)->Arg(300000);

int keep(const QZ_U8* head, const QZ_U8* chunk, QZ_U32 n, void* user) {
    // Head and chunk come as two pieces; joining them gives the contiguous datagram that
    // qz_udp_reasm_push is handed.
    std::vector<QZ_U8> d(head, head + 9);
    d.insert(d.end(), chunk, chunk + n);
    static_cast<std::vector<std::vector<QZ_U8>>*>(user)->push_back(std::move(d));
    return 0;
}

void BM_Reassemble(benchmark::State& state) {
    const QZ_U32 frame = static_cast<QZ_U32>(state.range(0));
    std::vector<QZ_U8> buf(9 + 36 + frame, 0x5A);
    media_head_t h{};
    h.framelen = frame;
    // Packed before the cut, because keep copies the bytes as they are then.
    qz_udp_mediahead_pack(&h, buf.data() + 9);
    std::vector<std::vector<QZ_U8>> dgrams;
    qz_udp_media_cut(buf.data() + 9, 36 + frame, 1, 1, keep, &dgrams);
    qz_udp_reasm_t* r = qz_udp_reasm_create(QZ_UDP_REASM_FRAME_MAX);
    qz_udp_frame_t f;
    for (auto _ : state) {
        int whole = 0;
        for (const auto& d : dgrams) whole += qz_udp_reasm_push(r, d.data(), static_cast<QZ_U32>(d.size()), &f);
        benchmark::DoNotOptimize(whole);
    }
    qz_udp_reasm_destroy(r);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame);
}
BENCHMARK(BM_Reassemble)->Arg(1427)->Arg(25000)->Arg(300000);

}  // namespace

BENCHMARK_MAIN();
