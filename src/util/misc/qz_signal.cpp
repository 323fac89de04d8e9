#include "util/misc/qz_signal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

std::atomic<std::atomic<QZ_U8>*> s_pu8Exit{nullptr};

void sigint(int signum) {
    if (std::atomic<QZ_U8>* flag = s_pu8Exit.load()) flag->store(1);
    // One write(2): the only output a signal handler may make.
    char buf[256];
    int n = snprintf(buf, sizeof(buf), "[%s, %s, %d]exit:%d\n", __FILE__, "sigint", __LINE__, signum);
    if (n > 0) (void)!write(STDOUT_FILENO, buf, static_cast<size_t>(n));
}

}  // namespace

void qz_signal_exit_init(std::atomic<QZ_U8>* pu8Exit) {
    s_pu8Exit.store(pu8Exit);
    struct sigaction sa {};
    sa.sa_handler = sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
