#include "sysmanager/main/sysmng_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "param/qz_param.h"
#include "sysmanager/input/sysmng_input.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/net/sysmng_net.h"
#include "sysmanager/uart/sysmng_uart_report.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_signal.h"

namespace {

const char* const kLog = "sys.main";
std::atomic<QZ_U8> s_u8Exit{0};

int dev_param_start(void) { return qz_param_init(EM_DEVICE_FILE_PARAM) < 0 ? -1 : 0; }

int ipc_start(void) {
    int rc = qz_sysmngipc_init();
    // Both builds send 87 by video mode through the input bridge's table.
    qz_sysmngipc_set_vimode_converter(qz_sysmnginput_vimode2inputinfo);
    return rc;
}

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
    // Receiver: the usb0 watcher, once the network part is up.
    {"uart", uart_start, qz_sysmnguart_uninit, "qz_sysmnguart_init failure!!\n", 0},
    // Receiver: the on-screen reminder control, 2 s after the UART manager.
    {"enter", print_enter, nullptr, nullptr, 0},
#if QZ_BUILD_TX
    // Input detection is not vital: the unit runs on without it.
    {"input", qz_sysmnginput_init, qz_sysmnginput_uninit, nullptr, 0},
#endif
};
constexpr size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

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
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[%s, %s, %d] exit\n", __FILE__, __func__, __LINE__);
    qz_sysmng_steps_stop(kSteps, kStepCount);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "stopped");
    qz_log_uninit();
    return 0;
}
