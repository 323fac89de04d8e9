// ustar header fields from outside: octal numbers in their accepted forms
// only, names bounded, the checksum counted as the format says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/tar/qz_tar.h"

TEST(Tar, OctalFields) {
    struct {
        std::string field;
        unsigned digits;
        int rc;
        uint64_t v;
    } rows[] = {
        {std::string("00000001750\0", 12), 11, 0, 01750},
        {std::string("     1750 \0\0", 12), 11, 0, 01750},   // leading spaces, space and NUL after
        {std::string("77777777777\0", 12), 11, 0, 077777777777ull},
        {"777777777777", 11, -1, 0},                          // 12 digits
        {std::string("\x80\0\0\0\0\0\0\0\0\0\x0b\xb8", 12), 11, -1, 0},  // base-256
        {std::string("0000000175x\0", 12), 11, -1, 0},       // junk after the digits
        {std::string("00000001 75\0", 12), 11, -1, 0},       // digits after a space
        {std::string("0000000019\0\0", 12), 11, -1, 0},      // not octal
        {std::string("\0\0\0\0\0\0\0\0\0\0\0\0", 12), 11, -1, 0},  // no digits
        {std::string("0012345\0", 8), 7, 0, 012345},
        {std::string("012345\0 ", 8), 7, 0, 012345},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.field);
        uint64_t v = 12345;
        EXPECT_EQ(qz_tar_octal(r.field.data(), r.field.size(), r.digits, &v), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(v, r.v);
        }
    }
    char f[12];
    EXPECT_EQ(qz_tar_put_octal(f, sizeof(f), 01750), 0);
    EXPECT_EQ(std::string(f, 12), std::string("00000001750\0", 12));
    EXPECT_EQ(qz_tar_put_octal(f, 8, 077777777), -1);  // 8 digits into 7
}

TEST(Tar, NamesAndChecksum) {
    struct {
        const char* name;
        const char* base;
    } rows[] = {{"a/b/c.img", "c.img"}, {"dir/", "dir"}, {"dir//", "dir"}, {"plain", "plain"}, {"/", ""}, {"", ""}};
    for (const auto& r : rows) {
        char out[16];
        qz_tar_basename(r.name, out, sizeof(out));
        EXPECT_STREQ(out, r.base) << r.name;
    }
    // A 100-character name without a terminator comes back whole and terminated.
    TarHeader h;
    memset(&h, 'n', sizeof(h));
    char name[101];
    EXPECT_EQ(qz_tar_text(h.name, sizeof(h.name), name, sizeof(name)), 100u);
    EXPECT_EQ(name[100], '\0');

    uint8_t blk[QZ_TAR_BLOCK] = {};
    blk[0] = 0xFF;
    memset(blk + QZ_TAR_CHKSUM_OFF, 0xEE, 8);  // counted as spaces
    EXPECT_EQ(qz_tar_sum(blk), 0xFFu + 8 * ' ');
    memcpy(h.magic, "ustar  ", 8);
    EXPECT_TRUE(qz_tar_is_ustar(&h));
    h.magic[0] = '\0';
    EXPECT_TRUE(qz_tar_is_end(&h));
}
