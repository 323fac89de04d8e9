// Moves the calling process into a private network namespace with its
// loopback up, so a test can bind the system's fixed ports without touching
// the machine's own. Call before any thread that should share it starts.
#pragma once

namespace qz::test {

// true when the process is now in its own namespace (needs root).
bool enter_private_netns();

}  // namespace qz::test
