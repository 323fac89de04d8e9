// Media-SDK stand-in: object state and error codes, bindings, fault
// injection, the encoder's descriptor and queue, capture from the HDMI input
// file, and the picture strip.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "mpp/mpp_ctl.h"
#include "mpp/mpp_sdk.h"
#include "support/emulation.h"
#include "support/temp_root.h"

namespace {

class MppTest : public qz::test::RootTest {
protected:
    void SetUp() override {
        qz_mpp_fault_clear();
        VB_CONF_S vb{};
        vb.u32MaxPoolCnt = 2;
        // Four blocks of 614400 bytes, enough for 640x480 pictures. The test with the larger
        // capture size depends on this limit.
        vb.astCommPool[0] = {640 * 480 * 2, 4, {}};
        ASSERT_EQ(HI_MPI_VB_SetConf(&vb), 0);
        ASSERT_EQ(HI_MPI_VB_Init(), 0);
        MPP_SYS_CONF_S sc{16};
        ASSERT_EQ(HI_MPI_SYS_SetConf(&sc), 0);
        ASSERT_EQ(HI_MPI_SYS_Init(), 0);
    }
    void TearDown() override {
        // An armed fault could make one of the calls below fail, so faults are dropped before
        // anything is released.
        qz_mpp_fault_clear();
        // Done only after a failure. In a passing test a forgotten object must still show up in
        // the exit codes and the snapshot instead of being tidied away here.
        if (HasFailure()) release_what_the_cases_use();
        EXPECT_EQ(HI_MPI_SYS_Exit(), 0);
        EXPECT_EQ(HI_MPI_VB_Exit(), 0);
        qz_mpp_snapshot_t s = qz_mpp_snapshot();
        EXPECT_TRUE(qz_mpp_snapshot_idle(s)) << qz_mpp_snapshot_text(s);
    }
    // A case that stopped half-way leaves its objects behind; without this
    // the next case's set-up fails too and hides which case went wrong.
    static void release_what_the_cases_use() {
        MPP_CHN_S vi{HI_ID_VIU, 1, 4}, vpss{HI_ID_VPSS, 0, 0}, venc{HI_ID_VENC, 0, 0};
        // Return codes are ignored because many of these objects may not exist at this point.
        // Binds go first, and each object is stopped before it is destroyed, since a running one
        // answers BUSY. A new test that uses other ids needs them added here.
        HI_MPI_SYS_UnBind(&vpss, &venc);
        HI_MPI_SYS_UnBind(&vi, &vpss);
        for (QZ_S32 c = 0; c < 3; c++) {
            HI_MPI_VENC_StopRecvPic(c);
            HI_MPI_VENC_DestroyChn(c);
        }
        HI_MPI_VPSS_DisableChn(0, 0);
        HI_MPI_VPSS_StopGrp(0);
        HI_MPI_VPSS_DestroyGrp(0);
        HI_MPI_VI_DisableChn(4);
        HI_MPI_VI_DisableDev(1);
    }
    // A valid constant-rate description whose stream buffer is two bytes per pixel, 614400 for the
    // default size. Tests copy it and change one field, so a refusal can be traced to that field.
    static VENC_CHN_ATTR_S h264_cbr(QZ_U32 w = 640, QZ_U32 h = 480) {
        VENC_CHN_ATTR_S a{};
        a.stVeAttr = {PT_H264, w, h, w, h, w * h * 2, 1, 1};
        a.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
        a.stRcAttr.stH264Cbr = {10, 1, 30, 30, 1000, 1};
        return a;
    }
};

TEST_F(MppTest, ObjectStateAndNegativeCodes) {
    VENC_CHN_ATTR_S a = h264_cbr();
    EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &a), 0);
    QZ_S32 dup = HI_MPI_VENC_CreateChn(0, &a);
    // The sign is checked apart from the exact code, so that a caller testing for a result below
    // zero also catches it.
    EXPECT_LT(dup, 0);
    EXPECT_EQ(dup, QZ_MPP_ERR(HI_ID_VENC, MPP_EN_EXIST));
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(1), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_UNEXIST));
    EXPECT_EQ(HI_MPI_VENC_CreateChn(VENC_MAX_CHN, &a), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_INVALID_CHNID));
    // Channel 2 is free and in range, which leaves the null pointer as the only reason to refuse.
    EXPECT_EQ(HI_MPI_VENC_CreateChn(2, nullptr), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_NULL_PTR));
    VENC_CHN_ATTR_S bad = a;
    bad.stRcAttr.enRcMode = VENC_RC_MODE_H265CBR;  // mode of the other codec
    EXPECT_EQ(HI_MPI_VENC_CreateChn(2, &bad), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_ILLEGAL_PARAM));
    EXPECT_EQ(HI_MPI_VENC_StartRecvPic(0), 0);
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_BUSY)) << "still receiving";
    // Only the rate may change on a created channel.
    VENC_CHN_ATTR_S change = a;
    change.stRcAttr.stH264Cbr.u32Gop = 20;
    EXPECT_EQ(HI_MPI_VENC_SetChnAttr(0, &change), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_NOT_PERM));
    qz_mpp_venc_stat_t st{};
    ASSERT_EQ(qz_mpp_venc_stat(0, &st), 0);
    // The refused change must not have been applied in part: the rate is still the one from
    // creation.
    EXPECT_EQ(st.u32BitRate, 1000u);
    // Starts again from the original attributes; keeping the changed GOP of 20 would get this call
    // refused as well.
    change = a;
    change.stRcAttr.stH264Cbr.u32BitRate = 3000;
    EXPECT_EQ(HI_MPI_VENC_SetChnAttr(0, &change), 0);
    ASSERT_EQ(qz_mpp_venc_stat(0, &st), 0);
    EXPECT_EQ(st.u32BitRate, 3000u) << "the rate read back is the one set last";
    // A refused exit leaves the system running, as the stop and destroy that follow still work.
    EXPECT_EQ(HI_MPI_SYS_Exit(), QZ_MPP_ERR(HI_ID_SYS, MPP_EN_BUSY)) << "channels still open";
    EXPECT_EQ(HI_MPI_VENC_StopRecvPic(0), 0);
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), 0);

    VPSS_GRP_ATTR_S g{640, 480, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0, 0, 1, 0, 0, VPSS_DIE_MODE_NODIE};
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(0, &g), 0);
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(0, &g), QZ_MPP_ERR(HI_ID_VPSS, MPP_EN_EXIST));
    EXPECT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
    EXPECT_EQ(HI_MPI_VPSS_DestroyGrp(0), QZ_MPP_ERR(HI_ID_VPSS, MPP_EN_BUSY));
    EXPECT_EQ(HI_MPI_VPSS_StopGrp(0), 0);
    EXPECT_EQ(HI_MPI_VPSS_DestroyGrp(0), 0);
    EXPECT_EQ(HI_MPI_VPSS_DestroyGrp(0), QZ_MPP_ERR(HI_ID_VPSS, MPP_EN_UNEXIST));
    // Device 1 has had no attributes set in this test, and enabling it does not fall back on
    // defaults.
    EXPECT_EQ(HI_MPI_VI_EnableDev(1), QZ_MPP_ERR(HI_ID_VIU, MPP_EN_NOT_CONFIG));
}

TEST_F(MppTest, BindsAreChecked) {
    // None of these objects is created here: a bind is checked for its kind of path and for
    // duplicates, not for whether its ends exist.
    MPP_CHN_S vi{HI_ID_VIU, 1, 4}, vpss{HI_ID_VPSS, 0, 0}, venc{HI_ID_VENC, 0, 0};
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &venc), QZ_MPP_ERR(HI_ID_SYS, MPP_EN_ILLEGAL_PARAM)) << "no such path";
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), 0);
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), QZ_MPP_ERR(HI_ID_SYS, MPP_EN_EXIST));
    EXPECT_EQ(HI_MPI_SYS_Bind(&vpss, &venc), 0);
    // Only the two accepted binds count; the impossible path and the duplicate left no trace.
    EXPECT_EQ(qz_mpp_snapshot().binds, 2);
    // Group 0 is the destination of one bind and the source of the other, but never both in one,
    // so an unbind has to match the exact pair.
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vpss, &vpss), QZ_MPP_ERR(HI_ID_SYS, MPP_EN_UNEXIST));
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vi, &vpss), 0);
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vpss, &venc), 0);
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vpss, &venc), QZ_MPP_ERR(HI_ID_SYS, MPP_EN_UNEXIST));
}

TEST_F(MppTest, FaultInjectionAndTrace) {
    // Drops the calls recorded by SetUp, so the list compared below starts with this test's own
    // first call.
    qz_mpp_trace_clear();
    // Arms the second StartGrp to return -77. The three calls below then give 0, -77 and 0, the
    // last because the fault is used up and starting a started group is accepted.
    qz_mpp_fault_inject("HI_MPI_VPSS_StartGrp", 2, -77);
    VPSS_GRP_ATTR_S g{640, 480, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0, 0, 1, 0, 0, VPSS_DIE_MODE_NODIE};
    ASSERT_EQ(HI_MPI_VPSS_CreateGrp(0, &g), 0);
    EXPECT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
    EXPECT_EQ(HI_MPI_VPSS_StartGrp(0), -77) << "fails on its second use";
    EXPECT_EQ(HI_MPI_VPSS_StartGrp(0), 0) << "once only";
    EXPECT_EQ(HI_MPI_VPSS_StopGrp(0), 0);
    EXPECT_EQ(HI_MPI_VPSS_DestroyGrp(0), 0);
    // StartGrp appears three times, so the call that was made to fail is recorded like the others.
    std::vector<std::string> expect = {"HI_MPI_VPSS_CreateGrp", "HI_MPI_VPSS_StartGrp", "HI_MPI_VPSS_StartGrp",
                                       "HI_MPI_VPSS_StartGrp",  "HI_MPI_VPSS_StopGrp",  "HI_MPI_VPSS_DestroyGrp"};
    EXPECT_EQ(qz_mpp_trace(), expect);
    // A running pipeline calls for every frame: the trace keeps the most
    // recent calls, not every call for ever.
    VDEC_CHN_STAT_S st;
    // Neither channel exists, so the results are ignored; calls are traced even when they fail.
    for (int i = 0; i < 20000; i++) HI_MPI_VDEC_Query(i % 2, &st);
    HI_MPI_VPSS_StopGrp(9);
    std::vector<std::string> t = qz_mpp_trace();
    // By now 6 + 20000 + 1 = 20007 calls were made since the clear. Keeping 16384 drops the oldest
    // 3623, which takes all the group calls from the start and leaves a Query in front.
    EXPECT_EQ(t.size(), 16384u);
    EXPECT_EQ(t.back(), "HI_MPI_VPSS_StopGrp");
    EXPECT_EQ(t.front(), "HI_MPI_VDEC_Query");
}

// True only when poll reports the descriptor; a timeout (0) and a failed poll (-1) both count as
// not readable.
bool readable(int fd, int ms) {
    struct pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Capture -> scaler -> encoder by binds; the descriptor tells when a picture
// waits, Query gives its packs, a short pack array is refused.
TEST_F(MppTest, CaptureToEncoderThroughTheDescriptor) {
    // The input has the same 640x480 as the capture channel, the scaler group and the encoder, so
    // each picture fits the pool's blocks.
    qz_mpp_hdmi_input_t in{640, 480, 30, 0, 1};
    ASSERT_EQ(qz_mpp_hdmi_input_write(&in), 0);
    VI_DEV_ATTR_S dev{};
    dev.enIntfMode = VI_MODE_BT1120_STANDARD;
    ASSERT_EQ(HI_MPI_VI_SetDevAttr(1, &dev), 0);
    ASSERT_EQ(HI_MPI_VI_EnableDev(1), 0);
    VI_CHN_ATTR_S chn{};
    chn.stDestSize = {640, 480};
    chn.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    ASSERT_EQ(HI_MPI_VI_SetChnAttr(4, &chn), 0);
    ASSERT_EQ(HI_MPI_VI_EnableChn(4), 0);
    VPSS_GRP_ATTR_S g{640, 480, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0, 0, 1, 0, 0, VPSS_DIE_MODE_NODIE};
    ASSERT_EQ(HI_MPI_VPSS_CreateGrp(0, &g), 0);
    ASSERT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
    ASSERT_EQ(HI_MPI_VPSS_EnableChn(0, 0), 0);
    VENC_CHN_ATTR_S a = h264_cbr();
    ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &a), 0);
    MPP_CHN_S vi{HI_ID_VIU, 1, 4}, vpss{HI_ID_VPSS, 0, 0}, venc{HI_ID_VENC, 0, 0};
    ASSERT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), 0);
    ASSERT_EQ(HI_MPI_SYS_Bind(&vpss, &venc), 0);
    int fd = HI_MPI_VENC_GetFd(0);
    ASSERT_GE(fd, 0);
    // At 30 pictures a second about six arrive in 200 ms, so the silence comes from the encoder
    // not having been started and not from a lack of input.
    EXPECT_FALSE(readable(fd, 200)) << "readable before the encoder receives pictures";
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(0), 0);
    // The first picture's encoding, as slow as the machine is busy.
    ASSERT_TRUE(qz::test::wait_patiently([&] { return readable(fd, 50); }, std::chrono::seconds(5)));
    VENC_CHN_STAT_S st;
    ASSERT_EQ(HI_MPI_VENC_Query(0, &st), 0);
    ASSERT_GE(st.u32CurPacks, 3u) << "SPS, PPS and the slice of the first picture";
    std::vector<VENC_PACK_S> packs(st.u32CurPacks);
    // Offers one entry fewer than the picture needs. The refusal must not consume the picture: the
    // next call still gets sequence 0.
    VENC_STREAM_S s{packs.data(), st.u32CurPacks - 1, 0};
    EXPECT_EQ(HI_MPI_VENC_GetStream(0, &s, 0), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_ILLEGAL_PARAM));
    s.u32PackCount = st.u32CurPacks;
    ASSERT_EQ(HI_MPI_VENC_GetStream(0, &s, 0), 0);
    EXPECT_EQ(s.u32Seq, 0u);
    EXPECT_EQ(packs[0].u32NalType, 7u);
    for (QZ_U32 i = 0; i < s.u32PackCount; i++) {
        // Four bytes of start code plus one NAL header byte is the least a pack can hold.
        ASSERT_GE(packs[i].u32Len, 5u);
        EXPECT_EQ(memcmp(packs[i].pu8Addr, "\0\0\0\1", 4), 0);
        // The low five bits of an H.264 NAL header are its type: a header of 0x67 gives 7, the SPS
        // expected in the first pack.
        EXPECT_EQ(packs[i].pu8Addr[4] & 0x1F, (int)packs[i].u32NalType);
    }
    // A release must name the picture being held. The wrong number is refused without giving it
    // up, the right one works once, and repeating it is refused.
    VENC_STREAM_S wrong = s;
    wrong.u32Seq = 5;
    EXPECT_NE(HI_MPI_VENC_ReleaseStream(0, &wrong), 0);
    EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), 0);
    EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_ILLEGAL_PARAM));

    ASSERT_EQ(HI_MPI_VENC_StopRecvPic(0), 0);
    // Gives an encode already under way time to reach the queue; otherwise the loop below could
    // find it empty too early and a late picture would make the descriptor readable again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Drain what is left, then the descriptor goes quiet.
    while (HI_MPI_VENC_Query(0, &st) == 0 && st.u32CurPacks != 0) {
        // Sized anew for each picture, because the number of packs can differ from one to the
        // next.
        packs.resize(st.u32CurPacks);
        VENC_STREAM_S d{packs.data(), st.u32CurPacks, 0};
        ASSERT_EQ(HI_MPI_VENC_GetStream(0, &d, 0), 0);
        ASSERT_EQ(HI_MPI_VENC_ReleaseStream(0, &d), 0);
    }
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_EQ(HI_MPI_VENC_GetStream(0, &s, 0), QZ_MPP_ERR(HI_ID_VENC, MPP_EN_BUF_EMPTY));

    // Binds are undone before the objects at their ends go, then the chain is taken down from the
    // encoder back to the capture device.
    ASSERT_EQ(HI_MPI_SYS_UnBind(&vpss, &venc), 0);
    ASSERT_EQ(HI_MPI_SYS_UnBind(&vi, &vpss), 0);
    ASSERT_EQ(HI_MPI_VENC_DestroyChn(0), 0);
    ASSERT_EQ(HI_MPI_VPSS_DisableChn(0, 0), 0);
    ASSERT_EQ(HI_MPI_VPSS_StopGrp(0), 0);
    ASSERT_EQ(HI_MPI_VPSS_DestroyGrp(0), 0);
    EXPECT_EQ(HI_MPI_VI_DisableDev(1), QZ_MPP_ERR(HI_ID_VIU, MPP_EN_BUSY)) << "its channel is still on";
    ASSERT_EQ(HI_MPI_VI_DisableChn(4), 0);
    ASSERT_EQ(HI_MPI_VI_DisableDev(1), 0);
}

TEST_F(MppTest, CaptureNeedsABlockLargeEnoughForThePicture) {
    VI_DEV_ATTR_S dev{};
    dev.enIntfMode = VI_MODE_BT1120_STANDARD;
    ASSERT_EQ(HI_MPI_VI_SetDevAttr(1, &dev), 0);
    ASSERT_EQ(HI_MPI_VI_EnableDev(1), 0);
    VI_CHN_ATTR_S chn{};
    chn.stDestSize = {1920, 1080};
    chn.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    ASSERT_EQ(HI_MPI_VI_SetChnAttr(4, &chn), 0);
    // A 1920x1080 picture in 4:2:0 takes 3110400 bytes and the largest block has 614400. The size
    // is accepted as an attribute and fails only on enabling; the channel stays off, so the device
    // can be disabled directly.
    EXPECT_EQ(HI_MPI_VI_EnableChn(4), QZ_MPP_ERR(HI_ID_VIU, MPP_EN_NOBUF));
    ASSERT_EQ(HI_MPI_VI_DisableDev(1), 0);
}

TEST(MppHdmiInput, FileAndDefaults) {
    qz::test::TempRoot root;
    qz_mpp_hdmi_input_t in{};
    // The fresh root has no input file, yet reading succeeds and gives the defaults.
    ASSERT_EQ(qz_mpp_hdmi_input_read(&in), 0);
    EXPECT_EQ(in.u32Width, 1920u);
    EXPECT_EQ(in.u32Height, 1080u);
    EXPECT_EQ(in.u32Fps, 60u);
    EXPECT_EQ(in.u32Present, 1u);
    // The values differ from the defaults checked above, so each must come from the file; the last
    // line has no equals sign and must not make the read fail.
    root.write("/var/hdmi_input", "width=1280\nheight=720\nfps=50\ninterlace=1\npresent=0\njunk\n");
    ASSERT_EQ(qz_mpp_hdmi_input_read(&in), 0);
    EXPECT_EQ(in.u32Width, 1280u);
    EXPECT_EQ(in.u32Height, 720u);
    EXPECT_EQ(in.u32Fps, 50u);
    EXPECT_EQ(in.u32Interlace, 1u);
    EXPECT_EQ(in.u32Present, 0u);
}

TEST(MppStrip, RoundTripAndDamage) {
    const QZ_U32 w = 640, h = 128;
    std::vector<QZ_U8> y(w * h, 128);
    // The hexadecimal value uses each digit once, so swapped or lost groups of bits would show in
    // the comparison.
    qz_mpp_strip_draw(y.data(), w, w, 123456789u, 0x0123456789ABCDEFull);
    QZ_U32 n = 0;
    QZ_U64 t = 0;
    ASSERT_EQ(qz_mpp_strip_read(y.data(), w, w, h, &n, &t), 0);
    EXPECT_EQ(n, 123456789u);
    EXPECT_EQ(t, 0x0123456789ABCDEFull);
    // Noise of a lossy coder does not flip a cell.
    for (size_t i = 0; i < y.size(); i += 7) y[i] = (QZ_U8)(y[i] > 128 ? y[i] - 40 : y[i] + 40);
    ASSERT_EQ(qz_mpp_strip_read(y.data(), w, w, h, &n, &t), 0);
    EXPECT_EQ(n, 123456789u);
    // A flipped cell fails the check word.
    for (QZ_U32 r = 4; r < 12; r++) memset(&y[r * w + 5 * (w / 32) + 4], 255 - y[r * w + 5 * (w / 32) + 6], 8);
    EXPECT_EQ(qz_mpp_strip_read(y.data(), w, w, h, &n, &t), -1);
    EXPECT_EQ(qz_mpp_strip_read(y.data(), w, w, 32, &n, &t), -1) << "too short for a strip";
}

}  // namespace
