// Golden bytes of the two heads and of the datagrams a frame is cut into.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/mediatrans/udp/udp_media_wire.h"

namespace {

// Checks the wire format at two levels: the heads byte by byte, then whole messages cut into
// datagrams. Each head test packs known values into fixed bytes and unpacks those same bytes back,
// so an error that pack and unpack share still shows. The cutting test hands its datagrams to a
// capture callback, unpacks each head and joins the payloads to compare them with the message.
TEST(UdpMediaWire, MsgHeadGoldenBytes) {
    msg_head_t h{1, 0xC0, 1, 1472, 0x1234, 0x0506};
    QZ_U8 out[9];
    ASSERT_EQ(qz_udp_msghead_pack(&h, out), 9);
    const QZ_U8 golden[9] = {0x01, 0xC0, 0x01, 0xC0, 0x05, 0x34, 0x12, 0x06, 0x05};
    EXPECT_EQ(0, memcmp(out, golden, 9));
    msg_head_t back{};
    ASSERT_EQ(qz_udp_msghead_unpack(golden, 9, &back), 0);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.flag, 0xC0);
    EXPECT_EQ(back.type_id, 1);
    EXPECT_EQ(back.length, 1472);
    EXPECT_EQ(back.sequence, 0x1234);
    EXPECT_EQ(back.package_id, 0x0506);
    EXPECT_EQ(qz_udp_msghead_unpack(golden, 8, &back), -1);
}

// Distinct byte values in pts and u32GopSeq expose a wrong byte order: 0x11223344 must go out as
// 44 33 22 11. One byte less than 36 must be refused.
TEST(UdpMediaWire, MediaHeadGoldenBytes) {
    media_head_t h{};
    h.encodetype = MEDIA_STREAM_H265;
    h.framelen = 10000;
    h.resolution = 1;
    h.fps = 60;
    h.pts = 0x0102030405060708ull;
    h.u32Gop = 30;
    h.u32FrameOfGop = 5;
    h.u32GopSeq = 0x11223344;
    const QZ_U8 golden[36] = {0x02, 0, 0, 0, 0x10, 0x27, 0, 0, 0x01, 0, 0, 0, 0x3C, 0, 0, 0,
                              0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x1E, 0, 0, 0,
                              0x05, 0, 0, 0, 0x44, 0x33, 0x22, 0x11};
    QZ_U8 out[36];
    ASSERT_EQ(qz_udp_mediahead_pack(&h, out), 36);
    EXPECT_EQ(0, memcmp(out, golden, 36));
    media_head_t back{};
    ASSERT_EQ(qz_udp_mediahead_unpack(golden, 36, &back), 0);
    EXPECT_EQ(0, memcmp(&back, &h, sizeof(h)));  // the target's in-memory layout is the wire layout
    EXPECT_EQ(qz_udp_mediahead_unpack(golden, 35, &back), -1);
}

struct Captured {
    std::vector<std::vector<QZ_U8>> dgrams;
};

// Rebuilds the datagram as it would be sent, 9 head bytes followed by the chunk, and copies it so
// that it outlives the cut.
int capture(const QZ_U8* head, const QZ_U8* chunk, QZ_U32 len, void* user) {
    std::vector<QZ_U8> d(head, head + 9);
    d.insert(d.end(), chunk, chunk + len);
    static_cast<Captured*>(user)->dgrams.push_back(std::move(d));
    return 0;
}

// lastLen counts the head too. A full datagram is 1472 bytes, so it carries 1463 of the message:
// 10000 + 36 = 10036 bytes make six full ones and 1258 bytes over.
struct CutCase {
    QZ_U32 frameLen;
    size_t count;
    QZ_U32 lastLen;
};

class UdpMediaCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(UdpMediaCut, DatagramsCarryTheMessageInOrder) {
    const CutCase c = GetParam();
    const QZ_U32 msgLen = c.frameLen + 36;
    std::vector<QZ_U8> buf(9 + msgLen);
    for (QZ_U32 i = 0; i < msgLen; i++) buf[9 + i] = static_cast<QZ_U8>(i * 7 + 3);
    // The reference copy is taken before the cut, so the final comparison does not depend on what
    // buf holds afterwards.
    const std::vector<QZ_U8> msg(buf.begin() + 9, buf.end());
    Captured cap;
    ASSERT_EQ(qz_udp_media_cut(buf.data() + 9, msgLen, 1, 0xBEEF, capture, &cap), c.count);
    ASSERT_EQ(cap.dgrams.size(), c.count);
    std::vector<QZ_U8> joined;
    for (size_t k = 0; k < c.count; k++) {
        const auto& d = cap.dgrams[k];
        msg_head_t h;
        ASSERT_EQ(qz_udp_msghead_unpack(d.data(), d.size(), &h), 0);
        const bool last = k + 1 == c.count;
        EXPECT_EQ(d.size(), last ? c.lastLen : 1472u);
        EXPECT_EQ(h.version, 1);
        // Seven datagrams give 0x80, five times 0, then 0x40; a single one gives 0xC0.
        EXPECT_EQ(h.flag, (k == 0 ? 0x80 : 0) | (last ? 0x40 : 0)) << k;
        EXPECT_EQ(h.type_id, 1);
        EXPECT_EQ(h.length, d.size());
        EXPECT_EQ(h.sequence, 0xBEEF);
        EXPECT_EQ(h.package_id, k);
        joined.insert(joined.end(), d.begin() + 9, d.end());
    }
    EXPECT_EQ(joined, msg);
}

INSTANTIATE_TEST_SUITE_P(Frames, UdpMediaCut,
                         ::testing::Values(CutCase{1427, 1, 1472},  // one datagram, start and final
                                           CutCase{1428, 2, 10},    // second carries one byte
                                           CutCase{10000, 7, 9 + 1258}, CutCase{0, 1, 45}));

}  // namespace
