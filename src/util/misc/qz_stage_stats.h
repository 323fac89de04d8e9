// Optional per-stage time stamps of media frames, for the link benchmark.
// Off unless the environment variable QZ_STAGE_STATS is set (not "0") when
// the process first marks a stage; then every mark is one short locked
// append, and a background thread writes the marks, every 200 ms, to the
// text file "/var/stage_stats" under the unit root, one mark a line:
//   <stage> <frame capture time us> <monotonic time us> <tag>
// Both times are CLOCK_MONOTONIC microseconds, so marks taken by programs in
// other network namespaces of the same host can be joined by capture time.
#pragma once

#include "util/qz_types.h"

#define QZ_STAGE_STATS_ENV "QZ_STAGE_STATS"
#define QZ_STAGE_STATS_FILE "/var/stage_stats"

// True when marks are being collected.
bool qz_stage_stats_enabled(void);
// stage: a string literal (kept by pointer); u32Tag tells marks of one stage
// apart (e.g. the peer of a send thread).
void qz_stage_mark(const char* stage, QZ_U64 u64CaptureUs, QZ_U32 u32Tag = 0);
// Writes the marks collected so far now (tests, shutdown).
void qz_stage_stats_flush(void);
