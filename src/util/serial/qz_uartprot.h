// The frame that carries every command between the SoC and the MCU or the PC
// tool over a serial line:
//   tag(2) cmd(1) length(2, little-endian) payload(length) check(1)
// The check byte is the XOR of every byte before it.
#pragma once

#include "util/qz_types.h"

// Header of a frame as it lies on the wire; the payload and the check byte
// follow it. Only qz_uart_prot_pack/unpack read or write these bytes.
typedef struct {
    QZ_U8 tag[2];
    QZ_U8 cmd;
    QZ_U8 length[2];
} uart_frame_t;
static_assert(sizeof(uart_frame_t) == 5, "uart frame header is 5 bytes");

#define QZ_UART_FRAME_HDR_LEN 5
// Header plus check byte.
#define QZ_UART_FRAME_OVERHEAD 6
#define QZ_UART_PACK_FAILED 0xFFFF

// Tags: the SoC sends 0xBB 0xDD and accepts 0xAA 0xDD; its peers (the MCU,
// the PC tool, their simulators) use them the other way round.
static const QZ_U8 QZ_UART_TAG_SOC[2] = {0xBB, 0xDD};
static const QZ_U8 QZ_UART_TAG_PEER[2] = {0xAA, 0xDD};

// Writes a frame tagged 0xBB 0xDD into szData (u16DataLen bytes, which must
// hold u16MsgLen + 6). A NULL payload or a length of 0 gives an empty frame.
// Returns the frame length, or 0xFFFF.
QZ_U16 qz_uart_prot_pack(QZ_U8* szData, QZ_U16 u16DataLen, QZ_U8 u8CmdNo, const QZ_U8* szMsgData, QZ_U16 u16MsgLen);
// The same with the 2-byte tag given (QZ_UART_TAG_SOC or QZ_UART_TAG_PEER).
QZ_U16 qz_uart_prot_pack_tag(QZ_U8* szData, QZ_U16 u16DataLen, const QZ_U8* szTag, QZ_U8 u8CmdNo,
                             const QZ_U8* szMsgData, QZ_U16 u16MsgLen);

// Decodes the header of a received frame (tag 0xAA 0xDD). szData must hold at
// least the 5 header bytes; the payload is not required to be there yet, so
// a caller waits until u16MsgLen + 6 bytes are held before touching it. The
// check byte is not verified. Returns szData + 5, or NULL.
QZ_U8* qz_uart_prot_unpack(QZ_U8* szData, QZ_U16 u16DataLen, QZ_U8* u8CmdNo, QZ_U16* u16MsgLen);
// The same for frames starting with the 2-byte tag given.
QZ_U8* qz_uart_prot_unpack_tag(QZ_U8* szData, QZ_U16 u16DataLen, const QZ_U8* szTag, QZ_U8* u8CmdNo,
                               QZ_U16* u16MsgLen);

// 1 when szTag holds at least 2 bytes starting 0xAA 0xDD, else 0.
int qz_uart_prot_checktag(const QZ_U8* szTag, QZ_U16 u16TagNum);

// 5
QZ_U16 qz_uart_prot_hdrlen(void);

// XOR of the first u32Len bytes.
QZ_U8 uart_checksum(const QZ_U8* szData, QZ_U32 u32Len);
