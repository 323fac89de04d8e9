// AAC library stand-in over FFmpeg's native AAC-LC encoder and decoder.
// The encoder writes ADTS frames itself (raw AAC from libavcodec behind a
// 7-byte header); the decoder checks every ADTS header before libavcodec
// sees the frame, so only AAC-LC with one or two channels gets through.
#include "aaclib/aac_lib.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace {

// The position of a rate is its ADTS sampling index, so the order must not change: 48000 is index
// 3, 8000 is index 11.
const QZ_U32 kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
constexpr int kFrameSamples = 1024;

// The libav log level is global to the process, so it is set once, however many encoders and
// decoders are opened.
void quiet_libav() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Clamps before the cast, since converting an out-of-range float to an integer is undefined. An
// input of 1.0 scales to 32768 and becomes 32767, while -1.0 fits exactly as -32768.
QZ_S16 to_s16(float v) {
    float s = v * 32768.0f;
    if (s > 32767.0f) return 32767;
    if (s < -32768.0f) return -32768;
    return (QZ_S16)s;
}

// The object behind HAACDecoder. The last field describes the latest frame that decoded
// successfully and is all zero until then.
struct Decoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    AACFrameInfo last{};
};

}  // namespace

// rateIndex is looked up once at open, so AACEncoderFrame can put it straight into each ADTS
// header.
struct AAC_ENCODER_S {
    AACENC_CONFIG cfg{};
    int rateIndex = 0;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
};

// Matches exact rates only; a rate between two entries gives -1 and is not rounded.
int qz_adts_rate_index(QZ_U32 u32Rate) {
    for (int i = 0; i < 13; i++) {
        if (kRates[i] == u32Rate) return i;
    }
    return -1;
}

QZ_U32 qz_adts_index_rate(QZ_U32 u32Index) { return u32Index < 13 ? kRates[u32Index] : 0; }

// Checks the header alone: u32FrameBytes may exceed u32Len, so a caller must compare them before
// reading the frame. pstHeader may be null for a plain test and is left untouched on failure.
int qz_adts_parse(const QZ_U8* p, QZ_U32 u32Len, qz_adts_header_t* pstHeader) {
    if (p == nullptr || u32Len < AAC_ADTS_HEADER_BYTES) return -1;
    // Sync word, MPEG-4 or MPEG-2 id, layer 0.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return -1;
    qz_adts_header_t h;
    // A clear lowest bit means that a two-byte CRC follows the seven fixed bytes.
    h.u32HeaderBytes = (p[1] & 0x01) ? 7 : 9;
    h.u32Profile = p[2] >> 6;
    h.u32RateIndex = (p[2] >> 2) & 0x0F;
    h.u32Channels = ((p[2] & 0x01u) << 2) | (p[3] >> 6);
    // The 13-bit length is spread over three bytes and counts the header too. For 371 bytes, p[4]
    // holds 46 and the top three bits of p[5] hold 3: 46 * 8 + 3 = 371.
    h.u32FrameBytes = ((p[3] & 0x03u) << 11) | ((QZ_U32)p[4] << 3) | (p[5] >> 5);
    h.u32RawBlocks = p[6] & 0x03;
    // Indexes 13 to 15 have no entry in kRates. A length shorter than its own header is refused,
    // as a caller stepping by it could stand still on zero.
    if (h.u32RateIndex >= 13 || h.u32FrameBytes < h.u32HeaderBytes) return -1;
    if (pstHeader) *pstHeader = h;
    return 0;
}

// Writes the seven-byte form whatever u32HeaderBytes says. Fields are masked to their width, so a
// length above 8191 would lose its high bits. Profile 1, rate index 3 and two channels give o[2] =
// 0x4C and the top bits of o[3] = 0x80.
void qz_adts_pack(const qz_adts_header_t* h, QZ_U8 o[AAC_ADTS_HEADER_BYTES]) {
    const QZ_U32 len = h->u32FrameBytes;
    o[0] = 0xFF;
    o[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    o[2] = (QZ_U8)(((h->u32Profile & 3) << 6) | ((h->u32RateIndex & 0x0F) << 2) | ((h->u32Channels >> 2) & 1));
    o[3] = (QZ_U8)(((h->u32Channels & 3) << 6) | ((len >> 11) & 3));
    o[4] = (QZ_U8)(len >> 3);
    o[5] = (QZ_U8)(((len & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
    // The block field stores the number of raw blocks minus one, so 0 stands for a single block.
    o[6] = (QZ_U8)(0xFC | (h->u32RawBlocks & 3));
}

// These defaults pass the checks in AACEncoderOpen as they stand.
int AACInitDefaultConfig(AACENC_CONFIG* pstConfig) {
    if (pstConfig == nullptr) return ERR_AAC_NULL_POINTER;
    *pstConfig = {};
    pstConfig->quality = AU_QualityHigh;
    pstConfig->coderFormat = AACLC;
    pstConfig->bitsPerSample = 16;
    pstConfig->sampleRate = 48000;
    pstConfig->bitRate = 96000;
    pstConfig->nChannelsIn = 2;
    pstConfig->nChannelsOut = 2;
    pstConfig->bandWidth = 0;
    pstConfig->transtype = AACENC_ADTS;
    return ERR_AAC_NONE;
}

// Also cleans up a partly built encoder from AACEncoderOpen, because the libav free functions
// accept members that are still null.
int AACEncoderClose(AAC_ENCODER_S* pEncoder) {
    if (pEncoder == nullptr) return ERR_AAC_NULL_POINTER;
    avcodec_free_context(&pEncoder->ctx);
    av_frame_free(&pEncoder->frame);
    av_packet_free(&pEncoder->pkt);
    delete pEncoder;
    return ERR_AAC_NONE;
}

// Stores to *ppEncoder only on success, so the caller's pointer is unchanged after an error. The
// caller then owns the encoder and releases it with AACEncoderClose.
int AACEncoderOpen(AAC_ENCODER_S** ppEncoder, const AACENC_CONFIG* pstConfig) {
    if (ppEncoder == nullptr || pstConfig == nullptr) return ERR_AAC_NULL_POINTER;
    const AACENC_CONFIG& c = *pstConfig;
    // Only AAC-LC in ADTS exists behind this library.
    if (c.coderFormat != AACLC || c.transtype != AACENC_ADTS) return ERR_AAC_UNSUPPORTED;
    int idx = qz_adts_rate_index((QZ_U32)c.sampleRate);
    // Input and output channel counts must match because nothing here mixes channels up or down.
    if (c.bitsPerSample != 16 || c.nChannelsIn < 1 || c.nChannelsIn > 2 || c.nChannelsOut != c.nChannelsIn ||
        idx < 0 || c.bitRate <= 0)
        return ERR_AAC_INVALID_CONFIG;
    quiet_libav();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return ERR_AAC_UNSUPPORTED;
    auto* e = new (std::nothrow) AAC_ENCODER_S;
    if (e == nullptr) return ERR_AAC_NO_MEMORY;
    e->cfg = c;
    e->rateIndex = idx;
    e->ctx = avcodec_alloc_context3(codec);
    e->frame = av_frame_alloc();
    e->pkt = av_packet_alloc();
    if (e->ctx == nullptr || e->frame == nullptr || e->pkt == nullptr) {
        AACEncoderClose(e);
        return ERR_AAC_NO_MEMORY;
    }
    e->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    e->ctx->sample_rate = c.sampleRate;
    e->ctx->bit_rate = c.bitRate;
    e->ctx->profile = FF_PROFILE_AAC_LOW;
    // Zero leaves the choice of cutoff to libavcodec.
    if (c.bandWidth > 0) e->ctx->cutoff = c.bandWidth;
    av_channel_layout_default(&e->ctx->ch_layout, c.nChannelsIn);
    // AACEncoderFrame fills exactly kFrameSamples per channel on each call, so a codec with
    // another frame size cannot be used.
    if (avcodec_open2(e->ctx, codec, nullptr) < 0 || e->ctx->frame_size != kFrameSamples) {
        AACEncoderClose(e);
        return ERR_AAC_INVALID_CONFIG;
    }
    e->frame->format = AV_SAMPLE_FMT_FLTP;
    e->frame->nb_samples = kFrameSamples;
    e->frame->sample_rate = c.sampleRate;
    // Format, sample count and layout must be set before av_frame_get_buffer, which sizes the
    // planes from them.
    if (av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout) < 0 || av_frame_get_buffer(e->frame, 0) < 0) {
        AACEncoderClose(e);
        return ERR_AAC_NO_MEMORY;
    }
    *ppEncoder = e;
    return ERR_AAC_NONE;
}

// Expects 1024 interleaved samples per channel, so 2048 values for stereo, and room for
// AAC_MAX_FRAME_BYTES of output. Success with *ps32OutBytes at 0 means that no frame is ready yet.
int AACEncoderFrame(AAC_ENCODER_S* e, QZ_S16* ps16Input, QZ_U8* pu8Output, QZ_S32* ps32OutBytes) {
    if (e == nullptr || ps16Input == nullptr || pu8Output == nullptr || ps32OutBytes == nullptr)
        return ERR_AAC_NULL_POINTER;
    *ps32OutBytes = 0;
    // The encoder may still hold a reference to the buffer of the previous call; writing into it
    // without this would alter audio already queued.
    if (av_frame_make_writable(e->frame) < 0) return ERR_AAC_NO_MEMORY;
    const int chans = e->cfg.nChannelsIn;
    for (int c = 0; c < chans; c++) {
        auto* dst = reinterpret_cast<float*>(e->frame->data[c]);
        // Splits interleaved input into one plane per channel: in stereo, sample 3 of the second
        // channel comes from ps16Input[7].
        for (int i = 0; i < kFrameSamples; i++) dst[i] = (float)ps16Input[i * chans + c] / 32768.0f;
    }
    if (avcodec_send_frame(e->ctx, e->frame) < 0) return ERR_AAC_DECODE;
    int r = avcodec_receive_packet(e->ctx, e->pkt);
    // The encoder has taken the input but needs more before it yields a packet, so this is not an
    // error.
    if (r == AVERROR(EAGAIN)) return ERR_AAC_NONE;
    if (r < 0) return ERR_AAC_DECODE;
    int result = ERR_AAC_NONE;
    const QZ_U32 total = (QZ_U32)e->pkt->size + AAC_ADTS_HEADER_BYTES;
    if (total > AAC_MAX_FRAME_BYTES) {
        // The encoded frame is dropped here, not kept for a retry; the packet is still released
        // below.
        result = ERR_AAC_OUTBUF_TOO_SMALL;
    } else {
        // ADTS profile 1 is AAC-LC, and the length covers header and payload together.
        qz_adts_header_t h{1, (QZ_U32)e->rateIndex, (QZ_U32)chans, total, AAC_ADTS_HEADER_BYTES, 0};
        qz_adts_pack(&h, pu8Output);
        memcpy(pu8Output + AAC_ADTS_HEADER_BYTES, e->pkt->data, (size_t)e->pkt->size);
        *ps32OutBytes = (QZ_S32)total;
    }
    av_packet_unref(e->pkt);
    return result;
}

HAACDecoder AACInitDecoder(AACENC_TRANS_TYPE enTransType) {
    if (enTransType != AACENC_ADTS) return nullptr;
    quiet_libav();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return nullptr;
    auto* d = new (std::nothrow) Decoder;
    if (d == nullptr) return nullptr;
    d->ctx = avcodec_alloc_context3(codec);
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->ctx == nullptr || d->pkt == nullptr || d->frame == nullptr || avcodec_open2(d->ctx, codec, nullptr) < 0) {
        // AACFreeDecoder copes with members that are still null, so one call covers each failure
        // in the condition above.
        AACFreeDecoder(d);
        return nullptr;
    }
    return d;
}

void AACFreeDecoder(HAACDecoder hDecoder) {
    auto* d = static_cast<Decoder*>(hDecoder);
    if (d == nullptr) return;
    avcodec_free_context(&d->ctx);
    av_packet_free(&d->pkt);
    av_frame_free(&d->frame);
    delete d;
}

// Returns the number of bytes skipped, 0 if the input already starts with a header, and moves the
// caller's pointer and count by that amount.
int AACDecodeFindSyncHeader(HAACDecoder hDecoder, QZ_U8** ppu8Input, QZ_S32* ps32BytesLeft) {
    if (hDecoder == nullptr || ppu8Input == nullptr || *ppu8Input == nullptr || ps32BytesLeft == nullptr)
        return ERR_AAC_NULL_POINTER;
    const QZ_U8* p = *ppu8Input;
    const QZ_S32 n = *ps32BytesLeft;
    QZ_S32 i = 0;
    for (; i < n; i++) {
        if (p[i] != 0xFF) continue;
        if (n - i < AAC_ADTS_HEADER_BYTES) {
            // Perhaps the start of a header whose rest has not come yet.
            if (n - i == 1 || (p[i + 1] & 0xF6) == 0xF0) break;
            continue;
        }
        if (qz_adts_parse(p + i, (QZ_U32)(n - i), nullptr) == 0) {
            *ppu8Input += i;
            *ps32BytesLeft -= i;
            return i;
        }
    }
    *ppu8Input += i;
    *ps32BytesLeft -= i;
    // The input now points at a possible partial header or at the end. With a lone trailing 0xFF
    // one byte stays, so the caller can append more data and search again.
    return ERR_AAC_INVALID_ADTS_HEADER;
}

// An underflow leaves the input where it was, so the caller can retry with more bytes. A bad
// header consumes one byte. Once a complete frame is present it is consumed even if decoding then
// fails, which keeps a loop over the stream moving.
int AACDecodeFrame(HAACDecoder hDecoder, QZ_U8** ppu8Input, QZ_S32* ps32BytesLeft, QZ_S16* ps16Output,
                   QZ_S32 s32OutSamples) {
    auto* d = static_cast<Decoder*>(hDecoder);
    if (d == nullptr || ppu8Input == nullptr || *ppu8Input == nullptr || ps32BytesLeft == nullptr ||
        ps16Output == nullptr)
        return ERR_AAC_NULL_POINTER;
    const QZ_S32 left = *ps32BytesLeft;
    if (left < AAC_ADTS_HEADER_BYTES) return ERR_AAC_INDATA_UNDERFLOW;
    qz_adts_header_t h;
    if (qz_adts_parse(*ppu8Input, (QZ_U32)left, &h) != 0) {
        // Not a header: step over the byte so a search can go on.
        *ppu8Input += 1;
        *ps32BytesLeft -= 1;
        return ERR_AAC_INVALID_ADTS_HEADER;
    }
    if ((QZ_S32)h.u32FrameBytes > left) return ERR_AAC_INDATA_UNDERFLOW;
    const QZ_U8* frame = *ppu8Input;
    *ppu8Input += h.u32FrameBytes;
    *ps32BytesLeft -= (QZ_S32)h.u32FrameBytes;
    // AAC-LC, one or two channels, one raw block: anything else is refused
    // before the decoder sees it.
    if (h.u32Profile != 1 || h.u32Channels < 1 || h.u32Channels > 2 || h.u32RawBlocks != 0)
        return ERR_AAC_UNSUPPORTED;
    // The copy gives libavcodec the zeroed padding it needs after the data, which the caller's
    // buffer need not have.
    if (av_new_packet(d->pkt, (int)h.u32FrameBytes) < 0) return ERR_AAC_NO_MEMORY;
    memcpy(d->pkt->data, frame, h.u32FrameBytes);
    int r = avcodec_send_packet(d->ctx, d->pkt);
    // The decoder keeps its own reference to what it accepted, so the packet can be released on
    // success and failure alike.
    av_packet_unref(d->pkt);
    if (r < 0) return ERR_AAC_DECODE;
    if (avcodec_receive_frame(d->ctx, d->frame) < 0) return ERR_AAC_DECODE;
    int result = ERR_AAC_NONE;
    const int chans = d->frame->ch_layout.nb_channels;
    const int n = d->frame->nb_samples;
    if (chans < 1 || chans > 2 || d->frame->format != AV_SAMPLE_FMT_FLTP) {
        result = ERR_AAC_UNSUPPORTED;
    } else if ((long long)n * chans > s32OutSamples) {
        // s32OutSamples counts values over all channels: 1024 stereo samples need 2048.
        result = ERR_AAC_OUTBUF_TOO_SMALL;
    } else {
        for (int c = 0; c < chans; c++) {
            const auto* src = reinterpret_cast<const float*>(d->frame->data[c]);
            for (int i = 0; i < n; i++) ps16Output[i * chans + c] = to_s16(src[i]);
        }
        // Reached only after the samples are written, so a failed call leaves the previous frame's
        // info in place.
        AACFrameInfo& info = d->last;
        info = {};
        info.nChans = chans;
        info.sampRateCore = info.sampRateOut = d->frame->sample_rate;
        info.bitsPerSample = 16;
        info.outputSamps = n * chans;
        info.profile = 1;
        // A 256-byte frame of 1024 samples at 48000 Hz gives 256 * 8 * 48000 / 1024 = 96000 bits
        // per second. The product can exceed 32 bits, hence the long long.
        info.bitRate = n > 0 ? (QZ_S32)((long long)h.u32FrameBytes * 8 * d->frame->sample_rate / n) : 0;
    }
    av_frame_unref(d->frame);
    return result;
}

// With a null handle pstInfo is not written, so the caller must not count on it being cleared.
void AACGetLastFrameInfo(HAACDecoder hDecoder, AACFrameInfo* pstInfo) {
    auto* d = static_cast<Decoder*>(hDecoder);
    if (d == nullptr || pstInfo == nullptr) return;
    *pstInfo = d->last;
}
