// Media-SDK stand-in: call trace, fault injection, media system and buffer
// pools, bindings, time-stamp base, snapshot, HDMI input file, strip.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <time.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "mpp/mpp_internal.h"
#include "util/misc/qz_path.h"

namespace qz::mpp {
namespace {

// Pictures are buffers of a megabyte and more, made and freed on several
// threads every frame (on the SoC they live in fixed pools). With glibc's
// moving mmap threshold they come from the threads' heaps after the first
// free, whose high-water marks then creep up for as long as the link runs:
// a fixed threshold maps each one and gives it back whole.
[[maybe_unused]] const bool g_mallocFixed = [] { return mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1; }();

// One planned failure for enter(): remaining counts down on calls whose function name equals name,
// and the call that brings it to 0 gets err instead of running.
struct Fault {
    std::string name;
    unsigned remaining;
    QZ_S32 err;
};

struct Bind {
    MPP_CHN_S src;
    MPP_CHN_S dst;
};

// State shared by the system, pool and binding calls, guarded by state_lock(). The conf flags say
// a configuration was accepted, the init flags that it is in force. Bring-up order is VB_SetConf,
// VB_Init and SYS_SetConf before SYS_Init; teardown is SYS_Exit, then VB_Exit.
struct SysState {
    bool sysConf = false;
    bool sysInit = false;
    bool vbConf = false;
    bool vbInit = false;
    VB_CONF_S vbConfig{};
    std::vector<QZ_U32> commBlocks;  // block size per created common pool
    std::map<QZ_U32, VB_CONF_S> modConf;
    // An entry may exist with the value false, since indexing creates one, so readers test the
    // value and not the key's presence.
    std::map<QZ_U32, bool> modInit;
    std::vector<Bind> binds;
    // ptsBase is the media time that held at monotonic time monoAtBase. The two are set together,
    // and the current time stamp is worked out from the pair.
    QZ_U64 ptsBase = 0;
    QZ_U64 monoAtBase = 0;
    bool ptsSet = false;
    QZ_U64 lastSync = 0;
    QZ_U32 syncCount = 0;
};

// The most recent calls, for tests: a running engine makes several calls a
// frame, so the trace is a ring of names (they are the calls' own function
// names, static text), not a record kept for ever.
constexpr size_t kTraceMax = 16384;
// Guards the trace ring and the fault list. It is separate from state_lock(), and enter() lets go
// of it before a call's body runs, so the two are not nested.
std::mutex g_traceLock;
std::vector<const char*> g_trace;  // ring once full
// Slot to overwrite next, which is also the oldest entry once the ring is full. It stays 0 while
// the ring is still filling.
size_t g_traceNext = 0;
std::vector<Fault> g_faults;
SysState g_sys;

bool same(const MPP_CHN_S& a, const MPP_CHN_S& b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// Source and destination modules that may be bound.
bool bind_allowed(QZ_S32 src, QZ_S32 dst) {
    // Direction matters: a pair is accepted only as source first, destination second.
    static const QZ_S32 pairs[][2] = {
        {HI_ID_VIU, HI_ID_VPSS}, {HI_ID_VPSS, HI_ID_VENC}, {HI_ID_VDEC, HI_ID_VPSS}, {HI_ID_VPSS, HI_ID_VOU},
        {HI_ID_AI, HI_ID_AENC}, {HI_ID_ADEC, HI_ID_AO}};
    for (const auto& p : pairs) {
        if (p[0] == src && p[1] == dst) return true;
    }
    return false;
}

bool chn_in_range(const MPP_CHN_S& c) {
    return c.s32DevId >= 0 && c.s32DevId < 64 && c.s32ChnId >= 0 && c.s32ChnId < 64;
}

}  // namespace

// A plain, non-recursive mutex: a function that takes it must not be called by code already
// holding it. Being a function-local static, it is constructed on first use, whatever the start-up
// order of other objects.
std::mutex& state_lock() {
    static std::mutex m;
    return m;
}

// Reads a frame rate as thousandths: "fps=29.97" gives 29970. The last matching line wins. A
// missing file, no such line, or a rate outside 1 to 240 gives 0.
QZ_U32 rate_file_milli(const char* path) {
    FILE* f = fopen(qz_path(path).c_str(), "r");
    if (f == nullptr) return 0;
    char line[64];
    double fps = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "fps=", 4) == 0) fps = strtod(line + 4, nullptr);
    }
    fclose(f);
    return fps >= 1 && fps <= 240 ? static_cast<QZ_U32>(fps * 1000 + 0.5) : 0;
}

// Records the call, then checks the planned faults; a non-zero result makes ENTER() return it from
// the caller. The trace keeps the pointer, so name must outlive the ring, as __func__ does.
QZ_S32 enter(const char* name) {
    std::lock_guard<std::mutex> lk(g_traceLock);
    if (g_trace.size() < kTraceMax) {
        g_trace.push_back(name);
    } else {
        g_trace[g_traceNext] = name;
        g_traceNext = (g_traceNext + 1) % kTraceMax;
    }
    for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
        // The name test comes first, so other calls do not use up the count. With remaining at 2,
        // the first matching call passes and the second fails. Returning straight after the erase
        // matters, because the iterator is then invalid.
        if (it->name == name && --it->remaining == 0) {
            QZ_S32 err = it->err;
            g_faults.erase(it);
            return err;
        }
    }
    return 0;
}

bool sys_ready() { return g_sys.sysInit; }

// Gives 0 when no common pool exists. It takes no lock itself, so the caller should hold
// state_lock().
QZ_U32 vb_largest_block() {
    QZ_U32 best = 0;
    for (QZ_U32 b : g_sys.commBlocks) best = std::max(best, b);
    return best;
}

// Expects state_lock() to be held. The result is a copy, so it stays usable after the lock is
// released and the bindings change.
std::vector<MPP_CHN_S> bound_from(const MPP_CHN_S& src) {
    std::vector<MPP_CHN_S> out;
    for (const auto& b : g_sys.binds) {
        if (same(b.src, src)) out.push_back(b.dst);
    }
    return out;
}

// Hands one picture to each channel bound to src. The destinations are copied under the lock and
// called after it is released, so a receiver may take state_lock() or route onwards without
// deadlock. The picture is shared between receivers, not copied.
void route(const MPP_CHN_S& src, const PicturePtr& pic) {
    std::vector<MPP_CHN_S> dsts;
    {
        std::lock_guard<std::mutex> lk(state_lock());
        dsts = bound_from(src);
    }
    for (const auto& d : dsts) {
        if (d.enModId == HI_ID_VPSS) vpss_receive(d, pic);
        else if (d.enModId == HI_ID_VENC) venc_receive(d, pic);
        else if (d.enModId == HI_ID_VOU) vo_receive(d, pic);
    }
}

void name_thread(const char* name) {
    // Linux limits a thread name to 15 characters plus the terminator; a longer one is refused and
    // the old name stays.
    pthread_setname_np(pthread_self(), name);
    // On the unit this work is done by the SoC's codec and video hardware
    // beside the CPU; here it is software, and it must not take the CPU at
    // a raised priority its program was given (the supervisor raises the
    // media engine's) from the other programs of the unit and its radio
    // module. Linux keeps the nice value per thread; the codec libraries'
    // threads inherit it.
    const id_t tid = static_cast<id_t>(gettid());
    // -1 is both a valid nice value and the error return of getpriority, so errno must be cleared
    // first to tell them apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && nice < 0) setpriority(PRIO_PROCESS, tid, 0);
}

// Media time is the base plus the monotonic time elapsed since it was set. With base 5000000 set
// at 1000000, a call at 1250000 gives 5250000. Before a base is set, it is the plain monotonic
// time.
QZ_U64 pts_now_us() {
    QZ_U64 now = qz_mpp_now_us();
    std::lock_guard<std::mutex> lk(state_lock());
    if (!g_sys.ptsSet) return now;
    return g_sys.ptsBase + (now - g_sys.monoAtBase);
}

// Returns the input itself when the size already matches, so the result may be shared with other
// holders and must not be written to. Returns null when no scaler can be made for the sizes.
PicturePtr scale_picture(const PicturePtr& in, QZ_U32 width, QZ_U32 height) {
    if (in->width == width && in->height == height) return in;
    // One scaler context per thread, freed with the thread.
    struct Ctx {
        SwsContext* p = nullptr;
        ~Ctx() { sws_freeContext(p); }
    };
    thread_local Ctx tl;
    // A reference, so that the context returned below replaces the stored one.
    // sws_getCachedContext reuses the old context if the parameters match and otherwise frees it;
    // keeping the old pointer would lead to a double free at thread exit.
    SwsContext*& ctx = tl.p;
    ctx = sws_getCachedContext(ctx, (int)in->width, (int)in->height, AV_PIX_FMT_YUV420P, (int)width, (int)height,
                               AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (ctx == nullptr) return nullptr;
    auto out = std::make_shared<Picture>();
    out->width = width;
    out->height = height;
    // Time stamp and frame number travel with the picture, so a scaled copy can still be matched
    // to its source.
    out->ptsUs = in->ptsUs;
    out->frameNo = in->frameNo;
    out->y.resize((size_t)width * height);
    // In 4:2:0 each chroma plane has half the width and half the height: 1280x720 needs 921600
    // luma bytes and 230400 for each of u and v. Planes are packed, with stride equal to plane
    // width.
    out->u.resize((size_t)(width / 2) * (height / 2));
    out->v.resize(out->u.size());
    const uint8_t* src[3] = {in->y.data(), in->u.data(), in->v.data()};
    int srcStride[3] = {(int)in->width, (int)in->width / 2, (int)in->width / 2};
    uint8_t* dst[3] = {out->y.data(), out->u.data(), out->v.data()};
    int dstStride[3] = {(int)width, (int)width / 2, (int)width / 2};
    sws_scale(ctx, src, srcStride, 0, (int)in->height, dst, dstStride);
    return out;
}

}  // namespace qz::mpp

using namespace qz::mpp;

#define SYS_ERR(code) QZ_MPP_ERR(HI_ID_SYS, code)
#define VB_ERR(code) QZ_MPP_ERR(HI_ID_VB, code)
// Must be the first statement of an API function: the call is then traced even if its arguments
// are bad, and an injected fault returns before any state changes. __func__ yields the enclosing
// function's name, which is what a fault's name is matched against.
#define ENTER()                                   \
    do {                                          \
        if (QZ_S32 f_ = enter(__func__)) return f_; \
    } while (0)

QZ_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pstConf) {
    ENTER();
    if (pstConf == nullptr) return SYS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (g_sys.sysInit) return SYS_ERR(MPP_EN_NOT_PERM);
    if (pstConf->u32AlignWidth != 16 && pstConf->u32AlignWidth != 32 && pstConf->u32AlignWidth != 64)
        return SYS_ERR(MPP_EN_ILLEGAL_PARAM);
    g_sys.sysConf = true;
    return 0;
}

// Needs both the system configuration and running buffer pools. A repeated call succeeds at once
// and leaves the sync counters alone.
QZ_S32 HI_MPI_SYS_Init(void) {
    ENTER();
    std::lock_guard<std::mutex> lk(state_lock());
    if (g_sys.sysInit) return 0;
    if (!g_sys.sysConf) return SYS_ERR(MPP_EN_NOT_CONFIG);
    if (!g_sys.vbInit) return SYS_ERR(MPP_EN_NOT_PERM);
    g_sys.sysInit = true;
    // A new media system: the time-stamp syncs of an earlier one are gone.
    g_sys.lastSync = 0;
    g_sys.syncCount = 0;
    return 0;
}

QZ_S32 HI_MPI_SYS_Exit(void) {
    ENTER();
    // Taken before the lock, because qz_mpp_snapshot() locks the same mutex and would deadlock
    // under it.
    qz_mpp_snapshot_t s = qz_mpp_snapshot();
    std::lock_guard<std::mutex> lk(state_lock());
    // Leaving the media system with channels still open would strand them.
    if (s.vi_devs || s.vi_chns || s.vpss_grps || s.venc_chns || s.vdec_chns || s.vo_devs) return SYS_ERR(MPP_EN_BUSY);
    g_sys.sysInit = false;
    // Dropping the configuration too means that SetConf must be called again before the next Init.
    g_sys.sysConf = false;
    return 0;
}

QZ_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* pstSrc, const MPP_CHN_S* pstDst) {
    ENTER();
    if (pstSrc == nullptr || pstDst == nullptr) return SYS_ERR(MPP_EN_NULL_PTR);
    if (!bind_allowed(pstSrc->enModId, pstDst->enModId) || !chn_in_range(*pstSrc) || !chn_in_range(*pstDst))
        return SYS_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(state_lock());
    if (!g_sys.sysInit) return SYS_ERR(MPP_EN_SYS_NOTREADY);
    for (const auto& b : g_sys.binds) {
        // A destination has at most one source, so binding the same pair twice also fails with
        // EXIST. One source may feed several destinations.
        if (same(b.dst, *pstDst)) return SYS_ERR(MPP_EN_EXIST);
    }
    g_sys.binds.push_back({*pstSrc, *pstDst});
    return 0;
}

QZ_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* pstSrc, const MPP_CHN_S* pstDst) {
    ENTER();
    if (pstSrc == nullptr || pstDst == nullptr) return SYS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    for (auto it = g_sys.binds.begin(); it != g_sys.binds.end(); ++it) {
        if (same(it->src, *pstSrc) && same(it->dst, *pstDst)) {
            g_sys.binds.erase(it);
            return 0;
        }
    }
    return SYS_ERR(MPP_EN_UNEXIST);
}

// Sets the base without counting as a sync; HI_MPI_SYS_SyncPts moves the base the same way but
// also records the value and raises the count.
QZ_S32 HI_MPI_SYS_InitPtsBase(QZ_U64 u64PtsBase) {
    ENTER();
    QZ_U64 now = qz_mpp_now_us();
    std::lock_guard<std::mutex> lk(state_lock());
    g_sys.ptsBase = u64PtsBase;
    g_sys.monoAtBase = now;
    g_sys.ptsSet = true;
    return 0;
}

QZ_S32 HI_MPI_SYS_SyncPts(QZ_U64 u64PtsBase) {
    ENTER();
    QZ_U64 now = qz_mpp_now_us();
    std::lock_guard<std::mutex> lk(state_lock());
    g_sys.ptsBase = u64PtsBase;
    g_sys.monoAtBase = now;
    g_sys.ptsSet = true;
    g_sys.lastSync = u64PtsBase;
    g_sys.syncCount++;
    return 0;
}

QZ_S32 HI_MPI_VB_SetConf(const VB_CONF_S* pstConf) {
    ENTER();
    if (pstConf == nullptr) return VB_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (g_sys.vbInit) return VB_ERR(MPP_EN_NOT_PERM);
    if (pstConf->u32MaxPoolCnt == 0 || pstConf->u32MaxPoolCnt > VB_MAX_POOLS) return VB_ERR(MPP_EN_ILLEGAL_PARAM);
    g_sys.vbConfig = *pstConf;
    g_sys.vbConf = true;
    return 0;
}

QZ_S32 HI_MPI_VB_Init(void) {
    ENTER();
    std::lock_guard<std::mutex> lk(state_lock());
    if (g_sys.vbInit) return 0;
    if (!g_sys.vbConf) return VB_ERR(MPP_EN_NOT_CONFIG);
    g_sys.commBlocks.clear();
    for (const auto& p : g_sys.vbConfig.astCommPool) {
        // A pool entry with no blocks or a zero block size is an unused slot and creates no pool.
        if (p.u32BlkCnt != 0 && p.u32BlkSize != 0) g_sys.commBlocks.push_back(p.u32BlkSize);
    }
    g_sys.vbInit = true;
    return 0;
}

QZ_S32 HI_MPI_VB_Exit(void) {
    ENTER();
    std::lock_guard<std::mutex> lk(state_lock());
    // The media system runs on these pools, so it must exit first, and each module pool must be
    // closed as well.
    if (g_sys.sysInit) return VB_ERR(MPP_EN_BUSY);
    for (const auto& m : g_sys.modInit) {
        if (m.second) return VB_ERR(MPP_EN_BUSY);
    }
    g_sys.vbInit = false;
    g_sys.vbConf = false;
    g_sys.commBlocks.clear();
    return 0;
}

QZ_S32 HI_MPI_VB_DestroyPool(QZ_U32 u32PoolId) {
    ENTER();
    if (u32PoolId >= VB_MAX_POOLS) return VB_ERR(MPP_EN_ILLEGAL_PARAM);
    // Common pools belong to VB init and leave with VB exit; no user pools exist.
    return VB_ERR(MPP_EN_UNEXIST);
}

QZ_S32 HI_MPI_VB_SetModPoolConf(QZ_U32 enVbUid, const VB_CONF_S* pstConf) {
    ENTER();
    if (pstConf == nullptr) return VB_ERR(MPP_EN_NULL_PTR);
    if (enVbUid >= VB_MAX_USER || pstConf->u32MaxPoolCnt == 0) return VB_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(state_lock());
    if (g_sys.modInit[enVbUid]) return VB_ERR(MPP_EN_NOT_PERM);
    g_sys.modConf[enVbUid] = *pstConf;
    return 0;
}

QZ_S32 HI_MPI_VB_InitModCommPool(QZ_U32 enVbUid) {
    ENTER();
    if (enVbUid >= VB_MAX_USER) return VB_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(state_lock());
    if (!g_sys.vbInit) return VB_ERR(MPP_EN_NOT_PERM);
    // Looked up with find, since indexing would create an empty configuration and make the check
    // pass.
    if (g_sys.modConf.find(enVbUid) == g_sys.modConf.end()) return VB_ERR(MPP_EN_NOT_CONFIG);
    g_sys.modInit[enVbUid] = true;
    return 0;
}

QZ_S32 HI_MPI_VB_ExitModCommPool(QZ_U32 enVbUid) {
    ENTER();
    if (enVbUid >= VB_MAX_USER) return VB_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(state_lock());
    // Closing a pool that is not open also succeeds. The configuration is kept, so the pool can be
    // opened again without setting it anew.
    g_sys.modInit[enVbUid] = false;
    return 0;
}

// ---- control side ----

std::vector<std::string> qz_mpp_trace(void) {
    std::lock_guard<std::mutex> lk(g_traceLock);
    std::vector<std::string> out;
    out.reserve(g_trace.size());
    // Gives the calls oldest first. While the ring is filling g_traceNext is 0 and this is plain
    // order; once full, reading starts at the oldest slot and wraps. An empty trace never reaches
    // the modulo.
    for (size_t i = 0; i < g_trace.size(); i++) out.emplace_back(g_trace[(g_traceNext + i) % g_trace.size()]);
    return out;
}

void qz_mpp_trace_clear(void) {
    std::lock_guard<std::mutex> lk(g_traceLock);
    g_trace.clear();
    g_traceNext = 0;
}

void qz_mpp_fault_inject(const char* name, unsigned nth, QZ_S32 err) {
    // nth counts from 1. A 0 would wrap round at the first decrement and hardly ever fire, so it
    // is ignored.
    if (name == nullptr || nth == 0) return;
    std::lock_guard<std::mutex> lk(g_traceLock);
    g_faults.push_back({name, nth, err});
}

void qz_mpp_fault_clear(void) {
    std::lock_guard<std::mutex> lk(g_traceLock);
    g_faults.clear();
}

qz_mpp_snapshot_t qz_mpp_snapshot(void) {
    qz_mpp_snapshot_t s{};
    std::lock_guard<std::mutex> lk(state_lock());
    s.sys_init = g_sys.sysInit;
    s.vb_init = g_sys.vbInit;
    s.vb_pools = (int)g_sys.commBlocks.size();
    for (const auto& m : g_sys.modInit) s.mod_pools += m.second ? 1 : 0;
    s.binds = (int)g_sys.binds.size();
    // The module functions run with state_lock() held, so that all counts belong to one moment;
    // they must not lock it again.
    vi_snapshot(&s);
    vpss_snapshot(&s);
    venc_snapshot(&s);
    vdec_snapshot(&s);
    vo_snapshot(&s);
    audio_snapshot(&s);
    return s;
}

// True only when every count and flag tested is zero, as after a full teardown. A new resource in
// the snapshot must be added here too, or its leaks go unnoticed.
bool qz_mpp_snapshot_idle(const qz_mpp_snapshot_t& s) {
    return !s.sys_init && !s.vb_init && !s.vb_pools && !s.mod_pools && !s.vi_devs && !s.vi_chns && !s.vpss_grps &&
           !s.vpss_started && !s.vpss_chns && !s.venc_chns && !s.venc_recv && !s.binds && !s.vdec_chns && !s.vo_devs &&
           !s.vo_layers && !s.vo_chns && !s.hdmi && !s.ai_devs && !s.ai_chns && !s.aenc_chns && !s.adec_chns &&
           !s.ao_devs && !s.ao_chns;
}

std::string qz_mpp_snapshot_text(const qz_mpp_snapshot_t& s) {
    std::ostringstream o;
    o << "sys=" << s.sys_init << " vb=" << s.vb_init << " pools=" << s.vb_pools << " modpools=" << s.mod_pools
      << " vi_devs=" << s.vi_devs << " vi_chns=" << s.vi_chns << " vpss_grps=" << s.vpss_grps
      << " vpss_started=" << s.vpss_started << " vpss_chns=" << s.vpss_chns << " venc_chns=" << s.venc_chns
      << " venc_recv=" << s.venc_recv << " binds=" << s.binds << " vdec=" << s.vdec_chns << " vo=" << s.vo_devs << "/"
      << s.vo_layers << "/" << s.vo_chns << " hdmi=" << s.hdmi << " ai=" << s.ai_devs << "/" << s.ai_chns
      << " aenc=" << s.aenc_chns << " adec=" << s.adec_chns << " ao=" << s.ao_devs << "/" << s.ao_chns;
    return o.str();
}

// Each output may be null. The base is the value last set, not the running time that pts_now_us()
// gives.
void qz_mpp_pts_info(QZ_U64* pu64Base, QZ_U64* pu64LastSync, QZ_U32* pu32SyncCount) {
    std::lock_guard<std::mutex> lk(state_lock());
    if (pu64Base) *pu64Base = g_sys.ptsBase;
    if (pu64LastSync) *pu64LastSync = g_sys.lastSync;
    if (pu32SyncCount) *pu32SyncCount = g_sys.syncCount;
}

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings are true durations.
QZ_U64 qz_mpp_now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (QZ_U64)ts.tv_sec * 1000000u + (QZ_U64)ts.tv_nsec / 1000u;
}

// ---- picture strip ----
namespace {
constexpr QZ_U32 kCells = 32;
constexpr QZ_U8 kBlack = 16;
constexpr QZ_U8 kWhite = 235;

// Mixes the frame number with both halves of the time, in wrapping 32-bit arithmetic. The constant
// makes the check of all-zero data non-zero, so a plain black area is not read as a valid strip.
QZ_U32 strip_check(QZ_U32 frameNo, QZ_U64 us) {
    return (frameNo * 2654435761u) ^ (QZ_U32)us ^ (QZ_U32)(us >> 32) ^ 0xA5C35A3Cu;
}
}  // namespace

// Draws four rows of 32 cells: frame number, high and low half of the capture time, and the check
// word, highest bit at the left. The caller provides a luma plane tall enough for the rows, with a
// stride of at least the width.
void qz_mpp_strip_draw(QZ_U8* pLuma, QZ_U32 u32Stride, QZ_U32 u32Width, QZ_U32 u32FrameNo, QZ_U64 u64CaptureUs) {
    const QZ_U32 words[QZ_MPP_STRIP_ROWS] = {u32FrameNo, (QZ_U32)(u64CaptureUs >> 32), (QZ_U32)u64CaptureUs,
                                             strip_check(u32FrameNo, u64CaptureUs)};
    QZ_U32 cw = u32Width / kCells;
    for (QZ_U32 r = 0; r < QZ_MPP_STRIP_ROWS; r++) {
        for (QZ_U32 y = 0; y < QZ_MPP_STRIP_CELL_H; y++) {
            QZ_U8* line = pLuma + (size_t)(r * QZ_MPP_STRIP_CELL_H + y) * u32Stride;
            for (QZ_U32 c = 0; c < kCells; c++) {
                bool bit = (words[r] >> (31 - c)) & 1u;
                memset(line + c * cw, bit ? kWhite : kBlack, cw);
            }
            // Blackens what the division leaves over: at width 1300 a cell is 40 wide, the cells
            // cover 1280, and 20 pixels remain.
            memset(line + kCells * cw, kBlack, u32Width - kCells * cw);
        }
    }
}

// Returns 0 and fills the non-null outputs, or -1 with the outputs untouched when the picture is
// too small or the check word disagrees. Cell width follows the picture width, but cell height is
// fixed, so rows are sought at the height they were drawn.
int qz_mpp_strip_read(const QZ_U8* pLuma, QZ_U32 u32Stride, QZ_U32 u32Width, QZ_U32 u32Height, QZ_U32* pu32FrameNo,
                      QZ_U64* pu64CaptureUs) {
    if (pLuma == nullptr || u32Height < QZ_MPP_STRIP_HEIGHT || u32Width < kCells * 4) return -1;
    QZ_U32 cw = u32Width / kCells;
    QZ_U32 words[QZ_MPP_STRIP_ROWS] = {};
    for (QZ_U32 r = 0; r < QZ_MPP_STRIP_ROWS; r++) {
        for (QZ_U32 c = 0; c < kCells; c++) {
            // Read the middle of the cell: its edges blur under coding.
            QZ_U32 sum = 0, n = 0;
            for (QZ_U32 y = r * QZ_MPP_STRIP_CELL_H + 4; y < (r + 1) * QZ_MPP_STRIP_CELL_H - 4; y++) {
                // Leaves out a quarter of the cell on each side: a cell 60 wide is sampled from 15
                // to 44. The minimum width of 128 gives cells of 4, which still leaves two pixels.
                for (QZ_U32 x = c * cw + cw / 4; x < c * cw + cw - cw / 4; x++) {
                    sum += pLuma[(size_t)y * u32Stride + x];
                    n++;
                }
            }
            // 128 lies about midway between the drawn levels 16 and 235, so the average may drift
            // far either way before a bit flips.
            if (n != 0 && sum / n >= 128) words[r] |= 1u << (31 - c);
        }
    }
    QZ_U64 us = ((QZ_U64)words[1] << 32) | words[2];
    if (strip_check(words[0], us) != words[3]) return -1;
    if (pu32FrameNo) *pu32FrameNo = words[0];
    if (pu64CaptureUs) *pu64CaptureUs = us;
    return 0;
}
