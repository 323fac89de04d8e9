// One process's line in /proc/PID/stat, read by the lab and the tests that
// watch processes: its name, state, parent and CPU time. The name may hold
// blanks and brackets, so the fields are counted from its last ')'.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qz::lab {

struct ProcStat {
    bool ok = false;        // read and parsed: the process exists (or is a zombie)
    std::string comm;       // its name, at most 15 characters
    char state = 0;         // 'R', 'S', ..., 'Z' once ended and not yet reaped
    pid_t ppid = 0;
    unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks

    bool running() const { return ok && state != 'Z'; }
    // Its own CPU time, and with its reaped children's.
    double cpu_seconds() const { return static_cast<double>(utime + stime) / ticks(); }
    double cpu_seconds_with_children() const {
        return static_cast<double>(utime + stime + cutime + cstime) / ticks();
    }
    static double ticks() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }
};

inline ProcStat proc_stat(pid_t pid) {
    ProcStat s;
    if (pid <= 0) return s;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (f == nullptr) return s;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* open = strchr(buf, '(');
    const char* close = strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open) return s;
    int ppid = 0;
    if (sscanf(close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu", &s.state, &ppid, &s.utime,
               &s.stime, &s.cutime, &s.cstime) != 6)
        return s;
    s.comm.assign(open + 1, close);
    s.ppid = static_cast<pid_t>(ppid);
    s.ok = true;
    return s;
}

}  // namespace qz::lab
