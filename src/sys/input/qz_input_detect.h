// HDMI input detection (transmitter): a monitor thread reads the HDMI
// receiver's driver five times a second and reports whether a signal is
// present and its format. A format the FPGA reports with a signal takes
// precedence over the driver's.
#pragma once

#include "sys/input/qz_input_mode.h"
#include "util/qz_types.h"

// Called on the monitor thread every round: the signal state (1 present)
// and the format, an interlaced format's height being its field height.
typedef int (*qz_input_callback)(int s32Status, qz_inputinfo_t* pstInfo, void* pUser);

int qz_input_detect_init(qz_input_callback pfnCallBack, void* pUser);
// Wakes and joins the monitor, closes the driver. Always 0.
int qz_input_detect_deinit(void);
// The FPGA's format, with its full frame height (halved here when
// interlaced); status 0 ends its precedence.
int qz_input_set_inputinfo(const qz_inputinfo_t* pstInputInfo);
// The FPGA's format when it reports a signal; otherwise the record is left
// as it is. 0, or -1 for NULL.
int qz_input_get_inputinfo(qz_inputinfo_t* pstInputInfo);

// Test seams: the monitor's period (200 ms unless changed), and the number
// of rounds it has completed.
void qz_input_detect_set_period(QZ_U32 u32Ms);
QZ_U64 qz_input_detect_rounds(void);
