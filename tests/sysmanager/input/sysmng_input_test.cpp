// The input bridge: which detection reports reach the media engine as 87,
// what the link state and the front-panel display hold after each report,
// and the mode-to-format conversion of both builds.
#include <gtest/gtest.h>

#include <cstring>

#include "support/fake_engine.h"
#include "support/temp_root.h"
#include "sysmanager/input/sysmng_input.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#if QZ_BUILD_TX
#include "sysmanager/net/sysmng_net.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#endif

TEST(InputBridge, ModeToFormat) {
    qz_sysmnginput_info_t info;
    memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(qz_sysmnginput_vimode2inputinfo(QZ_INPUT_MODE_1080I_60, &info), 0);
    EXPECT_EQ(info.s32Width, 1920);
    EXPECT_EQ(info.s32Height, 1080);
    EXPECT_EQ(info.s32Framerate, 60);
    EXPECT_EQ(info.s32Interlaced, 1);
    // Status and reserved bytes are the caller's.
    EXPECT_EQ(info.s32Status, 0x5A5A5A5A);
    EXPECT_EQ(info.au8Rsv[31], 0x5A);
    EXPECT_EQ(qz_sysmnginput_vimode2inputinfo(QZ_INPUT_MODE_BULT, &info), -1);
    EXPECT_EQ(qz_sysmnginput_vimode2inputinfo(QZ_INPUT_MODE_720P_60, nullptr), -1);
}

#if QZ_BUILD_TX

namespace {

class Bridge : public qz::test::RootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(qz_sysmngipc_init(), 0);
        qz_sysmngipc_set_vimode_converter(qz_sysmnginput_vimode2inputinfo);
        engine = std::make_unique<qz::test::FakeEngine>();
    }
    void TearDown() override {
        engine.reset();
        qz_sysmngipc_set_vimode_converter(nullptr);
        qz_sysmngipc_uninit();
    }
    std::vector<qz_vxr_inputinfo_t> sent() {
        std::vector<qz_vxr_inputinfo_t> out;
        for (auto& r : engine->got()) {
            if (r.no != VXR_IPC_REALTIME_INPUT_INFO || r.payload.size() != sizeof(qz_vxr_inputinfo_t)) continue;
            qz_vxr_inputinfo_t i;
            qz_vxr_unpack_inputinfo(r.payload.data(), &i);
            out.push_back(i);
        }
        return out;
    }
    std::unique_ptr<qz::test::FakeEngine> engine;
};

int report(int status, int w, int h, int fps, int interlaced) {
    qz_inputinfo_t i{w, h, fps, interlaced, status};
    return qz_sysmnginput_input_cb(status, &i, nullptr);
}

struct State {
    QZ_U32 hdmi, mode;
    QZ_U8 display;
};
State state() {
    State s{};
    qz_sysmngnet_get_hdmistatus(&s.hdmi);
    qz_sysmngnet_get_videomode(&s.mode);
    qz_display_info_t d{};
    qz_sysmnguart_get_display(&d);
    s.display = d.resolution;
    return s;
}

}  // namespace

TEST_F(Bridge, EngineHearsOfChangesOnlyAndTheStateFollowsEveryReport) {
    // The monitor's first reports: a steady 1080p60 input.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(report(1, 1920, 1080, 60, 0), 0);
        State s = state();
        EXPECT_EQ(s.hdmi, 1u);
        EXPECT_EQ(s.mode, 15u);
        EXPECT_EQ(s.display, 15);
    }
    // The engine is told the input as it stands: each change is waited for
    // before the next replaces it.
    ASSERT_TRUE(engine->wait(1));
    report(1, 1280, 720, 50, 0);
    report(1, 1280, 720, 50, 0);
    ASSERT_TRUE(engine->wait(2));
    // Lost, and lost again.
    report(0, 0, 0, 0, 0);
    report(0, 0, 0, 0, 0);
    ASSERT_TRUE(engine->wait(3));
    EXPECT_EQ(state().hdmi, 0u);
    EXPECT_EQ(state().display, 0);
    // A format no mode describes: stored as 58, nothing for the engine.
    report(1, 1234, 567, 60, 0);
    EXPECT_EQ(state().mode, 58u);
    EXPECT_EQ(state().display, 58);
    EXPECT_EQ(state().hdmi, 1u);
    // Back to a known format: the engine hears of it.
    report(1, 1920, 1080, 60, 0);
    ASSERT_TRUE(engine->wait(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = sent();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].s32Width, 1920);
    EXPECT_EQ(got[0].s32Height, 1080);
    EXPECT_EQ(got[0].s32Framerate, 60);
    EXPECT_EQ(got[0].s32Interlaced, 0);
    EXPECT_EQ(got[0].s32Status, 1);
    EXPECT_EQ(got[1].s32Height, 720);
    EXPECT_EQ(got[1].s32Framerate, 50);
    qz_vxr_inputinfo_t zero{};
    EXPECT_EQ(memcmp(&got[2], &zero, sizeof(zero)), 0);
    EXPECT_EQ(got[3].s32Width, 1920);
    report(0, 0, 0, 0, 0);
}

TEST_F(Bridge, DetectionReportsReachTheEngine) {
    root.write("/var/hdmi_input", "width=1280\nheight=720\nfps=60\ninterlace=0\npresent=1\n");
    ASSERT_EQ(qz_sysmnginput_init(), 0);
    EXPECT_TRUE(engine->wait(1));
    EXPECT_EQ(qz_sysmnginput_uninit(), 0);
    auto got = sent();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].s32Width, 1280);
    EXPECT_EQ(state().mode, 14u);
    EXPECT_EQ(qz_sysmnginput_set_inputinfo(nullptr), -1);
}

#endif
