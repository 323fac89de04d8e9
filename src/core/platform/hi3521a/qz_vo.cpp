// Display set-up from the stream's picture size, frame rate and interlace
// flag; display channel and HDMI start and stop; picture-tuning values.
#include "core/platform/hi3521a/qz_vo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

namespace {

// Brings up the HDMI output for a stream. Size, frame rate and interlace flag select an output
// timing, and a table turns that into layer size and rate. qz_vo_init configures and enables the
// device and layer; qz_vo_start then adds a channel covering the layer and starts HDMI. No state
// is kept here: the later steps read the timing and layer size back from the SDK, so init must
// come before start. Stop and uninit undo the two in reverse.
constexpr const char* kLog = "core.vo";
constexpr QZ_S32 kVoDev = 0;
constexpr QZ_S32 kVoLayer = 0;

// One video layer per output timing. fps is used for progressive streams and fpsInterlaced for
// interlaced ones.
struct LayerRow {
    QZ_S32 sync;
    QZ_U32 w, h, fps, fpsInterlaced;
};

// Every timing that timing_for can return needs a row here; without one, qz_vo_select_timing
// leaves size and rate as the caller set them. A 720x576 stream takes the 576P50 row: 50 fps when
// progressive, 25 when interlaced.
const LayerRow kLayers[] = {
    {VO_OUTPUT_1080P24, 1920, 1080, 24, 24}, {VO_OUTPUT_1080P25, 1920, 1080, 25, 25},
    {VO_OUTPUT_1080P30, 1920, 1080, 30, 30}, {VO_OUTPUT_1080P50, 1920, 1080, 50, 50},
    {VO_OUTPUT_1080P60, 1920, 1080, 60, 60}, {VO_OUTPUT_1080I50, 1920, 1080, 25, 25},
    {VO_OUTPUT_1080I60, 1920, 1080, 30, 30}, {VO_OUTPUT_720P50, 1280, 720, 50, 50},
    {VO_OUTPUT_720P60, 1280, 720, 60, 60},   {VO_OUTPUT_576P50, 720, 576, 50, 25},
    {VO_OUTPUT_480P60, 720, 480, 60, 30},
};

// Maps the stream to the timings available here, with the 60 Hz one as the usual fallback. 720P at
// 25 or 30 fps becomes 720P60, and 1080P at 15 fps becomes 1080P60.
QZ_S32 timing_for(QZ_PIC_SIZE_E enSize, QZ_U32 fps, bool interlaced) {
    switch (enSize) {
    case QZ_PIC_720P:
        // No 720-line interlaced timing exists; the progressive rows serve.
        return fps == 50 ? VO_OUTPUT_720P50 : VO_OUTPUT_720P60;
    case QZ_PIC_1080P:
        // 25 and 50 both lead to the 50 Hz timing, so it makes no difference whether the caller
        // counts frames or fields. Other rates take the 60 Hz one.
        if (interlaced) return (fps == 50 || fps == 25) ? VO_OUTPUT_1080I50 : VO_OUTPUT_1080I60;
        switch (fps) {
        case 50:
            return VO_OUTPUT_1080P50;
        case 30:
            return VO_OUTPUT_1080P30;
        case 25:
            return VO_OUTPUT_1080P25;
        case 24:
            return VO_OUTPUT_1080P24;
        default:
            return VO_OUTPUT_1080P60;
        }
    case QZ_PIC_720x576:
        return VO_OUTPUT_576P50;
    case QZ_PIC_720x480:
        return VO_OUTPUT_480P60;
    // Picture sizes without a case of their own are shown in a 1080P60 mode, whatever their rate
    // or interlace flag.
    default:
        return VO_OUTPUT_1080P60;
    }
}

}  // namespace

void qz_vo_select_timing(QZ_PIC_SIZE_E enSize, QZ_U32 u32Fps, QZ_U32 u32Interlaced, qz_vo_timing_t* pstTiming) {
    // Only the value 1 means interlaced; any other value is treated as progressive.
    const bool interlaced = u32Interlaced == 1;
    pstTiming->enIntfSync = timing_for(enSize, u32Fps, interlaced);
    for (const auto& r : kLayers) {
        if (r.sync != pstTiming->enIntfSync) continue;
        pstTiming->u32Width = r.w;
        pstTiming->u32Height = r.h;
        // The timing and the layer rate can differ: an interlaced 720x480 stream is output as
        // 480P60 while its layer runs at 30.
        pstTiming->u32FrameRate = interlaced ? r.fpsInterlaced : r.fps;
        return;
    }
}

QZ_S32 qz_vo_hdmi_format(QZ_S32 enIntfSync) {
    switch (enIntfSync) {
    case VO_OUTPUT_PAL:
        return HI_HDMI_VIDEO_FMT_PAL;
    case VO_OUTPUT_NTSC:
        return HI_HDMI_VIDEO_FMT_NTSC;
    case VO_OUTPUT_1080P24:
        return HI_HDMI_VIDEO_FMT_1080P_24;
    case VO_OUTPUT_1080P25:
        return HI_HDMI_VIDEO_FMT_1080P_25;
    case VO_OUTPUT_1080P30:
        return HI_HDMI_VIDEO_FMT_1080P_30;
    case VO_OUTPUT_720P50:
        return HI_HDMI_VIDEO_FMT_720P_50;
    case VO_OUTPUT_720P60:
        return HI_HDMI_VIDEO_FMT_720P_60;
    case VO_OUTPUT_1080I50:
        return HI_HDMI_VIDEO_FMT_1080i_50;
    case VO_OUTPUT_1080I60:
        return HI_HDMI_VIDEO_FMT_1080i_60;
    case VO_OUTPUT_1080P50:
        return HI_HDMI_VIDEO_FMT_1080P_50;
    case VO_OUTPUT_1080P60:
        return HI_HDMI_VIDEO_FMT_1080P_60;
    case VO_OUTPUT_576P50:
        return HI_HDMI_VIDEO_FMT_576P_50;
    case VO_OUTPUT_480P60:
        return HI_HDMI_VIDEO_FMT_480P_60;
    // An unknown timing is logged but still gets a usable format, so the caller has no error value
    // to check.
    default:
        QZ_LOG(kLog, QZ_LOG_ERROR, "not support!!! [%d]", (int)enIntfSync);
        return HI_HDMI_VIDEO_FMT_1080P_60;
    }
}

int qz_readval(const char* szFile, int s32Default) {
    if (szFile == nullptr) return s32Default;
    const std::string path = qz_path(szFile);
    // The files sit in a folder anyone can write: a link is not followed and
    // only a plain file is read (a pipe there would block the display set-up).
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return s32Default;
    struct stat st;
    // Checked on the open descriptor rather than the path, so the file tested is the file read
    // even if the path is replaced in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return s32Default;
    }
    char buf[33];
    memset(buf, 0, sizeof(buf));
    // Reads one byte less than the buffer holds, so the zero fill leaves a terminator for strtol.
    ssize_t n = read(fd, buf, 32);
    close(fd);
    if (n <= 0) return s32Default;
    // Text that does not start with a number gives 0, not the default. Out-of-range numbers are
    // handled below: 150 becomes 100 and -5 becomes 0.
    long v = strtol(buf, nullptr, 10);
    // The display takes 0..100; anything else is pinned to the nearest end.
    return (int)std::clamp(v, 0L, 100L);
}

int qz_vo_init(QZ_U32 u32IntfType, QZ_PIC_SIZE_E enSize, QZ_U32 u32Fps, QZ_U32 u32Interlaced) {
    (void)u32IntfType;
    qz_vo_timing_t t{};
    qz_vo_select_timing(enSize, u32Fps, u32Interlaced, &t);
    QZ_LOG(kLog, QZ_LOG_TRACE, "enSnsSize:%d, sframe:%d, videoInterlaced:%d, stVoPubAttr.enIntfSync:%d", (int)enSize,
           (int)u32Fps, (int)u32Interlaced, (int)t.enIntfSync);
    VO_PUB_ATTR_S pub{};
    pub.u32BgColor = 0;
    pub.enIntfType = VO_INTF_HDMI;
    pub.enIntfSync = t.enIntfSync;
    // The interface and timing are set before the device is enabled, and qz_hdmi_start later reads
    // the same timing back.
    QZ_S32 ret = HI_MPI_VO_SetPubAttr(kVoDev, &pub);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_SetPubAttr failed with %#x!", (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_VO_Enable(kVoDev);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_Enable failed with %#x!", (unsigned)ret);
        return -1;
    }
#if QZ_BUILD_RX
    VO_HDMI_PARAM_S hdmi;
    // Read, change and write back, so the HDMI parameters not named here keep their values.
    if (HI_MPI_VO_GetHdmiParam(kVoDev, &hdmi) == 0) {
        hdmi.stHdmiCsc.enCscMatrix = VO_CSC_MATRIX_IDENTITY;
        HI_MPI_VO_SetHdmiParam(kVoDev, &hdmi);
    }
#endif
    VO_CSC_S csc;
    // Colour tuning is optional: if the current values cannot be read, the layer keeps them and
    // set-up goes on. The files are read at each init, so an edited value takes effect at the next
    // one.
    if (HI_MPI_VO_GetVideoLayerCSC(kVoLayer, &csc) == 0) {
        csc.enCscMatrix = VO_CSC_MATRIX_IDENTITY;
        csc.u32Satuature = (QZ_U32)qz_readval(QZ_TUNE_SAT_FILE, QZ_TUNE_SAT_DEFAULT);
        csc.u32Contrast = (QZ_U32)qz_readval(QZ_TUNE_CONT_FILE, QZ_TUNE_CONT_DEFAULT);
        csc.u32Hue = (QZ_U32)qz_readval(QZ_TUNE_HUE_FILE, QZ_TUNE_HUE_DEFAULT);
        csc.u32Luma = (QZ_U32)qz_readval(QZ_TUNE_LUM_FILE, QZ_TUNE_LUM_DEFAULT);
        HI_MPI_VO_SetVideoLayerCSC(kVoLayer, &csc);
    }
    VO_VIDEO_LAYER_ATTR_S layer{};
    // Display rectangle and image size are the same, both taken from the output timing. A 720x576
    // stream therefore gets a 720x576 layer.
    layer.stDispRect = {0, 0, t.u32Width, t.u32Height};
    layer.stImageSize = {t.u32Width, t.u32Height};
    layer.u32DispFrmRt = t.u32FrameRate;
    layer.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    layer.bDoubleFrame = 0;
    layer.bClusterMode = 0;
    ret = HI_MPI_VO_SetVideoLayerAttr(kVoLayer, &layer);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_SetVideoLayerAttr failed with %#x!", (unsigned)ret);
        // The device is already enabled at this point, so each layer failure switches it off again
        // before returning.
        HI_MPI_VO_Disable(kVoDev);
        return -1;
    }
    ret = HI_MPI_VO_EnableVideoLayer(kVoLayer);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "failed with %#x!", (unsigned)ret);
        HI_MPI_VO_Disable(kVoDev);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

// Layer first, then the device beneath it. Errors are only logged and the result is 0, so a
// caller's teardown can carry on.
int qz_vo_uninit(void) {
    QZ_S32 ret = HI_MPI_VO_DisableVideoLayer(kVoLayer);
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_DisableVideoLayer failed with %#x!", (unsigned)ret);
    ret = HI_MPI_VO_Disable(kVoDev);
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_Disable failed with %#x!", (unsigned)ret);
    return 0;
}

// Takes the format from the timing the device was configured with, so qz_vo_init must have run.
// HDMI is opened and configured while muted, then unmuted and started.
int qz_hdmi_start(void) {
    VO_PUB_ATTR_S pub;
    QZ_S32 ret = HI_MPI_VO_GetPubAttr(kVoDev, &pub);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_GetPubAttr with %#x!", (unsigned)ret);
        return -1;
    }
    const QZ_S32 fmt = qz_vo_hdmi_format(pub.enIntfSync);
    HI_HDMI_INIT_PARA_S init{};
    init.pfnHdmiEventCallback = nullptr;
    init.pCallBackArgs = nullptr;
    init.bForceHdmi = 1;
    ret = HI_MPI_HDMI_Init(&init);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_HDMI_Init failure:%#x", (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_HDMI_Open(HI_HDMI_ID_0);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_HDMI_Open failure:%#x", (unsigned)ret);
        HI_MPI_HDMI_DeInit();
        return -1;
    }
    HI_HDMI_ATTR_S attr{};
    // Becomes true only after the final start call succeeds, so every failure after the open
    // shares the one clean-up below.
    bool ok = false;
    // Muted while the attributes change, so the screen does not show the switch of format.
    HI_MPI_HDMI_SetAVMute(HI_HDMI_ID_0, 1);
    // Existing attributes are loaded first, so fields not assigned below keep the SDK's values.
    if ((ret = HI_MPI_HDMI_GetAttr(HI_HDMI_ID_0, &attr)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_HDMI_GetAttr failure:%#x", (unsigned)ret);
    } else {
        attr.bEnableHdmi = 1;
        attr.bEnableVideo = 1;
        attr.enVideoFmt = fmt;
        attr.enVidOutMode = HI_HDMI_VIDEO_MODE_YCBCR444;
        attr.enDeepColorMode = HI_HDMI_DEEP_COLOR_24BIT;
        attr.bxvYCCMode = 0;
        attr.bEnableAudio = 1;
        attr.enSoundIntf = HI_HDMI_SND_INTERFACE_I2S;
        attr.bIsMultiChannel = 0;
        attr.u8DownSampleParm = 0;
        attr.u8I2SCtlVbit = 0;
        attr.enSampleRate = 48000;
        attr.enBitDepth = HI_HDMI_BIT_DEPTH_16;
        attr.bEnableAviInfoFrame = 1;
        attr.bEnableAudInfoFrame = 1;
        attr.bEnableSpdInfoFrame = 0;
        attr.bEnableMpegInfoFrame = 0;
        attr.bDebugFlag = 0;
        attr.bHDCPEnable = 0;
        attr.b3DEnable = 0;
        if ((ret = HI_MPI_HDMI_SetAttr(HI_HDMI_ID_0, &attr)) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_HDMI_SetAttr failure:%#x", (unsigned)ret);
        } else {
            HI_MPI_HDMI_SetAVMute(HI_HDMI_ID_0, 0);
            if ((ret = HI_MPI_HDMI_Start(HI_HDMI_ID_0)) != 0)
                QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_HDMI_Start failure:%#x", (unsigned)ret);
            else
                ok = true;
        }
    }
    // Close and DeInit mirror Open and Init, which leaves a later qz_hdmi_start free to begin
    // again.
    if (!ok) {
        HI_MPI_HDMI_Close(HI_HDMI_ID_0);
        HI_MPI_HDMI_DeInit();
        return -1;
    }
    return 0;
}

// Runs all three steps whatever each returns, and reports 0 even when one of them was logged as
// failed.
int qz_hdmi_stop(void) {
    QZ_S32 ret = HI_MPI_HDMI_Stop(HI_HDMI_ID_0);
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_HDMI_Stop failure:%#x", (unsigned)ret);
    ret = HI_MPI_HDMI_Close(HI_HDMI_ID_0);
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_HDMI_Close failure:%#x", (unsigned)ret);
    ret = HI_MPI_HDMI_DeInit();
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_HDMI_DeInit failure:%#x", (unsigned)ret);
    return 0;
}

int qz_vo_start(QZ_S32 s32VoLayer, QZ_S32 s32VoChn) {
    VO_VIDEO_LAYER_ATTR_S layer;
    QZ_S32 ret = HI_MPI_VO_GetVideoLayerAttr(s32VoLayer, &layer);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_GetVideoLayerAttr:failed with %#x!", (unsigned)ret);
        return -1;
    }
    VO_CHN_ATTR_S chn{};
    chn.u32Priority = 0;
    // The channel fills the whole layer, using the size qz_vo_init stored there, so layer
    // attributes must be set before this call.
    chn.stRect = {0, 0, layer.stImageSize.u32Width, layer.stImageSize.u32Height};
    chn.bDeflicker = 0;
    ret = HI_MPI_VO_SetChnAttr(s32VoLayer, s32VoChn, &chn);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_SetChnAttr:failed with %#x!", (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_VO_EnableChn(s32VoLayer, s32VoChn);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_EnableChn with %#x!", (unsigned)ret);
        return -1;
    }
    // HDMI starts after the channel is enabled; if it fails, the channel is disabled again so that
    // a retry starts from the same state.
    if (qz_hdmi_start() != 0) {
        HI_MPI_VO_DisableChn(s32VoLayer, s32VoChn);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

int qz_vo_stop(QZ_S32 s32VoLayer, QZ_S32 s32VoChn) {
    // Reverse of the start: the HDMI signal ends before its channel is disabled. Only the channel
    // step decides the result.
    qz_hdmi_stop();
    QZ_S32 ret = HI_MPI_VO_DisableChn(s32VoLayer, s32VoChn);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_DisableChn failed!");
        return -1;
    }
    return 0;
}
