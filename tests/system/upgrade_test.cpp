// Firmware upgrade of the transmitter from a phone, in the lab: a package
// uploaded on the phone upgrade channel reaches the unit's upgrade service
// through its system manager, is checked, written to the unit's flash
// partitions (files under the unit root) and recorded; the unit reboots (the
// lab restarts its namespace on the reboot tool's record) and reports the
// new version. A damaged or stale package is refused before anything stops.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../wifimodule/netcomm/tar_builder.h"
#include "support/text.h"
#include "system/lab_fixture.h"
#include "upgrade/pkg_builder.h"

using namespace qz::test;

namespace {

constexpr const char* kTx = "192.168.218.10";
constexpr size_t kKernelPart = 256 * 1024;
constexpr size_t kAppfsPart = 512 * 1024;
// What the upgrade service tells the MCU during a run.
constexpr int kMcuStatus = 166, kMcuProgress = 167;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(n);
    for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
    return d;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text value of "key" in a JSON file the parameter store wrote.
std::string json_text(const std::string& json, const std::string& key) {
    size_t p = json.find("\"" + key + "\"");
    if (p == std::string::npos) return {};
    p = json.find(':', p);
    size_t a = p == std::string::npos ? p : json.find('"', p);
    size_t b = a == std::string::npos ? a : json.find('"', a + 1);
    return b == std::string::npos ? std::string() : json.substr(a + 1, b - a - 1);
}

// The lines of a log that name the upgrade hand-over, for a failure.
std::string handover(const std::string& log) {
    std::string out;
    size_t a = 0;
    while (a < log.size()) {
        size_t b = log.find('\n', a);
        if (b == std::string::npos) b = log.size();
        const std::string line = log.substr(a, b - a);
        if (line.find("pgrade") != std::string::npos || line.find("ipc") != std::string::npos) out += line + "\n";
        a = b + 1;
    }
    return out;
}

// The access point's module package: its script installs one program and
// the module's version text, and leaves the verdict to the package verifier.
std::vector<uint8_t> module_package(const std::string& app, const std::string& version) {
    const std::string pkg = "wifiAppPkg_M47_AP";
    const std::string script = "#!/bin/sh\nset -e\n"
                               "pkg=\"$QZ_SYSROOT/tmp/" + pkg + "\"\n"
                               "mkdir -p \"$QZ_SYSROOT/opt/qzwh\" \"$QZ_SYSROOT/mnt\"\n"
                               "cp -p \"$pkg/qzwh/app\" \"$QZ_SYSROOT/opt/qzwh/app\"\n"
                               "cp -p \"$pkg/etc/qz_info/version\" \"$QZ_SYSROOT/etc/qz_info/version\"\n"
                               "cp -p \"$pkg/mnt/appUpgrade.sh\" \"$QZ_SYSROOT/mnt/appUpgrade.sh\"\n"
                               "pkgverify \"$pkg\"\n";
    return gzip_bytes(tar_bytes({tar_dir(pkg + "/"), tar_dir(pkg + "/mnt/"),
                                 tar_file(pkg + "/mnt/appUpgrade.sh", script, 0755), tar_dir(pkg + "/qzwh/"),
                                 tar_file(pkg + "/qzwh/app", app, 0755), tar_dir(pkg + "/etc/"),
                                 tar_dir(pkg + "/etc/qz_info/"), tar_file(pkg + "/etc/qz_info/version", version + "\n")}));
}

struct Item {
    std::string name;  // "kernel_S1.0.0.7.img"
    std::vector<uint8_t> data;
    bool flip = false;  // one payload byte changed after the image's CRCs were taken
};

std::vector<uint8_t> package(const std::string& dir, const std::vector<Item>& items, bool badDirChksum = false) {
    std::vector<qz::sim::Entry> e = {qz::sim::dir_entry(dir + "/")};
    e[0].badChksum = badDirChksum;
    for (const Item& it : items) {
        qz::sim::ImageRecipe r;
        r.data = it.data;
        qz::sim::Entry entry;
        entry.name = dir + "/" + it.name;
        entry.data = qz::sim::make_image(r);
        if (it.flip) entry.data[64 + it.data.size() / 2] ^= 0x10;
        e.push_back(entry);
    }
    return qz::sim::make_tar(e);
}

class Upgrade : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || qz::test::under_emulation()) return;
        lab_ = new Lab();
        LabOptions o;
        o.wiredAir = true;  // no receiver takes part
        o.phones = 1;
        if (!lab_->up(o)) {
            upError_ = lab_->error();
            delete lab_;
            lab_ = nullptr;
            return;
        }
        // The transmitter's kernel and application partitions, never erased
        // (all zero): what an install leaves past its data shows the erase.
        for (auto [dev, size] : {std::pair{"/dev/mtd2", kKernelPart}, std::pair{"/dev/mtd4", kAppfsPart}}) {
            std::ofstream(lab_->soc("tx") + dev, std::ios::binary) << std::string(size, '\0');
        }
    }
    static void TearDownTestSuite() {
        delete lab_;
        lab_ = nullptr;
    }
    void SetUp() override {
        QZ_LAB_REQUIRED();
        ASSERT_NE(lab_, nullptr) << upError_;
        if (lab_->standin()) GTEST_SKIP() << "the build lacks the units' own system managers";
        // The unit answers its phones: the system manager is up.
        ASSERT_TRUE(wait_for([&] { return version_reported() != ""; }, 60000 * time_scale())) << lab_->report();
    }

    std::string tx(const std::string& rel) const { return lab_->soc("tx") + rel; }
    std::string devparam() const { return qz::lab::read_file(tx("/tmp/cfgfs/param/devParam.json")); }

    // The device version in the transmitter's discovery answer ("" without one).
    std::string version_reported() const {
        std::string out;
        if (lab_->phone(5, std::string("--timeout 1000 discover ") + kTx, &out) != 0) return {};
        return json_text(out, "strDevVersion");
    }

    // Uploads a package from the phone at .5, logged in first; the phone's
    // exit status and output.
    int upload(const std::vector<uint8_t>& pkg, std::string* out) const {
        const std::string file = lab_->dir() + "/run/upload.pkg";
        EXPECT_EQ(qz::sim::write_file(file, pkg), 0);
        return lab_->phone(5, "--timeout 10000 login upload " + file, out);
    }

    static Lab* lab_;
    static std::string upError_;
};

Lab* Upgrade::lab_ = nullptr;
std::string Upgrade::upError_;

TEST_F(Upgrade, DamagedOrStalePackageIsRefusedWithNothingWritten) {
    const std::string installed = json_text(devparam(), "dev_version");
    ASSERT_EQ(installed.size(), 8u) << devparam();
    const std::string same = "ZEZ_E_TX_H120_S" + installed.substr(1);
    const std::vector<uint8_t> kernel = random_bytes(50000, 1), appfs = random_bytes(90000, 2);
    struct Case {
        const char* what;
        std::vector<uint8_t> pkg;
        const char* logged;  // the upgrade service's reason
    };
    // Item versions the unit never has: an item at its installed version is
    // skipped unchecked, and a package with nothing but a new package
    // version installs nothing but that version.
    const std::vector<Case> cases = {
        {"a flipped byte in the application image",
         package("ZEZ_E_TX_H120_S3.0.0.0",
                 {{"kernel_S1.0.0.97.img", kernel}, {"appfs_S1.0.0.99.img", appfs, true}}),
         "Image appfs bad data checksum"},
        {"a damaged archive header", package("ZEZ_E_TX_H120_S3.0.0.0", {{"kernel_S1.0.0.97.img", kernel}}, true),
         "checksum firmware error!"},
        {"the installed version", package(same, {{"kernel_S1.0.0.97.img", kernel}}), "Skip firmware version"},
    };

    const std::vector<uint8_t> mtd2 = read_bytes(tx("/dev/mtd2")), mtd4 = read_bytes(tx("/dev/mtd4"));
    const std::string versions = json_text(devparam(), "kernel_version") + json_text(devparam(), "hiapp_version");
    const pid_t sup = lab_->pid("tx", "qz_upgrade_TX"), app = lab_->pid("tx", "qz_app_TX"),
                mng = lab_->pid("tx", "qz_sysmng_TX");
    ASSERT_TRUE(sup && app && mng);
    auto mcuOf = [&] {
        auto st = qz::lab::mcu_state(lab_->soc("tx"));
        return std::pair{st[kMcuStatus], st[kMcuProgress]};
    };
    const auto mcu = mcuOf();
    const int reboots = count_of(qz::lab::read_file(tx("/var/calls.log")), "reboot");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string logBefore = qz::lab::read_file(tx("/var/upgrade.log"));
        std::string out;
        // The channel takes the package whole: checking it is the upgrade
        // service's part.
        ASSERT_EQ(upload(c.pkg, &out), 0) << out;
        EXPECT_NE(out.find("complete status 2"), std::string::npos) << out;
        ASSERT_TRUE(wait_for(
            [&] {
                return count_of(qz::lab::read_file(tx("/var/upgrade.log")), "not installed (scan") >
                       count_of(logBefore, "not installed (scan");
            },
            30000 * time_scale()))
            << handover(qz::lab::read_file(tx("/var/sys.log"))) << lab_->report();
        const std::string log = qz::lab::read_file(tx("/var/upgrade.log")).substr(logBefore.size());
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("kill process"), std::string::npos) << log;

        EXPECT_TRUE(read_bytes(tx("/dev/mtd2")) == mtd2);
        EXPECT_TRUE(read_bytes(tx("/dev/mtd4")) == mtd4);
        EXPECT_EQ(json_text(devparam(), "dev_version"), installed);
        EXPECT_EQ(json_text(devparam(), "kernel_version") + json_text(devparam(), "hiapp_version"), versions);
        EXPECT_EQ(lab_->pid("tx", "qz_upgrade_TX"), sup);
        EXPECT_EQ(lab_->pid("tx", "qz_app_TX"), app);
        EXPECT_EQ(lab_->pid("tx", "qz_sysmng_TX"), mng);
        EXPECT_EQ(version_reported(), installed);
        EXPECT_TRUE(mcuOf() == mcu) << "the MCU heard of a run";
    }
    EXPECT_EQ(count_of(qz::lab::read_file(tx("/var/calls.log")), "reboot"), reboots);
}

TEST_F(Upgrade, PackageIsInstalledAndTheRebootedUnitReportsItsVersion) {
    // Sizes that end inside an erase block: the kernel writer pads its last
    // block, and both partitions are erased whole.
    const std::vector<uint8_t> kernel = random_bytes(100000, 3), appfs = random_bytes(300001, 4);
    const std::string before = json_text(devparam(), "dev_version");
    ASSERT_NE(before, "v2.0.0.0");
    const std::string wifi = json_text(devparam(), "wifiapp_version"), mcu = json_text(devparam(), "mcu_version");
    const pid_t sup = lab_->pid("tx", "qz_upgrade_TX");
    ASSERT_NE(sup, 0);

    std::string out;
    ASSERT_EQ(upload(package("ZEZ_E_TX_H120_S2.0.0.0", {{"kernel_S1.0.0.7.img", kernel}, {"appfs_S1.0.0.9.img", appfs}}),
                     &out),
              0)
        << out;
    EXPECT_NE(out.find("complete status 2"), std::string::npos) << out;

    // The unit reboots: the lab restarts its namespace, a new supervisor
    // starts the programs, and the phone sees the new version.
    ASSERT_TRUE(wait_for(
        [&] {
            pid_t now = lab_->pid("tx", "qz_upgrade_TX");
            return now != 0 && now != sup;
        },
        60000 * time_scale()))
        << lab_->report();
    EXPECT_NE(qz::lab::read_file(tx("/var/calls.log")).find("reboot -f"), std::string::npos);
    EXPECT_NE(qz::lab::read_file(lab_->dir() + "/run/power.log").find("reboot tx"), std::string::npos);
    ASSERT_TRUE(wait_for([&] { return version_reported() == "v2.0.0.0"; }, 60000 * time_scale())) << lab_->report();
    ASSERT_EQ(lab_->phone(5, "login cmd 55 01", &out), 0) << out;
    EXPECT_NE(out.find("76322e302e302e30"), std::string::npos) << out;  // "v2.0.0.0" in the version reply

    // Flash: each item's data less its image header, then erased flash.
    const std::vector<uint8_t> mtd2 = read_bytes(tx("/dev/mtd2")), mtd4 = read_bytes(tx("/dev/mtd4"));
    ASSERT_EQ(mtd2.size(), kKernelPart);
    ASSERT_EQ(mtd4.size(), kAppfsPart);
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), mtd2.begin()));
    EXPECT_TRUE(std::equal(appfs.begin(), appfs.end(), mtd4.begin()));
    EXPECT_EQ(std::count(mtd2.begin() + kernel.size(), mtd2.end(), 0xFF),
              static_cast<long>(kKernelPart - kernel.size()));
    EXPECT_EQ(std::count(mtd4.begin() + appfs.size(), mtd4.end(), 0xFF), static_cast<long>(kAppfsPart - appfs.size()));

    // Versions: the package's, each installed item's; the others kept.
    const std::string p = devparam();
    EXPECT_EQ(json_text(p, "dev_version"), "v2.0.0.0");
    EXPECT_EQ(json_text(p, "kernel_version"), "v1.0.0.7");
    EXPECT_EQ(json_text(p, "hiapp_version"), "v1.0.0.9");
    EXPECT_EQ(json_text(p, "wifiapp_version"), wifi);
    EXPECT_EQ(json_text(p, "mcu_version"), mcu);
    // The MCU saw the run: old and new version with one step of progress
    // for two items, then success.
    std::map<int, std::vector<unsigned char>> told = qz::lab::mcu_state(lab_->soc("tx"));
    EXPECT_EQ(told[kMcuStatus], std::vector<unsigned char>{2});
    const std::vector<unsigned char>& progress = told[kMcuProgress];
    ASSERT_EQ(progress.size(), 33u);
    auto text = [&](size_t at) {
        const char* p = reinterpret_cast<const char*>(progress.data() + at);
        return std::string(p, strnlen(p, 16));
    };
    EXPECT_EQ(text(0), before);
    EXPECT_EQ(text(16), "v2.0.0.0");
    EXPECT_EQ(progress[32], 33);
    // A changed version asks for the package script at the next start.
    EXPECT_TRUE(std::filesystem::exists(tx("/tmp/cfgfs/upgrade.flag")));
    EXPECT_TRUE(wait_for([&] { return lab_->pid("tx", "qz_app_TX") && lab_->pid("tx", "qz_sysmng_TX"); },
                         30000 * time_scale()))
        << lab_->report();
}

// A full package, every item in it (kernel, MCU firmware, the radio
// module's package and an application image nearly filling its partition),
// is taken from a phone whole (far more than the application partition
// holds) and installed: both partitions, the MCU's firmware over its line
// and the module's package over its command link.
TEST_F(Upgrade, AFullPackageIsTakenFromAPhoneAndInstalled) {
    const std::string app = std::string(3000, 'm') + " module app v1.0.0.25\n";
    const std::vector<uint8_t> kernel = random_bytes(150000, 5), appfs = random_bytes(kAppfsPart - 1000, 6),
                               mcu = random_bytes(2049, 7), wifi = module_package(app, "V1.0.0.25");
    const std::vector<uint8_t> pkg = package("ZEZ_E_TX_H120_S4.0.0.0", {{"kernel_S1.0.0.27.img", kernel},
                                                                         {"mcu_S1.0.0.24.img", mcu},
                                                                         {"wifi_S1.0.0.25.img", wifi},
                                                                         {"appfs_S1.0.0.29.img", appfs}});
    ASSERT_GT(pkg.size(), kAppfsPart);
    // The module's verifier, on its closed PATH.
    const std::string verifier = lab_->module("tx") + "/bin/pkgverify";
    std::filesystem::create_directories(lab_->module("tx") + "/bin");
    std::filesystem::remove(verifier);
    std::filesystem::create_symlink(QZ_BUILD_DIR "/wifimodule/tools/pkgverify", verifier);
    std::filesystem::remove(lab_->module("tx") + "/opt/qzwh/app");
    const pid_t sup = lab_->pid("tx", "qz_upgrade_TX");
    ASSERT_NE(sup, 0);
    std::string out;
    ASSERT_EQ(upload(pkg, &out), 0) << out;
    EXPECT_NE(out.find("complete status 2"), std::string::npos) << out;

    ASSERT_TRUE(wait_for(
        [&] {
            pid_t now = lab_->pid("tx", "qz_upgrade_TX");
            return now != 0 && now != sup;
        },
        180000 * time_scale()))
        << qz::lab::read_file(tx("/var/upgrade.log")) << lab_->report();
    ASSERT_TRUE(wait_for([&] { return version_reported() == "v4.0.0.0"; }, 60000 * time_scale()))
        << qz::lab::read_file(tx("/var/upgrade.log")) << lab_->report();

    const std::vector<uint8_t> mtd2 = read_bytes(tx("/dev/mtd2")), mtd4 = read_bytes(tx("/dev/mtd4"));
    ASSERT_EQ(mtd2.size(), kKernelPart);
    ASSERT_EQ(mtd4.size(), kAppfsPart);
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), mtd2.begin()));
    EXPECT_TRUE(std::equal(appfs.begin(), appfs.end(), mtd4.begin()));
    const std::vector<uint8_t> mcuImage = read_bytes(tx("/var/mcu_image"));
    ASSERT_GE(mcuImage.size(), mcu.size());
    EXPECT_TRUE(std::equal(mcu.begin(), mcu.end(), mcuImage.begin()));
    EXPECT_EQ(qz::lab::read_file(lab_->module("tx") + "/opt/qzwh/app"), app);
    const std::string log = qz::lab::read_file(tx("/var/upgrade.log"));
    EXPECT_NE(log.find("wifiapp upgrade successed"), std::string::npos) << log;

    const std::string p = devparam();
    EXPECT_EQ(json_text(p, "dev_version"), "v4.0.0.0");
    EXPECT_EQ(json_text(p, "kernel_version"), "v1.0.0.27");
    EXPECT_EQ(json_text(p, "hiapp_version"), "v1.0.0.29");
    EXPECT_EQ(json_text(p, "mcu_version"), "v1.0.0.24");
    // The module's own version, as the system manager reads it from the
    // restarted module, replaces the package's text for it.
    EXPECT_TRUE(wait_for([&] { return json_text(devparam(), "wifiapp_version") == "V1.0.0.25"; },
                         30000 * time_scale()))
        << devparam();
    EXPECT_EQ(std::vector<unsigned char>{2}, qz::lab::mcu_state(lab_->soc("tx"))[kMcuStatus]);
    EXPECT_TRUE(wait_for([&] { return lab_->pid("tx", "qz_app_TX") && lab_->pid("tx", "qz_sysmng_TX"); },
                         30000 * time_scale()))
        << lab_->report();
}

}  // namespace
