// The stored codec settings turned into the codec description, and the
// video-settings switch (145) written back to the parameter store.
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "param/qz_param.h"
#include "util/qz_types.h"
#include "util/vxr/qz_vxr_ipc.h"

struct _qz_app_ipc_ctrl;

// Fills the half of pstInfo that its codec type names (bit 0 encoder, bit 1
// decoder) from the stored settings; other fields keep their values.
void qz_app_codec_map(const qz_param_avcodec_info_t* pstParam, qz_codec_info_t* pstInfo);

int qz_app_codec_setparam(struct _qz_app_ipc_ctrl* pstAppCtrl);
int qz_app_codec_setparam_M47f(void);
// 145, payload and its length (exactly 12 bytes).
int qz_app_codec_switch_vedioinfo(void* pData, QZ_S32 s32DataLen);
int qz_app_codec_switch_bitrate(const qz_switch_videoinfo_t* pstSwitchbitrateInfo);
int qz_app_codec_switch_videoparam(const qz_switch_videoinfo_t* pstSwitchbitrateInfo, int nFlag);
// Replaces the read of the stored codec settings (0 or -1); NULL restores
// the parameter store. Tests use it to make the read fail.
void qz_app_codec_set_param_reader(int (*pfnRead)(qz_param_avcodec_info_t* pstParam));
