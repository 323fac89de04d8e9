// Taking a lab down by its pid files: a recorded pid is signalled only while
// it still names a process of that lab. A pid file outlives its process, and
// on a machine that starts many processes the pid soon names another's (a
// second lab's daemon, or one of the machine's own).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lab/lab_state.h"
#include "support/emulation.h"
#include "support/temp_root.h"

extern char** environ;

namespace {

// How a child is tied to the lab, if at all: the last two name a lab whose
// folder or prefix has the lab's as its start or end.
enum class Tie { None, CommandLine, Environment, OpenFile, NamespacePrefix, NeighbourFolder, NeighbourPrefix };

struct Child {
    pid_t pid = 0;
    bool ignoresTerm = false;
};

// A shell that sleeps: its argv, environment or standard output carry the
// tie. With ignoresTerm it ignores TERM, so only KILL ends it, and says so
// by making the file `ready`.
Child spawn(const std::string& lab, Tie tie, bool ignoresTerm, const std::string& ready = "") {
    std::string script = ignoresTerm ? "trap '' TERM; : > '" + ready + "'; " : "";
    script += "sleep 60 & wait";
    std::vector<std::string> args = {"/bin/sh", "-c", script};
    if (tie == Tie::CommandLine) args.push_back(lab + "/run/x");
    if (tie == Tie::NamespacePrefix) args.push_back("ip netns exec qtlab1-p5");
    if (tie == Tie::NeighbourFolder) args.push_back(lab + "2/run/x");
    if (tie == Tie::NeighbourPrefix) args.push_back("ip netns exec xqtlab1-p5");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    // Ended with the test, however it ends (support/test_guard.h).
    if (const char* owner = getenv("QZ_TEST_OWNER")) env.push_back(std::string("QZ_TEST_OWNER=") + owner);
    if (tie == Tie::Environment) env.push_back("QZ_SYSROOT=" + lab + "/tx");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = tie == Tie::OpenFile ? lab + "/run/holder.fifo" : "/dev/null";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The sleep inherits fd 1 too: kill its group, so nothing is left.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child c;
    c.ignoresTerm = ignoresTerm;
    EXPECT_EQ(posix_spawn(&c.pid, "/bin/sh", &fa, &at, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return c;
}

// True once the child has ended (reaped here); false while it runs.
bool ended(pid_t pid) {
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == pid;
}

void write_pid(const std::string& path, pid_t pid) { std::ofstream(path) << pid << "\n"; }

struct Case {
    const char* name;
    Tie tie;
    bool ignoresTerm;
    bool stopped;
};

TEST(LabPidFiles, OnlyTheLabsOwnProcessesAreEnded) {
    QZ_SKIP_UNDER_EMULATION("pid file descriptors are not modelled by the user-mode emulator");
    qz::test::TempRoot root;
    const std::string lab = root.path() + "/lab";
    ASSERT_EQ(mkdir(lab.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((lab + "/run").c_str(), 0755), 0);
    const Case cases[] = {
        {"stranger", Tie::None, false, false},
        {"command line", Tie::CommandLine, false, true},
        {"environment", Tie::Environment, false, true},
        {"open file", Tie::OpenFile, false, true},
        {"namespace prefix", Tie::NamespacePrefix, false, true},
        {"a neighbour lab's folder", Tie::NeighbourFolder, false, false},
        {"a neighbour lab's prefix", Tie::NeighbourPrefix, false, false},
        {"deaf to TERM", Tie::CommandLine, true, true},
    };
    std::vector<Child> children;
    std::vector<std::string> files;
    const std::string ready = root.path() + "/deaf.ready";
    for (const Case& c : cases) {
        children.push_back(spawn(lab, c.tie, c.ignoresTerm, ready));
        files.push_back(lab + "/run/" + std::to_string(files.size()) + ".pid");
        write_pid(files.back(), children.back().pid);
    }
    // A pid file whose process has ended and been reaped.
    Child gone = spawn(lab, Tie::CommandLine, false);
    kill(-gone.pid, SIGKILL);
    waitpid(gone.pid, nullptr, 0);
    files.push_back(lab + "/run/gone.pid");
    write_pid(files.back(), gone.pid);
    files.push_back(lab + "/run/missing.pid");
    while (access(ready.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_TRUE(qz::lab::stop_pidfiles(lab, "qtlab1", files, 500));

    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(ended(children[i].pid), cases[i].stopped) << cases[i].name;
        kill(-children[i].pid, SIGKILL);
        waitpid(children[i].pid, nullptr, 0);
    }
    for (const std::string& f : files) EXPECT_NE(access(f.c_str(), F_OK), 0) << f << " left behind";
}

}  // namespace
