// Media-SDK stand-in: audio input (a paced tone), the encoder and decoder
// modules that run the registered external codecs on their own threads, and
// the audio output (a paced sink that keeps what it played).
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "mpp/mpp_internal.h"

namespace qz::mpp {
namespace {

// Samples of one frame between modules, one vector per channel.
struct AFrame {
    // Frames from the decoder keep these defaults for width and rate, as adec_emit sets neither;
    // ao_loop paces by its device's rate instead.
    QZ_U32 bitwidth = AUDIO_BIT_WIDTH_16;
    QZ_U32 chns = 1;
    QZ_U32 rate = 48000;
    std::vector<QZ_S16> ch[2];
    QZ_U64 ts = 0;
    QZ_U32 seq = 0;
};
using AFramePtr = std::shared_ptr<const AFrame>;

// One lock for the audio modules' control state and queues.
std::mutex g_aLock;
// Shared by the input and output loops and by ao_receive, each waiting for a different condition.
// Wake-ups therefore go to all waiters, and each tests its own condition again.
std::condition_variable g_aWake;

#define AI_ERR(code) QZ_MPP_ERR(HI_ID_AI, code)
#define AO_ERR(code) QZ_MPP_ERR(HI_ID_AO, code)
#define AENC_ERR(code) QZ_MPP_ERR(HI_ID_AENC, code)
#define ADEC_ERR(code) QZ_MPP_ERR(HI_ID_ADEC, code)
// Opens each SDK entry point: a non-zero result of enter() is returned to the caller at once,
// before the arguments are looked at or a lock is taken.
#define ENTER()                                     \
    do {                                            \
        if (QZ_S32 f_ = enter(__func__)) return f_; \
    } while (0)

bool rate_ok(QZ_U32 r) {
    static const QZ_U32 rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    for (QZ_U32 x : rates) {
        if (x == r) return true;
    }
    return false;
}

// What passes here is relied on later: ai_loop divides by the sample rate, which rate_ok keeps
// non-zero, and sizes its buffers by u32PtNumPerFrm. The channel count limits which channels may
// be enabled.
bool aio_attr_ok(const AIO_ATTR_S& a) {
    return rate_ok(a.enSamplerate) && a.enBitwidth <= AUDIO_BIT_WIDTH_24 && a.enWorkmode <= AIO_MODE_I2S_SLAVE &&
           a.enSoundmode <= AUDIO_SOUND_MODE_STEREO && a.u32PtNumPerFrm >= 80 &&
           a.u32PtNumPerFrm <= MAX_AUDIO_FRAME_LEN && a.u32ChnCnt >= 1 && a.u32ChnCnt <= AIO_MAX_CHN &&
           a.u32FrmNum >= 2 && a.u32FrmNum <= 50;
}

// ---- audio input ----
struct AiDevice {
    bool attrSet = false;
    bool enabled = false;
    AIO_ATTR_S attr{};
    // chn is what Disable and the snapshot look at, run is what ai_loop waits on; both change
    // together under g_aLock.
    bool chn[AIO_MAX_CHN] = {};
    bool run[AIO_MAX_CHN] = {};
    std::thread thread[AIO_MAX_CHN];
};
AiDevice g_ai[AIO_MAX_DEV];
std::atomic<QZ_U32> g_toneHz{1000};
std::atomic<QZ_S32> g_toneAmp{8000};

void aenc_receive(QZ_S32 chn, const AFramePtr& f);
void ao_receive(const MPP_CHN_S& dst, const AFramePtr& f);

// Produces one tone frame per period for a channel until run is cleared. The attributes are copied
// once at the start, which suffices because SetPubAttr refuses changes while the device is
// enabled.
void ai_loop(int dev, int chn) {
    name_thread("mpp_ai");
    AIO_ATTR_S a;
    {
        std::lock_guard<std::mutex> lk(g_aLock);
        a = g_ai[dev].attr;
    }
    const QZ_U32 n = a.u32PtNumPerFrm;
    // The time one frame lasts: 1024 samples at 48000 Hz give 21333333 ns. The 64-bit product is
    // needed, as 1024 * 1000000000 does not fit in 32 bits.
    const auto period = std::chrono::nanoseconds((long long)n * 1000000000LL / a.enSamplerate);
    auto next = std::chrono::steady_clock::now();
    QZ_U64 sample = 0;
    for (QZ_U32 seq = 0;; seq++) {
        {
            std::unique_lock<std::mutex> lk(g_aLock);
            // Deadlines are added up from the start and not from the wake-up, so a slightly late
            // frame does not shift the later ones. The first frame comes one period after the
            // start.
            next += period;
            g_aWake.wait_until(lk, next, [&] { return !g_ai[dev].run[chn]; });
            if (!g_ai[dev].run[chn]) return;
        }
        auto f = std::make_shared<AFrame>();
        f->bitwidth = a.enBitwidth;
        f->chns = a.enSoundmode == AUDIO_SOUND_MODE_STEREO ? 2 : 1;
        f->rate = a.enSamplerate;
        f->ts = pts_now_us();
        f->seq = seq;
        // The tone settings are read anew for each frame, so a change takes effect at the next
        // frame boundary.
        const double w = 2.0 * M_PI * g_toneHz.load() / a.enSamplerate;
        const double amp = g_toneAmp.load();
        for (QZ_U32 c = 0; c < f->chns; c++) f->ch[c].resize(n);
        for (QZ_U32 i = 0; i < n; i++) {
            // The phase comes from the running sample count, so an unchanged tone continues
            // smoothly from one frame into the next. At 48000 Hz a 1000 Hz tone repeats every 48
            // samples.
            auto v = (QZ_S16)std::lround(amp * std::sin(w * (double)(sample + i)));
            for (QZ_U32 c = 0; c < f->chns; c++) f->ch[c][i] = v;
        }
        sample += n;
        // The destinations are copied under the binding lock and served after it is released, so a
        // binding changed meanwhile applies from the next frame.
        std::vector<MPP_CHN_S> dsts;
        {
            std::lock_guard<std::mutex> lk(state_lock());
            dsts = bound_from(MPP_CHN_S{HI_ID_AI, dev, chn});
        }
        for (const auto& d : dsts) {
            // Captured frames go to encoders alone; a binding to another module gets nothing from
            // this loop.
            if (d.enModId == HI_ID_AENC) aenc_receive(d.s32ChnId, f);
        }
        auto now = std::chrono::steady_clock::now();
        // More than a whole period behind, the clock restarts from now, which avoids a burst of
        // frames to catch up. Smaller delays are made up by a shorter next wait.
        if (now > next + period) next = now;
    }
}

// ---- encoder ----
struct Registered {
    bool used = false;
    AENC_ENCODER_S enc{};
    ADEC_DECODER_S dec{};
};
Registered g_encoders[8];
Registered g_decoders[8];

// State of one encoder channel. Once the worker runs, m guards the queues, the counters and the
// descriptor; enc, attr and instance are set before it starts and are read without the lock by the
// worker. The shared pointer keeps the channel alive for a caller that found it just before it was
// destroyed.
struct AencChannel {
    std::mutex m;
    std::condition_variable cv;
    AENC_CHN_ATTR_S attr{};
    AENC_ENCODER_S enc{};
    void* instance = nullptr;
    bool run = true;
    std::deque<AFramePtr> in;
    struct Out {
        std::vector<QZ_U8> data;
        QZ_U64 ts;
        QZ_U32 seq;
    };
    std::deque<Out> out;
    // The first `fetched` entries of out have been handed to the application and await release;
    // those behind them are still to be fetched. It does not exceed out.size().
    size_t fetched = 0;
    QZ_U32 seq = 0;
    int efd = -1;
    bool efdUp = false;
    std::thread worker;
};
using AencPtr = std::shared_ptr<AencChannel>;
AencPtr g_aenc[AENC_MAX_CHN];

// Makes the descriptor readable exactly while an unfetched packet waits, as far as the system
// calls succeed. The caller holds c.m. efdUp keeps the event counter at 0 or 1: with two packets
// the first one raises it, and fetching the second lowers it, even if neither has been released
// yet.
void update_fd(AencChannel& c) {
    bool want = c.out.size() > c.fetched;
    uint64_t v = 1;
    if (want && !c.efdUp) {
        if (write(c.efd, &v, sizeof(v)) == sizeof(v)) c.efdUp = true;
    } else if (!want && c.efdUp) {
        if (read(c.efd, &v, sizeof(v)) == sizeof(v)) c.efdUp = false;
    }
}

// Takes one frame at a time, encodes it without the lock, and queues the result. The shared
// pointer parameter keeps the channel alive for as long as the thread runs.
void aenc_loop(AencPtr cp) {
    name_thread("mpp_aenc");
    AencChannel& c = *cp;
    std::vector<QZ_U8> buf(std::max<QZ_U32>(c.enc.u32MaxFrmLen, 1) + 64);
    for (;;) {
        AFramePtr f;
        {
            std::unique_lock<std::mutex> lk(c.m);
            c.cv.wait(lk, [&] { return !c.run || !c.in.empty(); });
            if (!c.run) return;
            f = c.in.front();
            c.in.pop_front();
        }
        AUDIO_FRAME_S frame{};
        frame.enBitwidth = f->bitwidth;
        frame.enSoundmode = f->chns == 2 ? AUDIO_SOUND_MODE_STEREO : AUDIO_SOUND_MODE_MONO;
        // The cast just fits the SDK's pointer type. The same frame may be queued at other
        // encoders too, so the codec must not write to it. For mono both pointers name the one
        // channel.
        frame.pVirAddr[0] = const_cast<QZ_S16*>(f->ch[0].data());
        frame.pVirAddr[1] = const_cast<QZ_S16*>(f->chns == 2 ? f->ch[1].data() : f->ch[0].data());
        // Bytes of one channel, not of both: 1024 samples give 2048 for mono and stereo alike.
        frame.u32Len = (QZ_U32)(f->ch[0].size() * sizeof(QZ_S16));
        frame.u64TimeStamp = f->ts;
        frame.u32Seq = f->seq;
        // Passed in as the room available and read back as the size produced.
        QZ_U32 len = c.enc.u32MaxFrmLen;
        QZ_S32 r = c.enc.pfnEncodeFrm(c.instance, &frame, buf.data(), &len);
        // An encoder priming its first frames gives nothing yet; an
        // overlong result would have run past the buffer and is dropped.
        if (r != 0 || len == 0 || len > c.enc.u32MaxFrmLen) continue;
        std::lock_guard<std::mutex> lk(c.m);
        // Limits the packets not yet fetched; beyond that the new packet is dropped and the older
        // ones stay. Packets already fetched do not count against the limit.
        if (c.out.size() - c.fetched >= std::max<QZ_U32>(c.attr.u32BufSize, 1)) continue;
        // The sequence number advances just for packets that are queued, so a drop shows as a gap
        // in the timestamps and not in the numbers.
        c.out.push_back({std::vector<QZ_U8>(buf.data(), buf.data() + len), f->ts, c.seq++});
        update_fd(c);
        c.cv.notify_all();
    }
}

void aenc_receive(QZ_S32 chn, const AFramePtr& f) {
    if (chn < 0 || chn >= AENC_MAX_CHN) return;
    AencPtr c;
    {
        // g_aLock covers the table lookup and is released before the channel's own lock is taken,
        // so a busy channel does not hold up the other modules.
        std::lock_guard<std::mutex> lk(g_aLock);
        c = g_aenc[chn];
    }
    if (!c) return;
    std::lock_guard<std::mutex> lk(c->m);
    // Capture never waits for the encoder: a busy encoder loses frames.
    if (c->in.size() >= 4) c->in.pop_front();
    c->in.push_back(f);
    c->cv.notify_all();
}

AencPtr find_aenc(QZ_S32 ch) {
    if (ch < 0 || ch >= AENC_MAX_CHN) return nullptr;
    std::lock_guard<std::mutex> lk(g_aLock);
    return g_aenc[ch];
}

// ---- decoder ----
constexpr size_t kMaxAacFrame = 1536 * 2;
// Room for the longest frame in two channels of 16-bit samples.
constexpr size_t kOutBytes = MAX_AUDIO_FRAME_LEN * 2 * sizeof(QZ_S16);

// State of one decoder channel. SendStream appends to buf and the worker removes from its front,
// both under m. The one condition variable serves the worker waiting for bytes and the senders
// waiting for room, so it is signalled with notify_all.
struct AdecChannel {
    int no = 0;
    std::mutex m;
    std::condition_variable cv;
    ADEC_CHN_ATTR_S attr{};
    ADEC_DECODER_S dec{};
    void* instance = nullptr;
    bool run = true;
    std::vector<QZ_U8> buf;  // bytes not yet decoded
    size_t cap = 0;
    bool stalled = false;  // the decoder needs more bytes than there are
    qz_mpp_adec_stat_t stat{};
    std::thread worker;
};
using AdecPtr = std::shared_ptr<AdecChannel>;
AdecPtr g_adec[ADEC_MAX_CHN];

// Splits the decoder's interleaved samples into one vector per channel and passes the frame on.
// For stereo, out = L0 R0 L1 R1 becomes L0 L1 and R0 R1. perChnBytes counts one channel, so 2048
// bytes are 1024 samples in each.
void adec_emit(AdecChannel& c, const QZ_U16* out, QZ_U32 perChnBytes, QZ_U32 chns) {
    auto f = std::make_shared<AFrame>();
    f->chns = chns;
    const QZ_U32 n = perChnBytes / 2;
    for (QZ_U32 k = 0; k < chns; k++) f->ch[k].resize(n);
    for (QZ_U32 i = 0; i < n; i++) {
        for (QZ_U32 k = 0; k < chns; k++) f->ch[k][i] = (QZ_S16)out[i * chns + k];
    }
    // Stamped with the time of decoding; the timestamps given to SendStream are not carried along.
    f->ts = qz_mpp_now_us();
    std::vector<MPP_CHN_S> dsts;
    {
        std::lock_guard<std::mutex> lk(state_lock());
        dsts = bound_from(MPP_CHN_S{HI_ID_ADEC, 0, c.no});
    }
    for (const auto& d : dsts) {
        // This may block while the output's queue is full. The decoder then stops taking bytes,
        // its buffer fills, and the sender is slowed to the pace of playback.
        if (d.enModId == HI_ID_AO) ao_receive(d, f);
    }
}

// Decodes from a copy of the buffered bytes, so SendStream can append while the codec runs. Other
// threads just add at the end, so the count of used bytes still matches the front of buf
// afterwards.
void adec_loop(AdecPtr cp) {
    name_thread("mpp_adec");
    AdecChannel& c = *cp;
    std::vector<QZ_U16> out(kOutBytes / sizeof(QZ_U16));
    for (;;) {
        std::vector<QZ_U8> work;
        {
            std::unique_lock<std::mutex> lk(c.m);
            c.cv.wait(lk, [&] { return !c.run || (!c.buf.empty() && !c.stalled); });
            if (!c.run) return;
            work = c.buf;
        }
        QZ_U8* p = work.data();
        QZ_S32 left = (QZ_S32)work.size();
        QZ_U32 outLen = (QZ_U32)kOutBytes;
        QZ_U32 chns = 1;
        // The codec moves p past what it consumed and lowers left. outLen goes in as the whole
        // buffer's size and comes back as the bytes of one channel.
        QZ_S32 r = c.dec.pfnDecodeFrm(c.instance, &p, &left, out.data(), &outLen, &chns);
        size_t used = (size_t)(p - work.data());
        // A pointer moved back before the start wraps to a huge unsigned value, so this test
        // catches it as well as one past the end.
        if (left < 0 || used > work.size()) used = work.size();  // a decoder that lies about its input
        bool emitted = false;
        if (r == 0) {
            // Multiplied by the channel count because outLen is for one channel; the check keeps
            // adec_emit within the output buffer.
            if (chns >= 1 && chns <= 2 && outLen > 0 && (size_t)outLen * chns <= kOutBytes) {
                adec_emit(c, out.data(), outLen, chns);
                emitted = true;
            }
        }
        std::lock_guard<std::mutex> lk(c.m);
        // A call that succeeds but yields no usable samples counts as an error too.
        if (r == 0 && emitted) c.stat.u32Frames++;
        else c.stat.u32Errors++;
        if ((QZ_U32)r == 0xA0188041u) {
            // No sync word anywhere: keep only a tail that may start one.
            used = work.size() > 1 ? work.size() - 1 : 0;
        }
        if (used == 0) {
            // No progress: wait for more bytes, unless the buffer is full
            // and can never hold what the decoder wants.
            if (c.buf.size() >= c.cap) used = 1;
            else c.stalled = true;
        }
        // Bytes consumed by a successful call are not counted as dropped, even if no frame was
        // emitted.
        if (r != 0) c.stat.u32Dropped += (QZ_U32)used;
        c.buf.erase(c.buf.begin(), c.buf.begin() + (long)std::min(used, c.buf.size()));
        c.cv.notify_all();
    }
}

AdecPtr find_adec(QZ_S32 ch) {
    if (ch < 0 || ch >= ADEC_MAX_CHN) return nullptr;
    std::lock_guard<std::mutex> lk(g_aLock);
    return g_adec[ch];
}

// ---- audio output ----
constexpr size_t kAoQueue = 4;
// Twenty seconds of stereo at 48000 Hz, 1920000 values; at a lower rate the same number of values
// covers a longer time.
constexpr size_t kAoKeep = 20 * 48000 * 2;

// State of one output device, all of it under g_aLock. The statistics and the recording belong to
// the device and not to a channel.
struct AoDevice {
    bool attrSet = false;
    bool enabled = false;
    AIO_ATTR_S attr{};
    bool chn[AIO_MAX_CHN] = {};
    std::deque<AFramePtr> queue[AIO_MAX_CHN];
    std::thread thread[AIO_MAX_CHN];
    qz_mpp_ao_stat_t stat{};
    std::deque<QZ_S16> played;  // stereo interleaved, the most recent kAoKeep
};
AoDevice g_ao[AIO_MAX_DEV];

// Plays a channel's queue in real time. It holds g_aLock except while waiting, so the samples are
// recorded and the figures updated in one step as seen from other threads.
void ao_loop(int dev, int chn) {
    name_thread("mpp_ao");
    std::unique_lock<std::mutex> lk(g_aLock);
    AoDevice& d = g_ao[dev];
    const QZ_U32 rate = d.attr.enSamplerate;
    auto next = std::chrono::steady_clock::now();
    while (d.chn[chn]) {
        // Noted before the wait: afterwards the queue holds a frame, and it could no longer be
        // told that the output had run dry.
        const bool starved = d.queue[chn].empty();
        g_aWake.wait(lk, [&] { return !d.chn[chn] || !d.queue[chn].empty(); });
        if (!d.chn[chn]) break;
        // The output's clock does not lose time: a late wake-up is made up
        // by the next frames. Only after running dry (or a stall of a
        // second) does it start afresh; a clock that slipped on every late
        // wake-up would play slower than the source and back the decoder up.
        auto now = std::chrono::steady_clock::now();
        if ((starved && now > next) || now > next + std::chrono::seconds(1)) next = now;
        AFramePtr f = d.queue[chn].front();
        d.queue[chn].pop_front();
        // Taking a frame made room, which a decoder blocked in ao_receive may be waiting for.
        g_aWake.notify_all();
        const size_t n = f->ch[0].size();
        for (size_t i = 0; i < n; i++) {
            d.played.push_back(f->ch[0][i]);
            // A mono frame is stored twice, so the recording is two-channel whatever was played.
            d.played.push_back(f->chns == 2 ? f->ch[1][i] : f->ch[0][i]);
        }
        while (d.played.size() > kAoKeep) d.played.pop_front();
        d.stat.u32Frames++;
        d.stat.u32Samples += (QZ_U32)n;
        // The output plays a frame in its own time.
        next += std::chrono::nanoseconds((long long)n * 1000000000LL / std::max<QZ_U32>(rate, 1));
        // A frame of 1024 samples at 48000 Hz holds the loop for about 21.3 ms. Disabling the
        // channel ends the wait early.
        g_aWake.wait_until(lk, next, [&] { return !d.chn[chn]; });
    }
}

void ao_receive(const MPP_CHN_S& dst, const AFramePtr& f) {
    if (dst.s32DevId < 0 || dst.s32DevId >= AIO_MAX_DEV || dst.s32ChnId < 0 || dst.s32ChnId >= AIO_MAX_CHN) return;
    std::unique_lock<std::mutex> lk(g_aLock);
    AoDevice& d = g_ao[dst.s32DevId];
    const int c = dst.s32ChnId;
    // Waits for room and does not drop, unlike aenc_receive. Disabling the channel also ends the
    // wait, and the frame is then discarded.
    g_aWake.wait(lk, [&] { return !d.chn[c] || d.queue[c].size() < kAoQueue; });
    if (!d.chn[c]) return;
    d.queue[c].push_back(f);
    g_aWake.notify_all();
}

}  // namespace

// Adds to the counts in s without clearing them, so the caller must pass them in already set,
// normally to zero.
void audio_snapshot(qz_mpp_snapshot_t* s) {
    std::lock_guard<std::mutex> lk(g_aLock);
    for (const auto& d : g_ai) {
        s->ai_devs += d.enabled ? 1 : 0;
        for (bool c : d.chn) s->ai_chns += c ? 1 : 0;
    }
    for (const auto& d : g_ao) {
        s->ao_devs += d.enabled ? 1 : 0;
        for (bool c : d.chn) s->ao_chns += c ? 1 : 0;
    }
    for (const auto& c : g_aenc) s->aenc_chns += c ? 1 : 0;
    for (const auto& c : g_adec) s->adec_chns += c ? 1 : 0;
}

}  // namespace qz::mpp

using namespace qz::mpp;

// ---- AI ----

QZ_S32 HI_MPI_AI_SetPubAttr(QZ_S32 AiDev, const AIO_ATTR_S* pstAttr) {
    ENTER();
    if (AiDev < 0 || AiDev >= AIO_MAX_DEV) return AI_ERR(MPP_EN_INVALID_DEVID);
    if (pstAttr == nullptr) return AI_ERR(MPP_EN_NULL_PTR);
    if (!aio_attr_ok(*pstAttr)) return AI_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_aLock);
    // Refused while enabled, because running loops work with the attributes they found at their
    // start.
    if (g_ai[AiDev].enabled) return AI_ERR(MPP_EN_NOT_PERM);
    g_ai[AiDev].attr = *pstAttr;
    g_ai[AiDev].attrSet = true;
    return 0;
}

QZ_S32 HI_MPI_AI_Enable(QZ_S32 AiDev) {
    ENTER();
    if (AiDev < 0 || AiDev >= AIO_MAX_DEV) return AI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_aLock);
    if (!g_ai[AiDev].attrSet) return AI_ERR(MPP_EN_NOT_CONFIG);
    g_ai[AiDev].enabled = true;
    return 0;
}

QZ_S32 HI_MPI_AI_Disable(QZ_S32 AiDev) {
    ENTER();
    if (AiDev < 0 || AiDev >= AIO_MAX_DEV) return AI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_aLock);
    // The channels must be disabled first; a device without running channels may be disabled
    // repeatedly.
    for (bool c : g_ai[AiDev].chn) {
        if (c) return AI_ERR(MPP_EN_BUSY);
    }
    g_ai[AiDev].enabled = false;
    return 0;
}

QZ_S32 HI_MPI_AI_EnableChn(QZ_S32 AiDev, QZ_S32 AiChn) {
    ENTER();
    if (AiDev < 0 || AiDev >= AIO_MAX_DEV) return AI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_aLock);
    AiDevice& d = g_ai[AiDev];
    // Before SetPubAttr the channel count is 0, so every channel number is refused here, ahead of
    // the check for an enabled device.
    if (AiChn < 0 || AiChn >= (QZ_S32)std::min<QZ_U32>(d.attr.u32ChnCnt, AIO_MAX_CHN)) return AI_ERR(MPP_EN_INVALID_CHNID);
    if (!d.enabled) return AI_ERR(MPP_EN_NOT_PERM);
    // Enabling twice succeeds without a second thread; assigning over a joinable std::thread would
    // end the program.
    if (d.chn[AiChn]) return 0;
    d.chn[AiChn] = true;
    d.run[AiChn] = true;
    d.thread[AiChn] = std::thread(ai_loop, (int)AiDev, (int)AiChn);
    return 0;
}

QZ_S32 HI_MPI_AI_DisableChn(QZ_S32 AiDev, QZ_S32 AiChn) {
    ENTER();
    if (AiDev < 0 || AiDev >= AIO_MAX_DEV) return AI_ERR(MPP_EN_INVALID_DEVID);
    if (AiChn < 0 || AiChn >= AIO_MAX_CHN) return AI_ERR(MPP_EN_INVALID_CHNID);
    // The thread is moved out under the lock and joined after it is released: ai_loop needs
    // g_aLock to see that run is cleared, so joining inside would deadlock. For a channel that was
    // not enabled t is empty and the call succeeds.
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(g_aLock);
        AiDevice& d = g_ai[AiDev];
        d.chn[AiChn] = false;
        d.run[AiChn] = false;
        t = std::move(d.thread[AiChn]);
        g_aWake.notify_all();
    }
    if (t.joinable()) t.join();
    return 0;
}

// ---- AO ----

QZ_S32 HI_MPI_AO_SetPubAttr(QZ_S32 AoDev, const AIO_ATTR_S* pstAttr) {
    ENTER();
    if (AoDev < 0 || AoDev >= AIO_MAX_DEV) return AO_ERR(MPP_EN_INVALID_DEVID);
    if (pstAttr == nullptr) return AO_ERR(MPP_EN_NULL_PTR);
    if (!aio_attr_ok(*pstAttr)) return AO_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_aLock);
    if (g_ao[AoDev].enabled) return AO_ERR(MPP_EN_NOT_PERM);
    g_ao[AoDev].attr = *pstAttr;
    g_ao[AoDev].attrSet = true;
    return 0;
}

QZ_S32 HI_MPI_AO_Enable(QZ_S32 AoDev) {
    ENTER();
    if (AoDev < 0 || AoDev >= AIO_MAX_DEV) return AO_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_aLock);
    AoDevice& d = g_ao[AoDev];
    if (!d.attrSet) return AO_ERR(MPP_EN_NOT_CONFIG);
    // The figures and the recording start afresh just when the device goes from off to on; a
    // repeated Enable keeps them. Disable leaves them, so they can still be read after playback
    // ends.
    if (!d.enabled) {
        d.stat = {};
        d.stat.u32SampleRate = d.attr.enSamplerate;
        d.stat.u32Channels = d.attr.enSoundmode == AUDIO_SOUND_MODE_STEREO ? 2 : 1;
        d.played.clear();
    }
    d.enabled = true;
    return 0;
}

QZ_S32 HI_MPI_AO_Disable(QZ_S32 AoDev) {
    ENTER();
    if (AoDev < 0 || AoDev >= AIO_MAX_DEV) return AO_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_aLock);
    for (bool c : g_ao[AoDev].chn) {
        if (c) return AO_ERR(MPP_EN_BUSY);
    }
    g_ao[AoDev].enabled = false;
    return 0;
}

QZ_S32 HI_MPI_AO_EnableChn(QZ_S32 AoDev, QZ_S32 AoChn) {
    ENTER();
    if (AoDev < 0 || AoDev >= AIO_MAX_DEV) return AO_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_aLock);
    AoDevice& d = g_ao[AoDev];
    if (AoChn < 0 || AoChn >= (QZ_S32)std::min<QZ_U32>(d.attr.u32ChnCnt, AIO_MAX_CHN)) return AO_ERR(MPP_EN_INVALID_CHNID);
    if (!d.enabled) return AO_ERR(MPP_EN_NOT_PERM);
    if (d.chn[AoChn]) return 0;
    // Set before the thread starts, as ao_loop ends as soon as it finds the flag cleared.
    d.chn[AoChn] = true;
    d.thread[AoChn] = std::thread(ao_loop, (int)AoDev, (int)AoChn);
    return 0;
}

QZ_S32 HI_MPI_AO_DisableChn(QZ_S32 AoDev, QZ_S32 AoChn) {
    ENTER();
    if (AoDev < 0 || AoDev >= AIO_MAX_DEV) return AO_ERR(MPP_EN_INVALID_DEVID);
    if (AoChn < 0 || AoChn >= AIO_MAX_CHN) return AO_ERR(MPP_EN_INVALID_CHNID);
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(g_aLock);
        AoDevice& d = g_ao[AoDev];
        d.chn[AoChn] = false;
        // Frames not yet played are thrown away. The wake-up below reaches both ao_loop and a
        // decoder blocked in ao_receive.
        d.queue[AoChn].clear();
        t = std::move(d.thread[AoChn]);
        g_aWake.notify_all();
    }
    if (t.joinable()) t.join();
    return 0;
}

// ---- AENC ----

QZ_S32 HI_MPI_AENC_RegeisterEncoder(QZ_S32* ps32Handle, const AENC_ENCODER_S* pstEncoder) {
    ENTER();
    if (ps32Handle == nullptr || pstEncoder == nullptr) return AENC_ERR(MPP_EN_NULL_PTR);
    // The codec's largest frame must be 1 to 65536 bytes, since aenc_loop allocates its buffer
    // from it.
    if (pstEncoder->pfnOpenEncoder == nullptr || pstEncoder->pfnEncodeFrm == nullptr ||
        pstEncoder->pfnCloseEncoder == nullptr || pstEncoder->u32MaxFrmLen == 0 || pstEncoder->u32MaxFrmLen > 65536)
        return AENC_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_aLock);
    int freeSlot = -1;
    for (int i = 0; i < 8; i++) {
        // The search goes on after a free slot is found, as the same type may sit further back:
        // with slot 0 freed and the type in slot 1, stopping early would register it twice.
        if (g_encoders[i].used && g_encoders[i].enc.enType == pstEncoder->enType) return AENC_ERR(MPP_EN_EXIST);
        if (!g_encoders[i].used && freeSlot < 0) freeSlot = i;
    }
    if (freeSlot < 0) return AENC_ERR(MPP_EN_NOMEM);
    g_encoders[freeSlot].used = true;
    g_encoders[freeSlot].enc = *pstEncoder;
    *ps32Handle = freeSlot;
    return 0;
}

QZ_S32 HI_MPI_AENC_UnRegisterEncoder(QZ_S32 s32Handle) {
    ENTER();
    if (s32Handle < 0 || s32Handle >= 8) return AENC_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_aLock);
    if (!g_encoders[s32Handle].used) return AENC_ERR(MPP_EN_UNEXIST);
    // Channels already created go on, as they hold their own copy of the functions; new ones of
    // this type are refused.
    g_encoders[s32Handle] = Registered{};
    return 0;
}

QZ_S32 HI_MPI_AENC_CreateChn(QZ_S32 AeChn, const AENC_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (AeChn < 0 || AeChn >= AENC_MAX_CHN) return AENC_ERR(MPP_EN_INVALID_CHNID);
    if (pstAttr == nullptr) return AENC_ERR(MPP_EN_NULL_PTR);
    if (pstAttr->u32BufSize < 2 || pstAttr->u32BufSize > 50 || pstAttr->u32PtNumPerFrm < 80 ||
        pstAttr->u32PtNumPerFrm > MAX_AUDIO_FRAME_LEN)
        return AENC_ERR(MPP_EN_ILLEGAL_PARAM);
    auto c = std::make_shared<AencChannel>();
    {
        std::lock_guard<std::mutex> lk(g_aLock);
        if (g_aenc[AeChn]) return AENC_ERR(MPP_EN_EXIST);
        bool found = false;
        for (const auto& r : g_encoders) {
            if (r.used && r.enc.enType == pstAttr->enType) {
                // Copied so that the channel does not depend on the table. Registration allows one
                // entry per type, so at most one matches.
                c->enc = r.enc;
                found = true;
            }
        }
        if (!found) return AENC_ERR(MPP_EN_NOT_SUPPORT);
    }
    c->attr = *pstAttr;
    // The codec is opened without g_aLock, so a slow open does not hold up the audio threads. Its
    // own error code is returned unchanged.
    QZ_S32 r = c->enc.pfnOpenEncoder(pstAttr->pValue, &c->instance);
    if (r != 0) return r;
    c->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->efd < 0) {
        c->enc.pfnCloseEncoder(c->instance);
        return AENC_ERR(MPP_EN_NOMEM);
    }
    std::lock_guard<std::mutex> lk(g_aLock);
    // Checked again because the lock was released for the open: another call may have taken the
    // number meanwhile. The loser undoes what it opened.
    if (g_aenc[AeChn]) {
        close(c->efd);
        c->enc.pfnCloseEncoder(c->instance);
        return AENC_ERR(MPP_EN_EXIST);
    }
    c->worker = std::thread(aenc_loop, c);
    g_aenc[AeChn] = c;
    return 0;
}

QZ_S32 HI_MPI_AENC_DestroyChn(QZ_S32 AeChn) {
    ENTER();
    if (AeChn < 0 || AeChn >= AENC_MAX_CHN) return AENC_ERR(MPP_EN_INVALID_CHNID);
    AencPtr c;
    {
        std::lock_guard<std::mutex> lk(g_aLock);
        c = g_aenc[AeChn];
        if (!c) return AENC_ERR(MPP_EN_UNEXIST);
        // Taken out of the table first, so no new caller finds the channel while it is being shut
        // down.
        g_aenc[AeChn] = nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(c->m);
        c->run = false;
        c->cv.notify_all();
    }
    // The worker calls the codec without a lock, so it must have ended before the instance is
    // closed.
    c->worker.join();
    c->enc.pfnCloseEncoder(c->instance);
    std::lock_guard<std::mutex> lk(c->m);
    close(c->efd);
    // A caller that looked the channel up earlier then gets -1 from GetFd and not a number the
    // system may have given to another file.
    c->efd = -1;
    return 0;
}

QZ_S32 HI_MPI_AENC_GetFd(QZ_S32 AeChn) {
    ENTER();
    if (AeChn < 0 || AeChn >= AENC_MAX_CHN) return AENC_ERR(MPP_EN_INVALID_CHNID);
    AencPtr c = find_aenc(AeChn);
    if (!c) return AENC_ERR(MPP_EN_UNEXIST);
    std::lock_guard<std::mutex> lk(c->m);
    // The channel keeps ownership of the descriptor: callers may poll it but must not read or
    // close it, as efdUp would no longer match.
    return c->efd;
}

// Hands out the oldest unfetched packet. A negative time waits without limit, 0 does not wait, and
// a positive one is a limit in milliseconds. Destroying the channel wakes a waiter, which gets the
// error for a missing channel.
QZ_S32 HI_MPI_AENC_GetStream(QZ_S32 AeChn, AUDIO_STREAM_S* pstStream, QZ_S32 s32MilliSec) {
    ENTER();
    if (AeChn < 0 || AeChn >= AENC_MAX_CHN) return AENC_ERR(MPP_EN_INVALID_CHNID);
    if (pstStream == nullptr) return AENC_ERR(MPP_EN_NULL_PTR);
    AencPtr c = find_aenc(AeChn);
    if (!c) return AENC_ERR(MPP_EN_UNEXIST);
    std::unique_lock<std::mutex> lk(c->m);
    auto ready = [&] { return !c->run || c->out.size() > c->fetched; };
    if (s32MilliSec < 0) c->cv.wait(lk, ready);
    else if (s32MilliSec > 0) c->cv.wait_for(lk, std::chrono::milliseconds(s32MilliSec), ready);
    if (!c->run) return AENC_ERR(MPP_EN_UNEXIST);
    if (c->out.size() <= c->fetched) return AENC_ERR(MPP_EN_BUF_EMPTY);
    auto& o = c->out[c->fetched++];
    // Points into the queue entry without copying. Adding or releasing other entries does not move
    // it in a deque, so the data stays valid until this packet is released or the channel goes.
    pstStream->pStream = o.data.data();
    pstStream->u32Len = (QZ_U32)o.data.size();
    pstStream->u64TimeStamp = o.ts;
    pstStream->u32Seq = o.seq;
    update_fd(*c);
    return 0;
}

QZ_S32 HI_MPI_AENC_ReleaseStream(QZ_S32 AeChn, const AUDIO_STREAM_S* pstStream) {
    ENTER();
    if (AeChn < 0 || AeChn >= AENC_MAX_CHN) return AENC_ERR(MPP_EN_INVALID_CHNID);
    if (pstStream == nullptr) return AENC_ERR(MPP_EN_NULL_PTR);
    AencPtr c = find_aenc(AeChn);
    if (!c) return AENC_ERR(MPP_EN_UNEXIST);
    std::lock_guard<std::mutex> lk(c->m);
    // Packets are released in the order they were fetched: with 5 and 6 fetched, releasing 6 first
    // is refused.
    if (c->fetched == 0 || c->out.front().seq != pstStream->u32Seq) return AENC_ERR(MPP_EN_ILLEGAL_PARAM);
    c->out.pop_front();
    c->fetched--;
    update_fd(*c);
    return 0;
}

// ---- ADEC ----

QZ_S32 HI_MPI_ADEC_RegeisterDecoder(QZ_S32* ps32Handle, const ADEC_DECODER_S* pstDecoder) {
    ENTER();
    if (ps32Handle == nullptr || pstDecoder == nullptr) return ADEC_ERR(MPP_EN_NULL_PTR);
    if (pstDecoder->pfnOpenDecoder == nullptr || pstDecoder->pfnDecodeFrm == nullptr ||
        pstDecoder->pfnCloseDecoder == nullptr)
        return ADEC_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_aLock);
    int freeSlot = -1;
    for (int i = 0; i < 8; i++) {
        // As for encoders, all slots are searched so that a duplicate behind a free slot is found.
        if (g_decoders[i].used && g_decoders[i].dec.enType == pstDecoder->enType) return ADEC_ERR(MPP_EN_EXIST);
        if (!g_decoders[i].used && freeSlot < 0) freeSlot = i;
    }
    if (freeSlot < 0) return ADEC_ERR(MPP_EN_NOMEM);
    g_decoders[freeSlot].used = true;
    g_decoders[freeSlot].dec = *pstDecoder;
    *ps32Handle = freeSlot;
    return 0;
}

QZ_S32 HI_MPI_ADEC_UnRegisterDecoder(QZ_S32 s32Handle) {
    ENTER();
    if (s32Handle < 0 || s32Handle >= 8) return ADEC_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_aLock);
    if (!g_decoders[s32Handle].used) return ADEC_ERR(MPP_EN_UNEXIST);
    g_decoders[s32Handle] = Registered{};
    return 0;
}

QZ_S32 HI_MPI_ADEC_CreateChn(QZ_S32 AdChn, const ADEC_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (AdChn < 0 || AdChn >= ADEC_MAX_CHN) return ADEC_ERR(MPP_EN_INVALID_CHNID);
    if (pstAttr == nullptr) return ADEC_ERR(MPP_EN_NULL_PTR);
    if (pstAttr->u32BufSize < 2 || pstAttr->u32BufSize > 50 ||
        (pstAttr->enMode != ADEC_MODE_PACK && pstAttr->enMode != ADEC_MODE_STREAM))
        return ADEC_ERR(MPP_EN_ILLEGAL_PARAM);
    auto c = std::make_shared<AdecChannel>();
    {
        std::lock_guard<std::mutex> lk(g_aLock);
        if (g_adec[AdChn]) return ADEC_ERR(MPP_EN_EXIST);
        bool found = false;
        for (const auto& r : g_decoders) {
            if (r.used && r.dec.enType == pstAttr->enType) {
                c->dec = r.dec;
                found = true;
            }
        }
        if (!found) return ADEC_ERR(MPP_EN_NOT_SUPPORT);
    }
    c->no = AdChn;
    c->attr = *pstAttr;
    // The setting counts frames and the limit is in bytes: the smallest value, 2, gives 2 * 3072 =
    // 6144.
    c->cap = pstAttr->u32BufSize * kMaxAacFrame;
    QZ_S32 r = c->dec.pfnOpenDecoder(pstAttr->pValue, &c->instance);
    if (r != 0) return r;
    std::lock_guard<std::mutex> lk(g_aLock);
    // The open ran unlocked, so the number may have been taken since; the instance just opened is
    // then closed again.
    if (g_adec[AdChn]) {
        c->dec.pfnCloseDecoder(c->instance);
        return ADEC_ERR(MPP_EN_EXIST);
    }
    c->worker = std::thread(adec_loop, c);
    g_adec[AdChn] = c;
    return 0;
}

QZ_S32 HI_MPI_ADEC_DestroyChn(QZ_S32 AdChn) {
    ENTER();
    if (AdChn < 0 || AdChn >= ADEC_MAX_CHN) return ADEC_ERR(MPP_EN_INVALID_CHNID);
    AdecPtr c;
    {
        std::lock_guard<std::mutex> lk(g_aLock);
        c = g_adec[AdChn];
        if (!c) return ADEC_ERR(MPP_EN_UNEXIST);
        g_adec[AdChn] = nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(c->m);
        // Also wakes senders waiting for room, which return the error for a missing channel.
        c->run = false;
        c->cv.notify_all();
    }
    c->worker.join();
    c->dec.pfnCloseDecoder(c->instance);
    return 0;
}

// Appends bytes for the worker, as a whole or not at all. Their boundaries are not kept, so a
// frame may be split over several calls. Without bBlock a lack of room is reported at once.
QZ_S32 HI_MPI_ADEC_SendStream(QZ_S32 AdChn, const AUDIO_STREAM_S* pstStream, QZ_S32 bBlock) {
    ENTER();
    if (AdChn < 0 || AdChn >= ADEC_MAX_CHN) return ADEC_ERR(MPP_EN_INVALID_CHNID);
    if (pstStream == nullptr || (pstStream->u32Len != 0 && pstStream->pStream == nullptr))
        return ADEC_ERR(MPP_EN_NULL_PTR);
    AdecPtr c = find_adec(AdChn);
    if (!c) return ADEC_ERR(MPP_EN_UNEXIST);
    std::unique_lock<std::mutex> lk(c->m);
    // More than the buffer can ever hold is refused at once, as a blocking call would wait for
    // room that cannot come.
    if (pstStream->u32Len > c->cap) return ADEC_ERR(MPP_EN_ILLEGAL_PARAM);
    auto room = [&] { return !c->run || c->buf.size() + pstStream->u32Len <= c->cap; };
    if (bBlock) c->cv.wait(lk, room);
    if (!c->run) return ADEC_ERR(MPP_EN_UNEXIST);
    if (!room()) return ADEC_ERR(MPP_EN_BUF_FULL);
    c->buf.insert(c->buf.end(), pstStream->pStream, pstStream->pStream + pstStream->u32Len);
    c->stat.u32BytesIn += pstStream->u32Len;
    // New bytes are a reason to try again. An empty packet adds nothing but clears the mark too,
    // so the worker retries what it has.
    c->stalled = false;
    c->cv.notify_all();
    return 0;
}

// ---- control side ----

void qz_mpp_ai_set_tone(QZ_U32 u32FreqHz, QZ_S32 s32Amplitude) {
    // Two separate stores: a frame made between them has the new frequency with the old amplitude.
    g_toneHz = u32FreqHz;
    g_toneAmp = s32Amplitude;
}

int qz_mpp_ao_stat(QZ_S32 AoDev, qz_mpp_ao_stat_t* pstStat) {
    if (AoDev < 0 || AoDev >= AIO_MAX_DEV || pstStat == nullptr) return -1;
    std::lock_guard<std::mutex> lk(g_aLock);
    *pstStat = g_ao[AoDev].stat;
    return 0;
}

int qz_mpp_adec_stat(QZ_S32 AdChn, qz_mpp_adec_stat_t* pstStat) {
    AdecPtr c = find_adec(AdChn);
    if (!c || pstStat == nullptr) return -1;
    std::lock_guard<std::mutex> lk(c->m);
    *pstStat = c->stat;
    return 0;
}

// Writes what the device played last as a 16-bit stereo WAV file. Returns -1 for a bad argument or
// a failed open, write or close; after a failed write the incomplete file stays.
int qz_mpp_ao_write_wav(QZ_S32 AoDev, const char* szPath) {
    if (AoDev < 0 || AoDev >= AIO_MAX_DEV || szPath == nullptr) return -1;
    std::vector<QZ_S16> pcm;
    QZ_U32 rate;
    {
        std::lock_guard<std::mutex> lk(g_aLock);
        // Copied under the lock so that playback does not stop for the time the file is written.
        pcm.assign(g_ao[AoDev].played.begin(), g_ao[AoDev].played.end());
        rate = g_ao[AoDev].attr.enSamplerate;
    }
    FILE* f = fopen(szPath, "wb");
    if (f == nullptr) return -1;
    const QZ_U32 data = (QZ_U32)(pcm.size() * 2), chans = 2;
    auto le32 = [](QZ_U8* p, QZ_U32 v) {
        for (int i = 0; i < 4; i++) p[i] = (QZ_U8)(v >> (8 * i));
    };
    QZ_U8 h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
                   (QZ_U8)chans, 0};
    // The RIFF size counts what follows it: the 36 remaining header bytes and the data. A full
    // recording has 3840000 data bytes, which gives 3840036.
    le32(h + 4, 36 + data);
    le32(h + 24, rate);
    // Bytes a second: 48000 * 2 channels * 2 bytes = 192000. The block size below is the 4 bytes
    // of one stereo sample.
    le32(h + 28, rate * chans * 2);
    h[32] = (QZ_U8)(chans * 2);
    h[34] = 16;
    memcpy(h + 36, "data", 4);
    le32(h + 40, data);
    bool ok = fwrite(h, 1, sizeof(h), f) == sizeof(h);
    for (QZ_S16 s : pcm) {
        // Low byte first whatever the machine's order: -2 is 0xFFFE and is written as FE FF.
        QZ_U8 b[2] = {(QZ_U8)((QZ_U16)s & 0xFF), (QZ_U8)((QZ_U16)s >> 8)};
        ok = ok && fwrite(b, 1, 2, f) == 2;
    }
    // Buffered data may reach the file as late as the close, so a failure here counts as a failed
    // write.
    if (fclose(f) != 0) ok = false;
    return ok ? 0 : -1;
}
