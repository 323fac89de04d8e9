// The one place where the programs' fixed absolute paths are resolved.
// On the target a path is used as it stands; on a host build it is placed
// under the root folder named by QZ_SYSROOT (or a default root inside the
// build tree when unset), so nothing the programs touch is the machine's own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The root prefix ("" on the target), normalised, without a trailing slash.
const std::string& qz_sysroot(void);
// Re-reads QZ_SYSROOT (tests that switch roots call it).
void qz_sysroot_reload(void);
// 0 when the root may be used; -1 (with a clear message on standard error,
// once) when a host build was given the machine's own root or one of its
// system folders. Programs call it first and end with status 1 on -1.
int qz_sysroot_check(void);
// True for a root that must never be used on a host: one that normalises to
// "/" or to a system folder the fixed paths live under (/tmp, /dev, ...).
bool qz_sysroot_refused(std::string_view root);
// Resolves a specified path. Relative paths and paths already under the root
// (the root followed by '/') are returned unchanged. With a refused root an
// absolute path resolves to "" (nothing can be opened).
std::string qz_path(std::string_view specified);
// The same into a caller's buffer; -1 when it does not fit or the root is
// refused.
int qz_path_buf(const char* specified, char* out, size_t outLen);
