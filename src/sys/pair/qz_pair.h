// Pairing state: the status of binding a receiver to a transmitter, the
// 60-second limit of a running pairing, and the reports to the owner, who
// drives the radio modules' pairing mode and tells the MCU.
#pragma once

#include <mutex>
#include <thread>

#include "util/qz_types.h"

typedef enum {
    PAIR_STATUS_OFF = 0,
    PAIR_STATUS_ON = 1,   // start requested
    PAIR_STATUS_ING = 2,  // pairing running
    PAIR_STATUS_SUCCESS = 3,
    PAIR_STATUS_FAIL = 4,
    PAIR_STATUS_TIMEOUT = 5,
} QZ_PAIR_STATUS_T;

// A running pairing ends once it has run longer than this: as SUCCESS when
// a receiver paired in it (qz_pair_claim), else as FAIL.
#define QZ_PAIR_LIMIT_MS 60000
// The pairing thread looks at the status this often.
#define QZ_PAIR_STEP_MS 200

// Owner callback (status, user pointer), run on the pairing thread.
typedef int (*qz_pair_callback)(int status, void* pUser);

typedef struct _qz_pair_info {
    int pair_status;  // QZ_PAIR_STATUS_T
    std::thread thrdId;
    int thrd_run;     // 1 while the thread may run
    qz_pair_callback pfnCallBack;
    QZ_U64 last_time;  // when pairing entered ING
    QZ_U64 cur_time;   // time of the latest check
    void* pUser;
} qz_pair_info_t;

// Starts the pairing thread with status OFF. Already initialised: "already
// inited!", 0. -1 when the thread cannot be created (not initialised then).
int qz_pair_init(qz_pair_callback pfnCallBack, void* pUser);
// Stops and joins the thread (at once, not after its step), status OFF.
// A second call logs "already uninited!". Always 0.
int qz_pair_uninit(void);
// Sets the status, except that ON while pairing runs (ING) is refused and
// the running pairing keeps its start time; but when a receiver paired in
// that window (qz_pair_claim), ON ends it as SUCCESS and a new window starts
// after its report. Any thread; 0.
int qz_set_pair_status(int status);
// -1 for no pointer, else 0.
int qz_get_pair_status(int* pStatus);

// The running pairing window: a number that changes with every window
// started (the status entering ING), 0 while none runs. Any thread.
QZ_U32 qz_pair_window(void);
// Marks the running window as having paired a receiver: at its limit it
// ends as SUCCESS instead of FAIL. A window stays open for its whole time
// after a receiver paired in it, so that a second receiver asking in the
// same window is seen (the owner then ends it as FAIL). False, and nothing
// marked, when that window no longer runs. Any thread.
bool qz_pair_claim(QZ_U32 u32Window);

// Monotonic millisecond clock of the 60 s limit; NULL restores the system's.
void qz_pair_set_clock(QZ_U64 (*pfnNow)(void));
