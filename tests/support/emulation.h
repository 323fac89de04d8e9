// The 32-bit ARM tree runs its tests under a user-mode emulator; the few
// cases it cannot model skip there with the reason, and run in every other tree.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdlib>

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

// Progress of real work (frames encoded, decoded): stuck when nothing came
// for `bound` (scaled) while the process had that much CPU time to make it,
// or for ten bounds whatever it had. A machine too busy to give the process
// time, as an emulated tree on a few shared cores is, is waited for; a
// pipeline that stopped is not.
class Progress {
public:
    explicit Progress(std::chrono::milliseconds bound) : bound_(bound * time_scale()) { moved(); }
    void moved() {
        since_ = std::chrono::steady_clock::now();
        cpu_ = process_cpu_seconds();
    }
    bool stuck() const {
        const auto waited = std::chrono::steady_clock::now() - since_;
        const double had = process_cpu_seconds() - cpu_;
        const double boundSeconds = std::chrono::duration<double>(bound_).count();
        return (waited >= bound_ && had >= boundSeconds) || waited >= 10 * bound_;
    }

private:
    std::chrono::milliseconds bound_;
    std::chrono::steady_clock::time_point since_;
    double cpu_ = 0;
};

}  // namespace qz::test

#define QZ_SKIP_UNDER_EMULATION(why)                                     \
    do {                                                                 \
        if (::qz::test::under_emulation()) GTEST_SKIP() << "emulated: " << (why); \
    } while (0)
