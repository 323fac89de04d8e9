// UART frame: golden bytes, buffer limits, foreign tags and short buffers.
#include <gtest/gtest.h>

#include <vector>

#include "util/serial/qz_uartprot.h"

namespace {

using Bytes = std::vector<QZ_U8>;

}  // namespace

// A frame is two tag bytes, the command, the payload length low byte first, the payload and one
// XOR check byte. In the first row 0xBB ^ 0xDD ^ 0x12 ^ 0x03 gives 0x77, and the payload 1 ^ 2 ^ 3
// cancels to zero, so the check byte stays 0x77. A null payload counts as empty even with a length
// of 3: the length field reads 0 and the check byte is 0x66 ^ 0x50 = 0x36.
TEST(UartProt, PackGolden) {
    const QZ_U8 payload[] = {0x01, 0x02, 0x03};
    struct Row {
        const char* what;
        QZ_U8 cmd;
        const QZ_U8* data;
        QZ_U16 len;
        Bytes golden;
    } rows[] = {
        {"three bytes", 0x12, payload, 3, {0xBB, 0xDD, 0x12, 0x03, 0x00, 0x01, 0x02, 0x03, 0x77}},
        {"null payload", 0x50, nullptr, 3, {0xBB, 0xDD, 0x50, 0x00, 0x00, 0x36}},
        {"zero length", 0xA1, payload, 0, {0xBB, 0xDD, 0xA1, 0x00, 0x00, 0xC7}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The 0xEE fill makes a write past the end of the frame visible at buf[n].
        Bytes buf(16, 0xEE);
        QZ_U16 n = qz_uart_prot_pack(buf.data(), static_cast<QZ_U16>(buf.size()), r.cmd, r.data, r.len);
        // Has to stop the test on a mismatch: n bounds the copy and the index below, and the
        // failure value 0xFFFF would run far outside the 16 bytes.
        ASSERT_EQ(n, r.golden.size());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), r.golden);
        EXPECT_EQ(buf[n], 0xEE);
        // The check byte makes the XOR of the whole frame zero.
        EXPECT_EQ(uart_checksum(buf.data(), n), 0);
    }
}

TEST(UartProt, PackLengthLittleEndianAndLimits) {
    Bytes payload(0x1234, 0x5A);
    // The 6 extra bytes are tag 2, command 1, length 2 and check 1.
    Bytes buf(0x1234 + 6);
    ASSERT_EQ(qz_uart_prot_pack(buf.data(), static_cast<QZ_U16>(buf.size()), 7, payload.data(), 0x1234), 0x1234 + 6);
    EXPECT_EQ(buf[3], 0x34);
    EXPECT_EQ(buf[4], 0x12);

    // One byte short, no buffer, and payloads whose frame would pass 64 KiB
    // or read as the failure value: refused, nothing written.
    Bytes small(8, 0xEE);
    // Three payload bytes make a 9-byte frame, one more than the 8 available.
    const QZ_U8 three[3] = {1, 2, 3};
    EXPECT_EQ(qz_uart_prot_pack(small.data(), 8, 1, three, 3), 0xFFFF);
    EXPECT_EQ(small, Bytes(8, 0xEE));
    EXPECT_EQ(qz_uart_prot_pack(nullptr, 100, 1, three, 3), 0xFFFF);
    Bytes big(65535, 0xEE);
    Bytes huge(65535, 1);
    EXPECT_EQ(qz_uart_prot_pack(big.data(), 65535, 1, huge.data(), 65530), 0xFFFF);
    // 65529 + 6 = 65535 would fit this buffer but equals 0xFFFF, so the caller could not tell it
    // from a failure. 65528 is therefore the longest payload.
    EXPECT_EQ(qz_uart_prot_pack(big.data(), 65535, 1, huge.data(), 65529), 0xFFFF);
    // Checked before the last call, which succeeds and overwrites the fill.
    EXPECT_EQ(big[0], 0xEE);
    EXPECT_EQ(qz_uart_prot_pack(big.data(), 65535, 1, huge.data(), 65528), 65534);
}

// Unpack looks at the tag and the five header bytes only. The first row ends in 0x00 where the XOR
// would be 0x40 and is still accepted, so checking the last byte is left to the caller.
TEST(UartProt, Unpack) {
    struct Row {
        const char* what;
        Bytes in;
        bool ok;
        QZ_U8 cmd;
        QZ_U16 len;
    } rows[] = {
        {"header with payload", {0xAA, 0xDD, 0x05, 0x02, 0x00, 0x10, 0x20, 0x00}, true, 5, 2},
        // The payload need not be there yet: the reassembly decodes the
        // header first and waits for the rest.
        {"header only, long length", {0xAA, 0xDD, 0x05, 0x34, 0x12}, true, 5, 0x1234},
        {"own echo", {0xBB, 0xDD, 0x05, 0x00, 0x00, 0xAA}, false, 0, 0},
        {"half a tag", {0xAA, 0xDE, 0x05, 0x00, 0x00, 0xAA}, false, 0, 0},
        {"four bytes", {0xAA, 0xDD, 0x05, 0x00}, false, 0, 0},
        {"two bytes", {0xAA, 0xDD}, false, 0, 0},
        {"empty", {}, false, 0, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Preset to a value no row uses, to show that a refused frame leaves the command output
        // untouched.
        QZ_U8 cmd = 0xEE;
        QZ_U16 len = 0xEEEE;
        QZ_U8* p = qz_uart_prot_unpack(r.in.data(), static_cast<QZ_U16>(r.in.size()), &cmd, &len);
        if (!r.ok) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(cmd, 0xEE);
            continue;
        }
        // The result points into the input, just behind the header. For the header-only row that
        // is one past the end, so it must not be read until the payload has arrived.
        EXPECT_EQ(p, r.in.data() + 5);
        EXPECT_EQ(cmd, r.cmd);
        EXPECT_EQ(len, r.len);
        // Both outputs are optional; the returned pointer does not depend on them.
        EXPECT_EQ(qz_uart_prot_unpack(r.in.data(), static_cast<QZ_U16>(r.in.size()), nullptr, nullptr), p);
    }
    EXPECT_EQ(qz_uart_prot_unpack(nullptr, 10, nullptr, nullptr), nullptr);
}

TEST(UartProt, TagHeaderAndChecksum) {
    const QZ_U8 ok[] = {0xAA, 0xDD};
    const QZ_U8 echo[] = {0xBB, 0xDD};
    EXPECT_EQ(qz_uart_prot_checktag(ok, 2), 1);
    EXPECT_EQ(qz_uart_prot_checktag(ok, 1), 0);
    EXPECT_EQ(qz_uart_prot_checktag(echo, 2), 0);
    EXPECT_EQ(qz_uart_prot_checktag(nullptr, 2), 0);
    EXPECT_EQ(qz_uart_prot_hdrlen(), 5);
    // The first golden frame without its check byte, so the XOR over it is the 0x77 that belongs
    // at its end.
    const QZ_U8 frame[] = {0xBB, 0xDD, 0x12, 0x03, 0x00, 0x01, 0x02, 0x03};
    EXPECT_EQ(uart_checksum(frame, sizeof(frame)), 0x77);
    EXPECT_EQ(uart_checksum(frame, 1), 0xBB);
    EXPECT_EQ(uart_checksum(frame, 0), 0);
}

TEST(UartProt, PeerTagRoundTrip) {
    // What the MCU sends the SoC (tag 0xAA 0xDD) and what the SoC sends it.
    const QZ_U8 hw = 0x04;
    struct Row {
        const char* what;
        const QZ_U8* tag;
        QZ_U8 cmd;
        const QZ_U8* data;
        QZ_U16 len;
        Bytes golden;
    } rows[] = {
        {"acknowledge 80", QZ_UART_TAG_PEER, 0x50, nullptr, 0, {0xAA, 0xDD, 0x50, 0x00, 0x00, 0x27}},
        {"hardware version 4", QZ_UART_TAG_PEER, 0x61, &hw, 1, {0xAA, 0xDD, 0x61, 0x01, 0x00, 0x04, 0x13}},
        {"ask hardware version", QZ_UART_TAG_SOC, 0x61, nullptr, 0, {0xBB, 0xDD, 0x61, 0x00, 0x00, 0x07}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes buf(16, 0xEE);
        QZ_U16 n = qz_uart_prot_pack_tag(buf.data(), static_cast<QZ_U16>(buf.size()), r.tag, r.cmd, r.data, r.len);
        ASSERT_EQ(n, r.golden.size());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), r.golden);
        QZ_U8 cmd = 0;
        QZ_U16 len = 0xEEEE;
        // Unpacking with the tag used for packing must give back the same command and length, with
        // the payload at offset 5.
        EXPECT_EQ(qz_uart_prot_unpack_tag(buf.data(), n, r.tag, &cmd, &len), buf.data() + 5);
        EXPECT_EQ(cmd, r.cmd);
        EXPECT_EQ(len, r.len);
        // The other side's tag is refused.
        const QZ_U8* other = r.tag == QZ_UART_TAG_PEER ? QZ_UART_TAG_SOC : QZ_UART_TAG_PEER;
        EXPECT_EQ(qz_uart_prot_unpack_tag(buf.data(), n, other, &cmd, &len), nullptr);
    }
    Bytes buf(16);
    // The empty payload is valid and the buffer is large enough, which leaves the null tag as the
    // reason for refusal.
    EXPECT_EQ(qz_uart_prot_pack_tag(buf.data(), 16, nullptr, 1, nullptr, 0), 0xFFFF);
    EXPECT_EQ(qz_uart_prot_unpack_tag(buf.data(), 16, nullptr, nullptr, nullptr), nullptr);
}
