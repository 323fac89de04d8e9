// The synthetic frame trace shared by the media transfer benchmark tools:
// 60 fps, a key frame of about 300 KB every 60 frames, P frames sized for a
// target bit rate. Every frame starts with a 4-byte start code, a NAL header
// and a stamp (frame index and the monotonic time it was handed over, as hex
// text so no start code can hide in it), then a pattern that tells a frame
// with a hole from a whole one. No byte after the start code is zero.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/task_cpu.h"

namespace qzbench {

constexpr int kFps = 60;
constexpr int kGop = 60;
constexpr size_t kKeyBytes = 300000;
constexpr size_t kStampAt = 5;
constexpr size_t kStampLen = 24;  // 8 hex index + 16 hex time
constexpr size_t kHeadLen = kStampAt + kStampLen;

inline uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline size_t frame_size(uint32_t index, double mbps) {
    if (index % kGop == 0) return kKeyBytes;
    double pBits = (mbps * 1e6 - kKeyBytes * 8.0 * kFps / kGop) / (kFps - kFps / kGop);
    return std::max<size_t>(kHeadLen + 16, static_cast<size_t>(pBits / 8));
}

// The pattern of frame index at byte off is ((index * 7 + off) % 255) + 1;
// one table lets both ends fill and compare it with memcpy and memcmp, so
// the trace itself costs next to nothing beside the transport.
inline const uint8_t* pattern_from(uint32_t index) {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(255 + kKeyBytes + 4096);
        for (size_t j = 0; j < t.size(); j++) t[j] = static_cast<uint8_t>(j % 255 + 1);
        return t;
    }();
    return table.data() + (index * 7u) % 255u;
}

// Fills buf (frame_size bytes) for frame index; the stamp is written apart.
inline void make_frame(std::vector<uint8_t>& buf, uint32_t index, double mbps) {
    buf.resize(frame_size(index, mbps));
    const uint8_t sc[5] = {0, 0, 0, 1, static_cast<uint8_t>(index % kGop == 0 ? 0x65 : 0x41)};
    memcpy(buf.data(), sc, sizeof(sc));
    memcpy(buf.data() + kHeadLen, pattern_from(index) + kHeadLen, buf.size() - kHeadLen);
}

inline void stamp(uint8_t* frame, uint32_t index, uint64_t t) {
    char s[kStampLen + 1];
    snprintf(s, sizeof(s), "%08x%016llx", index, static_cast<unsigned long long>(t));
    memcpy(frame + kStampAt, s, kStampLen);
}

// false when the frame is not the one its stamp names, byte for byte.
inline bool check_frame(const uint8_t* d, size_t n, double mbps, uint32_t* index, uint64_t* t) {
    if (n < kHeadLen) return false;
    char s[kStampLen + 1] = {};
    memcpy(s, d + kStampAt, kStampLen);
    char idx[9] = {};
    memcpy(idx, s, 8);
    *index = static_cast<uint32_t>(strtoul(idx, nullptr, 16));
    *t = strtoull(s + 8, nullptr, 16);
    if (n != frame_size(*index, mbps)) return false;
    return memcmp(d + kHeadLen, pattern_from(*index) + kHeadLen, n - kHeadLen) == 0;
}

struct Latency {
    std::vector<double> us;
    void add(double v) { us.push_back(v); }
    std::string text(const char* name) {
        if (us.empty()) return std::string(name) + "_n=0";
        std::sort(us.begin(), us.end());
        auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
        char b[200];
        snprintf(b, sizeof(b), "%s_n=%zu %s_p50_us=%.0f %s_p99_us=%.0f %s_max_us=%.0f", name, us.size(), name, at(0.5),
                 name, at(0.99), name, us.back());
        return b;
    }
};

// CPU seconds per thread name of this process (threads of one name
// summed).
inline std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> m;
    for (const auto& [tid, t] : task_cpu()) m[t.name] += t.seconds;
    return m;
}

inline std::string cpu_text(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
    std::string s;
    double total = 0;
    for (const auto& [name, v] : b) {
        double d = v - (a.count(name) ? a.at(name) : 0.0);
        total += d;
        std::string n = name;
        std::replace(n.begin(), n.end(), ' ', '_');
        char buf[128];
        snprintf(buf, sizeof(buf), " cpu[%s]=%.4f", n.c_str(), d);
        s += buf;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), " cpu_total=%.4f", total);
    return s + buf;
}

// Sleeps until the absolute monotonic time t (ns).
inline void sleep_until(uint64_t t) {
    timespec ts{static_cast<time_t>(t / 1000000000ull), static_cast<long>(t % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

}  // namespace qzbench
