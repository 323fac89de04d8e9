// The check a module package passes before it is unpacked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_root.h"
#include "tar_builder.h"
#include "wifimodule/netcomm/qz_upgrade_archive.h"

namespace qz::test {
namespace {

// Feeds archives to qz_upgrade_archive_check and compares its verdict, 0 for accepted and -1 for
// refused, with the expected one. The first test uses entries built in memory, the second the
// output of the host's tar, and the third damaged or missing images. Each test has its own
// TempRoot: images are written to its copy of /tmp/wifi.bin, while the check is given the plain
// path.
const std::string kPkg = "wifiAppPkg_M47_STA";

int check(const TempRoot& root, const std::vector<uint8_t>& image, std::string* why) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the check opens it. Opening it also truncates the image of the previous case.
    std::ofstream(root.at("/tmp/wifi.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return qz_upgrade_archive_check("/tmp/wifi.bin", kPkg.c_str(), why);
}

// Names and link targets are judged by where they lead. The link usr/lib to "bin" stays inside the
// package, while "up" to "../x" lands beside it. A prefix is joined to its name, so "/etc" and
// "passwd" count as /etc/passwd. In the refused extension cases the header's own name is mostly
// harmless, so the verdict has to come from the extension data. The malformed pax record announces
// 99 bytes but holds 29, and the size record says 0 where the header says 1.
TEST(UpgradeArchive, OnlyEntriesThatStayInThePackageFolderPass) {
    TempRoot root;
    const TarEntry script = tar_file(kPkg + "/mnt/appUpgrade.sh", "#!/bin/sh\n", 0755);
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        bool ok;
    } cases[] = {
        {"a package", {tar_dir(kPkg + "/"), tar_dir(kPkg + "/mnt/"), script, tar_dir(kPkg + "/usr/bin"),
                       tar_link(kPkg + "/usr/lib", "bin"), tar_link(kPkg + "/usr/sh", "./bin/sh"),
                       tar_file("./" + kPkg + "/dot", "x")}, true},
        {"a name in the prefix field", {{"file", '0', "x", "", 0644, kPkg + "/deep"}}, true},
        {"absolute name", {script, tar_file("/etc/passwd", "x")}, false},
        {"absolute prefix", {{"passwd", '0', "x", "", 0644, "/etc"}}, false},
        {"a way up", {tar_file(kPkg + "/../../etc/passwd", "x")}, false},
        {"outside the package", {script, tar_file("other/file", "x")}, false},
        {"a verdict of its own", {script, tar_file("upgrade_success", "")}, false},
        {"link to an absolute folder", {tar_link(kPkg + "/etc", "/etc"), tar_file(kPkg + "/etc/evil", "x")}, false},
        {"link up", {tar_link(kPkg + "/up", "../x")}, false},
        {"the package folder a link", {tar_link(kPkg, "elsewhere")}, false},
        {"hard link", {script, {kPkg + "/h", '1', "", kPkg + "/mnt/appUpgrade.sh", 0644, ""}}, false},
        {"character device", {{kPkg + "/tty", '3', "", "", 0600, ""}}, false},
        {"block device", {{kPkg + "/sda", '4', "", "", 0600, ""}}, false},
        {"fifo", {{kPkg + "/pipe", '6', "", "", 0600, ""}}, false},
        // Long names and link targets, held to the same rules.
        {"long name", {tar_ext('L', kPkg + "/" + std::string(120, 'n') + '\0'), tar_file(kPkg + "/n", "x")}, true},
        {"long name up", {tar_ext('L', kPkg + "/a/../../etc/passwd"), tar_file(kPkg + "/a", "x")}, false},
        {"long name outside", {tar_ext('L', "other/" + std::string(120, 'n')), tar_file(kPkg + "/n", "x")}, false},
        {"long link target", {tar_ext('K', std::string(120, 't')), tar_link(kPkg + "/l", "t")}, true},
        {"long link target up", {tar_ext('K', "../../etc"), tar_link(kPkg + "/l", "t")}, false},
        {"pax path", {tar_ext('x', pax_record("mtime", "1.5") + pax_record("path", kPkg + "/p")), tar_file(kPkg + "/q", "x")},
         true},
        {"pax path absolute", {tar_ext('x', pax_record("path", "/etc/passwd")), tar_file(kPkg + "/q", "x")}, false},
        {"pax link target up", {tar_ext('x', pax_record("linkpath", "../x")), tar_link(kPkg + "/l", "t")}, false},
        {"pax size other than the header's", {tar_ext('x', pax_record("size", "0")), tar_file(kPkg + "/q", "x")}, false},
        {"pax sparse entry", {tar_ext('x', pax_record("GNU.sparse.name", kPkg + "/s")), tar_file(kPkg + "/q", "x")}, false},
        {"malformed pax record", {tar_ext('x', "99 path=" + kPkg + "/p\n"), tar_file(kPkg + "/q", "x")}, false},
        {"global comment", {tar_ext('g', pax_record("comment", "built")), tar_file(kPkg + "/q", "x")}, true},
        {"global path", {tar_ext('g', pax_record("path", kPkg + "/p")), tar_file(kPkg + "/q", "x")}, false},
        {"long name without its entry", {tar_file(kPkg + "/q", "x"), tar_ext('L', kPkg + "/n")}, false},
        {"sparse file", {{kPkg + "/s", 'S', "", "", 0644, ""}}, false},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, so a text found after a refusal was written by that call.
        std::string why;
        EXPECT_EQ(check(root, tgz(c.entries), &why), c.ok ? 0 : -1) << c.what << ": " << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
}

// What GNU tar writes for a package with a path over 100 characters, in its
// own format (long-name entries), pax (extended headers) and ustar (the
// prefix field): the package passes; a long name that leads out of it is
// refused wherever it stands. The way up only shows past the first 100
// characters, where the long name holds it.
TEST(UpgradeArchive, RealTarOutputWithLongPaths) {
    TempRoot root;
    // The folder path is 18 + 1 + 60 + 1 + 70 = 150 characters, which is over the 100 of the name
    // field but still fits ustar's 155-byte prefix; the file name of 25 goes into the name field.
    const std::string src = root.at("/src"), deep = kPkg + "/" + std::string(60, 'd') + "/" + std::string(70, 'f');
    std::filesystem::create_directories(src + "/" + deep);
    std::filesystem::create_directories(src + "/" + kPkg + "/mnt");
    std::ofstream(src + "/" + kPkg + "/mnt/appUpgrade.sh") << "#!/bin/sh\n";
    std::ofstream(src + "/" + deep + "/file_with_a_long_name.txt") << "x\n";
    // The target does not exist and need not, since tar stores only the link's text; at 110
    // characters it is too long for the 100-byte link field.
    std::filesystem::create_symlink(std::string(110, 'l'), src + "/" + kPkg + "/longlink");
    // Renames the file inside the archive only. The folder is three levels deep, so four steps up
    // end one level above the archive's root. Commas delimit the expression because the paths
    // contain slashes.
    const std::string up = " --transform='s,/file_with,/../../../../escape_with,'";
    struct Case {
        const char* format;
        std::string options;
        bool ok;
    } cases[] = {
        {"gnu", "", true},
        {"posix", "", true},
        {"ustar", " --exclude=longlink", true},  // no room for a long link target
        {"gnu", " -P" + up, false},
        {"posix", " -P" + up, false},
        {"ustar", " -P --exclude=longlink" + up, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + c.options);
        // Removed first, so an image left by the previous case cannot stand in for one that tar
        // failed to write.
        std::filesystem::remove(root.at("/tmp/wifi.bin"));
        const std::string cmd = "tar --format=" + std::string(c.format) + c.options + " -czf " + root.at("/tmp/wifi.bin") +
                                " -C " + src + " " + kPkg + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string why;
        EXPECT_EQ(qz_upgrade_archive_check("/tmp/wifi.bin", kPkg.c_str(), &why), c.ok ? 0 : -1) << why;
        if (!c.ok) {
            // The reason is compared too, so a refusal on other grounds, such as an unreadable
            // header, does not count as a pass.
            EXPECT_NE(why.find("leaves the package folder"), std::string::npos) << why;
        }
    }
}

TEST(UpgradeArchive, MalformedImagesAreRefused) {
    TempRoot root;
    const std::vector<TarEntry> pkg = {tar_file(kPkg + "/mnt/appUpgrade.sh", std::string(3000, 'x'))};
    std::vector<uint8_t> cut = tgz(pkg);
    // Half of the compressed bytes are dropped, so the gzip stream ends before its trailer.
    cut.resize(cut.size() / 2);
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
    } cases[] = {
        {"not gzip'd", tar_bytes(pkg)},
        {"bad header checksum", gzip_bytes(tar_bytes(pkg, true))},
        {"cut short", cut},
        {"empty archive", gzip_bytes(std::vector<uint8_t>(1024, 0))},
        {"no archive at all", gzip_bytes(std::vector<uint8_t>(100, 'x'))},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(check(root, c.image, &why), -1) << c.what;
    }
    std::string why;
    // No image was written under this name, so a file that cannot be opened is refused with the
    // same -1.
    EXPECT_EQ(qz_upgrade_archive_check("/tmp/none.bin", kPkg.c_str(), &why), -1);
}

}  // namespace
}  // namespace qz::test
