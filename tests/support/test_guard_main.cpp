// The test guard (test_guard.h): qz_test_guard TMPDIR MARK, started by a
// test process with an exec, the read end of the test's pipe on fd 3 and the
// test's lock on fd 4. It ends what the test with that mark started once the
// pipe's writer (the test) is gone, and what runs of other test processes
// whose test and guard are both gone left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "hostroot/hostroot.h"
#include "lab/pid_signal.h"
#include "support/test_guard.h"

namespace {

namespace fs = std::filesystem;
using qz::test::guard_lock_path;
using qz::test::kOwnerVar;

std::vector<std::string> roots_of(const std::string& tmp, const std::string& mark) {
    std::vector<std::string> roots;
    const std::string prefix = "qzroot-" + mark + "-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec))
        if (e.path().filename().string().starts_with(prefix)) roots.push_back(e.path().string());
    return roots;
}

// Kills every process whose environment holds one of `vars`, pass after
// pass until a pass finds none: a daemon may start a child while it is
// being killed, and a killed process takes a moment to end.
void kill_holders(const std::vector<std::string>& vars) {
    const pid_t self = getpid();
    for (int pass = 0; pass < 100; pass++) {
        int killed = 0;
        DIR* d = opendir("/proc");
        if (d == nullptr) return;
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 1 || pid == self) continue;
            auto ours = [&](pid_t p) {
                for (const std::string& v : vars)
                    if (qz::lab::environ_holds(p, v)) return true;
                return false;
            };
            if (qz::lab::signal_if(static_cast<pid_t>(pid), SIGKILL, ours)) killed++;
        }
        closedir(d);
        if (killed == 0) return;
        usleep(20 * 1000);
    }
}

// What a test process that is gone left: its processes, what its end
// commands undo, then its roots.
void end_run(const std::string& tmp, const std::string& mark, const std::string& commands = "") {
    const std::vector<std::string> roots = roots_of(tmp, mark);
    std::vector<std::string> vars{std::string(kOwnerVar) + "=" + mark};
    for (const std::string& r : roots) vars.push_back("QZ_SYSROOT=" + r);
    kill_holders(vars);
    for (size_t p = 0, e; p < commands.size(); p = e + 1) {
        e = commands.find('\n', p);
        if (e == std::string::npos) e = commands.size();
        const std::string line = commands.substr(p, e - p);
        if (line.empty()) continue;
        [[maybe_unused]] const int rc = std::system(line.c_str());
    }
    for (const std::string& r : roots) {
        // Stand-in daemons started with a cleared environment but their root.
        qz_hostroot_stop_daemons(r);
        std::error_code ec;
        fs::remove_all(r, ec);
    }
}

// The runs whose test and guard are both gone (no one holds their lock):
// a guard killed with its test, or the machine stopped under them.
void sweep(const std::string& tmp, const std::string& own) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("qzroot-") || !name.ends_with(".lock")) continue;
        const std::string mark = name.substr(7, name.size() - 7 - 5);
        if (mark == own) continue;
        const int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            end_run(tmp, mark);
            unlink(e.path().c_str());
        }
        close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: qz_test_guard TMPDIR MARK (the test's pipe on fd 3, its lock on fd 4)\n");
        return 2;
    }
    const std::string tmp = argv[1];
    const std::string mark = argv[2];
    // The end commands' programs hold neither the pipe nor the lock.
    for (int fd : {qz::test::kGuardPipeFd, qz::test::kGuardLockFd}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The test waits for this process; the guard is its child, so no one's
    // child once it has ended: a kill of the test's process tree (ctest's
    // at a time-out) leaves it. This program is single-threaded and freshly
    // started, so the fork is safe.
    const pid_t child = fork();
    if (child != 0) _exit(child > 0 ? 0 : 1);
    // Out of the test's session: neither a terminal's Ctrl-C nor a signal
    // to the test's group stops it before the test has gone.
    setsid();
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) signal(s, SIG_IGN);
    // Holding the test's output open would keep a reader of it (ctest)
    // waiting for the guard.
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    if (null > 2) close(null);
    sweep(tmp, mark);
    // The write end is the test's alone (close-on-exec: programs it starts
    // do not hold it), so the end of the file is the end of the test.
    std::string commands;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(qz::test::kGuardPipeFd, buf, sizeof(buf));
        if (n > 0) commands.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    end_run(tmp, mark, commands);
    unlink(guard_lock_path(tmp, mark).c_str());
    _exit(0);
}
