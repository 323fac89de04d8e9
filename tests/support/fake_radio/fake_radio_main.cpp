// qz_fake_radio: the fake radio module as a program, for tests that run the
// system manager's pieces in other processes or namespaces.
//   qz_fake_radio [--sta] [--addr A] [--port P] [--error-marker]
// Serves until SIGTERM or SIGINT; prints "listening <addr>:<port>" once ready
// and "frame <cmd> <len>" for every frame received.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/fake_radio/fake_radio.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    QZ_U8 type = DEV_AR9342_AP;
    std::string addr = "127.0.0.1";
    int port = QZ_WIFI_CMD_PORT;
    bool marker = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--sta") == 0) {
            type = DEV_AR9342_STA;
        } else if (strcmp(argv[i], "--addr") == 0 && i + 1 < argc) {
            addr = argv[++i];
        } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--error-marker") == 0) {
            marker = true;
        } else {
            fprintf(stderr, "usage: %s [--sta] [--addr A] [--port P] [--error-marker]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    // Whoever started it may stop reading the frame lines.
    signal(SIGPIPE, SIG_IGN);
    qz::test::FakeRadio radio(type, addr, port);
    if (!radio.listening()) {
        fprintf(stderr, "cannot listen on %s:%d\n", addr.c_str(), port);
        return 1;
    }
    radio.set_error_marker(marker);
    printf("listening %s:%d\n", addr.c_str(), radio.port());
    fflush(stdout);
    size_t shown = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto got = radio.received();
        for (; shown < got.size(); shown++) printf("frame %d %zu\n", got[shown].cmd, got[shown].data.size());
        fflush(stdout);
    }
    return 0;
}
