// Media-SDK stand-in, receiver video and audio modules: object state and
// error codes, the decoder's bounded queue, codec registration, the audio
// decoder's stream buffer, and the frame-buffer device file.
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "mpp/mpp_ctl.h"
#include "mpp/mpp_sdk.h"
#include "support/temp_root.h"
#include "util/misc/qz_path.h"

namespace {

QZ_S32 err(int mod, int code) { return QZ_MPP_ERR(mod, code); }

class MppAvTest : public qz::test::RootTest {
protected:
    // Faults are cleared first because one left armed by an earlier test could hit these very
    // calls. The pool must be configured before VB_Init, and the system before SYS_Init.
    void SetUp() override {
        qz_mpp_fault_clear();
        VB_CONF_S vb{};
        vb.u32MaxPoolCnt = 1;
        // Five blocks of 614400 bytes each; a 640x480 picture in 4:2:0 takes 460800, so it fits in
        // one.
        vb.astCommPool[0] = {640 * 480 * 2, 5, {}};
        ASSERT_EQ(HI_MPI_VB_SetConf(&vb), 0);
        ASSERT_EQ(HI_MPI_VB_Init(), 0);
        MPP_SYS_CONF_S sc{16};
        ASSERT_EQ(HI_MPI_SYS_SetConf(&sc), 0);
        ASSERT_EQ(HI_MPI_SYS_Init(), 0);
    }
    // Uses EXPECT throughout, so a failed exit still lets the later steps run and the snapshot
    // text names what was left behind.
    void TearDown() override {
        EXPECT_EQ(HI_MPI_SYS_Exit(), 0);
        EXPECT_EQ(HI_MPI_VB_Exit(), 0);
        qz_mpp_snapshot_t s = qz_mpp_snapshot();
        EXPECT_TRUE(qz_mpp_snapshot_idle(s)) << qz_mpp_snapshot_text(s);
    }
    static VDEC_CHN_ATTR_S vdec_attr() {
        VDEC_CHN_ATTR_S a{};
        a.enType = PT_H264;
        // 921600 bytes, which also serves as the upper limit for a single packet in the queue
        // test.
        a.u32BufSize = 640 * 480 * 3;
        a.u32PicWidth = 640;
        a.u32PicHeight = 480;
        a.stVdecVideoAttr = {2, VIDEO_MODE_FRAME, 0};
        return a;
    }
};

TEST_F(MppAvTest, DecoderChannelStateAndBoundedQueue) {
    VDEC_CHN_ATTR_S a = vdec_attr();
    ASSERT_EQ(HI_MPI_VDEC_CreateChn(0, &a), 0);
    EXPECT_EQ(HI_MPI_VDEC_CreateChn(0, &a), err(HI_ID_VDEC, MPP_EN_EXIST));
    EXPECT_EQ(HI_MPI_VDEC_DestroyChn(1), err(HI_ID_VDEC, MPP_EN_UNEXIST));
    EXPECT_EQ(HI_MPI_VDEC_CreateChn(VDEC_MAX_CHN, &a), err(HI_ID_VDEC, MPP_EN_INVALID_CHNID));

    // The bytes hold no H.264 start code, so this checks how packets are admitted and counted, not
    // how pictures are decoded.
    std::vector<QZ_U8> junk(1000, 0x5A);
    VDEC_STREAM_S s{junk.data(), (QZ_U32)junk.size(), 0, 1, 0};
    EXPECT_EQ(HI_MPI_VDEC_SendStream(0, &s, 0), err(HI_ID_VDEC, MPP_EN_NOT_PERM)) << "not receiving";
    // Claims 921601 bytes over a vector of 1000, one more than the channel's buffer. The length
    // must therefore be rejected before any data is read. Receiving is started before it is sent,
    // otherwise NOT_PERM would hide the size check.
    VDEC_STREAM_S big{junk.data(), a.u32BufSize + 1, 0, 1, 0};
    ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(0), 0);
    EXPECT_EQ(HI_MPI_VDEC_SendStream(0, &big, 0), err(HI_ID_VDEC, MPP_EN_ILLEGAL_PARAM));
    EXPECT_EQ(HI_MPI_VDEC_SendStream(0, &s, 0), 0);
    VDEC_CHN_STAT_S st{};
    ASSERT_EQ(HI_MPI_VDEC_Query(0, &st), 0);
    EXPECT_EQ(st.u32RecvStreamFrames, 1u);
    EXPECT_EQ(st.bStartRecvStream, 1);

    VDEC_CHN_PARAM_S p{};
    // Reading the current parameters first makes them valid ones, so the refusal below can only
    // come from the channel's state.
    ASSERT_EQ(HI_MPI_VDEC_GetChnParam(0, &p), 0);
    EXPECT_EQ(HI_MPI_VDEC_SetChnParam(0, &p), err(HI_ID_VDEC, MPP_EN_NOT_PERM)) << "while receiving";
    ASSERT_EQ(HI_MPI_VDEC_StopRecvStream(0), 0);
    EXPECT_EQ(HI_MPI_VDEC_SendStream(0, &s, -1), err(HI_ID_VDEC, MPP_EN_NOT_PERM));
    // With receiving stopped, the state no longer stands in the way and the value 17 alone causes
    // the refusal.
    p.s32DisplayFrameNum = 17;
    EXPECT_EQ(HI_MPI_VDEC_SetChnParam(0, &p), err(HI_ID_VDEC, MPP_EN_ILLEGAL_PARAM));
    EXPECT_EQ(HI_MPI_VDEC_DestroyChn(0), 0);
}

TEST_F(MppAvTest, DisplayObjectsInOrder) {
    // Set-up runs device attributes, device, layer attributes, layer, channel attributes, channel.
    // Each level needs the one before it, and switching off goes the opposite way.
    VO_PUB_ATTR_S pub{0, VO_INTF_HDMI, VO_OUTPUT_480P60};
    EXPECT_EQ(HI_MPI_VO_Enable(0), err(HI_ID_VOU, MPP_EN_NOT_CONFIG));
    ASSERT_EQ(HI_MPI_VO_SetPubAttr(0, &pub), 0);
    VO_VIDEO_LAYER_ATTR_S layer{{0, 0, 720, 480}, {720, 480}, 60, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0, 0};
    EXPECT_EQ(HI_MPI_VO_SetVideoLayerAttr(0, &layer), err(HI_ID_VOU, MPP_EN_NOT_PERM)) << "device off";
    ASSERT_EQ(HI_MPI_VO_Enable(0), 0);
    ASSERT_EQ(HI_MPI_VO_SetVideoLayerAttr(0, &layer), 0);
    ASSERT_EQ(HI_MPI_VO_EnableVideoLayer(0), 0);
    // One pixel too wide: the rectangle starts at 0 and spans 721, while the layer spans 720.
    VO_CHN_ATTR_S chn{0, {0, 0, 721, 480}, 0};
    EXPECT_EQ(HI_MPI_VO_SetChnAttr(0, 0, &chn), err(HI_ID_VOU, MPP_EN_ILLEGAL_PARAM)) << "wider than the layer";
    chn.stRect.u32Width = 720;
    ASSERT_EQ(HI_MPI_VO_SetChnAttr(0, 0, &chn), 0);
    ASSERT_EQ(HI_MPI_VO_EnableChn(0, 0), 0);
    // Both outer levels refuse while the channel is on, and the refusals change nothing: the
    // ordered shutdown further down still succeeds.
    EXPECT_EQ(HI_MPI_VO_DisableVideoLayer(0), err(HI_ID_VOU, MPP_EN_BUSY));
    EXPECT_EQ(HI_MPI_VO_Disable(0), err(HI_ID_VOU, MPP_EN_BUSY));
    // A display channel binds only from the scaler.
    MPP_CHN_S vdec{HI_ID_VDEC, 0, 0}, vo{HI_ID_VOU, 0, 0};
    EXPECT_EQ(HI_MPI_SYS_Bind(&vdec, &vo), err(HI_ID_SYS, MPP_EN_ILLEGAL_PARAM));
    qz_mpp_vo_stat_t st{};
    ASSERT_EQ(qz_mpp_vo_stat(0, 0, &st), 0);
    // No picture has been shown, so 60 is the configured rate and not a measured one.
    EXPECT_EQ(st.u32FrameRate, 60u);
    EXPECT_EQ(qz_mpp_vo_write_png(0, 0, root.at("/none.png").c_str()), -1) << "nothing shown yet";
    ASSERT_EQ(HI_MPI_VO_DisableChn(0, 0), 0);
    ASSERT_EQ(HI_MPI_VO_DisableVideoLayer(0), 0);
    ASSERT_EQ(HI_MPI_VO_Disable(0), 0);

    HI_HDMI_INIT_PARA_S init{nullptr, nullptr, 1};
    HI_HDMI_ATTR_S attr{};
    EXPECT_EQ(HI_MPI_HDMI_Open(HI_HDMI_ID_0), err(HI_ID_HDMI, MPP_EN_NOT_PERM));
    ASSERT_EQ(HI_MPI_HDMI_Init(&init), 0);
    ASSERT_EQ(HI_MPI_HDMI_Open(HI_HDMI_ID_0), 0);
    EXPECT_EQ(HI_MPI_HDMI_Start(HI_HDMI_ID_0), err(HI_ID_HDMI, MPP_EN_NOT_CONFIG)) << "no attributes yet";
    // Writing back the attributes just read, unchanged, is enough to count as configured and lets
    // Start succeed.
    ASSERT_EQ(HI_MPI_HDMI_GetAttr(HI_HDMI_ID_0, &attr), 0);
    ASSERT_EQ(HI_MPI_HDMI_SetAttr(HI_HDMI_ID_0, &attr), 0);
    ASSERT_EQ(HI_MPI_HDMI_Start(HI_HDMI_ID_0), 0);
    EXPECT_EQ(HI_MPI_HDMI_DeInit(), err(HI_ID_HDMI, MPP_EN_BUSY));
    // Close is called on a started output without a separate stop, and DeInit is accepted only
    // after it.
    ASSERT_EQ(HI_MPI_HDMI_Close(HI_HDMI_ID_0), 0);
    ASSERT_EQ(HI_MPI_HDMI_DeInit(), 0);
}

// The test codec keeps no state between frames, so its instance pointer is null and the other
// callbacks ignore theirs.
QZ_S32 open_enc(void*, void** inst) {
    *inst = nullptr;
    return 0;
}
QZ_S32 encode_frame(void*, const AUDIO_FRAME_S* f, QZ_U8* out, QZ_U32* len) {
    // Keeps the low eight bits of the sequence number, so frame 258 would give 2. The one-byte
    // length is what the test later looks for in the stream.
    out[0] = (QZ_U8)f->u32Seq;
    *len = 1;
    return 0;
}
QZ_S32 close_enc(void*) { return 0; }

TEST_F(MppAvTest, EncoderRegistrationAndChannels) {
    // The payload type 77 links the encoder to the channel attributes below; creating a channel
    // fails until an encoder of that type is registered.
    AENC_ENCODER_S enc{77, 100, "Test", open_enc, encode_frame, close_enc};
    AENC_CHN_ATTR_S attr{77, 10, 1024, nullptr};
    EXPECT_EQ(HI_MPI_AENC_CreateChn(3, &attr), err(HI_ID_AENC, MPP_EN_NOT_SUPPORT)) << "nothing registered";
    QZ_S32 h = -1, h2 = -1;
    ASSERT_EQ(HI_MPI_AENC_RegeisterEncoder(&h, &enc), 0);
    EXPECT_EQ(HI_MPI_AENC_RegeisterEncoder(&h2, &enc), err(HI_ID_AENC, MPP_EN_EXIST));
    ASSERT_EQ(HI_MPI_AENC_CreateChn(3, &attr), 0);
    EXPECT_EQ(HI_MPI_AENC_CreateChn(3, &attr), err(HI_ID_AENC, MPP_EN_EXIST));
    AUDIO_STREAM_S s{};
    EXPECT_EQ(HI_MPI_AENC_GetStream(3, &s, 0), err(HI_ID_AENC, MPP_EN_BUF_EMPTY));

    // Tone from the input through the bound encoder.
    AIO_ATTR_S ai{48000, AUDIO_BIT_WIDTH_16, AIO_MODE_I2S_MASTER, AUDIO_SOUND_MODE_MONO, 0, 30, 1024, 1, 1, 0};
    ASSERT_EQ(HI_MPI_AI_SetPubAttr(0, &ai), 0);
    EXPECT_EQ(HI_MPI_AI_EnableChn(0, 0), err(HI_ID_AI, MPP_EN_NOT_PERM)) << "device off";
    ASSERT_EQ(HI_MPI_AI_Enable(0), 0);
    EXPECT_EQ(HI_MPI_AI_EnableChn(0, 1), err(HI_ID_AI, MPP_EN_INVALID_CHNID)) << "one channel configured";
    ASSERT_EQ(HI_MPI_AI_EnableChn(0, 0), 0);
    MPP_CHN_S src{HI_ID_AI, 0, 0}, dst{HI_ID_AENC, 0, 3};
    ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    // A frame of 1024 samples at 48000 Hz lasts about 21 ms, so a 2000 ms wait leaves ample room
    // for the first one.
    EXPECT_EQ(HI_MPI_AENC_GetStream(3, &s, 2000), 0);
    EXPECT_EQ(s.u32Len, 1u);
    // Differs from the held packet only in its sequence number. The refusal must leave that packet
    // held, since the correct release follows.
    AUDIO_STREAM_S other = s;
    other.u32Seq += 1;
    EXPECT_EQ(HI_MPI_AENC_ReleaseStream(3, &other), err(HI_ID_AENC, MPP_EN_ILLEGAL_PARAM)) << "out of order";
    EXPECT_EQ(HI_MPI_AENC_ReleaseStream(3, &s), 0);
    EXPECT_EQ(HI_MPI_AI_Disable(0), err(HI_ID_AI, MPP_EN_BUSY));
    // The bind goes first, then the source, then the encoder channel; the codec is unregistered
    // only when no channel uses it.
    ASSERT_EQ(HI_MPI_SYS_UnBind(&src, &dst), 0);
    ASSERT_EQ(HI_MPI_AI_DisableChn(0, 0), 0);
    ASSERT_EQ(HI_MPI_AI_Disable(0), 0);
    ASSERT_EQ(HI_MPI_AENC_DestroyChn(3), 0);
    EXPECT_EQ(HI_MPI_AENC_DestroyChn(3), err(HI_ID_AENC, MPP_EN_UNEXIST));
    ASSERT_EQ(HI_MPI_AENC_UnRegisterEncoder(h), 0);
}

QZ_S32 open_dec(void*, void** inst) {
    *inst = nullptr;
    return 0;
}
// Consumes nothing: the channel's buffer only fills.
QZ_S32 decode_none(void*, QZ_U8**, QZ_S32*, QZ_U16*, QZ_U32*, QZ_U32*) { return -1; }
QZ_S32 close_dec(void*) { return 0; }

TEST_F(MppAvTest, DecoderBufferFillsAndRefusesWithoutBlocking) {
    ADEC_DECODER_S dec{78, "Test", open_dec, decode_none, nullptr, close_dec, nullptr};
    QZ_S32 h = -1;
    ASSERT_EQ(HI_MPI_ADEC_RegeisterDecoder(&h, &dec), 0);
    ADEC_CHN_ATTR_S attr{78, 2, ADEC_MODE_STREAM, nullptr};
    ASSERT_EQ(HI_MPI_ADEC_CreateChn(1, &attr), 0);
    std::vector<QZ_U8> data(1000, 0x11);
    AUDIO_STREAM_S s{data.data(), (QZ_U32)data.size(), 0, 0};
    QZ_S32 r = 0;
    int sent = 0;
    // The body is empty because the condition does the sending. A refused packet ends the loop
    // before the increment, so sent counts accepted packets only; the cap of 100 stops the loop if
    // the buffer never refuses.
    for (; sent < 100 && (r = HI_MPI_ADEC_SendStream(1, &s, 0)) == 0; sent++) {
    }
    EXPECT_EQ(r, err(HI_ID_ADEC, MPP_EN_BUF_FULL));
    // The exact capacity is left open: anything from 2 to 99 packets passes.
    EXPECT_GE(sent, 2);
    EXPECT_LT(sent, 100);
    // Claims 1048576 bytes while the buffer is already full. The answer is ILLEGAL_PARAM and not
    // BUF_FULL, so a packet that could never fit is refused at once even when the last argument is
    // 1.
    AUDIO_STREAM_S huge{data.data(), 1u << 20, 0, 0};
    EXPECT_EQ(HI_MPI_ADEC_SendStream(1, &huge, 1), err(HI_ID_ADEC, MPP_EN_ILLEGAL_PARAM));
    ASSERT_EQ(HI_MPI_ADEC_DestroyChn(1), 0);
    ASSERT_EQ(HI_MPI_ADEC_UnRegisterDecoder(h), 0);
}

TEST_F(MppAvTest, FrameBufferDeviceIsAFileUnderTheRoot) {
    const std::string dev = qz_path("/dev/fb0");
    // Opening must not create the file: its presence is what stands for the device.
    EXPECT_LT(qz_fbdev_open(dev.c_str()), 0) << "no device file";
    root.write("/dev/fb0", "");
    int fd = qz_fbdev_open(dev.c_str());
    ASSERT_GE(fd, 0);
    fb_var_screeninfo v{};
    // Starts from the device's own values, so only the fields changed below differ from what it
    // reported.
    ASSERT_EQ(qz_fbdev_ioctl(fd, FBIOGET_VSCREENINFO, &v), 0);
    v.xres = v.xres_virtual = 320;
    v.yres = v.yres_virtual = 240;
    v.bits_per_pixel = 24;
    EXPECT_EQ(qz_fbdev_ioctl(fd, FBIOPUT_VSCREENINFO, &v), -1) << "24 bits per pixel";
    v.bits_per_pixel = 32;
    ASSERT_EQ(qz_fbdev_ioctl(fd, FBIOPUT_VSCREENINFO, &v), 0);
    struct stat st;
    ASSERT_EQ(stat(dev.c_str(), &st), 0);
    // The file was written empty and now holds one whole picture: 320 x 240 pixels of 4 bytes,
    // 307200 bytes.
    EXPECT_EQ(st.st_size, 320 * 240 * 4);
    EXPECT_EQ(qz_fbdev_close(fd), 0);
}

}  // namespace
