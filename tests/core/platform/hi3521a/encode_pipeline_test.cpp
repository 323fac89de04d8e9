// Transmitter pipeline on the stand-in: real H.264 and H.265 streams checked
// against a decoder and ffprobe, IDR requests, bit-rate change, oversized
// pictures, and fault injection at every set-up step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "core/platform/common/qz_interface_codec.h"
#include "core/platform/hi3521a/qz_venc.h"
#include "core/platform/hi3521a/qz_video_encode.h"
#include "media_fixture.h"
#include "mpp/mpp_probe.h"
#include "mpp/mpp_sdk.h"

using qz::test::CopiedFrame;
using qz::test::FrameCollector;
using qz::test::make_encode_info;

namespace {

// Runs whole encode sessions through the codec facade on device 0 and checks the frames, the SDK
// channel state and what is still held afterwards. A session goes init, start, wait for frames,
// stop, deinit; the callback runs on the encoder's side and copies frames into a FrameCollector,
// which the test body then reads. The fixture's teardown repeats stop and deinit, so a test that
// ends early does not leave its session to the next one. SDK faults are injected by call name, and
// the names come from a trace of a good run. The collector has to outlive the started stream,
// because its address is the callback's user pointer.
class EncodePipelineTest : public qz::test::MediaTest {
protected:
    void TearDown() override {
        qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
        qz_interface_codec_stop(0, EM_STREAM_VIDEO_2);
        qz_interface_codec_deinit(0);
        qz::test::MediaTest::TearDown();
    }
    // One complete session that waits for at least the given number of frames. It returns void
    // because the ASSERT macros leave the function with a plain return. The encoder runs on until
    // the stop, so the collector may hold more frames than asked for.
    void run(const qz_codec_info_t& info, FrameCollector& col, size_t frames) {
        ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
        ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col), 0);
        ASSERT_TRUE(col.wait_for(frames));
        ASSERT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
        ASSERT_EQ(qz_interface_codec_deinit(0), 0);
        // Taken after deinit, so whatever the session failed to give back shows up here, with the
        // snapshot's text in the failure message.
        qz_mpp_snapshot_t s = qz_mpp_snapshot();
        EXPECT_TRUE(qz_mpp_snapshot_idle(s)) << qz_mpp_snapshot_text(s);
        EXPECT_EQ(qz_plat3521a_clk_sync_running(), 0);
    }
};

// Returns the NAL unit type after a 4-byte start code, or -1 if the pack is shorter than 5 bytes
// or starts otherwise. H.264 keeps the type in the low five bits: 0x67 gives 7. H.265 keeps it in
// six bits above the lowest one: 0x40 gives 32.
int nal_of(const std::vector<QZ_U8>& pack, bool h265) {
    if (pack.size() < 5 || pack[0] || pack[1] || pack[2] || pack[3] != 1) return -1;
    return h265 ? (pack[4] >> 1) & 0x3F : pack[4] & 0x1F;
}

// ffprobeFormat names the raw demuxer given to ffprobe, and codecName is what ffprobe must print
// for the stream. For H.265 both are "hevc".
struct CodecCase {
    QZ_VID_TYPE_E payload;
    const char* ffprobeFormat;
    const char* codecName;
};

class RealStreamTest : public EncodePipelineTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(RealStreamTest, FramesMatchTheDecodersView) {
    const CodecCase cc = GetParam();
    const bool h265 = cc.payload == EM_VID_H265;
    FrameCollector col;
    run(make_encode_info(cc.payload, QZ_RATECTRL_CBR, 10, 30, 1500), col, 36);
    // A copy taken after the stop, so the indexes and neighbours used in the loop refer to a list
    // that no longer grows.
    std::vector<CopiedFrame> frames = col.frames();

    QZ_HANDLE probe = qz_mpp_probe_open(h265 ? 1 : 0);
    ASSERT_NE(probe, nullptr);
    std::string es = root.at("/stream.es");
    std::ofstream dump(es, std::ios::binary);
    std::vector<qz_mpp_probe_frame_t> decoded;
    // Starting lastGopSeq at 0 makes the first key picture carry group number 1.
    QZ_U32 keys = 0, lastGopSeq = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const CopiedFrame& f = frames[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(f.type, EM_STREAM_VIDEO_1);
        EXPECT_EQ(f.encType, h265 ? 2u : 0u);
        EXPECT_EQ(f.fps, 30u);
        EXPECT_EQ(f.gop, 10u);
        // pts counts microseconds and pts1 the same moment in 90 kHz ticks: 1,000,000 becomes
        // 90,000. Multiplying before dividing keeps the precision, and the rest is cut off: 33,333
        // becomes 2,999.
        EXPECT_EQ(f.pts1, f.pts * 9 / 100);
        size_t len = 0;
        for (const auto& p : f.packs) {
            EXPECT_GE(nal_of(p, h265), 0) << "pack without a 4-byte start code";
            len += p.size();
        }
        // The frame length must be the sum of its packs, start codes included.
        EXPECT_EQ(f.frameLen, len);
        if (i > 0) {
            EXPECT_GT(f.pts, frames[i - 1].pts);
            EXPECT_EQ(f.seq, frames[i - 1].seq + 1);
        }
        std::vector<QZ_U8> au = f.bytes();
        dump.write(reinterpret_cast<const char*>(au.data()), (std::streamsize)au.size());
        // The decoder appends to the list, so the size before the call shows how many pictures
        // this access unit produced. Exactly one means that no picture is held back for
        // reordering.
        size_t before = decoded.size();
        ASSERT_EQ(qz_mpp_probe_decode(probe, au.data(), au.size(), &decoded), 0);
        ASSERT_EQ(decoded.size(), before + 1) << "one picture per access unit";
        const qz_mpp_probe_frame_t& d = decoded.back();
        EXPECT_EQ(f.frameType == 1, d.key == 1) << "key flag disagrees with the decoder";
        // The capture time and picture number compared below come out of the decoded picture, so
        // they are used only once strip_ok confirms the reading.
        ASSERT_TRUE(d.strip_ok);
        EXPECT_EQ(d.u64CaptureUs, f.pts) << "time stamp is the capture time";
        EXPECT_EQ(d.u32Width, 640u);
        EXPECT_EQ(d.u32Height, 480u);
        if (f.frameType == 1) {
            keys++;
            EXPECT_EQ(f.seqOfGop, 0u);
            // A key picture opens a new group: the group number goes up by one and the position
            // inside the group returns to 0. The other pictures keep the group number and count
            // the position up.
            EXPECT_EQ(f.gopSeq, lastGopSeq + 1);
            // Parameter sets open every key picture (H.265: VPS first).
            EXPECT_EQ(nal_of(f.packs[0], h265), h265 ? 32 : 7);
        } else {
            // Guards the frames[i - 1] access below, which would reach before the list if the very
            // first picture were not a key picture.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(f.seqOfGop, frames[i - 1].seqOfGop + 1);
            EXPECT_EQ(f.gopSeq, lastGopSeq);
        }
        lastGopSeq = f.gopSeq;
        if (i > 0 && decoded.size() >= 2) {
            // Greater, not greater by one: the input may have moved on by more than one picture
            // between two encoded ones, but must not repeat or go back.
            EXPECT_GT(d.u32FrameNo, decoded[decoded.size() - 2].u32FrameNo);
        }
    }
    qz_mpp_probe_close(probe);
    // Closing flushes the buffered stream to disk, so that ffprobe reads the whole file.
    dump.close();
    EXPECT_EQ(frames[0].frameType, 1) << "a new channel starts with a key picture";
    // With a group length of 10, keys fall at 0, 10, 20 and so on. For 36 frames that is 4 keys,
    // within the bounds 3 and 4; for 40 frames it is also 4, within 4 and 5.
    EXPECT_GE(keys, frames.size() / 10);
    EXPECT_LE(keys, frames.size() / 10 + 1);

    // Error output is merged into the pipe, so any complaint from ffprobe spoils the exact
    // comparison below and is shown in the failure.
    std::string cmd = std::string("ffprobe -v error -f ") + cc.ffprobeFormat +
                      " -show_entries stream=codec_name,width,height -of csv=p=0 " + es + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), std::string(cc.codecName) + ",640,480\n");
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealStreamTest,
                         ::testing::Values(CodecCase{EM_VID_H264, "h264", "h264"},
                                           CodecCase{EM_VID_H265, "hevc", "hevc"}),
                         [](const auto& i) { return i.param.payload == EM_VID_H265 ? "H265" : "H264"; });

// The group length of 300 at 30 frames a second puts the next regular key picture ten seconds
// away, so a key among the few frames collected here must come from the request.
TEST_F(EncodePipelineTest, IdrRequestAndBitRateChangeTakeEffect) {
    for (QZ_VID_TYPE_E payload : {EM_VID_H264, EM_VID_H265}) {
        SCOPED_TRACE(payload);
        FrameCollector col;
        qz_codec_info_t info = make_encode_info(payload, QZ_RATECTRL_CBR, 300);
        ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
        ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col), 0);
        ASSERT_TRUE(col.wait_for(4));
        ASSERT_EQ(qz_interface_codec_requestidr(0, EM_STREAM_VIDEO_1), 0);
        // The count is read after the request, so the six further frames give it time to take
        // effect.
        size_t at = col.count();
        ASSERT_TRUE(col.wait_for(at + 6));
        std::vector<CopiedFrame> f = col.frames();
        // The search skips the first frame, which is the key picture that opens the stream.
        auto key = std::find_if(f.begin() + 1, f.end(), [](const CopiedFrame& x) { return x.frameType == 1; });
        ASSERT_NE(key, f.end()) << "no key picture after the request";
        EXPECT_EQ(key->gopSeq, 2u);

        ASSERT_EQ(qz_interface_codec_set_bitrate(0, 800), 0);
        VENC_CHN_ATTR_S attr;
        ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &attr), 0);
        // The attributes are read back from the SDK channel, not from the facade. Each codec has
        // its own rate-control member, and reading the other one would not show the value that was
        // set.
        EXPECT_EQ(payload == EM_VID_H265 ? attr.stRcAttr.stH265Cbr.u32BitRate : attr.stRcAttr.stH264Cbr.u32BitRate,
                  800u);
        at = col.count();
        EXPECT_TRUE(col.wait_for(at + 5)) << "stream stopped after the rate change";
        ASSERT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
        ASSERT_EQ(qz_interface_codec_deinit(0), 0);
    }
}

TEST_F(EncodePipelineTest, PictureOfTooManyPacksIsDroppedAndIdrRequested) {
    // 40 x 30 macroblocks in 20-macroblock slices: 60 slices a picture.
    qz_mpp_venc_set_slice_max_mbs(0, 20);
    FrameCollector col;
    qz_codec_info_t info = make_encode_info(EM_VID_H264);
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col), 0);
    qz_mpp_venc_stat_t st{};
    // Polls for up to 5 seconds, 100 times 50 ms. Waiting on the collector would not work, as no
    // frame is expected to arrive. Three requests show that the encoder is asked again after later
    // drops, not just once.
    for (int i = 0; i < 100 && st.u32IdrRequests < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(qz_mpp_venc_stat(0, &st), 0);
    }
    EXPECT_GE(st.u32IdrRequests, 3u);
    EXPECT_EQ(col.count(), 0u);
}

// Every SDK call of a set-up, failed in turn, leaves nothing held.
TEST_F(EncodePipelineTest, FaultAtEachSetUpStepLeavesNothingHeld) {
    qz_codec_info_t info = make_encode_info(EM_VID_H264);
    FrameCollector col;
    // Cleared before init and again before start, so that each list holds the calls of its own
    // phase.
    qz_mpp_trace_clear();
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    std::vector<std::string> initCalls = qz_mpp_trace();
    qz_mpp_trace_clear();
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col), 0);
    std::vector<std::string> startCalls = qz_mpp_trace();
    ASSERT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
    ASSERT_EQ(qz_interface_codec_deinit(0), 0);

    // Keeps the first occurrence of each name in call order. A call made several times, such as
    // once per channel, therefore gets one round of fault injection.
    auto distinct = [](const std::vector<std::string>& v) {
        std::vector<std::string> out;
        for (const auto& s : v)
            if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
        return out;
    };
    const QZ_S32 err = QZ_MPP_ERR(HI_ID_SYS, MPP_EN_BUSY);
    int failedInits = 0, failedStarts = 0;
    for (const auto& call : distinct(initCalls)) {
        SCOPED_TRACE("init: " + call);
        qz_mpp_fault_inject(call.c_str(), 1, err);
        // A failed init gets no deinit here, so it must have undone its own steps before the
        // snapshot. Where init gets over the fault and returns 0, the else branch takes the
        // session down in the normal way.
        if (qz_interface_codec_init(0, &info) != 0) {
            failedInits++;
        } else {
            EXPECT_EQ(qz_interface_codec_deinit(0), 0);
        }
        // Cleared before the next round, so that a fault that was not used up cannot hit a later
        // call.
        qz_mpp_fault_clear();
        qz_mpp_snapshot_t s = qz_mpp_snapshot();
        EXPECT_TRUE(qz_mpp_snapshot_idle(s)) << qz_mpp_snapshot_text(s);
        EXPECT_EQ(qz_plat3521a_clk_sync_running(), 0);
    }
    for (const auto& call : distinct(startCalls)) {
        SCOPED_TRACE("start: " + call);
        // Init runs before the fault is set, so the fault hits start even when both phases make
        // the same call.
        ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
        qz_mpp_fault_inject(call.c_str(), 1, err);
        if (qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col) != 0) failedStarts++;
        qz_mpp_fault_clear();
        // The result is left unchecked because start may have failed or gone through. The deinit
        // after it has to succeed in both cases.
        qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
        EXPECT_EQ(qz_interface_codec_deinit(0), 0);
        qz_mpp_snapshot_t s = qz_mpp_snapshot();
        EXPECT_TRUE(qz_mpp_snapshot_idle(s)) << qz_mpp_snapshot_text(s);
    }
    // Lower bounds on the failures seen. Without them both loops would also pass if the injected
    // faults never had an effect.
    EXPECT_GE(failedInits, 8);
    EXPECT_GE(failedStarts, 3);
}

TEST_F(EncodePipelineTest, UninitGoesOnAfterAFailedStepAndReportsIt) {
    qz_codec_info_t info = make_encode_info(EM_VID_H264);
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    qz_mpp_trace_clear();
    qz_mpp_fault_inject("HI_MPI_VI_DisableChn", 1, QZ_MPP_ERR(HI_ID_VIU, MPP_EN_BUSY));
    EXPECT_EQ(qz_interface_codec_deinit(0), -1);
    std::vector<std::string> t = qz_mpp_trace();
    auto failed = std::find(t.begin(), t.end(), "HI_MPI_VI_DisableChn");
    ASSERT_NE(failed, t.end());
    // The search begins at the failed call, so it proves that teardown went on from there to the
    // last SDK step, although deinit reports -1.
    EXPECT_NE(std::find(failed, t.end(), "HI_MPI_SYS_Exit"), t.end()) << "teardown stopped at the failure";
    EXPECT_EQ(qz_plat3521a_clk_sync_running(), 0);
    // The channel the SDK kept is released by hand; then a new init works.
    HI_MPI_VI_DisableChn(4);
    HI_MPI_VI_DisableDev(1);
    EXPECT_EQ(qz_interface_codec_init(0, &info), 0);
    EXPECT_EQ(qz_interface_codec_deinit(0), 0);
    EXPECT_TRUE(qz_mpp_snapshot_idle(qz_mpp_snapshot()));
}

TEST_F(EncodePipelineTest, SyncThreadKeepsTimeStampsOnTheMonotonicClock) {
    qz_codec_info_t info = make_encode_info(EM_VID_H264);
    // Twice: the second media system must not show the first one's syncs.
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        // Read before init, so any sync stamped earlier than this belongs to a previous run.
        const QZ_U64 before = qz_mpp_now_us();
        ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
        // Nothing yet, or a sync of this run.
        QZ_U64 base = 0, last = 0;
        QZ_U32 count = 0;
        qz_mpp_pts_info(&base, &last, &count);
        EXPECT_TRUE(count == 0 || last >= before) << count << " syncs, the last at " << last << " < " << before;
        // The thread syncs about once a second: wait for one of this run.
        for (int i = 0; i < 200 * qz::test::time_scale() && (count == 0 || last < before); i++) {
            // Polls for at most 10 seconds, 200 times 50 ms, stretched by the time scale on slow
            // machines.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            qz_mpp_pts_info(&base, &last, &count);
        }
        ASSERT_GE(count, 1u);
        // On the monotonic clock: between the start of this run and now.
        EXPECT_GE(last, before);
        EXPECT_LE(last, qz_mpp_now_us());
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(qz_interface_codec_deinit(0), 0);
        // The bound leaves room for one sync period of about a second plus the teardown, but not
        // for two periods.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500 * qz::test::time_scale()));
    }
}

}  // namespace

namespace {

TEST_F(EncodePipelineTest, MainAndSubStreamsRunSideBySide) {
    qz_codec_info_t info = make_encode_info(EM_VID_H264);
    // The sub stream gets another codec and group length than the main stream, so that a frame or
    // setting delivered to the wrong stream is noticed below.
    info.stEncInfo.stVEncInfo.stVideoInfo[1].enPayLoad = EM_VID_H265;
    info.stEncInfo.stVEncInfo.stVideoInfo[1].u32Gop = 5;
    FrameCollector mainCol, subCol;
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &mainCol), 0);
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_2, FrameCollector::callback, &subCol), 0);
    ASSERT_TRUE(mainCol.wait_for(6));
    ASSERT_TRUE(subCol.wait_for(6));
    VENC_CHN_ATTR_S a;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(1, &a), 0);
    EXPECT_EQ(a.stVeAttr.enType, (QZ_U32)PT_H265);
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &a), 0);
    EXPECT_EQ(a.stVeAttr.u32Profile, 2u);
    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_2), 0);
    // The refusal must concern the sub stream alone: the main stream is still running at this
    // point.
    ASSERT_EQ(qz_interface_codec_requestidr(0, EM_STREAM_VIDEO_2), -1) << "sub stream stopped";
    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
    // Both streams are stopped here, so the lists are final and can be checked frame by frame.
    for (const auto& f : mainCol.frames()) {
        EXPECT_EQ(f.type, EM_STREAM_VIDEO_1);
        EXPECT_EQ(f.encType, 0u);
    }
    for (const auto& f : subCol.frames()) {
        EXPECT_EQ(f.type, EM_STREAM_VIDEO_2);
        EXPECT_EQ(f.encType, 2u);
        EXPECT_EQ(f.gop, 5u);
    }
    EXPECT_EQ(qz_interface_codec_deinit(0), 0);
    EXPECT_TRUE(qz_mpp_snapshot_idle(qz_mpp_snapshot()));
}

}  // namespace

namespace {

// Sums the frame lengths from index from up to but not including to; 10 and 30 cover 20 frames. A
// range past the end is cut short instead of reading outside the list.
size_t bytes_of(const std::vector<CopiedFrame>& f, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to && i < f.size(); i++) n += f[i].frameLen;
    return n;
}

TEST_F(EncodePipelineTest, LowerBitRateShrinksTheStream) {
    for (QZ_VID_TYPE_E payload : {EM_VID_H264, EM_VID_H265}) {
        SCOPED_TRACE(payload);
        FrameCollector col;
        qz_codec_info_t info = make_encode_info(payload, QZ_RATECTRL_CBR, 30, 30, 4000);
        ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
        // Whatever ends the case, the encoder stops before the collector goes.
        struct Stop {
            // The object is declared after the collector and so is destroyed before it, also when
            // an ASSERT leaves the loop body. On the normal path the stream is already down and
            // these calls change nothing.
            ~Stop() {
                qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
                qz_interface_codec_deinit(0);
            }
        } stop;
        ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, FrameCollector::callback, &col), 0);
        ASSERT_TRUE(col.wait_for(30));
        ASSERT_EQ(qz_interface_codec_set_bitrate(0, 150), 0);
        size_t at = col.count();
        // Forty more frames guarantee that the second span, at + 20 to at + 40, is complete.
        ASSERT_TRUE(col.wait_for(at + 40));
        std::vector<CopiedFrame> f = col.frames();
        // Equal spans of pictures, the second after the encoder settled.
        size_t before = bytes_of(f, 10, 30), after = bytes_of(f, at + 20, at + 40);
        // The rate falls from 4000 to 150, so asking for less than half leaves a wide margin. The
        // first span, 10 to 29, has no regular key picture at a group length of 30; the second may
        // contain one, which only makes the check stricter.
        EXPECT_LT(after * 2, before) << "before " << before << " after " << after;
        ASSERT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
        ASSERT_EQ(qz_interface_codec_deinit(0), 0);
    }
}

}  // namespace
