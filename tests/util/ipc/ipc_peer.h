// Helpers shared by the IPC tests: a callback that collects datagrams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace qz::test {

class Inbox {
public:
    static int cb(void* data, int len, void* user) {
        auto* self = static_cast<Inbox*>(user);
        std::lock_guard<std::mutex> g(self->m_);
        auto* p = static_cast<const unsigned char*>(data);
        self->got_.emplace_back(p, p + len);
        self->cv_.notify_all();
        return 0;
    }
    // Waits until at least n datagrams came (or the time is up).
    std::vector<std::vector<unsigned char>> wait(size_t n, std::chrono::milliseconds ms = std::chrono::seconds(3)) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, ms, [&] { return got_.size() >= n; });
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::vector<unsigned char>> got_;
};

}  // namespace qz::test
