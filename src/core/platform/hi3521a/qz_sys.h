// Media system and video-buffer pools of the SoC media SDK.
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "mpp/mpp_sdk.h"
#include "util/qz_types.h"

int qz_sys_init(QZ_U32 u32Width, QZ_U32 u32Height);
int qz_sys_uninit(void);
// Replaces the decoder's module pool; payload 1 is H.265, any other H.264.
int qz_sys_vdec_initvbpool(QZ_U32 u32Width, QZ_U32 u32Height, QZ_U32 u32Payload);

// The pool configurations the two calls above set (this build's common
// pools; the decoder's module pool).
void qz_sys_fill_vbconf(QZ_U32 u32Width, QZ_U32 u32Height, VB_CONF_S* pstConf);
void qz_sys_fill_vdec_vbconf(QZ_U32 u32Width, QZ_U32 u32Height, QZ_U32 u32Payload, VB_CONF_S* pstConf);

#if QZ_BUILD_TX
// Bytes of one picture block; all bits set for bad arguments. A width of 704
// is changed to 720 in the caller's record.
QZ_U32 qz_sys_calc_vb_blksize(SIZE_S* pstSize, QZ_S32 enPixFmt, QZ_U32 u32AlignWidth, QZ_S32 enCompMode);
#endif
