// Host stand-in of the SoC media SDK, receiver video: decoder channels,
// display (VO), the HDMI transmitter and the frame-buffer device. Included
// by mpp_sdk.h; records hold only what the platform layer sets or reads.
#pragma once

#include "util/qz_types.h"

#define MPP_EN_BUF_FULL 15
#define HI_ID_HDMI 25

// ---- video decoder ----
#define VDEC_MAX_CHN 16
#define VIDEO_MODE_STREAM 0  // data may arrive in any pieces
#define VIDEO_MODE_FRAME 1   // one whole access unit per send
#define VIDEO_FORMAT_LINEAR 0
#define VIDEO_FORMAT_TILE 1

typedef struct {
    QZ_U32 u32RefFrameNum;
    QZ_S32 enMode;  // VIDEO_MODE_*
    QZ_S32 bTemporalMvpEnable;
} VDEC_ATTR_VIDEO_S;

typedef struct {
    QZ_U32 enType;  // PT_H264 or PT_H265
    QZ_U32 u32BufSize;
    QZ_U32 u32Priority;
    QZ_U32 u32PicWidth;
    QZ_U32 u32PicHeight;
    VDEC_ATTR_VIDEO_S stVdecVideoAttr;
} VDEC_CHN_ATTR_S;

typedef struct {
    QZ_S32 s32DisplayFrameNum;
    QZ_S32 s32ChanErrThr;
    QZ_S32 enVideoFormat;
    QZ_S32 enCompressMode;
} VDEC_CHN_PARAM_S;

typedef struct {
    QZ_U8* pu8Addr;
    QZ_U32 u32Len;
    QZ_U64 u64PTS;
    QZ_S32 bEndOfFrame;
    QZ_S32 bEndOfStream;
} VDEC_STREAM_S;

typedef struct {
    QZ_U32 u32LeftStreamBytes;
    QZ_U32 u32LeftStreamFrames;  // sent, not yet decoded
    QZ_U32 u32LeftPics;          // decoded, not yet taken by the next module
    QZ_U32 u32RecvStreamFrames;
    QZ_U32 u32DecodeStreamFrames;
    QZ_S32 bStartRecvStream;
} VDEC_CHN_STAT_S;

QZ_S32 HI_MPI_VDEC_CreateChn(QZ_S32 VdChn, const VDEC_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VDEC_DestroyChn(QZ_S32 VdChn);
QZ_S32 HI_MPI_VDEC_GetChnParam(QZ_S32 VdChn, VDEC_CHN_PARAM_S* pstParam);
QZ_S32 HI_MPI_VDEC_SetChnParam(QZ_S32 VdChn, const VDEC_CHN_PARAM_S* pstParam);
QZ_S32 HI_MPI_VDEC_StartRecvStream(QZ_S32 VdChn);
QZ_S32 HI_MPI_VDEC_StopRecvStream(QZ_S32 VdChn);
// s32MilliSec: -1 waits for room, 0 returns at once, above 0 waits that
// long; a full input gives MPP_EN_BUF_FULL. A stop or destroy wakes a
// waiting send, which then fails.
QZ_S32 HI_MPI_VDEC_SendStream(QZ_S32 VdChn, const VDEC_STREAM_S* pstStream, QZ_S32 s32MilliSec);
QZ_S32 HI_MPI_VDEC_Query(QZ_S32 VdChn, VDEC_CHN_STAT_S* pstStat);

// ---- display ----
#define VO_MAX_DEV 2
#define VO_MAX_LAYER 2
#define VO_MAX_CHN 16
#define VO_INTF_HDMI 0x20

typedef enum {
    VO_OUTPUT_PAL = 0,
    VO_OUTPUT_NTSC = 1,
    VO_OUTPUT_1080P24 = 2,
    VO_OUTPUT_1080P25 = 3,
    VO_OUTPUT_1080P30 = 4,
    VO_OUTPUT_720P50 = 5,
    VO_OUTPUT_720P60 = 6,
    VO_OUTPUT_1080I50 = 7,
    VO_OUTPUT_1080I60 = 8,
    VO_OUTPUT_1080P50 = 9,
    VO_OUTPUT_1080P60 = 10,
    VO_OUTPUT_576P50 = 11,
    VO_OUTPUT_480P60 = 12,
    VO_OUTPUT_800x600_60 = 13,
    VO_OUTPUT_USER = 14,
} VO_INTF_SYNC_E;

#define VO_CSC_MATRIX_IDENTITY 0
#define VO_CSC_MATRIX_BT601_TO_BT709 1

typedef struct {
    QZ_U32 u32BgColor;
    QZ_U32 enIntfType;
    QZ_S32 enIntfSync;
} VO_PUB_ATTR_S;

typedef struct {
    QZ_S32 enCscMatrix;
    QZ_U32 u32Luma;
    QZ_U32 u32Contrast;
    QZ_U32 u32Hue;
    QZ_U32 u32Satuature;
} VO_CSC_S;

typedef struct {
    VO_CSC_S stHdmiCsc;
} VO_HDMI_PARAM_S;

typedef struct {
    RECT_S stDispRect;
    SIZE_S stImageSize;
    QZ_U32 u32DispFrmRt;
    QZ_S32 enPixFormat;
    QZ_S32 bDoubleFrame;
    QZ_S32 bClusterMode;
} VO_VIDEO_LAYER_ATTR_S;

typedef struct {
    QZ_U32 u32Priority;
    RECT_S stRect;
    QZ_S32 bDeflicker;
} VO_CHN_ATTR_S;

QZ_S32 HI_MPI_VO_SetPubAttr(QZ_S32 VoDev, const VO_PUB_ATTR_S* pstPubAttr);
QZ_S32 HI_MPI_VO_GetPubAttr(QZ_S32 VoDev, VO_PUB_ATTR_S* pstPubAttr);
QZ_S32 HI_MPI_VO_Enable(QZ_S32 VoDev);
QZ_S32 HI_MPI_VO_Disable(QZ_S32 VoDev);
QZ_S32 HI_MPI_VO_GetHdmiParam(QZ_S32 VoDev, VO_HDMI_PARAM_S* pstParam);
QZ_S32 HI_MPI_VO_SetHdmiParam(QZ_S32 VoDev, const VO_HDMI_PARAM_S* pstParam);
QZ_S32 HI_MPI_VO_GetVideoLayerCSC(QZ_S32 VoLayer, VO_CSC_S* pstCsc);
QZ_S32 HI_MPI_VO_SetVideoLayerCSC(QZ_S32 VoLayer, const VO_CSC_S* pstCsc);
QZ_S32 HI_MPI_VO_SetVideoLayerAttr(QZ_S32 VoLayer, const VO_VIDEO_LAYER_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VO_GetVideoLayerAttr(QZ_S32 VoLayer, VO_VIDEO_LAYER_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VO_EnableVideoLayer(QZ_S32 VoLayer);
QZ_S32 HI_MPI_VO_DisableVideoLayer(QZ_S32 VoLayer);
QZ_S32 HI_MPI_VO_SetChnAttr(QZ_S32 VoLayer, QZ_S32 VoChn, const VO_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VO_EnableChn(QZ_S32 VoLayer, QZ_S32 VoChn);
QZ_S32 HI_MPI_VO_DisableChn(QZ_S32 VoLayer, QZ_S32 VoChn);

// ---- HDMI transmitter ----
#define HI_HDMI_ID_0 0
typedef enum {
    HI_HDMI_VIDEO_FMT_1080P_60 = 0,
    HI_HDMI_VIDEO_FMT_1080P_50 = 1,
    HI_HDMI_VIDEO_FMT_1080P_30 = 2,
    HI_HDMI_VIDEO_FMT_1080P_25 = 3,
    HI_HDMI_VIDEO_FMT_1080P_24 = 4,
    HI_HDMI_VIDEO_FMT_1080i_60 = 5,
    HI_HDMI_VIDEO_FMT_1080i_50 = 6,
    HI_HDMI_VIDEO_FMT_720P_60 = 7,
    HI_HDMI_VIDEO_FMT_720P_50 = 8,
    HI_HDMI_VIDEO_FMT_576P_50 = 9,
    HI_HDMI_VIDEO_FMT_480P_60 = 10,
    HI_HDMI_VIDEO_FMT_PAL = 11,
    HI_HDMI_VIDEO_FMT_NTSC = 12,
} HI_HDMI_VIDEO_FMT_E;
#define HI_HDMI_VIDEO_MODE_YCBCR444 2
#define HI_HDMI_DEEP_COLOR_24BIT 0
#define HI_HDMI_SND_INTERFACE_I2S 0
#define HI_HDMI_BIT_DEPTH_16 16

typedef struct {
    void* pfnHdmiEventCallback;
    void* pCallBackArgs;
    QZ_S32 bForceHdmi;
} HI_HDMI_INIT_PARA_S;

typedef struct {
    QZ_S32 bEnableHdmi;
    QZ_S32 bEnableVideo;
    QZ_S32 enVideoFmt;
    QZ_S32 enVidOutMode;
    QZ_S32 enDeepColorMode;
    QZ_S32 bxvYCCMode;
    QZ_S32 bEnableAudio;
    QZ_S32 enSoundIntf;
    QZ_S32 bIsMultiChannel;
    QZ_U32 enSampleRate;  // Hz
    QZ_U32 u8DownSampleParm;
    QZ_U32 enBitDepth;
    QZ_U32 u8I2SCtlVbit;
    QZ_S32 bEnableAviInfoFrame;
    QZ_S32 bEnableAudInfoFrame;
    QZ_S32 bEnableSpdInfoFrame;
    QZ_S32 bEnableMpegInfoFrame;
    QZ_S32 bDebugFlag;
    QZ_S32 bHDCPEnable;
    QZ_S32 b3DEnable;
} HI_HDMI_ATTR_S;

QZ_S32 HI_MPI_HDMI_Init(const HI_HDMI_INIT_PARA_S* pstInit);
QZ_S32 HI_MPI_HDMI_DeInit(void);
QZ_S32 HI_MPI_HDMI_Open(QZ_S32 enHdmi);
QZ_S32 HI_MPI_HDMI_Close(QZ_S32 enHdmi);
QZ_S32 HI_MPI_HDMI_SetAVMute(QZ_S32 enHdmi, QZ_S32 bAvMute);
QZ_S32 HI_MPI_HDMI_GetAttr(QZ_S32 enHdmi, HI_HDMI_ATTR_S* pstAttr);
QZ_S32 HI_MPI_HDMI_SetAttr(QZ_S32 enHdmi, const HI_HDMI_ATTR_S* pstAttr);
QZ_S32 HI_MPI_HDMI_Start(QZ_S32 enHdmi);
QZ_S32 HI_MPI_HDMI_Stop(QZ_S32 enHdmi);

// ---- frame buffer device ----
// The Linux frame-buffer calls (open, FBIOGET/FBIOPUT_VSCREENINFO, close)
// reach the device through these; the host implements them over a file at
// the device's path under the unit root. szPath is already resolved.
int qz_fbdev_open(const char* szPath);
int qz_fbdev_ioctl(int fd, unsigned long ulRequest, void* pArg);
int qz_fbdev_close(int fd);
