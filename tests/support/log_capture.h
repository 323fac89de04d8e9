// Captures what a test's code logs, to assert on messages and on what must
// never appear (passwords).
#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace qz::test {

// Collects the messages logged under one logger while it lives; with
// everything=true it also lowers that logger to TRACE meanwhile, so nothing
// (a password at any level) slips past the capture.
class LogCapture {
public:
    // logger "" captures every logger (the root logger).
    explicit LogCapture(const char* logger = "", bool everything = false)
        : logger_(*logger ? log4cplus::Logger::getInstance(logger) : log4cplus::Logger::getRoot()),
          sink_(new Sink), ptr_(sink_), level_(logger_.getLogLevel()), everything_(everything) {
        logger_.addAppender(ptr_);
        if (everything_) logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    }
    ~LogCapture() {
        if (everything_) logger_.setLogLevel(level_);
        logger_.removeAppender(ptr_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    int count(const std::string& text) {
        std::lock_guard<std::mutex> g(sink_->m);
        int n = 0;
        for (const auto& l : sink_->lines) n += l.find(text) != std::string::npos;
        return n;
    }
    // When each message holding text was logged, in order.
    std::vector<std::chrono::steady_clock::time_point> times(const std::string& text) {
        std::lock_guard<std::mutex> g(sink_->m);
        std::vector<std::chrono::steady_clock::time_point> at;
        for (size_t i = 0; i < sink_->lines.size(); ++i)
            if (sink_->lines[i].find(text) != std::string::npos) at.push_back(sink_->at[i]);
        return at;
    }
    // All captured messages, one a line.
    std::string text() {
        std::lock_guard<std::mutex> g(sink_->m);
        std::string all;
        for (const auto& l : sink_->lines) all += l + "\n";
        return all;
    }

private:
    struct Sink : log4cplus::Appender {
        ~Sink() override { destructorImpl(); }
        void close() override {}
        void append(const log4cplus::spi::InternalLoggingEvent& ev) override {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(ev.getMessage());
            at.push_back(std::chrono::steady_clock::now());
        }
        std::mutex m;
        std::vector<std::string> lines;
        std::vector<std::chrono::steady_clock::time_point> at;
    };
    log4cplus::Logger logger_;
    Sink* sink_;
    log4cplus::SharedAppenderPtr ptr_;
    log4cplus::LogLevel level_;
    bool everything_;
};

}  // namespace qz::test
