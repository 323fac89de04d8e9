/*
 * Builds and decodes frames in buffers the caller owns, keeping no state between calls. The plain
 * pack and unpack functions only choose a tag and hand over to the _tag versions, which do the
 * checks and the byte work. The length is handled byte by byte, so the result does not depend on
 * the host's byte order.
 */
#include "util/serial/qz_uartprot.h"

#include <cstring>

#include "util/log/qz_log.h"

namespace {

const char* const kLog = "util.uartprot";

}  // namespace

QZ_U8 uart_checksum(const QZ_U8* szData, QZ_U32 u32Len) {
    QZ_U8 sum = 0;
    if (szData == nullptr) return 0;
    // For AA DD 01 00 00 the sum runs AA, 77, 76, 76, 76.
    for (QZ_U32 i = 0; i < u32Len; ++i) sum ^= szData[i];
    return sum;
}

QZ_U16 qz_uart_prot_pack(QZ_U8* szData, QZ_U16 u16DataLen, QZ_U8 u8CmdNo, const QZ_U8* szMsgData, QZ_U16 u16MsgLen) {
    return qz_uart_prot_pack_tag(szData, u16DataLen, QZ_UART_TAG_SOC, u8CmdNo, szMsgData, u16MsgLen);
}

QZ_U16 qz_uart_prot_pack_tag(QZ_U8* szData, QZ_U16 u16DataLen, const QZ_U8* szTag, QZ_U8 u8CmdNo,
                             const QZ_U8* szMsgData, QZ_U16 u16MsgLen) {
    // Counted wide: a payload near 64 KiB must not wrap past the buffer
    // check, and a frame of exactly 0xFFFF bytes would read as a failure.
    const QZ_U32 need = static_cast<QZ_U32>(u16MsgLen) + QZ_UART_FRAME_OVERHEAD;
    // A payload of 65529 makes need 65535, the failure value, so 65528 is the longest that can be
    // packed.
    if (szData == nullptr || szTag == nullptr || need > u16DataLen || need >= QZ_UART_PACK_FAILED) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return QZ_UART_PACK_FAILED;
    }
    // The room check used u16MsgLen, so a null payload with a nonzero length needs that room even
    // though only 6 bytes are written.
    const QZ_U16 len = (szMsgData == nullptr) ? 0 : u16MsgLen;
    szData[0] = szTag[0];
    szData[1] = szTag[1];
    szData[2] = u8CmdNo;
    szData[3] = static_cast<QZ_U8>(len & 0xFF);
    szData[4] = static_cast<QZ_U8>(len >> 8);
    if (len > 0) memcpy(szData + QZ_UART_FRAME_HDR_LEN, szMsgData, len);
    // Computed last because it covers the tag, command, length and payload already written.
    szData[QZ_UART_FRAME_HDR_LEN + len] = uart_checksum(szData, QZ_UART_FRAME_HDR_LEN + len);
    return static_cast<QZ_U16>(len + QZ_UART_FRAME_OVERHEAD);
}

QZ_U8* qz_uart_prot_unpack(QZ_U8* szData, QZ_U16 u16DataLen, QZ_U8* u8CmdNo, QZ_U16* u16MsgLen) {
    return qz_uart_prot_unpack_tag(szData, u16DataLen, QZ_UART_TAG_PEER, u8CmdNo, u16MsgLen);
}

QZ_U8* qz_uart_prot_unpack_tag(QZ_U8* szData, QZ_U16 u16DataLen, const QZ_U8* szTag, QZ_U8* u8CmdNo,
                               QZ_U16* u16MsgLen) {
    if (szData == nullptr || szTag == nullptr || u16DataLen < QZ_UART_FRAME_HDR_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    if (szData[0] != szTag[0] || szData[1] != szTag[1]) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data buffer!");
        return nullptr;
    }
    if (u8CmdNo != nullptr) *u8CmdNo = szData[2];
    // Bytes 2C 01 give 0x2C | 0x0100 = 300. On the failure paths above, neither output is written.
    if (u16MsgLen != nullptr) *u16MsgLen = static_cast<QZ_U16>(szData[3] | (szData[4] << 8));
    return szData + QZ_UART_FRAME_HDR_LEN;
}

int qz_uart_prot_checktag(const QZ_U8* szTag, QZ_U16 u16TagNum) {
    if (szTag == nullptr || u16TagNum < 2) return 0;
    return (szTag[0] == QZ_UART_TAG_PEER[0] && szTag[1] == QZ_UART_TAG_PEER[1]) ? 1 : 0;
}

QZ_U16 qz_uart_prot_hdrlen(void) { return QZ_UART_FRAME_HDR_LEN; }
