// Media-SDK stand-in: display devices, video layers and channels, the HDMI
// transmitter and the frame-buffer device. An enabled display channel is a
// sink paced at its layer's frame rate (or the rate of QZ_MPP_VO_RATE_FILE):
// it takes at most one picture per period, reads the strip back (frame
// number, capture time) and keeps the last picture. Its queue is short, so a
// producer waits for the display as the decoder waits for free buffers on
// the SoC.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "mpp/mpp_internal.h"
#include "util/misc/qz_path.h"
#include "util/misc/qz_stage_stats.h"

namespace qz::mpp {
namespace {

// Pictures waiting per channel; with two queued, vo_receive blocks the producer until the sink
// takes one.
constexpr size_t kQueue = 2;
// Limit on the frame numbers remembered per channel for qz_mpp_vo_frames.
constexpr size_t kHistory = 4096;

// Guarded by g_voLock. stat, frames and last outlive DisableChn and are cleared by the next
// EnableChn, so the results of a run can be read after it has stopped.
struct VoChannel {
    bool attrSet = false;
    bool enabled = false;
    VO_CHN_ATTR_S attr{};
    std::deque<PicturePtr> queue;
    std::thread thread;
    qz_mpp_vo_stat_t stat{};
    // Frame numbers in the order shown, repeats included. Pictures whose strip could not be read
    // leave no entry.
    std::vector<QZ_U32> frames;
    PicturePtr last;
};

// csc starts at the middle of its 0 to 100 range and does not depend on attrSet; disabling the
// layer leaves it as it was.
struct VoLayerState {
    bool attrSet = false;
    bool enabled = false;
    VO_VIDEO_LAYER_ATTR_S attr{};
    VO_CSC_S csc{VO_CSC_MATRIX_BT601_TO_BT709, 50, 50, 50, 50};
    VoChannel chn[VO_MAX_CHN];
};

// pub stays set after Disable, so the device can be enabled again without another SetPubAttr.
struct VoDevice {
    bool pubSet = false;
    bool enabled = false;
    VO_PUB_ATTR_S pub{};
    VO_HDMI_PARAM_S hdmi{{VO_CSC_MATRIX_BT601_TO_BT709, 50, 50, 50, 50}};
};

// The flags are climbed in order: Init, Open, SetAttr, Start. Close falls back to the state after
// Init but leaves attr and muted as they were.
struct HdmiState {
    bool inited = false;
    bool opened = false;
    bool started = false;
    bool attrSet = false;
    bool muted = false;
    HI_HDMI_ATTR_S attr{};
};

// Display state has its own lock: the sink threads and producers wait on it
// while the rest of the stand-in goes on.
std::mutex g_voLock;
// Serves both directions: sinks wait here for their deadline or for being disabled, producers for
// room in a queue. With such mixed waiters, a single notify could wake the wrong one, so
// notify_all is used.
std::condition_variable g_voWake;
VoDevice g_dev[VO_MAX_DEV];
VoLayerState g_layer[VO_MAX_LAYER];
HdmiState g_hdmi;

#define VO_ERR(code) QZ_MPP_ERR(HI_ID_VOU, code)
#define HDMI_ERR(code) QZ_MPP_ERR(HI_ID_HDMI, code)
#define ENTER()                                     \
    do {                                            \
        if (QZ_S32 f_ = enter(__func__)) return f_; \
    } while (0)

bool layer_ok(QZ_S32 l) { return l >= 0 && l < VO_MAX_LAYER; }
// Channel calls use this for both indexes, so a bad layer is reported as an invalid channel there.
bool chn_ok(QZ_S32 l, QZ_S32 c) { return layer_ok(l) && c >= 0 && c < VO_MAX_CHN; }

// Layer n sits on device n.
bool layer_has_chn(const VoLayerState& l) {
    for (const auto& c : l.chn) {
        if (c.enabled) return true;
    }
    return false;
}

// Runs with g_voLock held by sink_loop. A picture without a readable strip still counts as shown
// and becomes last, but the frame number and latency keep their earlier values; u32Shown minus
// u32StripOk gives the number of such pictures.
void show(VoChannel& c, const PicturePtr& pic) {
    c.stat.u32Shown++;
    c.stat.u32Width = pic->width;
    c.stat.u32Height = pic->height;
    QZ_U32 no = 0;
    QZ_U64 capUs = 0;
    if (qz_mpp_strip_read(pic->y.data(), pic->width, pic->width, pic->height, &no, &capUs) == 0) {
        QZ_U64 now = qz_mpp_now_us();
        c.stat.u32StripOk++;
        qz_stage_mark("shown", capUs);
        c.stat.u32LastFrameNo = no;
        // Captured at 1000000 and shown at 1040000 gives 40000 us. The test keeps the unsigned
        // subtraction from wrapping when the capture time is not in the past.
        c.stat.u64LastLatencyUs = now > capUs ? now - capUs : 0;
        if (c.stat.u64LastLatencyUs > c.stat.u64MaxLatencyUs) c.stat.u64MaxLatencyUs = c.stat.u64LastLatencyUs;
        // Drops the oldest entry, so the history is always the newest kHistory numbers in order.
        if (c.frames.size() >= kHistory) c.frames.erase(c.frames.begin());
        c.frames.push_back(no);
    }
    c.last = pic;
}

// Body of one channel's thread. It holds g_voLock except while waiting and while reading the rate
// file. A period with an empty queue shows nothing new and leaves last in place.
void sink_loop(int layer, int chn) {
    name_thread("mpp_vo");
    std::unique_lock<std::mutex> lk(g_voLock);
    VoChannel& c = g_layer[layer].chn[chn];
    // Thousandths of a frame per second: 30 becomes 30000. Reading it once is enough, because the
    // layer attributes cannot change while the layer is enabled, and the layer cannot be disabled
    // while this channel is.
    const QZ_U32 layerMilli = std::max<QZ_U32>(g_layer[layer].attr.u32DispFrmRt, 1) * 1000;
    // Gives up the lock during the file access, so the channel may have been disabled on return
    // and enabled must be tested again. A result of 0 selects the layer's own rate.
    auto rate = [&] {
        lk.unlock();
        QZ_U32 m = rate_file_milli(QZ_MPP_VO_RATE_FILE);
        lk.lock();
        return m != 0 ? m : layerMilli;
    };
    QZ_U32 milli = rate();
    c.stat.u32RateMilli = milli;
    // Nanoseconds per picture from thousandths of a frame per second: 59940 gives 16683350 ns.
    auto period = std::chrono::nanoseconds(1000000000000LL / milli);
    auto next = std::chrono::steady_clock::now();
    auto checked = next;
    while (c.enabled) {
        // Advanced before the wait, so the first picture is taken one full period after the start
        // at the earliest.
        next += period;
        // The predicate looks only at enabled. A picture arriving early does not end the wait but
        // stays queued until the period is over.
        g_voWake.wait_until(lk, next, [&] { return !c.enabled; });
        if (!c.enabled) break;
        if (!c.queue.empty()) {
            PicturePtr pic = c.queue.front();
            c.queue.pop_front();
            // Tells producers blocked in vo_receive that there is room. They can go on only once
            // this thread releases the lock at its next wait or rate check.
            g_voWake.notify_all();
            show(c, pic);
        }
        auto now = std::chrono::steady_clock::now();
        // A display's clock does not lose time: a late wake-up is made up in
        // the next periods. Only a stall of a second starts it afresh.
        if (now > next + std::chrono::seconds(1)) next = now;
        // The rate file is read about once a second instead of in every period, so a new rate
        // takes effect with up to about that delay.
        if (now - checked >= std::chrono::seconds(1)) {
            checked = now;
            QZ_U32 m = rate();
            if (!c.enabled) break;
            // Only the period changes; the current deadline stays, so the switch causes no jump in
            // the pacing.
            if (m != milli) {
                milli = m;
                c.stat.u32RateMilli = m;
                period = std::chrono::nanoseconds(1000000000000LL / milli);
            }
        }
    }
}

struct FbDev {
    std::string path;
};
// Descriptors opened through qz_fbdev_open; the ioctl refuses others.
std::map<int, FbDev> g_fbFds;
// One mode shared by all descriptors. Until a mode is set, a query returns this default.
fb_var_screeninfo g_fbVar = [] {
    fb_var_screeninfo v{};
    v.xres = v.xres_virtual = 1920;
    v.yres = v.yres_virtual = 1080;
    v.bits_per_pixel = 16;
    // The values are bit offset, length and msb_right: one transparency bit at the top, then five
    // bits each of red, green and blue.
    v.transp = {15, 1, 0};
    v.red = {10, 5, 0};
    v.green = {5, 5, 0};
    v.blue = {0, 5, 0};
    return v;
}();
// Lets qz_mpp_fb_mode tell a mode that was set from the default above.
bool g_fbModeSet = false;

}  // namespace

// Takes g_voLock itself, so it must not be called with that lock held. The counts are added to
// what is already in the snapshot.
void vo_snapshot(qz_mpp_snapshot_t* s) {
    std::lock_guard<std::mutex> lk(g_voLock);
    for (const auto& d : g_dev) s->vo_devs += d.enabled ? 1 : 0;
    for (const auto& l : g_layer) {
        s->vo_layers += l.enabled ? 1 : 0;
        for (const auto& c : l.chn) s->vo_chns += c.enabled ? 1 : 0;
    }
    s->hdmi = (g_hdmi.inited || g_hdmi.opened) ? 1 : 0;
}

// dst names a layer in s32DevId and a channel in s32ChnId. Called on the producer's thread, which
// it may block. Pictures for an invalid or disabled channel are dropped without an error.
void vo_receive(const MPP_CHN_S& dst, const PicturePtr& pic) {
    if (!chn_ok(dst.s32DevId, dst.s32ChnId)) return;
    std::unique_lock<std::mutex> lk(g_voLock);
    VoChannel& c = g_layer[dst.s32DevId].chn[dst.s32ChnId];
    // DisableChn clears enabled and notifies, so a producer stuck on a full queue is released and
    // then drops its picture.
    g_voWake.wait(lk, [&] { return !c.enabled || c.queue.size() < kQueue; });
    if (!c.enabled) return;
    // No notify is needed here: the sink looks at the queue by the clock, not on arrival.
    c.queue.push_back(pic);
}

}  // namespace qz::mpp

using namespace qz::mpp;

// Refused while the device is enabled, so the output mode cannot change under a running display.
QZ_S32 HI_MPI_VO_SetPubAttr(QZ_S32 VoDev, const VO_PUB_ATTR_S* pstPubAttr) {
    ENTER();
    if (VoDev < 0 || VoDev >= VO_MAX_DEV) return VO_ERR(MPP_EN_INVALID_DEVID);
    if (pstPubAttr == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    if (pstPubAttr->enIntfSync < 0 || pstPubAttr->enIntfSync > VO_OUTPUT_USER || pstPubAttr->enIntfType == 0)
        return VO_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (g_dev[VoDev].enabled) return VO_ERR(MPP_EN_NOT_PERM);
    g_dev[VoDev].pub = *pstPubAttr;
    g_dev[VoDev].pubSet = true;
    return 0;
}

QZ_S32 HI_MPI_VO_GetPubAttr(QZ_S32 VoDev, VO_PUB_ATTR_S* pstPubAttr) {
    ENTER();
    if (VoDev < 0 || VoDev >= VO_MAX_DEV) return VO_ERR(MPP_EN_INVALID_DEVID);
    if (pstPubAttr == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_dev[VoDev].pubSet) return VO_ERR(MPP_EN_NOT_CONFIG);
    *pstPubAttr = g_dev[VoDev].pub;
    return 0;
}

QZ_S32 HI_MPI_VO_Enable(QZ_S32 VoDev) {
    ENTER();
    if (VoDev < 0 || VoDev >= VO_MAX_DEV) return VO_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_dev[VoDev].pubSet) return VO_ERR(MPP_EN_NOT_CONFIG);
    g_dev[VoDev].enabled = true;
    return 0;
}

// Layer n sits on device n, so the same index is tested. Taking down goes in the order channels,
// layer, device; each step reports busy while the one before it is not done.
QZ_S32 HI_MPI_VO_Disable(QZ_S32 VoDev) {
    ENTER();
    if (VoDev < 0 || VoDev >= VO_MAX_DEV) return VO_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (g_layer[VoDev].enabled) return VO_ERR(MPP_EN_BUSY);
    g_dev[VoDev].enabled = false;
    return 0;
}

// Works before SetPubAttr too and then returns the defaults of VoDevice.
QZ_S32 HI_MPI_VO_GetHdmiParam(QZ_S32 VoDev, VO_HDMI_PARAM_S* pstParam) {
    ENTER();
    if (VoDev < 0 || VoDev >= VO_MAX_DEV) return VO_ERR(MPP_EN_INVALID_DEVID);
    if (pstParam == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(g_voLock);
    *pstParam = g_dev[VoDev].hdmi;
    return 0;
}

QZ_S32 HI_MPI_VO_SetHdmiParam(QZ_S32 VoDev, const VO_HDMI_PARAM_S* pstParam) {
    ENTER();
    if (VoDev < 0 || VoDev >= VO_MAX_DEV) return VO_ERR(MPP_EN_INVALID_DEVID);
    if (pstParam == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(g_voLock);
    g_dev[VoDev].hdmi = *pstParam;
    return 0;
}

QZ_S32 HI_MPI_VO_GetVideoLayerCSC(QZ_S32 VoLayer, VO_CSC_S* pstCsc) {
    ENTER();
    if (!layer_ok(VoLayer)) return VO_ERR(MPP_EN_INVALID_DEVID);
    if (pstCsc == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(g_voLock);
    *pstCsc = g_layer[VoLayer].csc;
    return 0;
}

// Allowed while the layer is running. The four values are limited to 0 to 100, both ends included.
// They are kept for reading back and do not alter the pictures, not even in the PNG output.
QZ_S32 HI_MPI_VO_SetVideoLayerCSC(QZ_S32 VoLayer, const VO_CSC_S* pstCsc) {
    ENTER();
    if (!layer_ok(VoLayer)) return VO_ERR(MPP_EN_INVALID_DEVID);
    if (pstCsc == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    if (pstCsc->u32Luma > 100 || pstCsc->u32Contrast > 100 || pstCsc->u32Hue > 100 || pstCsc->u32Satuature > 100)
        return VO_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_voLock);
    g_layer[VoLayer].csc = *pstCsc;
    return 0;
}

// Needs the device enabled and the layer disabled. The frame rate of 1 to 120 later paces the
// sinks of this layer.
QZ_S32 HI_MPI_VO_SetVideoLayerAttr(QZ_S32 VoLayer, const VO_VIDEO_LAYER_ATTR_S* pstAttr) {
    ENTER();
    if (!layer_ok(VoLayer)) return VO_ERR(MPP_EN_INVALID_DEVID);
    if (pstAttr == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    const auto& a = *pstAttr;
    if (a.stImageSize.u32Width < 64 || a.stImageSize.u32Height < 64 || a.stImageSize.u32Width > 4096 ||
        a.stImageSize.u32Height > 4096 || a.u32DispFrmRt == 0 || a.u32DispFrmRt > 120 ||
        a.enPixFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420)
        return VO_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_dev[VoLayer].enabled) return VO_ERR(MPP_EN_NOT_PERM);
    if (g_layer[VoLayer].enabled) return VO_ERR(MPP_EN_NOT_PERM);
    g_layer[VoLayer].attr = a;
    g_layer[VoLayer].attrSet = true;
    return 0;
}

QZ_S32 HI_MPI_VO_GetVideoLayerAttr(QZ_S32 VoLayer, VO_VIDEO_LAYER_ATTR_S* pstAttr) {
    ENTER();
    if (!layer_ok(VoLayer)) return VO_ERR(MPP_EN_INVALID_DEVID);
    if (pstAttr == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_layer[VoLayer].attrSet) return VO_ERR(MPP_EN_NOT_CONFIG);
    *pstAttr = g_layer[VoLayer].attr;
    return 0;
}

QZ_S32 HI_MPI_VO_EnableVideoLayer(QZ_S32 VoLayer) {
    ENTER();
    if (!layer_ok(VoLayer)) return VO_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_layer[VoLayer].attrSet || !g_dev[VoLayer].enabled) return VO_ERR(MPP_EN_NOT_CONFIG);
    g_layer[VoLayer].enabled = true;
    return 0;
}

// The layer attributes must be set again before the next enable, while the attributes of its
// channels stay set.
QZ_S32 HI_MPI_VO_DisableVideoLayer(QZ_S32 VoLayer) {
    ENTER();
    if (!layer_ok(VoLayer)) return VO_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (layer_has_chn(g_layer[VoLayer])) return VO_ERR(MPP_EN_BUSY);
    g_layer[VoLayer].enabled = false;
    g_layer[VoLayer].attrSet = false;
    return 0;
}

// Accepted only on an enabled layer, because the rectangle is checked against that layer's image
// size. It may be set while the channel runs.
QZ_S32 HI_MPI_VO_SetChnAttr(QZ_S32 VoLayer, QZ_S32 VoChn, const VO_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (!chn_ok(VoLayer, VoChn)) return VO_ERR(MPP_EN_INVALID_CHNID);
    if (pstAttr == nullptr) return VO_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(g_voLock);
    VoLayerState& l = g_layer[VoLayer];
    if (!l.enabled) return VO_ERR(MPP_EN_NOT_PERM);
    const RECT_S& r = pstAttr->stRect;
    // The negative test comes first, so the casts to unsigned are sound. In an image 1920 wide, x
    // 960 with width 960 just fits, and x 962 is refused.
    if (r.s32X < 0 || r.s32Y < 0 || r.u32Width == 0 || r.u32Height == 0 ||
        (QZ_U32)r.s32X + r.u32Width > l.attr.stImageSize.u32Width ||
        (QZ_U32)r.s32Y + r.u32Height > l.attr.stImageSize.u32Height)
        return VO_ERR(MPP_EN_ILLEGAL_PARAM);
    l.chn[VoChn].attr = *pstAttr;
    l.chn[VoChn].attrSet = true;
    return 0;
}

QZ_S32 HI_MPI_VO_EnableChn(QZ_S32 VoLayer, QZ_S32 VoChn) {
    ENTER();
    if (!chn_ok(VoLayer, VoChn)) return VO_ERR(MPP_EN_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(g_voLock);
    VoChannel& c = g_layer[VoLayer].chn[VoChn];
    if (!c.attrSet || !g_layer[VoLayer].enabled) return VO_ERR(MPP_EN_NOT_CONFIG);
    // Enabling twice succeeds without touching the statistics, and without assigning over a
    // running thread, which would terminate the program.
    if (c.enabled) return 0;
    // Set before the thread starts, since sink_loop ends as soon as it finds this false.
    c.enabled = true;
    c.stat = {};
    // The nominal rate of the layer; the rate actually in use is put in u32RateMilli by the sink.
    c.stat.u32FrameRate = std::max<QZ_U32>(g_layer[VoLayer].attr.u32DispFrmRt, 1);
    c.frames.clear();
    c.last.reset();
    c.thread = std::thread(sink_loop, (int)VoLayer, (int)VoChn);
    return 0;
}

// Also succeeds on a channel that is not enabled: there is then no thread to join. Pictures still
// queued are discarded unseen.
QZ_S32 HI_MPI_VO_DisableChn(QZ_S32 VoLayer, QZ_S32 VoChn) {
    ENTER();
    if (!chn_ok(VoLayer, VoChn)) return VO_ERR(MPP_EN_INVALID_CHNID);
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(g_voLock);
        VoChannel& c = g_layer[VoLayer].chn[VoChn];
        c.enabled = false;
        c.queue.clear();
        // Joined only after the lock is released, because the sink must take g_voLock again to
        // leave its wait.
        t = std::move(c.thread);
        g_voWake.notify_all();
    }
    if (t.joinable()) t.join();
    return 0;
}

// ---- HDMI ----

QZ_S32 HI_MPI_HDMI_Init(const HI_HDMI_INIT_PARA_S* pstInit) {
    ENTER();
    if (pstInit == nullptr) return HDMI_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(g_voLock);
    g_hdmi.inited = true;
    return 0;
}

// Refused while the transmitter is open, so Close has to come first.
QZ_S32 HI_MPI_HDMI_DeInit(void) {
    ENTER();
    std::lock_guard<std::mutex> lk(g_voLock);
    if (g_hdmi.opened) return HDMI_ERR(MPP_EN_BUSY);
    g_hdmi.inited = false;
    return 0;
}

QZ_S32 HI_MPI_HDMI_Open(QZ_S32 enHdmi) {
    ENTER();
    if (enHdmi != HI_HDMI_ID_0) return HDMI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_hdmi.inited) return HDMI_ERR(MPP_EN_NOT_PERM);
    g_hdmi.opened = true;
    return 0;
}

// Also stops the output. Clearing attrSet means that SetAttr is needed again after the next Open
// before Start succeeds.
QZ_S32 HI_MPI_HDMI_Close(QZ_S32 enHdmi) {
    ENTER();
    if (enHdmi != HI_HDMI_ID_0) return HDMI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_hdmi.opened) return HDMI_ERR(MPP_EN_NOT_PERM);
    g_hdmi.started = false;
    g_hdmi.opened = false;
    g_hdmi.attrSet = false;
    return 0;
}

QZ_S32 HI_MPI_HDMI_SetAVMute(QZ_S32 enHdmi, QZ_S32 bAvMute) {
    ENTER();
    if (enHdmi != HI_HDMI_ID_0) return HDMI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_hdmi.opened) return HDMI_ERR(MPP_EN_NOT_PERM);
    g_hdmi.muted = bAvMute != 0;
    return 0;
}

// Needs no earlier SetAttr: it then returns zeroed attributes, which lets a caller read, change
// and write them back.
QZ_S32 HI_MPI_HDMI_GetAttr(QZ_S32 enHdmi, HI_HDMI_ATTR_S* pstAttr) {
    ENTER();
    if (enHdmi != HI_HDMI_ID_0) return HDMI_ERR(MPP_EN_INVALID_DEVID);
    if (pstAttr == nullptr) return HDMI_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_hdmi.opened) return HDMI_ERR(MPP_EN_NOT_PERM);
    *pstAttr = g_hdmi.attr;
    return 0;
}

QZ_S32 HI_MPI_HDMI_SetAttr(QZ_S32 enHdmi, const HI_HDMI_ATTR_S* pstAttr) {
    ENTER();
    if (enHdmi != HI_HDMI_ID_0) return HDMI_ERR(MPP_EN_INVALID_DEVID);
    if (pstAttr == nullptr) return HDMI_ERR(MPP_EN_NULL_PTR);
    if (pstAttr->enVideoFmt < 0 || pstAttr->enVideoFmt > HI_HDMI_VIDEO_FMT_NTSC) return HDMI_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_hdmi.opened) return HDMI_ERR(MPP_EN_NOT_PERM);
    g_hdmi.attr = *pstAttr;
    g_hdmi.attrSet = true;
    return 0;
}

// Starting twice is no error. Attributes given before the last Close do not count.
QZ_S32 HI_MPI_HDMI_Start(QZ_S32 enHdmi) {
    ENTER();
    if (enHdmi != HI_HDMI_ID_0) return HDMI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_hdmi.opened || !g_hdmi.attrSet) return HDMI_ERR(MPP_EN_NOT_CONFIG);
    g_hdmi.started = true;
    return 0;
}

QZ_S32 HI_MPI_HDMI_Stop(QZ_S32 enHdmi) {
    ENTER();
    if (enHdmi != HI_HDMI_ID_0) return HDMI_ERR(MPP_EN_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_hdmi.opened) return HDMI_ERR(MPP_EN_NOT_PERM);
    g_hdmi.started = false;
    return 0;
}

// ---- frame-buffer device over a file ----

int qz_fbdev_open(const char* szPath) {
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(szPath, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lk(g_voLock);
    g_fbFds[fd] = FbDev{szPath};
    return fd;
}

// Handles reading and setting the screen mode; other requests give ENOTTY. An unknown descriptor
// and a null argument both give EBADF.
int qz_fbdev_ioctl(int fd, unsigned long ulRequest, void* pArg) {
    std::lock_guard<std::mutex> lk(g_voLock);
    if (g_fbFds.find(fd) == g_fbFds.end() || pArg == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (ulRequest == FBIOGET_VSCREENINFO) {
        *static_cast<fb_var_screeninfo*>(pArg) = g_fbVar;
        return 0;
    }
    if (ulRequest != FBIOPUT_VSCREENINFO) {
        errno = ENOTTY;
        return -1;
    }
    const auto& v = *static_cast<const fb_var_screeninfo*>(pArg);
    // The virtual size must cover the visible one, for example 1920 x 2160 for two pages of 1920 x
    // 1080.
    if ((v.bits_per_pixel != 16 && v.bits_per_pixel != 32) || v.xres == 0 || v.yres == 0 || v.xres > 4096 ||
        v.yres > 4096 || v.xres_virtual < v.xres || v.yres_virtual < v.yres || v.xres_virtual > 4096 ||
        v.yres_virtual > 4096) {
        errno = EINVAL;
        return -1;
    }
    // The file is the screen memory: sized for the new mode (sparse).
    if (ftruncate(fd, (off_t)v.xres_virtual * v.yres_virtual * (v.bits_per_pixel / 8)) != 0) return -1;
    g_fbVar = v;
    g_fbModeSet = true;
    return 0;
}

int qz_fbdev_close(int fd) {
    {
        std::lock_guard<std::mutex> lk(g_voLock);
        // Erased before close: afterwards the system may hand the same number to another thread's
        // open, and a late erase would remove that new entry.
        g_fbFds.erase(fd);
    }
    return close(fd);
}

// ---- control side ----

int qz_mpp_vo_stat(QZ_S32 VoLayer, QZ_S32 VoChn, qz_mpp_vo_stat_t* pstStat) {
    if (!chn_ok(VoLayer, VoChn) || pstStat == nullptr) return -1;
    std::lock_guard<std::mutex> lk(g_voLock);
    *pstStat = g_layer[VoLayer].chn[VoChn].stat;
    return 0;
}

// Returns a copy made under the lock, so the caller can walk it while the sink goes on. An invalid
// channel gives an empty list.
std::vector<QZ_U32> qz_mpp_vo_frames(QZ_S32 VoLayer, QZ_S32 VoChn) {
    if (!chn_ok(VoLayer, VoChn)) return {};
    std::lock_guard<std::mutex> lk(g_voLock);
    return g_layer[VoLayer].chn[VoChn].frames;
}

// Fails until SetPubAttr has been called. Either output pointer may be null.
int qz_mpp_vo_pub(QZ_S32 VoDev, QZ_S32* penIntfSync, QZ_U32* pu32IntfType) {
    if (VoDev < 0 || VoDev >= VO_MAX_DEV) return -1;
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_dev[VoDev].pubSet) return -1;
    if (penIntfSync) *penIntfSync = g_dev[VoDev].pub.enIntfSync;
    if (pu32IntfType) *pu32IntfType = g_dev[VoDev].pub.enIntfType;
    return 0;
}

int qz_mpp_vo_layer_csc(QZ_S32 VoLayer, QZ_U32* pu32Luma, QZ_U32* pu32Contrast, QZ_U32* pu32Hue, QZ_U32* pu32Sat) {
    if (!layer_ok(VoLayer)) return -1;
    std::lock_guard<std::mutex> lk(g_voLock);
    const VO_CSC_S& c = g_layer[VoLayer].csc;
    if (pu32Luma) *pu32Luma = c.u32Luma;
    if (pu32Contrast) *pu32Contrast = c.u32Contrast;
    if (pu32Hue) *pu32Hue = c.u32Hue;
    if (pu32Sat) *pu32Sat = c.u32Satuature;
    return 0;
}

// The format and sample rate are filled in even when the output is stopped; only the return value
// says whether it is started.
int qz_mpp_hdmi_started(QZ_S32* penVideoFmt, QZ_U32* pu32SampleRate) {
    std::lock_guard<std::mutex> lk(g_voLock);
    if (penVideoFmt) *penVideoFmt = g_hdmi.attr.enVideoFmt;
    if (pu32SampleRate) *pu32SampleRate = g_hdmi.attr.enSampleRate;
    return g_hdmi.started ? 1 : 0;
}

int qz_mpp_fb_mode(QZ_U32* pu32Xres, QZ_U32* pu32Yres, QZ_U32* pu32Bpp) {
    std::lock_guard<std::mutex> lk(g_voLock);
    if (!g_fbModeSet) return -1;
    if (pu32Xres) *pu32Xres = g_fbVar.xres;
    if (pu32Yres) *pu32Yres = g_fbVar.yres;
    if (pu32Bpp) *pu32Bpp = g_fbVar.bits_per_pixel;
    return 0;
}

// Writes the last shown picture at its own size. Returns 0 only when the whole file was written,
// and -1 when nothing has been shown since the channel was enabled.
int qz_mpp_vo_write_png(QZ_S32 VoLayer, QZ_S32 VoChn, const char* szPath) {
    if (!chn_ok(VoLayer, VoChn) || szPath == nullptr) return -1;
    PicturePtr pic;
    {
        std::lock_guard<std::mutex> lk(g_voLock);
        // Only the reference is taken under the lock. It keeps the picture alive while the slow
        // conversion and encoding run without holding up the display.
        pic = g_layer[VoLayer].chn[VoChn].last;
    }
    if (!pic) return -1;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) return -1;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    int result = -1;
    // Source and target have the same size, so this only converts the colours from planar 4:2:0 to
    // RGB.
    SwsContext* sws = sws_getContext((int)pic->width, (int)pic->height, AV_PIX_FMT_YUV420P, (int)pic->width,
                                     (int)pic->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The allocations are checked together. The free functions at the end accept null, so one
    // clean-up path serves success and failure.
    if (ctx && f && pkt && sws) {
        ctx->width = (int)pic->width;
        ctx->height = (int)pic->height;
        ctx->pix_fmt = AV_PIX_FMT_RGB24;
        ctx->time_base = AVRational{1, 25};
        f->format = AV_PIX_FMT_RGB24;
        // Format and size must be set before av_frame_get_buffer, which works out the buffer from
        // them.
        f->width = ctx->width;
        f->height = ctx->height;
        if (avcodec_open2(ctx, codec, nullptr) == 0 && av_frame_get_buffer(f, 0) == 0) {
            const uint8_t* src[3] = {pic->y.data(), pic->u.data(), pic->v.data()};
            // The planes are packed without padding, so the strides are the width and, for chroma,
            // half of it.
            int stride[3] = {(int)pic->width, (int)pic->width / 2, (int)pic->width / 2};
            sws_scale(sws, src, stride, 0, (int)pic->height, f->data, f->linesize);
            if (avcodec_send_frame(ctx, f) == 0 && avcodec_receive_packet(ctx, pkt) == 0) {
                FILE* out = fopen(szPath, "wb");
                if (out != nullptr) {
                    if (fwrite(pkt->data, 1, (size_t)pkt->size, out) == (size_t)pkt->size) result = 0;
                    // Closing flushes buffered data, so a full disk may show up only here; it
                    // overrides the earlier success.
                    if (fclose(out) != 0) result = -1;
                }
            }
        }
    }
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return result;
}
