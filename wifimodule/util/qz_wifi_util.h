// Time, sleep and shell-command helpers of the radio module.
#pragma once

#include "util/qz_types.h"

// Wall-clock time in milliseconds (seconds x 1000 + microseconds / 1000),
// cut to 32 bits. It steps with the clock and wraps every 49.7 days: for
// intervals use the monotonic qz_gettimeofsystem (util/misc/qz_time.h).
QZ_U32 getSystimeTime(void);

// Sleeps by waiting on an empty descriptor set; a signal does not cut the
// sleep short.
void Msleep(int nMilliseconds);

// Prints "System Command: <command>", runs it with the system shell (closed
// PATH on a host build) and returns 0 only when it exited normally with
// status 0; -1 otherwise, also for NULL. For fixed command lines only: text
// from a peer goes through CheckSystemArgv.
int CheckSystemFunc(const char* szCommand);

// The same for an argument vector (NULL-terminated), run without a shell.
// Arguments whose bit is set in u32SecretMask (bit i for argv[i]) print as
// "***", or as their text up to the first '=' followed by "***".
int CheckSystemArgv(const char* const argv[], QZ_U32 u32SecretMask);
