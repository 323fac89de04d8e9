// UART frame assembler: the accepted tag, partial frames left idle, and
// chunks larger than the buffer. Frame cutting itself is covered by the UART
// service's reassembly table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/serial/qz_uart_asm.h"
#include "util/serial/qz_uartprot.h"

namespace {

using Bytes = std::vector<QZ_U8>;
using qz::uart::Frame;
using qz::uart::FrameAssembler;

Bytes frame(const QZ_U8* tag, QZ_U8 cmd, const Bytes& payload) {
    Bytes out(payload.size() + QZ_UART_FRAME_OVERHEAD);
    qz_uart_prot_pack_tag(out.data(), static_cast<QZ_U16>(out.size()), tag, cmd, payload.data(),
                          static_cast<QZ_U16>(payload.size()));
    return out;
}

struct Got {
    QZ_U8 cmd;
    Bytes payload;
    bool operator==(const Got&) const = default;
};

std::vector<Got> feed(FrameAssembler& a, const Bytes& chunk, QZ_U64 now) {
    std::vector<Got> got;
    a.feed(chunk.data(), chunk.size(), now, [&](const Frame& f) {
        got.push_back({f.u8CmdNo, Bytes(f.pu8Payload, f.pu8Payload + f.u16MsgLen)});
    });
    return got;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(UartAsm, AcceptsOnlyItsTag) {
    // The peers' side listens for the SoC's tag and ignores its own echo.
    FrameAssembler a(QZ_UART_TAG_SOC);
    Bytes in = cat({frame(QZ_UART_TAG_PEER, 0x50, {}), frame(QZ_UART_TAG_SOC, 0x61, {}),
                    frame(QZ_UART_TAG_PEER, 0x61, {4}), frame(QZ_UART_TAG_SOC, 0x51, {1, 2})});
    EXPECT_EQ(feed(a, in, 0), (std::vector<Got>{{0x61, {}}, {0x51, {1, 2}}}));
    EXPECT_EQ(a.held(), 0);
}

TEST(UartAsm, IdlePartialFrameIsDroppedAfter500ms) {
    const Bytes good = frame(QZ_UART_TAG_PEER, 0x54, {2});
    // A frame announcing 5 payload bytes of which one arrived.
    const Bytes partial = {0xAA, 0xDD, 0x54, 0x05, 0x00, 0x01};
    struct Row {
        QZ_U64 gap;
        bool dropped;
    } rows[] = {{500, false}, {501, true}, {60000, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.gap);
        FrameAssembler a(QZ_UART_TAG_PEER);
        EXPECT_TRUE(feed(a, partial, 1000).empty());
        auto got = feed(a, good, 1000 + r.gap);
        if (r.dropped) {
            EXPECT_EQ(got, (std::vector<Got>{{0x54, {2}}}));
            EXPECT_EQ(a.u32Stale, 1u);
        } else {
            // Within the bound the good frame is taken as the rest of the
            // payload: what the bound exists to stop.
            EXPECT_EQ(got, (std::vector<Got>{{0x54, {0x01, 0xAA, 0xDD, 0x54, 0x01}}}));
            EXPECT_EQ(a.u32Stale, 0u);
        }
    }
}

TEST(UartAsm, ChunkLargerThanTheBufferLosesNoFrame) {
    Bytes in;
    std::vector<Got> want;
    for (QZ_U8 i = 0; i < 5; ++i) {
        Bytes p(1000, i);
        in = cat({in, frame(QZ_UART_TAG_PEER, static_cast<QZ_U8>(0x50 + i), p)});
        want.push_back({static_cast<QZ_U8>(0x50 + i), p});
    }
    FrameAssembler a(QZ_UART_TAG_PEER);
    EXPECT_EQ(feed(a, in, 0), want);
    EXPECT_EQ(a.u32Overflow, 0u);
}
