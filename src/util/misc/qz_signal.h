// Termination signals of the SoC programs: SIGINT, SIGQUIT and SIGTERM set
// the program's exit flag, which its main loop watches; SIGPIPE is ignored,
// so a peer that closes a connection while the program writes never ends it.
#pragma once

#include <atomic>

#include "util/qz_types.h"

// Installs the handlers for the flag (it must outlive the program's run).
void qz_signal_exit_init(std::atomic<QZ_U8>* pu8Exit);
