// The root folder a unit runs in on the host: the folders its fixed paths
// need, the boot-environment file, the stand-in links under bin/, a sparse
// file standing in for /dev/mem and the HDMI receiver's device file.
#pragma once

#include <string>

// Size of the sparse /dev/mem stand-in: covers the SoC's register windows.
#define QZ_HOSTROOT_DEVMEM_SIZE 0x20000000ull

// Creates (or completes) the layout under root; 0 or -1.
int qz_hostroot_prepare(const std::string& root);
// The folder of stand-in tools (closed PATH).
std::string qz_hostroot_simbin(void);
