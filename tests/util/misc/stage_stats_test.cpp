/*
 * Checks that marks made by four threads at once all reach the stats file whole. The test sets the
 * switch, joins the threads, flushes, and only then parses the file as rows of stage, two numbers
 * and tag.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_root.h"
#include "util/misc/qz_stage_stats.h"

namespace {

// Microseconds on the monotonic clock. The test brackets each row's time with two such readings,
// so the marks must use the same clock.
QZ_U64 now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<QZ_U64>(ts.tv_sec) * 1000000u + static_cast<QZ_U64>(ts.tv_nsec) / 1000u;
}

using StageStatsTest = qz::test::RootTest;

// The switch is read once per process: this program turns it on before the
// first mark, from several threads at once.
TEST_F(StageStatsTest, MarksFromThreadsReachTheFile) {
    setenv(QZ_STAGE_STATS_ENV, "1", 1);
    const QZ_U64 before = now_us();
    std::vector<std::thread> threads;
    for (QZ_U32 t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (QZ_U64 i = 0; i < 250; i++) qz_stage_mark(t % 2 ? "sent" : "enc_cb", 1000000 + i, t);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(qz_stage_stats_enabled());
    qz_stage_stats_flush();
    std::istringstream in(root.read(QZ_STAGE_STATS_FILE));
    std::map<std::string, int> perStage;
    std::map<QZ_U32, int> perTag;
    std::string stage;
    unsigned long long cap = 0, at = 0;
    QZ_U32 tag = 0;
    while (in >> stage >> cap >> at >> tag) {
        perStage[stage]++;
        perTag[tag]++;
        EXPECT_GE(cap, 1000000u);
        EXPECT_LT(cap, 1000250u);
        EXPECT_GE(at, before);
        EXPECT_LE(at, now_us());
        // Even tags mark "enc_cb" and odd ones "sent", so a row mixed from two threads' marks can
        // show up here.
        EXPECT_EQ(stage, tag % 2 ? "sent" : "enc_cb");
    }
    // Two threads of 250 marks each share a stage, hence 500.
    EXPECT_EQ(perStage["enc_cb"], 500);
    EXPECT_EQ(perStage["sent"], 500);
    EXPECT_EQ(perTag.size(), 4u);
}

}  // namespace
