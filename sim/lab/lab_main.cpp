// qz_lab watch LAB | status LAB | stop NS... | pids NS...: the lab's watcher
// (air gating, restarts after a recorded reboot), its status lines (see
// lab_state.h), and the ending and listing of the processes of namespaces.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lab/lab_state.h"

int main(int argc, char** argv) {
    const std::string cmd = argc >= 2 ? argv[1] : "";
    if (cmd == "stop" || cmd == "pids") {
        std::vector<std::string> names(argv + 2, argv + argc);
        if (cmd == "stop") return qz::lab::stop_netns(names, 2000) ? 0 : 1;
        for (pid_t p : qz::lab::netns_pids(names)) printf("%d\n", static_cast<int>(p));
        return 0;
    }
    if (argc != 3 || (cmd != "watch" && cmd != "status")) {
        fprintf(stderr, "usage: qz_lab watch|status LAB, qz_lab stop|pids NS...\n");
        return 2;
    }
    if (cmd == "watch") return qz::lab::watch(argv[2]);
    qz::lab::Conf conf;
    if (!qz::lab::load_conf(argv[2], &conf)) {
        fprintf(stderr, "qz_lab: no lab at %s\n", argv[2]);
        return 1;
    }
    for (const qz::lab::Unit& u : conf.units) printf("%s\n", qz::lab::status_line(u, qz::lab::unit_status(conf, u)).c_str());
    return 0;
}
