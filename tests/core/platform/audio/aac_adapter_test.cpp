// AAC adapter: attribute checks, bit-rate windows at their bounds, frame
// size checks, decoder refusals and registration once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/platform/hi3521a/qz_aac_adapter.h"
#include "mpp/mpp_ctl.h"
#include "support/temp_root.h"

namespace {

// Exercises the AAC adapter from the outside: configuration and attribute checks, then encoder and
// decoder handles, then the ADTS header functions and codec registration. config() starts from the
// library defaults and fills in the fields the checks look at, so a case can change one value from
// a known state. decode_all() is fed with streams that make_adts() has ffmpeg write under a
// temporary root. Refused values can make the adapter print to stdout, which many tests capture;
// gtest allows one capture at a time, so a CaptureStdout needs its GetCapturedStdout before the
// next one.
AACENC_CONFIG config(AuEncoderFormat fmt, QZ_S32 rate, QZ_S32 bps, QZ_S16 chans) {
    AACENC_CONFIG c;
    AACInitDefaultConfig(&c);
    c.coderFormat = fmt;
    c.sampleRate = rate;
    c.bitRate = bps;
    c.nChannelsIn = c.nChannelsOut = chans;
    c.transtype = (fmt == AACLD || fmt == AACELD) ? AACENC_LOAS : AACENC_ADTS;
    return c;
}

// One row of the bit-rate table: lo and hi are the lowest and highest bitRate accepted for this
// format, rate and channel count, both inclusive.
struct WindowCase {
    AuEncoderFormat fmt;
    QZ_S32 rate;
    QZ_S16 chans;
    QZ_S32 lo, hi;
};

TEST(AacAdapter, BitRateWindowsAtTheirBounds) {
    const WindowCase cases[] = {
        {AACLC, 48000, 1, 48000, 288000},   {AACLC, 48000, 2, 48000, 320000},  {AACLC, 44100, 1, 48000, 265000},
        {AACLC, 32000, 2, 32000, 320000},   {AACLC, 16000, 1, 24000, 96000},   {AACLC, 8000, 2, 16000, 96000},
        {AACLC, 22050, 2, 32000, 265000},   {EAAC, 48000, 2, 32000, 128000},   {EAAC, 16000, 1, 24000, 48000},
        {EAACPLUS, 48000, 2, 16000, 64000}, {EAACPLUS, 16000, 2, 16000, 48000}, {AACLD, 44100, 2, 44000, 320000},
        {AACLD, 16000, 1, 24000, 192000},   {AACELD, 48000, 1, 96000, 320000}, {AACELD, 8000, 2, 64000, 192000},
    };
    // Four checks per row pin both ends. For AACLC at 48000 Hz mono, 48000 and 288000 pass while
    // 47999 and 288001 are refused; in stereo the top moves to 320000, so the channel count has to
    // be part of the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.fmt << " " << c.rate << " Hz, " << c.chans << " ch");
        AACENC_CONFIG cfg = config(c.fmt, c.rate, c.lo, c.chans);
        EXPECT_EQ(AencAACCheckConfig(&cfg), 0);
        cfg.bitRate = c.hi;
        EXPECT_EQ(AencAACCheckConfig(&cfg), 0);
        cfg.bitRate = c.lo - 1;
        EXPECT_EQ(AencAACCheckConfig(&cfg), QZ_AENC_ERR_ILLEGAL_PARAM);
        cfg.bitRate = c.hi + 1;
        EXPECT_EQ(AencAACCheckConfig(&cfg), QZ_AENC_ERR_ILLEGAL_PARAM);
    }
}

TEST(AacAdapter, TransmitterConfigurationPassesAtItsRates) {
    for (QZ_S32 rate : {32000, 44100, 48000}) {
        for (QZ_S16 chans : {1, 2}) {
            // 96000 has to fit the window of all six combinations of rate and channel count.
            AACENC_CONFIG cfg = config(AACLC, rate, 96000, chans);
            EXPECT_EQ(AencAACCheckConfig(&cfg), 0) << rate << " Hz " << chans;
        }
    }
}

TEST(AacAdapter, WindowMessageAndOtherRefusals) {
    // 300000 is over the mono limit of 288000 at 48000 Hz but under the stereo limit of 320000, so
    // the refusal also shows that the channel count picks the window.
    AACENC_CONFIG cfg = config(AACLC, 48000, 300000, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AencAACCheckConfig(&cfg), QZ_AENC_ERR_ILLEGAL_PARAM);
    // The message is matched character for character, so a change to the adapter's wording must be
    // made here too.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("AACLC 48000 Hz bitRate(300000) should be 48000 ~ 288000, "
                                                          "recommed 64000"),
              std::string::npos);

    struct Bad {
        const char* what;
        void (*mutate)(AACENC_CONFIG*);
    } bad[] = {
        {"rate without a window", [](AACENC_CONFIG* c) { c->sampleRate = 11025; }},
        {"coder format", [](AACENC_CONFIG* c) { c->coderFormat = (AuEncoderFormat)5; }},
        {"quality", [](AACENC_CONFIG* c) { c->quality = (AuQuality)4; }},
        {"bits per sample", [](AACENC_CONFIG* c) { c->bitsPerSample = 8; }},
        {"transport", [](AACENC_CONFIG* c) { c->transtype = (AACENC_TRANS_TYPE)3; }},
        {"bandwidth below 1000", [](AACENC_CONFIG* c) { c->bandWidth = 999; }},
        {"bandwidth above half the rate", [](AACENC_CONFIG* c) { c->bandWidth = 24001; }},
        {"channel counts differ", [](AACENC_CONFIG* c) { c->nChannelsOut = 1; }},
    };
    for (const auto& b : bad) {
        // A fresh valid configuration per row leaves the edited field as the only cause of the
        // refusal.
        AACENC_CONFIG c = config(AACLC, 48000, 96000, 2);
        b.mutate(&c);
        testing::internal::CaptureStdout();
        EXPECT_EQ(AencAACCheckConfig(&c), QZ_AENC_ERR_ILLEGAL_PARAM) << b.what;
        testing::internal::GetCapturedStdout();
    }
    AACENC_CONFIG ok = config(AACLC, 48000, 96000, 2);
    // Half of 48000 is 24000, which still passes, whereas 24001 is refused above: the upper
    // bandwidth bound is inclusive.
    ok.bandWidth = 24000;
    EXPECT_EQ(AencAACCheckConfig(&ok), 0);
    EXPECT_EQ(AencAACCheckConfig(nullptr), QZ_AENC_ERR_NULL_PTR);
    // A check for another format refuses silently.
    EXPECT_EQ(AencCheckEAACConfig(&ok), QZ_AENC_ERR_ILLEGAL_PARAM);
}

TEST(AacAdapter, AttributeChecks) {
    const AENC_ATTR_AAC_S good{AAC_TYPE_AACLC, 96000, 48000, AUDIO_BIT_WIDTH_16, AUDIO_SOUND_MODE_STEREO,
                               AAC_TRANS_TYPE_ADTS, 0};
    EXPECT_EQ(AencCheckAACAttr(&good), 0);
    struct Case {
        AENC_ATTR_AAC_S a;
        QZ_S32 want;
    };
    // ldAdts keeps the ADTS transport of good and is refused; ldLoas, whose type is AACELD, moves
    // to LOAS and passes. config() pairs formats and transports in the same way.
    AENC_ATTR_AAC_S a8 = good, mode2 = good, eplusMono = good, ldAdts = good, ldLoas = good;
    a8.enBitWidth = AUDIO_BIT_WIDTH_8;
    mode2.enSoundMode = 2;
    eplusMono.enAACType = AAC_TYPE_EAACPLUS;
    eplusMono.enSoundMode = AUDIO_SOUND_MODE_MONO;
    ldAdts.enAACType = AAC_TYPE_AACLD;
    ldLoas.enAACType = AAC_TYPE_AACELD;
    ldLoas.enTransType = AAC_TRANS_TYPE_LOAS;
    const Case cases[] = {{a8, QZ_AENC_ERR_ILLEGAL_PARAM},
                          {mode2, QZ_AENC_ERR_ILLEGAL_PARAM},
                          {eplusMono, QZ_AENC_ERR_ILLEGAL_PARAM},
                          {ldAdts, QZ_AENC_ERR_ILLEGAL_PARAM},
                          {ldLoas, 0}};
    testing::internal::CaptureStdout();
    for (const auto& c : cases) EXPECT_EQ(AencCheckAACAttr(&c.a), c.want);
    ADEC_ATTR_AAC_S d{AAC_TRANS_TYPE_LATM_MCP1};
    EXPECT_EQ(AdecCheckAACAttr(&d), 0);
    d.enTransType = (AAC_TRANS_TYPE_E)3;
    EXPECT_EQ(AdecCheckAACAttr(&d), QZ_ADEC_ERR_ILLEGAL_PARAM);
    testing::internal::GetCapturedStdout();
}

TEST(AacAdapter, OnlyAacLcOpensOnTheLibrary) {
    // 64000 is inside the EAAC window of 32000 to 128000 at 48000 Hz stereo, so the bit rate is
    // not what makes the open fail.
    AENC_ATTR_AAC_S attr{AAC_TYPE_EAAC, 64000, 48000, AUDIO_BIT_WIDTH_16, AUDIO_SOUND_MODE_STEREO,
                         AAC_TRANS_TYPE_ADTS, 0};
    void* enc = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_NE(OpenAACEncoder(&attr, &enc), 0) << "HE-AAC is not behind this library";
    testing::internal::GetCapturedStdout();
    ADEC_ATTR_AAC_S dattr{AAC_TRANS_TYPE_LOAS};
    void* dec = nullptr;
    testing::internal::CaptureStdout();
    // The exact code matters: LOAS is refused as a decoder failure, not as an illegal parameter.
    // Neither handle is closed, since neither open succeeds.
    EXPECT_EQ(OpenAACDecoder(&dattr, &dec), QZ_ADEC_ERR_DECODER);
    testing::internal::GetCapturedStdout();
}

TEST(AacAdapter, FrameSizeOfTheEncoder) {
    AENC_ATTR_AAC_S attr{AAC_TYPE_AACLC, 96000, 48000, AUDIO_BIT_WIDTH_16, AUDIO_SOUND_MODE_MONO,
                         AAC_TRANS_TYPE_ADTS, 0};
    void* enc = nullptr;
    ASSERT_EQ(OpenAACEncoder(&attr, &enc), 0);
    std::vector<QZ_S16> pcm(1024, 100);
    std::vector<QZ_U8> out(QZ_AAC_MAX_FRAME_LEN);
    AUDIO_FRAME_S f{};
    f.enBitwidth = AUDIO_BIT_WIDTH_16;
    f.enSoundmode = AUDIO_SOUND_MODE_MONO;
    f.pVirAddr[0] = pcm.data();
    // u32Len counts bytes: 1024 samples of 16 bits make 2048.
    f.u32Len = 2048;
    QZ_U32 len = 0;
    EXPECT_EQ(EncodeAACFrm(enc, &f, out.data(), &len), 0) << "1024 samples";
    // Output is examined after the second frame, where len must exceed the 7 bytes of an ADTS
    // header and the first byte must begin its sync word.
    EXPECT_EQ(EncodeAACFrm(enc, &f, out.data(), &len), 0);
    EXPECT_GT(len, 7u);
    EXPECT_EQ(out[0], 0xFF);
    f.u32Len = 2000;
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncodeAACFrm(enc, &f, out.data(), &len), QZ_AENC_ERR_ILLEGAL_PARAM) << "1000 samples";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CloseAACEncoder(enc), 0);

    attr.enSoundMode = AUDIO_SOUND_MODE_STEREO;
    ASSERT_EQ(OpenAACEncoder(&attr, &enc), 0);
    // Back to the length accepted before, so that the mono sound mode is what sets this frame
    // against the encoder.
    f.u32Len = 2048;
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncodeAACFrm(enc, &f, out.data(), &len), QZ_AENC_ERR_ILLEGAL_PARAM) << "mono frame, stereo encoder";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CloseAACEncoder(enc), 0);
}

// Returns an empty vector when ffmpeg fails, which callers must test for. Every call writes the
// same /tone.aac under root, and -y lets a later layout overwrite an earlier one without a prompt.
std::vector<QZ_U8> make_adts(const qz::test::TempRoot& root, const char* layout) {
    const std::string out = root.at("/tone.aac");
    std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 0.2 ") +
                      "-af aformat=channel_layouts=" + layout + " -c:a aac -f adts " + out;
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return std::vector<QZ_U8>(std::istreambuf_iterator<char>(in), {});
}

// Decodes the whole buffer as the decoder module would; frames and errors.
void decode_all(void* dec, std::vector<QZ_U8>& data, QZ_U32 outCap, int* frames, int* errors, QZ_U32* chans) {
    // 8192 elements of 2 bytes are 16384 bytes, so outCap must not go beyond that.
    std::vector<QZ_U16> out(8192);
    QZ_U8* p = data.data();
    QZ_S32 left = (QZ_S32)data.size();
    *frames = *errors = 0;
    while (left > 0) {
        QZ_U8* before = p;
        // len goes in as the capacity of out and comes back as the decoded length per channel,
        // hence the len * ch check. It has to be set again for each call.
        QZ_U32 len = outCap, ch = 0;
        QZ_S32 r = DecodeAACFrm(dec, &p, &left, out.data(), &len, &ch);
        if (r == 0) {
            (*frames)++;
            *chans = ch;
            EXPECT_LE(len * ch, outCap);
        } else {
            (*errors)++;
        }
        // DecodeAACFrm moves p past what it consumed. A call that leaves p in place could repeat
        // forever, so the loop ends there with the remaining bytes undecoded.
        if (p == before) break;
    }
}

TEST(AacAdapter, DecoderTakesStereoAndRefusesMoreChannels) {
    qz::test::TempRoot root;
    ADEC_ATTR_AAC_S attr{AAC_TRANS_TYPE_ADTS};
    void* dec = nullptr;
    ASSERT_EQ(OpenAACDecoder(&attr, &dec), 0);
    int frames = 0, errors = 0;
    QZ_U32 chans = 0;

    std::vector<QZ_U8> stereo = make_adts(root, "stereo");
    ASSERT_FALSE(stereo.empty()) << "ffmpeg could not make the stream";
    decode_all(dec, stereo, 16384, &frames, &errors, &chans);
    // 0.2 s at 48000 Hz is 9600 samples, a little over 9 frames of 1024; 8 leaves some slack.
    EXPECT_GE(frames, 8);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(chans, 2u);
    AAC_FRAME_INFO_S info{};
    EXPECT_EQ(GetAACFrmInfo(dec, &info), 0);
    EXPECT_EQ(info.s32Samplerate, 48000);
    EXPECT_EQ(info.s32Profile, 1);

    testing::internal::CaptureStdout();
    // A stereo frame needs 1024 * 2 * 2 = 4096 bytes, far over 1000. decode_all() resets frames
    // and errors, but chans keeps its old value when no frame decodes.
    decode_all(dec, stereo, 1000, &frames, &errors, &chans);
    EXPECT_EQ(frames, 0) << "an output buffer too small for a frame";

    std::vector<QZ_U8> six = make_adts(root, "5.1");
    ASSERT_FALSE(six.empty());
    decode_all(dec, six, 16384, &frames, &errors, &chans);
    EXPECT_EQ(frames, 0) << "six channels from the network";
    EXPECT_GT(errors, 0);
    testing::internal::GetCapturedStdout();
    // Reset and close must still succeed on a handle that has just refused a whole stream.
    EXPECT_EQ(ResetAACDecoder(dec), 0);
    EXPECT_EQ(CloseAACDecoder(dec), 0);
}

TEST(AacAdapter, AdtsHeaderGoldenBytes) {
    const qz_adts_header_t h{1, 3, 2, 300, 7, 0};  // LC, 48 kHz, stereo, 300 bytes
    QZ_U8 bytes[7];
    // The length 300 spans three bytes: its top 2 bits are 0 in byte 3, 300 >> 3 = 37 gives 0x25
    // in byte 4, and its low 3 bits (100) followed by five set bits make 0x9F in byte 5.
    qz_adts_pack(&h, bytes);
    const QZ_U8 golden[7] = {0xFF, 0xF1, 0x4C, 0x80, 0x25, 0x9F, 0xFC};
    EXPECT_EQ(memcmp(bytes, golden, 7), 0);
    qz_adts_header_t back{};
    ASSERT_EQ(qz_adts_parse(bytes, 7, &back), 0);
    EXPECT_EQ(back.u32Profile, 1u);
    EXPECT_EQ(back.u32RateIndex, 3u);
    EXPECT_EQ(back.u32Channels, 2u);
    EXPECT_EQ(back.u32FrameBytes, 300u);
    EXPECT_EQ(back.u32HeaderBytes, 7u);
    EXPECT_EQ(qz_adts_index_rate(back.u32RateIndex), 48000u);
    EXPECT_EQ(qz_adts_rate_index(44100), 4);
    EXPECT_EQ(qz_adts_rate_index(45000), -1);

    QZ_U8 bad[7];
    memcpy(bad, golden, 7);
    bad[1] = 0xF3;  // layer 1
    EXPECT_EQ(qz_adts_parse(bad, 7, nullptr), -1);
    memcpy(bad, golden, 7);
    bad[2] = 0x74;  // rate index 13
    EXPECT_EQ(qz_adts_parse(bad, 7, nullptr), -1);
    memcpy(bad, golden, 7);
    // All 13 length bits are now zero: byte 3 ends in 00, byte 4 is 0 and 0x1F has its top 3 bits
    // clear. A length of 0 is under the 7 bytes of the header.
    bad[4] = 0x00;
    bad[5] = 0x1F;  // frame shorter than its header
    EXPECT_EQ(qz_adts_parse(bad, 7, nullptr), -1);
    EXPECT_EQ(qz_adts_parse(golden, 6, nullptr), -1);
}

TEST(AacAdapter, RegisteredOncePerProcess) {
    // Clearing the trace confines the counts to the inits below. A registration earlier in the
    // same process would leave them at 0, because later inits do not register again.
    qz_mpp_trace_clear();
    EXPECT_EQ(HI_MPI_AENC_AacInit(), 0);
    EXPECT_EQ(HI_MPI_AENC_AacInit(), 0) << "a codec restart registers again";
    EXPECT_EQ(HI_MPI_ADEC_AacInit(), 0);
    EXPECT_EQ(HI_MPI_ADEC_AacInit(), 0);
    int enc = 0, dec = 0;
    for (const auto& c : qz_mpp_trace()) {
        enc += c == "HI_MPI_AENC_RegeisterEncoder";
        dec += c == "HI_MPI_ADEC_RegeisterDecoder";
    }
    EXPECT_EQ(enc, 2) << "payloads 37 and 42, once";
    EXPECT_EQ(dec, 2);
}

}  // namespace
