// Video decoder channel: creation with the receiver's parameters, stream
// reception on and off, destruction.
#include "core/platform/hi3521a/qz_vdec.h"

#include <cstdio>
#include <cstring>

#include "util/log/qz_log.h"

namespace {
// Manages the life of a decoder channel: qz_vdec_init creates and tunes it, qz_vdec_start and
// qz_vdec_stop switch stream reception, and qz_vdec_uninit destroys it, in that order. The channel
// number is the only link between the calls, as no state is kept here. Stream data does not pass
// through this code.
constexpr const char* kLog = "core.vdec";
}

void qz_vdec_fill_attr(QZ_U32 u32Width, QZ_U32 u32Height, QZ_VID_TYPE_E enPayLoad, VDEC_CHN_ATTR_S* pstAttr) {
    memset(pstAttr, 0, sizeof(*pstAttr));
    const bool h265 = enPayLoad == EM_VID_H265;
    pstAttr->enType = h265 ? PT_H265 : PT_H264;
    // Three bytes a pixel for the stream buffer: 1920x1080 gives 6220800 bytes.
    pstAttr->u32BufSize = u32Width * u32Height * 3;
    pstAttr->u32Priority = 5;
    pstAttr->u32PicWidth = u32Width;
    pstAttr->u32PicHeight = u32Height;
    pstAttr->stVdecVideoAttr.u32RefFrameNum = 2;
    // In frame mode the sender must hand over one complete picture at a time; stream mode lets the
    // decoder find the picture limits itself. H.264 callers therefore have to keep to whole
    // pictures.
    pstAttr->stVdecVideoAttr.enMode = h265 ? VIDEO_MODE_STREAM : VIDEO_MODE_FRAME;
    pstAttr->stVdecVideoAttr.bTemporalMvpEnable = h265 ? 1 : 0;
}

int qz_vdec_init(QZ_S32 s32Chn, QZ_U32 u32Width, QZ_U32 u32Height, QZ_VID_TYPE_E enPayLoad) {
    VDEC_CHN_ATTR_S attr;
    qz_vdec_fill_attr(u32Width, u32Height, enPayLoad, &attr);
    QZ_S32 ret = HI_MPI_VDEC_CreateChn(s32Chn, &attr);
    if (ret < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VDEC_CreateChn error: %#x!", (unsigned)ret);
        return -1;
    }
    VDEC_CHN_PARAM_S param;
    // The current parameters are read first so that the fields not set below keep the decoder's
    // own values.
    ret = HI_MPI_VDEC_GetChnParam(s32Chn, &param);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VDEC_GetChnParam error: %#x!", (unsigned)ret);
        // The channel exists: leave nothing behind for the next init.
        HI_MPI_VDEC_DestroyChn(s32Chn);
        return -1;
    }
    printf("s32DisplayFrameNum:%d , s32ChanErrThr:%d enVideoFormat:%d V:%d \n", (int)param.s32DisplayFrameNum,
           (int)param.s32ChanErrThr, (int)param.enVideoFormat, (int)param.enCompressMode);
    param.s32DisplayFrameNum = 2;
    param.s32ChanErrThr = 100;
    param.enVideoFormat = VIDEO_FORMAT_LINEAR;
    param.enCompressMode = COMPRESS_MODE_NONE;
    ret = HI_MPI_VDEC_SetChnParam(s32Chn, &param);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VDEC_SetChnParam error: %#x!", (unsigned)ret);
        HI_MPI_VDEC_DestroyChn(s32Chn);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

int qz_vdec_start(QZ_S32 s32Chn) {
    QZ_S32 ret = HI_MPI_VDEC_StartRecvStream(s32Chn);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VDEC_StartRecvStream error: %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_vdec_stop(QZ_S32 s32Chn) {
    QZ_S32 ret = HI_MPI_VDEC_StopRecvStream(s32Chn);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VDEC_StopRecvStream error: %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_vdec_uninit(QZ_S32 s32Chn) {
    QZ_S32 ret = HI_MPI_VDEC_DestroyChn(s32Chn);
    // A failure is logged but not reported, so the caller's teardown carries on.
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VDEC_DestroyChn error: %#x!", (unsigned)ret);
    return 0;
}
