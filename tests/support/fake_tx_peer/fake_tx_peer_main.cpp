// A transmitter's peer-link server for whole-unit runs:
//   qz_fake_tx_peer [--addr A] [--port P] [--refuse-login] [--silent]
// prints "listening A:P", then "msg <number> <length>" for each message the
// receiver sends; ends on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/fake_tx_peer/fake_tx_peer.h"

namespace {
// The handler only sets a flag of this type, which is allowed in a signal handler; the loop in
// main does the rest.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

// Returns 2 for an unknown option or one lacking its value, 1 when it cannot listen, and 0 after a
// signal.
int main(int argc, char** argv) {
    std::string addr = "192.168.218.10";
    int port = QZ_NETCOMM_PEER_PORT;
    qz::test::TxLogin login;
    bool silent = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--addr") == 0 && i + 1 < argc) {
            addr = argv[++i];
        } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            // Text that is not a number gives 0, so the kernel picks the port; the line printed
            // below shows the real one.
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--refuse-login") == 0) {
            login.suc = 1;
        } else if (strcmp(argv[i], "--silent") == 0) {
            silent = true;
        } else {
            fprintf(stderr, "usage: %s [--addr A] [--port P] [--refuse-login] [--silent]\n", argv[0]);
            return 2;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    qz_vxr_msg_init(EM_MODULE_MANAGER);

    qz::test::FakeTxPeer tx;
    // Set before start(), so that even the first login meets the chosen behaviour.
    tx.set_login(login);
    tx.set_silent(silent);
    if (!tx.start(addr, port)) {
        fprintf(stderr, "cannot listen on %s:%d\n", addr.c_str(), port);
        return 1;
    }
    printf("listening %s:%d\n", addr.c_str(), tx.port());
    // Output to a pipe is buffered, so without the flush a script waiting for this line would not
    // see it yet.
    fflush(stdout);
    size_t shown = 0;
    while (!g_stop) {
        usleep(100 * 1000);
        std::vector<qz::test::TxSeen> all;
        // received() takes one number at a time, so the range is gathered anew each round and
        // sorted by arrival. Numbers outside the range are recorded by the peer but not printed.
        for (int no = VXR_NET_SET_CHANNEL; no <= VXR_NET_SET_VIDEOINFO; no++) {
            auto v = tx.received(static_cast<QZ_U16>(no));
            all.insert(all.end(), v.begin(), v.end());
        }
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
        for (; shown < all.size(); shown++) printf("msg %u %zu\n", all[shown].no, all[shown].payload.size());
        fflush(stdout);
    }
    tx.stop();
    return 0;
}
