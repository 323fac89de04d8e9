// The supervised programs' stand-in under a test root: links at the build's
// program paths, its mode files, and the runs it recorded.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/emulation.h"
#include "support/temp_root.h"

namespace qz::test {

struct StubRun {
    int pid = 0;
    int ppid = 0;
    int argc = 0;
    long long ms = 0;  // monotonic start time
};

// Links the stub at /opt/zuda/qzapp/<name>; mode "" (wait for a signal),
// "exit" or "ignore_int".
inline void install_stub(const TempRoot& root, const std::string& name, const std::string& mode = "") {
    std::filesystem::create_directories(root.at("/opt/zuda/qzapp"));
    std::filesystem::create_symlink(QZ_SUPERVISED_STUB, root.at("/opt/zuda/qzapp/" + name));
    if (!mode.empty()) root.write("/var/stub/" + name + ".mode", mode);
}

inline std::vector<StubRun> stub_runs(const TempRoot& root, const std::string& name) {
    std::vector<StubRun> runs;
    std::istringstream in(root.read("/var/stub/" + name + ".log"));
    StubRun r;
    while (in >> r.pid >> r.ppid >> r.argc >> r.ms) runs.push_back(r);
    return runs;
}

// Waits until the stub recorded at least n runs; false after the bound.
inline bool wait_runs(const TempRoot& root, const std::string& name, size_t n, int seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds * time_scale());
    while (stub_runs(root, name).size() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Waits until a child has ended without reaping it.
inline bool wait_ended(int pid) {
    siginfo_t si{};
    return waitid(P_PID, pid, &si, WEXITED | WNOWAIT) == 0;
}

inline long long mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace qz::test
