// The upgrade service programs in a temp root, supervising the stand-in
// programs under the watchdog stand-in. This process is a child subreaper,
// so the daemon (and, after it, the stubs) are reparented to it and it can
// end and reap them by pid.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/platform/common/qz_reg.h"
#include "upgrade/stub_fixture.h"

// Both cases spawn a real build of the service through one fixture and judge it by what it leaves
// under the root: its log, the stubs' run records, a register image and the watchdog record. The
// spawned process exits early, so a case learns the daemon's pid from the parent pid in a stub's
// record and must store it in daemon_ before stop_daemon can act. TearDown ends the daemon before
// the stubs, because a live supervisor would start a killed stub again.
extern char** environ;

using namespace qz::test;

namespace {

class Program : public RootTest {
protected:
    // The attribute belongs to the whole process, so setting it once serves the suite; a refusal
    // is kept for SetUp to turn into a skip.
    static void SetUpTestSuite() { subreaper_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

    void SetUp() override {
        // Seen under qemu-user 7.2: the daemon is not reparented to the test,
        // which then can neither reap nor measure it.
        QZ_SKIP_UNDER_EMULATION("the emulator does not make the test a child subreaper");
        if (!subreaper_) GTEST_SKIP() << "cannot become a child subreaper";
        root.write("/tmp/cfgfs/log/cfg/qzupgrade.cfg",
                   "log4cplus.rootLogger=TRACE, F\n"
                   "log4cplus.appender.F=log4cplus::FileAppender\n"
                   "log4cplus.appender.F.File=" + root.at("/var/upgrade.log") + "\n"
                   "log4cplus.appender.F.Append=true\n"
                   "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                   "log4cplus.appender.F.layout.ConversionPattern=%m%n\n");
    }

    // Starts the program; its first process exits once the daemon is forked.
    void start(const char* program) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, root.at("/var/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char* argv[] = {const_cast<char*>(program), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }

    // Ends the daemon with SIGTERM and reaps it; its exit status.
    int stop_daemon() {
        // Makes a second call harmless: a case stops the daemon itself, and TearDown calls again
        // with daemon_ back at 0.
        if (daemon_ <= 0) return -1;
        kill(daemon_, SIGTERM);
        int st = 0;
        pid_t w = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10 * time_scale());
        // waitpid gives 0 while the daemon runs, its pid once it is reaped and -1 if it is not a
        // child, so both outcomes other than 0 end the polling.
        while ((w = waitpid(daemon_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (w == 0) {
            ADD_FAILURE() << "the daemon did not end on SIGTERM";
            kill(daemon_, SIGKILL);
            waitpid(daemon_, &st, 0);
        }
        if (w < 0) ADD_FAILURE() << "daemon " << daemon_ << " is no child of ours, errno " << errno;
        daemon_ = 0;
        // After a forced kill w is still 0, so the result is -1 whatever st holds.
        return w > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    void TearDown() override {
        stop_daemon();
        // Stubs left running are ours now.
        for (const char* n : {"qz_app_TX", "qz_sysmng_TX", "qz_app_RX", "qz_sysmng_RX"}) {
            for (const StubRun& r : stub_runs(root, n)) {
                // Only a result of 0 means a running child. A stub that has ended is reaped by
                // this very call, and one the daemon already reaped gives -1 and is passed over.
                if (waitpid(r.pid, nullptr, WNOHANG) == 0) {
                    kill(r.pid, SIGKILL);
                    waitpid(r.pid, nullptr, 0);
                }
            }
        }
    }

    std::string log() { return root.read("/var/upgrade.log"); }
    QZ_U32 reg(QZ_U32 addr) {
        QZ_U32 v = 0;
        int fd = open(root.at("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
        // The register address is the file offset. A file too short for it gives fewer than 4
        // bytes and fails here.
        EXPECT_EQ(pread(fd, &v, 4, addr), 4);
        close(fd);
        return v;
    }
    static QZ_U32 gpio_data(QZ_U32 group, QZ_U32 mask) {
        // The pin mask goes into the address: group 0 with mask 0x20 is the base plus 0x80, and
        // group 10 with mask 0x4 is the base plus ten strides plus 0x10.
        return QZ_GPIO_BASE + group * QZ_GPIO_GROUP_STRIDE + mask * 4;
    }

    pid_t daemon_ = 0;
    static bool subreaper_;
};
bool Program::subreaper_ = false;

// Reads pairs of a word and a number and drops the other words: "timeout 5 keepalive 1000
// keepalive 3000" gives 1000 and 3000. Reading stops at the first pair without a number.
std::vector<long long> keepalives(const std::string& rec) {
    std::vector<long long> t;
    std::istringstream in(rec);
    std::string word;
    long long v;
    while (in >> word >> v)
        if (word == "keepalive") t.push_back(v);
    return t;
}

}  // namespace

TEST_F(Program, SupervisesUnderTheWatchdog) {
    const std::string script = "#!/bin/sh\necho upgrade.sh >> \"$QZ_SYSROOT/var/calls.log\"\n";
    root.write("/opt/zuda/usr/tools/upgrade.sh", script);
    std::filesystem::permissions(root.at("/opt/zuda/usr/tools/upgrade.sh"), std::filesystem::perms::owner_all);
    root.write("/tmp/cfgfs/upgrade.flag", "");
    root.write("/dev/watchdog", "");
    install_stub(root, "qz_app_TX", "exit");  // ends at once, every time
    install_stub(root, "qz_sysmng_TX");

    start(QZ_UPGRADE_TX_PROGRAM);
    ASSERT_TRUE(wait_runs(root, "qz_sysmng_TX", 1));
    StubRun mng = stub_runs(root, "qz_sysmng_TX")[0];
    daemon_ = mng.ppid;
    const long long t0 = mono_ms();

    // Start-up: the driver, then the package script once, the flag gone.
    EXPECT_EQ(root.calls(), "insmod " + root.at("/opt/zuda/usr/local/hdmi/wdt.ko") + "\nupgrade.sh\n");
    EXPECT_FALSE(std::filesystem::exists(root.at("/tmp/cfgfs/upgrade.flag")));
    EXPECT_EQ(reg(gpio_data(10, 0x4)), 0x4u);  // LED
    EXPECT_EQ(reg(gpio_data(0, 0x20)), 0x20u);  // fan
    EXPECT_EQ(mng.argc, 1);

    // A killed program is back within about two passes.
    kill(mng.pid, SIGKILL);
    const long long killed = mono_ms();
    ASSERT_TRUE(wait_runs(root, "qz_sysmng_TX", 2));
    StubRun again = stub_runs(root, "qz_sysmng_TX")[1];
    const long long restart = again.ms - killed;
    EXPECT_LE(restart, 3500 * time_scale());
    EXPECT_EQ(again.ppid, daemon_);
    RecordProperty("restart_ms", std::to_string(restart));
    printf("restart after kill -9: %lld ms\n", restart);

    // Ten seconds of supervision.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, t0 + 10000 - mono_ms())));
    std::vector<StubRun> app = stub_runs(root, "qz_app_TX");
    // At the slowest unscaled gap allowed below, 3500 ms, runs at 0, 3500 and 7000 ms still fit
    // into the ten seconds.
    ASSERT_GE(app.size(), 3u);
    for (size_t i = 1; i < app.size(); ++i) {
        long long gap = app[i].ms - app[i - 1].ms;
        EXPECT_GE(gap, 1500);  // one pass reaps, the next starts
        EXPECT_LE(gap, 3500 * time_scale());
        EXPECT_EQ(app[i].argc, 1);
        EXPECT_EQ(app[i].ppid, daemon_);
    }
    std::string text = log();
    size_t exits = 0;
    for (size_t p = 0; (p = text.find("process exit, 0!", p)) != std::string::npos; ++p) ++exits;
    // The last run may not be reaped yet, so five runs need at least four exit lines. The run list
    // was read before the log, so lines added in between can only help.
    EXPECT_GE(exits + 1, app.size());

    std::string wdt = root.read("/dev/watchdog");
    // rfind from position 0 is a prefix test: the timeout must be set before the first keep-alive.
    EXPECT_EQ(wdt.rfind("timeout 5\n", 0), 0u);
    std::vector<long long> ka = keepalives(wdt);
    ASSERT_GE(ka.size(), 8u);
    long long worst = 0;
    for (size_t i = 1; i < ka.size(); ++i) worst = std::max(worst, ka[i] - ka[i - 1]);
    // The limit is the 5 seconds set as the timeout, and it is not scaled because that timeout is
    // not either.
    EXPECT_LT(worst, 5000);
    RecordProperty("keepalive_gap_ms", std::to_string(worst));
    printf("largest keep-alive gap over %zu feeds: %lld ms\n", ka.size(), worst);

    // SIGTERM ends the loop; the supervised program keeps running.
    pid_t running = stub_runs(root, "qz_sysmng_TX").back().pid;
    EXPECT_EQ(stop_daemon(), 0);
    EXPECT_NE(log().find("exit:15"), std::string::npos);
    EXPECT_EQ(kill(running, 0), 0);
}

TEST_F(Program, ResumesAPendingUpgradeBeforeTheFirstPass) {
    root.write("/opt/apperr.flag", "");
    root.write("/tmp/firmware/ZEZ_RX.img", "package");
    root.write("/tmp/cfgfs/upgrade.flag", "");  // no script: the flag stays
    install_stub(root, "qz_app_RX");
    install_stub(root, "qz_sysmng_RX");

    start(QZ_UPGRADE_RX_PROGRAM);
    ASSERT_TRUE(wait_runs(root, "qz_app_RX", 1));
    ASSERT_TRUE(wait_runs(root, "qz_sysmng_RX", 1));
    daemon_ = stub_runs(root, "qz_app_RX")[0].ppid;
    EXPECT_EQ(stub_runs(root, "qz_sysmng_RX")[0].ppid, daemon_);
    EXPECT_EQ(stub_runs(root, "qz_app_RX")[0].argc, 1);

    std::string text = log();
    size_t request = text.find("recv app upgrade request!!! ---u8ManualUpgrade:1, szFileName:/tmp/firmware/ZEZ_RX.img");
    size_t fork = text.find("process fork successed");
    // Both must be found first: a missing fork line would be npos, the largest value, and would
    // pass the comparison below. A missing "need to upgrade" line fails its own comparison for the
    // same reason.
    ASSERT_NE(request, std::string::npos);
    ASSERT_NE(fork, std::string::npos);
    EXPECT_LT(text.find("firmware: need to upgrade!!!"), request);
    EXPECT_LT(request, fork);
    EXPECT_TRUE(std::filesystem::exists(root.at("/tmp/cfgfs/upgrade.flag")));
    // No watchdog device: the loop runs unfed.
    EXPECT_NE(root.read("/var/out.txt").find("open /dev/watchdog"), std::string::npos);
    EXPECT_EQ(stop_daemon(), 0);
}
