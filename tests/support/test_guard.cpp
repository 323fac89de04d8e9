#include "support/test_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace qz::test {
namespace {

struct Guard {
    std::string mark;
    std::string tmp;
    int fd = -1;  // the write end of the pipe the guard reads
};

// `fd` moved to a number of at least `min` (close-on-exec), so that the
// spawn's moves to the guard's fixed numbers never overwrite one another.
int at_least(int fd, int min) {
    if (fd >= min) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, min);
    if (moved >= 0) close(fd);
    return moved;  // -1: `fd` stays as it was
}

// Starts the guard program with the pipe's read end and the lock on its
// fixed numbers; the spawn runs no library code between its fork and the
// exec. The first process of the guard ends at once (its child is the
// guard), and this waits for it.
bool spawn_guard(const Guard& g, int watch, int lock) {
    const int min = std::max(kGuardPipeFd, kGuardLockFd) + 1;
    const char* argv[] = {QZ_TEST_GUARD_PROGRAM, g.tmp.c_str(), g.mark.c_str(), nullptr};
    int rc = EMFILE;
    int status = 0;
    const int moved = at_least(lock, min);
    if (moved >= 0) lock = moved;
    watch = at_least(watch, min);
    if (moved >= 0 && watch >= min) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, watch, kGuardPipeFd);
        posix_spawn_file_actions_adddup2(&fa, lock, kGuardLockFd);
        pid_t pid = -1;
        rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc == 0 && waitpid(pid, &status, 0) != pid) status = -1;
    }
    if (watch >= 0) close(watch);
    if (rc != 0 || status != 0) {
        fprintf(stderr, "test guard: cannot start %s (%s): nothing ends with this test\n", argv[0],
                rc != 0 ? strerror(rc) : "it failed");
        return false;
    }
    return true;
}

// Runs in a static initialiser, where other units' initialisers or a
// sanitizer's runtime may already run threads: the guard is started with
// an exec, never forked alone.
Guard start() {
    Guard g;
    const char* tmp = getenv("TMPDIR");
    g.tmp = tmp && *tmp ? tmp : "/tmp";
    std::random_device rd;
    char mark[48];
    snprintf(mark, sizeof(mark), "%ld.%08x", static_cast<long>(getpid()), static_cast<unsigned>(rd()));
    g.mark = mark;

    // The lock appears under its name already held: a sweeping guard never
    // sees it free while this test runs.
    const std::string lock = guard_lock_path(g.tmp, g.mark);
    const std::string fresh = lock + ".new";
    int lfd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int p[2];
    if (lfd < 0 || flock(lfd, LOCK_EX) != 0 || rename(fresh.c_str(), lock.c_str()) != 0) {
        fprintf(stderr, "test guard: no lock file %s (errno %d): nothing ends with this test\n", lock.c_str(), errno);
    } else if (pipe2(p, O_CLOEXEC) == 0) {
        // Before the mark is set: the guard carries none.
        if (spawn_guard(g, p[0], lfd))
            g.fd = p[1];  // it and the lock stay open as long as the test runs
        else
            close(p[1]);
    }
    setenv(kOwnerVar, mark, 1);
    return g;
}

const Guard& guard() {
    static const Guard g = start();
    return g;
}

}  // namespace

const std::string& owner_mark() { return guard().mark; }
const std::string& guard_tmp_dir() { return guard().tmp; }

std::string make_guarded_dir() {
    std::string tmpl = guard_tmp_dir() + "/qzroot-" + owner_mark() + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + guard_tmp_dir());
    return tmpl;
}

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
