// The step lines of the host tools (qz_sysctl, qz_radioctl): words from the
// command line with "," between steps, and "-" for the rest one a line from
// standard input.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qz::sim {

using Step = std::vector<std::string>;

inline Step split_words(const std::string& line) {
    std::istringstream ss(line);
    Step v;
    for (std::string w; ss >> w;) v.push_back(w);
    return v;
}

// Runs the steps from argv[first] on until `stop`. Each line read after "-"
// is answered on standard output: "ok", or "failed" for a failed step unless
// ok_always (a script waiting for "ok" then never hangs). A failed step is
// named on standard error. 1 when any step failed.
inline int run_steps(int argc, char** argv, int first, const std::function<int(const Step&)>& run,
                     const volatile sig_atomic_t& stop, bool ok_always) {
    int failed = 0;
    Step step;
    auto flush = [&] {
        bool ok = step.empty() || run(step) == 0;
        if (!ok) {
            fprintf(stderr, "step failed: %s\n", step[0].c_str());
            failed = 1;
        }
        step.clear();
        return ok;
    };
    for (int i = first; i < argc && !stop; ++i) {
        std::string w = argv[i];
        if (w == ",") {
            flush();
        } else if (w == "-") {
            flush();
            for (std::string line; !stop && std::getline(std::cin, line);) {
                step = split_words(line);
                bool ok = flush();
                printf("%s\n", ok || ok_always ? "ok" : "failed");
                fflush(stdout);
            }
        } else {
            step.push_back(w);
        }
    }
    flush();
    return failed;
}

// Sleeps ms milliseconds in 20 ms slices, or until `stop`; each() runs every
// slice.
inline void sleep_steps(long ms, const volatile sig_atomic_t& stop, const std::function<void()>& each = {}) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop && std::chrono::steady_clock::now() < until) {
        if (each) each();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qz::sim
