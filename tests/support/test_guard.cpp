#include "support/test_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "hostroot/hostroot.h"
#include "lab/pid_signal.h"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

constexpr char kOwnerVar[] = "QZ_TEST_OWNER";

struct Guard {
    std::string mark;
    std::string tmp;
    int fd = -1;  // the write end of the pipe the guard reads
};

std::string lock_path(const std::string& tmp, const std::string& mark) { return tmp + "/qzroot-" + mark + ".lock"; }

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

[[noreturn]] void guard_main(int watch, const Guard& g) {
    // Out of the test's session: neither a terminal's Ctrl-C nor a signal
    // to the test's group stops it before the test has gone.
    setsid();
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) signal(s, SIG_IGN);
    // Holding the test's output open would keep a reader of it (ctest)
    // waiting for the guard.
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    if (null > 2) close(null);
    sweep(g.tmp, g.mark);
    // The write end is the test's alone (close-on-exec: programs it starts
    // do not hold it), so the end of the file is the end of the test.
    std::string commands;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(watch, buf, sizeof(buf));
        if (n > 0) commands.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    end_run(g.tmp, g.mark, commands);
    unlink(lock_path(g.tmp, g.mark).c_str());
    _exit(0);
}

// Runs while the test process is still single-threaded (a static
// initialiser): the guard is forked without an exec.
Guard start() {
    Guard g;
    const char* tmp = getenv("TMPDIR");
    g.tmp = tmp && *tmp ? tmp : "/tmp";
    std::random_device rd;
    char mark[48];
    snprintf(mark, sizeof(mark), "%ld.%08x", static_cast<long>(getpid()), static_cast<unsigned>(rd()));
    g.mark = mark;
    setenv(kOwnerVar, mark, 1);

    // The lock appears under its name already held: a sweeping guard never
    // sees it free while this test runs.
    const std::string lock = lock_path(g.tmp, g.mark);
    const std::string fresh = lock + ".new";
    const int lfd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lfd < 0 || flock(lfd, LOCK_EX) != 0 || rename(fresh.c_str(), lock.c_str()) != 0) {
        fprintf(stderr, "test guard: no lock file %s (errno %d): nothing ends with this test\n", lock.c_str(), errno);
        return g;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return g;
    const pid_t child = fork();
    if (child == 0) {
        close(p[1]);
        // A grandchild of the test: no one's child there, so a kill of the
        // test's process tree (ctest's at a time-out) leaves it.
        if (fork() != 0) _exit(0);
        guard_main(p[0], g);
    }
    close(p[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    // p[1] and the lock stay open as long as the test runs.
    g.fd = p[1];
    return g;
}

const Guard& guard() {
    static const Guard g = start();
    return g;
}

}  // namespace

const std::string& owner_mark() { return guard().mark; }
const std::string& guard_tmp_dir() { return guard().tmp; }

void die_with_test(pid_t test) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != test) _exit(1);
}

void at_test_end(const std::string& command) {
    if (guard().fd < 0 || command.find('\n') != std::string::npos) return;
    // One write of at most a pipe's atomic size: lines of two threads never mix.
    const std::string line = command + "\n";
    if (line.size() > PIPE_BUF || write(guard().fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fprintf(stderr, "test guard: cannot take \"%s\"\n", command.c_str());
}

}  // namespace qz::test

// Every test links this (cmake/qz.cmake asks the linker for it), so the
// guard starts in every test process, before main.
extern "C" {
extern const int qz_test_guard_anchor;
const int qz_test_guard_anchor = (qz::test::guard(), 1);
}
