// Helpers shared by the IPC tests: a callback that collects datagrams and a
// capture of the "util.ipc" log lines.
#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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

// Collects the messages logged under one logger while it lives.
class LogCapture {
public:
    explicit LogCapture(const char* logger)
        : logger_(log4cplus::Logger::getInstance(logger)), sink_(new Sink), ptr_(sink_) {
        logger_.addAppender(ptr_);
    }
    ~LogCapture() { logger_.removeAppender(ptr_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    int count(const std::string& text) {
        std::lock_guard<std::mutex> g(sink_->m);
        int n = 0;
        for (const auto& l : sink_->lines) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    struct Sink : log4cplus::Appender {
        ~Sink() override { destructorImpl(); }
        void close() override {}
        void append(const log4cplus::spi::InternalLoggingEvent& ev) override {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(ev.getMessage());
        }
        std::mutex m;
        std::vector<std::string> lines;
    };
    log4cplus::Logger logger_;
    Sink* sink_;
    log4cplus::SharedAppenderPtr ptr_;
};

}  // namespace qz::test
