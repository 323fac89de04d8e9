// A pty pair standing in for a serial line: the code under test opens the
// slave through a link at its device path under the test root; the test
// plays the far end on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/emulation.h"

namespace qz::test {

class PtyPair {
public:
    PtyPair() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        name_ = ttyname(slave_);
    }
    ~PtyPair() {
        close_master();
        close_slave();
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slave_name() const { return name_; }
    int master() const { return master_; }
    // Hangs the line up, as an unplugged adapter does.
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    void close_slave() {
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }

    // Links `at` (a path under the test root) to the slave.
    void link(const std::string& at) const {
        if (symlink(name_.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink " + at);
    }

    void send(const std::string& bytes) const {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
            if (n <= 0) throw std::runtime_error("pty write failed");
            off += static_cast<size_t>(n);
        }
    }

    // What the far end receives within ms (scaled: the unit's threads are
    // slower where its code is), up to n bytes.
    std::string receive(size_t n, int ms) const {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * time_scale();
        while (out.size() < n) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char buf[4096];
            ssize_t got = read(master_, buf, std::min(sizeof(buf), n - out.size()));
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// Polls pred every 10 ms for at most ms (scaled as receive's).
template <typename Pred>
bool wait_until(Pred pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * time_scale();
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qz::test
