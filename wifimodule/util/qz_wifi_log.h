// The radio module's log: plain printf lines on standard output, prefixed
// with source file, function and line. The module carries no log4cplus;
// qz_log_output of the shared runtime library prints here too.
#pragma once

#include <cstdarg>

// Prints one line (a missing trailing newline is added).
void qz_wifi_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void qz_wifi_vlog(const char* fmt, va_list ap);

// Where lines go instead of standard output (tests); NULL restores it. The
// sink gets each whole line, newline included, from any thread.
typedef void (*qz_wifi_log_sink_t)(const char* line, void* user);
void qz_wifi_log_set_sink(qz_wifi_log_sink_t sink, void* user);

#define QZ_WLOG(fmt, ...) \
    qz_wifi_log("[%s-%s()-line%d] " fmt, __FILE_NAME__, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The socket helpers' own prefix: "[file][line]".
#define QZ_SLOG(fmt, ...) qz_wifi_log("[%s][%d]" fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
