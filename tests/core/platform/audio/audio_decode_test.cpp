// Receiver audio: an ADTS tone made by ffmpeg through the AAC decoder to
// the audio output, whose WAV carries the tone's frequency; refusals of a
// stopped stream and a bad channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "audio_test_util.h"
#include "core/platform/hi3521a/qz_audio_decode.h"
#include "core/platform/hi3521a/qz_sys.h"
#include "mpp/mpp_ctl.h"
#include "support/temp_root.h"

namespace {

// Feeds ADTS made by ffmpeg into decode channel 0 and inspects what reaches the audio output. The
// fixture brings up the system before the decoder, takes them down in reverse order and then
// expects an idle snapshot, so a resource left behind fails the test that left it. A test has to
// start the stream itself before sending. Decoded sound collects at the output device, from which
// it is written as a WAV and measured per side.
class AudioDecodeTest : public qz::test::RootTest {
protected:
    void SetUp() override {
        qz_mpp_fault_clear();
        ASSERT_EQ(qz_sys_init(640, 480), 0);
        qz_audio_decode_info_t info;
        memset(&info, 0, sizeof(info));
        info.stAudioInfo[0].u8EncType = EM_AUD_AAC;
        info.stAudioInfo[0].u32SampleRate = 44100;  // the output ignores it
        ASSERT_EQ(qz_plat_decode_audio_init(0, &info), 0);
        EXPECT_EQ(qz_plat_decode_audio_init(0, &info), 0) << "already inited";
    }
    void TearDown() override {
        // The result is ignored because a test may have stopped the stream already; uninit must
        // succeed either way.
        qz_plat_decode_stop_audio(0);
        EXPECT_EQ(qz_plat_decode_audio_uninit(0), 0);
        qz_sys_uninit();
        EXPECT_TRUE(qz_mpp_snapshot_idle(qz_mpp_snapshot())) << qz_mpp_snapshot_text(qz_mpp_snapshot());
    }
    std::vector<QZ_U8> tone(int hz, int channels) {
        const std::string path = root.at("/in.aac");
        std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
                          ":sample_rate=48000 -t 1 -ac " + std::to_string(channels) + " -c:a aac -b:a 96k -f adts " +
                          path;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return qz::test::read_bytes(path);
    }
};

class ToneThroughTheOutput : public AudioDecodeTest, public testing::WithParamInterface<int> {};

TEST_P(ToneThroughTheOutput, WavCarriesTheTone) {
    const int channels = GetParam();
    std::vector<QZ_U8> adts = tone(1500, channels);
    ASSERT_GT(adts.size(), 1000u);
    ASSERT_EQ(qz_plat_decode_start_audio(0), 0);
    // Pieces that do not follow frame bounds: the decoder runs in stream mode.
    for (size_t off = 0; off < adts.size(); off += 700) {
        size_t n = std::min<size_t>(700, adts.size() - off);
        ASSERT_EQ(qz_plat_decode_recv_audio(0, 0, reinterpret_cast<QZ_S8*>(adts.data() + off), (QZ_U32)n), 0);
    }
    qz_mpp_ao_stat_t st{};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One second at 48000 Hz is about 46.9 frames of 1024 samples, so 45 is nearly all of it. A
    // failing stat call counts as not ready yet, and after 10 seconds the checks below report the
    // shortfall.
    while (std::chrono::steady_clock::now() < end && (qz_mpp_ao_stat(QZ_AO_DEV, &st) != 0 || st.u32Frames < 45))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(st.u32Frames, 45u);
    EXPECT_EQ(st.u32SampleRate, 48000u);
    // Two channels are expected for mono input as well, which is why both sides are measured
    // below.
    EXPECT_EQ(st.u32Channels, 2u);

    const std::string wav = root.at("/out.wav");
    ASSERT_EQ(qz_mpp_ao_write_wav(QZ_AO_DEV, wav.c_str()), 0);
    std::string probe = qz::test::run_output("ffprobe -v error -show_streams -of flat " + wav);
    EXPECT_EQ(qz::test::flat_value(probe, "streams.stream.0.sample_rate"), "48000") << probe;
    EXPECT_EQ(qz::test::flat_value(probe, "streams.stream.0.channels"), "2");
    std::vector<QZ_U8> bytes = qz::test::read_bytes(wav);
    ASSERT_GT(bytes.size(), 44u + 4 * 24000);
    // After the 44-byte header each sample pair takes 4 bytes, left then right, low byte first.
    // Skipping 12000 pairs starts at 0.25 s, and 24000 pairs end at 0.75 s.
    std::vector<double> left, right;
    // Half a second from the middle, past the decoder's start-up.
    for (size_t i = 44 + 4 * 12000; i + 4 <= bytes.size() && left.size() < 24000; i += 4) {
        left.push_back((QZ_S16)(bytes[i] | (bytes[i + 1] << 8)));
        right.push_back((QZ_S16)(bytes[i + 2] | (bytes[i + 3] << 8)));
    }
    // 1500 lies on the 5 Hz search grid of dominant_hz(), and the tolerance of 10 allows two
    // steps.
    EXPECT_NEAR(qz::test::dominant_hz(left, 48000), 1500, 10);
    EXPECT_NEAR(qz::test::dominant_hz(right, 48000), 1500, 10);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ToneThroughTheOutput, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& p) { return p.param == 2 ? "Stereo" : "Mono"; });

TEST_F(AudioDecodeTest, SendsRefusedWhenStoppedOrOnAnotherChannel) {
    QZ_U8 junk[64] = {0xFF, 0xF1};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_plat_decode_recv_audio(0, 0, reinterpret_cast<QZ_S8*>(junk), sizeof(junk)), -1) << "not started";
    // A send to a stopped stream has to fail at once instead of blocking.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    ASSERT_EQ(qz_plat_decode_start_audio(0), 0);
    EXPECT_EQ(qz_plat_decode_recv_audio(0, 1, reinterpret_cast<QZ_S8*>(junk), sizeof(junk)), -1);
    EXPECT_EQ(qz_plat_decode_recv_audio(0, 0, nullptr, 10), -1);
    // The same junk is accepted once the stream runs: the result tells whether the data was taken,
    // not whether it decodes.
    EXPECT_EQ(qz_plat_decode_recv_audio(0, 0, reinterpret_cast<QZ_S8*>(junk), sizeof(junk)), 0);
    EXPECT_EQ(qz_plat_decode_stop_audio(0), 0);
}

}  // namespace
