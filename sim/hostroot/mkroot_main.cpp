// qz_mkroot [--module sta|ap] <dir>: lays out a unit root folder for a host
// run (a radio module's root with --module).
#include <cstdio>
#include <cstring>

#include "hostroot/hostroot.h"

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--module") == 0) {
        if (qz_hostroot_prepare_module(argv[3], argv[2]) != 0) {
            fprintf(stderr, "qz_mkroot: cannot prepare module root %s (%s)\n", argv[3], argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: qz_mkroot [--module sta|ap] <dir>\n");
        return 2;
    }
    if (qz_hostroot_prepare(argv[1]) != 0) {
        fprintf(stderr, "qz_mkroot: cannot prepare %s\n", argv[1]);
        return 1;
    }
    return 0;
}
