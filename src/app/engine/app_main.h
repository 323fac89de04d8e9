// The media engine's program: start-up, the 1 s main loop, shutdown.
#pragma once

// Runs the engine until the exit flag is set; 0 (a start-up failure runs the
// same shutdown and the supervisor starts the program again), or 1 at once
// on a host build given the machine's own root.
int qz_app_main(void);
// Sets the exit flag, as SIGINT, SIGQUIT and SIGTERM do.
void qz_app_request_exit(void);
