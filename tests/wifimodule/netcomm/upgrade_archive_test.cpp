// The check a module package passes before it is unpacked.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_root.h"
#include "tar_builder.h"
#include "wifimodule/netcomm/qz_upgrade_archive.h"

namespace qz::test {
namespace {

const std::string kPkg = "wifiAppPkg_M47_STA";

int check(const TempRoot& root, const std::vector<uint8_t>& image, std::string* why) {
    std::ofstream(root.at("/tmp/wifi.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return qz_upgrade_archive_check("/tmp/wifi.bin", kPkg.c_str(), why);
}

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
        {"long-name entry", {{"././@LongLink", 'L', "", "", 0644, ""}}, false},
        {"extended header", {{kPkg + "/pax", 'x', "", "", 0644, ""}}, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(check(root, tgz(c.entries), &why), c.ok ? 0 : -1) << c.what << ": " << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
}

TEST(UpgradeArchive, MalformedImagesAreRefused) {
    TempRoot root;
    const std::vector<TarEntry> pkg = {tar_file(kPkg + "/mnt/appUpgrade.sh", std::string(3000, 'x'))};
    std::vector<uint8_t> cut = tgz(pkg);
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
    EXPECT_EQ(qz_upgrade_archive_check("/tmp/none.bin", kPkg.c_str(), &why), -1);
}

}  // namespace
}  // namespace qz::test
