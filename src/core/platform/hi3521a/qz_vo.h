// Display device, video layer and channel, and the HDMI transmitter of the
// receiver's output; the picture-tuning files.
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "mpp/mpp_sdk.h"
#include "util/qz_types.h"

// Output timing chosen from the stream, and the video layer it gives.
typedef struct {
    QZ_S32 enIntfSync;  // VO_INTF_SYNC_E
    QZ_U32 u32Width;
    QZ_U32 u32Height;
    QZ_U32 u32FrameRate;
} qz_vo_timing_t;
void qz_vo_select_timing(QZ_PIC_SIZE_E enSize, QZ_U32 u32Fps, QZ_U32 u32Interlaced, qz_vo_timing_t* pstTiming);
// HDMI video format for a display timing (1080P 60 for one it lacks).
QZ_S32 qz_vo_hdmi_format(QZ_S32 enIntfSync);

int qz_vo_init(QZ_U32 u32IntfType, QZ_PIC_SIZE_E enSize, QZ_U32 u32Fps, QZ_U32 u32Interlaced);
int qz_vo_uninit(void);
int qz_vo_start(QZ_S32 s32VoLayer, QZ_S32 s32VoChn);
int qz_vo_stop(QZ_S32 s32VoLayer, QZ_S32 s32VoChn);
int qz_hdmi_start(void);
int qz_hdmi_stop(void);

// One decimal number from a small text file (a fixed path), clamped to the
// display's 0..100; the default when the file is missing or empty.
int qz_readval(const char* szFile, int s32Default);

// Picture-tuning files and their defaults.
#define QZ_TUNE_SAT_FILE "/tmp/sat.txt"
#define QZ_TUNE_CONT_FILE "/tmp/cont.txt"
#define QZ_TUNE_HUE_FILE "/tmp/hue.txt"
#define QZ_TUNE_LUM_FILE "/tmp/lum.txt"
#define QZ_TUNE_SAT_DEFAULT 52
#define QZ_TUNE_CONT_DEFAULT 56
#define QZ_TUNE_HUE_DEFAULT 52
#define QZ_TUNE_LUM_DEFAULT 50
