// Host stand-in of the SoC media SDK, audio: input (AI), output (AO), the
// encoder and decoder modules (AENC, ADEC) with their registration of
// external codecs. Included by mpp_sdk.h.
#pragma once

#include "util/qz_types.h"

#define HI_ID_AI 21
#define HI_ID_AO 22
#define HI_ID_AENC 23
#define HI_ID_ADEC 24

#define PT_AAC 37
#define PT_AACLC 42

#define AUDIO_BIT_WIDTH_8 0
#define AUDIO_BIT_WIDTH_16 1
#define AUDIO_BIT_WIDTH_24 2
#define AUDIO_SOUND_MODE_MONO 0
#define AUDIO_SOUND_MODE_STEREO 1
#define AIO_MODE_I2S_MASTER 0
#define AIO_MODE_I2S_SLAVE 1
#define AUDIO_SAMPLE_RATE_48000 48000

#define AIO_MAX_DEV 4
#define AIO_MAX_CHN 16
#define AENC_MAX_CHN 32
#define ADEC_MAX_CHN 32
#define MAX_AUDIO_FRAME_LEN 4096  // samples per channel
#define MAX_ENCODER_NAME_LEN 17

typedef struct {
    QZ_U32 enSamplerate;  // Hz
    QZ_U32 enBitwidth;    // AUDIO_BIT_WIDTH_*
    QZ_U32 enWorkmode;    // AIO_MODE_*
    QZ_U32 enSoundmode;   // AUDIO_SOUND_MODE_*
    QZ_U32 u32EXFlag;
    QZ_U32 u32FrmNum;
    QZ_U32 u32PtNumPerFrm;
    QZ_U32 u32ChnCnt;
    QZ_U32 u32ClkChnCnt;
    QZ_U32 u32ClkSel;
} AIO_ATTR_S;

// One frame of samples; each channel has its own buffer. u32Len is the
// length of one channel's buffer in bytes.
typedef struct {
    QZ_U32 enBitwidth;
    QZ_U32 enSoundmode;
    void* pVirAddr[2];
    QZ_U32 u32Len;
    QZ_U64 u64TimeStamp;  // microseconds
    QZ_U32 u32Seq;
} AUDIO_FRAME_S;

typedef struct {
    QZ_U8* pStream;
    QZ_U32 u32Len;
    QZ_U64 u64TimeStamp;
    QZ_U32 u32Seq;
} AUDIO_STREAM_S;

QZ_S32 HI_MPI_AI_SetPubAttr(QZ_S32 AiDev, const AIO_ATTR_S* pstAttr);
QZ_S32 HI_MPI_AI_Enable(QZ_S32 AiDev);
QZ_S32 HI_MPI_AI_Disable(QZ_S32 AiDev);
QZ_S32 HI_MPI_AI_EnableChn(QZ_S32 AiDev, QZ_S32 AiChn);
QZ_S32 HI_MPI_AI_DisableChn(QZ_S32 AiDev, QZ_S32 AiChn);

QZ_S32 HI_MPI_AO_SetPubAttr(QZ_S32 AoDev, const AIO_ATTR_S* pstAttr);
QZ_S32 HI_MPI_AO_Enable(QZ_S32 AoDev);
QZ_S32 HI_MPI_AO_Disable(QZ_S32 AoDev);
QZ_S32 HI_MPI_AO_EnableChn(QZ_S32 AoDev, QZ_S32 AoChn);
QZ_S32 HI_MPI_AO_DisableChn(QZ_S32 AoDev, QZ_S32 AoChn);

// ---- encoder ----
typedef struct {
    QZ_S32 enType;  // payload type
    QZ_U32 u32MaxFrmLen;
    char aszName[MAX_ENCODER_NAME_LEN];
    QZ_S32 (*pfnOpenEncoder)(void* pEncoderAttr, void** ppEncoder);
    QZ_S32 (*pfnEncodeFrm)(void* pEncoder, const AUDIO_FRAME_S* pstData, QZ_U8* pu8Outbuf, QZ_U32* pu32OutLen);
    QZ_S32 (*pfnCloseEncoder)(void* pEncoder);
} AENC_ENCODER_S;

typedef struct {
    QZ_S32 enType;
    QZ_U32 u32BufSize;  // encoded frames the channel holds
    QZ_U32 u32PtNumPerFrm;
    void* pValue;  // the registered encoder's attributes
} AENC_CHN_ATTR_S;

// A payload type is registered once; a second registration gives
// MPP_EN_EXIST.
QZ_S32 HI_MPI_AENC_RegeisterEncoder(QZ_S32* ps32Handle, const AENC_ENCODER_S* pstEncoder);
QZ_S32 HI_MPI_AENC_UnRegisterEncoder(QZ_S32 s32Handle);
QZ_S32 HI_MPI_AENC_CreateChn(QZ_S32 AeChn, const AENC_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_AENC_DestroyChn(QZ_S32 AeChn);
QZ_S32 HI_MPI_AENC_GetFd(QZ_S32 AeChn);
QZ_S32 HI_MPI_AENC_GetStream(QZ_S32 AeChn, AUDIO_STREAM_S* pstStream, QZ_S32 s32MilliSec);
QZ_S32 HI_MPI_AENC_ReleaseStream(QZ_S32 AeChn, const AUDIO_STREAM_S* pstStream);

// ---- decoder ----
#define ADEC_MODE_PACK 0
#define ADEC_MODE_STREAM 1

// pfnDecodeFrm: *pu32OutLen holds the output buffer's size in bytes on entry
// and the length of one channel's samples on return; the samples are
// interleaved, *pu32Chns channels.
typedef struct {
    QZ_S32 enType;
    char aszName[MAX_ENCODER_NAME_LEN];
    QZ_S32 (*pfnOpenDecoder)(void* pDecoderAttr, void** ppDecoder);
    QZ_S32 (*pfnDecodeFrm)(void* pDecoder, QZ_U8** ppu8Inbuf, QZ_S32* ps32LeftByte, QZ_U16* pu16Outbuf,
                           QZ_U32* pu32OutLen, QZ_U32* pu32Chns);
    QZ_S32 (*pfnGetFrmInfo)(void* pDecoder, void* pInfo);
    QZ_S32 (*pfnCloseDecoder)(void* pDecoder);
    QZ_S32 (*pfnResetDecoder)(void* pDecoder);
} ADEC_DECODER_S;

typedef struct {
    QZ_S32 enType;
    QZ_U32 u32BufSize;  // frames of input the channel holds
    QZ_S32 enMode;      // ADEC_MODE_*
    void* pValue;
} ADEC_CHN_ATTR_S;

QZ_S32 HI_MPI_ADEC_RegeisterDecoder(QZ_S32* ps32Handle, const ADEC_DECODER_S* pstDecoder);
QZ_S32 HI_MPI_ADEC_UnRegisterDecoder(QZ_S32 s32Handle);
QZ_S32 HI_MPI_ADEC_CreateChn(QZ_S32 AdChn, const ADEC_CHN_ATTR_S* pstAttr);
QZ_S32 HI_MPI_ADEC_DestroyChn(QZ_S32 AdChn);
// bBlock 1 waits for room (a destroy wakes it), 0 gives MPP_EN_BUF_FULL.
QZ_S32 HI_MPI_ADEC_SendStream(QZ_S32 AdChn, const AUDIO_STREAM_S* pstStream, QZ_S32 bBlock);
