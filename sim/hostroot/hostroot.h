// The root folder a unit runs in on the host: the folders its fixed paths
// need, the boot-environment file, the stand-in links under bin/, a sparse
// file standing in for /dev/mem and the HDMI receiver's device file.
#pragma once

#include <string>

// Size of the sparse /dev/mem stand-in: covers the SoC's register windows.
#define QZ_HOSTROOT_DEVMEM_SIZE 0x20000000ull

// Creates (or completes) the layout under root; 0 or -1.
int qz_hostroot_prepare(const std::string& root);
// A radio module's root ("sta" or "ap"): the above, plus the module's
// information folder (project and version), etc/wpa2, proc/net/wireless,
// proc/simple_config, usr/bin/artOperate.sh and the radio knobs with a MAC
// of its own (the stand-ins' state: sim/bin/qz-radio.sh). 0 or -1.
int qz_hostroot_prepare_module(const std::string& root, const std::string& role);
// Stops the daemons the stand-ins started for this root (var/run/*.pid,
// only processes that run for this root). The number stopped.
int qz_hostroot_stop_daemons(const std::string& root);
// The folder of stand-in tools (closed PATH).
std::string qz_hostroot_simbin(void);
