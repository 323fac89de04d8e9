// Host stand-in of the SoC media SDK: the calls the platform layer makes,
// with minimal records of our own holding only the fields that layer sets or
// reads. Results are 0 or a negative 32-bit error code (see QZ_MPP_ERR).
#pragma once

#include <cstddef>

#include "util/qz_types.h"

// ---- error codes: 0xA0000000 | module << 16 | level 4 << 13 | code ----
#define QZ_MPP_ERR(mod, code) ((QZ_S32)(0xA0000000u | ((QZ_U32)(mod) << 16) | (4u << 13) | (QZ_U32)(code)))
// Declares the records and calls that set up a video path from capture through the scaler to the
// encoder. Stages are configured one by one and joined with HI_MPI_SYS_Bind; encoded packs are
// then fetched and released by the caller. These codes fill the low 13 bits of an error, below the
// level and the module id: module 6 with code 14 gives 0xA006800E, negative because the top bit is
// set.
enum {
    MPP_EN_INVALID_DEVID = 1,
    MPP_EN_INVALID_CHNID = 2,
    MPP_EN_ILLEGAL_PARAM = 3,
    MPP_EN_EXIST = 4,
    MPP_EN_UNEXIST = 5,
    MPP_EN_NULL_PTR = 6,
    MPP_EN_NOT_CONFIG = 7,
    MPP_EN_NOT_SUPPORT = 8,
    MPP_EN_NOT_PERM = 9,
    MPP_EN_NOMEM = 12,
    MPP_EN_NOBUF = 13,
    MPP_EN_BUF_EMPTY = 14,
    MPP_EN_SYS_NOTREADY = 16,
    MPP_EN_BUSY = 18,
    MPP_EN_TIMEOUT = 20,
};

// ---- module ids ----
typedef enum {
    // These ids serve both as the module field of an error code and as enModId of a bind endpoint,
    // so a changed value alters both.
    HI_ID_SYS = 2,
    HI_ID_VB = 3,
    HI_ID_VDEC = 5,
    HI_ID_VENC = 6,
    HI_ID_VPSS = 7,
    HI_ID_VOU = 15,
    HI_ID_VIU = 16,
} MOD_ID_E;
// Pool users are numbered apart from modules: the decoder is 4 here but 5 in MOD_ID_E, so the two
// must not be swapped.
#define VB_UID_VDEC 4
#define VB_MAX_USER 22
#define VB_MAX_POOLS 256
#define VB_MAX_COMM_POOLS 16

// ---- common ----
#define PT_H264 96
#define PT_H265 265
// Semi-planar means a luma plane followed by one plane of interleaved chroma. Without padding,
// 1920x1080 takes 4147200 bytes in 4:2:2 and 3110400 in 4:2:0, which matters when sizing pool
// blocks.
#define PIXEL_FORMAT_YUV_SEMIPLANAR_422 22
#define PIXEL_FORMAT_YUV_SEMIPLANAR_420 23
#define COMPRESS_MODE_NONE 0
#define COMPRESS_MODE_SEG 1

typedef struct {
    QZ_U32 u32Width;
    QZ_U32 u32Height;
} SIZE_S;

typedef struct {
    QZ_S32 s32X;
    QZ_S32 s32Y;
    QZ_U32 u32Width;
    QZ_U32 u32Height;
} RECT_S;

// Names one end of a bind. The same triple has to be given again to undo it.
typedef struct {
    QZ_S32 enModId;
    QZ_S32 s32DevId;
    QZ_S32 s32ChnId;
} MPP_CHN_S;

// ---- system and video-buffer pools ----
typedef struct {
    // Bytes in one block. A picture has to fit in a single block, so the largest picture decides
    // this; 10 blocks of 3110400 bytes make a pool of 31104000.
    QZ_U32 u32BlkSize;
    QZ_U32 u32BlkCnt;
    // Holds 15 characters plus the terminator.
    char acMmzName[16];
} VB_POOL_CONF_S;

typedef struct {
    // The array below has VB_MAX_COMM_POOLS entries, so a count above 16 would run past it.
    QZ_U32 u32MaxPoolCnt;
    VB_POOL_CONF_S astCommPool[VB_MAX_COMM_POOLS];
} VB_CONF_S;

typedef struct {
    QZ_U32 u32AlignWidth;
} MPP_SYS_CONF_S;

// The SDK's usual order is pool configuration and init first, then system configuration and init;
// shutdown runs the other way round.
QZ_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pstConf);
QZ_S32 HI_MPI_SYS_Init(void);
QZ_S32 HI_MPI_SYS_Exit(void);
// A source may feed several destinations, each added by its own call, while pictures flow only
// from pstSrc to pstDst.
QZ_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* pstSrc, const MPP_CHN_S* pstDst);
QZ_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* pstSrc, const MPP_CHN_S* pstDst);
// Sets the time-stamp clock outright, in microseconds, whereas SyncPts below adjusts a clock
// already running.
QZ_S32 HI_MPI_SYS_InitPtsBase(QZ_U64 u64PtsBase);
QZ_S32 HI_MPI_SYS_SyncPts(QZ_U64 u64PtsBase);

QZ_S32 HI_MPI_VB_SetConf(const VB_CONF_S* pstConf);
QZ_S32 HI_MPI_VB_Init(void);
QZ_S32 HI_MPI_VB_Exit(void);
QZ_S32 HI_MPI_VB_DestroyPool(QZ_U32 u32PoolId);
// Module pools follow the same pattern as common ones: configure for a user id, init, and exit
// with that same id.
QZ_S32 HI_MPI_VB_SetModPoolConf(QZ_U32 enVbUid, const VB_CONF_S* pstConf);
QZ_S32 HI_MPI_VB_InitModCommPool(QZ_U32 enVbUid);
QZ_S32 HI_MPI_VB_ExitModCommPool(QZ_U32 enVbUid);

// ---- video capture ----
#define VI_MODE_BT1120_STANDARD 3
#define VI_WORK_MODE_1Multiplex 0
#define VI_CLK_EDGE_SINGLE_UP 0
#define VI_INPUT_DATA_UVUV 1
#define VI_SCAN_INTERLACED 0
#define VI_SCAN_PROGRESSIVE 1
// Picks the fields taken from an interlaced input: one field of a 1080-line picture has 540 lines,
// both give all 1080.
#define VI_CAPSEL_TOP 0
#define VI_CAPSEL_BOTTOM 1
#define VI_CAPSEL_BOTH 2
#define VI_MAX_DEV 4
#define VI_MAX_CHN 16

// Horizontal values count pixels and vertical ones count lines, as front blanking, active part and
// back blanking. The Vb group describes the second field of an interlaced signal.
typedef struct {
    QZ_U32 u32HsyncHfb, u32HsyncAct, u32HsyncHbb;
    QZ_U32 u32VsyncVfb, u32VsyncVact, u32VsyncVbb;
    QZ_U32 u32VsyncVbfb, u32VsyncVbact, u32VsyncVbbb;
} VI_TIMING_BLANK_S;

typedef struct {
    QZ_S32 enVsync;
    QZ_S32 enVsyncNeg;
    QZ_S32 enHsync;
    QZ_S32 enHsyncNeg;
    QZ_S32 enVsyncValid;
    QZ_S32 enVsyncValidNeg;
    VI_TIMING_BLANK_S stTimingBlank;
} VI_SYNC_CFG_S;

typedef struct {
    QZ_S32 enIntfMode;
    QZ_S32 enWorkMode;
    // One bit mask per component, selecting the data lines that carry it, so luma and chroma can
    // arrive on separate lines.
    QZ_U32 au32CompMask[2];
    QZ_S32 enClkEdge;
    QZ_S32 as32AdChnId[4];
    QZ_S32 enDataSeq;
    VI_SYNC_CFG_S stSynCfg;
    QZ_S32 enDataPath;
    QZ_S32 enInputDataType;
    QZ_S32 bDataRev;
} VI_DEV_ATTR_S;

typedef struct {
    // The part of the input to capture; stDestSize is the size it is delivered in, so the two can
    // differ.
    RECT_S stCapRect;
    SIZE_S stDestSize;
    QZ_S32 enCapSel;
    QZ_S32 enScanMode;
    QZ_S32 enPixFormat;
    QZ_S32 bMirror;
    QZ_S32 bFlip;
    QZ_S32 s32SrcFrameRate;
    QZ_S32 s32DstFrameRate;
} VI_CHN_ATTR_S;

// Attributes go in before the matching enable, and the device comes up before its channels.
// Stopping reverses this: channels first, then the device.
QZ_S32 HI_MPI_VI_SetDevAttr(QZ_S32 ViDev, const VI_DEV_ATTR_S* pstDevAttr);
QZ_S32 HI_MPI_VI_EnableDev(QZ_S32 ViDev);
QZ_S32 HI_MPI_VI_DisableDev(QZ_S32 ViDev);
QZ_S32 HI_MPI_VI_SetChnAttr(QZ_S32 ViChn, const VI_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VI_EnableChn(QZ_S32 ViChn);
QZ_S32 HI_MPI_VI_DisableChn(QZ_S32 ViChn);

// ---- video processing (scaler) ----
#define VPSS_MAX_GRP 16
#define VPSS_MAX_CHN 4
#define VPSS_DIE_MODE_AUTO 0
#define VPSS_DIE_MODE_NODIE 1
#define VPSS_DIE_MODE_DIE 2
#define VPSS_CHN_MODE_AUTO 0
#define VPSS_CHN_MODE_USER 1

typedef struct {
    // Upper bounds for the pictures the group will take, not the size of any one picture.
    QZ_U32 u32MaxW;
    QZ_U32 u32MaxH;
    QZ_S32 enPixFmt;
    QZ_S32 bIeEn;
    QZ_S32 bDciEn;
    QZ_S32 bNrEn;
    QZ_S32 bHistEn;
    QZ_S32 bEsEn;
    QZ_S32 enDieMode;
} VPSS_GRP_ATTR_S;

// Two of the fields here and in the advanced record are left alone by the platform layer, so a
// caller should get the record, change its own fields and set it back; a record filled from
// scratch would overwrite them.
typedef struct {
    QZ_U32 u32Contrast;      // not touched by the platform layer
    QZ_S32 s32ChromaStrength;
    QZ_S32 s32ChromaTfStrength;
    QZ_S32 s32TfStrength;
    QZ_S32 s32SfStrength;
} VPSS_GRP_PARAM_S;

typedef struct {
    QZ_S32 s32MotionDeadZone;
    QZ_S32 s32TfRelaStrengthWeak;
    QZ_S32 s32TfRelaStrengthStrong;
    QZ_S32 s32EdgeDeadZone;
    QZ_S32 s32MotionThresh;  // not touched by the platform layer
} VPSS_NR_ADV_PARAM_S;

typedef struct {
    QZ_S32 bBorderEn;
    QZ_U32 u32TopWidth, u32BottomWidth, u32LeftWidth, u32RightWidth;
    QZ_U32 u32Color;
} VPSS_BORDER_S;

typedef struct {
    QZ_S32 bSpEn;
    QZ_S32 bUVInvert;
    VPSS_BORDER_S stBorder;
} VPSS_CHN_ATTR_S;

// The ratio of the two rates decides how many pictures pass: 60 in and 30 out keeps every second
// one.
typedef struct {
    QZ_S32 s32SrcFrmRate;
    QZ_S32 s32DstFrmRate;
} FRAME_RATE_CTRL_S;

typedef struct {
    // Width and height describe the channel's own output in user mode; in auto mode the size
    // follows from the receiver.
    QZ_S32 enChnMode;
    QZ_U32 u32Width;
    QZ_U32 u32Height;
    QZ_S32 bDouble;  // kept as reported
    FRAME_RATE_CTRL_S stFrameRate;
    QZ_S32 enPixelFormat;
    QZ_S32 enCompressMode;
} VPSS_CHN_MODE_S;

// A group is created before it is configured or started, and is stopped before it is destroyed.
// Creation and start are separate states, and channels are enabled on their own.
QZ_S32 HI_MPI_VPSS_CreateGrp(QZ_S32 VpssGrp, const VPSS_GRP_ATTR_S* pstGrpAttr);
QZ_S32 HI_MPI_VPSS_DestroyGrp(QZ_S32 VpssGrp);
QZ_S32 HI_MPI_VPSS_StartGrp(QZ_S32 VpssGrp);
QZ_S32 HI_MPI_VPSS_StopGrp(QZ_S32 VpssGrp);
QZ_S32 HI_MPI_VPSS_GetGrpParam(QZ_S32 VpssGrp, VPSS_GRP_PARAM_S* pstParam);
QZ_S32 HI_MPI_VPSS_SetGrpParam(QZ_S32 VpssGrp, const VPSS_GRP_PARAM_S* pstParam);
QZ_S32 HI_MPI_VPSS_GetGrpAdvancedParam(QZ_S32 VpssGrp, VPSS_NR_ADV_PARAM_S* pstParam);
QZ_S32 HI_MPI_VPSS_SetGrpAdvancedParam(QZ_S32 VpssGrp, const VPSS_NR_ADV_PARAM_S* pstParam);
QZ_S32 HI_MPI_VPSS_GetChnAttr(QZ_S32 VpssGrp, QZ_S32 VpssChn, VPSS_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VPSS_SetChnAttr(QZ_S32 VpssGrp, QZ_S32 VpssChn, const VPSS_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VPSS_GetChnMode(QZ_S32 VpssGrp, QZ_S32 VpssChn, VPSS_CHN_MODE_S* pstMode);
QZ_S32 HI_MPI_VPSS_SetChnMode(QZ_S32 VpssGrp, QZ_S32 VpssChn, const VPSS_CHN_MODE_S* pstMode);
QZ_S32 HI_MPI_VPSS_EnableChn(QZ_S32 VpssGrp, QZ_S32 VpssChn);
QZ_S32 HI_MPI_VPSS_DisableChn(QZ_S32 VpssGrp, QZ_S32 VpssChn);

// ---- video encoder ----
#define VENC_MAX_CHN 16
// Each H.265 mode is its H.264 counterpart plus 13. No mode is 0, so a zeroed attribute record
// selects none, and the mode must agree with enType.
typedef enum {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR = 2,
    VENC_RC_MODE_H264AVBR = 3,
    VENC_RC_MODE_H265CBR = 14,
    VENC_RC_MODE_H265VBR = 15,
    VENC_RC_MODE_H265AVBR = 16,
} VENC_RC_MODE_E;

typedef struct {
    QZ_U32 enType;  // PT_H264 or PT_H265
    // The maximum is fixed when the channel is created; the picture size below has to stay within
    // it.
    QZ_U32 u32MaxPicWidth;
    QZ_U32 u32MaxPicHeight;
    QZ_U32 u32PicWidth;
    QZ_U32 u32PicHeight;
    QZ_U32 u32BufSize;
    QZ_U32 u32Profile;
    // Nonzero delivers a picture's packs together, zero lets them be fetched pack by pack.
    QZ_S32 bByFrame;
} VENC_ATTR_S;

typedef struct {
    // Distance between key pictures, counted in pictures: 60 at 30 pictures a second means one
    // every 2 seconds.
    QZ_U32 u32Gop;
    QZ_U32 u32StatTime;
    QZ_U32 u32SrcFrmRate;
    QZ_U32 fr32DstFrmRate;
    // In kbit/s: 4000 at 25 pictures a second leaves 20000 bytes for an average picture.
    QZ_U32 u32BitRate;
    QZ_U32 u32FluctuateLevel;
} VENC_ATTR_CBR_S;

typedef struct {
    QZ_U32 u32Gop;
    QZ_U32 u32StatTime;
    QZ_U32 u32SrcFrmRate;
    QZ_U32 fr32DstFrmRate;
    // A ceiling rather than a target. A higher QP means coarser pictures, so u32MaxQp limits how
    // far quality may drop and u32MinQp how many bits an easy scene may take.
    QZ_U32 u32MaxBitRate;
    QZ_U32 u32MaxQp;
    QZ_U32 u32MinQp;
} VENC_ATTR_VBR_S;

typedef struct {
    QZ_U32 u32Gop;
    QZ_U32 u32StatTime;
    QZ_U32 u32SrcFrmRate;
    QZ_U32 fr32DstFrmRate;
    QZ_U32 u32MaxBitRate;
} VENC_ATTR_AVBR_S;

// One block per mode; only the one named by enRcMode is read.
typedef struct {
    QZ_S32 enRcMode;
    VENC_ATTR_CBR_S stH264Cbr;
    VENC_ATTR_VBR_S stH264Vbr;
    VENC_ATTR_AVBR_S stH264Avbr;
    VENC_ATTR_CBR_S stH265Cbr;
    VENC_ATTR_VBR_S stH265Vbr;
    VENC_ATTR_AVBR_S stH265Avbr;
} VENC_RC_ATTR_S;

typedef struct {
    VENC_ATTR_S stVeAttr;
    VENC_RC_ATTR_S stRcAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    // Bounds on the size of a key picture relative to a predicted one; a tight upper bound evens
    // out bursts but costs key-picture quality.
    QZ_U32 u32MinIprop;
    QZ_U32 u32MaxIprop;
    QZ_U32 u32MaxReEncodeTimes;
    QZ_U32 u32MaxQp;
    QZ_U32 u32MinQp;
    QZ_U32 u32MaxIQp;
    QZ_U32 u32MinIQp;
    QZ_U32 u32QualityLevel;
} VENC_PARAM_CBR_S;

typedef struct {
    QZ_S32 s32IPQPDelta;
    // Percentage of the maximum rate at which QP starts to be raised: 90 with a maximum of 8000
    // kbit/s acts from 7200.
    QZ_S32 s32ChangePos;
    QZ_U32 u32MinIprop;
    QZ_U32 u32MaxIprop;
    QZ_U32 u32MinIQP;
} VENC_PARAM_VBR_S;

typedef struct {
    QZ_S32 s32ChangePos;
    QZ_U32 u32MinIprop;
    QZ_U32 u32MaxIprop;
} VENC_PARAM_AVBR_S;

// Again one block per mode, so a change must go into the block of the channel's current mode. The
// member names differ in case between codecs.
typedef struct {
    QZ_U32 u32RowQpDelta;
    QZ_S32 s32FirstFrameStartQp;
    VENC_PARAM_CBR_S stParamH264Cbr;
    VENC_PARAM_VBR_S stParamH264VBR;
    VENC_PARAM_AVBR_S stParamH264AVbr;
    VENC_PARAM_CBR_S stParamH265Cbr;
    VENC_PARAM_VBR_S stParamH265Vbr;
    VENC_PARAM_AVBR_S stParamH265AVbr;
} VENC_RC_PARAM_S;

typedef struct {
    QZ_U8 u8RefreshEnable;
    QZ_U8 u8ISliceEnable;
    // Rows of blocks intra-coded in each picture: 68 rows at 4 per picture are renewed in 17
    // pictures.
    QZ_U32 u32RefreshLineNum;
    QZ_U32 u32ReqIQp;
} VENC_PARAM_INTRA_REFRESH_S;

typedef struct {
    QZ_U32 u32IntraTransMode;
    QZ_U32 u32InterTransMode;
} VENC_PARAM_H264_TRANS_S;

typedef struct {
    QZ_U32 u32LeftPics;
    QZ_U32 u32LeftStreamBytes;
    QZ_U32 u32LeftStreamFrames;
    // Packs in the picture waiting to be fetched. Query this first to size the array passed to
    // GetStream.
    QZ_U32 u32CurPacks;
} VENC_CHN_STAT_S;

typedef struct {
    QZ_U8* pu8Addr;
    QZ_U32 u32Len;
    // The offset is included in u32Len, so a pack of 1000 bytes with offset 64 carries 936 bytes
    // of payload.
    QZ_U32 u32Offset;  // payload starts this far into the pack
    QZ_U64 u64PTS;     // microseconds
    QZ_U32 u32NalType;
    QZ_S32 bFrameEnd;
} VENC_PACK_S;

typedef struct {
    VENC_PACK_S* pstPack;  // caller's array
    // Since the call overwrites the capacity with the count, it has to be set again before each
    // fetch.
    QZ_U32 u32PackCount;   // in: capacity, out: packs written
    QZ_U32 u32Seq;
} VENC_STREAM_S;

// A channel takes pictures only between StartRecvPic and StopRecvPic, and should be stopped before
// it is destroyed.
QZ_S32 HI_MPI_VENC_CreateChn(QZ_S32 VeChn, const VENC_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VENC_DestroyChn(QZ_S32 VeChn);
QZ_S32 HI_MPI_VENC_StartRecvPic(QZ_S32 VeChn);
QZ_S32 HI_MPI_VENC_StopRecvPic(QZ_S32 VeChn);
QZ_S32 HI_MPI_VENC_GetChnAttr(QZ_S32 VeChn, VENC_CHN_ATTR_S* pstAttr);
// Get the current attributes first and change only what is needed, as the whole record is passed
// back.
QZ_S32 HI_MPI_VENC_SetChnAttr(QZ_S32 VeChn, const VENC_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_VENC_GetRcParam(QZ_S32 VeChn, VENC_RC_PARAM_S* pstParam);
QZ_S32 HI_MPI_VENC_SetRcParam(QZ_S32 VeChn, const VENC_RC_PARAM_S* pstParam);
QZ_S32 HI_MPI_VENC_GetChnlPriority(QZ_S32 VeChn, QZ_U32* pu32Priority);
QZ_S32 HI_MPI_VENC_SetChnlPriority(QZ_S32 VeChn, QZ_U32 u32Priority);
QZ_S32 HI_MPI_VENC_GetIntraRefresh(QZ_S32 VeChn, VENC_PARAM_INTRA_REFRESH_S* pstParam);
QZ_S32 HI_MPI_VENC_SetIntraRefresh(QZ_S32 VeChn, const VENC_PARAM_INTRA_REFRESH_S* pstParam);
QZ_S32 HI_MPI_VENC_GetH264Trans(QZ_S32 VeChn, VENC_PARAM_H264_TRANS_S* pstParam);
QZ_S32 HI_MPI_VENC_SetH264Trans(QZ_S32 VeChn, const VENC_PARAM_H264_TRANS_S* pstParam);
// Returns a descriptor to wait on with select or poll, or a negative error code, so one thread can
// watch several channels.
QZ_S32 HI_MPI_VENC_GetFd(QZ_S32 VeChn);
QZ_S32 HI_MPI_VENC_Query(QZ_S32 VeChn, VENC_CHN_STAT_S* pstStat);
// s32MilliSec: -1 waits, 0 returns at once, above 0 waits that long.
QZ_S32 HI_MPI_VENC_GetStream(QZ_S32 VeChn, VENC_STREAM_S* pstStream, QZ_S32 s32MilliSec);
// Give back each fetched stream with its packs unchanged. Packs point into the encoder's buffer,
// so copy the data before this call; streams kept too long leave no room for new pictures.
QZ_S32 HI_MPI_VENC_ReleaseStream(QZ_S32 VeChn, VENC_STREAM_S* pstStream);
// Asks for a key picture outside the normal interval, for instance when a receiver joins midway
// and cannot decode until one arrives.
QZ_S32 HI_MPI_VENC_RequestIDR(QZ_S32 VeChn, QZ_S32 bInstant);

// Receiver video and audio modules.
#include "mpp/mpp_sdk_audio.h"
#include "mpp/mpp_sdk_dec.h"
