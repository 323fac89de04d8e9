// Receiver video path: display timing table, picture-tuning files, init
// failures at every step followed by a good init, the real round trip from
// the transmitter's encoder to the display, and a stop that a blocked send
// cannot hold up.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "core/platform/common/qz_interface_codec.h"
#include "core/platform/hi3521a/qz_vo.h"
#include "mpp/mpp_ctl.h"
#include "mpp/mpp_sdk.h"
#include "support/emulation.h"
#include "support/temp_root.h"

// Feeds compressed units from the transmitter's encoder through the receiver's decoder to an
// emulated display and reads back what was shown, and also checks display timing, tuning files,
// failed inits and stopping. Playback follows one order: init, start the streams, send units, stop
// the streams, deinit. The units come from tx_units, which runs the transmitter once per codec and
// keeps the result for later tests. Injected faults and the media system belong to the process and
// outlive a test, so ReceiverTest clears the faults at both ends and expects an idle system after
// each test.
extern char** environ;

namespace {

using Units = std::vector<std::vector<QZ_U8>>;
using Clock = std::chrono::steady_clock;

// Access units of the transmitter's pipeline (run in a process of its own:
// one process holds one media system), made once per codec.
const Units& tx_units(bool h265) {
    // The map lives as long as the process, and adding the second codec does not move the first
    // entry, so returned references stay valid. A failed run is cached too: later callers get the
    // same short list and stop at their size check instead of running the transmitter again.
    static std::map<bool, Units> cache;
    auto it = cache.find(h265);
    if (it != cache.end()) return it->second;
    Units units;
    {
        // The folder lasts only for this block, so the capture has to be read into memory before
        // the block ends.
        qz::test::TempRoot root;
        const std::string out = root.at("/units.bin");
        // Asks for 40 units, above the 30 that the tests insist on. The closing nullptr ends the
        // argument list, as posix_spawn requires.
        const char* argv[] = {QZ_TX_CAPTURE_BIN, out.c_str(), "40", h265 ? "265" : "264", nullptr};
        pid_t pid;
        // Stays -1 when the process cannot be started, so the one check below covers a failed
        // start as well as a bad exit.
        int status = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
            waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0) << "transmitter pipeline run failed";
        std::ifstream in(out, std::ios::binary);
        std::vector<QZ_U8> all((std::istreambuf_iterator<char>(in)), {});
        // Each record is a 4-byte little-endian length followed by that many bytes: 2C 01 00 00
        // announces a unit of 300 bytes. The condition makes sure that four length bytes are there
        // before they are read.
        for (size_t off = 0; off + 4 <= all.size();) {
            // The top byte is widened first, because as an int a value of 0x80 or more would be
            // shifted into the sign bit.
            size_t len = all[off] | (all[off + 1] << 8) | (all[off + 2] << 16) | ((size_t)all[off + 3] << 24);
            off += 4;
            // A record cut off at the end of the file is dropped, not passed on as a short unit.
            if (off + len > all.size()) break;
            units.emplace_back(all.begin() + (long)off, all.begin() + (long)(off + len));
            off += len;
        }
    }
    // Returns a reference to the stored entry; the local list is gone after this line.
    return cache[h265] = units;
}

// Fills the first video and the first audio entry and leaves the rest zero. The default size and
// rate are those the transmitter capture encodes with, so its units fit without further arguments.
qz_codec_info_t decode_info(QZ_VID_TYPE_E payload, QZ_PIC_SIZE_E size = QZ_PIC_720x480, QZ_U32 fps = 60) {
    qz_codec_info_t info;
    memset(&info, 0, sizeof(info));
    info.u8CodecType = QZ_CODEC_TYPE_DECODE;
    qz_codec_video_info_t& v = info.stDecInfo.stVDecInfo.stVideoInfo[0];
    v.enPayLoad = payload;
    v.enSize = size;
    v.u32SrcFps = fps;
    v.u32DstFps = fps;
    qz_codec_audio_info_t& a = info.stDecInfo.stADecInfo.stAudioInfo[0];
    a.u8EncType = EM_AUD_AAC;
    a.u32SampleRate = 48000;
    return info;
}

// Polls every 10 ms on the steady clock. The last call after the limit gives a condition that came
// true during the final sleep its chance, so a slow machine does not fail by one poll.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class ReceiverTest : public qz::test::RootTest {
protected:
    void SetUp() override {
        qz_mpp_fault_clear();
        qz_mpp_trace_clear();
        // An empty file stands for the frame buffer device. A good init gives it its size, which
        // the init test checks.
        root.write("/dev/fb0", "");
    }
    // Faults are cleared first so that one still pending cannot hit the cleanup. The results of
    // stop and deinit are ignored, since a test may have done both already or never got through
    // init; the idle check is what counts.
    void TearDown() override {
        qz_mpp_fault_clear();
        qz_interface_codec_stop(0, EM_STREAM_AUDIO);
        qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
        qz_interface_codec_deinit(0);
        EXPECT_TRUE(qz_mpp_snapshot_idle(qz_mpp_snapshot())) << qz_mpp_snapshot_text(qz_mpp_snapshot());
    }
};

// Rows cover the fallbacks as well as the direct matches. 720p knows 50 and takes anything else
// shown here as 60, 1080p turns 59 into 60, and sizes without a timing of their own go to 1080P60.
// Only the value 1 means interlaced: 2 gives the progressive mode. An interlaced 1080 source at 50
// has a frame rate of 25, and 576 lines at 50 keep the progressive output but also report 25.
TEST(DisplayTiming, TableBySizeRateAndInterlace) {
    struct Row {
        QZ_PIC_SIZE_E size;
        QZ_U32 interlaced, fps;
        QZ_S32 sync;
        QZ_U32 w, h, rate;
        QZ_S32 hdmi;
    } rows[] = {
        {QZ_PIC_720P, 0, 50, VO_OUTPUT_720P50, 1280, 720, 50, HI_HDMI_VIDEO_FMT_720P_50},
        {QZ_PIC_720P, 0, 60, VO_OUTPUT_720P60, 1280, 720, 60, HI_HDMI_VIDEO_FMT_720P_60},
        {QZ_PIC_720P, 0, 30, VO_OUTPUT_720P60, 1280, 720, 60, HI_HDMI_VIDEO_FMT_720P_60},
        {QZ_PIC_720P, 1, 50, VO_OUTPUT_720P50, 1280, 720, 50, HI_HDMI_VIDEO_FMT_720P_50},
        {QZ_PIC_1080P, 0, 60, VO_OUTPUT_1080P60, 1920, 1080, 60, HI_HDMI_VIDEO_FMT_1080P_60},
        {QZ_PIC_1080P, 0, 50, VO_OUTPUT_1080P50, 1920, 1080, 50, HI_HDMI_VIDEO_FMT_1080P_50},
        {QZ_PIC_1080P, 0, 30, VO_OUTPUT_1080P30, 1920, 1080, 30, HI_HDMI_VIDEO_FMT_1080P_30},
        {QZ_PIC_1080P, 0, 25, VO_OUTPUT_1080P25, 1920, 1080, 25, HI_HDMI_VIDEO_FMT_1080P_25},
        {QZ_PIC_1080P, 0, 24, VO_OUTPUT_1080P24, 1920, 1080, 24, HI_HDMI_VIDEO_FMT_1080P_24},
        {QZ_PIC_1080P, 0, 59, VO_OUTPUT_1080P60, 1920, 1080, 60, HI_HDMI_VIDEO_FMT_1080P_60},
        {QZ_PIC_1080P, 1, 50, VO_OUTPUT_1080I50, 1920, 1080, 25, HI_HDMI_VIDEO_FMT_1080i_50},
        {QZ_PIC_1080P, 1, 25, VO_OUTPUT_1080I50, 1920, 1080, 25, HI_HDMI_VIDEO_FMT_1080i_50},
        {QZ_PIC_1080P, 1, 60, VO_OUTPUT_1080I60, 1920, 1080, 30, HI_HDMI_VIDEO_FMT_1080i_60},
        {QZ_PIC_1080P, 2, 50, VO_OUTPUT_1080P50, 1920, 1080, 50, HI_HDMI_VIDEO_FMT_1080P_50},
        {QZ_PIC_720x576, 0, 50, VO_OUTPUT_576P50, 720, 576, 50, HI_HDMI_VIDEO_FMT_576P_50},
        {QZ_PIC_720x576, 1, 50, VO_OUTPUT_576P50, 720, 576, 25, HI_HDMI_VIDEO_FMT_576P_50},
        {QZ_PIC_720x480, 0, 60, VO_OUTPUT_480P60, 720, 480, 60, HI_HDMI_VIDEO_FMT_480P_60},
        {QZ_PIC_720x480, 1, 30, VO_OUTPUT_480P60, 720, 480, 30, HI_HDMI_VIDEO_FMT_480P_60},
        {QZ_PIC_800x600, 0, 60, VO_OUTPUT_1080P60, 1920, 1080, 60, HI_HDMI_VIDEO_FMT_1080P_60},
        {QZ_PIC_VGA, 1, 30, VO_OUTPUT_1080P60, 1920, 1080, 60, HI_HDMI_VIDEO_FMT_1080P_60},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "size " << r.size << " interlaced " << r.interlaced << " fps " << r.fps);
        qz_vo_timing_t t{};
        qz_vo_select_timing(r.size, r.fps, r.interlaced, &t);
        EXPECT_EQ(t.enIntfSync, r.sync);
        EXPECT_EQ(t.u32Width, r.w);
        EXPECT_EQ(t.u32Height, r.h);
        EXPECT_EQ(t.u32FrameRate, r.rate);
        // The HDMI format is looked up from the timing just chosen, so a row fails if the two
        // tables disagree.
        EXPECT_EQ(qz_vo_hdmi_format(t.enIntfSync), r.hdmi);
    }
}

// The second argument is the default, used when the file is missing or empty. Text is read as a
// leading number: blanks before it and letters after it are ignored, so "  42abc" gives 42. Text
// without a number gives 0, not the default, and results are held between 0 and 100.
TEST_F(ReceiverTest, TuningFilesAreReadClampedAndNeverFollowed) {
    struct Case {
        const char* content;  // nullptr: no file
        int want;
    } cases[] = {{"70", 70}, {nullptr, 52}, {"", 52}, {"  42abc\n", 42}, {"abc", 0}, {"250", 100}, {"-5", 0}};
    for (const auto& c : cases) {
        // Removes the file of the previous case, so that the nullptr case really finds none.
        unlink(root.at(QZ_TUNE_SAT_FILE).c_str());
        if (c.content) root.write(QZ_TUNE_SAT_FILE, c.content);
        EXPECT_EQ(qz_readval(QZ_TUNE_SAT_FILE, 52), c.want) << (c.content ? c.content : "(missing)");
    }
    unlink(root.at(QZ_TUNE_SAT_FILE).c_str());
    // The target holds a valid 80, so getting 52 back can only mean that the link was refused, not
    // that the content was.
    root.write("/tmp/elsewhere", "80");
    ASSERT_EQ(symlink(root.at("/tmp/elsewhere").c_str(), root.at(QZ_TUNE_SAT_FILE).c_str()), 0);
    EXPECT_EQ(qz_readval(QZ_TUNE_SAT_FILE, 52), 52) << "a link is not followed";
    // Nothing writes to this pipe, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(mkfifo(root.at(QZ_TUNE_HUE_FILE).c_str(), 0600), 0);
    EXPECT_EQ(qz_readval(QZ_TUNE_HUE_FILE, 52), 52) << "a pipe is not read";
}

// Makes one media call fail per pass and expects init to undo whatever came before it. All passes
// share one process, so something left over from one step would show in the idle check, and the
// good init at the end proves that the failures blocked nothing.
TEST_F(ReceiverTest, InitFailsCleanlyAtEveryStepThenSucceeds) {
    const char* steps[] = {
        "HI_MPI_VB_SetConf",          "HI_MPI_SYS_Init",           "HI_MPI_VB_InitModCommPool",
        "HI_MPI_VDEC_CreateChn",      "HI_MPI_VDEC_GetChnParam",   "HI_MPI_VDEC_SetChnParam",
        "HI_MPI_VDEC_StartRecvStream", "HI_MPI_VPSS_CreateGrp",    "HI_MPI_VPSS_StartGrp",
        "HI_MPI_VPSS_SetChnMode",     "HI_MPI_VPSS_EnableChn",     "HI_MPI_SYS_Bind",
        "HI_MPI_VO_SetPubAttr",       "HI_MPI_VO_Enable",          "HI_MPI_VO_SetVideoLayerAttr",
        "HI_MPI_VO_EnableVideoLayer", "HI_MPI_ADEC_CreateChn",
    };
    qz_codec_info_t info = decode_info(EM_VID_H264);
    for (const char* step : steps) {
        // Drops a fault that the previous pass may not have used up, so that each pass fails at
        // its own step.
        qz_mpp_fault_clear();
        qz_mpp_fault_inject(step, 1, QZ_MPP_ERR(HI_ID_SYS, MPP_EN_NOMEM));
        EXPECT_EQ(qz_interface_codec_init(0, &info), -1) << step;
        qz_mpp_snapshot_t s = qz_mpp_snapshot();
        EXPECT_TRUE(qz_mpp_snapshot_idle(s)) << "after a failure at " << step << ": " << qz_mpp_snapshot_text(s);
    }
    qz_mpp_fault_clear();
    root.write(QZ_TUNE_SAT_FILE, "70");
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);

    QZ_S32 sync = -1;
    QZ_U32 intf = 0, luma = 0, contrast = 0, hue = 0, sat = 0;
    ASSERT_EQ(qz_mpp_vo_pub(0, &sync, &intf), 0);
    EXPECT_EQ(sync, VO_OUTPUT_480P60);
    EXPECT_EQ(intf, (QZ_U32)VO_INTF_HDMI);
    ASSERT_EQ(qz_mpp_vo_layer_csc(0, &luma, &contrast, &hue, &sat), 0);
    // 70 comes from the tuning file written above. The other three have no file in this test and
    // show their defaults.
    EXPECT_EQ(sat, 70u);
    EXPECT_EQ(contrast, 56u);
    EXPECT_EQ(hue, 52u);
    EXPECT_EQ(luma, 50u);
    QZ_U32 xres = 0, yres = 0, bpp = 0;
    ASSERT_EQ(qz_mpp_fb_mode(&xres, &yres, &bpp), 0);
    EXPECT_EQ(xres, 720u);
    EXPECT_EQ(yres, 480u);
    EXPECT_EQ(bpp, 32u);
    struct stat st;
    ASSERT_EQ(stat(root.at("/dev/fb0").c_str(), &st), 0);
    // Four bytes per pixel at 32 bits: 720 * 480 * 4 = 1382400. The file was empty at the start,
    // so init has set this size.
    EXPECT_EQ(st.st_size, 720 * 480 * 4);
}

// Without the device file init still has to succeed and set the display timing, here 50 Hz for a
// 720p source.
TEST_F(ReceiverTest, MissingFrameBufferDoesNotFailInit) {
    unlink(root.at("/dev/fb0").c_str());
    qz_codec_info_t info = decode_info(EM_VID_H265, QZ_PIC_720P, 50);
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    QZ_S32 sync = -1;
    ASSERT_EQ(qz_mpp_vo_pub(0, &sync, nullptr), 0);
    EXPECT_EQ(sync, VO_OUTPUT_720P50);
}

// The parameter selects the codec: true for H.265, false for H.264.
class RoundTripTest : public ReceiverTest, public testing::WithParamInterface<bool> {};

TEST_P(RoundTripTest, TransmittedPicturesReachTheDisplayInOrder) {
    const bool h265 = GetParam();
    const Units& units = tx_units(h265);
    // Guards against an empty pass: with no units the count comparisons below would all hold at
    // zero.
    ASSERT_GE(units.size(), 30u);
    qz_codec_info_t info = decode_info(h265 ? EM_VID_H265 : EM_VID_H264);
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, nullptr, nullptr), 0);
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_AUDIO, nullptr, nullptr), 0);
    for (const auto& au : units) {
        // The send call takes a pointer to writable bytes, so each unit goes out as a copy and the
        // cached list stays intact for other tests.
        std::vector<QZ_U8> copy(au);
        ASSERT_EQ(qz_interface_codec_send_vdata(0, 0, reinterpret_cast<QZ_S8*>(copy.data()), (QZ_U32)copy.size(), 0),
                  0);
    }
    qz_mpp_vo_stat_t st{};
    // Waits for at least the number sent, then the checks below ask for exactly that number, so a
    // picture shown twice fails too. The lambda fills st, which keeps the last reading for those
    // checks.
    EXPECT_TRUE(wait_until(
        [&] { return qz_mpp_vo_stat(0, 0, &st) == 0 && st.u32Shown >= units.size(); },
        std::chrono::seconds(30 * qz::test::time_scale())));
    EXPECT_EQ(st.u32Shown, units.size());
    EXPECT_EQ(st.u32StripOk, units.size()) << "every picture carries a readable strip";
    EXPECT_EQ(st.u32Width, 720u);
    EXPECT_EQ(st.u32Height, 480u);
    EXPECT_EQ(st.u32FrameRate, 60u);
    std::vector<QZ_U32> frames = qz_mpp_vo_frames(0, 0);
    ASSERT_EQ(frames.size(), units.size());
    // Strictly rising numbers rule out repeats as well as swapped pictures.
    for (size_t i = 1; i < frames.size(); i++) EXPECT_LT(frames[i - 1], frames[i]) << "order at " << i;
    // The decoder marks its last unit done just after that unit's picture is
    // out, so the backlog may read 1 for a moment after the last show.
    EXPECT_TRUE(wait_until([] { return qz_interface_codec_query_state(0, 0) == 0; },
                           std::chrono::seconds(5 * qz::test::time_scale())))
        << "left undecoded: " << qz_interface_codec_query_state(0, 0);

    const std::string png = root.at("/last.png");
    ASSERT_EQ(qz_mpp_vo_write_png(0, 0, png.c_str()), 0);
    std::ifstream in(png, std::ios::binary);
    char sig[8] = {};
    in.read(sig, 8);
    // A PNG file starts with one non-text byte and then these three letters, so the comparison
    // skips the first byte.
    EXPECT_EQ(std::string(sig + 1, 3), "PNG");
    QZ_S32 fmt = -1;
    EXPECT_EQ(qz_mpp_hdmi_started(&fmt, nullptr), 1);
    EXPECT_EQ(fmt, HI_HDMI_VIDEO_FMT_480P_60);

    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_AUDIO), 0);
    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
    EXPECT_EQ(qz_mpp_hdmi_started(nullptr, nullptr), 0);
    EXPECT_EQ(qz_interface_codec_deinit(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTripTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "H265" : "H264"; });

// Overfills the decoder from a second thread until sends block, then stops the stream from this
// thread. The stop has to return soon, free the blocked send and leave no backlog.
TEST_F(ReceiverTest, StopIsNotHeldByASendWaitingForTheDecoder) {
    const Units& units = tx_units(false);
    ASSERT_GE(units.size(), 30u);
    qz_codec_info_t info = decode_info(EM_VID_H264);
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, nullptr, nullptr), 0);
    // The display takes 60 pictures a second; sending faster fills the
    // decoder's stream buffer, which reports every frame waiting in it (the
    // drop policy's view of the backlog), and then the sends start to wait.
    std::atomic<bool> feeding{true};
    // Counts sends that have returned. With 40 units the feeder's limit is 20 * 40 = 800, about 13
    // seconds of display at 60 pictures a second, so a feeder that is held back cannot get there
    // within the 5-second wait below.
    std::atomic<int> sent{0};
    std::thread feeder([&] {
        for (int round = 0; round < 20 && feeding.load(); round++) {
            for (const auto& au : units) {
                std::vector<QZ_U8> copy(au);
                // The result is not checked, because a send cut short by the stop may well fail.
                qz_interface_codec_send_vdata(0, 0, reinterpret_cast<QZ_S8*>(copy.data()), (QZ_U32)copy.size(), 0);
                sent++;
                if (!feeding.load()) break;
            }
        }
    });
    int backlog = 0;
    // An EXPECT, not an ASSERT: returning from the test with the feeder still joinable would end
    // the process.
    EXPECT_TRUE(wait_until(
        [&] {
            // Keeps the highest reading, so the failure message tells how far the backlog got even
            // if it has shrunk since.
            backlog = std::max(backlog, qz_interface_codec_query_state(0, 0));
            return backlog >= 12;
        },
        std::chrono::seconds(5 * qz::test::time_scale())))
        << "the decoder's backlog never showed more than " << backlog << " frames";
    // The feeder is (or soon is) waiting inside a send; only the stop can
    // free it.
    feeding = false;
    auto t0 = Clock::now();
    EXPECT_EQ(qz_interface_codec_stop(0, EM_STREAM_VIDEO_1), 0);
    // The join comes before deinit, so no send can still be running when the decoder is taken
    // down. The time limit below covers the stop and the join together.
    feeder.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5 * qz::test::time_scale())) << "stop or the blocked send hung";
    EXPECT_LT(sent.load(), 20 * (int)units.size()) << "the sends never waited";
    EXPECT_EQ(qz_interface_codec_query_state(0, 0), 0) << "a stopped stream reports no backlog";
    EXPECT_EQ(qz_interface_codec_deinit(0), 0);
}

}  // namespace
