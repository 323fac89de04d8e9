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

// The media engine's last encoder status and when it came.
typedef struct _qz_display_codetime {
    QZ_U64 u64CuTime;
    QZ_U64 u64LastTime;  // monotonic ms of the last status; 0: none yet
} qz_display_codetime_t;

// Stores the video mode for the display reports; 0.
int qz_sysmnguart_set_vimode(QZ_U8 u8ViMode);
// Stores the USB stick state (1 mounted); 0.
int qz_sysmnguart_set_usbstatus(QZ_U8 u8Status);
// Stores the encoder status with the current monotonic time; 0.
int qz_sysmnguart_set_decodestatus(QZ_U32 u32Status);
// The last encoder status and its time (either pointer may be NULL); 0.
int qz_sysmnguart_get_decodestatus(QZ_U32* pu32Status, qz_display_codetime_t* pstTime);
// Pairing status to the MCU (1 started, 2 success, 3 failure, 4 time-out);
// 0 (a lost notice is logged, as every failed send of the UART service).
int qz_sysmnguart_set_pairstatus(QZ_U8 u8Status);
// Radio-module error number to the MCU's Wi-Fi warning; 0.
int qz_sysmnguart_set_errno(QZ_U32 u32Errno);
// A copy of the display state.
int qz_sysmnguart_get_display(qz_display_info_t* pstInfo);

// Whether the MCU acknowledged the default configuration: from then on the
// display reporter sends the display information instead. Set once by the
// MCU's first acknowledgement and never cleared while the program runs.
void qz_sysmnguart_set_menureplay(QZ_U8 u8Replay);
QZ_U8 qz_sysmnguart_get_menureplay(void);

// Signal level 1-4 of a receiver's RSSI in dBm, as the display shows it:
// 4 from -34, 3 from -54, 2 from -69, else 1. 0, or -1 for a NULL pointer.
int qz_wifi_signal_level(int nRssi, QZ_U8* pu8Level);
