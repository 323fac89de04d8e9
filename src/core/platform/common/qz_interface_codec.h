// The codec facade: the media engine's one door into the SoC media platform.
// One channel (0) with three streams (main video, sub video, audio).
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "util/qz_types.h"

int qz_interface_codec_init(QZ_U32 u32Chnl, const qz_codec_info_t* pstCodecInfo);
int qz_interface_codec_start(QZ_U32 u32Chnl, EM_STREAM_TYPE_T u8Type, qz_data_callback pfnCallBack, void* pUser);
int qz_interface_codec_stop(QZ_U32 u32Chnl, EM_STREAM_TYPE_T u8Type);
int qz_interface_codec_requestidr(QZ_U32 u32Chnl, EM_STREAM_TYPE_T u8Type);
int qz_interface_codec_deinit(QZ_U32 u32Chnl);

// Receiver: hand one access unit or AAC data to the decoders (blocking), and
// the decoder's backlog.
int qz_interface_codec_send_vdata(QZ_U32 u32Chnl, QZ_U32 u32DecChnl, QZ_S8* pData, QZ_U32 u32Size, QZ_U64 u64Pts);
int qz_interface_codec_send_adata(QZ_U32 u32Chnl, QZ_U32 u32DecChnl, QZ_S8* pData, QZ_U32 u32Size, QZ_U64 u64Pts);
int qz_interface_codec_query_state(QZ_U32 u32Chnl, QZ_U32 u32DecChnl);

#if QZ_BUILD_TX
// u32VencChn is the encoder channel itself; u32BitRate in kbit/s.
int qz_interface_codec_set_bitrate(QZ_U32 u32VencChn, QZ_U32 u32BitRate);
#endif
