// Control side of the media-SDK stand-in for the receiver's video output
// and the audio modules: what the display and the audio output "showed" and
// "played", the tone the audio input captures, the frame-buffer mode.
// Included by mpp_ctl.h.
#pragma once

#include <string>
#include <vector>

#include "util/qz_types.h"

// The display's rate: by default each display channel takes pictures at
// its layer's rate (the input's), on a clock that does not lose time. The
// text file "/var/vo_rate" under the unit root ("fps=29.1") sets another
// rate, like a receiver whose output clock drifts against the source; it is
// read when a channel is enabled and again once a second.
#define QZ_MPP_VO_RATE_FILE "/var/vo_rate"

// The decoder's pace: "/var/vdec_rate" under the unit root ("fps=20") makes
// each decoder channel put out at most that many pictures a second, like a
// receiver whose processor is too busy to decode the input in real time;
// read when a channel starts and again once a second.
#define QZ_MPP_VDEC_RATE_FILE "/var/vdec_rate"

// One display channel's sink. Frame numbers and latency come from the
// picture strip; a picture whose strip does not check out is counted only.
typedef struct {
    QZ_U32 u32Shown;
    QZ_U32 u32StripOk;
    QZ_U32 u32LastFrameNo;
    QZ_U64 u64LastLatencyUs;  // display time minus capture time
    QZ_U64 u64MaxLatencyUs;
    QZ_U32 u32Width;  // last picture
    QZ_U32 u32Height;
    QZ_U32 u32FrameRate;  // the layer's rate
    QZ_U32 u32RateMilli;  // pace of the sink, pictures per 1000 s
} qz_mpp_vo_stat_t;
int qz_mpp_vo_stat(QZ_S32 VoLayer, QZ_S32 VoChn, qz_mpp_vo_stat_t* pstStat);
// Frame numbers read back, in display order (the most recent 4096).
std::vector<QZ_U32> qz_mpp_vo_frames(QZ_S32 VoLayer, QZ_S32 VoChn);
// Capture numbers of the pictures a channel handed to its encoder, in order
// (the most recent 4096): what the transmitter sent, to hold the display's
// list against.
std::vector<QZ_U32> qz_mpp_venc_frames(QZ_S32 VeChn);
// Writes the last picture shown as PNG; 0 or -1 (nothing shown yet).
int qz_mpp_vo_write_png(QZ_S32 VoLayer, QZ_S32 VoChn, const char* szPath);
// The settings the display device and layer hold (0 or -1 when unset).
int qz_mpp_vo_pub(QZ_S32 VoDev, QZ_S32* penIntfSync, QZ_U32* pu32IntfType);
int qz_mpp_vo_layer_csc(QZ_S32 VoLayer, QZ_U32* pu32Luma, QZ_U32* pu32Contrast, QZ_U32* pu32Hue, QZ_U32* pu32Sat);
// HDMI: 1 while started, with the video format and audio rate it was given.
int qz_mpp_hdmi_started(QZ_S32* penVideoFmt, QZ_U32* pu32SampleRate);

// Video decoder channel figures.
typedef struct {
    QZ_U32 u32Sent;
    QZ_U32 u32Decoded;  // pictures out of the decoder
    QZ_U32 u32Errors;   // access units the decoder refused
    QZ_U32 u32PaceMilli;  // pace from QZ_MPP_VDEC_RATE_FILE, pictures per 1000 s; 0: none
} qz_mpp_vdec_stat_t;
int qz_mpp_vdec_stat(QZ_S32 VdChn, qz_mpp_vdec_stat_t* pstStat);

// Tone the audio input captures (default 1000 Hz, amplitude 8000).
void qz_mpp_ai_set_tone(QZ_U32 u32FreqHz, QZ_S32 s32Amplitude);

// Audio output: frames played and the samples kept (the most recent 20 s,
// stereo 16-bit interleaved), written as a WAV file.
typedef struct {
    QZ_U32 u32Frames;
    QZ_U32 u32Samples;  // per channel, all frames played
    QZ_U32 u32SampleRate;
    QZ_U32 u32Channels;
} qz_mpp_ao_stat_t;
int qz_mpp_ao_stat(QZ_S32 AoDev, qz_mpp_ao_stat_t* pstStat);
int qz_mpp_ao_write_wav(QZ_S32 AoDev, const char* szPath);

// Audio decoder channel figures.
typedef struct {
    QZ_U32 u32BytesIn;
    QZ_U32 u32Frames;   // frames decoded
    QZ_U32 u32Errors;   // failed decoder calls
    QZ_U32 u32Dropped;  // bytes skipped as undecodable
} qz_mpp_adec_stat_t;
int qz_mpp_adec_stat(QZ_S32 AdChn, qz_mpp_adec_stat_t* pstStat);

// Frame-buffer mode last written (FBIOPUT_VSCREENINFO) on the device file.
int qz_mpp_fb_mode(QZ_U32* pu32Xres, QZ_U32* pu32Yres, QZ_U32* pu32Bpp);
