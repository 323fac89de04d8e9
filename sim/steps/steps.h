// Steps of the stand-in tools (the system manager's control tool, the serial
// peers' simulators): words on the command line, steps separated by ",", and
// "-" reads further steps from standard input, one a line.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

namespace qz::sim {

std::vector<std::string> split_words(const std::string& line);

struct StepsResult {
    bool failed = false;     // a step failed or was not understood
    bool quit = false;       // a step was "quit"
    bool fromStdin = false;  // "-" was given (its end ended the steps)
};

// Runs every step with `run` (0: done). A failed step is named on standard
// error; each step read from standard input is followed by "ok" or "failed"
// on standard output, so a driving script knows when it is done. "quit" ends
// the steps; so does *stop once set (a signal).
StepsResult run_steps(const std::vector<std::string>& args,
                      const std::function<int(const std::vector<std::string>&)>& run, const volatile sig_atomic_t* stop);

}  // namespace qz::sim
