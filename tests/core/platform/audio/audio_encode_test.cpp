// Transmitter audio: the tone of the audio input through the AAC encoder
// and the reader thread into an ADTS file that ffprobe reads back, and a
// reader that ended on its own still joined at stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio_test_util.h"
#include "core/platform/hi3521a/qz_audio_encode.h"
#include "core/platform/hi3521a/qz_sys.h"
#include "mpp/mpp_ctl.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace {

// Runs the tone of the audio input through the encoder and checks what a stream callback receives.
// Collected is the shared state: the callback adds frames under its mutex while the test thread
// waits on the condition variable. A test inits channel 0, starts it with Collected::callback and
// the collector as user pointer, waits for enough frames, then stops and uninits. The collector
// has to outlive the reader, so stop comes before it leaves scope. The fixture repeats stop and
// uninit as a fallback and expects an idle snapshot.
struct Collected {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<QZ_U8>> frames;
    std::vector<qz_frame_info_t> records;
    static QZ_S32 callback(QZ_U32, EM_STREAM_TYPE_T type, qz_frame_info_t* f, void* user) {
        auto* self = static_cast<Collected*>(user);
        EXPECT_EQ(type, EM_STREAM_AUDIO);
        std::lock_guard<std::mutex> lk(self->m);
        // The payload is copied during the callback. records holds a plain copy of the struct,
        // whose pack address still points at the sender's buffer, so later checks read bytes from
        // frames instead. Only the first pack is taken, which is enough while u16PackCnt is 1.
        const QZ_U8* addr = f->stPackInfo[0].pu8Addr;
        const QZ_U32 len = f->stPackInfo[0].u32Len;
        self->frames.emplace_back(addr, addr + len);
        self->records.push_back(*f);
        self->cv.notify_all();
        return 0;
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        // The predicate is tested under the lock before sleeping, so frames that came earlier
        // count too. The result is false if fewer than n arrive within the scaled 10 seconds.
        return cv.wait_for(lk, std::chrono::seconds(10 * qz::test::time_scale()), [&] { return frames.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m);
        return frames.size();
    }
};

qz_audio_encode_info_t encode_info(QZ_U16 stereo, QZ_U32 rate) {
    qz_audio_encode_info_t info;
    memset(&info, 0, sizeof(info));
    qz_codec_audio_info_t& a = info.stAudioInfo[0];
    a.u8EncType = EM_AUD_AAC;
    a.u8BitWidth = 1;
    a.u32SampleRate = rate;
    a.u8Channel = stereo;
    // Matches the 1024 samples that one AAC-LC frame covers.
    a.u32PtNumPerFrm = 1024;
    a.u32FrmNum = 30;
    a.u32ChnCnt = 2;
    return info;
}

class AudioEncodeTest : public qz::test::RootTest {
protected:
    void SetUp() override {
        qz_mpp_fault_clear();
        qz_mpp_ai_set_tone(1000, 8000);
        ASSERT_EQ(qz_sys_init(640, 480), 0);
    }
    void TearDown() override {
        // Faults go first so that a leftover injected error cannot strike the stop and uninit
        // below. Their results are ignored because a test that ran to its end has already done
        // both.
        qz_mpp_fault_clear();
        qz_plat_encode_audio_stop(0, EM_STREAM_AUDIO);
        qz_plat_encode_audio_uninit(0);
        qz_sys_uninit();
        EXPECT_TRUE(qz_mpp_snapshot_idle(qz_mpp_snapshot())) << qz_mpp_snapshot_text(qz_mpp_snapshot());
    }
};

struct EncodeCase {
    QZ_U16 stereo;
    QZ_U32 rate;  // what the description says
};

class ToneToAdts : public AudioEncodeTest, public testing::WithParamInterface<EncodeCase> {};

TEST_P(ToneToAdts, FfprobeReadsAacLcAtTheCaptureRate) {
    const EncodeCase c = GetParam();
    qz_audio_encode_info_t info = encode_info(c.stereo, c.rate);
    Collected col;
    ASSERT_EQ(qz_plat_encode_audio_init(0, &info), 0);
    ASSERT_EQ(qz_plat_encode_audio_start(0, EM_STREAM_AUDIO, Collected::callback, &col), 0);
    // 48 frames of 1024 samples are 1.024 s at 48000 Hz.
    ASSERT_TRUE(col.wait_for(48));
    ASSERT_EQ(qz_plat_encode_audio_stop(0, EM_STREAM_AUDIO), 0);
    ASSERT_EQ(qz_plat_encode_audio_uninit(0), 0);

    const std::string path = root.at("/tone.aac");
    {
        // The inner scope closes the file before ffprobe opens it, so no bytes are left in the
        // stream's buffer.
        std::ofstream out(path, std::ios::binary);
        std::lock_guard<std::mutex> lk(col.m);
        for (size_t i = 0; i < col.frames.size(); i++) {
            const auto& f = col.frames[i];
            const qz_frame_info_t& r = col.records[i];
            EXPECT_EQ(r.u8Tag[0], 'G');
            EXPECT_EQ(r.u8FrameType, QZ_FRAME_TYPE_AUDIO);
            EXPECT_EQ(r.u32EncType, (QZ_U32)QZ_FRAME_ENC_AAC);
            EXPECT_EQ(r.u16PackCnt, 1);
            EXPECT_EQ(r.u32FrameLen, f.size());
            // The rescaling is integer arithmetic: a u64Pts of 21333 gives 1023, since 1023.98 is
            // cut.
            EXPECT_EQ(r.u64Pts1, r.u64Pts * 48 / 1000);
            if (i > 0) {
                // A jump here would mean a frame was lost or delivered twice on its way to the
                // callback.
                EXPECT_EQ(r.u32Seq, col.records[i - 1].u32Seq + 1);
            }
            ASSERT_GE(f.size(), 7u);
            EXPECT_EQ(f[0], 0xFF);
            out.write(reinterpret_cast<const char*>(f.data()), (std::streamsize)f.size());
        }
    }
    std::string probe = qz::test::run_output("ffprobe -v error -show_streams -show_format -of flat " + path);
    EXPECT_EQ(qz::test::flat_value(probe, "streams.stream.0.codec_name"), "aac") << probe;
    EXPECT_EQ(qz::test::flat_value(probe, "streams.stream.0.profile"), "LC");
    EXPECT_EQ(qz::test::flat_value(probe, "streams.stream.0.sample_rate"), "48000") << "labelled at the capture rate";
    EXPECT_EQ(qz::test::flat_value(probe, "streams.stream.0.channels"), c.stereo ? "2" : "1");
    // A missing bit_rate comes back as an empty string, which atof turns into 0, so the lower
    // bound catches it.
    double kbps = atof(qz::test::flat_value(probe, "format.bit_rate").c_str()) / 1000;
    EXPECT_GT(kbps, 70);
    EXPECT_LT(kbps, 125);
}

// The 44100 case still has to come out as 48000: the rate in the description does not reach the
// stream's label.
INSTANTIATE_TEST_SUITE_P(Layouts, ToneToAdts,
                         testing::Values(EncodeCase{1, 48000}, EncodeCase{0, 48000}, EncodeCase{1, 44100}),
                         [](const testing::TestParamInfo<EncodeCase>& p) {
                             return std::string(p.param.stereo ? "Stereo" : "Mono") + std::to_string(p.param.rate);
                         });

// Stop and then uninit (the codec's stop path) stop the encoder channel
// once: no failure is logged for a channel that is already gone.
TEST_F(AudioEncodeTest, StopThenUninitLogsNoFailure) {
    qz_audio_encode_info_t info = encode_info(1, 48000);
    Collected col;
    // Capture begins before init so that it covers the whole life of the channel.
    qz::test::LogCapture log;
    ASSERT_EQ(qz_plat_encode_audio_init(0, &info), 0);
    ASSERT_EQ(qz_plat_encode_audio_start(0, EM_STREAM_AUDIO, Collected::callback, &col), 0);
    ASSERT_TRUE(col.wait_for(2));
    ASSERT_EQ(qz_plat_encode_audio_stop(0, EM_STREAM_AUDIO), 0);
    ASSERT_EQ(qz_plat_encode_audio_uninit(0), 0);
    for (const char* m : {"unbindai failed", "HI_MPI_AENC_DestroyChn", "qz_aenc_destroy_chn error"})
        EXPECT_EQ(log.count(m), 0) << m << "\n" << log.text();
}

TEST_F(AudioEncodeTest, ReaderEndedByAFetchErrorIsJoinedAndTheCodecRestarts) {
    qz_audio_encode_info_t info = encode_info(1, 48000);
    qz_mpp_trace_clear();
    int registrations = 0;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        qz_mpp_trace_clear();
        Collected col;
        ASSERT_EQ(qz_plat_encode_audio_init(0, &info), 0);
        // Set before start so that the count of 3 begins with the reader's first fetch: two
        // succeed and the third fails, which gives the two frames expected below.
        qz_mpp_fault_inject("HI_MPI_AENC_GetStream", 3, QZ_MPP_ERR(HI_ID_AENC, MPP_EN_BUF_EMPTY));
        ASSERT_EQ(qz_plat_encode_audio_start(0, EM_STREAM_AUDIO, Collected::callback, &col), 0);
        ASSERT_TRUE(col.wait_for(2));
        // Gives a reader that carried on after the error time to deliver a third frame; without
        // the pause the count could be read too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(col.count(), 2u) << "the reader ends on its first failed fetch";
        EXPECT_EQ(qz_aenc_reader_alive(), 1) << "ended, not yet joined";
        ASSERT_EQ(qz_plat_encode_audio_stop(0, EM_STREAM_AUDIO), 0);
        // The reader counts as alive until it is joined, so the counter drops at stop although the
        // thread had ended before.
        EXPECT_EQ(qz_aenc_reader_alive(), 0);
        ASSERT_EQ(qz_plat_encode_audio_uninit(0), 0);
        int now = 0;
        for (const auto& call : qz_mpp_trace()) now += call == "HI_MPI_AENC_RegeisterEncoder";
        // Registered once per process: by this test's first init only when
        // no earlier test of the binary registered them.
        if (round == 1) {
            EXPECT_EQ(now, 0) << "registered again";
        }
        registrations += now;
    }
    EXPECT_LE(registrations, 2) << "two payloads, registered once";
}

}  // namespace
