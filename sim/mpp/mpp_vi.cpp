// Media-SDK stand-in: video capture. An enabled channel draws a paced moving
// picture at the format of the HDMI input state file, with the strip that
// carries its frame number and capture time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "mpp/mpp_internal.h"

namespace qz::mpp {
namespace {

// Channels are grouped by device in blocks of this size, so channel 5 belongs to device 5 / 4 = 1.
constexpr int kChnPerDev = 4;

// The API calls and the capture thread share this under state_lock(). attr outlives DisableChn, so
// a channel can be enabled again without setting it anew.
struct ViChannel {
    bool attrSet = false;
    bool enabled = false;
    VI_CHN_ATTR_S attr{};
    // Copied once by EnableChn: a later change of the input state reaches the channel only after
    // it is disabled and enabled again.
    qz_mpp_hdmi_input_t input{};
    std::thread thread;
    // Separate from enabled, because a channel without a signal is enabled but has no thread to
    // run.
    bool run = false;
};

struct ViState {
    bool devAttr[VI_MAX_DEV] = {};
    bool devEnabled[VI_MAX_DEV] = {};
    ViChannel chn[VI_MAX_CHN];
    // Shared by all capture threads, hence notify_all: each waiter tests the run flag of its own
    // channel.
    std::condition_variable wake;
};

ViState g_vi;

// Needs an even width and height, since the chroma planes are addressed at half of each. The
// planes must already have their full size.
void draw(Picture& p, QZ_U32 n) {
    const QZ_U32 w = p.width, h = p.height;
    // Rolling gradient with a box that crosses the picture: cheap to draw and
    // gives the encoder real motion.
    for (QZ_U32 y = QZ_MPP_STRIP_HEIGHT; y < h; y++) {
        // Luma stays within 48 to 207, darker than the box at 235. Row 100 of frame 10 gets 48 +
        // (100 + 30) % 160 = 178.
        memset(p.y.data() + (size_t)y * w, (int)(48 + ((y + n * 3) % 160)), w);
    }
    QZ_U32 bw = std::max<QZ_U32>(w / 8, 2), bh = std::max<QZ_U32>(h / 6, 2);
    // The modulo keeps the box inside the picture: at width 1920 it is 240 wide and bx steps by 8
    // from 0 to 1672, then wraps at frame 210. The lower bound of 1 prevents a modulo by zero.
    QZ_U32 bx = (n * 8) % (w - bw), by = QZ_MPP_STRIP_HEIGHT + (n * 2) % std::max<QZ_U32>(h - bh - QZ_MPP_STRIP_HEIGHT, 1);
    for (QZ_U32 y = by; y < std::min(by + bh, h); y++) memset(p.y.data() + (size_t)y * w + bx, 235, bw);
    for (QZ_U32 y = 0; y < h / 2; y++) {
        memset(p.u.data() + (size_t)y * (w / 2), (int)(96 + ((y + n) % 64)), w / 2);
        memset(p.v.data() + (size_t)y * (w / 2), (int)(160 - ((y + n) % 64)), w / 2);
    }
    // The strip and the box without colour: black, grey and white as they
    // look (the strip is read back by its brightness alone).
    const size_t cw = w / 2;
    memset(p.u.data(), 128, cw * (QZ_MPP_STRIP_HEIGHT / 2));
    memset(p.v.data(), 128, cw * (QZ_MPP_STRIP_HEIGHT / 2));
    // Chroma has half the resolution both ways, so the box coordinates are halved. 128 is the
    // neutral value.
    for (QZ_U32 y = by / 2; y < std::min(by + bh, h) / 2; y++) {
        memset(p.u.data() + y * cw + bx / 2, 128, bw / 2);
        memset(p.v.data() + y * cw + bx / 2, 128, bw / 2);
    }
    qz_mpp_strip_draw(p.y.data(), w, w, n, p.ptsUs);
}

// The lock is held only to copy the settings and to wait. Drawing and routing run without it, so a
// slow receiver does not block the API calls.
void capture_loop(int chnNo) {
    name_thread("mpp_vi");
    ViChannel& c = g_vi.chn[chnNo];
    QZ_U32 w, h, fps;
    {
        std::lock_guard<std::mutex> lk(state_lock());
        // Rounded down to even for the halved chroma planes: 1921 becomes 1920.
        w = c.attr.stDestSize.u32Width & ~1u;
        h = c.attr.stDestSize.u32Height & ~1u;
        fps = std::max<QZ_U32>(c.input.u32Fps, 1);
    }
    const MPP_CHN_S src{HI_ID_VIU, chnNo / kChnPerDev, chnNo};
    const auto period = std::chrono::nanoseconds(1000000000LL / fps);
    auto next = std::chrono::steady_clock::now();
    for (QZ_U32 n = 0;; n++) {
        {
            std::unique_lock<std::mutex> lk(state_lock());
            // Returns at the deadline, or early once DisableChn clears run. The predicate absorbs
            // spurious wake-ups.
            g_vi.wake.wait_until(lk, next, [&] { return !c.run; });
            if (!c.run) return;
        }
        // Counted from the previous deadline, not from the current time, so small delays do not
        // add up.
        next += period;
        // A fresh picture each time, because receivers may keep the shared pointer, as the display
        // does with its last picture.
        auto pic = std::make_shared<Picture>();
        pic->width = w;
        pic->height = h;
        pic->frameNo = n;
        pic->ptsUs = pts_now_us();
        pic->y.resize((size_t)w * h);
        pic->u.resize((size_t)(w / 2) * (h / 2));
        pic->v.resize(pic->u.size());
        draw(*pic, n);
        route(src, pic);
        // A slow consumer must not make the capture catch up in a burst.
        auto now = std::chrono::steady_clock::now();
        // At 50 fps with next at 20 ms, finishing at 35 ms keeps the deadline and the following
        // picture comes at once; finishing at 45 ms, beyond 40, restarts the pace from there.
        if (now > next + period) next = now;
    }
}

#define VI_ERR(code) QZ_MPP_ERR(HI_ID_VIU, code)
// A macro so that it can return from the calling function and pass that function's name.
#define ENTER()                                     \
    do {                                            \
        if (QZ_S32 f_ = enter(__func__)) return f_; \
    } while (0)

}  // namespace

// Adds to the counters, so they must start at zero. It takes no lock itself.
void vi_snapshot(qz_mpp_snapshot_t* s) {
    for (bool e : g_vi.devEnabled) s->vi_devs += e ? 1 : 0;
    for (const auto& c : g_vi.chn) s->vi_chns += c.enabled ? 1 : 0;
}

}  // namespace qz::mpp

using namespace qz::mpp;

// Only the fact that valid attributes were given is kept, not their content. EnableDev depends on
// it.
QZ_S32 HI_MPI_VI_SetDevAttr(QZ_S32 ViDev, const VI_DEV_ATTR_S* pstDevAttr) {
    ENTER();
    if (ViDev < 0 || ViDev >= VI_MAX_DEV) return VI_ERR(MPP_EN_INVALID_DEVID);
    if (pstDevAttr == nullptr) return VI_ERR(MPP_EN_NULL_PTR);
    // The HDMI receiver delivers BT.1120 only.
    if (pstDevAttr->enIntfMode != VI_MODE_BT1120_STANDARD) return VI_ERR(MPP_EN_NOT_SUPPORT);
    std::lock_guard<std::mutex> lk(state_lock());
    if (!sys_ready()) return VI_ERR(MPP_EN_SYS_NOTREADY);
    if (g_vi.devEnabled[ViDev]) return VI_ERR(MPP_EN_NOT_PERM);
    g_vi.devAttr[ViDev] = true;
    return 0;
}

QZ_S32 HI_MPI_VI_EnableDev(QZ_S32 ViDev) {
    ENTER();
    if (ViDev < 0 || ViDev >= VI_MAX_DEV) return VI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(state_lock());
    if (!g_vi.devAttr[ViDev]) return VI_ERR(MPP_EN_NOT_CONFIG);
    g_vi.devEnabled[ViDev] = true;
    return 0;
}

QZ_S32 HI_MPI_VI_DisableDev(QZ_S32 ViDev) {
    ENTER();
    if (ViDev < 0 || ViDev >= VI_MAX_DEV) return VI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(state_lock());
    // Device 1 looks at channels 4 to 7; one enabled channel is enough to refuse.
    for (int c = ViDev * kChnPerDev; c < (ViDev + 1) * kChnPerDev; c++) {
        if (g_vi.chn[c].enabled) return VI_ERR(MPP_EN_BUSY);
    }
    g_vi.devEnabled[ViDev] = false;
    g_vi.devAttr[ViDev] = false;
    return 0;
}

QZ_S32 HI_MPI_VI_SetChnAttr(QZ_S32 ViChn, const VI_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (ViChn < 0 || ViChn >= VI_MAX_CHN) return VI_ERR(MPP_EN_INVALID_CHNID);
    if (pstAttr == nullptr) return VI_ERR(MPP_EN_NULL_PTR);
    // Twice the strip height leaves room for a moving picture below the strip.
    if (pstAttr->stDestSize.u32Width < 128 || pstAttr->stDestSize.u32Height < QZ_MPP_STRIP_HEIGHT * 2 ||
        pstAttr->stDestSize.u32Width > 4096 || pstAttr->stDestSize.u32Height > 4096 ||
        pstAttr->enPixFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420)
        return VI_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(state_lock());
    if (!g_vi.devEnabled[ViChn / kChnPerDev]) return VI_ERR(MPP_EN_NOT_PERM);
    if (g_vi.chn[ViChn].enabled) return VI_ERR(MPP_EN_NOT_PERM);
    g_vi.chn[ViChn].attr = *pstAttr;
    g_vi.chn[ViChn].attrSet = true;
    return 0;
}

QZ_S32 HI_MPI_VI_EnableChn(QZ_S32 ViChn) {
    ENTER();
    if (ViChn < 0 || ViChn >= VI_MAX_CHN) return VI_ERR(MPP_EN_INVALID_CHNID);
    qz_mpp_hdmi_input_t input;
    // Read before taking the lock, so that file access does not hold up other calls.
    qz_mpp_hdmi_input_read(&input);
    std::lock_guard<std::mutex> lk(state_lock());
    ViChannel* c = &g_vi.chn[ViChn];
    if (!c->attrSet) return VI_ERR(MPP_EN_NOT_CONFIG);
    // Must come before the thread is started: assigning to a std::thread that is still joinable
    // terminates the program.
    if (c->enabled) return 0;
    // 4:2:0 takes one and a half bytes per pixel: 1920 x 1080 needs 3110400 bytes.
    QZ_U64 need = (QZ_U64)c->attr.stDestSize.u32Width * c->attr.stDestSize.u32Height * 3 / 2;
    if (need > vb_largest_block()) return VI_ERR(MPP_EN_NOBUF);
    c->input = input;
    c->enabled = true;
    // No signal at the input: the channel is up but delivers nothing.
    if (input.u32Present != 0 && input.u32Fps != 0) {
        c->run = true;
        c->thread = std::thread(capture_loop, (int)ViChn);
    }
    return 0;
}

QZ_S32 HI_MPI_VI_DisableChn(QZ_S32 ViChn) {
    ENTER();
    if (ViChn < 0 || ViChn >= VI_MAX_CHN) return VI_ERR(MPP_EN_INVALID_CHNID);
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(state_lock());
        ViChannel* c = &g_vi.chn[ViChn];
        if (!c->enabled) return 0;
        c->run = false;
        c->enabled = false;
        // Moved out so that the join happens without the lock. The thread needs that lock to see
        // run cleared, so joining under it would deadlock.
        t = std::move(c->thread);
        g_vi.wake.notify_all();
    }
    if (t.joinable()) t.join();
    return 0;
}
