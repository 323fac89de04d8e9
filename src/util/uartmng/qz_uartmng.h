// UART port manager: opens up to four serial ports from a port table, follows
// hot-plugged USB serial adapters, reads every open port in one thread
// ("uart_mng") and hands the bytes to a callback per port type, and writes
// raw bytes to a port by type.
#pragma once

#include "util/qz_types.h"

#define QZ_UART_MNG_MAX_PORTS 4
#define QZ_UART_MNG_READ_MAX 1024

// One row of the caller's port table; the table ends with a row whose
// u8FileName is NULL. Port types: MCU 0, PC 1, USB-to-PC 2, FPGA 3.
typedef struct {
    const char* u8FileName;  // device path, e.g. "/dev/ttyUSB0"
    QZ_U32 u32BadRate;       // line speed
    QZ_U8 u8DataBit;
    QZ_U8 u8StopBit;
    QZ_U8 u8Parity;  // 'N', 'E', 'O' or 'S'
    QZ_U8 u8Type;
    QZ_U8 u8Dynamic;  // 1: hot-pluggable USB serial device
} uart_mng_info_t;

// Called on the reader thread; the data is valid only during the call.
typedef int (*qz_uart_mng_callback)(QZ_U8 u8Type, QZ_U8* pData, QZ_U32 u32Len, void* pUser);

// The table is copied (its name texts are not; they must outlive the
// manager). A port that cannot be opened does not fail init.
int qz_uart_mng_init(const uart_mng_info_t* stUartInfo);
int qz_uart_mng_register_callback(QZ_U8 u8Type, qz_uart_mng_callback pfnCallback, void* pUser);
// Writes all bytes to the first open port of that type; -1 when none is open.
int qz_uart_mng_notify(QZ_U8 u8Type, const QZ_U8* u8Data, QZ_U32 u32DataLen);
int qz_uart_mng_start(void);
int qz_uart_mng_stop(void);
int qz_uart_mng_uninit(void);
