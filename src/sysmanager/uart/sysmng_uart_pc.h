// The PC service tool's commands (port types 1 and 2, the USB serial
// adapter) and the dispatcher the UART service calls for every frame or
// FPGA chunk. Every accepted request is answered on the port it came from
// with the request's command; a refused one gets no answer. Runs on the
// UART reader thread.
#pragma once

#include "sys/uart/qz_uart_cmd.h"
#include "util/qz_types.h"

// The owner callback registered with the UART service: by port type to the
// MCU table, the PC table or (transmitter) the FPGA reader. Always 0.
int qz_uart_mng_srv(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len, void* pUser);
// The PC table; handler results are not returned (0).
int qz_uart_mng_pc(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len);

// The request checks, apart for fuzzing: true when the payload is one the
// handler may act on.
// SET_AP_SSID: the serial number up to its NUL, 1-27 of [A-Za-z0-9-].
bool qz_uart_mng_serial_valid(const QZ_U8* pData, QZ_U32 u32Len);
// PC_PAIR_CMD: 32 bytes or more; two ids, each terminated in its 16 bytes,
// empty or 1-15 of [0-9A-Za-z:-], never the unpaired placeholder.
bool qz_uart_mng_pairlist_valid(const QZ_U8* pData, QZ_U32 u32Len);
// SET_COUNTRY_CH_CMD: exactly 104 bytes; a country of two upper-case
// letters, 1-24 channels of 1-196, zeros after the count.
bool qz_uart_mng_chlist_valid(const QZ_U8* pData, QZ_U32 u32Len);
