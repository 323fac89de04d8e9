// Video encode pipeline: media system, capture device 1 channel 4, scaler
// group 0, one encoder channel per video stream, and the thread that keeps
// the SDK's time stamps on the monotonic clock.
#include "core/platform/hi3521a/qz_video_encode.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/platform/hi3521a/qz_sys.h"
#include "core/platform/hi3521a/qz_venc.h"
#include "core/platform/hi3521a/qz_video_capture.h"
#include "util/log/qz_log.h"

namespace {

// Captures video and feeds it through the scaler to the encoder channels, whose frames go to a
// callback registered per stream. Init copies the parameters, then starts capture and the scaler
// once; start and stop then add or remove one encoder channel at a time. s_stVencCtrl is shared by
// all of this and is also the context pointer the encoder hands back with each frame. A separate
// thread, started and ended with capture, feeds the monotonic clock to the SDK. Stop the streams
// before calling uninit.
constexpr const char* kLog = "core.video_enc";
constexpr QZ_S32 kViDev = 1;
constexpr QZ_S32 kViChn = 4;
constexpr QZ_S32 kGrp = 0;
constexpr QZ_S32 kVpssChn = 0;

// The flags are read by the RTSP threads' IDR requests too.
struct qz_venc_ctrl_t {
    // This array and the two callback arrays are indexed by encoder channel, not by stream type;
    // qz_vstreamtype_mapping_chn converts between them.
    std::atomic<QZ_U32> u8Status[2];
    // A copy made by init, so the caller's structure need not outlive that call. Its stVideoInfo
    // is indexed by stream type.
    qz_video_encode_info_t stvideoEncParam;
    qz_data_callback pfnCallBacks[2];
    void* pUser[2];
};

// Static because its address is given to the encoder as callback context and must stay valid while
// frames arrive.
qz_venc_ctrl_t s_stVencCtrl;
std::atomic<QZ_U8> s_u8Init{0};

// Time-stamp sync thread.
std::atomic<QZ_U8> s_u8Status{0};
std::thread s_hPtsSync;
std::mutex s_syncLock;
std::condition_variable s_syncWake;

QZ_U64 mono_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying, so a 32-bit time_t cannot overflow. 5 s and 250000000
    // ns give 5250000.
    return (QZ_U64)ts.tv_sec * 1000000ull + (QZ_U64)ts.tv_nsec / 1000ull;
}

// The wait returns false when a full second passes without a stop, and only then is the SDK clock
// synchronised. The lock is held except while waiting, so the stop flag cannot change between the
// test and the sleep.
void qz_clock_sync() {
    std::unique_lock<std::mutex> lk(s_syncLock);
    while (s_u8Status.load()) {
        // A stop wakes the wait at once instead of after the second.
        if (s_syncWake.wait_for(lk, std::chrono::seconds(1), [] { return !s_u8Status.load(); })) break;
        HI_MPI_SYS_SyncPts(mono_us());
    }
}

int qz_plat3521a_clk_sync_start() {
    // A second start must not reach the assignment below, because assigning to a std::thread that
    // is still joinable ends the process.
    if (s_u8Status.load() == 1) return 0;
    HI_MPI_SYS_InitPtsBase(mono_us());
    // Set before the thread exists, since the thread tests it first and would otherwise exit at
    // once.
    s_u8Status = 1;
    try {
        s_hPtsSync = std::thread(qz_clock_sync);
    } catch (...) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "clock sync thread create failure!!!");
        s_u8Status = 0;
        return -1;
    }
    return 0;
}

int qz_plat3521a_clk_sync_stop() {
    if (s_u8Status.load()) {
        {
            // Changing the flag under the lock keeps the wake-up from falling between the thread's
            // test and its sleep. The lock is released before the join, because the thread needs
            // it to come out of its wait.
            std::lock_guard<std::mutex> lk(s_syncLock);
            s_u8Status = 0;
        }
        s_syncWake.notify_all();
        // After the join the thread object is empty again, so a later start can reuse it. No
        // SyncPts call can happen past this point.
        if (s_hPtsSync.joinable()) s_hPtsSync.join();
    }
    return 0;
}

int qz_plat3521a_vi_start(const SIZE_S& size, QZ_U32 interlaced) {
    if (qz_sys_init(size.u32Width, size.u32Height) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "system init failed with %#x!", (unsigned)-1);
        return -1;
    }
    qz_plat3521a_clk_sync_start();
    if (qz_vi_create(kViDev) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vi_create fail");
        // A failed set-up leaves nothing running, the sync thread included.
        qz_plat3521a_clk_sync_stop();
        qz_sys_uninit();
        return -1;
    }
    if (qz_vi_start_chnl(kViDev, kViChn, size.u32Width, size.u32Height, interlaced) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vi_start_chnl fail");
        qz_vi_destroy(kViDev);
        qz_plat3521a_clk_sync_stop();
        qz_sys_uninit();
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return 0;
}

// Tears capture down; every step runs even when an earlier one failed.
int qz_plat3521a_vi_stop() {
    int result = 0;
    if (qz_vi_stop_chnl(kViDev, kViChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vi_stop_chnl failed!");
        result = -1;
    }
    if (qz_vi_destroy(kViDev) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vi_destroy failed!");
        result = -1;
    }
    // The thread calls into the media system, so it has to be finished before qz_sys_uninit.
    qz_plat3521a_clk_sync_stop();
    if (qz_sys_uninit() != 0) result = -1;
    if (result == 0) QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return result;
}

int qz_plat3521a_vpss_start(const SIZE_S& size) {
    // The noise settings come from the shared copy, so init has to fill s_stVencCtrl before this
    // runs.
    if (qz_vpss_create_grp(kGrp, &size, &s_stVencCtrl.stvideoEncParam.stNoise) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vpss_create_grp failed!");
        return -1;
    }
    if (qz_vpss_start_chn(kGrp, kVpssChn, &size, -1, -1) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vpss_start_chn failed!");
        qz_vpss_destroy_grp(kGrp);
        return -1;
    }
    if (qz_vpss_bindvi(kGrp, kVpssChn, kViDev, kViChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vpss_bindvi fail!!!");
        qz_vpss_stop_chn(kGrp, kVpssChn);
        qz_vpss_destroy_grp(kGrp);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

// Undoes the start in reverse: the capture binding goes first, so no new pictures enter a channel
// that is being stopped. Failures are logged and the next step still runs.
void qz_plat3521a_vpss_stop() {
    if (qz_vpss_unbindvi(kGrp, kVpssChn, kViDev, kViChn) != 0) QZ_LOG(kLog, QZ_LOG_WARN, "qz_vpss_unbindvi failed!");
    if (qz_vpss_stop_chn(kGrp, kVpssChn) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vpss_stop_chn failed!");
    if (qz_vpss_destroy_grp(kGrp) != 0) QZ_LOG(kLog, QZ_LOG_WARN, "qz_vpss_destroy_grp failed!");
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
}

void qz_plat3521a_venc_data_callback(int s32VencChn, qz_frame_info_t* pstFrame, void* pUser) {
    auto* ctrl = static_cast<qz_venc_ctrl_t*>(pUser);
    // There are two callback slots, so channels outside 0..1 are dropped before they can index
    // past the arrays.
    if (ctrl == nullptr || s32VencChn < 0 || s32VencChn > 1) return;
    EM_STREAM_TYPE_T type = qz_chn_mapping_vstreamtype(s32VencChn);
    // A stream registered without a callback is allowed; its frames are simply ignored.
    qz_data_callback cb = ctrl->pfnCallBacks[s32VencChn];
    if (cb != nullptr) cb(0, type, pstFrame, ctrl->pUser[s32VencChn]);
}

int qz_plat3521a_venc_start(int chn, const qz_codec_video_info_t* pstVideo) {
    if (qz_venc_create_chn(chn, pstVideo, chn == 1 ? 1 : 2) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat3521d_venc_start error!!!\n");
        return -1;
    }
    // The channel already exists here, so a failed start destroys it and a later attempt can
    // create it again.
    if (qz_venc_start_chn(chn, qz_plat3521a_venc_data_callback, &s_stVencCtrl) != 0) {
        qz_venc_destroy_chn(chn);
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat3521d_venc_start error!!!\n");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!\n");
    return 0;
}

void qz_plat3521a_venc_stop(int chn) {
    qz_venc_stop_chn(chn);
    qz_venc_destroy_chn(chn);
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
}

}  // namespace

int qz_plat3521a_clk_sync_running(void) { return s_u8Status.load() ? 1 : 0; }

int qz_plat_encode_video_init(QZ_U32 u32Chnl, const qz_video_encode_info_t* pstInfo) {
    if (u32Chnl > 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32Chnl);
        return -1;
    }
    // Tested before the parameters are copied, so a repeated init cannot overwrite the settings a
    // running pipeline uses.
    if (s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already inited");
        return -1;
    }
    if (pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    s_stVencCtrl.stvideoEncParam = *pstInfo;
    SIZE_S size{};
    // The first stream's size and interlace flag set up capture and scaler for both streams; each
    // encoder channel later gets its own entry.
    QZ_PIC_SIZE_E enSize = s_stVencCtrl.stvideoEncParam.stVideoInfo[0].enSize;
    if (qz_interface_codec_resolution2size(enSize, &size.u32Width, &size.u32Height) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get picture size[%d] failed!", (int)enSize);
        return -1;
    }
    if (qz_plat3521a_vi_start(size, s_stVencCtrl.stvideoEncParam.stVideoInfo[0].u32VideoInterlaced) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat3521a_vi_start failed!");
        return -1;
    }
    if (qz_plat3521a_vpss_start(size) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat3521a_vpss_start failed!");
        qz_plat3521a_vi_stop();
        return -1;
    }
    // Set only once capture and scaler both run, so IDR requests that come earlier are turned
    // away.
    s_u8Init = 1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed");
    return 0;
}

int qz_plat_encode_video_start(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, qz_data_callback pfnCallBack, void* pUser) {
    // The unsigned cast turns a negative type into a huge value, so one comparison covers both
    // ends of the range.
    if (u32Chnl > 1 || (unsigned)enType > EM_STREAM_VIDEO_2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)enType);
        return -1;
    }
    int chn = qz_vstreamtype_mapping_chn(enType);
    // Callback and user pointer are stored before the encoder starts, because the first frame may
    // arrive before the start call returns.
    s_stVencCtrl.pfnCallBacks[chn] = pfnCallBack;
    s_stVencCtrl.pUser[chn] = pUser;
    s_stVencCtrl.u8Status[chn] = 1;
    if (qz_plat3521a_venc_start(chn, &s_stVencCtrl.stvideoEncParam.stVideoInfo[enType]) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat3521d_venc_start: error!!!");
        s_stVencCtrl.u8Status[chn] = 0;
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return 0;
}

int qz_plat_encode_video_stop(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType) {
    (void)u32Chnl;
    if ((unsigned)enType > EM_STREAM_VIDEO_2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
        return -1;
    }
    qz_plat3521a_venc_stop(qz_vstreamtype_mapping_chn(enType));
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return 0;
}

int qz_plat_encode_video_uninit(QZ_U32 u32Chnl) {
    if (u32Chnl > 1) return -1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "enter");
    if (!s_u8Init) return 0;
    // The scaler is taken down before the capture that feeds it, the reverse of init. Encoder
    // channels are not touched here; qz_plat_encode_video_stop ends those.
    qz_plat3521a_vpss_stop();
    int result = 0;
    if (qz_plat3521a_vi_stop() != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat3521a_vi_stop failed!");
        result = -1;
    } else {
        QZ_LOG(kLog, QZ_LOG_TRACE, "qz_plat_encode_uninit success");
    }
    // Everything was tried; a new init starts from a media-system reset.
    s_u8Init = 0;
    return result;
}

#if QZ_BUILD_TX
// Built for the transmitter only. May be called from other threads, which is why the flags it
// reads are atomic.
int qz_plat_encode_request_idr(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, void* pUser) {
    (void)u32Chnl;
    (void)pUser;
    if ((unsigned)enType > EM_STREAM_VIDEO_2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)enType);
        return -1;
    }
    int chn = qz_vstreamtype_mapping_chn(enType);
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_WARN, "not inited");
        return -1;
    }
    if (s_stVencCtrl.u8Status[chn].load() == 0) QZ_LOG(kLog, QZ_LOG_ERROR, "not started");
    qz_venc_request_idr(chn, 0);
    return 0;
}

// Takes the encoder channel number itself, unlike the calls above, which take a stream type and
// map it.
int qz_plat_encode_set_bitrate(QZ_U32 u32VencChn, QZ_U32 u32BitRate) {
    if (qz_venc_set_bitrate(u32VencChn, u32BitRate) < 0) {
        QZ_LOG("core.venc", QZ_LOG_ERROR, "qz_venc_set_bitrate fail!!!");
        return -1;
    }
    return 0;
}
#endif
