// The module client against the fake module as a separate program at
// 127.0.0.1:11112, in a private network namespace: the link comes up, is
// declared lost when the module dies, and comes back when it restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netcfg_harness.h"
#include "support/netns.h"

using namespace netcfg_test;

namespace {

const bool g_private_net = qz::test::enter_private_netns();

// The fake module program; returns once it listens.
struct ModuleProcess {
    pid_t pid = -1;
    bool start() {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {QZ_FAKE_RADIO, "--addr", "127.0.0.1", "--port", "11112"};
        if (kModuleType == DEV_AR9342_STA) args.push_back("--sta");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid = -1;
            return false;
        }
        // The first line says it listens.
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        return line.rfind("listening", 0) == 0;
    }
    // The signal that ended it (SIGKILL when it was still serving).
    int kill_now() {
        if (pid <= 0) return 0;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    ~ModuleProcess() { kill_now(); }
};

}  // namespace

TEST(NetcfgNetns, LinkUpLostWhenTheModuleDiesBackWhenItRestarts) {
    if (!g_private_net) GTEST_SKIP() << "needs root for a private network namespace";
    Owner owner;
    qz_netinfo_t* info = qz_netcfg_init(Owner::cb, &owner);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info[0].u16DstPort, 11112);
    ModuleProcess module;
    ASSERT_TRUE(module.start());
    Link link;
    ASSERT_TRUE(link.start(info, info[0].u16DstPort));
    EXPECT_TRUE(eventually([] { return connect_state() == 2; }, 3000));
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 1, 3000 * qz::test::time_scale()));

    ASSERT_EQ(module.kill_now(), SIGKILL) << "the module served until killed";
    const QZ_U64 t0 = qz_gettimeofsystem();
    EXPECT_TRUE(eventually([] { return connect_state() == 0; }, 4000));
    // At the latest after the 3 s link time-out, later on a loaded machine;
    // a dead module that nothing notices is never lost.
    EXPECT_LE(qz_gettimeofsystem() - t0, 10000u);

    ASSERT_TRUE(module.start());
    EXPECT_TRUE(eventually([] { return connect_state() == 2; }, 4000));
    EXPECT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 2, 3000 * qz::test::time_scale())) << "asked again";
    EXPECT_EQ(module.kill_now(), SIGKILL);
    link.stop();
    qz_netcfg_uninit();
}
