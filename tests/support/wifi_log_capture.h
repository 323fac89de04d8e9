// Captures the radio module's printf log lines while it lives (module tests).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "wifimodule/util/qz_wifi_log.h"

namespace qz::test {

class WifiLogCapture {
public:
    // echo: also print the lines (set QZ_TEST_LOG to see them when a test fails).
    WifiLogCapture() : echo_(getenv("QZ_TEST_LOG") != nullptr) { qz_wifi_log_set_sink(&sink, this); }
    ~WifiLogCapture() { qz_wifi_log_set_sink(nullptr, nullptr); }
    WifiLogCapture(const WifiLogCapture&) = delete;
    WifiLogCapture& operator=(const WifiLogCapture&) = delete;

    int count(const std::string& text) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string text() {
        std::lock_guard<std::mutex> g(m_);
        std::string all;
        for (const auto& l : lines_) all += l;
        return all;
    }

private:
    static void sink(const char* line, void* user) {
        auto* self = static_cast<WifiLogCapture*>(user);
        std::lock_guard<std::mutex> g(self->m_);
        self->lines_.emplace_back(line);
        if (self->echo_) fputs(line, stderr);
    }
    bool echo_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace qz::test
