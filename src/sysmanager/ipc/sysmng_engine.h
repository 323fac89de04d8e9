// What the media engine should know of the phones and receivers, kept
// beside the channel to it: per phone, admitted to RTSP or not (96 / 97,
// under its admission id); per address, a UDP stream or none (81 / 82:
// channel 1 a receiver, 2 a phone that started media). The phone and
// peer-link handlers only change this record and never wait: one thread of
// the bridge brings the engine in step. What the engine cannot take now
// (stopped, stuck, busy) waits here and goes out once it reads again, as
// the current state of each entry in the order the entries last changed,
// withdrawals included, never a state the engine already has. An engine
// that comes back in a new process (its socket is a new one) gets the
// whole table.
#pragma once

#include "util/qz_types.h"

// Started and stopped by the bridge (qz_sysmngipc_init / _uninit); the
// record starts empty.
int qz_sysmngipc_engine_start(QZ_HANDLE hIpc);
void qz_sysmngipc_engine_stop(void);

// A phone's RTSP admission. 0 when the engine takes messages now (its
// confirmation of an admission may come soon), 1 while it takes none or is
// not there, -1 for bad arguments or a bridge that is down.
int qz_sysmngipc_engine_rtsp(QZ_U64 u64Id, const char* ps8Ip, int bAdmitted);
// The UDP stream to an address; 0, 1 or -1 as above.
int qz_sysmngipc_engine_udp(const char* ps8Ip, QZ_U8 u8Chnl, int bStarted);
// Look at the engine now instead of at the next round (its reports resumed,
// or come from another process).
void qz_sysmngipc_engine_check(void);
// Told (on the bridge's thread; it must neither wait nor take a lock held
// while calling into this record) each time the engine stops taking
// messages: nothing it was just sent is confirmed soon. NULL: nobody.
void qz_sysmngipc_engine_on_stall(void (*pfnStalled)(void));
// Entries whose state the engine does not have yet.
int qz_sysmngipc_engine_pending(void);
