// The supervisor's steps in-process: starting and reaping one program, a
// pass over both, the package script, the pending-upgrade resume and the
// watchdog stand-in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/log_capture.h"
#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "upgrade/qz_upgrade_pri.h"
#include "upgrade/stub_fixture.h"

using namespace qz::test;

namespace {

// The control block is fetched, not owned by the fixture, so pids or a flag left by one test could
// reach the next; hence the reset before and the clean-up after.
class Supervisor : public RootTest {
protected:
    void SetUp() override {
        ctrl_ = qz_upgrade_ctrl();
        // -1 stands for "not running": a pass with the flag clear starts a program for such a
        // slot.
        ctrl_->pidApp = -1;
        ctrl_->pidSysMng = -1;
        ctrl_->u8UpgradeFlag = 0;
    }
    void TearDown() override {
        for (pid_t* p : {&ctrl_->pidApp, &ctrl_->pidSysMng}) {
            // The guard matters: kill(-1, SIGKILL) would hit every process this user may signal,
            // and kill(0, ...) the test's own group.
            if (*p > 0) {
                kill(*p, SIGKILL);
                // SIGKILL cannot be ignored, so this wait ends, and no zombie stays behind.
                waitpid(*p, nullptr, 0);
            }
            *p = -1;
        }
    }
    qz_upgrade_ctrl_t* ctrl_ = nullptr;
};

const char* const kApp = QZ_UPGRADE_APP_PATH;
// The stub's link, mode file and log are all keyed by the bare file name, while the supervisor
// takes the full path.
const std::string kAppName = std::filesystem::path(QZ_UPGRADE_APP_PATH).filename();
const std::string kMngName = std::filesystem::path(QZ_UPGRADE_SYSMNG_PATH).filename();

}  // namespace

// The call returns the pid to keep for the next one: a new child's, the same one while it runs, or
// -1. An ended child yields -1, not a replacement, so a restart takes a further call.
TEST_F(Supervisor, OneProgramStartedReapedAndForgotten) {
    LogCapture log("upgrade.main", true);
    install_stub(root, kAppName);
    // An upgrade in progress starts nothing.
    EXPECT_EQ(_process_check_and_fork(1, -1, kApp), -1);

    pid_t pid = _process_check_and_fork(0, -1, kApp);
    ASSERT_GT(pid, 0);
    // The fork returns before the stub has written its log; without this wait, index 0 below could
    // be out of range.
    ASSERT_TRUE(wait_runs(root, kAppName, 1));
    StubRun run = stub_runs(root, kAppName)[0];
    EXPECT_EQ(run.pid, pid);
    EXPECT_EQ(run.ppid, getpid());
    EXPECT_EQ(run.argc, 1);  // its own path as argv[0]
    EXPECT_EQ(_process_check_and_fork(0, pid, kApp), pid);  // still running

    kill(pid, SIGKILL);
    // Leaves the child unreaped, so that the call under test does the reaping. Without the wait it
    // could still find the child running and return its pid.
    ASSERT_TRUE(wait_ended(pid));
    EXPECT_EQ(_process_check_and_fork(0, pid, kApp), -1);
    EXPECT_EQ(log.count("process exit!"), 1);

    root.write("/var/stub/" + kAppName + ".mode", "exit");
    pid = _process_check_and_fork(0, -1, kApp);
    ASSERT_TRUE(wait_ended(pid));
    EXPECT_EQ(_process_check_and_fork(0, pid, kApp), -1);
    // A normal exit logs its code, a death by signal does not; neither text contains the other, so
    // the two counts stay apart.
    EXPECT_EQ(log.count("process exit, 0!"), 1);

    // A pid that is no child of ours is dropped, not kept "running" forever.
    EXPECT_EQ(_process_check_and_fork(0, getppid(), kApp), -1);
}

TEST_F(Supervisor, PassReapsWithoutTheFileAndWakesTheWaiter) {
    install_stub(root, kAppName);
    install_stub(root, kMngName);
    qz_upgrade_supervise(ctrl_);
    pid_t app = ctrl_->pidApp, mng = ctrl_->pidSysMng;
    ASSERT_GT(app, 0);
    ASSERT_GT(mng, 0);

    // An upgrade start: flag set, both programs asked to end, wait on hCond.
    std::atomic<bool> woke{false};
    // The flag is raised under hProcLock, which is let go only inside wait_for; whoever sees the
    // flag and then takes the lock finds the waiter already waiting.
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(ctrl_->hProcLock);
        ctrl_->u8UpgradeFlag = 1;
        // Both pids must be -1, so a wake-up after the first program alone does not end the wait.
        woke = ctrl_->hCond.wait_for(lk, std::chrono::seconds(30),
                                     [&] { return ctrl_->pidApp == -1 && ctrl_->pidSysMng == -1; });
    });
    while (!ctrl_->u8UpgradeFlag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The programs' files went with the unmounted file system.
    std::filesystem::remove(root.at(QZ_UPGRADE_APP_PATH));
    std::filesystem::remove(root.at(QZ_UPGRADE_SYSMNG_PATH));
    kill(app, SIGTERM);
    kill(mng, SIGTERM);
    // Both must have ended before the single pass below, or it would keep a pid and the waiter
    // would sit out its 30 seconds.
    ASSERT_TRUE(wait_ended(app));
    ASSERT_TRUE(wait_ended(mng));
    qz_upgrade_supervise(ctrl_);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(ctrl_->pidApp, -1);

    // Files back, upgrade still running: nothing starts; then both do.
    install_stub(root, kAppName);
    install_stub(root, kMngName);
    qz_upgrade_supervise(ctrl_);
    EXPECT_EQ(ctrl_->pidApp, -1);
    EXPECT_EQ(ctrl_->pidSysMng, -1);
    ctrl_->u8UpgradeFlag = 0;
    qz_upgrade_supervise(ctrl_);
    EXPECT_GT(ctrl_->pidApp, 0);
    EXPECT_GT(ctrl_->pidSysMng, 0);
}

TEST_F(Supervisor, UpgradeScriptOnlyWithFlagAndScript) {
    // The script appends, so a second run in one row would give two lines and fail the comparison.
    // It leaves the flag alone: the flag's removal is the supervisor's doing.
    const std::string script = "#!/bin/sh\necho upgrade.sh >> \"$QZ_SYSROOT/var/calls.log\"\n";
    struct {
        bool flag, script;
        bool ran, flagLeft;
    } rows[] = {{true, true, true, false}, {true, false, false, true}, {false, true, false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.flag) + std::to_string(r.script));
        std::filesystem::remove(root.at("/var/calls.log"));
        std::filesystem::remove(root.at(QZ_UPGRADE_FLAG));
        std::filesystem::remove(root.at(QZ_UPGRADE_SCRIPT));
        if (r.flag) root.write(QZ_UPGRADE_FLAG, "");
        if (r.script) {
            root.write(QZ_UPGRADE_SCRIPT, script);
            std::filesystem::permissions(root.at(QZ_UPGRADE_SCRIPT), std::filesystem::perms::owner_all);
        }
        EXPECT_EQ(qz_upgrade_start_upgradesh(), 0);
        EXPECT_EQ(root.calls() == "upgrade.sh\n", r.ran);
        EXPECT_EQ(std::filesystem::exists(root.at(QZ_UPGRADE_FLAG)), r.flagLeft);
    }
}

TEST_F(Supervisor, PendingPackageResumedOnlyWithTheErrorFlag) {
    ASSERT_EQ(qz_upgrade_manager_init(nullptr, nullptr), 0);
    char path[256] = {};
    root.write(QZ_UPGRADE_PENDING_PKG, "pkg");
    // The result is 0 with or without a resume; only the request fetched next tells them apart.
    EXPECT_EQ(_qz_upgrade_start_firmwareupgrade(), 0);
    EXPECT_EQ(qz_upgrade_manager_request(path, sizeof(path)), 0);
    root.write(QZ_UPGRADE_APPERR_FLAG, "");
    EXPECT_EQ(_qz_upgrade_start_firmwareupgrade(), 0);
    EXPECT_EQ(qz_upgrade_manager_request(path, sizeof(path)), 1);
    EXPECT_STREQ(path, QZ_UPGRADE_PENDING_PKG);
    qz_upgrade_manager_exit();
}

TEST_F(Supervisor, WatchdogStandIn) {
    // Returns the descriptor to 0, "not opened yet", between cases; a failed open leaves -1, and
    // neither value is closed.
    auto reset = [&] {
        if (ctrl_->nWatchdogFd > 0) close(ctrl_->nWatchdogFd);
        ctrl_->nWatchdogFd = 0;
    };
    reset();
    EXPECT_EQ(qz_hisi3521d_watchdogOpen(), -1);  // no device: the loop runs unfed
    EXPECT_EQ(ctrl_->nWatchdogFd, -1);
    EXPECT_EQ(qz_hisi3521d_wathchdogFeed(), -1);

    // A character device is never armed on a host.
    reset();
    std::filesystem::create_symlink("/dev/null", root.at("/dev/watchdog"));
    EXPECT_EQ(qz_hisi3521d_watchdogOpen(), -1);

    reset();
    std::filesystem::remove(root.at("/dev/watchdog"));
    root.write("/dev/watchdog", "");
    ASSERT_EQ(qz_hisi3521d_watchdogOpen(), 0);
    EXPECT_EQ(qz_hisi3521d_watchdogOpen(), -1);  // already open
    // Close-on-exec keeps the programs the supervisor starts from inheriting the watchdog.
    EXPECT_EQ(fcntl(ctrl_->nWatchdogFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(qz_hisi3521d_wathchdogFeed(), 0);
    std::string rec = root.read("/dev/watchdog");
    // A prefix test: the timeout must be recorded before the first keepalive, and what follows
    // that word is left open.
    EXPECT_EQ(rec.rfind("timeout 5\nkeepalive ", 0), 0u) << rec;
    reset();
}
