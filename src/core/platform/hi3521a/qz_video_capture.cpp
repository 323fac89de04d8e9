// Video capture, scaler groups and channels, and module bindings.
#include "core/platform/hi3521a/qz_video_capture.h"

#include <algorithm>
#include <cstring>

#include "util/log/qz_log.h"

namespace {

// Sets up and tears down the capture, scaling and display path on the HiSilicon media SDK. Frames
// enter from a capture channel or a decoder, pass through a scaler group, and leave by one of its
// channels, for instance to a video output layer; the SDK moves them along the bindings made here.
// Nothing is remembered between calls, so the caller keeps the device, group and channel numbers
// and passes the same ones to tear down. Bring-up goes from device to channel and from group to
// channel, and teardown runs the other way. SDK error codes go only to the log, while callers get
// 0 or a small negative number.
constexpr const char* kLogVi = "codec.vi";
constexpr const char* kLogVpss = "codec.vpss";

// BT.1120 from the HDMI receiver, copied for every device set-up.
const VI_DEV_ATTR_S DEV_ATTR_BT1120_STANDARD_BASE = {
    VI_MODE_BT1120_STANDARD,
    VI_WORK_MODE_1Multiplex,
    {0xFF00, 0x00FF},
    VI_CLK_EDGE_SINGLE_UP,
    {-1, -1, -1, -1},
    VI_INPUT_DATA_UVUV,
    {0, 0, 0, 0, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    0,  // bypass
    0,  // YUV
    1,  // data reversal
};

// Taking const references lets callers pass braced temporaries, although the SDK wants addresses.
// The source comes first and the destination second. The raw SDK code is returned because callers
// judge it differently: the decoder functions accept anything not negative, the others only 0.
int bind(const MPP_CHN_S& src, const MPP_CHN_S& dst) { return HI_MPI_SYS_Bind(&src, &dst); }
int unbind(const MPP_CHN_S& src, const MPP_CHN_S& dst) { return HI_MPI_SYS_UnBind(&src, &dst); }

}  // namespace

// The attributes go in before the device is enabled, so it starts with the BT.1120 layout already
// in force. Channels of this device are started afterwards with qz_vi_start_chnl.
int qz_vi_create(QZ_S32 s32ViDev) {
    VI_DEV_ATTR_S attr = DEV_ATTR_BT1120_STANDARD_BASE;
    QZ_S32 ret = HI_MPI_VI_SetDevAttr(s32ViDev, &attr);
    if (ret != 0) {
        QZ_LOG(kLogVi, QZ_LOG_ERROR, "HI_MPI_VI_SetDevAttr failed with %#x!", (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_VI_EnableDev(s32ViDev);
    if (ret != 0) {
        QZ_LOG(kLogVi, QZ_LOG_ERROR, "HI_MPI_VI_EnableDev failed with %#x!", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogVi, QZ_LOG_TRACE, "Dev[%d]successed!", (int)s32ViDev);
    return 0;
}

// The device number is accepted but ignored, because the SDK calls used here address a capture
// channel by its own number.
int qz_vi_start_chnl(QZ_S32 s32ViDev, QZ_S32 s32ViChn, QZ_U32 u32Width, QZ_U32 u32Height, QZ_U32 u32Interlaced) {
    (void)s32ViDev;
    VI_CHN_ATTR_S attr{};
    // The capture rectangle starts at the origin and the destination has the same size, so nothing
    // is cropped or scaled here; 1920x1080 input stays 1920x1080. Resizing is left to the scaler
    // channels.
    attr.stCapRect = {0, 0, u32Width, u32Height};
    attr.stDestSize = {u32Width, u32Height};
    attr.enCapSel = VI_CAPSEL_BOTH;
    // Only the exact value 1 selects interlaced scanning; 0, 2 or anything else is treated as
    // progressive.
    attr.enScanMode = u32Interlaced == 1 ? VI_SCAN_INTERLACED : VI_SCAN_PROGRESSIVE;
    attr.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    attr.bMirror = 0;
    attr.bFlip = 0;
    // A rate of -1 on both sides turns off frame-rate control, so the channel passes on frames at
    // the input rate.
    attr.s32SrcFrameRate = -1;
    attr.s32DstFrameRate = -1;
    QZ_S32 ret = HI_MPI_VI_SetChnAttr(s32ViChn, &attr);
    if (ret != 0) {
        QZ_LOG(kLogVi, QZ_LOG_ERROR, "HI_MPI_VI_SetChnAttr failed with %#x!", (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_VI_EnableChn(s32ViChn);
    if (ret != 0) {
        QZ_LOG(kLogVi, QZ_LOG_ERROR, "HI_MPI_VI_EnableChn failed with %#x!", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogVi, QZ_LOG_TRACE, "[%d]success", (int)s32ViChn);
    return 0;
}

int qz_vi_stop_chnl(QZ_S32 s32ViDev, QZ_S32 s32ViChn) {
    (void)s32ViDev;
    QZ_S32 ret = HI_MPI_VI_DisableChn(s32ViChn);
    if (ret != 0) {
        QZ_LOG(kLogVi, QZ_LOG_ERROR, "HI_MPI_VI_DisableChn failed with %#x!", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogVi, QZ_LOG_TRACE, "[%d]success", (int)s32ViChn);
    return 0;
}

// Stop the capture channels with qz_vi_stop_chnl first; this call disables only the device and
// does not touch them.
int qz_vi_destroy(QZ_S32 s32ViDev) {
    QZ_S32 ret = HI_MPI_VI_DisableDev(s32ViDev);
    if (ret != 0) {
        QZ_LOG(kLogVi, QZ_LOG_ERROR, "HI_MPI_VI_DisableDev failed with %#x!", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogVi, QZ_LOG_TRACE, "Dev[%d]success", (int)s32ViDev);
    return 0;
}

// Clears the whole structure first, so every group feature not set below stays at zero and callers
// may pass an uninitialised one. Neither pointer is checked; qz_vpss_create_grp rejects a null
// size before calling.
void qz_vpss_fill_grp_attr(const SIZE_S* pstSize, VPSS_GRP_ATTR_S* pstAttr) {
    memset(pstAttr, 0, sizeof(*pstAttr));
    pstAttr->enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
#if QZ_BUILD_RX
    // Decoded streams may come in either orientation up to the larger side.
    QZ_U32 side = (std::max(pstSize->u32Width, pstSize->u32Height) + 15) / 16 * 16;
    // The larger side is rounded up to a multiple of 16 and used for both limits. For 1366x768
    // that is (1366 + 15) / 16 = 86, times 16 = 1376, so the group takes up to 1376x1376 and a
    // 768x1366 stream fits as well.
    pstAttr->u32MaxW = side;
    pstAttr->u32MaxH = side;
    pstAttr->bNrEn = 0;
    pstAttr->enDieMode = VPSS_DIE_MODE_AUTO;
#else
    // In this build the limits are the exact size given, without rounding, so a larger or rotated
    // picture needs a new group. Noise reduction is on and deinterlacing is off.
    pstAttr->u32MaxW = pstSize->u32Width;
    pstAttr->u32MaxH = pstSize->u32Height;
    pstAttr->bNrEn = 1;
    pstAttr->enDieMode = VPSS_DIE_MODE_NODIE;
#endif
}

// Either output may be null, which lets the caller update the two parameter sets in separate
// steps. Without a noise description the fixed defaults apply; with one, every value is taken from
// it, so a field left at 0 is written as 0 and does not fall back to the default. Fields not named
// here keep what the structure already held.
void qz_vpss_apply_noise(const qz_noise_info_t* pstNoise, VPSS_GRP_PARAM_S* pstParam, VPSS_NR_ADV_PARAM_S* pstAdv) {
    if (pstParam != nullptr) {
        pstParam->s32ChromaStrength = pstNoise ? (QZ_S32)pstNoise->nrcfstrength : 4;
        pstParam->s32ChromaTfStrength = pstNoise ? (QZ_S32)pstNoise->nrctfstrength : 6;
        pstParam->s32TfStrength = pstNoise ? (QZ_S32)pstNoise->nrtfstrength : 4;
        pstParam->s32SfStrength = pstNoise ? (QZ_S32)pstNoise->nrsfstrength : 8;
    }
    if (pstAdv != nullptr) {
        pstAdv->s32MotionDeadZone = pstNoise ? (QZ_S32)pstNoise->nrmdz : 20;
        pstAdv->s32TfRelaStrengthWeak = pstNoise ? (QZ_S32)pstNoise->nrwtfrelastrength : 15;
        pstAdv->s32TfRelaStrengthStrong = pstNoise ? (QZ_S32)pstNoise->nrhtfrelastrength : 30;
        pstAdv->s32EdgeDeadZone = pstNoise ? (QZ_S32)pstNoise->nredz : 63;
    }
}

// Creates the group, tunes its noise parameters and starts it. A null pstNoise is allowed and
// selects the defaults, whereas a null pstSize is refused before the SDK is called.
int qz_vpss_create_grp(QZ_S32 s32Grp, const SIZE_S* pstSize, const qz_noise_info_t* pstNoise) {
    if (pstSize == nullptr) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    VPSS_GRP_ATTR_S attr;
    qz_vpss_fill_grp_attr(pstSize, &attr);
    QZ_S32 ret = HI_MPI_VPSS_CreateGrp(s32Grp, &attr);
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_CreateGrp failed with %#x!", (unsigned)ret);
        return -1;
    }
    VPSS_GRP_PARAM_S param;
    VPSS_NR_ADV_PARAM_S adv;
    bool ok = false;
    // Each step runs only if the one before succeeded, and the first failure ends the chain with
    // ok still false. Both parameter sets are read from the SDK before being changed, so settings
    // that qz_vpss_apply_noise leaves alone are written back as they were. Starting comes last,
    // once the tuning is in place.
    if ((ret = HI_MPI_VPSS_GetGrpParam(s32Grp, &param)) != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "failed with %#x!", (unsigned)ret);
    } else if (qz_vpss_apply_noise(pstNoise, &param, nullptr), (ret = HI_MPI_VPSS_SetGrpParam(s32Grp, &param)) != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_SetGrpParam failed with %#x!\n", (unsigned)ret);
    } else if ((ret = HI_MPI_VPSS_GetGrpAdvancedParam(s32Grp, &adv)) != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "failed with %#x!", (unsigned)ret);
    } else if (qz_vpss_apply_noise(pstNoise, nullptr, &adv),
               (ret = HI_MPI_VPSS_SetGrpAdvancedParam(s32Grp, &adv)) != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "failed with %#x!", (unsigned)ret);
    } else if ((ret = HI_MPI_VPSS_StartGrp(s32Grp)) != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_StartGrp failed with %#x", (unsigned)ret);
    } else {
        ok = true;
    }
    // The group already exists here, so any failure after creation must destroy it; otherwise its
    // number would stay taken and a later create would fail. No stop is needed, since starting is
    // the last step that can fail.
    if (!ok) {
        HI_MPI_VPSS_DestroyGrp(s32Grp);
        return -1;
    }
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "succcess!!!");
    return 0;
}

// A failed stop is logged but does not prevent the destroy attempt. The result is 0 in every case,
// so failures can be seen only in the log.
int qz_vpss_destroy_grp(QZ_S32 s32Grp) {
    QZ_S32 ret = HI_MPI_VPSS_StopGrp(s32Grp);
    if (ret != 0) QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_StopGrp failed with %#x", (unsigned)ret);
    ret = HI_MPI_VPSS_DestroyGrp(s32Grp);
    if (ret != 0) QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_DestroyGrp failed with %#x", (unsigned)ret);
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "succcess!!!");
    return 0;
}

// The group must already exist. Attributes and mode are each read, changed and written back, and
// only then is the channel enabled. Failures around the mode return -3 and all others -1, so
// callers should test for non-zero and not for -1 alone.
int qz_vpss_start_chn(QZ_S32 s32Grp, QZ_S32 s32Chn, const SIZE_S* pstSize, QZ_S32 s32SrcFrmRate, QZ_S32 s32DstFrmRate) {
    if (pstSize == nullptr) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    VPSS_CHN_ATTR_S attr;
    QZ_S32 ret = HI_MPI_VPSS_GetChnAttr(s32Grp, s32Chn, &attr);
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_GetChnAttr failed with %#x", (unsigned)ret);
        return -1;
    }
    attr.bSpEn = 0;
    attr.bUVInvert = 0;
    // The border is switched off, so the widths and colour below have no visible effect unless
    // this flag is set.
    attr.stBorder.bBorderEn = 0;
    attr.stBorder.u32TopWidth = 2;
    attr.stBorder.u32BottomWidth = 2;
    attr.stBorder.u32LeftWidth = 2;
    attr.stBorder.u32RightWidth = 2;
    attr.stBorder.u32Color = 0xFFFFFF;
    ret = HI_MPI_VPSS_SetChnAttr(s32Grp, s32Chn, &attr);
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_SetChnAttr failed with %#x", (unsigned)ret);
        return -1;
    }
    VPSS_CHN_MODE_S mode;
    ret = HI_MPI_VPSS_GetChnMode(s32Grp, s32Chn, &mode);
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "get Vpss chn mode failed with %#x", (unsigned)ret);
        return -3;
    }
#if QZ_BUILD_RX
    mode.enChnMode = VPSS_CHN_MODE_AUTO;
#else
    // In user mode the output has the width and height set below, whatever the size of the group's
    // input.
    mode.enChnMode = VPSS_CHN_MODE_USER;
#endif
    mode.u32Width = pstSize->u32Width;
    mode.u32Height = pstSize->u32Height;
    // The pair sets frame dropping by ratio: a source of 60 and a destination of 30 keeps every
    // second frame.
    mode.stFrameRate.s32SrcFrmRate = s32SrcFrmRate;
    mode.stFrameRate.s32DstFrmRate = s32DstFrmRate;
    mode.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    mode.enCompressMode = COMPRESS_MODE_NONE;
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]stChnMode.enChnMode:%d", (int)s32Chn, (int)mode.enChnMode);
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]stChnMode.u32Width:%d", (int)s32Chn, (int)mode.u32Width);
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]stChnMode.u32Height:%d", (int)s32Chn, (int)mode.u32Height);
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]stChnMode.stFrameRate.s32DstFrmRate:%d", (int)s32Chn,
           (int)mode.stFrameRate.s32DstFrmRate);
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]stChnMode.stFrameRate.s32SrcFrmRate:%d", (int)s32Chn,
           (int)mode.stFrameRate.s32SrcFrmRate);
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]stChnMode.enPixelFormat:%d", (int)s32Chn, (int)mode.enPixelFormat);
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]stChnMode.enCompressMode:%d", (int)s32Chn, (int)mode.enCompressMode);
    ret = HI_MPI_VPSS_SetChnMode(s32Grp, s32Chn, &mode);
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "Set Vpss chn mode failed with %#x!", (unsigned)ret);
        return -3;
    }
    ret = HI_MPI_VPSS_EnableChn(s32Grp, s32Chn);
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_EnableChn failed with %#x", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]successed", (int)s32Chn);
    return 0;
}

// Disables this one channel; the group and its other channels keep running until
// qz_vpss_destroy_grp.
int qz_vpss_stop_chn(QZ_S32 s32Grp, QZ_S32 s32Chn) {
    QZ_S32 ret = HI_MPI_VPSS_DisableChn(s32Grp, s32Chn);
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_VPSS_DisableChn failed with %#x", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogVpss, QZ_LOG_TRACE, "[%d]successed", (int)s32Chn);
    return 0;
}

// The parameters name the scaler first, but data flows from capture to scaler, so the capture end
// is passed as the source.
int qz_vpss_bindvi(QZ_S32 s32Grp, QZ_S32 s32VpssChn, QZ_S32 s32ViDev, QZ_S32 s32ViChn) {
    QZ_S32 ret = bind({HI_ID_VIU, s32ViDev, s32ViChn}, {HI_ID_VPSS, s32Grp, s32VpssChn});
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "qz_vpss_bindvi failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

// Needs the same four numbers as the matching qz_vpss_bindvi call, since the SDK identifies a
// binding by both of its ends.
int qz_vpss_unbindvi(QZ_S32 s32Grp, QZ_S32 s32VpssChn, QZ_S32 s32ViDev, QZ_S32 s32ViChn) {
    QZ_S32 ret = unbind({HI_ID_VIU, s32ViDev, s32ViChn}, {HI_ID_VPSS, s32Grp, s32VpssChn});
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "qz_vpss_unbindvi failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

// A decoder feeds the group as a whole, so the device and the scaler channel are fixed at 0.
// Decoder channel 2 into group 1 becomes {VDEC, 0, 2} to {VPSS, 1, 0}.
int qz_vpss_bind_vdec(QZ_S32 s32VdecChn, QZ_S32 s32Grp) {
    QZ_S32 ret = bind({HI_ID_VDEC, 0, s32VdecChn}, {HI_ID_VPSS, s32Grp, 0});
    // The decoder bind reports success with any code that is not negative.
    if (ret < 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_SYS_Bind failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_vpss_unbind_vdec(QZ_S32 s32VdecChn, QZ_S32 s32Grp) {
    QZ_S32 ret = unbind({HI_ID_VDEC, 0, s32VdecChn}, {HI_ID_VPSS, s32Grp, 0});
    // Uses the same sign test as the bind, so a positive code counts as success here too.
    if (ret < 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_SYS_UnBind failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

// Here the scaler is the source, and its channel number matters because each channel has its own
// output size and frame rate. The destination is a channel on a video output layer.
int qz_vpss_bind_vo(QZ_S32 s32Grp, QZ_S32 s32VpssChn, QZ_S32 s32VoLayer, QZ_S32 s32VoChn) {
    QZ_S32 ret = bind({HI_ID_VPSS, s32Grp, s32VpssChn}, {HI_ID_VOU, s32VoLayer, s32VoChn});
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_SYS_Bind:failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_vpss_unbind_vo(QZ_S32 s32Grp, QZ_S32 s32VpssChn, QZ_S32 s32VoLayer, QZ_S32 s32VoChn) {
    QZ_S32 ret = unbind({HI_ID_VPSS, s32Grp, s32VpssChn}, {HI_ID_VOU, s32VoLayer, s32VoChn});
    if (ret != 0) {
        QZ_LOG(kLogVpss, QZ_LOG_ERROR, "HI_MPI_SYS_UnBind:failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}
