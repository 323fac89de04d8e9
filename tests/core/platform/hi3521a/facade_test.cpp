// Codec facade state table, per build, over the stand-in.
#include <gtest/gtest.h>

#include "core/platform/common/qz_interface_codec.h"
#include "core/platform/hi3521a/qz_plat_pipeline.h"
#include "media_fixture.h"
#include "mpp/mpp_sdk.h"

using qz::test::FrameCollector;
using qz::test::make_encode_info;

namespace {

// SDK calls of set-up and teardown, without those the running reader and
// sync threads make on their own.
std::vector<std::string> control_calls() {
    // Call order and repeats are kept, but the tests only ask whether the list is empty. They
    // clear the trace first, so an empty list means that the facade call reached no set-up or
    // teardown step.
    std::vector<std::string> out;
    for (const auto& c : qz_mpp_trace()) {
        if (c != "HI_MPI_VENC_Query" && c != "HI_MPI_VENC_GetStream" && c != "HI_MPI_VENC_ReleaseStream" &&
            c != "HI_MPI_SYS_SyncPts")
            out.push_back(c);
    }
    return out;
}

// Runs the same facade calls in both builds. The tests go through the static deinit() here instead
// of the facade's own where an encode pipeline was set up, so that nothing stays held in the
// receiver build.
class FacadeTest : public qz::test::MediaTest {
protected:
    void TearDown() override {
        qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
        deinit();
        qz::test::MediaTest::TearDown();
    }
    // The receiver build's deinit releases the decode pipelines only; the
    // encode pipeline these tests use there is released by hand.
    static int deinit() {
        // The facade's result is kept and returned; those of the releases by hand are not part of
        // it.
        int r = qz_interface_codec_deinit(0);
#if QZ_BUILD_RX
        qz_plat_encode_audio_uninit(0);
        qz_plat_encode_video_uninit(0);
#endif
        return r;
    }
};

TEST_F(FacadeTest, RefusalsBeforeInit) {
    qz_codec_info_t info = make_encode_info(EM_VID_H264);
    FrameCollector col;
    // Device 0 is accepted elsewhere in these tests, while index 1 is refused by init and deinit
    // alike.
    EXPECT_EQ(qz_interface_codec_init(1, &info), -1);
    EXPECT_EQ(qz_interface_codec_init(0, nullptr), -1);
    EXPECT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col), -1);
    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), -1);
    EXPECT_EQ(qz_interface_codec_requestidr(0, EM_STREAM_VIDEO_1), -1);
    // Deinit without an init counts as done and returns 0, unlike start, stop and the IDR request,
    // which report -1.
    EXPECT_EQ(qz_interface_codec_deinit(0), 0);
    EXPECT_EQ(qz_interface_codec_deinit(1), -1);
    info.u8CodecType = 0;
    EXPECT_EQ(qz_interface_codec_init(0, &info), -1) << "neither encode nor decode";
    // None of the refused calls may have reserved anything on the way.
    EXPECT_TRUE(qz_mpp_snapshot_idle(qz_mpp_snapshot()));
}

TEST_F(FacadeTest, RepeatedCallsAndBadTypes) {
    qz_codec_info_t info = make_encode_info(EM_VID_H264);
    FrameCollector col;
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    // Cleared so that the check two lines on sees the second init alone: it must return 0 without
    // touching the SDK.
    qz_mpp_trace_clear();
    EXPECT_EQ(qz_interface_codec_init(0, &info), 0);
    EXPECT_TRUE(control_calls().empty()) << "a second init changed something";

    EXPECT_EQ(qz_interface_codec_start(0, (EM_STREAM_TYPE_T)3, FrameCollector::callback, &col), -1);
    EXPECT_EQ(qz_interface_codec_stop(0, (EM_STREAM_TYPE_T)3), -1);
    EXPECT_EQ(qz_interface_codec_requestidr(0, EM_STREAM_AUDIO), -1);
    // An IDR request needs a started stream, whereas stopping a stopped one is a success once init
    // has run.
    EXPECT_EQ(qz_interface_codec_requestidr(0, EM_STREAM_VIDEO_1), -1) << "not started";
    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0) << "already stopped";

    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col), 0);
    ASSERT_TRUE(col.wait_for(1));  // the reader is past its own set-up calls
    qz_mpp_trace_clear();
    EXPECT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col), 0);
    EXPECT_TRUE(control_calls().empty()) << "a second start changed something";
    // The stream must go on delivering to the same collector after the repeated start.
    EXPECT_TRUE(col.wait_for(3));

    // The call returns 0 in both builds; the encoder's own counter below shows whether a request
    // reached it.
    EXPECT_EQ(qz_interface_codec_requestidr(0, EM_STREAM_VIDEO_1), 0);
    qz_mpp_venc_stat_t st{};
    ASSERT_EQ(qz_mpp_venc_stat(0, &st), 0);
#if QZ_BUILD_TX
    EXPECT_EQ(st.u32IdrRequests, 1u);
#else
    EXPECT_EQ(st.u32IdrRequests, 0u) << "the receiver build asks no encoder";
#endif
    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
    size_t after = col.count();
    // At 30 frames a second about three more frames would arrive in 100 ms if the reader were
    // still running. Callers rely on this when they destroy the callback's user object after stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(col.count(), after) << "a frame arrived after stop";
    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
    EXPECT_EQ(deinit(), 0);
    // The second round finds nothing left to release and still reports success.
    EXPECT_EQ(deinit(), 0);
    EXPECT_TRUE(qz_mpp_snapshot_idle(qz_mpp_snapshot()));
}

TEST_F(FacadeTest, NullCallbackPerBuild) {
    qz_codec_info_t info = make_encode_info(EM_VID_H264);
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
#if QZ_BUILD_TX
    // The transmitter refuses to start without a callback; the receiver build accepts the same
    // call.
    EXPECT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, nullptr, nullptr), -1);
#else
    EXPECT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, nullptr, nullptr), 0);
#endif
}

// No init runs in this test. Video data for a valid but stopped stream is accepted with 0, while
// audio data is refused with -1. Stream 7 and device 1 are refused whatever the state.
TEST_F(FacadeTest, StoppedStreamsOnTheReceivingSide) {
    char data[4] = {0, 0, 0, 1};
    EXPECT_EQ(qz_interface_codec_send_vdata(0, 0, data, sizeof(data), 0), 0);
    EXPECT_EQ(qz_interface_codec_send_adata(0, 0, data, sizeof(data), 0), -1);
    EXPECT_EQ(qz_interface_codec_query_state(0, 0), 0);
    EXPECT_EQ(qz_interface_codec_send_vdata(0, 7, data, sizeof(data), 0), -1);
    EXPECT_EQ(qz_interface_codec_query_state(0, 7), -1);
    EXPECT_EQ(qz_interface_codec_send_vdata(1, 0, data, sizeof(data), 0), -1);
}

}  // namespace
