#include "upgrade/qz_upgrade_timing.h"

namespace {

constexpr qz_upgrade_timing_t kDefault = {
    2000,       // settle
    5000,       // idle
    1000,       // poll
    8000,       // stop wait
    200,        // 161
    1000,       // 162, 163, 166, 167
    1000,       // reset
    1000,       // settle after the last block
    1500,       // connect
    10,         // between connects
    60000,      // the module still busy with the stopped system manager's requests
    52 * 100,   // 52 attempts of 100 ms
    92 * 1000,  // 92 attempts of 1 s
    10000,      // module restart
    1000,       // before the stop
    2000,       // before the reboot
};

// Set between runs only (tests before they start the manager).
qz_upgrade_timing_t s_stTiming = kDefault;

}  // namespace

const qz_upgrade_timing_t* qz_upgrade_timing(void) { return &s_stTiming; }

void qz_upgrade_set_timing(const qz_upgrade_timing_t* pstTiming) { s_stTiming = pstTiming ? *pstTiming : kDefault; }

qz_upgrade_timing_t qz_upgrade_timing_default(void) { return kDefault; }
