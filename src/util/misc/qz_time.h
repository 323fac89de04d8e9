// Millisecond monotonic clock used for every interval the programs measure.
#pragma once

#include <time.h>

#include "util/qz_types.h"

static inline QZ_U64 qz_gettimeofsystem(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<QZ_U64>(ts.tv_sec) * 1000u + static_cast<QZ_U64>(ts.tv_nsec) / 1000000u;
}
