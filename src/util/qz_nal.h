// Annex B helpers shared by everything that looks inside H.264/H.265
// access units: start codes, NAL unit iteration and NAL unit types.
#pragma once

#include "util/qz_types.h"

// Length of the start code at data (4 for 00 00 00 01, 3 for 00 00 01), or 0.
static inline QZ_U32 qz_nal_startcode_len(const QZ_U8* data, QZ_U32 len) {
    if (data == nullptr) return 0;
    if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 4;
    if (len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return 3;
    return 0;
}

// NAL unit type from the first header byte.
static inline QZ_U8 qz_nal_type(bool h265, QZ_U8 header) {
    return h265 ? static_cast<QZ_U8>((header >> 1) & 0x3F) : static_cast<QZ_U8>(header & 0x1F);
}

// Position of the first 00 00 01 at or after start (its leading 00 when the
// code has four bytes), or end.
static inline const QZ_U8* qz_nal_find_startcode(const QZ_U8* start, const QZ_U8* end) {
    for (const QZ_U8* p = start; p + 3 <= end; ++p) {
        if (p[2] > 1) {
            p += 2;
            continue;
        }
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) return (p > start && p[-1] == 0) ? p - 1 : p;
    }
    return end;
}

// Calls fn(nal, len, last) for each NAL unit of an Annex B frame (start codes
// stripped). Returns the number of units, 0 when the frame holds no start
// code, -1 when fn returned non-zero.
template <typename F>
int qz_nal_for_each(const QZ_U8* frame, QZ_U32 len, F fn) {
    const QZ_U8* end = frame + len;
    const QZ_U8* sc = qz_nal_find_startcode(frame, end);
    if (sc == end) return 0;
    const QZ_U8* pending = nullptr;
    QZ_U32 pendingLen = 0;
    int count = 0;
    while (sc < end) {
        const QZ_U8* nal = sc;
        while (nal < end && *nal == 0) ++nal;
        ++nal;  // the 01
        if (nal > end) break;
        const QZ_U8* next = qz_nal_find_startcode(nal, end);
        if (next > nal) {
            if (pending != nullptr && fn(pending, pendingLen, false) != 0) return -1;
            pending = nal;
            pendingLen = static_cast<QZ_U32>(next - nal);
            ++count;
        }
        sc = next;
    }
    if (pending != nullptr && fn(pending, pendingLen, true) != 0) return -1;
    return count;
}
