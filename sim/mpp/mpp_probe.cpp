// Decoding check over libavcodec (see mpp_probe.h).
#include "mpp/mpp_probe.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "mpp/mpp_ctl.h"

namespace {
// Turns an access unit into zero or more picture records by pushing it through a libavcodec
// decoder and reading the strip from each decoded luma plane. Open allocates one context, frame
// and packet, which decode reuses on each call and close frees, so a handle serves one stream, fed
// in decoding order.
struct Probe {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
};
}  // namespace

QZ_HANDLE qz_mpp_probe_open(int h265) {
    const AVCodec* codec = avcodec_find_decoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) return nullptr;
    auto* p = new Probe;
    p->ctx = avcodec_alloc_context3(codec);
    p->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threading would hold pictures back for later calls; one thread avoids that delay.
    p->ctx->thread_count = 1;
    p->frame = av_frame_alloc();
    p->pkt = av_packet_alloc();
    if (avcodec_open2(p->ctx, codec, nullptr) < 0 || p->frame == nullptr || p->pkt == nullptr) {
        // A half-built probe can go through close, since FFmpeg's free calls accept pointers to
        // null.
        qz_mpp_probe_close(p);
        return nullptr;
    }
    return p;
}

int qz_mpp_probe_decode(QZ_HANDLE h, const QZ_U8* data, size_t len, std::vector<qz_mpp_probe_frame_t>* out) {
    auto* p = static_cast<Probe*>(h);
    if (p == nullptr || data == nullptr || out == nullptr) return -1;
    if (av_new_packet(p->pkt, (int)len) < 0) return -1;
    memcpy(p->pkt->data, data, len);
    int r = avcodec_send_packet(p->ctx, p->pkt);
    av_packet_unref(p->pkt);
    if (r < 0) return -1;
    // Taking pictures until none is left keeps the next send from being refused with EAGAIN.
    while (avcodec_receive_frame(p->ctx, p->frame) == 0) {
        qz_mpp_probe_frame_t f{};
        f.key = p->frame->key_frame ? 1 : 0;
        f.u32Width = (QZ_U32)p->frame->width;
        f.u32Height = (QZ_U32)p->frame->height;
        f.strip_ok = qz_mpp_strip_read(p->frame->data[0], (QZ_U32)p->frame->linesize[0], f.u32Width, f.u32Height,
                                       &f.u32FrameNo, &f.u64CaptureUs) == 0;
        out->push_back(f);
        av_frame_unref(p->frame);
    }
    return 0;
}

void qz_mpp_probe_close(QZ_HANDLE h) {
    auto* p = static_cast<Probe*>(h);
    if (p == nullptr) return;
    avcodec_free_context(&p->ctx);
    av_frame_free(&p->frame);
    av_packet_free(&p->pkt);
    delete p;
}
