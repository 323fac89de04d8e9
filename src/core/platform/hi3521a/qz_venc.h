// Video encoder channels and their stream-reader threads.
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "mpp/mpp_sdk.h"
#include "util/qz_types.h"

#define QZ_VENC_MAX_SLOTS 4

typedef void (*qz_venc_data_callback)(int s32VencChn, qz_frame_info_t* pstFrame, void* pUser);

int qz_venc_create_chn(int s32VencChn, const qz_codec_video_info_t* pstVideo, QZ_U32 u32Profile);
int qz_venc_start_chn(int s32VencChn, qz_venc_data_callback pfnCallBack, void* pUser);
int qz_venc_stop_chn(int s32VencChn);
int qz_venc_destroy_chn(int s32VencChn);
int qz_venc_bindvpss(int s32VencChn, QZ_S32 s32Grp, QZ_S32 s32VpssChn);
int qz_venc_unbindvpss(int s32VencChn, QZ_S32 s32Grp, QZ_S32 s32VpssChn);

// Fills the rate-control attributes of the channel from the description;
// -1 for a mode that creates no channel.
int qz_venc_fill_rc_attr(int s32VencChn, const qz_codec_video_info_t* pstVideo, VENC_RC_ATTR_S* pstRc);

// Key-picture rule over a picture's packs (each starting with a start code).
int qz_venc_is_key(const qz_pack_info_t* pstPacks, QZ_U32 u32Count, QZ_U32 u32EncType);

#if QZ_BUILD_TX
// 0 or the SDK's error code.
int qz_venc_set_bitrate(QZ_U32 u32VencChn, QZ_U32 u32BitRate);
int qz_venc_request_idr(QZ_S32 s32VencChn, QZ_U8 u8Flag);
#endif
