// Hosts that hold a listener's places or flood it, each thread from an
// address of its own (local in the test's namespace): it connects, sends its greeting,
// sends its trickle at every tick the test gives, and connects again at
// once whenever the unit closes or resets the connection (or, flooding,
// closes it itself right after connecting).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/qz_types.h"

namespace sysmng_test {

class Squatters {
public:
    struct Options {
        std::vector<std::string> from;  // one address per group of threads
        int perAddress = 1;
        int port = 0;
        std::vector<QZ_U8> greeting;    // sent once per connection
        std::vector<QZ_U8> trickle;     // sent at every tick
        bool hold = true;               // false: close right after connecting
    };

    explicit Squatters(Options o) : o_(std::move(o)) {
        for (const std::string& a : o_.from)
            for (int i = 0; i < o_.perAddress; i++) threads_.emplace_back([this, a] { run(a); });
    }
    ~Squatters() { stop(); }
    Squatters(const Squatters&) = delete;
    Squatters& operator=(const Squatters&) = delete;

    void stop() {
        run_ = false;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // Every held connection sends its trickle once.
    void tick() { ticks_++; }
    // Connections made, and connections the unit ended.
    long connects() const { return connects_.load(); }
    long ended() const { return ended_.load(); }
    // Connections open now.
    int open() const { return open_.load(); }

private:
    int connect_once(const std::string& from) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        sockaddr_in d{};
        d.sin_family = AF_INET;
        d.sin_port = htons(static_cast<uint16_t>(o_.port));
        d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&d), sizeof(d)) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    void send_all(int s, const std::vector<QZ_U8>& b) {
        if (!b.empty()) ::send(s, b.data(), b.size(), MSG_NOSIGNAL);
    }
    void run(const std::string& from) {
        while (run_) {
            int s = connect_once(from);
            if (s < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            connects_++;
            send_all(s, o_.greeting);
            if (!o_.hold) {
                close(s);
                continue;
            }
            open_++;
            long seen = ticks_.load();
            while (run_) {
                if (ticks_.load() != seen) {
                    seen = ticks_.load();
                    send_all(s, o_.trickle);
                }
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                char b[4096];
                if (recv(s, b, sizeof(b), 0) <= 0) {
                    ended_++;
                    break;
                }
            }
            open_--;
            close(s);
        }
    }

    Options o_;
    std::atomic<bool> run_{true};
    std::atomic<long> ticks_{0};
    std::atomic<long> connects_{0};
    std::atomic<long> ended_{0};
    std::atomic<int> open_{0};
    std::vector<std::thread> threads_;
};

}  // namespace sysmng_test
