// The input bridge of the system manager: detection reports become a video
// mode, the media engine hears of every change of input state or mode (87),
// and the link state and the front-panel display get the state and mode on
// every report. It also hands the FPGA's format to input detection, and
// turns a mode back into a format record for the 87 sender (the only part
// the receiver's build has).
#pragma once

#include "sys/input/qz_input_mode.h"
#include "util/qz_types.h"
#include "util/vxr/qz_vxr_ipc.h"

// The system manager's copy of the 87 payload.
typedef qz_vxr_inputinfo_t qz_sysmnginput_info_t;

// Mode -> width, frame height, frame rate and interlace into the record
// (status and reserved bytes untouched); 0 or -1. Registered with the IPC
// bridge as its converter.
int qz_sysmnginput_vimode2inputinfo(QZ_U32 u32ViMode, qz_sysmnginput_info_t* pstInputInfo);

#if QZ_BUILD_TX
// Starts input detection with the bridge's callback; 0 or -1.
int qz_sysmnginput_init(void);
int qz_sysmnginput_uninit(void);
// The detection callback, on the monitor thread.
int qz_sysmnginput_input_cb(QZ_S32 s32Status, qz_inputinfo_t* pstInputinfo, void* pUser);
// The FPGA's format to input detection.
int qz_sysmnginput_set_inputinfo(qz_sysmnginput_info_t* pstInputInfo);
#endif
