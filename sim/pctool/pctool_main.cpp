// qz_pctool_sim [--dev PATH] [steps]: the PC service tool on the unit's USB
// serial adapter under $QZ_SYSROOT; starts unplugged (see pctool_sim.h).
#include <cstdio>

#include "pctool/pctool_sim.h"

int main(int argc, char** argv) {
    qz::sim::PeerOptions o = qz::sim::parse_peer_options(argc, argv);
    if (!o.ok || !o.role.empty()) {
        fprintf(stderr, "usage: qz_pctool_sim [--dev PATH] [STEP [, STEP]...] [-]\n");
        return 2;
    }
    qz::sim::PcToolSim tool(o.dev);
    return qz::sim::run_peer_program(tool, o.steps);
}
