// The 32-bit ARM tree runs its tests under a user-mode emulator; the few
// cases it cannot model skip there with the reason, and run in every other tree.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "lab/proc_stat.h"

namespace qz::test {

inline bool under_emulation() {
    const char* e = getenv("QZ_EMULATED");
    return e != nullptr && *e != '\0';
}

// Factor for waits on real work (encoding, decoding): emulated code runs
// several times slower, more so when the tests run side by side; so does
// code under the thread sanitizer (and, less, the address sanitizer).
inline int time_scale() {
#if defined(__SANITIZE_THREAD__)
    constexpr int kSanitizer = 4;
#elif defined(__SANITIZE_ADDRESS__)
    constexpr int kSanitizer = 2;
#else
    constexpr int kSanitizer = 1;
#endif
    return under_emulation() ? 4 : kSanitizer;
}

// CPU time the process has had, all threads (under the emulator: the
// emulator's, which is what the emulated code got).
inline double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time another program has had, with its children it has reaped (the
// tools it ran); a program that is gone counts as having had all the time
// it wanted.
inline double program_cpu_seconds(pid_t pid) {
    const qz::lab::ProcStat s = qz::lab::proc_stat(pid);
    return s.ok ? s.cpu_seconds_with_children() : 1e9;
}

// Progress of real work (frames encoded, decoded): stuck when nothing came
// for `bound` (scaled) while the process had that much CPU time to make it,
// or for ten bounds whatever it had. A machine too busy to give the process
// time, as an emulated tree on a few shared cores is, is waited for; a
// pipeline that stopped is not.
// `cpu` counts the time of whoever does the work: this process by default,
// another program (program_cpu_seconds) when the work is its.
class Progress {
public:
    explicit Progress(std::chrono::milliseconds bound, std::function<double()> cpu = process_cpu_seconds)
        : bound_(bound * time_scale()), cpuOf_(std::move(cpu)) {
        moved();
    }
    void moved() {
        since_ = std::chrono::steady_clock::now();
        cpu_ = cpuOf_();
    }
    bool stuck() const {
        const auto waited = std::chrono::steady_clock::now() - since_;
        const double had = cpuOf_() - cpu_;
        const double boundSeconds = std::chrono::duration<double>(bound_).count();
        return (waited >= bound_ && had >= boundSeconds) || waited >= 10 * bound_;
    }

private:
    std::chrono::milliseconds bound_;
    std::function<double()> cpuOf_;
    std::chrono::steady_clock::time_point since_;
    double cpu_ = 0;
};

// Waits under `lk` until `count()` (read under it) reaches `n`, as long as
// it keeps moving: a producer slower than a quiet machine's, or short of CPU
// time, is waited for while it makes progress; false once it stopped moving
// (see Progress). `cv` is notified whenever the count moves.
template <class Count>
bool wait_for_count(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Count count, size_t n,
                    std::chrono::milliseconds bound) {
    Progress progress(bound);
    size_t had = count();
    while (had < n) {
        if (cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return count() != had; })) {
            had = count();
            progress.moved();
        } else if (progress.stuck()) {
            return false;
        }
    }
    return true;
}

// Waits for what other threads or processes bring about, polling every
// 10 ms: given up when it did not come within `bound` (scaled) while the
// process had that much CPU time, or within ten bounds whatever it had (see
// Progress). A wait with its own time-out goes in as a slice:
// wait_patiently([&] { return peer.wait_for_x(50); }, 3s).
inline bool wait_patiently(const std::function<bool()>& cond, std::chrono::milliseconds bound,
                           std::function<double()> cpu = process_cpu_seconds) {
    const Progress progress(bound, std::move(cpu));
    while (!cond()) {
        if (progress.stuck()) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qz::test

#define QZ_SKIP_UNDER_EMULATION(why)                                     \
    do {                                                                 \
        if (::qz::test::under_emulation()) GTEST_SKIP() << "emulated: " << (why); \
    } while (0)
