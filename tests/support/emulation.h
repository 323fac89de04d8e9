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
// several times slower, more so when the tests run side by side.
inline int time_scale() { return under_emulation() ? 4 : 1; }

}  // namespace qz::test

#define QZ_SKIP_UNDER_EMULATION(why)                                     \
    do {                                                                 \
        if (::qz::test::under_emulation()) GTEST_SKIP() << "emulated: " << (why); \
    } while (0)
