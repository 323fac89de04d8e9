// vxr header: golden bytes, buffer limits, rejection of foreign headers and
// the sequence counter.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "util/vxr/qz_vxr.h"

TEST(Vxr, GoldenHeaderAndPayload) {
    std::vector<QZ_U8> buf(2048, 0xEE);
    ASSERT_EQ(qz_vxr_msg_pack_hdr(buf.data(), buf.size(), EM_MODULE_APP, 0, VXR_IPC_ADD_UDPSESSION, nullptr), 32);
    const QZ_U8 payload[3] = {1, 2, 3};
    // Packing the payload also stores its length in header bytes 12 and 13, low byte first, so the
    // header has to be packed before it.
    ASSERT_EQ(qz_vxr_msg_pack_data(buf.data(), buf.size(), payload, 3), 3);
    // Sequence is whatever the counter holds; check everything else byte by byte.
    const QZ_U8 golden[32] = {0x44, 0x55, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00, 81, 0x00, buf[10], buf[11], 0x03, 0x00};
    // Bytes 10 and 11 compare with themselves. Elements 14 to 31 of the golden array have no
    // initialiser and are zero, so packing must have cleared those bytes over the 0xEE fill.
    EXPECT_EQ(0, memcmp(buf.data(), golden, 32));
    EXPECT_EQ(buf[32], 1);
    EXPECT_EQ(buf[34], 3);

    QZ_U16 dst = 0, no = 0, len = 0;
    QZ_U8 req = 9;
    std::array<QZ_U8, 16> ext{};
    ASSERT_EQ(qz_vxr_msg_unpack_hdr(buf.data(), 35, &dst, &req, &no, ext.data()), 0);
    EXPECT_EQ(dst, EM_MODULE_APP);
    EXPECT_EQ(req, 1);
    EXPECT_EQ(no, VXR_IPC_ADD_UDPSESSION);
    QZ_U8* p = qz_vxr_msg_unpack_data(buf.data(), 35, &len);
    ASSERT_EQ(p, buf.data() + 32);
    EXPECT_EQ(len, 3);
    // One byte short of header + length: the header still unpacks, the data not.
    EXPECT_EQ(qz_vxr_msg_unpack_hdr(buf.data(), 34, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(qz_vxr_msg_unpack_data(buf.data(), 34, &len), nullptr);
    EXPECT_EQ(len, 0);
}

TEST(Vxr, RequestFlagAndExtension) {
    QZ_U8 buf[32];
    QZ_U8 ext[16];
    for (int i = 0; i < 16; ++i) ext[i] = static_cast<QZ_U8>(0xA0 + i);
    // The flag comes back inverted: 1 packs as 0x40 and unpacks as 0, while 0, 2 and 255 pack as
    // 0x80 and unpack as 1.
    struct {
        QZ_U8 req_in, flag, req_out;
    } rows[] = {{1, 0x40, 0}, {0, 0x80, 1}, {2, 0x80, 1}, {255, 0x80, 1}};
    for (auto& r : rows) {
        qz_vxr_msg_pack_hdr(buf, 32, EM_MODULE_BULT, r.req_in, VXR_NET_LOGIN, ext);
        EXPECT_EQ(buf[3], r.flag);
        QZ_U8 req = 7;
        QZ_U8 got[16];
        ASSERT_EQ(qz_vxr_msg_unpack_hdr(buf, 32, nullptr, &req, nullptr, got), 0);
        EXPECT_EQ(req, r.req_out);
        EXPECT_EQ(0, memcmp(got, ext, 16));
        // The buffer starts uninitialised, so packing has to zero these last two header bytes
        // itself.
        EXPECT_EQ(buf[30], 0);
        EXPECT_EQ(buf[31], 0);
    }
}

TEST(Vxr, RejectsShortAndForeignBuffers) {
    QZ_U8 buf[64] = {0};
    EXPECT_EQ(qz_vxr_msg_pack_hdr(buf, 31, 1, 0, 1, nullptr), -1);
    EXPECT_EQ(qz_vxr_msg_pack_hdr(nullptr, 64, 1, 0, 1, nullptr), -1);
    EXPECT_EQ(qz_vxr_msg_pack_data(buf, 31, buf, 0), -1);
    EXPECT_EQ(qz_vxr_msg_unpack_hdr(buf, 31, nullptr, nullptr, nullptr, nullptr), -1);
    // Starts non-zero to show that a refused unpack clears the length.
    QZ_U16 len = 5;
    EXPECT_EQ(qz_vxr_msg_unpack_data(buf, 31, &len), nullptr);
    EXPECT_EQ(len, 0);

    ASSERT_EQ(qz_vxr_msg_pack_hdr(buf, 64, 1, 0, 1, nullptr), 32);
    EXPECT_EQ(qz_vxr_msg_pack_data(buf, 64, buf, 33), -1);  // 33 + 32 > 64
    EXPECT_EQ(qz_vxr_msg_pack_data(buf, 64, nullptr, 32), 32);  // sets the length only
    EXPECT_EQ(buf[12], 32);
    EXPECT_EQ(qz_vxr_msg_unpack_data(buf, 64, &len), buf + 32);

    // Header only, length 0: no payload.
    qz_vxr_msg_pack_hdr(buf, 64, 1, 0, 1, nullptr);
    EXPECT_EQ(qz_vxr_msg_pack_data(buf, 64, buf, 0), 0);
    // Null is also the answer for a good header with no payload, so null alone doesn't mean a bad
    // message.
    EXPECT_EQ(qz_vxr_msg_unpack_data(buf, 64, &len), nullptr);

    QZ_U8 bad[32];
    memcpy(bad, buf, 32);
    bad[1] = 0x56;
    EXPECT_EQ(qz_vxr_msg_unpack_hdr(bad, 32, nullptr, nullptr, nullptr, nullptr), -1);
    memcpy(bad, buf, 32);
    bad[2] = 2;
    EXPECT_EQ(qz_vxr_msg_unpack_hdr(bad, 32, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(Vxr, SequenceWrapsAfter65536AndSourceIsSet) {
    QZ_U8 buf[32];
    qz_vxr_msghdr_t h;
    qz_vxr_msg_pack_hdr(buf, 32, 0, 0, 0, nullptr);
    ASSERT_EQ(qz_vxr_msg_decode(buf, 32, &h), 0);
    const QZ_U16 first = h.u16MsgSeq;
    // The source is process-wide and stays 0 until qz_vxr_msg_init runs, so tests that run earlier
    // must not call it.
    EXPECT_EQ(h.u16MsgSrc, 0);
    // With the pack above this makes 65536 headers, one for each 16-bit number. The two init calls
    // below change the source, the later one winning, and must leave the counter alone.
    for (int i = 0; i < 65535; ++i) qz_vxr_msg_pack_hdr(buf, 32, 0, 0, 0, nullptr);
    qz_vxr_msg_init(EM_MODULE_UPGRADE);
    qz_vxr_msg_init(EM_MODULE_MANAGER);
    qz_vxr_msg_pack_hdr(buf, 32, 0, 0, 0, nullptr);
    ASSERT_EQ(qz_vxr_msg_decode(buf, 32, &h), 0);
    EXPECT_EQ(h.u16MsgSeq, first);  // the 65537th header repeats the first number
    EXPECT_EQ(h.u16MsgSrc, EM_MODULE_MANAGER);
    EXPECT_EQ(qz_vxr_msg_hdrlen(), 32);
}

TEST(Vxr, WholeMessageOnly) {
    QZ_U8 buf[64];
    const QZ_U8 payload[4] = {1, 2, 3, 4};
    qz_vxr_msg_pack_hdr(buf, sizeof(buf), EM_MODULE_APP, 0, VXR_IPC_SET_INPUT_STATUS, nullptr);
    qz_vxr_msg_pack_data(buf, sizeof(buf), payload, 4);
    qz_vxr_msghdr_t h;
    // 32 header bytes and 4 of payload make 36, the one length accepted. 70000 doesn't fit 16 bits
    // and lies far beyond the 64-byte buffer, so it has to be refused without reading that far.
    struct {
        int len, rc;
    } rows[] = {{36, 0}, {35, -1}, {37, -1}, {31, -1}, {0, -1}, {-1, -1}, {70000, -1}};
    for (auto& r : rows) EXPECT_EQ(qz_vxr_msg_decode_whole(buf, r.len, &h), r.rc) << r.len;
}
