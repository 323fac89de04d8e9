// Whole-file writes through a temporary file and a rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_root.h"
#include "util/misc/qz_file.h"

namespace qz::test {
namespace {

mode_t mode_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(RootTest, AtomicWriteReplacesWholeWithItsMode) {
    root.write("/etc/conf", "old content that is longer\n");
    chmod(root.at("/etc/conf").c_str(), 0644);
    // A temporary name left over as a link is never written through.
    root.write("/elsewhere", "keep\n");
    std::filesystem::create_symlink(root.at("/elsewhere"), root.at("/etc/conf.tmp"));
    ASSERT_EQ(qz_file_write_atomic("/etc/conf", "new\n", 4, 0600), 0);
    EXPECT_EQ(root.read("/etc/conf"), "new\n");
    EXPECT_EQ(mode_of(root.at("/etc/conf")), 0600u);
    EXPECT_EQ(root.read("/elsewhere"), "keep\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.at("/etc/conf.tmp"))));
    // A write that cannot happen leaves nothing behind.
    EXPECT_EQ(qz_file_write_atomic("/no/such/dir/conf", "x", 1, 0600), -1);
    EXPECT_FALSE(std::filesystem::exists(root.at("/no")));
    EXPECT_EQ(qz_file_write_atomic(nullptr, "x", 1, 0600), -1);
}

}  // namespace
}  // namespace qz::test
