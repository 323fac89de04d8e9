// Rebuilds whole frames from the datagrams of the media transfer, as the
// receiver stores them, and tells the first frame a decoder can start from.
// A frame is handed out only when every datagram of it came, in order;
// anything else is dropped, never delivered with a hole.
#pragma once

#include "core/mediatrans/udp/udp_media_wire.h"
#include "util/qz_types.h"

// The receiver's frame buffer; a frame must stay below it.
#define QZ_UDP_REASM_FRAME_MAX 0x200000

typedef struct qz_udp_reasm_s qz_udp_reasm_t;

typedef struct qz_udp_frame_s {
    media_head_t stHead;
    QZ_U8* pu8Data;  // valid until the next push or reset
    QZ_U32 u32Len;
    QZ_U16 u16Seq;
} qz_udp_frame_t;

// Frames lost in all: u64Lost + u64Broken + u64Oversize.
typedef struct qz_udp_reasm_stats_s {
    QZ_U64 u64Frames;      // delivered whole
    QZ_U64 u64Broken;      // dropped: a datagram lost, out of order, or the length disagrees
    QZ_U64 u64Oversize;    // dropped: would not fit the frame buffer
    QZ_U64 u64BadDgrams;   // datagrams skipped: short, wrong version or length field
    QZ_U64 u64Lost;        // frames never seen (a gap in the frame numbers) or seen without their start
} qz_udp_reasm_stats_t;

// A jump of more frame numbers than this is the sender starting again, not
// frames lost; a datagram at most QZ_UDP_REASM_MAX_LATE frames back is late.
#define QZ_UDP_REASM_MAX_GAP 1000
#define QZ_UDP_REASM_MAX_LATE 64

// NULL when the buffer cannot be had (logged).
qz_udp_reasm_t* qz_udp_reasm_create(QZ_U32 u32FrameMax);
void qz_udp_reasm_destroy(qz_udp_reasm_t* r);
// Abandons the frame being assembled.
void qz_udp_reasm_reset(qz_udp_reasm_t* r);
// Takes one datagram: 1 when it completed a frame (in *frame), else 0.
int qz_udp_reasm_push(qz_udp_reasm_t* r, const QZ_U8* dgram, QZ_U32 len, qz_udp_frame_t* frame);
void qz_udp_reasm_get_stats(const qz_udp_reasm_t* r, qz_udp_reasm_stats_t* stats);

// 1 when a decoder can start at this video frame: it begins with a
// parameter set or a random-access picture of its codec (encodetype of the
// media head); else 0.
int qz_udp_is_start_frame(QZ_U32 encodetype, const QZ_U8* data, QZ_U32 len);
