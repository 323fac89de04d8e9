// Path helper: fixed paths land under the root, others stand as they are; a
// root that is the machine's own (or one of its system folders) is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_root.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"

namespace {

void use_root(const std::string& r) {
    setenv("QZ_SYSROOT", r.c_str(), 1);
    qz_sysroot_reload();
}

}  // namespace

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
        {r + "/tmp/x", r + "/tmp/x"},    // already resolved: unchanged
        {r + "x/tmp", r + r + "x/tmp"},  // only the root followed by '/' counts
        {r, r + r},
        {"", ""},
    };
    for (auto& row : rows) EXPECT_EQ(qz_path(row.in), row.out) << row.in;
    char small[8];
    EXPECT_EQ(qz_path_buf("/tmp/appUnixUdp", small, sizeof(small)), -1);
    char big[512];
    ASSERT_EQ(qz_path_buf("/tmp/appUnixUdp", big, sizeof(big)), 0);
    EXPECT_EQ(std::string(big), r + "/tmp/appUnixUdp");
    // The root is compared in its normalised form.
    use_root(r + "//./");
    EXPECT_EQ(qz_sysroot(), r);
    EXPECT_EQ(qz_path(r + "/tmp/x"), r + "/tmp/x");
}

TEST(Path, DefaultRootWhenUnset) {
    unsetenv("QZ_SYSROOT");
    qz_sysroot_reload();
    EXPECT_FALSE(qz_sysroot().empty());
    EXPECT_NE(qz_sysroot(), "/");
    EXPECT_EQ(qz_sysroot_check(), 0);
    EXPECT_EQ(qz_path("/etc/passwd"), qz_sysroot() + "/etc/passwd");
}

TEST(Path, MachineFoldersAreRefusedAsRoot) {
    qz::test::TempRoot root;
    const std::string& r = root.path();
    ASSERT_EQ(symlink("/", (r + "/to_slash").c_str()), 0);
    ASSERT_EQ(symlink("/tmp", (r + "/to_tmp").c_str()), 0);
    struct {
        std::string root;
        bool refused;
    } rows[] = {
        {"/", true},           {"//", true},          {"/tmp", true},         {"/tmp/", true},
        {"//tmp//", true},     {"/tmp/../etc", true}, {"/./dev", true},       {"/opt", true},
        {"/mnt", true},        {"/proc", true},       {"/sys", true},         {"/var", true},
        {"/bin", true},        {"/usr", true},        {"/run", true},         {r + "/to_slash", true},
        {r + "/to_tmp", true}, {r, false},            {r + "/", false},       {r + "/sub/..", false},
    };
    const char* tool[] = {"true", nullptr};
    char buf[256];
    for (const auto& row : rows) {
        use_root(row.root);
        EXPECT_EQ(qz_sysroot_refused(row.root), row.refused) << row.root;
        EXPECT_EQ(qz_sysroot_check(), row.refused ? -1 : 0) << row.root;
        if (row.refused) {
            // Nothing fixed resolves, and no tool runs (stand-ins keep their
            // state under the root).
            EXPECT_EQ(qz_path("/dev/mem"), "") << row.root;
            EXPECT_EQ(qz_path("/tmp/appUnixUdp"), "") << row.root;
            EXPECT_EQ(qz_path_buf("/dev/mem", buf, sizeof(buf)), -1) << row.root;
            EXPECT_EQ(qz_run_argv(tool), -1) << row.root;
        } else {
            EXPECT_EQ(qz_path("/tmp/appUnixUdp"), r + "/tmp/appUnixUdp") << row.root;
        }
    }
    use_root(r);
}
