// Video decode pipeline: media system and pools, decoder channel, scaler,
// display with HDMI, frame buffer; sending access units and the backlog.
#include "core/platform/hi3521a/qz_video_decode.h"

#include <atomic>

#include "core/platform/hi3521a/qz_fb.h"
#include "core/platform/hi3521a/qz_sys.h"
#include "core/platform/hi3521a/qz_vdec.h"
#include "core/platform/hi3521a/qz_video_capture.h"
#include "core/platform/hi3521a/qz_vo.h"
#include "util/log/qz_log.h"

namespace {

// Runs one decode-to-screen path on fixed channel numbers. Init builds the media system, decoder,
// scaler, display and frame buffer in that order, and uninit takes them down again. Compressed
// frames enter through qz_plat_decode_recv_video; the bindings then carry pictures from decoder to
// scaler and, between start and stop, on to the display. s_stVdecodeCtl records whether the path
// exists, and s_bAccepting whether a send may keep trying. Call init, then start, and stop before
// uninit.
constexpr const char* kLog = "core.video_decode";
constexpr QZ_S32 kVdChn = 0;
constexpr QZ_S32 kGrp = 0;
constexpr QZ_S32 kVpssChn = 0;
constexpr QZ_S32 kVoLayer = 0;
constexpr QZ_S32 kVoChn = 0;

struct qz_vdecodec_ctrl_t {
    QZ_U8 s_u8Init;
    // Set by the first init that gets past the argument checks and kept by uninit, so the logo is
    // cleared once per process, not on every init.
    QZ_U8 bFirst;
    // Negative while no frame buffer is open, which includes the case where qz_fb_start failed.
    QZ_S32 fb_fd;
};

qz_vdecodec_ctrl_t s_stVdecodeCtl = {0, 0, -1};
// Set while the stream is started: a send that waits for the decoder gives
// up once it is cleared, so a stuck decoder cannot hold the stop.
std::atomic<bool> s_bAccepting{false};

// Undoes nothing itself: when the pool step fails the media system is still up, so the caller runs
// qz_hisi3521a_decode_sysuninit on any failure. The decoder and scaler helpers below differ, as
// they take back their own half-finished work.
int qz_hisi3521a_decode_sysinit(const SIZE_S& size, QZ_VID_TYPE_E payload) {
    if (qz_sys_init(size.u32Width, size.u32Height) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sys_init failed with %#x", (unsigned)-1);
        return -1;
    }
    if (qz_sys_vdec_initvbpool(size.u32Width, size.u32Height, (QZ_U32)payload) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521a_vdec_initvbpool failed  with %#x", (unsigned)-1);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

void qz_hisi3521a_decode_sysuninit() { qz_sys_uninit(); }

int qz_hisi3521a_decode_vdecinit(const SIZE_S& size, QZ_VID_TYPE_E payload) {
    if (qz_vdec_init(kVdChn, size.u32Width, size.u32Height, payload) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521a_vdec_init failed with %#x", (unsigned)-1);
        return -1;
    }
    if (qz_vdec_start(kVdChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521a_vdec_strat failed with %#x", (unsigned)-1);
        qz_vdec_uninit(kVdChn);
        return -1;
    }
    return 0;
}

void qz_hisi3521a_decode_vdecuninit() {
    if (qz_vdec_stop(kVdChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vdec_stop failed!");
        return;
    }
    qz_vdec_uninit(kVdChn);
}

int qz_hisi3521a_decode_vpssinit(const SIZE_S& size) {
    if (qz_vpss_create_grp(kGrp, &size, nullptr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vpss_create_grp failed!");
        return -1;
    }
    if (qz_vpss_start_chn(kGrp, kVpssChn, &size, -1, -1) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vpss_start_chn failed!");
        qz_vpss_destroy_grp(kGrp);
        return -1;
    }
    return 0;
}

// A failed channel stop is only logged, so the group destroy is still attempted.
void qz_hisi3521a_decode_vpssuninit() {
    if (qz_vpss_stop_chn(kGrp, kVpssChn) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vpss_stop_chn failed!");
    qz_vpss_destroy_grp(kGrp);
}

}  // namespace

// Channels 0 and 1 both pass the check, but the number selects nothing, as the path is the single
// fixed one. A second init returns -1 and leaves the running path alone, so a change of size or
// payload needs an uninit first.
int qz_plat_decode_video_init(QZ_U32 u32Chnl, const qz_video_decode_info_t* pstInfo) {
    if (u32Chnl >= 2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32Chnl);
        return -1;
    }
    if (s_stVdecodeCtl.s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_WARN, "already inited");
        return -1;
    }
    if (pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    // Only the first video entry is used; its size, payload, frame rate and interlace flag set up
    // the whole path.
    const qz_codec_video_info_t& v = pstInfo->stVideoInfo[0];
    if (!s_stVdecodeCtl.bFirst) {
        if (qz_fb_clearlogo() != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521_clearLogo failed!");
        s_stVdecodeCtl.bFirst = 1;
    }
    SIZE_S size{};
    if (qz_interface_codec_resolution2size(v.enSize, &size.u32Width, &size.u32Height) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get picture size[%d] failed!", (int)v.enSize);
        return -1;
    }
    // Every failure below undoes the steps before it, newest first, so the
    // next init starts from nothing.
    if (qz_hisi3521a_decode_sysinit(size, v.enPayLoad) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521a_decode_sysinit failed!");
        qz_hisi3521a_decode_sysuninit();
        return -1;
    }
    if (qz_hisi3521a_decode_vdecinit(size, v.enPayLoad) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521a_decode_vdecinit failed!");
        qz_hisi3521a_decode_sysuninit();
        return -1;
    }
    if (qz_hisi3521a_decode_vpssinit(size) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521a_decode_vpssinit failed!");
        qz_hisi3521a_decode_vdecuninit();
        qz_hisi3521a_decode_sysuninit();
        return -1;
    }
    // Once bound, decoded pictures reach the scaler inside the SDK, so no code here has to fetch
    // or pass them on.
    if (qz_vpss_bind_vdec(kVdChn, kGrp) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vdec_bind_vpss failed!");
        qz_hisi3521a_decode_vpssuninit();
        qz_hisi3521a_decode_vdecuninit();
        qz_hisi3521a_decode_sysuninit();
        return -1;
    }
    if (qz_vo_init(VO_INTF_HDMI, v.enSize, v.u32SrcFps, v.u32VideoInterlaced) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521_vo_init failed!");
        qz_vpss_unbind_vdec(kVdChn, kGrp);
        qz_hisi3521a_decode_vpssuninit();
        qz_hisi3521a_decode_vdecuninit();
        qz_hisi3521a_decode_sysuninit();
        return -1;
    }
    qz_vo_timing_t timing{};
    // The same three inputs that qz_vo_init received give the same timing, so the frame buffer
    // agrees with the display mode. A 720P stream at 25 fps, for example, yields VO_OUTPUT_720P60
    // in both places.
    qz_vo_select_timing(v.enSize, v.u32SrcFps, v.u32VideoInterlaced, &timing);
    s_stVdecodeCtl.fb_fd = qz_fb_start(timing.enIntfSync, size.u32Width, size.u32Height);
    // A missing frame buffer is not fatal: the error is logged and init still succeeds with video
    // alone.
    if (s_stVdecodeCtl.fb_fd < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_fb_start failed!");
    s_stVdecodeCtl.s_u8Init = 1;
    return 0;
}

int qz_plat_decode_start_video(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType) {
    (void)u32Chnl;
    if (qz_vo_start(kVoLayer, kVoChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521_vo_start failed! [%d]", (int)enType);
        return -1;
    }
    if (qz_vpss_bind_vo(kGrp, kVpssChn, kVoLayer, kVoChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hisi3521_vpss_bind_vo failed! [%d]", (int)enType);
        return -1;
    }
    // Raised last, so sends are accepted only when the display runs and the scaler feeds it.
    s_bAccepting = true;
    QZ_LOG(kLog, QZ_LOG_TRACE, "success! [%d]", (int)enType);
    return 0;
}

int qz_plat_decode_stop_video(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType) {
    (void)u32Chnl;
    // Lowered before anything is taken apart, so a send waiting on a full decoder leaves its loop
    // after at most about one QZ_VDEC_SEND_WAIT_MS.
    s_bAccepting = false;
    if (qz_vpss_unbind_vo(kGrp, kVpssChn, kVoLayer, kVoChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vpss_unbind_vo failed! [%d]", (int)enType);
        return -1;
    }
    if (qz_vo_stop(kVoLayer, kVoChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vo_stop failed! [%d]", (int)enType);
        return -1;
    }
    return 0;
}

int qz_plat_decode_video_uninit(QZ_U32 u32Chnl) {
    if (u32Chnl >= 2) return -1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "enter qz_plat_decode_video_uninit");
    // Uninit without a matching init counts as success, so a caller may repeat it.
    if (!s_stVdecodeCtl.s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited");
        return 0;
    }
    // Repeated here because uninit can be called on a stream that was never stopped.
    s_bAccepting = false;
    qz_fb_stop(s_stVdecodeCtl.fb_fd);
    s_stVdecodeCtl.fb_fd = -1;
    qz_vo_uninit();
    qz_vpss_unbind_vdec(kVdChn, kGrp);
    qz_hisi3521a_decode_vdecuninit();
    qz_hisi3521a_decode_vpssuninit();
    qz_sys_uninit();
    QZ_LOG(kLog, QZ_LOG_TRACE, "qz_plat_decode_video_uninit success");
    s_stVdecodeCtl.s_u8Init = 0;
    return 0;
}

// Hands one buffer to the decoder and blocks until it is taken, refused or the stream stops. While
// the stream is not started the loop body never runs and the result is -1.
int qz_plat_decode_recv_video(QZ_U32 u32Chnl, QZ_U32 u32DecChnl, QZ_S8* pData, QZ_U32 u32Size) {
    (void)u32Chnl;
    if (u32DecChnl != (QZ_U32)kVdChn || pData == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32DecChnl);
        return -1;
    }
    VDEC_STREAM_S stream{};
    stream.pu8Addr = reinterpret_cast<QZ_U8*>(pData);
    stream.u32Len = u32Size;
    stream.u64PTS = 0;
    // Each buffer is declared a complete frame, so the caller must pass whole access units and not
    // fragments.
    stream.bEndOfFrame = 1;
    stream.bEndOfStream = 0;
    while (s_bAccepting.load()) {
        QZ_S32 ret = HI_MPI_VDEC_SendStream(kVdChn, &stream, QZ_VDEC_SEND_WAIT_MS);
        if (ret == 0) return 0;
        // A full buffer is the one error worth another try. If room appears after 250 ms, two
        // waits of 100 ms end here and the third send succeeds; any other error ends the call with
        // -1.
        if (ret == QZ_MPP_ERR(HI_ID_VDEC, MPP_EN_BUF_FULL)) continue;
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VDEC_SendStream error, s32Ret:%#x", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_WARN, "stream stopped, frame not sent");
    return -1;
}

// Returns the number of frames still waiting in the decoder, where 0 means no backlog, or -1 on a
// bad channel or failed query.
int qz_plat_decode_query_state(QZ_U32 u32Chnl, QZ_U32 u32DecChnl) {
    (void)u32Chnl;
    if (u32DecChnl != (QZ_U32)kVdChn) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32DecChnl);
        return -1;
    }
    VDEC_CHN_STAT_S stat;
    QZ_S32 ret = HI_MPI_VDEC_Query(kVdChn, &stat);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VDEC_Query failed with %#x", (unsigned)ret);
        return -1;
    }
    return (int)stat.u32LeftStreamFrames;
}
