// The start-up table: order, a fatal failure ends the start-up, a failure
// that is not fatal does not, and shutdown calls every stop from the last
// row up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysmanager/main/sysmng_main.h"

namespace {

std::vector<std::string> g_calls;
int g_failing = -1;

template <int N>
int start() {
    g_calls.push_back("start" + std::to_string(N));
    return N == g_failing ? -1 : 0;
}
template <int N>
int stop() {
    g_calls.push_back("stop" + std::to_string(N));
    return 0;
}

const qz_sysmng_step_t kSteps[] = {
    {"one", start<1>, stop<1>, "one failed", 0},
    {"two", start<2>, nullptr, "two failed", 0},
    {"three", start<3>, stop<3>, nullptr, 0},  // not vital
    {"four", start<4>, stop<4>, "four failed", 0},
};

std::vector<std::string> run(int failing) {
    g_calls.clear();
    g_failing = failing;
    int rc = qz_sysmng_steps_start(kSteps, 4);
    g_calls.push_back(rc == 0 ? "running" : "failed");
    qz_sysmng_steps_stop(kSteps, 4);
    return g_calls;
}

}  // namespace

TEST(SysmngSteps, ShutdownIsTheExactReverse) {
    using V = std::vector<std::string>;
    EXPECT_EQ(run(-1), (V{"start1", "start2", "start3", "start4", "running", "stop4", "stop3", "stop1"}));
    // A fatal failure: nothing after it starts, every stop still runs.
    EXPECT_EQ(run(2), (V{"start1", "start2", "failed", "stop4", "stop3", "stop1"}));
    // Not vital: the start-up goes on.
    EXPECT_EQ(run(3), (V{"start1", "start2", "start3", "start4", "running", "stop4", "stop3", "stop1"}));
    EXPECT_EQ(run(4), (V{"start1", "start2", "start3", "start4", "failed", "stop4", "stop3", "stop1"}));
}
