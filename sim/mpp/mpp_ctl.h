// Control side of the media-SDK stand-in: call trace, fault injection, state
// snapshot, the HDMI input state file and the picture strip that carries a
// frame's number and capture time through lossy coding.
#pragma once

#include <string>
#include <vector>

#include "hdmi_input/hdmi_input.h"
#include "util/qz_types.h"

// The HDMI input as the stand-in's capture sees it: the shared state file
// (hdmi_input/hdmi_input.h), here under the stand-in's own names.
#define QZ_MPP_HDMI_INPUT_FILE QZ_HDMI_INPUT_FILE
typedef qz_hdmi_input_t qz_mpp_hdmi_input_t;
inline int qz_mpp_hdmi_input_read(qz_mpp_hdmi_input_t* pstInput) { return qz_hdmi_input_read(pstInput); }
inline int qz_mpp_hdmi_input_write(const qz_mpp_hdmi_input_t* pstInput) { return qz_hdmi_input_write(pstInput); }

// SDK calls are recorded by name, in order: the most recent 16384 (a
// running pipeline makes calls for every frame).
std::vector<std::string> qz_mpp_trace(void);
void qz_mpp_trace_clear(void);
// Call `name` fails with `err` on its nth use from now (1 = the next call).
void qz_mpp_fault_inject(const char* name, unsigned nth, QZ_S32 err);
void qz_mpp_fault_clear(void);

// What the stand-in holds right now.
typedef struct {
    int sys_init;
    int vb_init;
    int vb_pools;      // common pools created by VB init
    int mod_pools;     // module pools initialised
    int vi_devs;       // enabled capture devices
    int vi_chns;       // enabled capture channels
    int vpss_grps;     // created scaler groups
    int vpss_started;  // started scaler groups
    int vpss_chns;     // enabled scaler channels
    int venc_chns;     // created encoder channels
    int venc_recv;     // encoder channels receiving pictures
    int binds;
    int vdec_chns;   // created decoder channels
    int vo_devs;     // enabled display devices
    int vo_layers;   // enabled video layers
    int vo_chns;     // enabled display channels
    int hdmi;        // HDMI initialised or open
    int ai_devs, ai_chns, aenc_chns, adec_chns, ao_devs, ao_chns;
} qz_mpp_snapshot_t;
qz_mpp_snapshot_t qz_mpp_snapshot(void);
bool qz_mpp_snapshot_idle(const qz_mpp_snapshot_t& s);
std::string qz_mpp_snapshot_text(const qz_mpp_snapshot_t& s);
// Last PTS base and sync values (microseconds) and the sync count; the sync
// values start again at 0 with each media system init.
void qz_mpp_pts_info(QZ_U64* pu64Base, QZ_U64* pu64LastSync, QZ_U32* pu32SyncCount);

// Encoder knob for tests: most macroblocks per slice (0 = whole picture) of
// channels created from now on, so a picture can be made of many packs.
int qz_mpp_venc_set_slice_max_mbs(QZ_S32 VeChn, QZ_U32 u32MaxMbs);
// Encoded pictures and IDR requests seen by a channel.
typedef struct {
    QZ_U32 u32Encoded;
    QZ_U32 u32Dropped;  // input pictures dropped (encoder busy or frame-rate control)
    QZ_U32 u32IdrRequests;
    QZ_U32 u32Reopens;
    QZ_U64 u64EncodeUs;  // time spent encoding, all pictures
    QZ_U32 u32BitRate;   // kbit/s the rate control aims at now (CBR rate, VBR/AVBR maximum)
    QZ_U64 u64Bytes;     // stream bytes out, all pictures
} qz_mpp_venc_stat_t;
int qz_mpp_venc_stat(QZ_S32 VeChn, qz_mpp_venc_stat_t* pstStat);
// When an encoded picture of a channel became ready to fetch (recent ones).
int qz_mpp_venc_ready_us(QZ_S32 VeChn, QZ_U32 u32Seq, QZ_U64* pu64Us);

// Picture strip: 4 rows of 32 cells at the top of the luma plane, each cell
// (width / 32) x 16 pixels, black or white: frame number (32 bits), capture
// time in microseconds of the monotonic clock (64 bits) and a check word.
#define QZ_MPP_STRIP_ROWS 4
#define QZ_MPP_STRIP_CELL_H 16
#define QZ_MPP_STRIP_HEIGHT (QZ_MPP_STRIP_ROWS * QZ_MPP_STRIP_CELL_H)
void qz_mpp_strip_draw(QZ_U8* pLuma, QZ_U32 u32Stride, QZ_U32 u32Width, QZ_U32 u32FrameNo, QZ_U64 u64CaptureUs);
// 0 and the values, or -1 when the strip does not check out.
int qz_mpp_strip_read(const QZ_U8* pLuma, QZ_U32 u32Stride, QZ_U32 u32Width, QZ_U32 u32Height, QZ_U32* pu32FrameNo,
                      QZ_U64* pu64CaptureUs);

// Monotonic clock in microseconds (the stand-in's time-stamp clock).
QZ_U64 qz_mpp_now_us(void);

#include "mpp/mpp_ctl_av.h"
