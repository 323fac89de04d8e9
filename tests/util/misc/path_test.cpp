// Path helper: fixed paths land under the root, others stand as they are.
#include <gtest/gtest.h>

#include "support/temp_root.h"
#include "util/misc/qz_path.h"

TEST(Path, ResolvesUnderTheRoot) {
    qz::test::TempRoot root;
    const std::string& r = root.path();
    struct {
        std::string in, out;
    } rows[] = {
        {"/tmp/cfgfs/param/devParam.json", r + "/tmp/cfgfs/param/devParam.json"},
        {"/dev/mem", r + "/dev/mem"},
        {"./qzlog.cfg", "./qzlog.cfg"},
        {"msg.log", "msg.log"},
        {r + "/tmp/x", r + "/tmp/x"},  // already resolved: unchanged
        {"", ""},
    };
    for (auto& row : rows) EXPECT_EQ(qz_path(row.in), row.out) << row.in;
    char small[8];
    EXPECT_EQ(qz_path_buf("/tmp/appUnixUdp", small, sizeof(small)), -1);
    char big[512];
    ASSERT_EQ(qz_path_buf("/tmp/appUnixUdp", big, sizeof(big)), 0);
    EXPECT_EQ(std::string(big), r + "/tmp/appUnixUdp");
}

TEST(Path, DefaultRootWhenUnset) {
    unsetenv("QZ_SYSROOT");
    qz_sysroot_reload();
    EXPECT_FALSE(qz_sysroot().empty());
    EXPECT_NE(qz_sysroot(), "/");
    EXPECT_EQ(qz_path("/etc/passwd"), qz_sysroot() + "/etc/passwd");
}
