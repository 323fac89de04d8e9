// Wire records of the phone protocols: golden bytes both ways, the frame
// length check, and the unit's two frame writers.
#include <gtest/gtest.h>

#include <cstring>

#include "support/log_capture.h"
#include "sys/netcomm/phone_fixture.h"

namespace {

using qz::test::Bytes;
using qz::test::cat;

Bytes zeros(size_t n) { return Bytes(n, 0); }

TEST(PhoneFrame, HeaderGoldenBytes) {
    // By offset the header is version at 0, command at 1, length at 2-5, dev_id at 7-14 and seq at
    // 15-18, with both numbers low byte first. Byte 6 belongs to none of the fields set here and
    // goes out as 0. The id takes exactly 8 bytes with no terminator, hence memcpy and memcmp.
    const Bytes golden = {0x01, 0x37, 0x04, 0x03, 0x02, 0x01, 0x00, 'Z', 'E', 'Z', '_', '7', '6', '5', '4',
                          0x78, 0x56, 0x34, 0x12};
    qz_vxrnet_frame_t h{};
    h.version = 1;
    h.command = 0x37;
    h.length = 0x01020304;
    memcpy(h.dev_id, "ZEZ_7654", 8);
    h.seq = 0x12345678;
    Bytes out(19);
    ASSERT_EQ(qz_vxrnet_pack_hdr(&h, out.data(), 19), 19);
    EXPECT_EQ(out, golden);
    // Unpacking reads the golden bytes rather than out, so a mistake made alike in both directions
    // still shows.
    qz_vxrnet_frame_t back{};
    ASSERT_EQ(qz_vxrnet_unpack_hdr(golden.data(), 19, &back), 0);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.command, 0x37);
    EXPECT_EQ(back.length, 0x01020304u);
    EXPECT_EQ(0, memcmp(back.dev_id, "ZEZ_7654", 8));
    EXPECT_EQ(back.seq, 0x12345678);
    // One byte less than the 19-byte header is refused in both directions.
    EXPECT_EQ(qz_vxrnet_unpack_hdr(golden.data(), 18, &back), -1);
    EXPECT_EQ(qz_vxrnet_pack_hdr(&h, out.data(), 18), -1);
}

// Frames are whole only with every byte of their announced length; a length
// that cannot fit the 8192-byte buffer is refused however large (19 plus
// 0xFFFFFFF0 wraps to 3 in 32 bits).
TEST(PhoneFrame, LengthCheck) {
    // Here length is the announced payload, held the bytes received so far and frame the total
    // reported back. With 18 bytes held the header is incomplete and the total stays 0. With
    // length 5 and 23 held, the total is already known as 19 + 5 = 24 although one byte is
    // missing. 8173 + 19 = 8192 just fits, and 8174 is one too many.
    struct Row {
        QZ_U32 length;
        QZ_U32 held;
        QZ_VXRNET_CHECK_T want;
        QZ_U32 frame;
    } rows[] = {
        {0, 18, QZ_VXRNET_MORE, 0},           {0, 19, QZ_VXRNET_WHOLE, 19},
        {5, 23, QZ_VXRNET_MORE, 24},          {5, 30, QZ_VXRNET_WHOLE, 24},
        {8173, 19, QZ_VXRNET_MORE, 8192},     {8173, 8192, QZ_VXRNET_WHOLE, 8192},
        {8174, 19, QZ_VXRNET_TOO_LONG, 0},    {0xFFFFFFF0u, 8192, QZ_VXRNET_TOO_LONG, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + "/" + std::to_string(r.held));
        Bytes buf(8192, 0);
        // The length field starts at offset 2; the rest of the buffer stays zero, so the length
        // and the held count alone tell the rows apart.
        qz_put_le32(buf.data() + 2, r.length);
        QZ_U32 frame = 0;
        EXPECT_EQ(qz_vxrnet_check(buf.data(), r.held, 8192, &frame), r.want);
        EXPECT_EQ(frame, r.frame);
    }
}

// The writers run without a network: the address of session serves as the session handle, and the
// owner callback collects what is written under that key. Each test gets a fresh init and uninit,
// so a test that leaves early still releases the control block.
struct Writers : ::testing::Test {
    qz::test::FakeOwner owner;
    char session = 0;
    void SetUp() override { ASSERT_NE(qz_netcomm_init(qz::test::FakeOwner::cb, &owner), nullptr); }
    void TearDown() override { qz_netcomm_uninit(); }
};

TEST_F(Writers, PhoneFramesCarryTheUnitIdAndOneSequence) {
    qz_netcomm_ctrl_t* ctrl = qz_netcomm_get_ctrl();
    ASSERT_EQ(qz_phone_write_callback(ctrl, &session, 73, Bytes{1}.data(), 1), 0);
    ASSERT_EQ(qz_phone_write_callback(ctrl, &session, 63, nullptr, 0), 0);
    auto f = qz::test::split_frames(owner.out[&session]);
    ASSERT_EQ(f.size(), 2u);
    // These are the 15 bytes ahead of the sequence number. The id is cut to its first 8
    // characters, while the upgrade frames carry it in full.
    const Bytes head = {0x01, 73, 0x01, 0x00, 0x00, 0x00, 0x00, 'Z', 'E', 'Z', '_', '7', '6', '5', '4'};
    EXPECT_EQ(Bytes(f[0].whole.begin(), f[0].whole.begin() + 15), head);
    EXPECT_EQ(f[0].whole[19], 1);
    // The starting sequence number is left open; what must hold is that the next frame, whatever
    // its command, is one higher.
    const QZ_S32 s0 = static_cast<QZ_S32>(qz_get_le32(f[0].whole.data() + 15));
    EXPECT_EQ(static_cast<QZ_S32>(qz_get_le32(f[1].whole.data() + 15)), s0 + 1);
    // A null payload of length 0 is valid and gives a bare 19-byte header.
    EXPECT_EQ(f[1].whole.size(), 19u);

    // A payload that does not fit one 2048-byte frame is refused, not cut.
    Bytes big(2030, 0xAB);
    qz::test::LogCapture log("sys.netcomm");
    // 2030 + 19 = 2049 is one byte over the limit, while 2029 + 19 = 2048 fills the frame exactly.
    EXPECT_EQ(qz_phone_write_callback(ctrl, &session, 54, big.data(), 2030), -1);
    EXPECT_EQ(log.count("bad msg data!"), 1);
    EXPECT_EQ(qz_phone_write_callback(ctrl, &session, 54, big.data(), 2029), 0);
    f = qz::test::split_frames(owner.out[&session]);
    // Three frames, not four: the refused write left nothing in the stream, not even a header.
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[2].whole.size(), 2048u);
}

TEST_F(Writers, UpgradeFramesCarryTheFullIdAndNoCheck) {
    qz_upgrade_status_t ack{};
    ack.u8status = 2;
    Bytes p(33);
    ASSERT_EQ(qz_upgrade_status_pack(&ack, p.data(), 33), 33);
    ASSERT_EQ(qz_phoneupgrade_write_callback(qz_netcomm_get_ctrl(), &session, 58, p.data(), 33), 0);
    // The id field is 20 bytes, 15 characters and 5 zeros. Command, 4-byte version, 2-byte length,
    // 32 zeros and the check byte bring the header to 60 bytes, and the 33-byte payload makes 93.
    // The unit puts 0xFF where a phone puts its computed check.
    const Bytes golden = cat({qz::test::bytes("VXR.ZEZ_7654321"), zeros(5), {58, 1, 0, 0, 0, 33, 0}, zeros(32), {0xFF},
                              {2}, zeros(32)});
    EXPECT_EQ(owner.out[&session], golden);
}

TEST(PhoneUpgradeFrame, HeaderAndCheckGoldenBytes) {
    // A phone's complete request: the check byte is the XOR of header bytes
    // 0-58 and the payload.
    const Bytes payload = cat({{1}, zeros(32)});
    // The check works out as follows: the characters of "VXR.PHONE" XOR to 0x2E, command 0x3A
    // makes it 0x14, version 1 makes it 0x15, length 0x21 makes it 0x34 and the payload's 1 makes
    // it 0x35. The zeros change nothing.
    const Bytes golden = cat({qz::test::bytes("VXR.PHONE"), zeros(11), {58, 1, 0, 0, 0, 33, 0}, zeros(32), {0x35}, payload});
    Bytes f(93);
    const QZ_U8 id[] = {'P', 'H', 'O', 'N', 'E'};
    // The caller passes the bare id and the builder puts "VXR." before it. The last argument asks
    // for the computed check.
    ASSERT_EQ(qz_vxrupgrade_build(f.data(), 93, 58, id, sizeof(id), payload.data(), 33, true), 93);
    EXPECT_EQ(f, golden);
    // The length passed is the payload's alone. The stored check byte at offset 59 has to be
    // skipped, since XORing it in would turn the result into 0.
    EXPECT_EQ(qz_upgrade_data_crc(golden.data(), 33), 0x35);
    // The tag must stand at the very start and needs all 4 of its bytes: one byte further on, or
    // with only 3 bytes to look at, there is no match.
    EXPECT_EQ(qz_upgrade_data_checktag(golden.data(), 4), 1);
    EXPECT_EQ(qz_upgrade_data_checktag(golden.data() + 1, 92), 0);
    EXPECT_EQ(qz_upgrade_data_checktag(golden.data(), 3), 0);

    qz_vxrupgrade_frame_t h{};
    ASSERT_EQ(qz_vxrupgrade_unpack_hdr(golden.data(), 60, &h), 0);
    EXPECT_EQ(h.u8Cmd, 58);
    EXPECT_EQ(h.S32CmdVer, 1);
    EXPECT_EQ(h.u16len, 33);
    EXPECT_EQ(h.u8Crc, 0x35);
    Bytes back(60);
    // Packing a header sees no payload, so the check byte has to be carried over from the struct,
    // not worked out again.
    ASSERT_EQ(qz_vxrupgrade_pack_hdr(&h, back.data(), 60), 60);
    EXPECT_EQ(back, Bytes(golden.begin(), golden.begin() + 60));
    EXPECT_EQ(qz_vxrupgrade_unpack_hdr(golden.data(), 59, &h), -1);
}

// Every payload record: packed to its golden bytes and unpacked from them.
TEST(PhoneRecords, GoldenBytes) {
    {
        // The record is 1 + 4 + 4 + 32 = 41 bytes, without the padding a compiler may put after
        // the first byte. The numbers agree with each other: 768 packs of 4096 bytes are
        // 0x00300000.
        qz_upgrade_start_info_t r{1, 0x00300000, 768, {}};
        const Bytes g = cat({{0x01, 0x00, 0x00, 0x30, 0x00, 0x00, 0x03, 0x00, 0x00}, zeros(32)});
        Bytes o(41);
        ASSERT_EQ(qz_upgrade_start_info_pack(&r, o.data(), 41), 41);
        EXPECT_EQ(o, g);
        qz_upgrade_start_info_t b{};
        ASSERT_EQ(qz_upgrade_start_info_unpack(g.data(), 41, &b), 0);
        EXPECT_EQ(b.u8upgradestatus, 1);
        EXPECT_EQ(b.u32totallen, 0x00300000u);
        EXPECT_EQ(b.u32packnum, 768u);
        EXPECT_EQ(qz_upgrade_start_info_unpack(g.data(), 40, &b), -1);
    }
    {
        // The negative sequence number pins the signed encoding: -2 travels as FE FF FF FF and
        // must come back as -2.
        qz_upgrade_data_info_t r{4096, -2, {}};
        const Bytes g = cat({{0x00, 0x10, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}, zeros(32)});
        Bytes o(40);
        ASSERT_EQ(qz_upgrade_data_info_pack(&r, o.data(), 40), 40);
        EXPECT_EQ(o, g);
        qz_upgrade_data_info_t b{};
        ASSERT_EQ(qz_upgrade_data_info_unpack(g.data(), 40, &b), 0);
        EXPECT_EQ(b.s32buflen, 4096);
        EXPECT_EQ(b.s32seq, -2);
    }
    {
        qz_upgrade_data_ack_t r{7, 4096, 1, {}};
        const Bytes g = cat({{0x07, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01}, zeros(32)});
        Bytes o(41);
        ASSERT_EQ(qz_upgrade_data_ack_pack(&r, o.data(), 41), 41);
        EXPECT_EQ(o, g);
        qz_upgrade_data_ack_t b{};
        ASSERT_EQ(qz_upgrade_data_ack_unpack(g.data(), 41, &b), 0);
        EXPECT_EQ(b.s32packseq, 7);
        EXPECT_EQ(b.s32recvlen, 4096);
        EXPECT_EQ(b.u8packstatus, 1);
    }
    {
        // Only unpacking is tested here; packing this record is covered by the upgrade writer test
        // above.
        qz_upgrade_status_t b{};
        const Bytes g = cat({{2}, zeros(32)});
        ASSERT_EQ(qz_upgrade_status_unpack(g.data(), 33, &b), 0);
        EXPECT_EQ(b.u8status, 2);
        EXPECT_EQ(qz_upgrade_status_unpack(g.data(), 32, &b), -1);
    }
    {
        vxr_vxrget_log_t r{};
        r.cmd = SEND_LOG_FILE_CONTINUE;
        r.len = 1400;
        r.seq = 2;
        r.data[0] = 0x1F;
        r.data[1399] = 0x8B;
        // The fields before the data take 12 + 1 + 2 + 2 = 17 bytes, and 1400 is 0x0578, sent as
        // 78 05. Marking the first and last data bytes shows that all 1400 are copied: data[1399]
        // is byte 1416, the last of 1417.
        Bytes g = cat({zeros(12), {0x01, 0x78, 0x05, 0x02, 0x00, 0x1F}, zeros(1398), {0x8B}});
        Bytes o(1417);
        ASSERT_EQ(vxr_vxrget_log_pack(&r, o.data(), 1417), 1417);
        EXPECT_EQ(o, g);
        vxr_vxrget_log_t b{};
        ASSERT_EQ(vxr_vxrget_log_unpack(g.data(), 1417, &b), 0);
        EXPECT_EQ(b.cmd, 1);
        EXPECT_EQ(b.len, 1400);
        EXPECT_EQ(b.seq, 2);
        EXPECT_EQ(b.data[1399], 0x8B);
        EXPECT_EQ(vxr_vxrget_log_unpack(g.data(), 1416, &b), -1);
    }
    {
        // The value is 0x1CBE991A83, which needs more than 32 bits, so a copy that dropped the
        // upper half would fail.
        qz_vxr_app_ntptime_t r{123456789123ull};
        const Bytes g = {0x83, 0x1A, 0x99, 0xBE, 0x1C, 0x00, 0x00, 0x00};
        Bytes o(8);
        ASSERT_EQ(qz_vxr_app_ntptime_pack(&r, o.data(), 8), 8);
        EXPECT_EQ(o, g);
        qz_vxr_app_ntptime_t b{};
        ASSERT_EQ(qz_vxr_app_ntptime_unpack(g.data(), 8, &b), 0);
        EXPECT_EQ(b.u64Time, 123456789123ull);
        EXPECT_EQ(qz_vxr_app_ntptime_unpack(g.data(), 7, &b), -1);
    }
}

}  // namespace
