// Signals for processes that are not the caller's unreaped children: pids
// read from files or /proc, whose process may have ended and been reaped
// by its parent. On a busy machine pids come round within seconds, and a
// signal on trust reaches whatever holds the pid by then.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qz::lab {

// Through the system calls: not every C library of the trees declares them.
inline int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
inline int pidfd_send_signal(int fd, int sig, siginfo_t* info, unsigned flags) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, info, flags));
}

// Signals a process only while `ours` holds for it. The pid file descriptor
// is taken first and the check made after: if the pid was given to another
// process before the descriptor was taken, the check sees that process and
// fails; a process that ends after the check keeps the descriptor, and the
// signal goes nowhere. A pid is never signalled on trust.
template <class Pred>
bool signal_if(pid_t pid, int sig, Pred ours) {
    if (pid <= 0) return false;
    const int fd = pidfd_open(pid, 0);
    if (fd < 0) return false;
    const bool sent = ours(pid) && pidfd_send_signal(fd, sig, nullptr, 0) == 0;
    close(fd);
    return sent;
}

// Whether the process's environment holds `var` ("NAME=value"), whole or,
// with `prefix`, as the start of a variable: how a lab tells the processes
// it started for a root from others holding a recycled pid.
inline bool environ_holds(pid_t pid, std::string_view var, bool prefix = false) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t p = 0; p < env.size();) {
        size_t e = env.find('\0', p);
        if (e == std::string::npos) e = env.size();
        const std::string_view v(env.data() + p, e - p);
        if (prefix ? v.starts_with(var) : v == var) return true;
        p = e + 1;
    }
    return false;
}

}  // namespace qz::lab
