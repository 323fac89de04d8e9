// Host stand-in of the SoC vendor's AAC library: AAC-LC encoding with ADTS
// framing and ADTS decoding, over FFmpeg's native AAC codec. Other AAC
// formats and transports are refused with an error. Include as
// "aaclib/aac_lib.h".
#pragma once

#include "util/qz_types.h"

// Results of the library calls.
#define ERR_AAC_NONE 0
#define ERR_AAC_INDATA_UNDERFLOW (-1)  // not a whole frame in the input yet
#define ERR_AAC_NULL_POINTER (-2)
#define ERR_AAC_INVALID_ADTS_HEADER (-3)
#define ERR_AAC_UNSUPPORTED (-4)  // format, profile, channel layout or rate
#define ERR_AAC_OUTBUF_TOO_SMALL (-5)
#define ERR_AAC_DECODE (-6)
#define ERR_AAC_INVALID_CONFIG (-7)
#define ERR_AAC_NO_MEMORY (-8)

// Longest ADTS frame the encoder writes (header included).
#define AAC_MAX_FRAME_BYTES 1536
#define AAC_ADTS_HEADER_BYTES 7

typedef enum : QZ_S32 { AU_QualityExcellent = 0, AU_QualityHigh = 1, AU_QualityMedium = 2, AU_QualityLow = 3 } AuQuality;
typedef enum : QZ_S32 { AACLC = 0, EAAC = 1, EAACPLUS = 2, AACLD = 3, AACELD = 4 } AuEncoderFormat;
typedef enum : QZ_S32 { AACENC_ADTS = 0, AACENC_LOAS = 1, AACENC_LATM_MCP1 = 2 } AACENC_TRANS_TYPE;

typedef struct {
    AuQuality quality;
    AuEncoderFormat coderFormat;
    QZ_S16 bitsPerSample;
    QZ_S32 sampleRate;  // Hz
    QZ_S32 bitRate;     // bit/s
    QZ_S16 nChannelsIn;
    QZ_S16 nChannelsOut;
    QZ_S16 bandWidth;  // Hz, 0: the encoder's choice
    AACENC_TRANS_TYPE transtype;
} AACENC_CONFIG;

typedef struct AAC_ENCODER_S AAC_ENCODER_S;

int AACInitDefaultConfig(AACENC_CONFIG* pstConfig);
// 0 and a handle, or an error.
int AACEncoderOpen(AAC_ENCODER_S** ppEncoder, const AACENC_CONFIG* pstConfig);
// One frame of 1024 interleaved 16-bit samples per channel; writes at most
// AAC_MAX_FRAME_BYTES. The first call gives 0 bytes (the encoder primes).
int AACEncoderFrame(AAC_ENCODER_S* pEncoder, QZ_S16* ps16Input, QZ_U8* pu8Output, QZ_S32* ps32OutBytes);
int AACEncoderClose(AAC_ENCODER_S* pEncoder);

typedef void* HAACDecoder;

typedef struct {
    QZ_S32 bitRate;
    QZ_S32 nChans;
    QZ_S32 sampRateCore;
    QZ_S32 sampRateOut;
    QZ_S32 bitsPerSample;
    QZ_S32 outputSamps;  // all channels
    QZ_S32 profile;      // 1: AAC-LC
    QZ_S32 tnsUsed;
    QZ_S32 pnsUsed;
} AACFrameInfo;

// NULL for a transport other than ADTS or when out of memory.
HAACDecoder AACInitDecoder(AACENC_TRANS_TYPE enTransType);
// Moves the input to the next ADTS header and returns how far it moved, or
// a negative result with the input moved past every byte that cannot start
// one.
int AACDecodeFindSyncHeader(HAACDecoder hDecoder, QZ_U8** ppu8Input, QZ_S32* ps32BytesLeft);
// Decodes the frame at the input into interleaved 16-bit samples, at most
// s32OutSamples of them (all channels). A whole frame is consumed also when
// it is refused; an incomplete one is left in place (underflow).
int AACDecodeFrame(HAACDecoder hDecoder, QZ_U8** ppu8Input, QZ_S32* ps32BytesLeft, QZ_S16* ps16Output,
                   QZ_S32 s32OutSamples);
void AACGetLastFrameInfo(HAACDecoder hDecoder, AACFrameInfo* pstInfo);
void AACFreeDecoder(HAACDecoder hDecoder);

// ADTS header fields (for tests and the decoder's own checks).
typedef struct {
    QZ_U32 u32Profile;     // audio object type - 1 (1: LC)
    QZ_U32 u32RateIndex;   // sampling frequency index
    QZ_U32 u32Channels;    // channel configuration
    QZ_U32 u32FrameBytes;  // header included
    QZ_U32 u32HeaderBytes;
    QZ_U32 u32RawBlocks;   // raw data blocks in the frame
} qz_adts_header_t;
// 0 when the 7 bytes at p are a well-formed ADTS header.
int qz_adts_parse(const QZ_U8* p, QZ_U32 u32Len, qz_adts_header_t* pstHeader);
void qz_adts_pack(const qz_adts_header_t* pstHeader, QZ_U8 au8Out[AAC_ADTS_HEADER_BYTES]);
// Sampling frequency index of a rate, -1 when it has none.
int qz_adts_rate_index(QZ_U32 u32Rate);
QZ_U32 qz_adts_index_rate(QZ_U32 u32Index);
