// Encoder channels: rate-control attributes and parameters per mode, codec
// and channel; bit-rate change; key-picture rule; IDR request refusals.
#include <gtest/gtest.h>

#include <functional>

#include "core/platform/common/qz_interface_codec.h"
#include "core/platform/hi3521a/qz_plat_pipeline.h"
#include "core/platform/hi3521a/qz_sys.h"
#include "core/platform/hi3521a/qz_venc.h"
#include "media_fixture.h"

namespace {

// Creates encoder channels through qz_venc_create_chn and reads their settings back from the media
// layer, so the tests judge what was written there and not only the return codes. Each VencTest
// case starts from a system brought up for 640x480, and ends with channels 0 and 1 destroyed, the
// system shut down and the media layer expected idle. Cases that loop over modes reuse the same
// channel numbers, so each pass has to destroy its channel before the next one creates it. The
// key-picture rule needs no system: it runs outside the fixture on packs built from a few bytes.
class VencTest : public qz::test::MediaTest {
protected:
    void SetUp() override {
        qz::test::MediaTest::SetUp();
        ASSERT_EQ(qz_sys_init(640, 480), 0);
    }
    // The destroy results are ignored because a test may have removed its channel already or never
    // made one. Channels go before the system, and the idle check then catches whatever a failed
    // creation left behind.
    void TearDown() override {
        for (int c = 0; c < 2; c++) qz_venc_destroy_chn(c);
        EXPECT_EQ(qz_sys_uninit(), 0);
        EXPECT_TRUE(qz_mpp_snapshot_idle(qz_mpp_snapshot()));
        qz::test::MediaTest::TearDown();
    }
    // Builds a full encode request and returns a copy of its first video entry. The 25, 30 and
    // 6000 given here come back as group length, frame rate and bit rate in the checks of
    // RateControlRows.
    qz_codec_video_info_t video(QZ_VID_TYPE_E payload, QZ_RATECTRL_E rc) {
        qz_codec_info_t info = qz::test::make_encode_info(payload, rc, 25, 30, 6000);
        return info.stEncInfo.stVEncInfo.stVideoInfo[0];
    }
};

// One creation request with the values expected afterwards. The params callback holds the checks
// that differ by mode, codec and channel; it gets the parameters read back and a zeroed set to
// compare with.
struct RcRow {
    QZ_RATECTRL_E mode;
    QZ_VID_TYPE_E payload;
    int chn;
    QZ_S32 sdkMode;
    QZ_U32 statTime;
    QZ_U32 rate;  // the one rate field of the mode
    std::function<void(const VENC_RC_PARAM_S&, const VENC_RC_PARAM_S&)> params;  // (written, fresh)
};

// Each row creates a channel, reads back attributes, rate-control parameters, priority, intra
// refresh and transform settings, and destroys the channel again. A failed ASSERT ends the whole
// table, and TearDown then removes the channel.
TEST_F(VencTest, RateControlRows) {
    // For rows where creation should leave the parameters alone. Comparing the whole structure
    // also covers fields that belong to other modes.
    auto unchanged = [](const VENC_RC_PARAM_S& p, const VENC_RC_PARAM_S& fresh) {
        EXPECT_EQ(memcmp(&p, &fresh, sizeof(p)), 0);
    };
    // Both codecs keep their CBR limits in the same structure type but in differently named
    // members, so the caller passes the member and the expected values are written once.
    auto cbrMain = [](const VENC_RC_PARAM_S& p, const VENC_PARAM_CBR_S& c) {
        EXPECT_EQ(p.u32RowQpDelta, 1u);
        EXPECT_EQ(p.s32FirstFrameStartQp, -1);
        EXPECT_EQ(c.u32MaxIprop, 20u);
        EXPECT_EQ(c.u32MaxReEncodeTimes, 2u);
        EXPECT_EQ(c.u32MaxIQp, 51u);
        EXPECT_EQ(c.u32MinIQp, 15u);
        EXPECT_EQ(c.u32MaxQp, 51u);
        EXPECT_EQ(c.u32MinQp, 15u);
        EXPECT_EQ(c.u32QualityLevel, 2u);
    };
    // Modes appear on both channels where the channel number changes the outcome: H.264 CBR writes
    // parameters on channel 0 and none on channel 1, while H.265 VBR does the reverse. The H.265
    // VBR rows expect 7000 although video() asks for 6000, so in that mode the requested rate is
    // not passed on as it is.
    const RcRow rows[] = {
        {QZ_RATECTRL_CBR, EM_VID_H264, 0, VENC_RC_MODE_H264CBR, 5, 6000,
         [&](const VENC_RC_PARAM_S& p, const VENC_RC_PARAM_S&) { cbrMain(p, p.stParamH264Cbr); }},
        {QZ_RATECTRL_CBR, EM_VID_H265, 0, VENC_RC_MODE_H265CBR, 2, 6000,
         [&](const VENC_RC_PARAM_S& p, const VENC_RC_PARAM_S&) { cbrMain(p, p.stParamH265Cbr); }},
        {QZ_RATECTRL_CBR, EM_VID_H264, 1, VENC_RC_MODE_H264CBR, 5, 6000, unchanged},
        {QZ_RATECTRL_VBR, EM_VID_H264, 0, VENC_RC_MODE_H264VBR, 1, 6000,
         [](const VENC_RC_PARAM_S& p, const VENC_RC_PARAM_S&) {
             EXPECT_EQ(p.s32FirstFrameStartQp, -1);
             EXPECT_EQ(p.stParamH264VBR.s32IPQPDelta, -1);
             EXPECT_EQ(p.stParamH264VBR.s32ChangePos, 80);
             EXPECT_EQ(p.stParamH264VBR.u32MinIprop, 80u);
             EXPECT_EQ(p.stParamH264VBR.u32MaxIprop, 10u);
             EXPECT_EQ(p.stParamH264VBR.u32MinIQP, 12u);
         }},
        {QZ_RATECTRL_VBR, EM_VID_H264, 1, VENC_RC_MODE_H264VBR, 1, 6000,
         [](const VENC_RC_PARAM_S& p, const VENC_RC_PARAM_S&) {
             EXPECT_EQ(p.u32RowQpDelta, 1u);
             EXPECT_EQ(p.s32FirstFrameStartQp, -1);
             EXPECT_EQ(p.stParamH264VBR.s32IPQPDelta, 15);
             EXPECT_EQ(p.stParamH264VBR.s32ChangePos, 90);
             EXPECT_EQ(p.stParamH264VBR.u32MinIprop, 1u);
             EXPECT_EQ(p.stParamH264VBR.u32MaxIprop, 100u);
             EXPECT_EQ(p.stParamH264VBR.u32MinIQP, 12u);
         }},
        {QZ_RATECTRL_VBR, EM_VID_H265, 0, VENC_RC_MODE_H265VBR, 2, 7000, unchanged},
        {QZ_RATECTRL_VBR, EM_VID_H265, 1, VENC_RC_MODE_H265VBR, 2, 7000,
         [](const VENC_RC_PARAM_S& p, const VENC_RC_PARAM_S&) { EXPECT_EQ(p.u32RowQpDelta, 1u); }},
        {QZ_RATECTRL_AVBR, EM_VID_H264, 0, VENC_RC_MODE_H264AVBR, 2, 6000, unchanged},
        {QZ_RATECTRL_AVBR, EM_VID_H265, 1, VENC_RC_MODE_H265AVBR, 2, 6000, unchanged},
    };
    const VENC_RC_PARAM_S fresh{};
    for (const RcRow& r : rows) {
        SCOPED_TRACE("mode " + std::to_string(r.mode) + " payload " + std::to_string(r.payload) + " chn " +
                     std::to_string(r.chn));
        qz_codec_video_info_t v = video(r.payload, r.mode);
        ASSERT_EQ(qz_venc_create_chn(r.chn, &v, r.chn == 1 ? 1 : 2), 0);
        VENC_CHN_ATTR_S a;
        ASSERT_EQ(HI_MPI_VENC_GetChnAttr(r.chn, &a), 0);
        EXPECT_EQ(a.stVeAttr.enType, r.payload == EM_VID_H265 ? (QZ_U32)PT_H265 : (QZ_U32)PT_H264);
        EXPECT_EQ(a.stVeAttr.u32PicWidth, 640u);
        // The stream buffer takes two bytes per pixel of the picture: 640 * 480 * 2 = 614400.
        EXPECT_EQ(a.stVeAttr.u32BufSize, 640u * 480 * 2);
        // H.265 has profile 0 on both channels; H.264 has 2 on channel 0 and 1 on channel 1.
        EXPECT_EQ(a.stVeAttr.u32Profile, r.payload == EM_VID_H265 ? 0u : (r.chn == 1 ? 1u : 2u));
        // This has to be an ASSERT: the switch below picks the member to read by this mode, so
        // going on with a wrong one would compare another mode's fields.
        ASSERT_EQ(a.stRcAttr.enRcMode, r.sdkMode);
        const VENC_RC_ATTR_S& rc = a.stRcAttr;
        // The switch copies the fields of the active mode into these common names, so the checks
        // after it are written once. The rate is u32BitRate for CBR but u32MaxBitRate for VBR and
        // AVBR. A mode without a case would leave zeros here and fail those checks.
        QZ_U32 gop = 0, stat = 0, src = 0, dst = 0, rate = 0;
        switch (rc.enRcMode) {
        case VENC_RC_MODE_H264CBR: gop = rc.stH264Cbr.u32Gop; stat = rc.stH264Cbr.u32StatTime; src = rc.stH264Cbr.u32SrcFrmRate; dst = rc.stH264Cbr.fr32DstFrmRate; rate = rc.stH264Cbr.u32BitRate; EXPECT_EQ(rc.stH264Cbr.u32FluctuateLevel, 1u); break;
        case VENC_RC_MODE_H265CBR: gop = rc.stH265Cbr.u32Gop; stat = rc.stH265Cbr.u32StatTime; src = rc.stH265Cbr.u32SrcFrmRate; dst = rc.stH265Cbr.fr32DstFrmRate; rate = rc.stH265Cbr.u32BitRate; EXPECT_EQ(rc.stH265Cbr.u32FluctuateLevel, 1u); break;
        case VENC_RC_MODE_H264VBR: gop = rc.stH264Vbr.u32Gop; stat = rc.stH264Vbr.u32StatTime; src = rc.stH264Vbr.u32SrcFrmRate; dst = rc.stH264Vbr.fr32DstFrmRate; rate = rc.stH264Vbr.u32MaxBitRate; EXPECT_EQ(rc.stH264Vbr.u32MaxQp, 51u); EXPECT_EQ(rc.stH264Vbr.u32MinQp, 10u); break;
        case VENC_RC_MODE_H265VBR: gop = rc.stH265Vbr.u32Gop; stat = rc.stH265Vbr.u32StatTime; src = rc.stH265Vbr.u32SrcFrmRate; dst = rc.stH265Vbr.fr32DstFrmRate; rate = rc.stH265Vbr.u32MaxBitRate; break;
        case VENC_RC_MODE_H264AVBR: gop = rc.stH264Avbr.u32Gop; stat = rc.stH264Avbr.u32StatTime; src = rc.stH264Avbr.u32SrcFrmRate; dst = rc.stH264Avbr.fr32DstFrmRate; rate = rc.stH264Avbr.u32MaxBitRate; break;
        case VENC_RC_MODE_H265AVBR: gop = rc.stH265Avbr.u32Gop; stat = rc.stH265Avbr.u32StatTime; src = rc.stH265Avbr.u32SrcFrmRate; dst = rc.stH265Avbr.fr32DstFrmRate; rate = rc.stH265Avbr.u32MaxBitRate; break;
        }
        EXPECT_EQ(gop, 25u);
        EXPECT_EQ(stat, r.statTime);
        EXPECT_EQ(src, 30u);
        EXPECT_EQ(dst, 30u);
        EXPECT_EQ(rate, r.rate);
        VENC_RC_PARAM_S p;
        ASSERT_EQ(HI_MPI_VENC_GetRcParam(r.chn, &p), 0);
        r.params(p, fresh);
        // Starts at a value that no row expects, so a getter that reports success without writing
        // is noticed.
        QZ_U32 prio = 9;
        ASSERT_EQ(HI_MPI_VENC_GetChnlPriority(r.chn, &prio), 0);
        // Only CBR on channel 0 is raised to priority 1; the other rows stay at 0.
        EXPECT_EQ(prio, (r.mode == QZ_RATECTRL_CBR && r.chn == 0) ? 1u : 0u);
        VENC_PARAM_INTRA_REFRESH_S ir;
        ASSERT_EQ(HI_MPI_VENC_GetIntraRefresh(r.chn, &ir), 0);
        // Intra refresh depends on the channel alone: channel 0 has it in each mode and codec of
        // the table, channel 1 reads back zeros.
        EXPECT_EQ(ir.u8RefreshEnable, r.chn == 0 ? 1 : 0);
        EXPECT_EQ(ir.u32RefreshLineNum, r.chn == 0 ? 16u : 0u);
        EXPECT_EQ(ir.u32ReqIQp, r.chn == 0 ? 15u : 0u);
        VENC_PARAM_H264_TRANS_S tr;
        ASSERT_EQ(HI_MPI_VENC_GetH264Trans(r.chn, &tr), 0);
        EXPECT_EQ(tr.u32IntraTransMode, 2u);
        EXPECT_EQ(tr.u32InterTransMode, 2u);
        ASSERT_EQ(qz_venc_destroy_chn(r.chn), 0);
    }
}

// Fixed QP has to be refused without a trace. The system from SetUp is still up here, so the test
// looks at the channel and bind counts instead of asking for an idle snapshot.
TEST_F(VencTest, FixedQpCreatesNoChannel) {
    qz_codec_video_info_t v = video(EM_VID_H264, QZ_RATECTRL_FIXQP);
    EXPECT_EQ(qz_venc_create_chn(0, &v, 2), -1);
    qz_mpp_snapshot_t s = qz_mpp_snapshot();
    EXPECT_EQ(s.venc_chns, 0);
    EXPECT_EQ(s.binds, 0);
}

// Two refused writes with opposite outcomes: intra refresh is required, the rate-control
// parameters are not. H.264 CBR on channel 0 fits because it writes both. The second creation uses
// the same channel number, so it also shows that the first failure released it.
TEST_F(VencTest, FailedIntraRefreshAbortsCreation) {
    qz_codec_video_info_t v = video(EM_VID_H264, QZ_RATECTRL_CBR);
    qz_mpp_fault_inject("HI_MPI_VENC_SetIntraRefresh", 1, QZ_MPP_ERR(HI_ID_VENC, MPP_EN_NOT_SUPPORT));
    EXPECT_EQ(qz_venc_create_chn(0, &v, 2), -1);
    EXPECT_EQ(qz_mpp_snapshot().venc_chns, 0);
    qz_mpp_fault_inject("HI_MPI_VENC_SetRcParam", 1, QZ_MPP_ERR(HI_ID_VENC, MPP_EN_NOT_SUPPORT));
    EXPECT_EQ(qz_venc_create_chn(0, &v, 2), 0) << "a refused parameter write does not stop creation";
}

// Takes the attributes before the change, edits just the rate in a copy and expects the result to
// equal that copy. The new rate of 12000 differs from the 6000 or 7000 set at creation, so a call
// that did nothing would fail.
TEST_F(VencTest, BitRateChangeWritesTheModesRateField) {
    struct Case {
        QZ_RATECTRL_E mode;
        QZ_VID_TYPE_E payload;
    } cases[] = {{QZ_RATECTRL_CBR, EM_VID_H264}, {QZ_RATECTRL_CBR, EM_VID_H265}, {QZ_RATECTRL_VBR, EM_VID_H264},
                 {QZ_RATECTRL_VBR, EM_VID_H265}, {QZ_RATECTRL_AVBR, EM_VID_H264}, {QZ_RATECTRL_AVBR, EM_VID_H265}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.payload));
        qz_codec_video_info_t v = video(c.payload, c.mode);
        ASSERT_EQ(qz_venc_create_chn(0, &v, 2), 0);
        VENC_CHN_ATTR_S before, after;
        ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &before), 0);
        ASSERT_EQ(qz_venc_set_bitrate(0, 12000), 0);
        ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &after), 0);
        VENC_CHN_ATTR_S expect = before;
        // A reference into the copy, so the assignments in the switch change what is compared
        // below.
        VENC_RC_ATTR_S& rc = expect.stRcAttr;
        switch (rc.enRcMode) {
        case VENC_RC_MODE_H264CBR: rc.stH264Cbr.u32BitRate = 12000; break;
        case VENC_RC_MODE_H265CBR: rc.stH265Cbr.u32BitRate = 12000; break;
        case VENC_RC_MODE_H264VBR: rc.stH264Vbr.u32MaxBitRate = 12000; break;
        case VENC_RC_MODE_H265VBR: rc.stH265Vbr.u32MaxBitRate = 12000; break;
        case VENC_RC_MODE_H264AVBR: rc.stH264Avbr.u32MaxBitRate = 12000; break;
        case VENC_RC_MODE_H265AVBR: rc.stH265Avbr.u32MaxBitRate = 12000; break;
        }
        EXPECT_EQ(memcmp(&expect, &after, sizeof(after)), 0) << "something beside the rate changed";
        ASSERT_EQ(qz_venc_destroy_chn(0), 0);
    }
    // Channel 3 is never created. The channel call only has to return something other than 0,
    // while the codec interface has to return exactly -1.
    EXPECT_NE(qz_venc_set_bitrate(3, 8000), 0) << "no such channel";
    EXPECT_EQ(qz_interface_codec_set_bitrate(3, 8000), -1);
}

// The fixture brings up the system but no encode pipeline, so a request is refused for a video
// stream as well as for the audio one.
TEST_F(VencTest, IdrRequestNeedsAnInitialisedPipeline) {
    EXPECT_EQ(qz_plat_encode_request_idr(0, EM_STREAM_VIDEO_1, nullptr), -1);
    EXPECT_EQ(qz_plat_encode_request_idr(0, EM_STREAM_AUDIO, nullptr), -1);
}

// Packs as the encoder hands them over: a start code, then the NAL header.
std::vector<QZ_U8> nal(int type, bool h265) {
    // H.265 keeps the type in bits 1 to 6 of a two-byte header, hence the shift: type 19 becomes
    // 0x26. The second byte, 1, is the lowest temporal layer.
    if (h265) return {0, 0, 0, 1, (QZ_U8)(type << 1), 1, 0xAF};
    // H.264 keeps the type in the low five bits, and 0x60 sets the reference bits above it: type 5
    // becomes 0x65.
    return {0, 0, 0, 1, (QZ_U8)(0x60 | type), 0xAF};
}

// In H.264 a parameter set (7) alone already counts as key, as does an IDR slice (5), but slices
// of type 1 do not. In H.265 types 16, 19, 20 and 21 count and 22 does not, which pins the upper
// end of the range. Rows such as 39 then 21 show that a leading pack of another kind does not hide
// the key picture.
TEST(VencKeyRule, ByCodecAndPacks) {
    struct Case {
        bool h265;
        std::vector<int> types;
        int key;
    } cases[] = {
        {false, {7, 8, 5}, 1},  {false, {6, 7, 8, 5}, 1}, {false, {5}, 1},   {false, {1}, 0},
        {false, {1, 1, 1}, 0},  {false, {7}, 1},          {true, {32, 33, 34, 19}, 1},
        {true, {33, 34, 20}, 1}, {true, {39, 21}, 1},     {true, {1}, 0},     {true, {0, 1}, 0},
        {true, {16}, 1},        {true, {22}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<QZ_U8>> bytes;
        for (int t : c.types) bytes.push_back(nal(t, c.h265));
        std::vector<qz_pack_info_t> packs;
        // The packs point into the buffers in bytes, so the loop has to take references: pointers
        // into a copy would dangle by the time of the call.
        for (auto& b : bytes) packs.push_back(qz_pack_info_t{b.data(), (QZ_U32)b.size()});
        EXPECT_EQ(qz_venc_is_key(packs.data(), (QZ_U32)packs.size(), c.h265 ? QZ_FRAME_ENC_H265 : QZ_FRAME_ENC_H264),
                  c.key)
            << (c.h265 ? "H.265" : "H.264") << " first type " << c.types[0];
    }
    EXPECT_EQ(qz_venc_is_key(nullptr, 0, QZ_FRAME_ENC_H264), 0);
}

}  // namespace
