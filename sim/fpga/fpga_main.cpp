// qz_fpga_sim [--dev PATH] [steps]: the transmitter's FPGA on its line under
// $QZ_SYSROOT, sending input records from var/hdmi_input (see fpga_sim.h).
#include <cstdio>

#include "fpga/fpga_sim.h"

int main(int argc, char** argv) {
    qz::sim::PeerOptions o = qz::sim::parse_peer_options(argc, argv);
    if (!o.ok || !o.role.empty()) {
        fprintf(stderr, "usage: qz_fpga_sim [--dev PATH] [STEP [, STEP]...] [-]\n");
        return 2;
    }
    qz::sim::FpgaSim fpga(o.dev);
    if (fpga.start() != 0) {
        fprintf(stderr, "cannot link the line at %s\n", fpga.dev_path().c_str());
        return 1;
    }
    return qz::sim::run_peer_program(fpga, o.steps);
}
