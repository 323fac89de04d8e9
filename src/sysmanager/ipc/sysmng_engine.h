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
// The record also keeps the states the other messages to the engine stand
// for, each as the last message that brings the engine to it: its input
// information or status (87 / 85), whether a Wi-Fi channel switch is under
// way (98 / 99), and the last video-settings switch (145) of each kind (bit
// rate, coding type). They go out in the same order with the rest. A new
// engine process starts with no input and no switch under way, so it is
// given the input and a switch under way again; the video settings it reads
// from the device file, so it gets only a switch no engine was sent yet.
#pragma once

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_ipc.h"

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
// The input information (87, 52 bytes) or, in the receiver, the input
// status (85, 4 bytes) the engine should have; 0, 1 or -1 as above.
int qz_sysmngipc_engine_input(QZ_U16 u16MsgNo, const QZ_U8* pu8Payload, int nLen);
// Whether a Wi-Fi channel switch is under way (98 / 99); 0, 1 or -1.
int qz_sysmngipc_engine_switching(int bUnderWay);
// A video-settings switch (145); 0, 1 or -1.
int qz_sysmngipc_engine_videoinfo(const qz_switch_videoinfo_t* pstSwitch);
// Look at the engine now instead of at the next round (its reports resumed,
// or come from another process).
void qz_sysmngipc_engine_check(void);
// Told (on the bridge's thread; it must neither wait nor take a lock held
// while calling into this record) each time the engine stops taking
// messages: nothing it was just sent is confirmed soon. NULL: nobody.
void qz_sysmngipc_engine_on_stall(void (*pfnStalled)(void));
// Entries whose state the engine does not have yet.
int qz_sysmngipc_engine_pending(void);
// Test seam: run on the bridge thread after each message the engine took,
// once the record notes that it has it (NULL: nothing).
void qz_sysmngipc_engine_set_sent_seam(void (*pfnSent)(QZ_U16 u16MsgNo));
