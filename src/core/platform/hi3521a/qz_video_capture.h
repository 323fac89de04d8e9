// Video capture (VI), the scaler (VPSS) and the bindings between media
// modules.
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "mpp/mpp_sdk.h"
#include "util/qz_types.h"

int qz_vi_create(QZ_S32 s32ViDev);
int qz_vi_start_chnl(QZ_S32 s32ViDev, QZ_S32 s32ViChn, QZ_U32 u32Width, QZ_U32 u32Height, QZ_U32 u32Interlaced);
int qz_vi_stop_chnl(QZ_S32 s32ViDev, QZ_S32 s32ViChn);
int qz_vi_destroy(QZ_S32 s32ViDev);

// pstNoise may be NULL (default strengths).
int qz_vpss_create_grp(QZ_S32 s32Grp, const SIZE_S* pstSize, const qz_noise_info_t* pstNoise);
int qz_vpss_destroy_grp(QZ_S32 s32Grp);
// 0, -1 on an attribute or enable failure, -3 on a mode failure.
int qz_vpss_start_chn(QZ_S32 s32Grp, QZ_S32 s32Chn, const SIZE_S* pstSize, QZ_S32 s32SrcFrmRate, QZ_S32 s32DstFrmRate);
int qz_vpss_stop_chn(QZ_S32 s32Grp, QZ_S32 s32Chn);

int qz_vpss_bindvi(QZ_S32 s32Grp, QZ_S32 s32VpssChn, QZ_S32 s32ViDev, QZ_S32 s32ViChn);
int qz_vpss_unbindvi(QZ_S32 s32Grp, QZ_S32 s32VpssChn, QZ_S32 s32ViDev, QZ_S32 s32ViChn);
int qz_vpss_bind_vdec(QZ_S32 s32VdecChn, QZ_S32 s32Grp);
int qz_vpss_unbind_vdec(QZ_S32 s32VdecChn, QZ_S32 s32Grp);
int qz_vpss_bind_vo(QZ_S32 s32Grp, QZ_S32 s32VpssChn, QZ_S32 s32VoLayer, QZ_S32 s32VoChn);
int qz_vpss_unbind_vo(QZ_S32 s32Grp, QZ_S32 s32VpssChn, QZ_S32 s32VoLayer, QZ_S32 s32VoChn);

// The group attributes and noise parameters this build creates a group with.
void qz_vpss_fill_grp_attr(const SIZE_S* pstSize, VPSS_GRP_ATTR_S* pstAttr);
void qz_vpss_apply_noise(const qz_noise_info_t* pstNoise, VPSS_GRP_PARAM_S* pstParam, VPSS_NR_ADV_PARAM_S* pstAdv);
