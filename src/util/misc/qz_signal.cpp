/*
 * Turns termination signals into a flag that the main loop polls, and writes a ready-made line to
 * standard output. The flag pointer and the lines are stored before the handlers are installed, so
 * the handler only loads, stores and writes.
 */
#include "util/misc/qz_signal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

std::atomic<std::atomic<QZ_U8>*> s_pu8Exit{nullptr};

// The handler's lines, made before any signal can arrive: formatting is
// not safe inside a handler, one write(2) is.
const int kSignals[] = {SIGINT, SIGQUIT, SIGTERM};
// Entry i of both arrays belongs to kSignals[i].
char s_aLines[3][256];
int s_aLens[3];

void sigint(int signum) {
    if (std::atomic<QZ_U8>* flag = s_pu8Exit.load()) flag->store(1);
    for (int i = 0; i < 3; i++)
        if (kSignals[i] == signum && s_aLens[i] > 0)
            (void)!write(STDOUT_FILENO, s_aLines[i], static_cast<size_t>(s_aLens[i]));
}

}  // namespace

void qz_signal_exit_init(std::atomic<QZ_U8>* pu8Exit) {
    s_pu8Exit.store(pu8Exit);
    for (int i = 0; i < 3; i++) {
        const int n = snprintf(s_aLines[i], sizeof(s_aLines[i]), "[%s, %s, %d]exit:%d\n", __FILE__, "sigint",
                               __LINE__, kSignals[i]);
        // A line that did not fit gets length 0, and the handler skips it.
        s_aLens[i] = n > 0 && n < static_cast<int>(sizeof(s_aLines[i])) ? n : 0;
    }
    // Zeroed flags leave SA_RESTART off, so a blocking read can end with EINTR and let the loop
    // see the flag.
    struct sigaction sa {};
    sa.sa_handler = sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
