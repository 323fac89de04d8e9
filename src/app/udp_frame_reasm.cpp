#include "app/udp_frame_reasm.h"

#include <cstring>
#include <new>
#include <vector>

#include "util/qz_nal.h"
#include "util/log/qz_log.h"

namespace {
const char* const kLog = "app.avcode_trans";
}

struct qz_udp_reasm_s {
    std::vector<QZ_U8> buf;
    bool assembling = false;
    media_head_t head{};
    QZ_U16 seq = 0;
    QZ_U16 nextPkg = 0;
    QZ_U32 len = 0;
    qz_udp_reasm_stats_t stats{};
    bool seen = false;    // a datagram has come
    QZ_U16 lastSeen = 0;  // the newest frame number that came
};

qz_udp_reasm_t* qz_udp_reasm_create(QZ_U32 u32FrameMax) {
    auto* r = new (std::nothrow) qz_udp_reasm_s;
    if (r != nullptr) {
        try {
            r->buf.resize(u32FrameMax);
        } catch (const std::bad_alloc&) {
            delete r;
            r = nullptr;
        }
    }
    if (r == nullptr || u32FrameMax < QZ_UDP_DGRAM_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp recv thread malloc fail\n");
        delete r;
        return nullptr;
    }
    return r;
}

void qz_udp_reasm_destroy(qz_udp_reasm_t* r) { delete r; }

void qz_udp_reasm_reset(qz_udp_reasm_t* r) {
    if (r != nullptr) r->assembling = false;
}

void qz_udp_reasm_get_stats(const qz_udp_reasm_t* r, qz_udp_reasm_stats_t* stats) {
    if (r != nullptr && stats != nullptr) *stats = r->stats;
}

namespace {

int finish(qz_udp_reasm_t* r, qz_udp_frame_t* frame) {
    r->assembling = false;
    // Consecutive datagrams from start to final make a whole frame; a length
    // that still disagrees with the head means the sender's record lied.
    if (r->len != r->head.framelen) {
        QZ_LOG(kLog, QZ_LOG_WARN, "frame %u assembled %u bytes, head says %u; dropped\n", r->seq, r->len,
               r->head.framelen);
        r->stats.u64Broken++;
        return 0;
    }
    frame->stHead = r->head;
    frame->pu8Data = r->buf.data();
    frame->u32Len = r->len;
    frame->u16Seq = r->seq;
    r->stats.u64Frames++;
    return 1;
}

// Notes the frame number of a datagram; true when it is the first datagram
// of a frame not seen before. Frame numbers skipped on the way are frames
// that never came (lost on the link, or overwritten in the channel before
// they were read).
bool note_frame(qz_udp_reasm_t* r, QZ_U16 seq) {
    if (!r->seen) {
        // The frame the reader joined: whatever it lacks is no loss.
        r->seen = true;
        r->lastSeen = seq;
        return false;
    }
    QZ_U16 step = static_cast<QZ_U16>(seq - r->lastSeen);
    if (step == 0) return false;  // this frame
    // A few frames back: a late datagram. Far back or far ahead: the sender
    // started again, nothing was lost.
    if (step >= 0x8000 && 0x10000u - step <= QZ_UDP_REASM_MAX_LATE) return false;
    if (step < 0x8000 && step - 1u <= QZ_UDP_REASM_MAX_GAP) r->stats.u64Lost += step - 1u;
    r->lastSeen = seq;
    return true;
}

int start_frame(qz_udp_reasm_t* r, const msg_head_t& h, const QZ_U8* dgram, QZ_U32 len, bool newFrame,
                qz_udp_frame_t* frame) {
    // Shorter than both heads, or not the first datagram of its frame: no
    // frame can begin here.
    if (len < QZ_UDP_START_HEAD_LEN || h.package_id != 0) {
        r->stats.u64BadDgrams++;
        if (newFrame) r->stats.u64Lost++;
        return 0;
    }
    // Its final datagram never came (the same frame started again is no loss).
    if (r->assembling && h.sequence != r->seq) r->stats.u64Broken++;
    qz_udp_mediahead_unpack(dgram + QZ_UDP_MSGHEAD_LEN, len - QZ_UDP_MSGHEAD_LEN, &r->head);
    r->len = len - QZ_UDP_START_HEAD_LEN;
    memcpy(r->buf.data(), dgram + QZ_UDP_START_HEAD_LEN, r->len);
    r->seq = h.sequence;
    r->nextPkg = 1;
    r->assembling = true;
    return (h.flag & QZ_UDP_FLAG_FINAL) ? finish(r, frame) : 0;
}

}  // namespace

int qz_udp_reasm_push(qz_udp_reasm_t* r, const QZ_U8* dgram, QZ_U32 len, qz_udp_frame_t* frame) {
    if (r == nullptr || dgram == nullptr || frame == nullptr) return 0;
    msg_head_t h;
    if (len > QZ_UDP_DGRAM_MAX || qz_udp_msghead_unpack(dgram, len, &h) != 0 || h.version != QZ_UDP_MSG_VERSION ||
        h.length != len) {
        r->stats.u64BadDgrams++;
        return 0;
    }
    const bool newFrame = note_frame(r, h.sequence);
    if (h.flag & QZ_UDP_FLAG_START) return start_frame(r, h, dgram, len, newFrame, frame);
    // The rest of a frame already given up, or of one whose start was lost.
    if (!r->assembling) {
        if (newFrame) r->stats.u64Lost++;
        return 0;
    }
    if (h.sequence != r->seq || h.package_id != r->nextPkg) {
        QZ_LOG(kLog, QZ_LOG_WARN, "frame pack is lost, curseq:%u, lastseq:%u!\n", h.sequence, r->seq);
        r->assembling = false;
        r->stats.u64Broken++;
        if (newFrame) r->stats.u64Lost++;  // this frame's start is gone too
        return 0;
    }
    QZ_U32 add = len - QZ_UDP_MSGHEAD_LEN;
    if (r->len + add >= r->buf.size()) {
        QZ_LOG(kLog, QZ_LOG_WARN, "dst frame buf is too short!!!\n");
        r->assembling = false;
        r->stats.u64Oversize++;
        return 0;
    }
    memcpy(r->buf.data() + r->len, dgram + QZ_UDP_MSGHEAD_LEN, add);
    r->len += add;
    r->nextPkg++;
    return (h.flag & QZ_UDP_FLAG_FINAL) ? finish(r, frame) : 0;
}

int qz_udp_is_start_frame(QZ_U32 encodetype, const QZ_U8* data, QZ_U32 len) {
    if (data == nullptr) return 0;
    QZ_U32 at = qz_nal_startcode_len(data, len);
    if (at == 0 || at >= len) return 0;
    QZ_U8 b = data[at];
    if (encodetype == MEDIA_STREAM_H264) {
        QZ_U8 t = qz_nal_type(false, b);
        return t == 7 || t == 5;  // SPS, IDR slice
    }
    if (encodetype == MEDIA_STREAM_H265) {
        QZ_U8 t = qz_nal_type(true, b);
        return t == 32 || t == 33 || t == 19 || t == 20 || t == 21;  // VPS, SPS, IDR, CRA
    }
    return 0;
}
