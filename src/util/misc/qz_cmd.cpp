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

// Starts prog with argv and waits; stdout goes to *out when given. Inherited
// descriptors above 2 are closed in the child, so a tool never holds the
// program's sockets or serial ports.
int spawn_wait(const std::string& prog, const char* const argv[], ChildEnv& env, std::string* out, size_t maxOut,
               const char* what) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipefd[2] = {-1, -1};
    if (out != nullptr) {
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
    if (out != nullptr) close(pipefd[1]);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "cannot run %s, errno = %d", what, rc);
        if (out != nullptr) close(pipefd[0]);
        return -1;
    }
    if (out != nullptr) {
        out->clear();
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipefd[0], buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            size_t room = maxOut > out->size() ? maxOut - out->size() : 0;
            out->append(buf, std::min(room, static_cast<size_t>(n)));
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

int run_shell(const char* szCmd, std::string* out, size_t maxOut) {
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
    return spawn_wait("/bin/sh", argv, env, out, maxOut, szCmd);
}

int run_argv(const char* const argv[], std::string* out, size_t maxOut) {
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
    return spawn_wait(prog, argv, env, out, maxOut, argv[0]);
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
    return run_shell(szCmd, nullptr, 0) < 0 ? -1 : 0;
}

int qz_system_cmd_status(const char* szCmd) {
    return run_shell(szCmd, nullptr, 0);
}

int qz_system_cmd_output(const char* szCmd, std::string* out, size_t maxOut) {
    std::string sink;
    return run_shell(szCmd, out ? out : &sink, out ? maxOut : 0);
}

int qz_run_argv_grep(const char* const argv[], const char* szWord, std::string* out, size_t maxOut) {
    if (szWord == nullptr || out == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // A tool's whole answer is a few lines; past this it is cut, as a
    // pipe's reader would stop.
    constexpr size_t kWhole = 64 * 1024;
    std::string all;
    const int rc = run_argv(argv, &all, kWhole);
    out->clear();
    if (rc < 0 || rc == 127) return rc;
    bool matched = false;
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\n', pos);
        end = end == std::string::npos ? all.size() : end + 1;
        std::string line = all.substr(pos, end - pos);
        if (line.find(szWord) != std::string::npos) {
            matched = true;
            if (line.back() != '\n') line += '\n';  // as grep ends every line it prints
            out->append(line, 0, maxOut > out->size() ? maxOut - out->size() : 0);
        }
        pos = end;
    }
    return matched ? 0 : 1;
}

int qz_run_argv(const char* const argv[]) {
    return run_argv(argv, nullptr, 0);
}

int qz_run_argv_output(const char* const argv[], std::string* out, size_t maxOut) {
    std::string sink;
    return run_argv(argv, out ? out : &sink, out ? maxOut : 0);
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
