// Exact CPU time of a process's threads for the benchmarks: the scheduler's
// nanosecond run time (/proc/<pid>/task/<tid>/schedstat), not the 10 ms
// ticks of stat, which over a window of a few seconds are too coarse for a
// thread that runs a fraction of a percent.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace qzbench {

struct TaskCpu {
    std::string name;  // comm, as pthread_setname_np left it
    double seconds = 0;
};

// Every thread of a process (0: this one), by thread id.
inline std::map<long, TaskCpu> task_cpu(pid_t pid = 0) {
    std::map<long, TaskCpu> m;
    std::string dir = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return m;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = dir + "/" + e->d_name;
        char name[64] = {};
        unsigned long long ns = 0;
        FILE* f = fopen((base + "/comm").c_str(), "r");
        if (f == nullptr) continue;  // ended meanwhile
        if (fgets(name, sizeof(name), f) == nullptr) name[0] = 0;
        fclose(f);
        name[strcspn(name, "\n")] = 0;
        f = fopen((base + "/schedstat").c_str(), "r");
        if (f == nullptr) continue;
        if (fscanf(f, "%llu", &ns) == 1) m[atol(e->d_name)] = {name, static_cast<double>(ns) / 1e9};
        fclose(f);
    }
    closedir(d);
    return m;
}

// CPU seconds that the threads `keep` accepts ran between two snapshots. A
// thread born in between counts from its start; one that ended in between
// is not seen, so measure while the threads of interest live.
inline double cpu_between(const std::map<long, TaskCpu>& a, const std::map<long, TaskCpu>& b,
                          const std::function<bool(const std::string&)>& keep) {
    double sum = 0;
    for (const auto& [tid, t] : b) {
        if (!keep(t.name)) continue;
        auto it = a.find(tid);
        sum += t.seconds - (it == a.end() ? 0.0 : it->second.seconds);
    }
    return sum;
}

}  // namespace qzbench
