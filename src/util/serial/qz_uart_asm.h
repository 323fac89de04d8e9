// Cuts the byte stream of a serial line into UART frames (qz_uartprot.h)
// that start with one accepted tag: 0xAA 0xDD on the SoC's side, 0xBB 0xDD on
// the side of its peers. One assembler per line keeps a partial frame across
// reads in a buffer of fixed capacity.
//
// Parser states, as the frames are described: 0 reset, 1 tag, 2 header,
// 3 payload, 4 check byte, 5 complete. Bytes before a tag are skipped. Beyond
// that the stream is treated as unreliable:
//  - a declared length whose frame cannot fit the buffer drops the tag's first
//    byte and the search goes on (such a frame would never complete and the
//    buffer would refuse every later chunk);
//  - a partial frame that has been idle for more than kStaleMs when the next
//    chunk arrives is dropped the same way (a broken frame or an unplugged
//    adapter would otherwise swallow the next, rare commands as payload);
//  - a chunk larger than the free room is taken in parts, each parsed before
//    the next, so no complete frame is lost;
//  - a wrong check byte is counted, and the frame is still delivered: the
//    peers' firmware does not always get it right and callers validate the
//    payload themselves.
#pragma once

#include <cstddef>
#include <vector>

#include "util/qz_types.h"

namespace qz::uart {

struct Frame {
    QZ_U8 u8CmdNo;
    // Inside the assembler's buffer, valid only until the frame is consumed;
    // the whole frame lies at buffer() meanwhile. An empty payload points at
    // the check byte.
    const QZ_U8* pu8Payload;
    QZ_U16 u16MsgLen;
    bool bCheckOk;
};

class FrameAssembler {
public:
    static constexpr QZ_U16 kCapacity = 2048;
    static constexpr QZ_U64 kStaleMs = 500;

    // szTag: the two accepted tag bytes (QZ_UART_TAG_PEER or QZ_UART_TAG_SOC).
    // Allocates the buffer (std::bad_alloc on failure).
    explicit FrameAssembler(const QZ_U8* szTag, QZ_U16 u16Capacity = kCapacity);

    // Feeds one chunk that arrived at u64NowMs (monotonic milliseconds) and
    // calls onFrame(const Frame&) for every frame it completes, in order.
    template <typename OnFrame>
    void feed(const QZ_U8* pData, size_t len, QZ_U64 u64NowMs, OnFrame&& onFrame) {
        arrived(u64NowMs);
        while (len > 0) {
            const size_t took = append(pData, len);
            pData += took;
            len -= took;
            Frame f;
            while (next(&f)) {
                onFrame(f);
                consume();
            }
            if (took == 0) overflow();
        }
    }

    // The low-level steps feed() is made of, for callers that read frame by
    // frame: append what fits, then next()/consume() until next() is false.
    size_t append(const QZ_U8* pData, size_t len);
    bool next(Frame* pstFrame);
    void consume();
    void arrived(QZ_U64 u64NowMs);
    // Forgets everything held.
    void reset();

    const QZ_U8* buffer() const { return m_buf.data(); }
    QZ_U16 capacity() const { return u16BuffLen; }
    QZ_U16 held() const { return u16RealLen; }
    // The parser state (0 to 5 as above) where next() stopped.
    QZ_U8 state() const { return u8Status; }

    // What the stream got wrong so far.
    QZ_U32 u32BadCheck = 0;  // frames delivered with a wrong check byte
    QZ_U32 u32Oversize = 0;  // declared lengths that cannot fit
    QZ_U32 u32Stale = 0;     // partial frames dropped after idling
    QZ_U32 u32Overflow = 0;  // buffers dropped whole (cannot happen with a sane capacity)

private:
    void discard(size_t n);
    void overflow();

    QZ_U8 m_tag[2];
    std::vector<QZ_U8> m_buf;
    QZ_U8 u8Status = 0;
    QZ_U16 u16ParseOffset = 0;
    QZ_U16 u16BuffLen;
    QZ_U16 u16RealLen = 0;
    QZ_U8 u8CmdNo = 0;
    QZ_U16 u16MsgLen = 0;
    bool m_checkOk = true;
    QZ_U64 m_lastArrival = 0;
    bool m_arrivedOnce = false;
};

}  // namespace qz::uart
