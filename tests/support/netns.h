// Moves the calling process into a private network namespace with its
// loopback up, so a test can bind the system's fixed ports without touching
// the machine's own. Call before any thread that should share it starts.
#pragma once

namespace qz::test {

// true when the process is now in its own namespace (needs root).
bool enter_private_netns();

// Adds an IPv4 address (/24) to the loopback of the current namespace as an
// alias ("lo:N"), so a program reaches a unit's fixed address there. Only in
// a private namespace.
bool add_loopback_address(const char* addr, int alias = 1);

}  // namespace qz::test
