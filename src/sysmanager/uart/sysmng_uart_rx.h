// The receiver's pieces of the UART command manager: the MCU's channel scan
// (0x59) and on-screen Wi-Fi information toggle (0x5A), the PC tool's
// pairing with one transmitter (PC_PAIR_CMD), and the display report to the
// MCU. Receiver build only; the handlers run on the UART reader thread, the
// report on the display reporter's.
#pragma once

#include "sysmanager/uart/sysmng_uart_display.h"
#include "util/qz_types.h"

#if QZ_BUILD_RX
// PC_PAIR_CMD payload: the transmitter's id, terminated in 16 bytes, then
// the network name, terminated in 32.
#define QZ_PCRXPAIR_LEN 48

// 0x59: asks the radio module for a channel scan (the result reaches the
// MCU later); the request's result.
int qz_uart_mng_channelscan(void);
// 0x5A: the Wi-Fi information page on, or off when it is on; the reminder
// setter's result.
int qz_uart_mng_setosdstatus(void);
// The PC tool's pairing: stores the transmitter as the one pairing entry and
// its network name, applies the name, answers 1; a payload that fails
// qz_uart_mng_pcrxpair_valid is answered 0 and nothing is stored. 0 or -1.
int qz_uart_mng_pcrxpair(const QZ_U8* pData, QZ_U32 u32Len, QZ_U8 u8Type);
// A pairing the receiver may act on: 48 bytes or more, an id by the PC
// tool's rule (not empty) and a valid network name.
bool qz_uart_mng_pcrxpair_valid(const QZ_U8* pData, QZ_U32 u32Len);
// The receiver's REPORT_DISPLAY_INFO_CMD; the send's result.
int qz_uart_mng_update_displayinfo_rx(const qz_display_info_t* pstInfo);
#endif
