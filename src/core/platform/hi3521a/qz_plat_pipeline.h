// Entry points of the SoC pipelines that the codec facade drives.
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "util/qz_types.h"

// Video encode (transmitter).
int qz_plat_encode_video_init(QZ_U32 u32Chnl, const qz_video_encode_info_t* pstInfo);
// The callback and pUser are handed over at start, not at init.
int qz_plat_encode_video_start(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, qz_data_callback pfnCallBack, void* pUser);
int qz_plat_encode_video_stop(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType);
int qz_plat_encode_video_uninit(QZ_U32 u32Chnl);
#if QZ_BUILD_TX
// Declared only where QZ_BUILD_TX is non-zero, so a caller needs the same guard or it will not
// compile for the receiver.
int qz_plat_encode_request_idr(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, void* pUser);
int qz_plat_encode_set_bitrate(QZ_U32 u32VencChn, QZ_U32 u32BitRate);
#endif

// Video decode and display (receiver).
int qz_plat_decode_video_init(QZ_U32 u32Chnl, const qz_video_decode_info_t* pstInfo);
int qz_plat_decode_start_video(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType);
// In qz_plat_pending.cpp the stop and uninit calls return 0 although init and start return -1, so
// a caller can tear down after a failed set-up without a second error.
int qz_plat_decode_stop_video(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType);
int qz_plat_decode_video_uninit(QZ_U32 u32Chnl);
int qz_plat_decode_recv_video(QZ_U32 u32Chnl, QZ_U32 u32DecChnl, QZ_S8* pData, QZ_U32 u32Size);
int qz_plat_decode_query_state(QZ_U32 u32Chnl, QZ_U32 u32DecChnl);

// Audio encode (transmitter) and decode (receiver).
int qz_plat_encode_audio_init(QZ_U32 u32Chnl, const qz_audio_encode_info_t* pstInfo);
// With qz_plat_pending.cpp, audio init logs a notice and returns 0 while this start returns -1. A
// successful init is therefore no sign that audio will flow.
int qz_plat_encode_audio_start(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, qz_data_callback pfnCallBack, void* pUser);
int qz_plat_encode_audio_stop(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType);
int qz_plat_encode_audio_uninit(QZ_U32 u32Chnl);
int qz_plat_decode_audio_init(QZ_U32 u32Chnl, const qz_audio_decode_info_t* pstInfo);
int qz_plat_decode_start_audio(QZ_U32 u32Chnl);
int qz_plat_decode_stop_audio(QZ_U32 u32Chnl);
int qz_plat_decode_audio_uninit(QZ_U32 u32Chnl);
int qz_plat_decode_recv_audio(QZ_U32 u32Chnl, QZ_U32 u32DecChnl, QZ_S8* pData, QZ_U32 u32Size);
