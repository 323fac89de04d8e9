/*
 * Formats each message into a 1024-byte stack buffer, then passes it to one shared exit that ends
 * the line and hands it to the sink or to standard output. The module's own calls and
 * qz_log_output both end there, and one mutex guards the sink pair and the output.
 */
#include "wifimodule/util/qz_wifi_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/log/qz_log.h"

namespace {

std::mutex g_sink_lock;
qz_wifi_log_sink_t g_sink = nullptr;
void* g_user = nullptr;

// Longest line; longer ones are cut.
constexpr size_t kLineMax = 1024;

void emit(char* line, size_t n) {
    if (n == 0 || line[n - 1] != '\n') {
        // A full buffer arrives with n = 1023: the newline then replaces the character at 1022 and
        // the terminator stays at 1023, the last byte.
        if (n >= kLineMax - 1) n = kLineMax - 2;
        line[n++] = '\n';
        line[n] = '\0';
    }
    // Held while the sink runs, so a sink must not log or call qz_wifi_log_set_sink.
    std::lock_guard<std::mutex> g(g_sink_lock);
    if (g_sink != nullptr) {
        g_sink(line, g_user);
        return;
    }
    fwrite(line, 1, n, stdout);
    fflush(stdout);
}

}  // namespace

void qz_wifi_vlog(const char* fmt, va_list ap) {
    if (fmt == nullptr) return;
    char line[kLineMax];
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    if (n < 0) return;
    emit(line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
}

void qz_wifi_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    qz_wifi_vlog(fmt, ap);
    va_end(ap);
}

void qz_wifi_log_set_sink(qz_wifi_log_sink_t sink, void* user) {
    std::lock_guard<std::mutex> g(g_sink_lock);
    g_sink = sink;
    g_user = user;
}

// The shared runtime library's log calls on the module: the same printf
// line, the logger name standing for the source file. Traces (the command
// runner's echo of every line) stay quiet.
int qz_log_output(const char* szName, const char* szFunc, int nLineNum, int nPriority, const char* szMsg, ...) {
    if (nPriority > QZ_LOG_DEBUG || szMsg == nullptr) return 0;
    char line[kLineMax];
    int n = snprintf(line, sizeof(line), "[%s-%s()-line%d] ", szName ? szName : "", szFunc ? szFunc : "", nLineNum);
    if (n < 0) return 0;
    size_t used = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    va_list ap;
    va_start(ap, szMsg);
    int m = vsnprintf(line + used, sizeof(line) - used, szMsg, ap);
    va_end(ap);
    // m is the length wanted, not stored: with used = 24 and m = 2000, 999 is added, giving 1023.
    if (m > 0) used += static_cast<size_t>(m) < sizeof(line) - used ? static_cast<size_t>(m) : sizeof(line) - used - 1;
    emit(line, used);
    return 0;
}
