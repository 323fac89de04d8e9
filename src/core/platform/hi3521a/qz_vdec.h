// Video decoder channel of the receiver.
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "mpp/mpp_sdk.h"
#include "util/qz_types.h"

// The attributes a channel is created with for a picture size and payload.
void qz_vdec_fill_attr(QZ_U32 u32Width, QZ_U32 u32Height, QZ_VID_TYPE_E enPayLoad, VDEC_CHN_ATTR_S* pstAttr);

int qz_vdec_init(QZ_S32 s32Chn, QZ_U32 u32Width, QZ_U32 u32Height, QZ_VID_TYPE_E enPayLoad);
int qz_vdec_start(QZ_S32 s32Chn);
int qz_vdec_stop(QZ_S32 s32Chn);
int qz_vdec_uninit(QZ_S32 s32Chn);
