// Video modes: every row of the table both ways, and the formats that must
// not match.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "sys/input/qz_input_mode.h"

namespace {

// The height is that of the whole frame, for interlaced modes too. The order differs from
// qz_inputinfo_t, which has the rate before the interlaced flag.
struct Row {
    QZ_U8 mode;
    QZ_S32 w, h, i, rate;  // what the mode converts to
    bool pc;               // detected by size alone
};

// Each size marked true occurs in one row only, so it names its mode by itself. Sizes such as
// 1920x1080 are shared by several modes and need rate and interlacing to tell them apart.
const Row kTable[] = {
    {13, 1920, 1080, 1, 60, false}, {14, 1280, 720, 0, 60, false},  {15, 1920, 1080, 0, 60, false},
    {34, 800, 600, 0, 60, true},    {35, 720, 576, 0, 50, false},   {36, 720, 480, 0, 60, false},
    {37, 1024, 768, 0, 60, true},   {38, 1280, 800, 0, 60, true},   {39, 1280, 1024, 0, 60, true},
    {40, 1360, 768, 0, 60, true},   {41, 1366, 768, 0, 60, true},   {42, 1440, 900, 0, 60, true},
    {43, 1600, 900, 0, 60, true},   {44, 1600, 1200, 0, 60, true},  {45, 1680, 1050, 0, 60, true},
    {46, 1920, 1080, 0, 50, false}, {47, 1920, 1080, 0, 30, false}, {48, 1920, 1080, 0, 25, false},
    {49, 1920, 1080, 0, 24, false}, {50, 1920, 1080, 1, 50, false}, {51, 1280, 720, 0, 50, false},
    {52, 1280, 720, 0, 30, false},  {53, 1280, 720, 0, 25, false},  {54, 1280, 720, 0, 24, false},
    {55, 720, 576, 1, 50, false},   {56, 720, 480, 1, 60, false},   {57, 640, 480, 0, 60, true},
};

}  // namespace

TEST(InputMode, ModeToRecord) {
    for (const Row& r : kTable) {
        SCOPED_TRACE(static_cast<int>(r.mode));
        // The status is no part of a mode, so the 7 put here must survive the conversion.
        qz_inputinfo_t info{0, 0, 0, 0, 7};
        ASSERT_EQ(qz_input_vimode2viinfo(r.mode, &info), 0);
        EXPECT_EQ(info.s32Width, r.w);
        EXPECT_EQ(info.s32Height, r.h);
        EXPECT_EQ(info.s32Interlaced, r.i);
        EXPECT_EQ(info.s32Framerate, r.rate);
        EXPECT_EQ(info.s32Status, 7);
    }
    qz::test::LogCapture log("sys.input");
    qz_inputinfo_t info{};
    // Values around the two ranges 13 to 15 and 34 to 57. The last one would pass as 13 if it were
    // cut to 8 or 16 bits.
    for (QZ_U32 bad : {0u, 12u, 16u, 33u, 58u, 255u, 0x10000u + 13u}) EXPECT_EQ(qz_input_vimode2viinfo(bad, &info), -1);
    EXPECT_EQ(log.count("--qz_input_vimode2viinfo --vimode[58]"), 1);
    EXPECT_EQ(qz_input_vimode2viinfo(13, nullptr), -1);
}

#if QZ_BUILD_TX
TEST(InputMode, DetectedRecordToMode) {
    auto mode = [](QZ_S32 w, QZ_S32 h, QZ_S32 i, QZ_S32 rate) {
        qz_inputinfo_t info{w, h, rate, i, 1};
        // Starts at 0, so a 58 seen afterwards was written by the call: it stands for no match and
        // goes with a return of -1.
        QZ_U8 m = 0;
        int rc = qz_input_viinfo2vimode(&info, &m);
        EXPECT_EQ(rc, m == 58 ? -1 : 0);
        return static_cast<int>(m);
    };
    for (const Row& r : kTable) {
        SCOPED_TRACE(static_cast<int>(r.mode));
        // Detection gives the field height of an interlaced format.
        EXPECT_EQ(mode(r.w, r.i ? r.h / 2 : r.h, r.i, r.rate), r.mode);
        if (r.pc) {
            // Neither the interlaced flag nor the rate counts for these: 800x600 gives 34 at 24
            // and at 75 alike.
            EXPECT_EQ(mode(r.w, r.h, 1, 24), r.mode);
            EXPECT_EQ(mode(r.w, r.h, 0, 75), r.mode);
        } else {
            // A rate that is off by one is not rounded to the nearest mode.
            EXPECT_EQ(mode(r.w, r.i ? r.h / 2 : r.h, r.i, 59), 58);
            // The wrong height for the scan: 1080 for an interlaced format, or 540 for a
            // progressive one.
            EXPECT_EQ(mode(r.w, r.i ? r.h : r.h / 2, r.i, r.rate), 58);
        }
    }
    // Started after the loop, whose refused formats would otherwise be captured as well.
    qz::test::LogCapture log("sys.input");
    EXPECT_EQ(mode(1920, 540, 1, 60), 13);
    EXPECT_EQ(mode(1280, 800, 1, 30), 38);
    // The table has 1280x720 in progressive modes only.
    EXPECT_EQ(mode(1280, 720, 1, 60), 58);
    EXPECT_EQ(log.count("--- videoWidth:1280, videoHeight:720,I:1 refq:60 not set"), 1);
    // This size is listed at 60 only, unlike 720x576, which is listed at 50.
    EXPECT_EQ(mode(720, 480, 0, 50), 58);
    EXPECT_EQ(mode(720, 480, 0, 60), 36);
    EXPECT_EQ(mode(0, 0, 0, 0), 58);
    QZ_U8 m = 0;
    qz_inputinfo_t info{};
    EXPECT_EQ(qz_input_viinfo2vimode(nullptr, &m), -1);
    EXPECT_EQ(qz_input_viinfo2vimode(&info, nullptr), -1);
}
#endif
