// Decoding check for tests and benchmarks: decodes access units with
// libavcodec and reads the picture strip back, so callers never include
// FFmpeg themselves.
#pragma once

#include <cstddef>
#include <vector>

#include "util/qz_types.h"

typedef struct {
    int key;        // the decoder saw a key picture
    int strip_ok;   // the strip checked out
    QZ_U32 u32FrameNo;
    QZ_U64 u64CaptureUs;
    QZ_U32 u32Width;
    QZ_U32 u32Height;
} qz_mpp_probe_frame_t;

// h265: 0 for H.264, 1 for H.265. NULL on failure.
QZ_HANDLE qz_mpp_probe_open(int h265);
// Decodes one access unit; appends every picture that came out. -1 on a
// decoding error.
int qz_mpp_probe_decode(QZ_HANDLE h, const QZ_U8* data, size_t len, std::vector<qz_mpp_probe_frame_t>* out);
void qz_mpp_probe_close(QZ_HANDLE h);
