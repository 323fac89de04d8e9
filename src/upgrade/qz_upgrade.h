// The upgrade service's main program: a daemon that arms the watchdog, sets
// the LED and fan, runs the package script once after an upgrade, starts the
// upgrade manager and the IPC endpoint, resumes a pending upgrade, and then
// supervises the media engine and the system manager once a second.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/qz_types.h"
#include "upgrade/qz_upgrade_net.h"
#include "upgrade/qz_upgrade_uart.h"

#if QZ_BUILD_RX
#define QZ_UPGRADE_APP_PATH "/opt/zuda/qzapp/qz_app_RX"
#define QZ_UPGRADE_SYSMNG_PATH "/opt/zuda/qzapp/qz_sysmng_RX"
#else
#define QZ_UPGRADE_APP_PATH "/opt/zuda/qzapp/qz_app_TX"
#define QZ_UPGRADE_SYSMNG_PATH "/opt/zuda/qzapp/qz_sysmng_TX"
#endif
#define QZ_UPGRADE_LOG_CFG "/tmp/cfgfs/log/cfg/qzupgrade.cfg"
#define QZ_UPGRADE_WDT_DRV "/opt/zuda/usr/local/hdmi/wdt.ko"
#define QZ_UPGRADE_WDT_DEV "/dev/watchdog"
#define QZ_UPGRADE_WDT_TIMEOUT 5
#define QZ_UPGRADE_FLAG "/tmp/cfgfs/upgrade.flag"
#define QZ_UPGRADE_SCRIPT "/opt/zuda/usr/tools/upgrade.sh"
#define QZ_UPGRADE_APPERR_FLAG "/opt/apperr.flag"
// Resumes of the pending package so far, beside the flag: a package whose
// write keeps failing is tried this many times at start, then removed.
#define QZ_UPGRADE_APPERR_COUNT "/opt/apperr.count"
#define QZ_UPGRADE_RESUME_MAX 3

// What the MCU shows during an upgrade (UART payload of 167).
typedef struct _qz_upgrade_version {
    QZ_S8 old_version[16];
    QZ_S8 new_version[16];
    QZ_U8 percent;
} __attribute__((packed)) qz_upgrade_version_t;
static_assert(sizeof(qz_upgrade_version_t) == 33, "version record is 33 bytes");

// Shared by the supervisor loop and the upgrade manager's event handler.
typedef struct _qz_upgrade_ctrl {
    std::atomic<QZ_U8> u8UpgradeFlag{0};  // 1 while an upgrade runs: nothing is started
    std::atomic<QZ_U8> u8LogCopyFlag{0};
    // Set when "reboot -f" failed: the loop stops feeding the watchdog, which
    // then restarts the unit.
    std::atomic<QZ_U8> u8WdtHold{0};
    std::mutex hMountLock;  // guards u8UsbMountFlag
    QZ_U8 u8UsbMountFlag = 0;
    int nWatchdogFd = 0;  // 0 before the first open, -1 after a failed one
    qz_upgrade_uart_t* hMcuHandle = nullptr;    // MCU serial line during a run
    qz_upgrade_wifi_t* hWifiHandle = nullptr;  // radio-module connection during a run
    // The process lock guards the two pids; hCond is signalled whenever a
    // pass finds both programs down (an upgrade start waits for it).
    std::mutex hProcLock;
    std::condition_variable hCond;
    pid_t pidSysMng = -1;
    pid_t pidApp = -1;
    QZ_U8 u8Index = 0;
    qz_upgrade_version_t stVersion = {};
} qz_upgrade_ctrl_t;

// The program: start-up, the loop until a signal, shutdown; 0.
int qz_upgrade_main(void);

// The supervisor record (s_stUpgradCtrl).
qz_upgrade_ctrl_t* qz_upgrade_ctrl(void);

void signal_init(void);
// Signal handler: only records the signal; the loop logs "exit:%d".
void sigint(int nSig);
// The signal that ended the loop, 0 while running.
int qz_upgrade_exit_signal(void);

int qz_insmod_wdt_drv(void);
int qz_upgrade_led_on(void);
int qz_upgrade_fan_on(void);
int qz_upgrade_start_upgradesh(void);
// The start-up resume: with the flag and the pending package, requests the
// package's installation, at most QZ_UPGRADE_RESUME_MAX times in a row
// (counted in QZ_UPGRADE_APPERR_COUNT); then gives up and removes it.
int _qz_upgrade_start_firmwareupgrade(void);
int qz_hisi3521d_watchdogOpen(void);
int qz_hisi3521d_wathchdogFeed(void);

// One supervision step for one program: start it (pid < 0, no upgrade),
// reap it when it ended, else keep the pid. Returns the pid, -1 when not
// running (also when it is no child of ours any more).
pid_t _process_check_and_fork(QZ_U8 u8UpgradeFlag, pid_t pid, const char* szPath);
// Steps 1-4 of a loop pass under the process lock: reap either program that
// ended (whether or not its file is still there), start a missing one whose
// file exists, and signal hCond when both are down.
void qz_upgrade_supervise(qz_upgrade_ctrl_t* pstCtrl);

