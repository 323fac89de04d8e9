// Shared state of the media-SDK stand-in's modules.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mpp/mpp_ctl.h"
#include "mpp/mpp_sdk.h"

namespace qz::mpp {

// Every thread of the stand-in is named "mpp_...", threads its codec
// libraries start inherit the name: CPU figures can tell the stand-in's
// share from the engine's. It also gives up a raised priority (the work
// stands in for hardware).
void name_thread(const char* name);

// One picture travelling between modules: planar 4:2:0, immutable once sent.
struct Picture {
    QZ_U32 width = 0;
    QZ_U32 height = 0;
    std::vector<QZ_U8> y, u, v;
    QZ_U64 ptsUs = 0;
    QZ_U32 frameNo = 0;
};
using PicturePtr = std::shared_ptr<const Picture>;

// Records the call and tells whether an injected fault answers it instead.
QZ_S32 enter(const char* name);

// The one lock of the control state (not held while pictures are processed).
std::mutex& state_lock();
bool sys_ready();  // caller holds state_lock

// Hands a picture to every destination bound to src.
void route(const MPP_CHN_S& src, const PicturePtr& pic);
// Bound destinations of src (caller holds state_lock).
std::vector<MPP_CHN_S> bound_from(const MPP_CHN_S& src);
// The largest common-pool block, to check a picture fits (caller holds lock).
QZ_U32 vb_largest_block();

QZ_U64 pts_now_us();

// Module receivers.
void vpss_receive(const MPP_CHN_S& dst, const PicturePtr& pic);
void venc_receive(const MPP_CHN_S& dst, const PicturePtr& pic);
void vo_receive(const MPP_CHN_S& dst, const PicturePtr& pic);

// Module snapshots and resets (caller holds lock).
void vi_snapshot(qz_mpp_snapshot_t* s);
void vpss_snapshot(qz_mpp_snapshot_t* s);
void venc_snapshot(qz_mpp_snapshot_t* s);
void vdec_snapshot(qz_mpp_snapshot_t* s);
void vo_snapshot(qz_mpp_snapshot_t* s);
void audio_snapshot(qz_mpp_snapshot_t* s);

// The rate a unit's rate file ("fps=29.1" under its root) sets, in
// pictures per 1000 s; 0 when there is no file or no valid rate.
QZ_U32 rate_file_milli(const char* path);

PicturePtr scale_picture(const PicturePtr& in, QZ_U32 width, QZ_U32 height);

}  // namespace qz::mpp
