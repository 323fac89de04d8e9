// Every wait and bound of an upgrade run in one record: the units use the
// defaults; tests shorten them instead of sleeping through minutes of
// time-outs.
#pragma once

#include "util/qz_types.h"

typedef struct _qz_upgrade_timing {
    QZ_U32 u32UsbSettleMs;    // the USB monitor's wait before it looks for sticks present at start
    QZ_U32 u32IdleMs;         // the upgrade monitor's rest with nothing to do
    QZ_U32 u32PollMs;         // its rest between looks for a stick or a request
    QZ_U32 u32StopWaitMs;     // for both programs to exit after SIGINT, then SIGKILL
    QZ_U32 u32McuStartMs;     // one wait for the answer to 161 (31 attempts)
    QZ_U32 u32McuReplyMs;     // one wait for an answer to 162, 163, 166, 167
    QZ_U32 u32McuResetMs;     // the MCU's reset line held low
    QZ_U32 u32McuSettleMs;    // after the last block, before the final 167
    QZ_U32 u32ConnectMs;      // one connect attempt to the radio module (11 attempts)
    QZ_U32 u32ConnectGapMs;   // between connect attempts
    QZ_U32 u32WifiStartMs;    // for the module's reply to 5, the first request on the link
    QZ_U32 u32WifiReplyMs;    // for the module's reply to 6
    QZ_U32 u32WifiEndMs;      // for the module's verdict on 7
    QZ_U32 u32WifiRebootMs;   // after 9, for the module to restart
    QZ_U32 u32StopDelayMs;    // before the stop step
    QZ_U32 u32RebootDelayMs;  // between unmounting the stick and "reboot -f"
} qz_upgrade_timing_t;

// The bounds in use (the defaults until a test sets others).
const qz_upgrade_timing_t* qz_upgrade_timing(void);
// NULL restores the defaults.
void qz_upgrade_set_timing(const qz_upgrade_timing_t* pstTiming);
// The units' values.
qz_upgrade_timing_t qz_upgrade_timing_default(void);
