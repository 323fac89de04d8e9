/*
 * Gathers argument words into a step until "," or "-" closes it, then hands the step to the
 * caller's callback. A failed step is recorded and the ones after it still run.
 */
#include "steps/steps.h"

#include <cstdio>
#include <iostream>
#include <sstream>

namespace qz::sim {

std::vector<std::string> split_words(const std::string& line) {
    std::istringstream ss(line);
    std::vector<std::string> v;
    for (std::string w; ss >> w;) v.push_back(w);
    return v;
}

StepsResult run_steps(const std::vector<std::string>& args,
                      const std::function<int(const std::vector<std::string>&)>& run, const volatile sig_atomic_t* stop) {
    StepsResult r;
    auto one = [&](const std::vector<std::string>& step) -> int {
        // An empty step counts as done, so a doubled comma is passed over and a blank input line
        // is answered "ok".
        if (step.empty()) return 0;
        if (step[0] == "quit") {
            r.quit = true;
            return 0;
        }
        if (run(step) == 0) return 0;
        fprintf(stderr, "step failed: %s\n", step[0].c_str());
        r.failed = true;
        return -1;
    };
    std::vector<std::string> step;
    for (const std::string& w : args) {
        if (r.quit || *stop) return r;
        if (w == ",") {
            one(step);
            step.clear();
        } else if (w == "-") {
            one(step);
            step.clear();
            r.fromStdin = true;
            for (std::string line; !r.quit && !*stop && std::getline(std::cin, line);) {
                printf(one(split_words(line)) == 0 ? "ok\n" : "failed\n");
                fflush(stdout);
            }
        } else {
            step.push_back(w);
        }
    }
    // The last step has no separator after it, so it runs here, unless a quit or stop came first.
    if (!r.quit && !*stop) one(step);
    return r;
}

}  // namespace qz::sim
