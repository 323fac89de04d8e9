// Records that cross from the media platform layer to the media engine: the
// codec description, the encoded-frame record and its callback, picture
// sizes, and the stream-type mappings the pipelines share.
#pragma once

#include <cstdint>

#include "util/qz_types.h"

// The two video values double as indexes into two-entry arrays such as the codec facade's stCtrl.
// Audio is 2 and has an array of its own, where its index is 0. EM_STREAM_BULT is the upper bound
// for range checks.
typedef enum {
    EM_STREAM_VIDEO_1 = 0,  // main video stream
    EM_STREAM_VIDEO_2 = 1,  // sub video stream
    EM_STREAM_AUDIO = 2,
    EM_STREAM_BULT = 3,
} EM_STREAM_TYPE_T;

// The values index the size table in qz_codec_media.cpp and QZ_PIC_BUTT is its length. A new size
// needs the next value, a row at that position and, if inputs may have it, an entry in the match
// order.
typedef enum {
    QZ_PIC_VGA = 0,
    QZ_PIC_XGA = 1,
    QZ_PIC_SXGA = 2,
    QZ_PIC_UXGA = 3,
    QZ_PIC_QXGA = 4,
    QZ_PIC_WSXGA = 5,
    QZ_PIC_720P = 6,
    QZ_PIC_1080P = 7,
    QZ_PIC_800x600 = 8,
    QZ_PIC_720x576 = 9,
    QZ_PIC_720x480 = 10,
    QZ_PIC_1280x800 = 11,
    QZ_PIC_1280x1024 = 12,
    QZ_PIC_1360x768 = 13,
    QZ_PIC_1366x768 = 14,
    QZ_PIC_1440x900 = 15,
    QZ_PIC_1600x900 = 16,
    QZ_PIC_BUTT = 17,
} QZ_PIC_SIZE_E;

typedef enum { EM_VID_H264 = 0, EM_VID_H265 = 1, EM_VID_MJPEG = 2, EM_VID_BULT = 3 } QZ_VID_TYPE_E;
typedef enum { QZ_RATECTRL_CBR = 0, QZ_RATECTRL_VBR = 1, QZ_RATECTRL_AVBR = 2, QZ_RATECTRL_FIXQP = 3 } QZ_RATECTRL_E;
typedef enum {
    QZ_VID_ENCODING_MODE_PAL = 0,
    QZ_VID_ENCODING_MODE_NTSC = 1,
    QZ_VID_ENCODING_MODE_AUTO = 2,
    QZ_VID_ENCODING_MODE_BUTT = 3,
} QZ_VID_NORM_E;
typedef enum {
    EM_SOC_MEDIA_SEND_AUTO = 0,
    EM_SOC_UNICAST_UDP = 1,
    EM_SOC_UNICAST_TCP = 2,
    EM_SOC_MULTICAST = 3,
} QZ_SOC_MEDIA_SENDTYPE_E;
typedef enum { EM_AUD_G711U = 0, EM_AUD_G711A = 1, EM_AUD_AAC = 2, EM_AUD_AACLC = 3 } QZ_AUD_TYPE_E;
typedef enum { QZ_AI_ALG_YOLOV3 = 0, QZ_AI_ALG_MOBILENET_SSD = 1 } QZ_AI_ALG;

// These enumerations lie inside packed records, so a build with short enumerations would shift the
// fields behind them.
static_assert(sizeof(EM_STREAM_TYPE_T) == 4 && sizeof(QZ_PIC_SIZE_E) == 4 && sizeof(QZ_VID_TYPE_E) == 4 &&
                  sizeof(QZ_RATECTRL_E) == 4 && sizeof(QZ_AUD_TYPE_E) == 4,
              "enumerations are 4 bytes");

// Removes padding, so fields can lie at odd offsets: in qz_codec_audio_info_t u32workmode starts
// at byte 5. Access them through the record; a plain pointer to such a field may be misaligned.
#define QZ_PACKED __attribute__((packed))

typedef struct _qz_rc_iqp_info {
    QZ_U32 u32RowQpDelta;
    QZ_S32 s32FirstFrameStartQp;
    QZ_S32 u32MaxIprop;
    QZ_U32 u32MaxReEncodeTimes;
    QZ_U32 u32MaxIQp;
    QZ_U32 u32MinIQp;
    QZ_U32 u32MaxQp;
    QZ_U32 u32MinQp;
    QZ_U32 u32QualityLevel;
    QZ_U8 u8Rsv[32];
} QZ_PACKED qz_rc_iqp_info_t;

typedef struct _qz_venc_refresh {
    QZ_U8 u8RefreshEnable;
    QZ_U8 u8ISliceEnable;
    QZ_U32 u32RefreshLineNum;
    QZ_U32 u32ReqIQp;
    QZ_U8 u8Rsv[32];
} QZ_PACKED qz_venc_refresh_t;

typedef struct _qz_codec_video_info {
    QZ_U32 u32Priority;
    QZ_VID_NORM_E enNorm;
    QZ_VID_TYPE_E enPayLoad;
    QZ_PIC_SIZE_E enSize;
    QZ_RATECTRL_E enRcMode;
    QZ_U32 u32BitRate;  // kbit/s: target (CBR) or maximum (VBR, AVBR)
    QZ_U32 u32SrcFps;
    QZ_U32 u32DstFps;
    QZ_U32 u32Gop;
    QZ_U32 u32VideoInterlaced;
    QZ_U32 u32QualityLevel;
    qz_rc_iqp_info_t stRcIqpInfo;
    qz_venc_refresh_t stVencRefresh;
    QZ_SOC_MEDIA_SENDTYPE_E enAvSendType;
    // Counted in the asserted size. A new field has to take its bytes from here, or the record
    // grows and shifts what follows it in the enclosing records.
    QZ_U8 szRsv[32];
} QZ_PACKED qz_codec_video_info_t;

typedef struct _qz_noise_info {
    QZ_U32 nronoff;
    QZ_U32 nrcfstrength;
    QZ_U32 nrctfstrength;
    QZ_U32 nrtfstrength;
    QZ_U32 nrsfstrength;
    QZ_U32 nrmdz;
    QZ_U32 nrwtfrelastrength;
    QZ_U32 nrhtfrelastrength;
    QZ_U32 nredz;
    QZ_U8 u8Rsv[32];
} QZ_PACKED qz_noise_info_t;

typedef QZ_S32 (*qz_ai_callback)(void* pstResult, void* pUser);

typedef struct _qz_ai_attr {
    QZ_U8 u8AlgType;  // a QZ_AI_ALG value
    QZ_U8 u8Enable;
    QZ_U8 u8TrackEnable;
    QZ_U8 u8BodyDetectEnable;
    QZ_U8 u8BorderEnable;
    QZ_U32 u32Width;
    QZ_U32 u32Height;
    QZ_U16 u16FrameRate;
    qz_ai_callback pfnResultCallBack;
    void* pUser;
    QZ_U8 u8Rsv[32];
} QZ_PACKED qz_ai_attr_t;

typedef struct _qz_video_encode_info {
    qz_codec_video_info_t stVideoInfo[2];  // main, sub
    qz_noise_info_t stNoise;
    qz_ai_attr_t stAiAttr;
    QZ_U8 u8Rsv[32];
} QZ_PACKED qz_video_encode_info_t;

// Go by the types, not the prefixes, when working out offsets: u8EncType takes 4 bytes and
// u8Channel takes 2.
typedef struct _qz_codec_audio_info {
    QZ_AUD_TYPE_E u8EncType;
    QZ_U8 u8BitWidth;
    QZ_U32 u32workmode;
    QZ_U32 u32SampleRate;
    QZ_U16 u8Channel;
    QZ_U32 u32PtNumPerFrm;
    QZ_U32 u32EXFlag;
    QZ_U32 u32FrmNum;
    QZ_U32 u32ChnCnt;
    QZ_U32 u32ClkSel;
    QZ_U8 u8Rsv[32];
} QZ_PACKED qz_codec_audio_info_t;

typedef struct _qz_audio_encode_info {
    qz_codec_audio_info_t stAudioInfo[1];
} QZ_PACKED qz_audio_encode_info_t;

typedef struct _qz_video_decode_info {
    qz_codec_video_info_t stVideoInfo[1];
} QZ_PACKED qz_video_decode_info_t;

typedef struct _qz_audio_decode_info {
    qz_codec_audio_info_t stAudioInfo[1];
} QZ_PACKED qz_audio_decode_info_t;

typedef struct _qz_encode_info {
    qz_video_encode_info_t stVEncInfo;
    qz_audio_encode_info_t stAEncInfo;
} QZ_PACKED qz_encode_info_t;

typedef struct _qz_decode_info {
    qz_video_decode_info_t stVDecInfo;
    qz_audio_decode_info_t stADecInfo;
} QZ_PACKED qz_decode_info_t;

// Bit 0 of u8CodecType: encode (transmitter); else bit 1: decode (receiver).
#define QZ_CODEC_TYPE_ENCODE 0x01
#define QZ_CODEC_TYPE_DECODE 0x02

// Holds both halves side by side, not as a union. qz_interface_codec_init passes on just the half
// that u8CodecType selects; with both bits set (0x03) that is the encode half.
typedef struct _qz_codec_info {
    QZ_U8 u8CodecType;
    qz_encode_info_t stEncInfo;
    qz_decode_info_t stDecInfo;
} QZ_PACKED qz_codec_info_t;

// Holds an address, not the bytes, so a copy of the record still points at the same memory.
typedef struct _qz_pack_info {
    QZ_U8* pu8Addr;
    QZ_U32 u32Len;
} QZ_PACKED qz_pack_info_t;

#define QZ_FRAME_MAX_PACKS 48
#define QZ_FRAME_TYPE_P 0
#define QZ_FRAME_TYPE_KEY 1
#define QZ_FRAME_TYPE_AUDIO 2
// Numbered differently from QZ_VID_TYPE_E: H.265 is 1 there and 2 here, where 1 means AAC. A codec
// type has to be converted, not copied, into this numbering.
#define QZ_FRAME_ENC_H264 0
#define QZ_FRAME_ENC_AAC 1
#define QZ_FRAME_ENC_H265 2

typedef struct _qz_frame_info {
    QZ_U8 u8Tag[2];  // 'G', 'G'
    QZ_U8 u8FrameType;
    QZ_U32 u32FrameLen;
    QZ_U64 u64Pts;   // microseconds
    QZ_U64 u64Pts1;  // media clock ticks
    QZ_U32 u32Seq;
    QZ_U32 u32EncType;
    QZ_U32 u32Fps;
    QZ_U32 u32Resolution;
    QZ_U32 u32Gop;
    QZ_U32 u32GopSeq;
    QZ_U32 u32FrameSeqOfGop;
    // The array takes its full room in each record, whatever u16PackCnt says, and the count lies
    // behind it.
    qz_pack_info_t stPackInfo[QZ_FRAME_MAX_PACKS];
    QZ_U16 u16PackCnt;
    QZ_U8 u8Rsv[32];
} QZ_PACKED qz_frame_info_t;

// Records holding pointers have their fixed sizes on the 32-bit target
// only; the host measures them with sizeof.
#if defined(QZ_TARGET_32)
static_assert(sizeof(qz_codec_info_t) == 860, "codec description is 860 bytes on the target");
// 51 bytes up to the packs, 48 packs of 8 bytes (4-byte pointer and length), 2 for the count and
// 32 reserved make 469. With 8-byte pointers a pack takes 12.
static_assert(sizeof(qz_frame_info_t) == 469, "frame record is 469 bytes on the target");
#endif
// 11 fields of 4 bytes (44), rate control (68), refresh (42), send type (4) and 32 reserved make
// 190.
static_assert(sizeof(qz_codec_video_info_t) == 190, "video description is 190 bytes");
static_assert(sizeof(qz_codec_audio_info_t) == 67, "audio description is 67 bytes");
static_assert(sizeof(qz_noise_info_t) == 68, "noise record is 68 bytes");

// The codec facade passes pstFrame on unchanged and drops the returned value, so a consumer cannot
// report a failure through it.
typedef QZ_S32 (*qz_data_callback)(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, qz_frame_info_t* pstFrame, void* pUser);

// Picture sizes.
int qz_interface_codec_size2resolution(QZ_U32 u32Width, QZ_U32 u32Height, QZ_PIC_SIZE_E* penSize);
int qz_interface_codec_resolution2size(QZ_PIC_SIZE_E enSize, QZ_U32* pu32Width, QZ_U32* pu32Height);

// Stream-type mappings of the pipelines.
int qz_vstreamtype_mapping_chn(EM_STREAM_TYPE_T enType);
int qz_videostreamtype_mapping_chn(EM_STREAM_TYPE_T enType);
EM_STREAM_TYPE_T qz_chn_mapping_vstreamtype(int s32Chn);
int qz_astreamtype_mapping_chn(EM_STREAM_TYPE_T enType);
EM_STREAM_TYPE_T qz_chn_mapping_astreamtype(int s32Chn);
