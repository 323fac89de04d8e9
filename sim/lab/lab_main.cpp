// qz_lab watch LAB | status LAB [--legend] [--every SECONDS [--count N]] |
// steps LAB UNIT... | stop NS... | pids NS...: the lab's watcher (air
// gating, restarts after a recorded reboot), its status lines and the
// steps each unit reached (see lab_state.h), and the ending and listing of
// the processes of namespaces.
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lab/lab_state.h"

namespace {

int usage() {
    fprintf(stderr, "usage: qz_lab watch LAB, qz_lab status LAB [--legend] [--every SECONDS [--count N]], "
                    "qz_lab steps LAB UNIT..., qz_lab stop|pids NS..., qz_lab stop-pids LAB PREFIX PIDFILE...\n");
    return 2;
}

bool whole(const char* s, long* out) {
    char* end = nullptr;
    *out = strtol(s, &end, 10);
    return *s != '\0' && *end == '\0' && *out >= 0;
}

// The status lines, once or every `every` seconds on the monotonic clock's
// whole ticks (a slow round does not shift the next one); a time line heads
// each round of a repeated status. Status 1 as soon as the lab is dead.
int status(const qz::lab::Conf& conf, long every, long count) {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long round = 0;; round++) {
        const std::string dead = qz::lab::lab_dead(conf);
        if (!dead.empty()) {
            printf("qz_lab: the lab at %s is dead: %s ('qz_lab.sh down %s' removes what is left)\n", conf.lab.c_str(),
                   dead.c_str(), conf.lab.c_str());
            return 1;
        }
        if (every > 0) {
            time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
            printf("%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
        }
        for (const qz::lab::Unit& u : conf.units)
            printf("%s\n", qz::lab::status_line(u, qz::lab::unit_status(conf, u)).c_str());
        fflush(stdout);
        if (every <= 0 || (count > 0 && round + 1 >= count)) return 0;
        next.tv_sec += every;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Rounds that took longer than the period are not made up.
        while (next.tv_sec < now.tv_sec) next.tv_sec += every;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cmd = argc >= 2 ? argv[1] : "";
    if (cmd == "stop-pids" && argc >= 4) {
        std::vector<std::string> files(argv + 4, argv + argc);
        return qz::lab::stop_pidfiles(argv[2], argv[3], files, 3000) ? 0 : 1;
    }
    if (cmd == "stop" || cmd == "pids") {
        std::vector<std::string> names(argv + 2, argv + argc);
        if (cmd == "stop") return qz::lab::stop_netns(names, 2000) ? 0 : 1;
        for (pid_t p : qz::lab::netns_pids(names)) printf("%d\n", static_cast<int>(p));
        return 0;
    }
    if (cmd == "steps" && argc >= 4) {
        qz::lab::Conf conf;
        if (!qz::lab::load_conf(argv[2], &conf)) {
            fprintf(stderr, "qz_lab: no lab at %s\n", argv[2]);
            return 1;
        }
        for (int i = 3; i < argc; i++) {
            const qz::lab::Unit* u = conf.unit(argv[i]);
            if (u == nullptr) {
                fprintf(stderr, "qz_lab: no unit %s in %s\n", argv[i], argv[2]);
                return 1;
            }
            printf("%s %s\n", u->name.c_str(), qz::lab::unit_steps(conf, *u).c_str());
        }
        return 0;
    }
    if (argc < 3 || (cmd != "watch" && cmd != "status") || (cmd == "watch" && argc != 3)) return usage();
    if (cmd == "watch") {
        // A closed terminal hangs up the demo that started the lab: the
        // watcher stays to take the lab down once its owner is gone.
        signal(SIGHUP, SIG_IGN);
        return qz::lab::watch(argv[2]);
    }
    bool legend = false;
    long every = 0, count = 0;
    for (int i = 3; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--legend") legend = true;
        else if (a == "--every" && i + 1 < argc && whole(argv[i + 1], &every)) i++;
        else if (a == "--count" && i + 1 < argc && whole(argv[i + 1], &count)) i++;
        else return usage();
    }
    qz::lab::Conf conf;
    if (!qz::lab::load_conf(argv[2], &conf)) {
        fprintf(stderr, "qz_lab: no lab at %s\n", argv[2]);
        return 1;
    }
    if (legend) printf("%s", qz::lab::status_legend().c_str());
    return status(conf, every, count);
}
