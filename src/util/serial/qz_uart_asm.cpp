/*
 * Bytes collect at the front of one buffer, and a state number records how far the frame starting
 * at byte 0 has been recognised, so parsing resumes where the last chunk ended. append() adds
 * bytes, next() advances the state until bytes run short or a frame is complete, and consume()
 * then removes that frame. Dropping bytes shifts the rest down, which keeps the candidate frame at
 * offset 0.
 */
#include "util/serial/qz_uart_asm.h"

#include <algorithm>
#include <cstring>

#include "util/serial/qz_uartprot.h"

namespace qz::uart {

FrameAssembler::FrameAssembler(const QZ_U8* szTag, QZ_U16 u16Capacity)
    : m_tag{szTag[0], szTag[1]}, m_buf(u16Capacity), u16BuffLen(u16Capacity) {}

size_t FrameAssembler::append(const QZ_U8* pData, size_t len) {
    // With 2040 of 2048 bytes held, a chunk of 20 gives n = 8, and the caller offers the other 12
    // after parsing.
    const size_t n = std::min<size_t>(len, u16BuffLen - u16RealLen);
    if (n > 0) memcpy(m_buf.data() + u16RealLen, pData, n);
    u16RealLen = static_cast<QZ_U16>(u16RealLen + n);
    return n;
}

void FrameAssembler::arrived(QZ_U64 u64NowMs) {
    // The order test comes before the unsigned subtraction, which would wrap to a huge gap if the
    // clock stepped back.
    const bool stale = m_arrivedOnce && u16RealLen > 0 && u64NowMs > m_lastArrival &&
                       u64NowMs - m_lastArrival > kStaleMs;
    m_lastArrival = u64NowMs;
    m_arrivedOnce = true;
    if (!stale) return;
    ++u32Stale;
    discard(1);
    u8Status = 0;
}

bool FrameAssembler::next(Frame* pstFrame) {
    QZ_U8* buf = m_buf.data();
    for (;;) {
        switch (u8Status) {
        case 0:
            u16ParseOffset = 0;
            u16MsgLen = 0;
            u8Status = 1;
            break;
        case 1: {
            if (u16RealLen < 2) return false;
            if (buf[0] == m_tag[0] && buf[1] == m_tag[1]) {
                u16ParseOffset = 2;
                u8Status = 2;
                break;
            }
            // Skipping up to the next possible first tag byte is the same as
            // dropping one byte at a time, without the quadratic shifting.
            const void* p = memchr(buf + 1, m_tag[0], u16RealLen - 1u);
            // With tag AA DD and bytes AA 10 AA DD, the search finds offset 2 and two bytes go.
            discard(p ? static_cast<size_t>(static_cast<const QZ_U8*>(p) - buf) : u16RealLen);
            break;
        }
        case 2: {
            if (u16RealLen < QZ_UART_FRAME_HDR_LEN) return false;
            QZ_U16 len = 0;
            qz_uart_prot_unpack_tag(buf, u16RealLen, m_tag, &u8CmdNo, &len);
            // At capacity 2048 the longest payload accepted is 2042, since 2042 + 6 = 2048.
            if (static_cast<QZ_U32>(len) + QZ_UART_FRAME_OVERHEAD > u16BuffLen) {
                ++u32Oversize;
                discard(1);
                u8Status = 0;
                break;
            }
            u16MsgLen = len;
            u16ParseOffset = QZ_UART_FRAME_HDR_LEN;
            u8Status = 3;
            break;
        }
        case 3:
            if (u16RealLen < QZ_UART_FRAME_HDR_LEN + u16MsgLen) return false;
            u16ParseOffset = static_cast<QZ_U16>(u16ParseOffset + u16MsgLen);
            u8Status = 4;
            break;
        case 4:
            if (u16RealLen < QZ_UART_FRAME_HDR_LEN + u16MsgLen + 1) return false;
            u16ParseOffset = static_cast<QZ_U16>(u16ParseOffset + 1);
            u8Status = 5;
            break;
        default: {
            const QZ_U32 body = QZ_UART_FRAME_HDR_LEN + u16MsgLen;
            pstFrame->u8CmdNo = u8CmdNo;
            pstFrame->pu8Payload = buf + QZ_UART_FRAME_HDR_LEN;
            pstFrame->u16MsgLen = u16MsgLen;
            // The state stays 5, so a second next() without consume() yields the same frame.
            m_checkOk = uart_checksum(buf, body) == buf[body];
            pstFrame->bCheckOk = m_checkOk;
            return true;
        }
        }
    }
}

void FrameAssembler::consume() {
    // Outside state 5 no frame is complete, so a stray call removes nothing.
    if (u8Status != 5) return;
    if (!m_checkOk) ++u32BadCheck;
    discard(u16ParseOffset);
    u8Status = 0;
}

void FrameAssembler::reset() {
    u16RealLen = 0;
    u8Status = 0;
}

void FrameAssembler::discard(size_t n) {
    n = std::min<size_t>(n, u16RealLen);
    memmove(m_buf.data(), m_buf.data() + n, u16RealLen - n);
    u16RealLen = static_cast<QZ_U16>(u16RealLen - n);
}

void FrameAssembler::overflow() {
    ++u32Overflow;
    reset();
}

}  // namespace qz::uart
