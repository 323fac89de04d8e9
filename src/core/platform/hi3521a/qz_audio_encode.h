// Audio capture and AAC encoding of the transmitter: audio input device 0,
// audio encoder channel 0 and its reader thread. Entry points:
// qz_plat_pipeline.h.
#pragma once

#include "core/platform/hi3521a/qz_plat_pipeline.h"
#include "mpp/mpp_sdk.h"

// Capture always runs at this rate, and the encoder is told the same.
#define QZ_AUDIO_CAPTURE_RATE 48000

typedef void (*qz_aenc_data_callback)(int s32AencChn, qz_frame_info_t* pstFrame, void* pUser);

// The input attributes and the encoder's AAC attributes a description gives.
void qz_ai_fill_attr(const qz_codec_audio_info_t* pstInfo, AIO_ATTR_S* pstAttr);
int qz_ai_create(QZ_S32 s32AiDev, const AIO_ATTR_S* pstAttr);
int qz_ai_start_chn(QZ_S32 s32AiDev, const AIO_ATTR_S* pstAttr);
int qz_ai_stop_chn(QZ_S32 s32AiDev, QZ_S32 s32AiChn);
int qz_ai_destroy(QZ_S32 s32AiDev);
int qz_aenc_create_chn(QZ_S32 s32AencChn, const qz_codec_audio_info_t* pstInfo);
int qz_aenc_destroy_chn(QZ_S32 s32AencChn);
int qz_aenc_start_chn(QZ_S32 s32AiDev, QZ_S32 s32AiChn, QZ_S32 s32AencChn, qz_aenc_data_callback pfnCallBack,
                      void* pUser);
int qz_aenc_stop_chn(QZ_S32 s32AiDev, QZ_S32 s32AiChn, QZ_S32 s32AencChn);
// 1 while the reader thread exists (started and not yet joined).
int qz_aenc_reader_alive(void);
