// The 32-bit ARM tree runs its tests under a user-mode emulator; the few
// cases it cannot model skip there with the reason, and run in every other tree.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace qz::test

#define QZ_SKIP_UNDER_EMULATION(why)                                     \
    do {                                                                 \
        if (::qz::test::under_emulation()) GTEST_SKIP() << "emulated: " << (why); \
    } while (0)
