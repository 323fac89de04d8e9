// The one place where the programs' fixed absolute paths are resolved.
// On the target a path is used as it stands; on a host build it is placed
// under the root folder named by QZ_SYSROOT (or a default root inside the
// build tree when unset), so nothing the programs touch is the machine's own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The root prefix ("" on the target), without a trailing slash.
const std::string& qz_sysroot(void);
// Re-reads QZ_SYSROOT (tests that switch roots call it).
void qz_sysroot_reload(void);
// Resolves a specified path. Relative paths and paths already under the root
// are returned unchanged.
std::string qz_path(std::string_view specified);
// The same into a caller's buffer; -1 when it does not fit.
int qz_path_buf(const char* specified, char* out, size_t outLen);
