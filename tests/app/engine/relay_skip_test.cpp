// The receiver relay's frame skipping after a stall, on a given clock.
#include "app/engine/avcode_trans.h"
#include "app/engine/avcode_trans_rtsp.h"
#include "support/temp_root.h"

namespace {

// Frames at `times` (ms), the rate in their media head; how many were sent.
int sent(const std::vector<QZ_U64>& times, QZ_U32 fps) {
    qz_avcode_trans_mng_t* m = qz_avcode_trans_get();
    m->u32VLCLostFrameCount = 0;
    m->u64LastFrameTime = 0;
    int n = 0;
    for (QZ_U64 t : times) n += qz_vlc_lostframe_handele_at(fps, t) == 0;
    return n;
}

std::vector<QZ_U64> steady(QZ_U64 from, int count, QZ_U64 step) {
    std::vector<QZ_U64> v;
    for (int i = 0; i < count; i++) v.push_back(from + i * step);
    return v;
}

TEST(RelaySkip, StallTable) {
    // Every 16 ms at 60 fps: all sent.
    EXPECT_EQ(sent(steady(1000, 50, 16), 60), 50);
    // A 300 ms gap: the next (300 - 30) / 16 = 16 frames are skipped.
    auto t = steady(1000, 10, 16);
    auto after = steady(t.back() + 300, 30, 16);
    t.insert(t.end(), after.begin(), after.end());
    EXPECT_EQ(sent(t, 60), 40 - 16);
    // Exactly 60 ms skips nothing; 61 ms skips one.
    EXPECT_EQ(sent({1000, 1060, 1076, 1092}, 60), 4);
    EXPECT_EQ(sent({1000, 1061, 1077, 1093}, 60), 3);
    // A long stall skips at most one second's worth.
    auto s = steady(1000, 2, 16);
    auto late = steady(10000, 100, 16);
    s.insert(s.end(), late.begin(), late.end());
    EXPECT_EQ(sent(s, 30), 102 - 30);
}

TEST(RelaySkip, ZeroRateUsesDecoderRate) {
    qz_avcode_trans_get()->pstCodecInfo.stDecInfo.stVDecInfo.stVideoInfo[0].u32SrcFps = 60;
    // 1000 + 16, then a 200 ms gap: (200 - 30) / 16 = 10 frames skipped.
    auto t = steady(1000, 2, 16);
    auto after = steady(1216, 20, 16);
    t.insert(t.end(), after.begin(), after.end());
    EXPECT_EQ(sent(t, 0), 22 - 10);
}

TEST(RelaySkip, PayloadTypes) {
    EXPECT_EQ(qz_rtsp_payload_of(0), 96u);
    EXPECT_EQ(qz_rtsp_payload_of(1), 97u);
    EXPECT_EQ(qz_rtsp_payload_of(2), 265u);
}

}  // namespace
