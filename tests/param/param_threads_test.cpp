// Threads of one program reading and writing groups of both files at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "param_fixture.h"

using namespace qz::test;

class StoreThreads : public ParamTest {};

// Three writers each own one group and a fourth thread just reads. The wireless and debug groups
// share the device file, so a set that saved a stale view of that file would undo the other
// thread's last value.
TEST_F(StoreThreads, ConcurrentSetsOfDifferentGroupsAllSurvive) {
    const int kRounds = 12;
    // Holds the threads back until all four exist; otherwise the first could finish its rounds
    // before the last one starts.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 1; i <= kRounds; ++i) {
            auto w = get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO);
            w.nWifiChannel = 200 + i;
            qz_param_set(EM_WIRELESS_WORK_PARAM_INFO, &w, sizeof(w));
        }
    });
    ts.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 1; i <= kRounds; ++i) {
            auto d = get_group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO);
            d.nLostFrameMode = i;
            qz_param_set(EM_DEBUG_PARAM_INFO, &d, sizeof(d));
        }
    });
    ts.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 1; i <= kRounds; ++i) {
            auto c = get_group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
            c.anChannellist[23] = i;
            qz_param_set(EM_CHANNEL_PARAM_INFO, &c, sizeof(c));
        }
    });
    // No thread sets this group, so every read must give the default 8000. Any other value would
    // mean that a reader saw a record while it was being replaced.
    ts.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds * 4; ++i) {
            auto av = get_group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO);
            EXPECT_EQ(av.astVideoParam[0].nBitRate, 8000);
        }
    });
    go = true;
    // All writers must be done before the reload, which makes the checks read the files and not
    // memory. The expected last values are 212, 12 and 12.
    for (auto& t : ts) t.join();
    ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
    ASSERT_EQ(qz_param_reload(EM_FACTORY_FILE_PARAM), 0);
    EXPECT_EQ(get_group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel, 200 + kRounds);
    EXPECT_EQ(get_group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO).nLostFrameMode, kRounds);
    EXPECT_EQ(get_group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO).anChannellist[23], kRounds);
}
