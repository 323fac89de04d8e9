/*
 * Moves encoded media between buffer channels and the UDP transport, with the sending and the
 * receiving half chosen at build time. When sending, the encoder's callback stores each frame as a
 * record followed by its packs, and the transport's read callbacks turn that into a media head and
 * payload. When receiving, write callbacks fill a channel, while a thread reads datagrams from its
 * own handle, rebuilds frames and hands them to the decoder. Video first passes a policy that
 * drops frames when the decoder falls behind. The context carries the handles, the thread's flags
 * and the drop counters.
 */
#include "app/avcodec_trans_udp.h"

#include <sys/uio.h>

#include <chrono>
#include <cstring>
#include <new>

#include "app/udp_frame_reasm.h"
#include "core/platform/common/qz_interface_codec.h"
#include "util/bufchan/qz_bufchan.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_stage_stats.h"
#include "util/misc/qz_time.h"

namespace {

const char* const kLog = "app.avcode_trans";
// Bounds each channel read, so it is also about how long an idle read thread takes to notice that
// it should stop.
constexpr int kReadWaitMs = 100;

}  // namespace

#if QZ_BUILD_TX

// The whole table is reset before the read callbacks are filled in, so a caller's own settings
// have to be made after this call.
int qz_avcode_trans_udp_table(udp_transmit_ctx_t* pstTable) {
    if (pstTable == nullptr) return -1;
    *pstTable = udp_transmit_ctx_t{};
    pstTable->dev_type = QZ_UDP_DEV_SENDER;
    pstTable->port = QZ_UDP_MEDIA_PORT;
    pstTable->read_before = qz_udp_read_before;
    pstTable->read = qz_udp_read;
    pstTable->read_after = qz_udp_read_after;
    return 0;
}

// Returns 0 whatever happens, so the encoder does not learn of a failed write. Video goes to the
// channel of its own stream, while audio is copied into every channel up to nBufChanCnt, so that a
// reader of one channel gets sound along with its picture.
QZ_S32 qz_write_media_data(QZ_U32, EM_STREAM_TYPE_T enType, qz_frame_info_t* pstFrame, void* pUser) {
    auto* ctx = static_cast<qz_avcode_trans_udp_t*>(pUser);
    if (ctx == nullptr || pstFrame == nullptr) return 0;
    // Record first, then the packs in order: one channel record per frame.
    iovec iov[1 + QZ_FRAME_MAX_PACKS];
    iov[0].iov_base = pstFrame;
    iov[0].iov_len = sizeof(qz_frame_info_t);
    int packs = pstFrame->u16PackCnt;
    if (packs > QZ_FRAME_MAX_PACKS) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "frame of %d packs, only %d stored\n", packs, QZ_FRAME_MAX_PACKS);
        packs = QZ_FRAME_MAX_PACKS;
    }
    for (int i = 0; i < packs; i++) {
        qz_pack_info_t pack;
        // Copied out so that the fields are read from an aligned local, whatever the alignment of
        // the array inside the frame record.
        memcpy(&pack, &pstFrame->stPackInfo[i], sizeof(pack));
        iov[1 + i].iov_base = pack.pu8Addr;
        // A pack without an address becomes an empty part; the count passed to the write can then
        // stay at packs + 1.
        iov[1 + i].iov_len = pack.pu8Addr != nullptr ? pack.u32Len : 0;
    }
    if (enType == EM_STREAM_VIDEO_1 || enType == EM_STREAM_VIDEO_2) {
        if (enType == EM_STREAM_VIDEO_1) qz_stage_mark("enc_cb", pstFrame->u64Pts);
        // The stream type itself is the index, so the values of the two video types have to agree
        // with the order of the handles in w_handle.
        qz_bufchan_writev(ctx->w_handle[enType], iov, packs + 1);
        QZ_U32 running = 1;
        if (ctx->pfnCallback_codestatus) ctx->pfnCallback_codestatus(&running, sizeof(running));
        return 0;
    }
    if (enType == EM_STREAM_AUDIO) {
        for (int i = 0; i < ctx->nBufChanCnt && i < QZ_AVCODE_BUFCHAN_MAX; i++) {
            if (qz_bufchan_writev(ctx->w_handle[i], iov, packs + 1) < 0)
                QZ_LOG(kLog, QZ_LOG_ERROR, "qz_bufchan_writev error\n");
        }
    }
    return 0;
}

// Opens a separate read handle for each user and keeps it in the user info, where qz_udp_read
// finds it and qz_udp_read_after closes it. A channel number out of range leaves the handle null
// and fails like an open that did not work.
QZ_S32 qz_udp_read_before(udp_user_info_t* pstUserInfo, media_head_t*, QZ_U8*, QZ_U32, QZ_U32 u32Chnl,
                          void* pUser) {
    auto* ctx = static_cast<qz_avcode_trans_udp_t*>(pUser);
    if (pstUserInfo == nullptr || ctx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter,userinfo:%p, pUser:%p\n", static_cast<void*>(pstUserInfo), pUser);
        return -1;
    }
    void* h = nullptr;
    if (u32Chnl < QZ_AVCODE_BUFCHAN_MAX) h = qz_bufchan_open(ctx->szBufChanName[u32Chnl], QZ_BUFCHAN_READ_LIVE);
    pstUserInfo->pUser = h;
    if (h == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_bufchan_open video[1] failure!!!!\n");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[TX]udp open bufchan successed handle:%p!!!!\n", h);
    return 0;
}

// Returns the payload's length, or 0 when there is nothing to send: a timeout, a bad record or an
// unknown codec. Errors are not passed up as negative values, and a single call waits about
// kReadWaitMs at most for a frame.
QZ_S32 qz_udp_read(udp_user_info_t* pstUserInfo, media_head_t* head, QZ_U8* data, QZ_U32 length, void*) {
    if (pstUserInfo == nullptr || head == nullptr || data == nullptr) return 0;
    void* h = pstUserInfo->pUser;
    if (h == nullptr) {
        // No channel to read: idle for one read time instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
        return 0;
    }
    qz_frame_info_t rec;
    memset(&rec, 0, sizeof(rec));
    // The record lands in a local and the payload directly in the caller's buffer, which spares a
    // copy of the frame.
    iovec iov[2] = {{&rec, sizeof(rec)}, {data, length}};
    int n = qz_bufchan_readv(h, iov, 2, kReadWaitMs);
    if (n < 0) {
        // Only a frame larger than the buffers fails a valid reader, and it
        // would fail every read after: skip to the newest point past it.
        qz_bufchan_reset(h);
        QZ_LOG(kLog, QZ_LOG_ERROR, "frame larger than %u bytes skipped\n", length);
        return 0;
    }
    // Covers the timeout (0) and a record cut short. It has to come before the subtraction below,
    // which is unsigned and would wrap around.
    if (n < static_cast<int>(sizeof(rec))) return 0;
    QZ_U32 frameLen = rec.u32FrameLen;
    // The stored payload must match what the record claims. If 900 bytes follow a record that says
    // 1000, the frame is incomplete and is skipped.
    if (frameLen != static_cast<QZ_U32>(n) - sizeof(rec)) {
        QZ_LOG(kLog, QZ_LOG_WARN, "frame record says %u bytes, %zu stored; skipped\n", frameLen,
               static_cast<size_t>(n) - sizeof(rec));
        return 0;
    }
    // Translates the record's codec numbers into those of the media head. An unknown one returns
    // before the head has been touched.
    switch (rec.u32EncType) {
    case QZ_FRAME_ENC_H264: head->encodetype = MEDIA_STREAM_H264; break;
    case QZ_FRAME_ENC_AAC: head->encodetype = MEDIA_STREAM_AAC; break;
    case QZ_FRAME_ENC_H265: head->encodetype = MEDIA_STREAM_H265; break;
    default:
        QZ_LOG(kLog, QZ_LOG_WARN, "not support encode type!\n");
        return 0;
    }
    // This head field carries the frame type; the receiving side copies it unchanged into the
    // record's u32Resolution.
    head->resolution = rec.u8FrameType;
    head->fps = rec.u32Fps;
    head->pts = rec.u64Pts;
    head->framelen = frameLen;
    head->u32Gop = rec.u32Gop;
    head->u32FrameOfGop = rec.u32FrameSeqOfGop;
    head->u32GopSeq = rec.u32GopSeq;
    return static_cast<QZ_S32>(frameLen);
}

QZ_S32 qz_udp_read_after(udp_user_info_t* pstUserInfo, media_head_t*, QZ_U8*, QZ_U32, void*) {
    if (pstUserInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter,userinfo:%p\n", static_cast<void*>(pstUserInfo));
        return -1;
    }
    void* h = pstUserInfo->pUser;
    qz_bufchan_close(h);
    // With the handle cleared, a later qz_udp_read for this user idles instead of using a closed
    // channel.
    pstUserInfo->pUser = nullptr;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[TX]udp close bufchan successed handle:%p!!!!\n", h);
    return 0;
}

#endif  // QZ_BUILD_TX

#if QZ_BUILD_RX

// Has the same name and signature as the sender's function, so a program can be built with one of
// the two halves but not both. This one fills in write callbacks where the other fills in read
// callbacks.
int qz_avcode_trans_udp_table(udp_transmit_ctx_t* pstTable) {
    if (pstTable == nullptr) return -1;
    *pstTable = udp_transmit_ctx_t{};
    pstTable->dev_type = QZ_UDP_DEV_RECEIVER;
    pstTable->port = QZ_UDP_MEDIA_PORT;
    pstTable->write_before = qz_udp_write_before;
    pstTable->write = qz_udp_write;
    pstTable->writev_test = qz_udp_writev_test;
    pstTable->write_after = qz_udp_write_after;
    return 0;
}

// Uses the first channel name for every user and keeps the handle in the user info, for the write
// callbacks to use until qz_udp_write_after closes it.
QZ_S32 qz_udp_write_before(udp_user_info_t* pstUserInfo, media_head_t*, QZ_U8*, QZ_U32, void* pUser) {
    auto* ctx = static_cast<qz_avcode_trans_udp_t*>(pUser);
    if (pstUserInfo == nullptr || ctx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter,userinfo:%p, pUser:%p\n", static_cast<void*>(pstUserInfo), pUser);
        return 0;
    }
    pstUserInfo->pUser = qz_bufchan_open(ctx->szBufChanName[0], QZ_BUFCHAN_WRITE);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[RX]udp open bufchan handle:%p!!!!\n", pstUserInfo->pUser);
    return 0;
}

// Stores the bytes bare, one channel record for each call, which is the form read_loop expects of
// a datagram. qz_udp_write puts a qz_frame_info_t in front instead, so the two layouts must not be
// mixed in a channel that read_loop drains. While the codec status is not 2, data is discarded and
// 0 returned.
QZ_S32 qz_udp_writev_test(udp_user_info_t* pUserInfo, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser) {
    auto* ctx = static_cast<qz_avcode_trans_udp_t*>(pUser);
    if (pUserInfo == nullptr || ctx == nullptr || ctx->u8CodecStatus.load(std::memory_order_relaxed) != 2) return 0;
    iovec iov{pu8Data, u32DataLen};
    return qz_bufchan_writev(pUserInfo->pUser, &iov, 1);
}

QZ_S32 qz_udp_write_after(udp_user_info_t* pstUserInfo, media_head_t*, QZ_U8*, QZ_U32, void*) {
    if (pstUserInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter,userinfo:%p\n", static_cast<void*>(pstUserInfo));
        return 0;
    }
    void* h = pstUserInfo->pUser;
    qz_bufchan_close(h);
    pstUserInfo->pUser = nullptr;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[RX]udp close bufchan successed handle:%p!!!!\n", h);
    return 0;
}

QZ_S32 qz_udp_write(udp_user_info_t* pUserInfo, media_head_t* pstHdrInfo, QZ_U8* pu8Data, QZ_U32 u32Length,
                    void* pUser) {
    auto* ctx = static_cast<qz_avcode_trans_udp_t*>(pUser);
    if (pUserInfo == nullptr || pstHdrInfo == nullptr || ctx == nullptr ||
        ctx->u8CodecStatus.load(std::memory_order_relaxed) != 2)
        return 0;
    // Relies on H265 having the highest value among the accepted stream types; a new type above it
    // would be refused here.
    if (pstHdrInfo->encodetype > MEDIA_STREAM_H265) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "error type (%d)\n", static_cast<int>(pstHdrInfo->encodetype));
        return 0;
    }
    qz_frame_info_t rec;
    memset(&rec, 0, sizeof(rec));
    // The record is rebuilt from the media head, so its codec number is the MEDIA_STREAM_ value as
    // received and not one translated back.
    rec.u32FrameLen = u32Length;
    rec.u64Pts = pstHdrInfo->pts;
    rec.u32EncType = pstHdrInfo->encodetype;
    rec.u32Fps = pstHdrInfo->fps;
    rec.u32Resolution = pstHdrInfo->resolution;
    rec.u32Gop = pstHdrInfo->u32Gop;
    rec.u32GopSeq = pstHdrInfo->u32GopSeq;
    rec.u32FrameSeqOfGop = pstHdrInfo->u32FrameOfGop;
    iovec iov[2] = {{&rec, sizeof(rec)}, {pu8Data, pu8Data != nullptr ? u32Length : 0}};
    return qz_bufchan_writev(pUserInfo->pUser, iov, 2);
}

int qz_udp_lostframe_init(qz_avcode_trans_udp_t* pstCtx) {
    if (pstCtx == nullptr) return -1;
    // A repeated call changes nothing, so a pending drop count survives it. Setting the query time
    // to now puts the first backlog query at least 100 ms after the start.
    if (pstCtx->u8CheckStatus == 0) {
        pstCtx->s32LostFrameCount = 0;
        pstCtx->u32CurFrameCaches = 0;
        pstCtx->u8SkipToKey = 0;
        pstCtx->u64QueryTime = qz_gettimeofsystem();
        pstCtx->u8CheckStatus = 1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!!\n");
    return 0;
}

int qz_udp_lostframe_uninit(qz_avcode_trans_udp_t* pstCtx) {
    if (pstCtx == nullptr) return -1;
    // Acts only after an init, and clears pending drops so that the next init starts with none.
    if (pstCtx->u8CheckStatus == 1) {
        pstCtx->u8CheckStatus = 0;
        pstCtx->s32LostFrameCount = 0;
        pstCtx->u32CurFrameCaches = 0;
        pstCtx->u8SkipToKey = 0;
        pstCtx->u64QueryTime = qz_gettimeofsystem();
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!!\n");
    return 0;
}

namespace {

int facade_query_backlog();
int facade_send_video(QZ_U8* data, QZ_U32 len, QZ_U64 pts);
int facade_send_audio(QZ_U8* data, QZ_U32 len, QZ_U64 pts);

}  // namespace

int qz_udp_lostframe_query_sync(qz_avcode_trans_udp_t* pstCtx) {
    QZ_U64 now = qz_gettimeofsystem();
    // Between queries the last answer is reused. With a query at 1000, a call at 1099 gets the
    // stored figure and one at 1100 asks again. If the clock steps back, the unsigned difference
    // becomes huge and the decoder is asked at once.
    if (now - pstCtx->u64QueryTime > 99) {
        const qz_udp_decoder_ops_t& ops = pstCtx->stDecOps;
        int r = ops.pfnQueryBacklog ? ops.pfnQueryBacklog(ops.pUser) : facade_query_backlog();
        // An unanswered query says nothing about the backlog: no drop.
        pstCtx->u32CurFrameCaches = r < 0 ? 0u : static_cast<QZ_U32>(r);
        pstCtx->u64QueryTime = now;
    }
    return static_cast<int>(pstCtx->u32CurFrameCaches);
}

namespace {

// A decoder this many frames behind is not falling behind a little (a
// display clock a few percent slow, which dropping GOP tails makes up) but
// cannot keep up at all (a starved machine): dropping only tails would let
// the picture run seconds late. The rest of the GOP goes, so the decoder
// drains before the next key frame.
constexpr QZ_U32 kBacklogSkipToKey = 6;

// Does the bookkeeping for one dropped frame: takes it off the pending count, which stops at 0,
// and reports it through the callback. It returns -1 so that the caller can pass the verdict
// straight on.
int drop(qz_avcode_trans_udp_t* ctx) {
    if (ctx->s32LostFrameCount > 0) ctx->s32LostFrameCount--;
    if (ctx->pfnCallback) ctx->pfnCallback(0, nullptr, 0);
    return -1;
}

}  // namespace

// Decides on one video frame: 0 keeps it, -1 drops it. Frames are given up from the end of a GOP,
// where no later frame refers to them, or else from some point through to the next key frame. It
// has to see each video frame in order, because the count and the skip flag carry over from one
// call to the next.
int qz_udp_lostframe_handle(qz_avcode_trans_udp_t* pstCtx, const media_head_t* pMediaInfo) {
    if (pstCtx == nullptr || pMediaInfo == nullptr) return 0;
    const QZ_S64 gop = pMediaInfo->u32Gop;
    const QZ_S64 pos = pMediaInfo->u32FrameOfGop;
    // Without a GOP length there is no point where dropping is safe.
    if (gop <= 0) return 0;
    // Once a frame inside a GOP is gone, the frames after it in that GOP
    // refer to it: they go too, up to a key frame that starts a GOP we can
    // keep whole.
    if (pstCtx->u8SkipToKey) {
        // A key frame ends the skip only if the remaining count is smaller than a GOP; otherwise
        // this whole GOP goes too. With a GOP of 10 and 12 to drop, the first GOP uses up 10, the
        // next key frame is kept, and the remaining 2 come off that GOP's tail.
        if (pos != 0 || pstCtx->s32LostFrameCount >= gop) {
            QZ_LOG(kLog, QZ_LOG_WARN, "lost frame count:%d, gop:%d\n", pstCtx->s32LostFrameCount,
                   static_cast<int>(gop));
            return drop(pstCtx);
        }
        pstCtx->u8SkipToKey = 0;
    }
    // Asked while a drop is pending too (still at most every 100 ms): a
    // backlog that keeps growing must be seen before the GOP's tail.
    const int backlog = qz_udp_lostframe_query_sync(pstCtx);
    if (pstCtx->s32LostFrameCount == 0 && backlog > 3) {
        QZ_LOG(kLog, QZ_LOG_WARN, "need drop frames:caches%d!!!\n", backlog);
        // Aims to leave two frames queued: a backlog of 5 asks for 3 drops. The count is set only
        // when it is 0, so a pending drop is not enlarged.
        pstCtx->s32LostFrameCount = backlog - 2;
    }
    // A key frame is kept: it lets the decoder start afresh once drained.
    // The skip takes the place of a pending tail drop, and the figure that
    // caused it is spent: the next decision waits for a fresh answer.
    if (pos != 0 && pstCtx->u32CurFrameCaches > kBacklogSkipToKey) {
        QZ_LOG(kLog, QZ_LOG_WARN, "decoder %d frames behind: frames dropped up to the next key frame\n", backlog);
        // With the count at zero, the next frame at position 0 ends the skip. A backlog of 8 seen
        // at position 4 of 30 thus drops frames 4 to 29 and keeps the key frame after them.
        pstCtx->s32LostFrameCount = 0;
        pstCtx->u32CurFrameCaches = 0;
        pstCtx->u8SkipToKey = 1;
        return drop(pstCtx);
    }
    if (pstCtx->s32LostFrameCount < 1) return 0;
    // More frames are due than a GOP holds, so no tail is long enough: dropping starts here and
    // the skip branch above carries on.
    if (pstCtx->s32LostFrameCount >= gop) {
        QZ_LOG(kLog, QZ_LOG_WARN, "lost frame count:%d, gop:%d\n", pstCtx->s32LostFrameCount, static_cast<int>(gop));
        pstCtx->u8SkipToKey = 1;
        return drop(pstCtx);
    }
    // Both sides shrink by one with each drop, so once they are equal they stay so to the end of
    // the GOP: with 3 due in a GOP of 30, positions 27, 28 and 29 go. A count of 3 set at position
    // 28 matches nothing there and waits for position 27 of the next GOP.
    if (gop - pos == pstCtx->s32LostFrameCount) {
        QZ_LOG(kLog, QZ_LOG_WARN, "drop the last frame[%d] of gop[%d], PTR:%p\n", pstCtx->s32LostFrameCount,
               static_cast<int>(gop), reinterpret_cast<void*>(pstCtx->pfnCallback));
        return drop(pstCtx);
    }
    return 0;
}

namespace {

// State of one run of the read thread, held on its stack, so a restart waits for a start frame
// again and has no losses reported yet.
struct ReadProc {
    qz_avcode_trans_udp_t* ctx;
    qz_udp_reasm_t* reasm;
    bool first = true;
    QZ_U64 u64Reported = 0;  // lost frames already reported
};

// Every frame the receiver loses counts in the dropped-frame total, as the
// drop policy's own drops do: broken frames, and frames that never came
// (lost on the link, or overwritten in the channel before they were read).
void report_lost(ReadProc* rp) {
    qz_udp_reasm_stats_t st{};
    qz_udp_reasm_get_stats(rp->reasm, &st);
    const QZ_U64 lost = st.u64Lost + st.u64Broken + st.u64Oversize;
    // The statistics are totals, so the callback runs once for each frame added since last time: 5
    // lost with 3 already reported gives two calls.
    for (; rp->u64Reported < lost; rp->u64Reported++) {
        if (rp->ctx->pfnCallback) rp->ctx->pfnCallback(0, nullptr, 0);
    }
}

void deliver(ReadProc* rp, const qz_udp_frame_t& f) {
    qz_avcode_trans_udp_t* ctx = rp->ctx;
    const qz_udp_decoder_ops_t& ops = ctx->stDecOps;
    switch (f.stHead.encodetype) {
    case MEDIA_STREAM_H264:
    case MEDIA_STREAM_H265:
        // The policy runs ahead of the start frame check, so its counters follow the GOPs even
        // before the decoder has been given anything.
        if (qz_udp_lostframe_handle(ctx, &f.stHead) != 0) return;
        // After a start the decoder can only begin at a key frame.
        if (rp->first) {
            // Frames skipped here do not go through the callback, so they are not counted as
            // drops.
            if (!qz_udp_is_start_frame(f.stHead.encodetype, f.pu8Data, f.u32Len)) return;
            rp->first = false;
        }
        qz_stage_mark("rx_push", f.stHead.pts);
        if (ops.pfnSendVideo)
            ops.pfnSendVideo(f.pu8Data, f.u32Len, f.stHead.pts, ops.pUser);
        else
            facade_send_video(f.pu8Data, f.u32Len, f.stHead.pts);
        return;
    case MEDIA_STREAM_AAC:
        // Audio bypasses the drop policy and does not wait for a video start frame.
        if (ops.pfnSendAudio)
            ops.pfnSendAudio(f.pu8Data, f.u32Len, f.stHead.pts, ops.pUser);
        else
            facade_send_audio(f.pu8Data, f.u32Len, f.stHead.pts);
        return;
    default: QZ_LOG(kLog, QZ_LOG_ERROR, " error type\n"); return;
    }
}

void read_loop(ReadProc* rp) {
    qz_avcode_trans_udp_t* ctx = rp->ctx;
    // Taken once on entry: a handle put in r_handle[0] later is not seen until the thread is
    // started again.
    void* h = ctx->r_handle[0];
    QZ_U8 dgram[QZ_UDP_DGRAM_MAX];
    iovec iov{dgram, sizeof(dgram)};
    while (ctx->u8ReadStatus.load()) {
        if (h == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
            continue;
        }
        int n = qz_bufchan_readv(h, &iov, 1, kReadWaitMs);
        if (n < 0) {
            // A record no datagram can be: skip past it rather than fail on it forever.
            qz_bufchan_reset(h);
            QZ_LOG(kLog, QZ_LOG_ERROR, "record larger than %zu bytes skipped\n", sizeof(dgram));
            // The skip leaves a gap in the datagrams, so a half-built frame must not be continued
            // with what follows.
            qz_udp_reasm_reset(rp->reasm);
            continue;
        }
        if (n == 0) continue;
        qz_udp_frame_t f;
        int whole = qz_udp_reasm_push(rp->reasm, dgram, static_cast<QZ_U32>(n), &f);
        // Checked after every datagram and not just after a whole frame, because losses can show
        // up while no frame is completed.
        report_lost(rp);
        if (whole == 1) deliver(rp, f);
    }
}

}  // namespace

void* qz_udp_read_proc_test(void* pUser) {
    auto* ctx = static_cast<qz_avcode_trans_udp_t*>(pUser);
    if (ctx == nullptr) return nullptr;
    pthread_setname_np(pthread_self(), "udp read proc");
    QZ_LOG(kLog, QZ_LOG_TRACE, "qz_udp_read_proc_test enter\n");
    ReadProc rp{ctx, qz_udp_reasm_create(QZ_UDP_REASM_FRAME_MAX)};
    if (rp.reasm == nullptr) return nullptr;
    // Datagrams stored before this start belong to another run.
    if (ctx->r_handle[0] != nullptr) qz_bufchan_reset(ctx->r_handle[0]);
    // Set after the channel reset. qz_udp_read_proc_start waits for this flag, so datagrams stored
    // once it has seen the flag are not thrown away by that reset.
    ctx->u8ReadFlag.store(1);
    read_loop(&rp);
    qz_udp_reasm_stats_t st{};
    qz_udp_reasm_get_stats(rp.reasm, &st);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "frames %llu whole, %llu broken, %llu oversize, %llu never came, %llu bad datagrams\n",
           static_cast<unsigned long long>(st.u64Frames), static_cast<unsigned long long>(st.u64Broken),
           static_cast<unsigned long long>(st.u64Oversize), static_cast<unsigned long long>(st.u64Lost),
           static_cast<unsigned long long>(st.u64BadDgrams));
    qz_udp_reasm_destroy(rp.reasm);
    QZ_LOG(kLog, QZ_LOG_TRACE, "qz_udp_read_proc_test exit\n");
    return nullptr;
}

int qz_udp_read_proc_start(qz_avcode_trans_udp_t* pstCtx) {
    if (pstCtx == nullptr) return -1;
    // A joinable thread object is what counts as started, so a thread that has ended by itself
    // still needs a stop before it can be started again.
    if (pstCtx->hReadProc.joinable()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "read proc already started\n");
        return 0;
    }
    // Both flags are set before the thread exists. Set later, the loop could find 0 and end at
    // once, or the thread's own ready mark could be overwritten.
    pstCtx->u8ReadStatus.store(1);
    pstCtx->u8ReadFlag.store(0);
    try {
        pstCtx->hReadProc = std::thread(qz_udp_read_proc_test, pstCtx);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pthread create failure!!!!\n");
        pstCtx->u8ReadStatus.store(0);
        return -1;
    }
    // Waits for the ready mark for about a second at most (200 times 5 ms) and returns 0 even if
    // it has not come by then.
    for (int i = 0; i < 200 && pstCtx->u8ReadFlag.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}

int qz_udp_read_proc_stop(qz_avcode_trans_udp_t* pstCtx) {
    if (pstCtx == nullptr) return -1;
    if (!pstCtx->hReadProc.joinable()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "read proc already stopped\n");
        return 0;
    }
    // Cleared before the join, or the loop would not end. The join can take one read wait plus the
    // delivery of a frame, and must not be made from the read thread itself.
    pstCtx->u8ReadStatus.store(0);
    pstCtx->hReadProc.join();
    return 0;
}

namespace {

// These three stand in for decoder hooks left null in stDecOps, each on its own, so a caller may
// replace just one. A negative answer to the query is treated as no backlog.
int facade_query_backlog() { return qz_interface_codec_query_state(0, 0); }
int facade_send_video(QZ_U8* data, QZ_U32 len, QZ_U64 pts) {
    return qz_interface_codec_send_vdata(0, 0, reinterpret_cast<QZ_S8*>(data), len, pts);
}
int facade_send_audio(QZ_U8* data, QZ_U32 len, QZ_U64 pts) {
    return qz_interface_codec_send_adata(0, 0, reinterpret_cast<QZ_S8*>(data), len, pts);
}

}  // namespace

#endif  // QZ_BUILD_RX
