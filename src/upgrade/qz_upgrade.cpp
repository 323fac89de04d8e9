#include "upgrade/qz_upgrade.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/common/qz_reg.h"
#include "upgrade/qz_ipc_mng.h"
#include "upgrade/qz_upgrade_event.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "upgrade/qz_upgrade_pri.h"
#include "upgrade/qz_upgrade_wdt.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"

namespace {

const char* const kLog = "upgrade.main";

qz_upgrade_ctrl_t s_stUpgradCtrl;
// The signal number that ended the loop (0 while running); the handler only
// stores it, logging is not async-signal-safe.
std::atomic<int> s_u8Exit{0};

bool file_exists(const char* szSpecified) {
    struct stat st;
    return stat(qz_path(szSpecified).c_str(), &st) == 0;
}

}  // namespace

qz_upgrade_ctrl_t* qz_upgrade_ctrl(void) { return &s_stUpgradCtrl; }

void sigint(int nSig) { s_u8Exit.store(nSig); }

int qz_upgrade_exit_signal(void) { return s_u8Exit.load(); }

void signal_init(void) {
    struct sigaction sa {};
    sa.sa_handler = sigint;
    sigemptyset(&sa.sa_mask);
    // SIGKILL cannot be caught; asking for it would only fail.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int qz_insmod_wdt_drv(void) {
    std::string cmd = "insmod " + qz_path(QZ_UPGRADE_WDT_DRV);
    int rc = qz_system_cmd(cmd.c_str());
    usleep(500 * 1000);
    return rc;
}

int qz_upgrade_led_on(void) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "start led");
    qz_gpio_set(10, 0x4, 0);
    sleep(1);
    return qz_gpio_set(10, 0x4, 0x4);
}

int qz_upgrade_fan_on(void) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "start fan");
    return qz_gpio_set(0, 0x20, 0x20);
}

int qz_upgrade_start_upgradesh(void) {
    if (!file_exists(QZ_UPGRADE_FLAG) || !file_exists(QZ_UPGRADE_SCRIPT)) return 0;
    qz_system_cmd(qz_path(QZ_UPGRADE_SCRIPT).c_str());
    if (unlink(qz_path(QZ_UPGRADE_FLAG).c_str()) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "cannot delete %s, errno = %d", QZ_UPGRADE_FLAG, errno);
    return 0;
}

int _qz_upgrade_start_firmwareupgrade(void) {
    const std::string count = qz_path(QZ_UPGRADE_APPERR_COUNT);
    if (!file_exists(QZ_UPGRADE_APPERR_FLAG) || !file_exists(QZ_UPGRADE_PENDING_PKG)) {
        // Nothing to resume: a later failure starts counting afresh.
        unlink(count.c_str());
        return 0;
    }
    int done = 0;
    if (FILE* f = fopen(count.c_str(), "re")) {
        if (fscanf(f, "%d", &done) != 1 || done < 0) done = 0;
        fclose(f);
    }
    if (done >= QZ_UPGRADE_RESUME_MAX) {
        // Every retry failed: resuming for ever would rewrite the partition
        // at every start without ever mending it.
        QZ_LOG(kLog, QZ_LOG_ERROR, "firmware: %s failed %d resumes, given up and removed", QZ_UPGRADE_PENDING_PKG,
               done);
        unlink(qz_path(QZ_UPGRADE_PENDING_PKG).c_str());
        unlink(count.c_str());
        return 0;
    }
    // Counted before the run: a resume cut short by a power cut counts too.
    if (FILE* f = fopen(count.c_str(), "we")) {
        fprintf(f, "%d\n", done + 1);
        fclose(f);
    } else {
        QZ_LOG(kLog, QZ_LOG_ERROR, "cannot write %s, errno = %d", QZ_UPGRADE_APPERR_COUNT, errno);
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "firmware: need to upgrade!!!");
    qz_upgrade_manager_upgrade(QZ_UPGRADE_PENDING_PKG);
    return 0;
}

int qz_hisi3521d_watchdogOpen(void) {
    qz_upgrade_ctrl_t* c = &s_stUpgradCtrl;
    if (c->nWatchdogFd >= 1) return -1;
    int fd = qz_upgrade_wdt_open(QZ_UPGRADE_WDT_DEV);
    if (fd < 0) {
        int err = errno;
        perror("open /dev/watchdog");
        QZ_LOG(kLog, QZ_LOG_ERROR, "open /dev/watchdog: %s", strerror(err));
        c->nWatchdogFd = -1;
        return -1;
    }
    c->nWatchdogFd = fd;
    if (qz_upgrade_wdt_set_timeout(fd, QZ_UPGRADE_WDT_TIMEOUT) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "watchdog time-out not set, errno = %d", errno);
    return 0;
}

int qz_hisi3521d_wathchdogFeed(void) {
    int fd = s_stUpgradCtrl.nWatchdogFd;
    if (fd <= 0) return -1;
    return qz_upgrade_wdt_keepalive(fd) == 0 ? 0 : -1;
}

pid_t _process_check_and_fork(QZ_U8 u8UpgradeFlag, pid_t pid, const char* szPath) {
    if (pid < 0 && u8UpgradeFlag == 0) {
        if (szPath == nullptr) return -1;
        // Started with its own path as the only argument, as a shell would.
        const char* argv[] = {szPath, nullptr};
        int child = qz_spawn_argv(argv);
        if (child < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "process fork failure!");
            return -1;
        }
        QZ_LOG(kLog, QZ_LOG_DEBUG, "process fork successed, %d!", child);
        return child;
    }
    if (pid > 0) {
        int st = 0;
        pid_t w;
        do {
            w = waitpid(pid, &st, WNOHANG);
        } while (w < 0 && errno == EINTR);
        if (w == 0) return pid;
        // Not our child (any more): holding its pid would block every restart.
        if (w < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "waitpid %d failure, errno = %d", static_cast<int>(pid), errno);
            return -1;
        }
        if (WIFEXITED(st)) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "process exit, %d!", WEXITSTATUS(st));
            return -1;
        }
        if (WIFSIGNALED(st)) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "process exit!");
            return -1;
        }
        return pid;
    }
    return pid;
}

void qz_upgrade_supervise(qz_upgrade_ctrl_t* pstCtrl) {
    if (pstCtrl == nullptr) return;
    std::lock_guard<std::mutex> lk(pstCtrl->hProcLock);
    const QZ_U8 flag = pstCtrl->u8UpgradeFlag.load();
    // A running program is reaped even when its file went away (the
    // application file system unmounted for an upgrade); only a start needs
    // the file.
    if (pstCtrl->pidApp > 0 || file_exists(QZ_UPGRADE_APP_PATH))
        pstCtrl->pidApp = _process_check_and_fork(flag, pstCtrl->pidApp, QZ_UPGRADE_APP_PATH);
    if (pstCtrl->pidSysMng > 0 || file_exists(QZ_UPGRADE_SYSMNG_PATH))
        pstCtrl->pidSysMng = _process_check_and_fork(flag, pstCtrl->pidSysMng, QZ_UPGRADE_SYSMNG_PATH);
    if (pstCtrl->pidApp == -1 && pstCtrl->pidSysMng == -1) pstCtrl->hCond.notify_all();
}

int qz_upgrade_main(void) {
    // The daemon first: logging's configuration watcher is a thread, and a
    // forked child would run without it.
    if (qz_log_daemon(1, 1) != 0) perror("daemon");
    qz_log_init(QZ_UPGRADE_LOG_CFG);
    signal_init();

    qz_insmod_wdt_drv();
    qz_upgrade_led_on();
    qz_upgrade_fan_on();
    qz_upgrade_start_upgradesh();

    qz_upgrade_ctrl_t* c = &s_stUpgradCtrl;
    {
        std::lock_guard<std::mutex> lk(c->hProcLock);
        c->pidApp = -1;
        c->pidSysMng = -1;
    }
    qz_upgrade_manager_init(_qz_upgrade_mngctrl, c);
    qz_upgrade_manager_start();
    qz_ipc_mng_init(_qz_ipc_mng_ctrl, c);
    qz_ipc_mng_start();
    _qz_upgrade_start_firmwareupgrade();
    qz_hisi3521d_watchdogOpen();

    // Fed on every pass: a feed every fifth pass (~5 s) raced the 5 s time-out.
    while (s_u8Exit.load() == 0) {
        qz_upgrade_supervise(c);
        if (!c->u8WdtHold.load()) qz_hisi3521d_wathchdogFeed();
        sleep(1);
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "exit:%d", s_u8Exit.load());

    qz_ipc_mng_stop();
    qz_ipc_mng_uninit();
    qz_upgrade_manager_stop();
    qz_upgrade_manager_exit();
    qz_log_uninit();
    return 0;
}
