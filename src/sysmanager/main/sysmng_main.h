// The system manager's program: start-up as one ordered table of steps,
// the 1 s main loop, and shutdown as the exact reverse of the table (on the
// receiver after its usb0 watcher, which is stopped first).
#pragma once

#include <atomic>
#include <cstddef>

#include "util/qz_types.h"

// One step of the start-up. Shutdown calls every step's stop, also of steps
// that never started (each module tolerates that), from the last row up.
typedef struct _qz_sysmng_step {
    const char* ps8Name;
    int (*pfnStart)(void);
    int (*pfnStop)(void);      // NULL: nothing to undo
    const char* ps8FailMsg;    // logged at ERROR when the start fails; NULL: the failure is not fatal
    QZ_U32 u32WaitMs;          // pause before the start
} qz_sysmng_step_t;

// Starts the steps in order; 0, or -1 at the first fatal failure (the steps
// after it are not started).
int qz_sysmng_steps_start(const qz_sysmng_step_t* pstSteps, size_t n);
// Calls every stop from the last step to the first.
void qz_sysmng_steps_stop(const qz_sysmng_step_t* pstSteps, size_t n);

// Runs the system manager until the exit flag is set; 0 after an orderly
// shutdown, or the negative result of the factory-parameter load.
int qz_sysmng_main(void);
// Sets the exit flag, as SIGINT, SIGQUIT and SIGTERM do.
void qz_sysmng_request_exit(void);
// The exit flag: 1 once the program is to end (threads that watch it).
std::atomic<QZ_U8>* qz_sysmng_exit_flag(void);
