// Media-SDK stand-in: video decoder channels over libavcodec (low delay,
// one decoding thread per channel). Sent access units wait in the channel's
// stream buffer (its u32BufSize bytes, as on the SoC), so a send blocks only
// when that is full, and Query reports every whole frame still undecoded:
// the receiver's drop policy sees the backlog where it builds. Pictures go
// to whatever the channel is bound to.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "mpp/mpp_internal.h"
#include "util/misc/qz_stage_stats.h"

namespace qz::mpp {
namespace {

// Callers and the channel's worker share this record under m; the fields marked for the worker
// have no lock. The table, the worker and calls in progress each hold a shared pointer, so the
// record outlives its removal from the table until the last of them lets go.
struct VdecChannel {
    int no = 0;
    std::mutex m;
    std::condition_variable work;  // worker: data or end
    std::condition_variable room;  // senders: space, stop or end
    VDEC_CHN_ATTR_S attr{};
    VDEC_CHN_PARAM_S param{};
    bool recv = false;
    bool run = true;
    // Set while the worker has a unit it already took out of the queue, so Query still counts that
    // unit as undecoded.
    bool decoding = false;
    struct Unit {
        std::vector<QZ_U8> data;
        bool endOfFrame;
    };
    std::deque<Unit> in;
    // Sum of the sizes of the queued units; SendStream keeps it at or below attr.u32BufSize.
    size_t inBytes = 0;
    qz_mpp_vdec_stat_t stat{};
    std::thread worker;
    // Worker only.
    AVCodecContext* ctx = nullptr;
    AVCodecParserContext* parser = nullptr;
    bool parserPending = false;  // the parser holds part of a picture
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    // The pace of a decoder too busy for real time (QZ_MPP_VDEC_RATE_FILE).
    QZ_U32 paceMilli = 0;
    std::chrono::steady_clock::time_point paceNext, paceChecked;
};
using ChannelPtr = std::shared_ptr<VdecChannel>;

ChannelPtr g_chn[VDEC_MAX_CHN];

#define VDEC_ERR(code) QZ_MPP_ERR(HI_ID_VDEC, code)
#define ENTER()                                     \
    do {                                            \
        if (QZ_S32 f_ = enter(__func__)) return f_; \
    } while (0)

// Runs on the worker. A failure part way leaves what was allocated in c, and close_codec frees it
// when the worker ends.
bool open_codec(VdecChannel& c) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    const AVCodecID id = c.attr.enType == PT_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) return false;
    c.ctx = avcodec_alloc_context3(codec);
    if (c.ctx == nullptr) return false;
    // Pictures leave as soon as they are decoded, as on the SoC.
    c.ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c.ctx->thread_count = 1;
    c.pkt = av_packet_alloc();
    c.frame = av_frame_alloc();
    // A null parser tells decode_unit that units go to the decoder as they came.
    if (c.attr.stVdecVideoAttr.enMode == VIDEO_MODE_STREAM) c.parser = av_parser_init(id);
    return c.pkt != nullptr && c.frame != nullptr && avcodec_open2(c.ctx, codec, nullptr) == 0;
}

void close_codec(VdecChannel& c) {
    if (c.parser) av_parser_close(c.parser);
    c.parser = nullptr;
    avcodec_free_context(&c.ctx);
    av_packet_free(&c.pkt);
    av_frame_free(&c.frame);
}

// A paced decoder puts out a picture no sooner than a period after the one
// before: while behind it decodes at its rate, and the stream buffer fills.
void pace(VdecChannel& c) {
    const auto now = std::chrono::steady_clock::now();
    if (now - c.paceChecked >= std::chrono::seconds(1)) {
        c.paceChecked = now;
        c.paceMilli = rate_file_milli(QZ_MPP_VDEC_RATE_FILE);
        std::lock_guard<std::mutex> lk(c.m);
        c.stat.u32PaceMilli = c.paceMilli;
    }
    if (c.paceMilli == 0) return;
    const auto due = c.paceNext;
    // The rate is in thousandths of a picture per second: 25000 gives 1000000000000 / 25000 =
    // 40000000 ns, or 40 ms. Counting from the later of now and due means that time lost to a slow
    // stretch is not made up by a burst.
    c.paceNext = std::max(now, due) + std::chrono::nanoseconds(1000000000000LL / c.paceMilli);
    if (due <= now) return;
    std::unique_lock<std::mutex> lk(c.m);
    // New data also signals work, but the condition looks at run alone, so only a destroy cuts the
    // wait short.
    c.work.wait_until(lk, due, [&] { return !c.run; });
}

void emit(VdecChannel& c, const AVFrame* f) {
    // Only 8-bit 4:2:0 pictures go on; other formats are left out before they are paced or
    // counted.
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return;
    pace(c);
    auto pic = std::make_shared<Picture>();
    // Odd sizes are cut to even so that the chroma planes are exactly half: 853x481 becomes
    // 852x480 with 426x240 chroma.
    pic->width = (QZ_U32)f->width & ~1u;
    pic->height = (QZ_U32)f->height & ~1u;
    // The time stamp is the moment of output, after any pacing, not the sender's u64PTS.
    pic->ptsUs = qz_mpp_now_us();
    pic->y.resize((size_t)pic->width * pic->height);
    pic->u.resize((size_t)(pic->width / 2) * (pic->height / 2));
    pic->v.resize(pic->u.size());
    QZ_U8* dst[3] = {pic->y.data(), pic->u.data(), pic->v.data()};
    for (int p = 0; p < 3; p++) {
        QZ_U32 w = p ? pic->width / 2 : pic->width, h = p ? pic->height / 2 : pic->height;
        for (QZ_U32 y = 0; y < h; y++) memcpy(dst[p] + (size_t)y * w, f->data[p] + (size_t)y * f->linesize[p], w);
    }
    {
        std::lock_guard<std::mutex> lk(c.m);
        c.stat.u32Decoded++;
    }
    if (qz_stage_stats_enabled()) {
        QZ_U32 no = 0;
        QZ_U64 capUs = 0;
        if (qz_mpp_strip_read(pic->y.data(), pic->width, pic->width, pic->height, &no, &capUs) == 0)
            qz_stage_mark("dec_out", capUs, static_cast<QZ_U32>(c.no));
    }
    // Called with c.m released, so senders and Query are not held up while the picture is passed
    // on.
    route(MPP_CHN_S{HI_ID_VDEC, 0, c.no}, pic);
}

// The packet only borrows the bytes and has no buffer reference of its own, so data need last no
// longer than this call and freeing pkt leaves it alone.
void decode_packet(VdecChannel& c, const QZ_U8* data, int len) {
    c.pkt->data = const_cast<QZ_U8*>(data);
    c.pkt->size = len;
    if (avcodec_send_packet(c.ctx, c.pkt) < 0) {
        std::lock_guard<std::mutex> lk(c.m);
        c.stat.u32Errors++;
        return;
    }
    // One packet may give no picture or several. Taking all of them out leaves the decoder ready
    // to accept the next packet.
    while (avcodec_receive_frame(c.ctx, c.frame) == 0) {
        emit(c, c.frame);
        av_frame_unref(c.frame);
    }
}

void decode_unit(VdecChannel& c, const std::vector<QZ_U8>& au, bool endOfFrame) {
    // A whole picture with nothing pending goes straight to the decoder.
    if (c.parser == nullptr || (endOfFrame && !c.parserPending)) {
        decode_packet(c, au.data(), (int)au.size());
        return;
    }
    // Stays set until a unit marked endOfFrame. If a picture comes in three pieces, the third is
    // marked but must still go through the parser, which holds the first two.
    c.parserPending = true;
    // Stream mode: the parser finds the picture boundaries in the bytes.
    const QZ_U8* p = au.data();
    int left = (int)au.size();
    while (left > 0) {
        QZ_U8* out = nullptr;
        int outLen = 0;
        // One unit can hold the end of one picture and the start of the next, so each call may use
        // part of the bytes and hand out a picture when it finds a boundary.
        int used = av_parser_parse2(c.parser, c.ctx, &out, &outLen, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        p += used;
        left -= used;
        if (outLen > 0) decode_packet(c, out, outLen);
    }
    // The sender says the picture is complete: the parser need not wait for
    // the next one to find its end.
    if (endOfFrame) {
        QZ_U8* out = nullptr;
        int outLen = 0;
        av_parser_parse2(c.parser, c.ctx, &out, &outLen, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outLen > 0) decode_packet(c, out, outLen);
        c.parserPending = false;
    }
}

void worker_loop(ChannelPtr cp) {
    name_thread("mpp_vdec");
    VdecChannel& c = *cp;
    bool ok = open_codec(c);
    for (;;) {
        VdecChannel::Unit au;
        {
            std::unique_lock<std::mutex> lk(c.m);
            c.decoding = false;
            c.work.wait(lk, [&] { return !c.run || !c.in.empty(); });
            // Tested before the queue is touched: a destroy drops the units still waiting.
            if (!c.run) break;
            au = std::move(c.in.front());
            c.in.pop_front();
            c.inBytes -= au.data.size();
            c.decoding = true;
            c.room.notify_all();
        }
        // If the codec did not open, units are still taken and dropped, so that senders do not
        // block on a full buffer.
        if (ok) decode_unit(c, au.data, au.endOfFrame);
    }
    close_codec(c);
}

// The caller gets its own reference, which keeps the channel valid after the state lock is
// released even if it is destroyed meanwhile.
QZ_S32 check(QZ_S32 ch, ChannelPtr* out) {
    if (ch < 0 || ch >= VDEC_MAX_CHN) return VDEC_ERR(MPP_EN_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(state_lock());
    *out = g_chn[ch];
    return *out ? 0 : VDEC_ERR(MPP_EN_UNEXIST);
}

}  // namespace

void vdec_snapshot(qz_mpp_snapshot_t* s) {
    for (const auto& c : g_chn) s->vdec_chns += c ? 1 : 0;
}

}  // namespace qz::mpp

using namespace qz::mpp;

QZ_S32 HI_MPI_VDEC_CreateChn(QZ_S32 VdChn, const VDEC_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (VdChn < 0 || VdChn >= VDEC_MAX_CHN) return VDEC_ERR(MPP_EN_INVALID_CHNID);
    if (pstAttr == nullptr) return VDEC_ERR(MPP_EN_NULL_PTR);
    const VDEC_CHN_ATTR_S& a = *pstAttr;
    // The buffer must hold at least one byte per pixel: 1920x1080 needs 2073600. The size limits
    // are tested first, so the product is at most 4096 * 4096 and cannot overflow 32 bits.
    if ((a.enType != PT_H264 && a.enType != PT_H265) || a.u32PicWidth < 64 || a.u32PicHeight < 64 ||
        a.u32PicWidth > 4096 || a.u32PicHeight > 4096 || a.u32BufSize < a.u32PicWidth * a.u32PicHeight ||
        a.stVdecVideoAttr.u32RefFrameNum > 16 ||
        (a.stVdecVideoAttr.enMode != VIDEO_MODE_STREAM && a.stVdecVideoAttr.enMode != VIDEO_MODE_FRAME))
        return VDEC_ERR(MPP_EN_ILLEGAL_PARAM);
    // Held until the slot is filled, so two creates of one channel cannot both find it empty.
    std::lock_guard<std::mutex> lk(state_lock());
    if (!sys_ready()) return VDEC_ERR(MPP_EN_SYS_NOTREADY);
    if (g_chn[VdChn]) return VDEC_ERR(MPP_EN_EXIST);
    auto c = std::make_shared<VdecChannel>();
    c->no = VdChn;
    c->attr = a;
    c->param = {4, 0, VIDEO_FORMAT_TILE, COMPRESS_MODE_SEG};
    c->worker = std::thread(worker_loop, c);
    g_chn[VdChn] = c;
    return 0;
}

QZ_S32 HI_MPI_VDEC_DestroyChn(QZ_S32 VdChn) {
    ENTER();
    if (VdChn < 0 || VdChn >= VDEC_MAX_CHN) return VDEC_ERR(MPP_EN_INVALID_CHNID);
    ChannelPtr c;
    {
        std::lock_guard<std::mutex> lk(state_lock());
        c = g_chn[VdChn];
        if (!c) return VDEC_ERR(MPP_EN_UNEXIST);
        // Emptied first so that new calls get MPP_EN_UNEXIST; sends that already hold the channel
        // find run cleared below.
        g_chn[VdChn] = nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(c->m);
        c->run = false;
        c->recv = false;
        c->work.notify_all();
        c->room.notify_all();
    }
    // Joined with no lock held: the worker needs c->m to see that run is cleared, and it may have
    // a unit to finish first.
    c->worker.join();
    return 0;
}

QZ_S32 HI_MPI_VDEC_GetChnParam(QZ_S32 VdChn, VDEC_CHN_PARAM_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VDEC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(VdChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    *pstParam = c->param;
    return 0;
}

QZ_S32 HI_MPI_VDEC_SetChnParam(QZ_S32 VdChn, const VDEC_CHN_PARAM_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VDEC_ERR(MPP_EN_NULL_PTR);
    if (pstParam->s32DisplayFrameNum < 0 || pstParam->s32DisplayFrameNum > 16 || pstParam->s32ChanErrThr < 0 ||
        pstParam->s32ChanErrThr > 100)
        return VDEC_ERR(MPP_EN_ILLEGAL_PARAM);
    ChannelPtr c;
    if (QZ_S32 r = check(VdChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    if (c->recv) return VDEC_ERR(MPP_EN_NOT_PERM);
    c->param = *pstParam;
    return 0;
}

QZ_S32 HI_MPI_VDEC_StartRecvStream(QZ_S32 VdChn) {
    ENTER();
    ChannelPtr c;
    if (QZ_S32 r = check(VdChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    c->recv = true;
    return 0;
}

QZ_S32 HI_MPI_VDEC_StopRecvStream(QZ_S32 VdChn) {
    ENTER();
    ChannelPtr c;
    if (QZ_S32 r = check(VdChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    c->recv = false;
    c->room.notify_all();
    return 0;
}

QZ_S32 HI_MPI_VDEC_SendStream(QZ_S32 VdChn, const VDEC_STREAM_S* pstStream, QZ_S32 s32MilliSec) {
    ENTER();
    if (pstStream == nullptr) return VDEC_ERR(MPP_EN_NULL_PTR);
    if (pstStream->u32Len != 0 && pstStream->pu8Addr == nullptr) return VDEC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(VdChn, &c)) return r;
    std::unique_lock<std::mutex> lk(c->m);
    // A unit larger than the whole buffer would never find room, and a send with no time limit
    // would wait for ever.
    if (pstStream->u32Len > c->attr.u32BufSize) return VDEC_ERR(MPP_EN_ILLEGAL_PARAM);
    if (pstStream->u32Len == 0) return 0;
    // A stop or destroy also ends the wait; the tests after it tell the reasons apart. With a
    // 3000000-byte buffer holding 2900000, a unit of 150000 has to wait and one of 100000 fits
    // exactly.
    auto room = [&] {
        return !c->recv || !c->run || c->inBytes + pstStream->u32Len <= c->attr.u32BufSize;
    };
    if (s32MilliSec < 0) c->room.wait(lk, room);
    else if (s32MilliSec > 0) c->room.wait_for(lk, std::chrono::milliseconds(s32MilliSec), room);
    if (!c->run) return VDEC_ERR(MPP_EN_UNEXIST);
    if (!c->recv) return VDEC_ERR(MPP_EN_NOT_PERM);
    if (!room()) return VDEC_ERR(MPP_EN_BUF_FULL);
    // The bytes are copied, so the caller may reuse its buffer on return.
    c->in.push_back({std::vector<QZ_U8>(pstStream->pu8Addr, pstStream->pu8Addr + pstStream->u32Len),
                     pstStream->bEndOfFrame != 0});
    c->inBytes += pstStream->u32Len;
    c->stat.u32Sent++;
    c->work.notify_all();
    return 0;
}

QZ_S32 HI_MPI_VDEC_Query(QZ_S32 VdChn, VDEC_CHN_STAT_S* pstStat) {
    ENTER();
    if (pstStat == nullptr) return VDEC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(VdChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    *pstStat = {};
    // Counts units as they were sent: three waiting and one being decoded give 4.
    pstStat->u32LeftStreamFrames = (QZ_U32)c->in.size() + (c->decoding ? 1u : 0u);
    pstStat->u32LeftStreamBytes = (QZ_U32)c->inBytes;
    pstStat->u32RecvStreamFrames = c->stat.u32Sent;
    pstStat->u32DecodeStreamFrames = c->stat.u32Decoded;
    pstStat->bStartRecvStream = c->recv ? 1 : 0;
    return 0;
}

// Returns -1 rather than an SDK error code. The state lock is released before c->m is taken, so a
// busy channel does not block lookups of others.
int qz_mpp_vdec_stat(QZ_S32 VdChn, qz_mpp_vdec_stat_t* pstStat) {
    if (pstStat == nullptr || VdChn < 0 || VdChn >= VDEC_MAX_CHN) return -1;
    ChannelPtr c;
    {
        std::lock_guard<std::mutex> lk(state_lock());
        c = g_chn[VdChn];
    }
    if (!c) return -1;
    std::lock_guard<std::mutex> lk(c->m);
    *pstStat = c->stat;
    return 0;
}
