// AAC encoder and decoder for the media SDK's audio encoder and decoder
// modules, registered as external codecs and run on the SoC vendor's AAC
// library. Problems are reported on standard output.
#pragma once

#include "aaclib/aac_lib.h"
#include "mpp/mpp_sdk.h"
#include "util/qz_types.h"

#define QZ_AENC_ERR_ILLEGAL_PARAM ((QZ_S32)0xA0178003u)
#define QZ_AENC_ERR_NULL_PTR ((QZ_S32)0xA0178006u)
#define QZ_AENC_ERR_NOMEM ((QZ_S32)0xA017800Cu)
#define QZ_ADEC_ERR_ILLEGAL_PARAM ((QZ_S32)0xA0188003u)
#define QZ_ADEC_ERR_NOMEM ((QZ_S32)0xA018800Cu)
#define QZ_ADEC_ERR_DECODER ((QZ_S32)0xA0188040u)
#define QZ_ADEC_ERR_NO_SYNC ((QZ_S32)0xA0188041u)

#define QZ_AAC_MAX_FRAME_LEN 1536

// Fixed width: the values come from callers outside this module.
typedef enum : QZ_S32 {
    AAC_TYPE_AACLC = 0,
    AAC_TYPE_EAAC = 1,
    AAC_TYPE_EAACPLUS = 2,
    AAC_TYPE_AACLD = 3,
    AAC_TYPE_AACELD = 4,
    AAC_TYPE_BUTT,
} AAC_TYPE_E;

typedef enum : QZ_S32 {
    AAC_TRANS_TYPE_ADTS = 0,
    AAC_TRANS_TYPE_LOAS = 1,
    AAC_TRANS_TYPE_LATM_MCP1 = 2,
    AAC_TRANS_TYPE_BUTT,
} AAC_TRANS_TYPE_E;

typedef QZ_U32 AAC_BPS_E;  // bit/s

typedef struct {
    AAC_TYPE_E enAACType;
    AAC_BPS_E enBitRate;
    QZ_U32 enSmpRate;    // Hz
    QZ_U32 enBitWidth;   // AUDIO_BIT_WIDTH_*
    QZ_U32 enSoundMode;  // AUDIO_SOUND_MODE_*
    AAC_TRANS_TYPE_E enTransType;
    QZ_S16 s16BandWidth;  // Hz, 0: the encoder's choice
} AENC_ATTR_AAC_S;

typedef struct {
    AAC_TRANS_TYPE_E enTransType;
} ADEC_ATTR_AAC_S;

typedef struct {
    AAC_ENCODER_S* pstAACState;
    AENC_ATTR_AAC_S stAACAttr;
} AENC_AAC_ENCODER_S;

typedef struct {
    HAACDecoder pstAACState;
    ADEC_ATTR_AAC_S stAACAttr;
} ADEC_AAC_DECODER_S;

typedef struct {
    QZ_S32 s32Samplerate;
    QZ_S32 s32BitRate;
    QZ_S32 s32Profile;
    QZ_S32 s32TnsUsed;
    QZ_S32 s32PnsUsed;
} AAC_FRAME_INFO_S;

// Registration of payloads 37 "Aac" and 42 "Aaclc". Done once per process:
// later calls, and a payload the SDK already holds, count as success.
QZ_S32 HI_MPI_AENC_AacInit(void);
QZ_S32 HI_MPI_ADEC_AacInit(void);

// Callbacks the SDK calls on its own threads.
QZ_S32 OpenAACEncoder(void* pEncoderAttr, void** ppEncoder);
QZ_S32 EncodeAACFrm(void* pEncoder, const AUDIO_FRAME_S* pstData, QZ_U8* pu8Outbuf, QZ_U32* pu32OutLen);
QZ_S32 CloseAACEncoder(void* pEncoder);
QZ_S32 OpenAACDecoder(void* pDecoderAttr, void** ppDecoder);
// *pu32OutLen: the output buffer's size in bytes on entry, one channel's
// length on return.
QZ_S32 DecodeAACFrm(void* pDecoder, QZ_U8** ppu8Inbuf, QZ_S32* ps32LeftByte, QZ_U16* pu16Outbuf, QZ_U32* pu32OutLen,
                    QZ_U32* pu32Chns);
QZ_S32 GetAACFrmInfo(void* pDecoder, void* pInfo);
QZ_S32 CloseAACDecoder(void* pDecoder);
QZ_S32 ResetAACDecoder(void* pDecoder);

// Checks.
QZ_S32 AencCheckAACAttr(const AENC_ATTR_AAC_S* pstAttr);
QZ_S32 AdecCheckAACAttr(const ADEC_ATTR_AAC_S* pstAttr);
QZ_S32 AencAACCheckConfig(const AACENC_CONFIG* pstConfig);
QZ_S32 AencCheckAACLCConfig(const AACENC_CONFIG* pstConfig);
QZ_S32 AencCheckEAACConfig(const AACENC_CONFIG* pstConfig);
QZ_S32 AencCheckEAACPLUSConfig(const AACENC_CONFIG* pstConfig);
QZ_S32 AencCheckAACLDConfig(const AACENC_CONFIG* pstConfig);
QZ_S32 AencCheckAACELDConfig(const AACENC_CONFIG* pstConfig);
