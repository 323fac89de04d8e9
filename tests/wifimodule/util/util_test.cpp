// The module's time, sleep and command helpers.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>

#include "support/temp_root.h"
#include "support/wifi_log_capture.h"
#include "util/misc/qz_time.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

using qz::test::RootTest;
using qz::test::WifiLogCapture;

class CheckSystem : public RootTest {};

// The cases cover distinct endings: "kill -9 $$" makes the shell die by a signal, an unknown tool
// makes it exit with 127, and "true; exit 3" shows that the last status decides.
TEST_F(CheckSystem, OnlyANormalExitWithStatusZeroCounts) {
    struct Case {
        const char* cmd;
        int rc;
    } cases[] = {
        {"exit 0", 0}, {"exit 1", -1}, {"kill -9 $$", -1}, {"no_such_tool_here", -1}, {"true; exit 3", -1},
    };
    WifiLogCapture log;
    for (const Case& c : cases) EXPECT_EQ(CheckSystemFunc(c.cmd), c.rc) << c.cmd;
    EXPECT_EQ(CheckSystemFunc(nullptr), -1);
    EXPECT_EQ(log.count("System Command: exit 1\n"), 1);
}

// The argument vector reaches the tool unsplit and unexpanded; secrets are
// masked in the printed line, arguments with spaces quoted.
TEST_F(CheckSystem, ArgvFormRunsWithoutAShellAndMasksSecrets) {
    WifiLogCapture log;
    // The tool "test" exits with 0 only if both strings are equal. A shell in between would cut
    // the argument at the semicolon and run id, so a 0 shows that it arrived whole.
    const char* same[] = {"test", "a;b $(id)", "=", "a;b $(id)", nullptr};
    EXPECT_EQ(CheckSystemArgv(same, 0), 0);
    const char* differ[] = {"test", "x", "=", "y", nullptr};
    EXPECT_EQ(CheckSystemArgv(differ, 0), -1);
    const char* secret[] = {"test", "PSK_KEY=s3cret pass", "=", "s3cret", nullptr};
    // Bit n of the mask hides argument n, here 1 and 3. Only the printed line changes: the tool
    // still compares the real strings, which differ, hence -1. An argument with "=" keeps the name
    // before it.
    EXPECT_EQ(CheckSystemArgv(secret, (1u << 1) | (1u << 3)), -1);
    EXPECT_EQ(log.count("System Command: test 'a;b $(id)' = 'a;b $(id)'\n"), 1);
    EXPECT_EQ(log.count("System Command: test PSK_KEY=*** = ***\n"), 1);
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
    EXPECT_EQ(CheckSystemArgv(nullptr, 0), -1);
}

TEST(Time, WallClockMillisecondsCutTo32Bits) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The product is formed in 64 bits and then cut, so the value wraps around about every 49.7
    // days.
    QZ_U32 expect = static_cast<QZ_U32>(static_cast<QZ_U64>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
    QZ_U32 got = getSystimeTime();
    // The unsigned difference stays small even if the counter wraps between the two readings.
    EXPECT_LT(static_cast<QZ_U32>(got - expect), 1000u);
}

TEST(Time, MsleepWaitsAtLeastTheTime) {
    QZ_U64 t0 = qz_gettimeofsystem();
    Msleep(30);
    EXPECT_GE(qz_gettimeofsystem() - t0, 30u);
    t0 = qz_gettimeofsystem();
    Msleep(0);
    // Taken as unsigned, -5 would be a sleep of some 49 days; the bound below shows that it
    // returns promptly.
    Msleep(-5);
    EXPECT_LT(qz_gettimeofsystem() - t0, 1000u);
}

}  // namespace
