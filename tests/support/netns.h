// Moves the calling process into a private network namespace with its
// loopback up, so a test can bind the system's fixed ports without touching
// the machine's own. Call before any thread that should share it starts.
#pragma once

namespace qz::test {

// true when the process is now in its own namespace (needs root).
bool enter_private_netns();
// Adds an IPv4 address (/32) to the loopback interface of the current
// namespace, as a label "lo:N", so a test can serve or reach the units'
// fixed addresses (192.168.218.x) there. true when it is there after.
bool add_loopback_address(const char* ipv4);

}  // namespace qz::test
