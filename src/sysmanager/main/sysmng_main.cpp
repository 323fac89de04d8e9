#include "sysmanager/main/sysmng_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "param/qz_param.h"
#include "sysmanager/input/sysmng_input.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/net/sysmng_net.h"
#include "sysmanager/net/sysmng_peerlink.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#include "sysmanager/uart/sysmng_uart_report.h"
#if QZ_BUILD_RX
#include "sysmanager/gui/sysmng_gui.h"
#include "sysmanager/net/sysmng_net_rx.h"
#include "sysmanager/usb0_watch/usb0_watch.h"
#endif
#include "util/log/qz_log.h"
#include "util/misc/qz_signal.h"

namespace {

const char* const kLog = "sys.main";
std::atomic<QZ_U8> s_u8Exit{0};

int dev_param_start(void) { return qz_param_init(EM_DEVICE_FILE_PARAM) < 0 ? -1 : 0; }

// What the IPC worker does with the reports of the media engine and the
// upgrade service.
const qz_sysmngipc_actions_t kIpcActions = {
    [](QZ_U8 u8Status, void*) { return qz_sysmnguart_set_usbstatus(u8Status); },
#if QZ_BUILD_RX
    // Dropped frames go to the on-screen device information.
    [](QZ_U32 u32Total, void*) { return qz_sysmnggui_set_guiinfo(QZ_RX_LOSS_FRAME, &u32Total); },
#else
    nullptr,
#endif
#if QZ_BUILD_TX
    // The encoder reports also tell when a restarted engine is back.
    [](QZ_U32, void*) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        qz_sysmngnet_engine_report(qz_sysmngnet_record(), static_cast<QZ_U64>(now.count()));
        return 0;
    },
    // However quick the restart, a new engine process is handed them at once.
    [](void*) {
        qz_sysmngnet_engine_new(qz_sysmngnet_record());
        return 0;
    },
#else
    nullptr,
    nullptr,
#endif
    nullptr,
};

int ipc_start(void) {
    int rc = qz_sysmngipc_init();
    // Both builds send 87 by video mode through the input bridge's table.
    qz_sysmngipc_set_vimode_converter(qz_sysmnginput_vimode2inputinfo);
    qz_sysmngipc_set_actions(&kIpcActions);
    return rc;
}

#if QZ_BUILD_RX
int usb0_start(void) { return qz_usb0_watch_start(qz_sysmngnet_restart); }
#endif

int uart_start(void) { return qz_sysmnguart_init(qz_sysmng_exit_flag()); }

int print_enter(void) {
    printf("[%s, %s, %d] enter\n", __FILE__, __func__, __LINE__);
    fflush(stdout);
    return 0;
}

// The start-up, in order. Later parts of the system manager add their rows
// where marked.
const qz_sysmng_step_t kSteps[] = {
    {"device parameters", dev_param_start, nullptr, "dev param init failure!!\n", 0},
    {"ipc", ipc_start, qz_sysmngipc_uninit, "qz_sysmngipc_init failure!!\n", 0},
    {"network", qz_sysmngnet_init, qz_sysmngnet_uninit, "network init failure!\n", 0},
#if QZ_BUILD_RX
    // The usb0 watcher, once the network part is up; it is stopped before
    // every row (stop_first).
    {"usb0 watcher", usb0_start, nullptr, nullptr, 0},
#endif
    {"uart", uart_start, qz_sysmnguart_uninit, "qz_sysmnguart_init failure!!\n", 0},
#if QZ_BUILD_RX
    // The on-screen reminder control, 2 s after the UART manager.
    {"reminders", qz_sysmnggui_init, qz_sysmnggui_uninit, "qz_sysmnggui_init failure!!\n", 2000},
#endif
    {"enter", print_enter, nullptr, nullptr, 0},
#if QZ_BUILD_TX
    // Input detection is not vital: the unit runs on without it.
    {"input", qz_sysmnginput_init, qz_sysmnginput_uninit, nullptr, 0},
#endif
};
constexpr size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

// What shutdown stops before the exit line and the reverse table. The
// receiver's usb0 watcher restarts the network part on a usb0 event: left
// running, it could do so while the GUI and UART manager stop under it.
void stop_first(void) {
#if QZ_BUILD_RX
    QZ_LOG(kLog, QZ_LOG_DEBUG, "stop usb0 watcher");
    qz_usb0_watch_stop();
#endif
}

}  // namespace

int qz_sysmng_steps_start(const qz_sysmng_step_t* pstSteps, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const qz_sysmng_step_t& s = pstSteps[i];
        if (s.u32WaitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.u32WaitMs));
        QZ_LOG(kLog, QZ_LOG_DEBUG, "start %s", s.ps8Name);
        if (s.pfnStart == nullptr || s.pfnStart() == 0) continue;
        if (s.ps8FailMsg == nullptr) {
            QZ_LOG(kLog, QZ_LOG_WARN, "%s not started, going on", s.ps8Name);
            continue;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", s.ps8FailMsg);
        return -1;
    }
    return 0;
}

void qz_sysmng_steps_stop(const qz_sysmng_step_t* pstSteps, size_t n) {
    for (size_t i = n; i-- > 0;) {
        const qz_sysmng_step_t& s = pstSteps[i];
        if (s.pfnStop == nullptr) continue;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "stop %s", s.ps8Name);
        s.pfnStop();
    }
}

void qz_sysmng_request_exit(void) { s_u8Exit.store(1); }

std::atomic<QZ_U8>* qz_sysmng_exit_flag(void) { return &s_u8Exit; }

int qz_sysmng_main(void) {
    qz_log_init("/tmp/cfgfs/log/cfg/qzsys.cfg");
    qz_signal_exit_init(&s_u8Exit);
    if (nice(-5) == -1) QZ_LOG(kLog, QZ_LOG_DEBUG, "nice value kept");
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[%s, %s, %d] enter\n", __FILE__, __func__, __LINE__);
    // Without its factory record the unit cannot name itself: the
    // supervisor starts the program again.
    int rc = qz_param_init(EM_FACTORY_FILE_PARAM);
    if (rc < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "faceory param init failure!!\n");
        return rc;
    }
    if (qz_sysmng_steps_start(kSteps, kStepCount) == 0) {
        // A signal cuts the sleep short when it lands on this thread.
        while (s_u8Exit.load() == 0) sleep(1);
    }
    stop_first();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[%s, %s, %d] exit\n", __FILE__, __func__, __LINE__);
    qz_sysmng_steps_stop(kSteps, kStepCount);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "stopped");
    qz_log_uninit();
    return 0;
}
