// qz_mkroot <dir>: lays out a unit root folder for a host run.
#include <cstdio>

#include "hostroot/hostroot.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: qz_mkroot <dir>\n");
        return 2;
    }
    if (qz_hostroot_prepare(argv[1]) != 0) {
        fprintf(stderr, "qz_mkroot: cannot prepare %s\n", argv[1]);
        return 1;
    }
    return 0;
}
