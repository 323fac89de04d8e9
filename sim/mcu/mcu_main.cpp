// qz_mcu_sim --role tx|rx [--dev PATH] [steps]: the front-panel MCU on the
// unit's line under $QZ_SYSROOT (see mcu_sim.h for the steps).
#include <cstdio>

#include "mcu/mcu_sim.h"

int main(int argc, char** argv) {
    qz::sim::PeerOptions o = qz::sim::parse_peer_options(argc, argv);
    if (!o.ok || (o.role != "tx" && o.role != "rx")) {
        fprintf(stderr, "usage: qz_mcu_sim --role tx|rx [--dev PATH] [STEP [, STEP]...] [-]\n");
        return 2;
    }
    qz::sim::McuSim mcu(o.role == "tx" ? qz::sim::McuSim::Role::Tx : qz::sim::McuSim::Role::Rx, o.dev);
    if (mcu.plug() != 0) {
        fprintf(stderr, "cannot link the line at %s\n", mcu.dev_path().c_str());
        return 1;
    }
    return qz::sim::run_peer_program(mcu, o.steps);
}
