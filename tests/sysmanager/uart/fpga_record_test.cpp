// FPGA input record: golden bytes, round trip and every refusal.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sysmanager/uart/fpga_record.h"

using Bytes = std::vector<QZ_U8>;

TEST(FpgaRecord, GoldenAndRoundTrip) {
    const qz_fpga_info_t p1080{1920, 1080, 60, 0, 1};
    Bytes out(16, 0xEE);
    ASSERT_EQ(qz_fpga_record_pack(&p1080, out.data(), out.size()), 13);
    // Both check bytes cover the seven data bytes and keep 8 bits: 07+80+04+38+3C+00+01 = 0x100
    // gives 00, and the running sums of those bytes add up to a low byte of DA. The fourteenth
    // byte must still hold the 0xEE fill, so pack writes 13 bytes and no more.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 14),
              (Bytes{0x55, 0xAA, 0x00, 0x07, 0x07, 0x80, 0x04, 0x38, 0x3C, 0x00, 0x01, 0x00, 0xDA, 0xEE}));
    // 65535 and 255 are the largest values the two-byte width and the one-byte frame rate can
    // carry.
    for (const qz_fpga_info_t& in : {p1080, qz_fpga_info_t{720, 576, 50, 1, 0}, qz_fpga_info_t{65535, 1, 255, 1, 1}}) {
        ASSERT_EQ(qz_fpga_record_pack(&in, out.data(), 13), 13);
        qz_fpga_info_t back{};
        ASSERT_EQ(qz_fpga_record_unpack(out.data(), 13, &back), QZ_FPGA_REC_OK);
        EXPECT_EQ(back.u32Width, in.u32Width);
        EXPECT_EQ(back.u32Height, in.u32Height);
        EXPECT_EQ(back.u32Framerate, in.u32Framerate);
        EXPECT_EQ(back.u32Interlaced, in.u32Interlaced);
        EXPECT_EQ(back.u32Status, in.u32Status);
    }
    EXPECT_EQ(qz_fpga_record_pack(&p1080, out.data(), 12), -1);
    EXPECT_EQ(qz_fpga_record_pack(nullptr, out.data(), 13), -1);
}

TEST(FpgaRecord, Refusals) {
    const qz_fpga_info_t in{1280, 720, 50, 0, 1};
    Bytes good(13);
    qz_fpga_record_pack(&in, good.data(), 13);
    auto with = [&](size_t at, QZ_U8 v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    // The byte after the tag is not read.
    struct Row {
        const char* what;
        Bytes rec;
        int want;
    } rows[] = {
        {"byte 2 any", with(2, 0x77), QZ_FPGA_REC_OK},
        {"short", Bytes(good.begin(), good.end() - 1), QZ_FPGA_REC_BAD_SIZE},
        {"two records", Bytes(26, 0x55), QZ_FPGA_REC_BAD_SIZE},
        {"tag", with(1, 0xAB), QZ_FPGA_REC_BAD_TAG},
        {"count 8", with(3, 8), QZ_FPGA_REC_BAD_COUNT},
        {"width changed", with(5, good[5] ^ 1), QZ_FPGA_REC_BAD_SUM},
        {"h", with(11, good[11] ^ 1), QZ_FPGA_REC_BAD_SUM},
        {"l", with(12, good[12] ^ 1), QZ_FPGA_REC_BAD_SUM},
    };
    // The size is judged before the tag: 26 bytes of 0x55 have a wrong tag too, yet BAD_SIZE is
    // wanted.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qz_fpga_info_t out{9, 9, 9, 9, 9};
        EXPECT_EQ(qz_fpga_record_unpack(r.rec.data(), r.rec.size(), &out), r.want);
        // A refused record leaves the caller's width alone; the 9 would show a write.
        if (r.want != QZ_FPGA_REC_OK) {
            EXPECT_EQ(out.u32Width, 9u);
        }
    }
    // Swapping two data bytes keeps h but not l.
    Bytes swapped = good;
    // Frame rate 50 and status 1 trade places. The running sums count byte 8 three times and byte
    // 10 once, so their share goes from 50*3+1 = 151 to 1*3+50 = 53.
    std::swap(swapped[8], swapped[10]);
    qz_fpga_info_t out{};
    EXPECT_EQ(qz_fpga_record_unpack(swapped.data(), 13, &out), QZ_FPGA_REC_BAD_SUM);
}
