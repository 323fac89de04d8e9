// Front-panel display state of the UART command manager and the notices the
// rest of the system manager sends the MCU through it. Holds no thread and
// needs nothing of the command manager, so the link manager, the input
// bridge and the IPC bridge can call it from their own threads.
#pragma once

#include "util/qz_types.h"

// What the display reports show: the current video mode and the USB stick.
typedef struct _qz_display_info {
    QZ_U8 resolution;  // video-mode number
    QZ_U8 usb_status;  // 1 while a USB stick is mounted
} qz_display_info_t;

// Stores the video mode for the display reports; 0.
int qz_sysmnguart_set_vimode(QZ_U8 u8ViMode);
// Pairing status to the MCU (1 started, 2 success, 3 failure, 4 time-out);
// 0 (a lost notice is logged, as every failed send of the UART service).
int qz_sysmnguart_set_pairstatus(QZ_U8 u8Status);
// Radio-module error number to the MCU's Wi-Fi warning; 0.
int qz_sysmnguart_set_errno(QZ_U32 u32Errno);
// A copy of the display state.
int qz_sysmnguart_get_display(qz_display_info_t* pstInfo);
