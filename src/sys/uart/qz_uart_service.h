// UART service: the system manager's layer between its serial lines and the
// UART command manager. It hands the unit's port table to the UART port
// manager, cuts the MCU and PC-tool lines into frames (one assembler per
// port, accepting the tag 0xAA 0xDD), passes the FPGA line's chunks on raw,
// and packs and writes one command to the port of a given type.
#pragma once

#include "sys/uart/qz_uart_cmd.h"
#include "util/qz_types.h"
#include "util/serial/qz_uart_asm.h"

// Port types. No build has a port of type PC; the PC service tool is reached
// through the hot-plugged USB serial adapter.
typedef enum _TYPE_UART {
    TYPE_UART_MCU = 0,
    TYPE_UART_PC = 1,
    TYPE_UART_USB2PC = 2,
    TYPE_UART_FPGA = 3,
    TYPE_UART_NUM = 4,
} TYPE_UART_E;
static_assert(sizeof(TYPE_UART_E) == 4, "port type enum is 4 bytes");

#define QZ_UART_SRV_BUFF_LEN 2048
// Largest payload that fits one frame of the buffer.
#define QZ_UART_SRV_MSG_MAX (QZ_UART_SRV_BUFF_LEN - 6)

// Owner callback, on the port manager's reader thread. The payload lies in
// the port's reassembly buffer (FPGA: the chunk read) and is valid only
// during the call.
typedef int (*qz_uart_srv_callback)(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len,
                                    void* pUser);

struct _qz_uart_srv_ctrl;

// One port's reassembly record; the parser state, the 2048-byte buffer and
// the offsets of the frame being parsed live in the assembler.
typedef struct _qz_uart_info {
    QZ_U8 u8Type;
    qz::uart::FrameAssembler stAsm;
    // Faults of the line already logged, and when: a noisy line is logged at
    // most once a second.
    QZ_U32 u32FaultsLogged;
    QZ_U64 u64LastFaultLog;
    struct _qz_uart_srv_ctrl* pUartCtrl;
} qz_uart_info_t;

int qz_uart_srv_init(void);
int qz_uart_srv_register_callback(qz_uart_srv_callback pfnCallBack, void* pUser);
int qz_uart_srv_start(void);
int qz_uart_srv_stop(void);
// Packs one frame (tag 0xBB 0xDD) and writes it whole to the port of that
// type; the port manager's result, or -1. Payloads over 2042 bytes and a NULL
// payload with a length are refused.
int qz_uart_srv_notify(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len);
int qz_uart_srv_uninit(void);

// The port manager's callback: one chunk read from a port; pUser is the
// port's qz_uart_info_t.
int qz_uart_callback(QZ_U8 u8Type, QZ_U8* pData, QZ_U32 u32Len, void* pUser);

// The reassembly record of the port of that type while initialised, else
// NULL (tests and fuzzing feed qz_uart_callback with it).
qz_uart_info_t* qz_uart_srv_port(QZ_U8 u8Type);
