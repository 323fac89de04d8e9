#include "sys/pair/qz_pair.h"

#include <atomic>
#include <condition_variable>
#include <system_error>

#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"

namespace {

const char* const kLog = "sys.pair";

qz_pair_info_t s_pair_mng{};
int s_u8Init = 0;
// Guards pair_status, thrd_run, last_time and cur_time; never held while
// the owner's callback runs (switching pairing on may wait on the radio link
// for many seconds, and the callback may set the status itself).
std::mutex s_mtx;
std::condition_variable s_wake;
std::atomic<QZ_U64 (*)(void)> s_pfnNow{nullptr};
// Number of the latest window and whether a receiver paired in it; guarded
// by s_mtx.
QZ_U32 s_u32Window = 0;
bool s_bClaimed = false;
// The key pressed again in a window a receiver paired in: that window ends
// as a success, then a new one starts (the user pairs one more receiver).
bool s_bStartAgain = false;

// s_mtx held: the status enters ING, a new window starts.
void enter_ing_locked() {
    if (++s_u32Window == 0) s_u32Window = 1;
    s_bClaimed = false;
}

QZ_U64 now_ms() {
    QZ_U64 (*now)(void) = s_pfnNow.load();
    return now != nullptr ? now() : qz_gettimeofsystem();
}

// Moves the status from 'from' to 'to' unless someone changed it since the
// thread read it: a status set meanwhile (SUCCESS at the 60 s boundary) wins.
bool transition(int from, int to) {
    std::lock_guard<std::mutex> g(s_mtx);
    if (s_pair_mng.pair_status != from) return false;
    s_pair_mng.pair_status = to;
    if (to == PAIR_STATUS_ING) enter_ing_locked();
    return true;
}

void report(qz_pair_info_t* info, int status) {
    if (info->pfnCallBack != nullptr) info->pfnCallBack(status, info->pUser);
}

void step(qz_pair_info_t* info, int status) {
    switch (status) {
    case PAIR_STATUS_ON:
        if (!transition(PAIR_STATUS_ON, PAIR_STATUS_ING)) break;
        report(info, PAIR_STATUS_ON);
        {
            // The limit counts from the moment the radio modules are in
            // pairing mode, that is after the owner's callback.
            QZ_U64 t = now_ms();
            std::lock_guard<std::mutex> g(s_mtx);
            info->last_time = t;
        }
        break;
    case PAIR_STATUS_ING: {
        QZ_U64 t = now_ms();
        std::lock_guard<std::mutex> g(s_mtx);
        info->cur_time = t;
        // A window in which a receiver paired ends as its success only now:
        // until then a second receiver asking would have made it fail.
        if (info->cur_time - info->last_time > QZ_PAIR_LIMIT_MS && info->pair_status == PAIR_STATUS_ING)
            info->pair_status = s_bClaimed ? PAIR_STATUS_SUCCESS : PAIR_STATUS_FAIL;
        break;
    }
    case PAIR_STATUS_FAIL: {
        QZ_U64 t = now_ms();
        {
            std::lock_guard<std::mutex> g(s_mtx);
            info->cur_time = t;
        }
        if (transition(status, PAIR_STATUS_OFF)) report(info, status);
        break;
    }
    case PAIR_STATUS_SUCCESS:
    case PAIR_STATUS_TIMEOUT:
        if (transition(status, PAIR_STATUS_OFF)) {
            report(info, status);
            std::lock_guard<std::mutex> g(s_mtx);
            if (s_bStartAgain && info->pair_status == PAIR_STATUS_OFF) info->pair_status = PAIR_STATUS_ON;
            s_bStartAgain = false;
        }
        break;
    default: break;
    }
}

void pthread_pair(qz_pair_info_t* info) {
    if (info == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
        return;
    }
    std::unique_lock<std::mutex> g(s_mtx);
    while (info->thrd_run == 1) {
        int status = info->pair_status;
        g.unlock();
        step(info, status);
        g.lock();
        s_wake.wait_for(g, std::chrono::milliseconds(QZ_PAIR_STEP_MS), [info] { return info->thrd_run != 1; });
    }
}

}  // namespace

int qz_pair_init(qz_pair_callback pfnCallBack, void* pUser) {
    if (s_u8Init == 1) {
        QZ_LOG(kLog, QZ_LOG_WARN, "already inited!");
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(s_mtx);
        s_pair_mng.pair_status = PAIR_STATUS_OFF;
        s_pair_mng.thrd_run = 1;
        s_pair_mng.pfnCallBack = pfnCallBack;
        s_pair_mng.last_time = 0;
        s_pair_mng.cur_time = 0;
        s_pair_mng.pUser = pUser;
    }
    try {
        s_pair_mng.thrdId = std::thread(pthread_pair, &s_pair_mng);
    } catch (const std::system_error& e) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create pair thread failure: %s", e.what());
        std::lock_guard<std::mutex> g(s_mtx);
        s_pair_mng.thrd_run = 0;
        return -1;
    }
    s_u8Init = 1;
    return 0;
}

int qz_pair_uninit(void) {
    if (s_u8Init != 1) {
        QZ_LOG(kLog, QZ_LOG_WARN, "already uninited!");
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(s_mtx);
        s_pair_mng.thrd_run = 0;
        s_pair_mng.pair_status = PAIR_STATUS_OFF;
    }
    s_wake.notify_all();
    if (s_pair_mng.thrdId.joinable()) s_pair_mng.thrdId.join();
    s_u8Init = 0;
    return 0;
}

int qz_set_pair_status(int status) {
    std::lock_guard<std::mutex> g(s_mtx);
    if (status == PAIR_STATUS_ON && s_pair_mng.pair_status == PAIR_STATUS_ING) {
        if (s_bClaimed) {
            QZ_LOG(kLog, QZ_LOG_NOTICE, "a receiver paired in the running pairing: it ends as a success, a new one starts");
            s_pair_mng.pair_status = PAIR_STATUS_SUCCESS;
            s_bStartAgain = true;
            return 0;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "--------- pair_status is PAIR_STATUS_ING , no need pair again -----------");
        return 0;
    }
    if (status != PAIR_STATUS_SUCCESS) s_bStartAgain = false;
    if (status == PAIR_STATUS_ING && s_pair_mng.pair_status != PAIR_STATUS_ING) enter_ing_locked();
    s_pair_mng.pair_status = status;
    return 0;
}

int qz_get_pair_status(int* pStatus) {
    if (pStatus == nullptr) return -1;
    std::lock_guard<std::mutex> g(s_mtx);
    *pStatus = s_pair_mng.pair_status;
    return 0;
}

QZ_U32 qz_pair_window(void) {
    std::lock_guard<std::mutex> g(s_mtx);
    return s_pair_mng.pair_status == PAIR_STATUS_ING ? s_u32Window : 0;
}

bool qz_pair_claim(QZ_U32 u32Window) {
    std::lock_guard<std::mutex> g(s_mtx);
    if (u32Window == 0 || s_pair_mng.pair_status != PAIR_STATUS_ING || u32Window != s_u32Window) return false;
    s_bClaimed = true;
    return true;
}

void qz_pair_set_clock(QZ_U64 (*pfnNow)(void)) { s_pfnNow.store(pfnNow); }
