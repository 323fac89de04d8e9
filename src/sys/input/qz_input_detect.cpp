/*
 * Runs one monitor thread that polls the HDMI driver, merges in the format the FPGA reader
 * supplies and hands the result to a single callback. Init stores the callback and opens the
 * driver before it starts the thread; deinit stops and joins the thread before it closes the
 * driver. The FPGA format crosses threads under fpgaLock, while wakeLock and the condition
 * variable serve the sleep and its early end. Neither of these two locks is held while the
 * callback runs.
 */
#include "sys/input/qz_input_detect.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "sys/input/hdmi_rx_dev.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "sys.input";
const QZ_U32 kPeriodMs = 200;

struct qz_input_ctrl_t {
    std::atomic<QZ_U8> u8Init{0};
    std::atomic<QZ_U8> u8Status{0};  // run flag of the monitor
    int s32Fd = -1;
    // Keeps its value when a state request fails, so one failed read does not look like a lost
    // signal.
    int s32Status = 0;  // last signal state read from the driver (monitor only)
    std::thread hDetectProc;
    // Written by the FPGA reader's thread, read by the monitor: always
    // whole, so a torn width and height never make a false mode.
    std::mutex fpgaLock;
    qz_inputinfo_t stFpgaInfo{};
    qz_input_callback pfnCallBack = nullptr;
    void* pUser = nullptr;
    // Wakes the monitor's sleep at once on deinit.
    std::mutex wakeLock;
    std::condition_variable wake;
    std::atomic<QZ_U32> u32PeriodMs{kPeriodMs};
    std::atomic<QZ_U64> u64Rounds{0};
};

qz_input_ctrl_t s_stInputCtrl;
// Serialises init and deinit.
std::mutex s_api;

// Logs a failed request under its name and leaves *value unchanged.
bool request(unsigned long req, const char* name, int* value) {
    const int rc = qz_hdmi_rx_request(s_stInputCtrl.s32Fd, req, value);
    if (rc == 0) return true;
    QZ_LOG(kLog, QZ_LOG_ERROR, "hdmi --- %s fail[%d]", name, rc);
    return false;
}

// The # operator turns the request constant into the text that request() logs.
#define QZ_HDMI_REQ(req, value) request(req, #req, value)

// One poll: driver format, driver state, FPGA override, callback. A failed size or interlace
// request leaves the remaining fields 0, which the check below treats as no size yet when a signal
// is present.
void monitor_round() {
    qz_inputinfo_t info{};
    int v = 0;
    // Each request only when the one before worked.
    if (QZ_HDMI_REQ(HDMI_IOCTL_CMD_GET_FRAME_WIDTH, &v)) {
        info.s32Width = v;
        if (QZ_HDMI_REQ(HDMI_IOCTL_CMD_GET_FRAME_HIGTH, &v)) {
            info.s32Height = v;
            if (QZ_HDMI_REQ(HDMI_IOCTL_CMD_GET_INTERLACED, &v)) {
                info.s32Interlaced = v;
                // A failed rate request alone does not spoil the format: 60 is assumed.
                info.s32Framerate = QZ_HDMI_REQ(HDMI_IOCTL_CMD_GET_FRAMERATE, &v) ? v : 60;
            }
        }
    }
    if (QZ_HDMI_REQ(HDMI_IOCTL_CMD_GET_HDMI_STATE, &v)) s_stInputCtrl.s32Status = v;
    int state = s_stInputCtrl.s32Status;
    // A receiver still locking on reports a signal with no size yet.
    if (state == 1 && (info.s32Width <= 1 || info.s32Height <= 1 || info.s32Framerate <= 1)) return;
    {
        std::lock_guard<std::mutex> lk(s_stInputCtrl.fpgaLock);
        if (s_stInputCtrl.stFpgaInfo.s32Status == 1) {
            info = s_stInputCtrl.stFpgaInfo;
            state = 1;
        }
    }
    // The state goes out twice, as the callback's first argument and inside the record, and the
    // two agree.
    info.s32Status = state;
    s_stInputCtrl.pfnCallBack(state, &info, s_stInputCtrl.pUser);
}

void qz_input_monitor() {
    QZ_LOG(kLog, QZ_LOG_TRACE, "hdmi --- hdmi md pthread running...");
    std::unique_lock<std::mutex> lk(s_stInputCtrl.wakeLock);
    while (s_stInputCtrl.u8Status.load()) {
        // The predicate covers both spurious wakeups and a stop set before the wait began. The
        // period is read again each time, so a change applies from the next sleep.
        s_stInputCtrl.wake.wait_for(lk, std::chrono::milliseconds(s_stInputCtrl.u32PeriodMs.load()),
                                    [] { return !s_stInputCtrl.u8Status.load(); });
        if (!s_stInputCtrl.u8Status.load()) break;
        // Released for the round so that deinit can take wakeLock and clear the flag while the
        // driver or the callback is busy.
        lk.unlock();
        monitor_round();
        s_stInputCtrl.u64Rounds++;
        lk.lock();
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "hdmi --- hdmi md pthread exit");
}

}  // namespace

// A repeated init returns 0 and keeps the first callback and user pointer. The callback must not
// call deinit, which would join the thread it is running on.
int qz_input_detect_init(qz_input_callback pfnCallBack, void* pUser) {
    std::lock_guard<std::mutex> api(s_api);
    if (s_stInputCtrl.u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "hdmi--- hdmi md repeat init");
        return 0;
    }
    if (pfnCallBack == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    s_stInputCtrl.pfnCallBack = pfnCallBack;
    s_stInputCtrl.pUser = pUser;
    s_stInputCtrl.s32Fd = qz_hdmi_rx_open();
    if (s_stInputCtrl.s32Fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "hdmi  --- open HDMI_CTL_DEV error");
        return -1;
    }
    // Set before the thread starts; the monitor would otherwise find 0 and exit at once.
    s_stInputCtrl.u8Status = 1;
    try {
        s_stInputCtrl.hDetectProc = std::thread(qz_input_monitor);
    } catch (const std::system_error& e) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pthread create failure:%d, errno:%d", e.code().value(), errno);
        qz_hdmi_rx_close(s_stInputCtrl.s32Fd);
        s_stInputCtrl.s32Fd = -1;
        s_stInputCtrl.u8Status = 0;
        return -1;
    }
    s_stInputCtrl.u8Init = 1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "hdmi--- init hdmi Md");
    return 0;
}

int qz_input_detect_deinit(void) {
    std::lock_guard<std::mutex> api(s_api);
    if (!s_stInputCtrl.u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "input detect already uninited!!!");
        return 0;
    }
    {
        // Changing the flag under wakeLock means the monitor either sees it before sleeping or is
        // already waiting when the notify comes, so the stop is not missed.
        std::lock_guard<std::mutex> lk(s_stInputCtrl.wakeLock);
        s_stInputCtrl.u8Status = 0;
    }
    s_stInputCtrl.wake.notify_all();
    // The join comes before the close because a round in progress still uses the descriptor.
    if (s_stInputCtrl.hDetectProc.joinable()) s_stInputCtrl.hDetectProc.join();
    qz_hdmi_rx_close(s_stInputCtrl.s32Fd);
    s_stInputCtrl.s32Fd = -1;
    s_stInputCtrl.s32Status = 0;
    s_stInputCtrl.u8Init = 0;
    QZ_LOG(kLog, QZ_LOG_TRACE, "hdmi --- deinit hdmiMd");
    return 0;
}

int qz_input_set_inputinfo(const qz_inputinfo_t* pstInputInfo) {
    if (pstInputInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // The halving is done on a copy, so the caller's record keeps its full height: 1080 interlaced
    // is stored as 540.
    qz_inputinfo_t info = *pstInputInfo;
    if (info.s32Interlaced == 1) info.s32Height /= 2;
    std::lock_guard<std::mutex> lk(s_stInputCtrl.fpgaLock);
    s_stInputCtrl.stFpgaInfo = info;
    return 0;
}

// The height returned is the stored one, already halved for an interlaced format.
int qz_input_get_inputinfo(qz_inputinfo_t* pstInputInfo) {
    if (pstInputInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    std::lock_guard<std::mutex> lk(s_stInputCtrl.fpgaLock);
    if (s_stInputCtrl.stFpgaInfo.s32Status == 1) *pstInputInfo = s_stInputCtrl.stFpgaInfo;
    return 0;
}

// Zero restores the default period.
void qz_input_detect_set_period(QZ_U32 u32Ms) { s_stInputCtrl.u32PeriodMs = u32Ms ? u32Ms : kPeriodMs; }

QZ_U64 qz_input_detect_rounds(void) { return s_stInputCtrl.u64Rounds.load(); }
