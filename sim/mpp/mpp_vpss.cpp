// Media-SDK stand-in: scaler groups. A started group passes each picture to
// its enabled channels, scaled to the channel's size in user mode.
#include "mpp/mpp_internal.h"

namespace qz::mpp {
namespace {

// Per-output state of a group; it is reset only together with its group, so enabling or disabling
// a channel keeps its mode and its place in the rate pattern.
struct VpssChannel {
    VPSS_CHN_ATTR_S attr{};
    VPSS_CHN_MODE_S mode{};
    bool enabled = false;
    // Running sum for frame-rate reduction, advanced in vpss_receive in steps of the target rate.
    QZ_U32 rateAcc = 0;
};

// One slot of the fixed table. The other fields mean something only while created is true, which
// check_grp tests before a call touches them.
struct VpssGroup {
    bool created = false;
    bool started = false;
    VPSS_GRP_ATTR_S attr{};
    VPSS_GRP_PARAM_S param{};
    VPSS_NR_ADV_PARAM_S adv{};
    VpssChannel chn[VPSS_MAX_CHN];
};

// Shared by the API calls and the picture path; both take state_lock() around their access.
VpssGroup g_grp[VPSS_MAX_GRP];

#define VPSS_ERR(code) QZ_MPP_ERR(HI_ID_VPSS, code)
// Makes the calling function itself return when enter() gives a nonzero code. Being a macro, it
// passes that function's own name through __func__.
#define ENTER()                                     \
    do {                                            \
        if (QZ_S32 f_ = enter(__func__)) return f_; \
    } while (0)

// Shared argument checks; the caller holds the state lock.
QZ_S32 check_grp(QZ_S32 g) {
    if (g < 0 || g >= VPSS_MAX_GRP) return VPSS_ERR(MPP_EN_INVALID_DEVID);
    if (!g_grp[g].created) return VPSS_ERR(MPP_EN_UNEXIST);
    return 0;
}

QZ_S32 check_chn(QZ_S32 g, QZ_S32 c) {
    // The group is checked first, so a bad group is reported even if the channel is bad too.
    // Whether the channel is enabled is not tested, which lets it be configured beforehand.
    if (QZ_S32 r = check_grp(g)) return r;
    if (c < 0 || c >= VPSS_MAX_CHN) return VPSS_ERR(MPP_EN_INVALID_CHNID);
    return 0;
}

}  // namespace

// Adds to the counts already in s instead of setting them. Enabled channels count even while their
// group is stopped.
void vpss_snapshot(qz_mpp_snapshot_t* s) {
    for (const auto& g : g_grp) {
        s->vpss_grps += g.created ? 1 : 0;
        s->vpss_started += g.started ? 1 : 0;
        for (const auto& c : g.chn) s->vpss_chns += (g.created && c.enabled) ? 1 : 0;
    }
}

void vpss_receive(const MPP_CHN_S& dst, const PicturePtr& pic) {
    struct Out {
        QZ_S32 chn;
        QZ_U32 w, h;
    };
    // Filled under the lock and used after it, so that scaling and routing do not hold up API
    // calls. A channel disabled in between still delivers this picture.
    std::vector<Out> outs;
    {
        std::lock_guard<std::mutex> lk(state_lock());
        if (dst.s32DevId < 0 || dst.s32DevId >= VPSS_MAX_GRP) return;
        VpssGroup& g = g_grp[dst.s32DevId];
        if (!g.created || !g.started) return;
        for (QZ_S32 c = 0; c < VPSS_MAX_CHN; c++) {
            VpssChannel& ch = g.chn[c];
            if (!ch.enabled) continue;
            QZ_U32 w = pic->width, h = pic->height;
            if (ch.mode.enChnMode == VPSS_CHN_MODE_USER) {
                // Clears the lowest bit, since 4:2:0 chroma is halved in both directions and needs
                // even sizes: 721 becomes 720. SetChnMode's minimum of 64 keeps the result above
                // zero.
                w = ch.mode.u32Width & ~1u;
                h = ch.mode.u32Height & ~1u;
                const auto& fr = ch.mode.stFrameRate;
                // Pictures are dropped only when both rates are positive and the target is lower;
                // the initial -1/-1 lets every picture through.
                if (fr.s32SrcFrmRate > 0 && fr.s32DstFrmRate > 0 && fr.s32DstFrmRate < fr.s32SrcFrmRate) {
                    // With source 25 and target 10 the sum runs 10, 20, 30: the third picture
                    // passes and leaves 5. Then 15 is dropped and 25 passes, leaving 0, so two of
                    // five go out, evenly spread.
                    ch.rateAcc += (QZ_U32)fr.s32DstFrmRate;
                    if (ch.rateAcc < (QZ_U32)fr.s32SrcFrmRate) continue;
                    ch.rateAcc -= (QZ_U32)fr.s32SrcFrmRate;
                }
            }
            outs.push_back({c, w, h});
        }
    }
    for (const auto& o : outs) {
        PicturePtr p = scale_picture(pic, o.w, o.h);
        // The picture goes on under this group and channel as its source; a null scaling result
        // skips just this channel.
        if (p) route(MPP_CHN_S{HI_ID_VPSS, dst.s32DevId, o.chn}, p);
    }
}

}  // namespace qz::mpp

using namespace qz::mpp;

QZ_S32 HI_MPI_VPSS_CreateGrp(QZ_S32 VpssGrp, const VPSS_GRP_ATTR_S* pstGrpAttr) {
    ENTER();
    if (VpssGrp < 0 || VpssGrp >= VPSS_MAX_GRP) return VPSS_ERR(MPP_EN_INVALID_DEVID);
    if (pstGrpAttr == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    // Both limits are inclusive, 64 to 4096. The accepted maximum later bounds the user-mode sizes
    // in SetChnMode.
    if (pstGrpAttr->u32MaxW < 64 || pstGrpAttr->u32MaxH < 64 || pstGrpAttr->u32MaxW > 4096 ||
        pstGrpAttr->u32MaxH > 4096 || pstGrpAttr->enPixFmt != PIXEL_FORMAT_YUV_SEMIPLANAR_420)
        return VPSS_ERR(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(state_lock());
    if (!sys_ready()) return VPSS_ERR(MPP_EN_SYS_NOTREADY);
    VpssGroup& g = g_grp[VpssGrp];
    if (g.created) return VPSS_ERR(MPP_EN_EXIST);
    g = VpssGroup{};
    g.created = true;
    g.attr = *pstGrpAttr;
    // What the SDK reports for a fresh group.
    g.param = {8, 2, 2, 2, 4};
    g.adv = {16, 10, 20, 32, 5};
    // Channels start in auto mode, which keeps the source size, and stay disabled until EnableChn.
    for (auto& c : g.chn) c.mode = {VPSS_CHN_MODE_AUTO, 0, 0, 0, {-1, -1}, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0};
    return 0;
}

QZ_S32 HI_MPI_VPSS_DestroyGrp(QZ_S32 VpssGrp) {
    ENTER();
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_grp(VpssGrp)) return r;
    VpssGroup& g = g_grp[VpssGrp];
    // A running group must be stopped with StopGrp before it can be destroyed.
    if (g.started) return VPSS_ERR(MPP_EN_BUSY);
    // Also drops channel settings, enabled flags and rate sums, so the index can be created again
    // from scratch.
    g = VpssGroup{};
    return 0;
}

QZ_S32 HI_MPI_VPSS_StartGrp(QZ_S32 VpssGrp) {
    ENTER();
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_grp(VpssGrp)) return r;
    // Starting a running group again succeeds and changes nothing.
    g_grp[VpssGrp].started = true;
    return 0;
}

QZ_S32 HI_MPI_VPSS_StopGrp(QZ_S32 VpssGrp) {
    ENTER();
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_grp(VpssGrp)) return r;
    // Channel settings and enabled flags survive, so a later StartGrp resumes with the same
    // outputs.
    g_grp[VpssGrp].started = false;
    return 0;
}

QZ_S32 HI_MPI_VPSS_GetGrpParam(QZ_S32 VpssGrp, VPSS_GRP_PARAM_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_grp(VpssGrp)) return r;
    *pstParam = g_grp[VpssGrp].param;
    return 0;
}

QZ_S32 HI_MPI_VPSS_SetGrpParam(QZ_S32 VpssGrp, const VPSS_GRP_PARAM_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_grp(VpssGrp)) return r;
    // Replaces the whole structure, so a caller changing one field should read the current values
    // with GetGrpParam first.
    g_grp[VpssGrp].param = *pstParam;
    return 0;
}

QZ_S32 HI_MPI_VPSS_GetGrpAdvancedParam(QZ_S32 VpssGrp, VPSS_NR_ADV_PARAM_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_grp(VpssGrp)) return r;
    *pstParam = g_grp[VpssGrp].adv;
    return 0;
}

QZ_S32 HI_MPI_VPSS_SetGrpAdvancedParam(QZ_S32 VpssGrp, const VPSS_NR_ADV_PARAM_S* pstParam) {
    ENTER();
    if (pstParam == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_grp(VpssGrp)) return r;
    g_grp[VpssGrp].adv = *pstParam;
    return 0;
}

QZ_S32 HI_MPI_VPSS_GetChnAttr(QZ_S32 VpssGrp, QZ_S32 VpssChn, VPSS_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (pstAttr == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_chn(VpssGrp, VpssChn)) return r;
    *pstAttr = g_grp[VpssGrp].chn[VpssChn].attr;
    return 0;
}

QZ_S32 HI_MPI_VPSS_SetChnAttr(QZ_S32 VpssGrp, QZ_S32 VpssChn, const VPSS_CHN_ATTR_S* pstAttr) {
    ENTER();
    if (pstAttr == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_chn(VpssGrp, VpssChn)) return r;
    g_grp[VpssGrp].chn[VpssChn].attr = *pstAttr;
    return 0;
}

QZ_S32 HI_MPI_VPSS_GetChnMode(QZ_S32 VpssGrp, QZ_S32 VpssChn, VPSS_CHN_MODE_S* pstMode) {
    ENTER();
    if (pstMode == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_chn(VpssGrp, VpssChn)) return r;
    *pstMode = g_grp[VpssGrp].chn[VpssChn].mode;
    return 0;
}

QZ_S32 HI_MPI_VPSS_SetChnMode(QZ_S32 VpssGrp, QZ_S32 VpssChn, const VPSS_CHN_MODE_S* pstMode) {
    ENTER();
    if (pstMode == nullptr) return VPSS_ERR(MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_chn(VpssGrp, VpssChn)) return r;
    const VpssGroup& g = g_grp[VpssGrp];
    // Sizes matter only in user mode: in a group created for 1280x720, a width of 1920 is refused
    // and the old mode stays. Auto mode skips the check because vpss_receive ignores these sizes
    // then.
    if (pstMode->enChnMode == VPSS_CHN_MODE_USER &&
        (pstMode->u32Width < 64 || pstMode->u32Height < 64 || pstMode->u32Width > g.attr.u32MaxW ||
         pstMode->u32Height > g.attr.u32MaxH))
        return VPSS_ERR(MPP_EN_ILLEGAL_PARAM);
    g_grp[VpssGrp].chn[VpssChn].mode = *pstMode;
    return 0;
}

QZ_S32 HI_MPI_VPSS_EnableChn(QZ_S32 VpssGrp, QZ_S32 VpssChn) {
    ENTER();
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_chn(VpssGrp, VpssChn)) return r;
    // Allowed while the group is stopped or running; in a running group output begins with the
    // next picture received.
    g_grp[VpssGrp].chn[VpssChn].enabled = true;
    return 0;
}

QZ_S32 HI_MPI_VPSS_DisableChn(QZ_S32 VpssGrp, QZ_S32 VpssChn) {
    ENTER();
    std::lock_guard<std::mutex> lk(state_lock());
    if (QZ_S32 r = check_chn(VpssGrp, VpssChn)) return r;
    g_grp[VpssGrp].chn[VpssChn].enabled = false;
    return 0;
}
