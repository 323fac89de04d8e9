// base64 against the RFC 4648 test vectors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/platform/common/qz_base64.h"

// Encodes the standard vectors twice, into a caller's buffer and into one that qz_s2base64
// allocates when out is null, which the caller must free.
TEST(Base64, Rfc4648Vectors) {
    struct {
        std::string in, out;
    } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& r : rows) {
        char out[16];
        EXPECT_EQ(std::string(qz_s2base64(reinterpret_cast<const QZ_U8*>(r.in.data()), out, r.in.size())), r.out);
        char* dyn = qz_s2base64(reinterpret_cast<const QZ_U8*>(r.in.data()), nullptr, r.in.size());
        ASSERT_NE(dyn, nullptr);
        EXPECT_EQ(std::string(dyn), r.out);
        free(dyn);
    }
}

TEST(Base64, HighBytesAreUnsigned) {
    // The last three bytes, 1F FF FE, split into the 6-bit values 7, 63, 63 and 62, giving H//+;
    // sign-extended bytes would spoil them.
    const QZ_U8 sps[] = {0x67, 0x42, 0xC0, 0x1F, 0xFF, 0xFE};
    char out[16];
    EXPECT_STREQ(qz_s2base64(sps, out, sizeof(sps)), "Z0LAH//+");
}
