#include "core/mediatrans/rtsp/video_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using qz::rtsp::VideoPacer;

// A media thread driven by the pacer against a 25 fps source whose frame k
// turns up `late[k]` ms after its time stamp: it sleeps until the frame is
// due, asks, and gets it when it is there. Gives each frame's delay (ms from
// turning up to being taken) and counts the asks that had to wait.
struct Played {
    std::vector<QZ_S64> delay;
    int waits = 0;
};
Played play(const std::vector<QZ_S64>& late) {
    VideoPacer pacer;
    Played r;
    QZ_U64 t = 0;
    for (size_t k = 0; k < late.size(); k++) {
        const QZ_U64 pts = 1000000 + k * 40000;
        const QZ_U64 arrives = pts / 1000 + static_cast<QZ_U64>(late[k]);
        const QZ_U64 asked = std::max(t, pacer.next_due());
        const QZ_U64 got = std::max(asked, arrives);
        if (got > asked + 1) r.waits++;
        pacer.delivered(pts, asked, got);
        r.delay.push_back(static_cast<QZ_S64>(got - arrives));
        t = got;
    }
    return r;
}

TEST(VideoPacer, SteadySourceIsTakenAtOnceWithARareExtraWait) {
    const Played r = play(std::vector<QZ_S64>(2500, 12));  // 100 s
    for (size_t k = 2; k < r.delay.size(); k++) ASSERT_LE(r.delay[k], 1) << "frame " << k;
    // One look earlier per kProbeEvery frames, each a wait in the source.
    EXPECT_LE(r.waits, 2500 / VideoPacer::kProbeEvery + 2);
}

// One late frame (an encoder hiccup) must not delay the frames after it for
// long: the pacer finds its way back within a few seconds.
TEST(VideoPacer, OneLateFrameDelaysTheNextOnesForSecondsAtMost) {
    for (QZ_S64 hiccup : {5, 30, 80, 150}) {
        std::vector<QZ_S64> late(3000, 12);
        late[500] += hiccup;
        const Played r = play(late);
        size_t lastDelayed = 0;
        for (size_t k = 501; k < r.delay.size(); k++) {
            if (r.delay[k] > 2) lastDelayed = k;
        }
        // 3 s at 25 fps.
        EXPECT_LE(lastDelayed, 500u + 75u) << "hiccup of " << hiccup << " ms";
        EXPECT_LE(r.waits, 3000 / VideoPacer::kProbeEvery + 10) << "hiccup of " << hiccup << " ms";
    }
}

TEST(VideoPacer, UnknownUntilTwoFramesAndAStallIsNotTheRate) {
    VideoPacer p;
    EXPECT_EQ(p.next_due(), 0u);
    p.delivered(1000000, 1000, 1010);
    EXPECT_EQ(p.next_due(), 0u);  // no interval yet
    p.delivered(1040000, 1030, 1050);
    EXPECT_EQ(p.interval_us(), 40000u);
    EXPECT_EQ(p.next_due(), 1090u);  // the next time stamp, 10 ms late as the last
    p.delivered(1040000 + 500000, 1100, 1560);  // half a second gap
    EXPECT_EQ(p.interval_us(), 40000u);
}

}  // namespace
