// A lossy hop for the media transfer benchmark: forwards every datagram it
// receives, dropping a given fraction at random, from a socket bound to the
// transmitter's address (so the receiver still sees its transmitter).
//   udp_trace_relay <listen port> <source ip> <to ip> <to port> <drop fraction>
// Ends one second after the stream stops (or on SIGTERM) and prints its counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: udp_trace_relay <listen port> <source ip> <to ip> <to port> <drop>\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int in = socket(AF_INET, SOCK_DGRAM, 0);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    setsockopt(out, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, argv[2], &src.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(argv[4])));
    inet_pton(AF_INET, argv[3], &to.sin_addr);
    if (bind(in, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        bind(out, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
        perror("bind");
        return 1;
    }
    timeval tv{0, 200000};
    setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const double drop = atof(argv[5]);
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    unsigned long long got = 0, dropped = 0;
    char buf[2048];
    printf("ready\n");
    fflush(stdout);
    int idle = 0;
    while (!g_stop && !(got > 0 && idle >= 5)) {
        ssize_t n = recv(in, buf, sizeof(buf), 0);
        if (n <= 0) {
            idle++;
            continue;
        }
        idle = 0;
        got++;
        if (u(rng) < drop) {
            dropped++;
            continue;
        }
        sendto(out, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    printf("relay got=%llu dropped=%llu\n", got, dropped);
    return 0;
}
