/*
 * Supplies wall-clock time, a sleep and two ways to run a command, as a shell string or an
 * argument vector. Both command forms log the command before running it and reduce its status to 0
 * or -1.
 */
#include "wifimodule/util/qz_wifi_util.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/misc/qz_cmd.h"
#include "util/misc/qz_time.h"
#include "wifimodule/util/qz_wifi_log.h"

QZ_U32 getSystimeTime(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<QZ_U32>(static_cast<QZ_U64>(tv.tv_sec) * 1000u + static_cast<QZ_U64>(tv.tv_usec) / 1000u);
}

void Msleep(int nMilliseconds) {
    if (nMilliseconds <= 0) return;
    // The deadline is fixed once, so an interrupted select resumes with the rest only: 500 ms
    // broken off at 200 waits 300 more.
    QZ_U64 end = qz_gettimeofsystem() + static_cast<QZ_U64>(nMilliseconds);
    for (;;) {
        QZ_U64 now = qz_gettimeofsystem();
        if (now >= end) return;
        QZ_U64 left = end - now;
        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(left / 1000);
        tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
        if (select(0, nullptr, nullptr, nullptr, &tv) == 0) return;
    }
}

int CheckSystemFunc(const char* szCommand) {
    if (szCommand == nullptr) return -1;
    qz_wifi_log("System Command: %s\n", szCommand);
    return qz_system_cmd_status(szCommand) == 0 ? 0 : -1;
}

int CheckSystemArgv(const char* const argv[], QZ_U32 u32SecretMask) {
    if (argv == nullptr || argv[0] == nullptr) return -1;
    std::string shown;
    for (int i = 0; argv[i] != nullptr; i++) {
        std::string a = argv[i];
        // Bits exist for the first 32 arguments only, and the bound keeps the shift valid. A
        // masked "key=abc" is logged as "key=***".
        if (i < 32 && (u32SecretMask & (1u << i))) {
            size_t eq = a.find('=');
            a = eq == std::string::npos ? "***" : a.substr(0, eq + 1) + "***";
        } else if (a.empty() || a.find_first_of(" \t") != std::string::npos) {
            // Quotes mark argument boundaries in the log only; argv itself runs unchanged.
            a = "'" + a + "'";
        }
        if (i > 0) shown += ' ';
        shown += a;
    }
    qz_wifi_log("System Command: %s\n", shown.c_str());
    return qz_run_argv(argv) == 0 ? 0 : -1;
}
