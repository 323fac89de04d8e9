// Module upgrade of qz_wifi_ap whose package script leaves the verdict to
// the package verifier: the upgrade succeeds only when the installed files
// match the package.
#include "../netcomm/tar_builder.h"
#include "ap_unit.h"

namespace qz::test {
namespace {

const std::string kPkg = "wifiAppPkg_M47_AP";

// Installs the package tree (cp -a keeps the times, plain cp does not),
// then runs the verifier, found on the closed PATH.
std::string script(const std::string& copy) {
    return "#!/bin/sh\nset -e\n"
           "pkg=\"$QZ_SYSROOT/tmp/" + kPkg + "\"\n"
           "mkdir -p \"$QZ_SYSROOT/usr/bin\" \"$QZ_SYSROOT/opt/qzwh\" \"$QZ_SYSROOT/mnt\"\n"
           "cp " + copy + " \"$pkg/usr/bin/hello\" \"$QZ_SYSROOT/usr/bin/hello\"\n"
           "cp " + copy + " \"$pkg/qzwh/app\" \"$QZ_SYSROOT/opt/qzwh/app\"\n"
           "cp " + copy + " \"$pkg/mnt/appUpgrade.sh\" \"$QZ_SYSROOT/mnt/appUpgrade.sh\"\n"
           "pkgverify \"$pkg\"\n";
}

std::vector<TarEntry> package(const std::string& s) {
    return {tar_dir(kPkg + "/"), tar_dir(kPkg + "/mnt/"), tar_file(kPkg + "/mnt/appUpgrade.sh", s, 0755),
            tar_dir(kPkg + "/usr/bin/"), tar_file(kPkg + "/usr/bin/hello", "hello v2\n", 0755),
            tar_dir(kPkg + "/qzwh/"), tar_file(kPkg + "/qzwh/app", "app v2\n", 0755)};
}

TEST_F(ApProgram, UpgradeVerdictOfThePackageVerifier) {
    std::filesystem::create_directories(unit.root.at("/bin"));
    std::filesystem::create_symlink(QZ_PKGVERIFY, unit.root.at("/bin/pkgverify"));
    struct Case {
        const char* what;
        std::string copy;
        bool passes;
    } cases[] = {
        // The archive's times are in the past: a plain copy differs.
        {"times kept", "-p", true},
        {"times not kept", "", false},
    };
    for (const auto& c : cases) {
        const auto image = tgz(package(script(c.copy)));
        std::string why;
        const int rc = unit.soc.upgrade(Bytes(image.begin(), image.end()), &why, static_cast<int>(scaled(60s).count()));
        EXPECT_EQ(rc == 0, c.passes) << c.what << ": " << why << "\n" << unit.log();
        EXPECT_EQ(unit.root.read("/opt/qzwh/app"), "app v2\n") << c.what;
        EXPECT_EQ(count_of(unit.log(), c.passes ? "upgrade ap success" : "upgrade ap fail"), 1) << c.what;
        std::filesystem::remove_all(unit.root.at("/usr/bin/hello"));
    }
}

}  // namespace
}  // namespace qz::test
