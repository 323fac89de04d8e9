#include "util/misc/qz_cmd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

extern char** environ;

namespace {

const char* const kLog = "util.misc";

// Environment of a child: ours, with PATH replaced by the closed one.
class ChildEnv {
public:
    ChildEnv() {
        std::string path = qz_cmd_path();
        for (char** e = environ; e && *e; ++e) {
            if (!path.empty() && (strncmp(*e, "PATH=", 5) == 0 || strncmp(*e, "QZ_SYSROOT=", 11) == 0)) continue;
            store_.emplace_back(*e);
        }
        // Stand-in tools keep their state and call log under the same root.
        if (!path.empty()) {
            store_.push_back("PATH=" + path);
            store_.push_back("QZ_SYSROOT=" + qz_sysroot());
        }
        for (auto& s : store_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    char* const* get() { return ptrs_.data(); }
    std::string path() const {
        for (const auto& s : store_)
            if (s.rfind("PATH=", 0) == 0) return s.substr(5);
        return std::string();
    }

private:
    std::vector<std::string> store_;
    std::vector<char*> ptrs_;
};

bool is_executable(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// Finds argv[0] the way a shell would, but only in the child's PATH.
std::string resolve(const char* name, const std::string& path) {
    if (strchr(name, '/') != nullptr) return qz_path(name);
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string cand = dir + "/" + name;
            if (is_executable(cand)) return cand;
        }
        start = end + 1;
    }
    return std::string();
}

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Where a child's standard output goes, piece by piece as it is read.
using OutSink = std::function<void(const char*, size_t)>;

// A sink that keeps at most maxOut bytes in *out (the rest is read and dropped).
OutSink keep_up_to(std::string* out, size_t maxOut) {
    out->clear();
    return [out, maxOut](const char* p, size_t n) {
        const size_t room = maxOut > out->size() ? maxOut - out->size() : 0;
        out->append(p, std::min(room, n));
    };
}

// "grep WORD" over a stream: keeps the lines that hold the word, each with
// its newline, at most maxOut bytes of them. Of the line being read only
// what could still be kept is held, and its last bytes to find a word split
// over two reads, so a long output or line costs no more memory than that.
class LineGrep {
public:
    LineGrep(const char* word, std::string* out, size_t maxOut) : word_(word), out_(out), max_(maxOut) {
        out_->clear();
    }
    void feed(const char* p, size_t n) {
        while (n > 0) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', n));
            const size_t piece = nl != nullptr ? static_cast<size_t>(nl - p) : n;
            take(p, piece);
            if (nl == nullptr) return;
            end_line();
            p += piece + 1;
            n -= piece + 1;
        }
    }
    // The last line, when the output does not end with a newline.
    void finish() {
        if (inLine_) end_line();
    }
    bool matched() const { return matched_; }

private:
    void take(const char* p, size_t n) {
        inLine_ = true;
        const size_t room = max_ > out_->size() ? max_ - out_->size() : 0;
        if (head_.size() < room) head_.append(p, std::min(n, room - head_.size()));
        if (hit_) return;
        tail_.append(p, n);
        hit_ = tail_.find(word_) != std::string::npos;
        if (tail_.size() >= word_.size()) tail_.erase(0, tail_.size() - (word_.empty() ? 0 : word_.size() - 1));
    }
    void end_line() {
        if (hit_ || word_.empty()) {
            matched_ = true;
            head_ += '\n';  // as grep ends every line it prints
            const size_t room = max_ > out_->size() ? max_ - out_->size() : 0;
            out_->append(head_, 0, room);
        }
        head_.clear();
        tail_.clear();
        hit_ = false;
        inLine_ = false;
    }

    const std::string word_;
    std::string* out_;
    size_t max_;
    std::string head_;
    std::string tail_;
    bool hit_ = false;
    bool inLine_ = false;
    bool matched_ = false;
};

// Starts prog with argv and waits; stdout goes to sink when given, read to
// its end. Inherited descriptors above 2 are closed in the child, so a tool
// never holds the program's sockets or serial ports.
int spawn_wait(const std::string& prog, const char* const argv[], ChildEnv& env, const OutSink& sink,
               const char* what) {
    const bool out = static_cast<bool>(sink);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipefd[2] = {-1, -1};
    if (out) {
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "pipe failure, errno = %d", errno);
            posix_spawn_file_actions_destroy(&fa);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, const_cast<char* const*>(argv), env.get());
    posix_spawn_file_actions_destroy(&fa);
    if (out) close(pipefd[1]);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "cannot run %s, errno = %d", what, rc);
        if (out) close(pipefd[0]);
        return -1;
    }
    if (out) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipefd[0], buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sink(buf, static_cast<size_t>(n));
        }
        close(pipefd[0]);
    }
    int st = 0;
    pid_t w;
    do {
        w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "wait failure for %s, errno = %d", what, errno);
        return -1;
    }
    int status = decode_status(st);
    if (status != 0) QZ_LOG(kLog, QZ_LOG_WARN, "%s ended with status %d", what, status);
    return status;
}

int run_shell(const char* szCmd, const OutSink& sink) {
    if (szCmd == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "%s", szCmd);
    // Stand-ins keep their state under the root: with a refused one they
    // would write into the machine's own folders.
    if (qz_sysroot_check() != 0) return -1;
    ChildEnv env;
    const char* argv[] = {"sh", "-c", szCmd, nullptr};
    return spawn_wait("/bin/sh", argv, env, sink, szCmd);
}

int run_argv(const char* const argv[], const OutSink& sink) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    if (qz_sysroot_check() != 0) return -1;
    ChildEnv env;
    std::string prog = resolve(argv[0], env.path());
    if (prog.empty() || !is_executable(prog)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s: not found", argv[0]);
        return 127;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "%s", prog.c_str());
    return spawn_wait(prog, argv, env, sink, argv[0]);
}

}  // namespace

std::string qz_cmd_path(void) {
#ifdef QZ_HOST_BUILD
    const char* sim = getenv("QZ_SIM_BIN");
    std::string p = (sim && *sim) ? sim : QZ_SIM_BIN_DIR;
    const std::string& root = qz_sysroot();
    if (!root.empty()) p += ":" + root + "/bin";
    return p;
#else
    return std::string();
#endif
}

int qz_system_cmd(const char* szCmd) {
    return run_shell(szCmd, nullptr) < 0 ? -1 : 0;
}

int qz_system_cmd_status(const char* szCmd) {
    return run_shell(szCmd, nullptr);
}

int qz_system_cmd_output(const char* szCmd, std::string* out, size_t maxOut) {
    std::string sink;
    return run_shell(szCmd, out ? keep_up_to(out, maxOut) : keep_up_to(&sink, 0));
}

int qz_run_argv_grep(const char* const argv[], const char* szWord, std::string* out, size_t maxOut) {
    if (szWord == nullptr || out == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // The whole output is read, as grep reads all of a pipe: a matching
    // line may come after any amount of other output.
    LineGrep grep(szWord, out, maxOut);
    const int rc = run_argv(argv, [&grep](const char* p, size_t n) { grep.feed(p, n); });
    if (rc < 0 || rc == 127) {
        out->clear();
        return rc;
    }
    grep.finish();
    return grep.matched() ? 0 : 1;
}

int qz_run_argv(const char* const argv[]) {
    return run_argv(argv, nullptr);
}

int qz_run_argv_output(const char* const argv[], std::string* out, size_t maxOut) {
    std::string sink;
    return run_argv(argv, out ? keep_up_to(out, maxOut) : keep_up_to(&sink, 0));
}

int qz_spawn_argv(const char* const argv[]) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    if (qz_sysroot_check() != 0) return -1;
    ChildEnv env;
    std::string prog = resolve(argv[0], env.path());
    if (prog.empty() || !is_executable(prog)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s: not found", argv[0]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, const_cast<char* const*>(argv), env.get());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "cannot run %s, errno = %d", argv[0], rc);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "%s started, pid %d", prog.c_str(), static_cast<int>(pid));
    return static_cast<int>(pid);
}

int qz_stop_pid(int nPid, int nWaitMs) {
    if (nPid <= 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad pid %d", nPid);
        return -1;
    }
    int st = 0;
    // Already gone: just reap it.
    pid_t w = waitpid(nPid, &st, WNOHANG);
    if (w == nPid) return 0;
    if (w < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pid %d is not our child, errno = %d", nPid, errno);
        return -1;
    }
    kill(nPid, SIGTERM);
    for (int waited = 0; waited < nWaitMs; waited += 10) {
        if (waitpid(nPid, &st, WNOHANG) == nPid) return 0;
        usleep(10 * 1000);
    }
    QZ_LOG(kLog, QZ_LOG_WARN, "pid %d ignored SIGTERM, killing it", nPid);
    kill(nPid, SIGKILL);
    do {
        w = waitpid(nPid, &st, 0);
    } while (w < 0 && errno == EINTR);
    return 0;
}
