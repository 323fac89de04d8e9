// The MCU's serial line as the upgrade service uses it during a run: frames
// tagged 0xBB 0xDD out, 0xAA 0xDD in (115200 baud, 8N1), one frame per
// receive within a time-out, and a send that waits for the answer carrying a
// given command.
#pragma once

#include "util/qz_types.h"
#include "util/serial/qz_serial.h"
#include "util/serial/qz_uart_asm.h"
#include "util/serial/qz_uartprot.h"

#if QZ_BUILD_RX
#define QZ_UPGRADE_MCU_PORT "/dev/ttyAMA1"
#else
#define QZ_UPGRADE_MCU_PORT "/dev/ttyAMA2"
#endif

// Largest frame the service sends or takes (the largest payload sent is
// 1026 bytes).
#define QZ_UPGRADE_UART_BUF 2048
// Receive attempts of a send-and-wait.
#define QZ_UPGRADE_UART_TRIES 7

// The open line and what has arrived on it but not been taken yet: bytes
// behind a frame stay for the next receive.
typedef struct _qz_upgrade_uart {
    qz_serial_port_t* pstPort;
    qz::uart::FrameAssembler stAsm{QZ_UART_TAG_PEER, QZ_UPGRADE_UART_BUF};
} qz_upgrade_uart_t;

// Opens a specified device path at 115200 8N1; NULL on failure.
qz_upgrade_uart_t* qz_upgrade_uart_open(const char* szDev);
int qz_upgrade_uart_close(qz_upgrade_uart_t* pstUart);
// Packs one frame into pu8Buf and writes it whole; the bytes written or -1.
int qz_upgrade_uart_send(qz_upgrade_uart_t* pstUart, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8 u8Cmd,
                         const QZ_U8* pu8Data, QZ_U16 u16DataLen);
// One frame within u32TimeoutMs (monotonic clock): its payload copied to
// pu8Buf, which is returned, with its command and length. NULL on time-out,
// on a read error, and for a frame that cannot be taken whole (a declared
// length beyond the line's frame size, or a payload larger than pu8Buf):
// such a frame is skipped and the call counts as one attempt. The check
// byte is not verified: the MCU's firmware does not always get it right.
QZ_U8* qz_upgrade_uart_recv(qz_upgrade_uart_t* pstUart, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8* pu8Cmd,
                            QZ_U16* pu16Len, QZ_U32 u32TimeoutMs);
// Sends u8SendCmd and, unless u8ReplyCmd is 0, waits up to 7 receives of
// u32TimeoutMs for a frame of u8ReplyCmd; its payload goes to pu8Reply
// (*pu32ReplyLen in: room, out: bytes) when one is given. 0 or -1.
int qz_upgrade_uart_sndrcv(qz_upgrade_uart_t* pstUart, QZ_U8 u8SendCmd, QZ_U8 u8ReplyCmd, const QZ_U8* pu8Data,
                           QZ_U16 u16DataLen, QZ_U8* pu8Reply, QZ_U32* pu32ReplyLen, QZ_U32 u32TimeoutMs);

// The reader's step over what is held: 1 with the next frame's payload copied
// to pu8Buf, 0 when more bytes are needed, -1 when a frame was skipped.
int qz_upgrade_uart_take(qz::uart::FrameAssembler* pstAsm, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8* pu8Cmd,
                         QZ_U16* pu16Len);
