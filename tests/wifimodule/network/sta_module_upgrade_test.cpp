// The module upgrade through the station's handlers, of packages that the
// host's own tar and gzip made, as the SoC's upgrade service sends them.
#include <cstdlib>
#include <filesystem>

#include "sta_handlers.h"

namespace qz::test {
namespace {

class StaHostPackage : public StaHandlers {
protected:
    // The image the host's tar -czf makes of what options name (relative
    // to the scratch folder /var/pkgsrc).
    Bytes host_tar(const std::string& options) {
        const std::string dir = root.at("/var/pkgsrc"), out = root.at("/var/pkg.tgz");
        const std::string line = "tar -czf '" + out + "' -C '" + dir + "' " + options + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(line.c_str()), 0) << line;
        const std::string s = read_file(out);
        return Bytes(s.begin(), s.end());
    }
    void write_pkg(const std::string& rel, const std::string& text, std::filesystem::perms mode) {
        const std::filesystem::path p = root.at("/var/pkgsrc/" + rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
        std::filesystem::permissions(p, mode);
    }
    int upgrade(const Bytes& image, std::string* why) {
        return soc.upgrade(image, why, static_cast<int>(scaled(60s).count()));
    }
    bool exists(const std::string& p) { return std::filesystem::exists(root.at(p)); }
};

TEST_F(StaHostPackage, InstallsAndARefusedOneLeavesNothing) {
    const std::string pkg = "wifiAppPkg_M47_STA";
    const auto exe = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec;
    write_pkg(pkg + "/mnt/appUpgrade.sh",
              "#!/bin/sh\nset -e\necho run >>\"$QZ_SYSROOT/var/script_runs\"\n"
              "mkdir -p \"$QZ_SYSROOT/usr/bin\"\n"
              "cp \"$QZ_SYSROOT/tmp/" + pkg + "/usr/bin/hello\" \"$QZ_SYSROOT/usr/bin/hello\"\n"
              "touch \"$QZ_SYSROOT/tmp/upgrade_success\"\n",
              exe);
    write_pkg(pkg + "/usr/bin/hello", "hello v2\n", exe);
    // Big enough for many blocks and a last one cut short.
    write_pkg(pkg + "/usr/share/data", std::string(70000, 'd') + "end\n", std::filesystem::perms::owner_read);

    std::string why;
    ASSERT_EQ(upgrade(host_tar(pkg), &why), 0) << why << "\n" << log.text();
    EXPECT_EQ(root.read("/usr/bin/hello"), "hello v2\n");
    EXPECT_EQ(count_of(root.read("/var/script_runs"), "run"), 1);
    EXPECT_FALSE(exists("/tmp/wifi.bin"));
    EXPECT_EQ(log.count("upgrade sta success"), 1);

    // The same folder beside a file outside it, under an absolute name.
    root.write("/var/script_runs", "");
    std::filesystem::remove(root.at("/usr/bin/hello"));
    const std::string outside = root.at("/var/outside");
    std::ofstream(outside) << "x";
    EXPECT_EQ(upgrade(host_tar(pkg + " -P '" + outside + "'"), &why), -1);
    EXPECT_EQ(why, "end: refused, seq 0");
    EXPECT_EQ(root.read("/var/script_runs"), "");
    EXPECT_FALSE(exists("/usr/bin/hello"));
    EXPECT_FALSE(exists("/tmp/" + pkg));
    EXPECT_FALSE(exists("/tmp/wifi.bin"));
    EXPECT_EQ(log.count("package refused"), 1);
}

}  // namespace
}  // namespace qz::test
