// Media-SDK stand-in: video encoder channels over libavcodec (libx264 for
// H.264, libx265 for H.265). Each channel encodes on its own thread; encoded
// pictures wait in a queue whose descriptor is readable while a picture is
// there to fetch. One NAL unit per pack, each with a 4-byte start code.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "mpp/mpp_internal.h"
#include "util/misc/qz_stage_stats.h"

namespace qz::mpp {
namespace {

constexpr size_t kMaxInput = 2;     // pictures waiting for the encoder
// Tested when a picture arrives, so those already accepted can still take the queue a little past
// it.
constexpr size_t kMaxPending = 16;  // encoded pictures nobody fetched yet
constexpr size_t kFrameHistory = 4096;

// One encoded picture. Packs are offsets into data rather than pointers, because data may move as
// NAL units are appended.
struct Stream {
    struct Pack {
        size_t off;
        size_t len;
        QZ_U32 nal;
    };
    std::vector<QZ_U8> data;
    std::vector<Pack> packs;
    QZ_U64 ptsUs = 0;
    QZ_U32 seq = 0;
};

// Capture, the SDK calls and the worker meet here under m. Pictures enter the input queue, the
// worker moves them through the codec into out, and callers fetch and release from there. Settings
// wait in attr, rc and the request flags until the worker copies them with its next picture, so
// the codec is touched by one thread alone.
struct VencChannel {
    int no = 0;
    std::mutex m;
    // Shared by the worker, which waits for input, and by GetStream callers, which wait for
    // output; hence notify_all, since waking one could wake the wrong one.
    std::condition_variable cv;
    VENC_CHN_ATTR_S attr{};
    VENC_RC_PARAM_S rc{};
    QZ_U32 priority = 0;
    VENC_PARAM_INTRA_REFRESH_S refresh{};
    VENC_PARAM_H264_TRANS_S trans{};
    bool recv = false;
    bool run = true;
    bool destroyed = false;
    std::deque<PicturePtr> in;
    std::deque<Stream> out;
    // The first fetched entries of out are with callers and not yet released; the next picture to
    // fetch is out[fetched].
    size_t fetched = 0;
    int efd = -1;
    bool efdUp = false;
    bool idrRequested = false;
    bool rateChanged = false;
    QZ_U32 sliceMaxMbs = 0;
    QZ_U32 seq = 0;
    QZ_U32 rateAcc = 0;
    qz_mpp_venc_stat_t stat{};
    QZ_U64 readyUs[64] = {};  // by sequence number modulo 64
    std::deque<QZ_U32> frames;  // capture numbers of the pictures encoded, the most recent kFrameHistory
    std::thread worker;
    // Touched by the worker only.
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    int64_t frameIndex = 0;
    // Capture time by frame index, since the codec carries only the index as pts.
    std::map<int64_t, QZ_U64> ptsByIndex;
};
using ChannelPtr = std::shared_ptr<VencChannel>;

ChannelPtr g_chn[VENC_MAX_CHN];
QZ_U32 g_sliceMaxMbs[VENC_MAX_CHN];  // test knob, read when a channel is created

#define VENC_ERR(code) QZ_MPP_ERR(HI_ID_VENC, code)
#define ENTER()                                     \
    do {                                            \
        if (QZ_S32 f_ = enter(__func__)) return f_; \
    } while (0)

bool is_h265(const VENC_CHN_ATTR_S& a) { return a.stVeAttr.enType == PT_H265; }

// Rate-control view of the attributes, whatever the mode.
struct RcView {
    // bitRate and maxBitRate are in kbit/s. A maxQp of 0 means that the mode sets no quantiser
    // bounds.
    QZ_U32 gop, srcFps, dstFps, bitRate, maxBitRate, minQp, maxQp;
    bool cbr;
};

// Fails when the mode belongs to the other codec or is unknown, so callers need no check of their
// own. CBR copies its one rate into maxBitRate too, which lets callers range-check that field
// whatever the mode.
bool rc_view(const VENC_RC_ATTR_S& rc, bool h265, RcView* v) {
    *v = {};
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264CBR:
    case VENC_RC_MODE_H265CBR: {
        if ((rc.enRcMode == VENC_RC_MODE_H265CBR) != h265) return false;
        const auto& c = h265 ? rc.stH265Cbr : rc.stH264Cbr;
        *v = {c.u32Gop, c.u32SrcFrmRate, c.fr32DstFrmRate, c.u32BitRate, c.u32BitRate, 0, 0, true};
        return true;
    }
    case VENC_RC_MODE_H264VBR:
    case VENC_RC_MODE_H265VBR: {
        if ((rc.enRcMode == VENC_RC_MODE_H265VBR) != h265) return false;
        const auto& c = h265 ? rc.stH265Vbr : rc.stH264Vbr;
        *v = {c.u32Gop, c.u32SrcFrmRate, c.fr32DstFrmRate, 0, c.u32MaxBitRate, c.u32MinQp, c.u32MaxQp, false};
        return true;
    }
    case VENC_RC_MODE_H264AVBR:
    case VENC_RC_MODE_H265AVBR: {
        if ((rc.enRcMode == VENC_RC_MODE_H265AVBR) != h265) return false;
        const auto& c = h265 ? rc.stH265Avbr : rc.stH264Avbr;
        *v = {c.u32Gop, c.u32SrcFrmRate, c.fr32DstFrmRate, 0, c.u32MaxBitRate, 0, 0, false};
        return true;
    }
    default:
        return false;
    }
}

// The attributes with the bit-rate fields cleared: the only run-time change
// the encoder takes is the rate.
VENC_CHN_ATTR_S without_rates(VENC_CHN_ATTR_S a) {
    a.stRcAttr.stH264Cbr.u32BitRate = a.stRcAttr.stH265Cbr.u32BitRate = 0;
    a.stRcAttr.stH264Vbr.u32MaxBitRate = a.stRcAttr.stH265Vbr.u32MaxBitRate = 0;
    a.stRcAttr.stH264Avbr.u32MaxBitRate = a.stRcAttr.stH265Avbr.u32MaxBitRate = 0;
    return a;
}

// Called with c.m held after out or fetched changes. The counter is 1 while something is unfetched
// and 0 otherwise, whatever the number: with three pictures waiting, two fetches leave it alone
// and the third clears it. efdUp follows only a successful read or write, so a failed one is tried
// again on the next call.
void update_fd(VencChannel& c) {
    bool want = c.out.size() > c.fetched;
    if (want && !c.efdUp) {
        uint64_t one = 1;
        if (write(c.efd, &one, sizeof(one)) == sizeof(one)) c.efdUp = true;
    } else if (!want && c.efdUp) {
        uint64_t v;
        if (read(c.efd, &v, sizeof(v)) == sizeof(v)) c.efdUp = false;
    }
}

// Leaves ctx null, which is the worker's sign to open the codec again before its next picture.
void close_codec(VencChannel& c) {
    avcodec_free_context(&c.ctx);
    av_frame_free(&c.frame);
    av_packet_free(&c.pkt);
    c.ptsByIndex.clear();
}

// Works on the copies the worker took under the lock. rcParam and sliceMaxMbs are read here alone,
// so they count when the codec is opened.
bool open_codec(VencChannel& c, const VENC_CHN_ATTR_S& attr, const VENC_RC_PARAM_S& rcParam, QZ_U32 sliceMaxMbs) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    const bool h265 = is_h265(attr);
    RcView rc;
    if (!rc_view(attr.stRcAttr, h265, &rc)) return false;
    const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
    if (codec == nullptr) return false;
    c.ctx = avcodec_alloc_context3(codec);
    AVCodecContext* x = c.ctx;
    x->width = (int)attr.stVeAttr.u32PicWidth;
    x->height = (int)attr.stVeAttr.u32PicHeight;
    x->pix_fmt = AV_PIX_FMT_YUV420P;
    QZ_U32 fps = std::max<QZ_U32>(rc.dstFps, 1);
    x->time_base = AVRational{1, (int)fps};
    x->framerate = AVRational{(int)fps, 1};
    x->gop_size = (int)std::max<QZ_U32>(rc.gop, 1);
    // Without B pictures output comes in input order and no picture waits for a later one.
    x->max_b_frames = 0;
    // No extra key pictures at scene cuts, and parameter sets ahead of each key picture so that a
    // decoder can start at one.
    std::string params = "scenecut=0:repeat-headers=1";
    if (h265) {
        params += ":open-gop=0:bframes=0:log-level=error";
        if (sliceMaxMbs) params += ":slices=" + std::to_string(sliceMaxMbs);
    } else {
        // hardware_concurrency may return 0 when it cannot tell, hence the lower bound: 0 gives 1
        // thread, 2 gives 2, 16 gives 4.
        x->thread_count = (int)std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
        if (sliceMaxMbs) params += ":slice-max-mbs=" + std::to_string(sliceMaxMbs);
        static const char* profiles[] = {"baseline", "main", "high"};
        av_opt_set(x->priv_data, "profile", profiles[std::min<QZ_U32>(attr.stVeAttr.u32Profile, 2)], 0);
        // Bounds in the attributes, as VBR has them, come first; H.264 CBR takes them from its
        // separate parameters. With neither set, the codec's own bounds stay.
        if (rc.maxQp != 0) {
            x->qmin = (int)rc.minQp;
            x->qmax = (int)rc.maxQp;
        } else if (attr.stRcAttr.enRcMode == VENC_RC_MODE_H264CBR && rcParam.stParamH264Cbr.u32MaxQp != 0) {
            x->qmin = (int)rcParam.stParamH264Cbr.u32MinQp;
            x->qmax = (int)rcParam.stParamH264Cbr.u32MaxQp;
        }
    }
    av_opt_set(x->priv_data, "preset", "ultrafast", 0);
    av_opt_set(x->priv_data, "tune", "zerolatency", 0);
    av_opt_set(x->priv_data, "forced-idr", "1", 0);
    av_opt_set(x->priv_data, h265 ? "x265-params" : "x264-params", params.c_str(), 0);
    if (rc.cbr) {
        // A rate of 4000 becomes 4000000 bit/s. The buffer, equal to the rate, holds one second of
        // stream.
        x->bit_rate = (int64_t)rc.bitRate * 1000;
        x->rc_max_rate = x->bit_rate;
        x->rc_buffer_size = (int)std::min<int64_t>(x->bit_rate, INT32_MAX);
    } else {
        // Quality first, capped by the maximum rate.
        av_opt_set(x->priv_data, "crf", "23", 0);
        x->rc_max_rate = (int64_t)rc.maxBitRate * 1000;
        x->rc_buffer_size = (int)std::min<int64_t>(x->rc_max_rate, INT32_MAX);
    }
    if (avcodec_open2(x, codec, nullptr) < 0) {
        close_codec(c);
        return false;
    }
    c.frame = av_frame_alloc();
    c.pkt = av_packet_alloc();
    c.frame->format = AV_PIX_FMT_YUV420P;
    c.frame->width = x->width;
    c.frame->height = x->height;
    if (c.frame == nullptr || c.pkt == nullptr || av_frame_get_buffer(c.frame, 0) < 0) {
        close_codec(c);
        return false;
    }
    return true;
}

// libx264 takes a new rate on the next picture; libx265 is reopened, which
// starts it again with an IDR picture.
void apply_rate(VencChannel& c, const VENC_CHN_ATTR_S& attr) {
    RcView rc;
    // With no codec open there is nothing to change: open_codec reads the new rate from the
    // attributes anyway.
    if (c.ctx == nullptr || !rc_view(attr.stRcAttr, is_h265(attr), &rc)) return;
    if (is_h265(attr)) {
        // worker_loop finds ctx null straight after this and opens the codec with the new
        // attributes for the picture in hand.
        close_codec(c);
        c.stat.u32Reopens++;
        return;
    }
    if (rc.cbr) {
        c.ctx->bit_rate = (int64_t)rc.bitRate * 1000;
        c.ctx->rc_max_rate = c.ctx->bit_rate;
        c.ctx->rc_buffer_size = (int)std::min<int64_t>(c.ctx->bit_rate, INT32_MAX);
    } else {
        c.ctx->rc_max_rate = (int64_t)rc.maxBitRate * 1000;
        c.ctx->rc_buffer_size = (int)std::min<int64_t>(c.ctx->rc_max_rate, INT32_MAX);
    }
}

// Splits an Annex-B access unit into NAL units, each with a 4-byte start code.
void split_nals(const uint8_t* d, size_t n, bool h265, Stream* s) {
    std::vector<size_t> starts;  // first byte after each start code
    // Written as i + 2 < n so that input shorter than three bytes skips the loop instead of
    // wrapping the unsigned count.
    for (size_t i = 0; i + 2 < n; i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); k++) {
        size_t b = starts[k];
        // A unit ends where the next start code begins, 3 bytes before its recorded position. For
        // 00 00 01 67 AA 00 00 00 01 68 the starts are 3 and 9, so the first unit ends at 6; the
        // zero before that is then stripped, leaving 67 AA.
        size_t e = (k + 1 < starts.size()) ? starts[k + 1] - 3 : n;
        while (e > b && d[e - 1] == 0) e--;  // the next start code's leading zero
        if (e <= b) continue;
        Stream::Pack p;
        p.off = s->data.size();
        p.len = 4 + (e - b);
        // The type sits in 6 bits of the first header byte for H.265 and in the low 5 for H.264:
        // 0x67 & 0x1F is 7, and 0x40 >> 1 is 32.
        p.nal = h265 ? ((d[b] >> 1) & 0x3F) : (d[b] & 0x1F);
        static const uint8_t sc[4] = {0, 0, 0, 1};
        s->data.insert(s->data.end(), sc, sc + 4);
        s->data.insert(s->data.end(), d + b, d + e);
        s->packs.push_back(p);
    }
}

// Runs without the lock and takes it only to record results, so capture and fetching go on while
// the codec works.
void encode_one(VencChannel& c, const PicturePtr& in, const VENC_CHN_ATTR_S& attr, bool idr) {
    PicturePtr pic = scale_picture(in, attr.stVeAttr.u32PicWidth, attr.stVeAttr.u32PicHeight);
    // The codec may still hold a reference to the buffer of the last picture; writing into it
    // directly would alter that picture.
    if (!pic || av_frame_make_writable(c.frame) < 0) return;
    const QZ_U64 t0 = qz_mpp_now_us();
    const uint8_t* planes[3] = {pic->y.data(), pic->u.data(), pic->v.data()};
    for (int p = 0; p < 3; p++) {
        int w = p ? c.ctx->width / 2 : c.ctx->width;
        int h = p ? c.ctx->height / 2 : c.ctx->height;
        for (int y = 0; y < h; y++) memcpy(c.frame->data[p] + (size_t)y * c.frame->linesize[p], planes[p] + (size_t)y * w, w);
    }
    c.frame->pts = c.frameIndex++;
    // NONE leaves the choice to the codec, which then follows gop_size.
    c.frame->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    c.ptsByIndex[c.frame->pts] = pic->ptsUs;
    if (avcodec_send_frame(c.ctx, c.frame) < 0) return;
    {
        std::lock_guard<std::mutex> lk(c.m);
        if (c.frames.size() >= kFrameHistory) c.frames.pop_front();
        // Recorded only once the codec has accepted the picture, so refused ones are missing from
        // the history.
        c.frames.push_back(in->frameNo);
    }
    while (avcodec_receive_packet(c.ctx, c.pkt) == 0) {
        const QZ_U64 t1 = qz_mpp_now_us();
        Stream s;
        split_nals(c.pkt->data, (size_t)c.pkt->size, is_h265(attr), &s);
        const size_t bytes = static_cast<size_t>(c.pkt->size);
        auto it = c.ptsByIndex.find(c.pkt->pts);
        if (it != c.ptsByIndex.end()) {
            s.ptsUs = it->second;
            // Removes older entries as well, whose pictures gave no packet, so the map does not
            // fill with them: a packet with pts 8 takes out 7 and 8 and leaves 9.
            c.ptsByIndex.erase(c.ptsByIndex.begin(), std::next(it));
        }
        av_packet_unref(c.pkt);
        if (s.packs.empty()) continue;
        std::lock_guard<std::mutex> lk(c.m);
        // Numbers are given only to pictures that reach out, so a picture without packs leaves no
        // gap.
        s.seq = c.seq++;
        c.readyUs[s.seq % 64] = t1;
        if (c.no == 0) qz_stage_mark("venc_out", s.ptsUs);
        c.out.push_back(std::move(s));
        c.stat.u32Encoded++;
        c.stat.u64EncodeUs += t1 - t0;
        c.stat.u64Bytes += bytes;
        update_fd(c);
        c.cv.notify_all();
    }
}

void worker_loop(ChannelPtr cp) {
    name_thread("mpp_venc");
    VencChannel& c = *cp;
    for (;;) {
        PicturePtr pic;
        VENC_CHN_ATTR_S attr;
        VENC_RC_PARAM_S rcParam;
        bool idr, rateChanged;
        QZ_U32 sliceMaxMbs;
        {
            std::unique_lock<std::mutex> lk(c.m);
            c.cv.wait(lk, [&] { return !c.run || !c.in.empty(); });
            if (!c.run) break;
            pic = c.in.front();
            c.in.pop_front();
            // Settings and flags are copied, and the flags cleared, in one step with taking the
            // picture: requests that come later apply to the next one, and several IDR requests
            // before one picture give one IDR.
            attr = c.attr;
            rcParam = c.rc;
            idr = c.idrRequested;
            rateChanged = c.rateChanged;
            sliceMaxMbs = c.sliceMaxMbs;
            c.idrRequested = false;
            c.rateChanged = false;
        }
        // The rate goes first: for H.265 it closes the codec, and the next step opens it again
        // before the picture is encoded.
        if (rateChanged) apply_rate(c, attr);
        if (c.ctx == nullptr && !open_codec(c, attr, rcParam, sliceMaxMbs)) {
            std::lock_guard<std::mutex> lk(c.m);
            c.stat.u32Dropped++;
            continue;
        }
        encode_one(c, pic, attr, idr);
    }
    close_codec(c);
}

// Looks the channel up; the caller checks for null.
ChannelPtr find(QZ_S32 ch) {
    if (ch < 0 || ch >= VENC_MAX_CHN) return nullptr;
    std::lock_guard<std::mutex> lk(state_lock());
    return g_chn[ch];
}

QZ_S32 check(QZ_S32 ch, ChannelPtr* out) {
    if (ch < 0 || ch >= VENC_MAX_CHN) return VENC_ERR(MPP_EN_INVALID_CHNID);
    *out = find(ch);
    return *out ? 0 : VENC_ERR(MPP_EN_UNEXIST);
}

// One setting of a channel, read or replaced under the channel's lock.
template <class T>
QZ_S32 get_setting(QZ_S32 ch, T* out, T VencChannel::*field) {
    if (out == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(ch, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    *out = (*c).*field;
    return 0;
}

// The value is replaced whole under the lock; callers do the range checks first.
template <class T>
QZ_S32 set_setting(QZ_S32 ch, const T& value, T VencChannel::*field) {
    ChannelPtr c;
    if (QZ_S32 r = check(ch, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    (*c).*field = value;
    return 0;
}

}  // namespace

void venc_snapshot(qz_mpp_snapshot_t* s) {
    for (const auto& c : g_chn) {
        if (!c) continue;
        s->venc_chns++;
        std::lock_guard<std::mutex> lk(c->m);
        s->venc_recv += c->recv ? 1 : 0;
    }
}

void venc_receive(const MPP_CHN_S& dst, const PicturePtr& pic) {
    ChannelPtr c = find(dst.s32ChnId);
    if (!c) return;
    std::lock_guard<std::mutex> lk(c->m);
    if (!c->recv) return;
    RcView rc;
    if (rc_view(c->attr.stRcAttr, is_h265(c->attr), &rc) && rc.srcFps > rc.dstFps && rc.dstFps > 0) {
        // Thins the input evenly. From 30 to 20 pictures per second the sum goes 20, 40, 30: the
        // first is skipped, the second passes and leaves 10, the third passes and leaves 0, so two
        // of three go on.
        c->rateAcc += rc.dstFps;
        if (c->rateAcc < rc.srcFps) return;
        c->rateAcc -= rc.srcFps;
    }
    // A full stream buffer or a busy encoder drops the picture, as the
    // hardware does; capture never waits.
    if (c->out.size() - c->fetched >= kMaxPending) {
        c->stat.u32Dropped++;
        return;
    }
    if (c->in.size() >= kMaxInput) {
        // Here the oldest waiting picture goes and the new one is kept, whereas a full stream
        // buffer above turns the new one away.
        c->in.pop_front();
        c->stat.u32Dropped++;
    }
    c->in.push_back(pic);
    c->cv.notify_all();
}

}  // namespace qz::mpp

using namespace qz::mpp;

// libx265 keeps a few blocks of every encoder it opened until the process
// ends; leak checks of programs over the stand-in leave them out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
// libx265's worker threads hand work over through its own atomics, which
// the thread sanitizer does not see in an uninstrumented library: the
// races it reports inside libx265 are between those threads alone.
extern "C" const char* __tsan_default_suppressions() { return "race:libx265.so\n"; }

QZ_S32 HI_MPI_VENC_CreateChn(QZ_S32 VeChn, const VENC_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (VeChn < 0 || VeChn >= VENC_MAX_CHN) return VENC_ERR(MPP_EN_INVALID_CHNID);
    if (pstAttr == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    const VENC_ATTR_S& ve = pstAttr->stVeAttr;
    RcView rc;
    // Even sizes are needed for the half-size chroma planes. For CBR maxBitRate holds the target,
    // so one range in kbit/s covers the constant and variable modes alike.
    if ((ve.enType != PT_H264 && ve.enType != PT_H265) || ve.u32PicWidth < 64 || ve.u32PicHeight < 64 ||
        (ve.u32PicWidth & 1) || (ve.u32PicHeight & 1) || ve.u32PicWidth > ve.u32MaxPicWidth ||
        ve.u32PicHeight > ve.u32MaxPicHeight || ve.u32MaxPicWidth > 4096 || ve.u32MaxPicHeight > 4096 ||
        !rc_view(pstAttr->stRcAttr, ve.enType == PT_H265, &rc) || rc.gop == 0 || rc.dstFps == 0 ||
        rc.maxBitRate < 2 || rc.maxBitRate > 200000)
        return VENC_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(state_lock());
    if (!sys_ready()) return VENC_ERR(MPP_EN_SYS_NOTREADY);
    if (g_chn[VeChn]) return VENC_ERR(MPP_EN_EXIST);
    auto c = std::make_shared<VencChannel>();
    c->no = VeChn;
    c->attr = *pstAttr;
    c->sliceMaxMbs = g_sliceMaxMbs[VeChn];
    // Made before the worker starts, since the worker signals it. It is non-blocking, so update_fd
    // cannot stall while the lock is held.
    c->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->efd < 0) return VENC_ERR(MPP_EN_NOMEM);
    c->worker = std::thread(worker_loop, c);
    g_chn[VeChn] = c;
    return 0;
}

QZ_S32 HI_MPI_VENC_DestroyChn(QZ_S32 VeChn) {
    ENTER();
    if (VeChn < 0 || VeChn >= VENC_MAX_CHN) return VENC_ERR(MPP_EN_INVALID_CHNID);
    ChannelPtr c;
    {
        std::lock_guard<std::mutex> lk(state_lock());
        c = g_chn[VeChn];
        if (!c) return VENC_ERR(MPP_EN_UNEXIST);
        // Taken inside the state lock, state first. Testing recv and emptying the slot in one step
        // keeps a channel from being started in between.
        std::lock_guard<std::mutex> lk2(c->m);
        // HI_MPI_VENC_StopRecvPic has to come first.
        if (c->recv) return VENC_ERR(MPP_EN_BUSY);
        g_chn[VeChn] = nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(c->m);
        c->run = false;
        c->destroyed = true;
        c->cv.notify_all();
    }
    c->worker.join();
    std::lock_guard<std::mutex> lk(c->m);
    // Closed after the join because the worker may write to the descriptor until then. Clearing
    // out also ends the life of the memory behind pack addresses that callers fetched.
    close(c->efd);
    c->efd = -1;
    c->out.clear();
    return 0;
}

QZ_S32 HI_MPI_VENC_StartRecvPic(QZ_S32 VeChn) {
    ENTER();
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    c->recv = true;
    return 0;
}

QZ_S32 HI_MPI_VENC_StopRecvPic(QZ_S32 VeChn) {
    ENTER();
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    c->recv = false;
    // Pictures not yet encoded are dropped; encoded ones stay in out and can still be fetched.
    c->in.clear();
    return 0;
}

QZ_S32 HI_MPI_VENC_GetChnAttr(QZ_S32 VeChn, VENC_CHN_ATTR_S* pstAttr) {
    ENTER();
    return get_setting(VeChn, pstAttr, &VencChannel::attr);
}

QZ_S32 HI_MPI_VENC_SetChnAttr(QZ_S32 VeChn, const VENC_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (pstAttr == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    VENC_CHN_ATTR_S a = without_rates(*pstAttr), b = without_rates(c->attr);
    // Anything but a rate change is refused: going from 4000 to 2500 kbit/s passes, while a new
    // size or gop does not.
    if (memcmp(&a, &b, sizeof(a)) != 0) return VENC_ERR(MPP_EN_NOT_PERM);
    RcView rc;
    if (!rc_view(pstAttr->stRcAttr, is_h265(*pstAttr), &rc) || rc.maxBitRate < 2 || rc.maxBitRate > 200000)
        return VENC_ERR(MPP_EN_ILLEGAL_PARAM);
    c->attr = *pstAttr;
    // The worker applies the new rate just before its next picture.
    c->rateChanged = true;
    return 0;
}

QZ_S32 HI_MPI_VENC_GetRcParam(QZ_S32 VeChn, VENC_RC_PARAM_S* pstParam) {
    ENTER();
    return get_setting(VeChn, pstParam, &VencChannel::rc);
}

QZ_S32 HI_MPI_VENC_SetRcParam(QZ_S32 VeChn, const VENC_RC_PARAM_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    const auto& cbr = c->attr.stVeAttr.enType == PT_H265 ? pstParam->stParamH265Cbr : pstParam->stParamH264Cbr;
    if (cbr.u32MaxQp > 51 || cbr.u32MinQp > cbr.u32MaxQp || cbr.u32MaxIQp > 51 || cbr.u32MinIQp > cbr.u32MaxIQp)
        return VENC_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(c->m);
    c->rc = *pstParam;
    return 0;
}

QZ_S32 HI_MPI_VENC_GetChnlPriority(QZ_S32 VeChn, QZ_U32* pu32Priority) {
    ENTER();
    return get_setting(VeChn, pu32Priority, &VencChannel::priority);
}

QZ_S32 HI_MPI_VENC_SetChnlPriority(QZ_S32 VeChn, QZ_U32 u32Priority) {
    ENTER();
    if (u32Priority > 1) return VENC_ERR(MPP_EN_ILLEGAL_PARAM);
    return set_setting(VeChn, u32Priority, &VencChannel::priority);
}

QZ_S32 HI_MPI_VENC_GetIntraRefresh(QZ_S32 VeChn, VENC_PARAM_INTRA_REFRESH_S* pstParam) {
    ENTER();
    return get_setting(VeChn, pstParam, &VencChannel::refresh);
}

QZ_S32 HI_MPI_VENC_SetIntraRefresh(QZ_S32 VeChn, const VENC_PARAM_INTRA_REFRESH_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    return set_setting(VeChn, *pstParam, &VencChannel::refresh);
}

QZ_S32 HI_MPI_VENC_GetH264Trans(QZ_S32 VeChn, VENC_PARAM_H264_TRANS_S* pstParam) {
    ENTER();
    return get_setting(VeChn, pstParam, &VencChannel::trans);
}

QZ_S32 HI_MPI_VENC_SetH264Trans(QZ_S32 VeChn, const VENC_PARAM_H264_TRANS_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    if (pstParam->u32IntraTransMode > 2 || pstParam->u32InterTransMode > 2) return VENC_ERR(MPP_EN_ILLEGAL_PARAM);
    return set_setting(VeChn, *pstParam, &VencChannel::trans);
}

QZ_S32 HI_MPI_VENC_GetFd(QZ_S32 VeChn) {
    ENTER();
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    // The channel keeps ownership and the caller only polls. Reading the descriptor would clear
    // the counter while efdUp still says it is raised, and later pictures would not signal.
    return c->efd;
}

QZ_S32 HI_MPI_VENC_Query(QZ_S32 VeChn, VENC_CHN_STAT_S* pstStat) {
    ENTER();
    if (pstStat == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    *pstStat = {};
    pstStat->u32LeftPics = (QZ_U32)c->in.size();
    pstStat->u32LeftStreamFrames = (QZ_U32)(c->out.size() - c->fetched);
    for (size_t i = c->fetched; i < c->out.size(); i++) pstStat->u32LeftStreamBytes += (QZ_U32)c->out[i].data.size();
    // The number of packs in the next picture to fetch, which GetStream needs as the least size of
    // the caller's array.
    if (c->out.size() > c->fetched) pstStat->u32CurPacks = (QZ_U32)c->out[c->fetched].packs.size();
    return 0;
}

QZ_S32 HI_MPI_VENC_GetStream(QZ_S32 VeChn, VENC_STREAM_S* pstStream, QZ_S32 s32MilliSec) {
    ENTER();
    if (pstStream == nullptr || pstStream->pstPack == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    std::unique_lock<std::mutex> lk(c->m);
    auto ready = [&] { return c->destroyed || c->out.size() > c->fetched; };
    if (s32MilliSec < 0) c->cv.wait(lk, ready);
    else if (s32MilliSec > 0) c->cv.wait_for(lk, std::chrono::milliseconds(s32MilliSec), ready);
    if (c->destroyed) return VENC_ERR(MPP_EN_UNEXIST);
    if (c->out.size() <= c->fetched) return VENC_ERR(MPP_EN_BUF_EMPTY);
    Stream& s = c->out[c->fetched];
    // The caller sizes its pack array from Query; a short one is refused
    // rather than overrun.
    if (pstStream->u32PackCount < s.packs.size()) return VENC_ERR(MPP_EN_ILLEGAL_PARAM);
    for (size_t i = 0; i < s.packs.size(); i++) {
        VENC_PACK_S& p = pstStream->pstPack[i];
        p = {};
        // Points into the channel's own memory, valid until the picture is released or the channel
        // destroyed; later pictures joining the deque do not move it.
        p.pu8Addr = s.data.data() + s.packs[i].off;
        p.u32Len = (QZ_U32)s.packs[i].len;
        p.u32Offset = 0;
        p.u64PTS = s.ptsUs;
        p.u32NalType = s.packs[i].nal;
        p.bFrameEnd = i + 1 == s.packs.size();
    }
    pstStream->u32PackCount = (QZ_U32)s.packs.size();
    pstStream->u32Seq = s.seq;
    // Only now does the picture count as fetched; after a refusal above it is still there to
    // fetch.
    c->fetched++;
    update_fd(*c);
    return 0;
}

QZ_S32 HI_MPI_VENC_ReleaseStream(QZ_S32 VeChn, VENC_STREAM_S* pstStream) {
    ENTER();
    if (pstStream == nullptr) return VENC_ERR(MPP_EN_NULL_PTR);
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    // Pictures go back in the order they were fetched.
    if (c->fetched == 0 || c->out.front().seq != pstStream->u32Seq) return VENC_ERR(MPP_EN_ILLEGAL_PARAM);
    c->out.pop_front();
    // Index and queue shrink together: with 5 in out and 2 fetched, a release leaves 4 and 1, so
    // the next to fetch is the same picture and 3 are still unfetched.
    c->fetched--;
    update_fd(*c);
    return 0;
}

QZ_S32 HI_MPI_VENC_RequestIDR(QZ_S32 VeChn, QZ_S32 bInstant) {
    ENTER();
    (void)bInstant;
    ChannelPtr c;
    if (QZ_S32 r = check(VeChn, &c)) return r;
    std::lock_guard<std::mutex> lk(c->m);
    c->idrRequested = true;
    c->stat.u32IdrRequests++;
    return 0;
}

int qz_mpp_venc_set_slice_max_mbs(QZ_S32 VeChn, QZ_U32 u32MaxMbs) {
    if (VeChn < 0 || VeChn >= VENC_MAX_CHN) return -1;
    std::lock_guard<std::mutex> lk(state_lock());
    g_sliceMaxMbs[VeChn] = u32MaxMbs;
    return 0;
}

int qz_mpp_venc_ready_us(QZ_S32 VeChn, QZ_U32 u32Seq, QZ_U64* pu64Us) {
    ChannelPtr c = find(VeChn);
    if (!c || pu64Us == nullptr) return -1;
    std::lock_guard<std::mutex> lk(c->m);
    // readyUs has 64 slots. With seq at 100 the numbers 36 to 99 can be read; 35 shared a slot
    // with 99 and is overwritten.
    if (u32Seq >= c->seq || c->seq - u32Seq > 64) return -1;
    *pu64Us = c->readyUs[u32Seq % 64];
    return 0;
}

std::vector<QZ_U32> qz_mpp_venc_frames(QZ_S32 VeChn) {
    ChannelPtr c = find(VeChn);
    if (!c) return {};
    std::lock_guard<std::mutex> lk(c->m);
    // A copy, oldest first, so the caller can go through it without the lock.
    return {c->frames.begin(), c->frames.end()};
}

int qz_mpp_venc_stat(QZ_S32 VeChn, qz_mpp_venc_stat_t* pstStat) {
    ChannelPtr c = find(VeChn);
    if (!c || pstStat == nullptr) return -1;
    std::lock_guard<std::mutex> lk(c->m);
    *pstStat = c->stat;
    RcView rc;
    // Read from the attributes now in force, so a change shows here before the worker has applied
    // it.
    pstStat->u32BitRate = rc_view(c->attr.stRcAttr, is_h265(c->attr), &rc) ? rc.maxBitRate : 0;
    return 0;
}
