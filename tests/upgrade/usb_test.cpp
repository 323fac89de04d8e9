// Sticks under the USB monitor, per build: the package a stick holds is
// found by name (the last in byte order with the board's prefix), copied as
// data whatever its name, and installed; a stick without one is mounted and
// gets the logs; pulling it is reported and does not cancel a phone's
// request; a package of the installed version leaves everything running and
// is not copied again over a phone's upload until the stick changes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <csignal>

#include "support/log_capture.h"
#include "upgrade/run_fixture.h"

using namespace qz::test;

namespace {

const std::string kPrefix = std::string(QZ_UPGRADE_PKG_PREFIX) + "H120";

class Usb : public RunUnit {
public:
    void SetUp() override {
        RunUnit::SetUp();
        std::filesystem::create_directories(root.at("/var/usb/sda1"));
    }
    void start() { ASSERT_EQ(qz_upgrade_manager_start(), 0); }
    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(qz::sim::write_file(root.at("/var/usb/sda1/") + name, bytes), 0);
    }
    void plug() { root.write("/dev/sda1", ""); }
    void unplug() { std::filesystem::remove(root.at("/dev/sda1")); }
    // The stick states (88) the system manager was sent.
    std::vector<int> usb_states() {
        std::vector<int> s;
        for (const Received& r : sys_->got())
            if (r.no == VXR_IPC_REALTIME_USB_STATUS && r.payload.size() == 1) s.push_back(r.payload[0]);
        return s;
    }
    bool wait_states(size_t n) {
        for (int i = 0; i < 500 * time_scale(); ++i) {
            if (usb_states().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<uint8_t> kernel_bytes(size_t n) {
        auto k = partition("/dev/mtd2");
        return std::vector<uint8_t>(k.begin(), k.begin() + n);
    }
};

}  // namespace

TEST_F(Usb, OfTwoPackagesTheLastInByteOrderIsInstalled) {
    put(kPrefix + "_a.ota", package({{"kernel", 3000, 1}}, "S2.0.0.0"));
    put(kPrefix + "_b.ota", package({{"kernel", 3000, 2}}, "S3.0.0.0"));
    // Not packages of this board or not files: passed over.
    put(kPrefix + "_z.txt", package({{"kernel", 3000, 3}}, "S4.0.0.0"));
    put(std::string(QZ_UPGRADE_PKG_PREFIX) + "H121_z.ota", package({{"kernel", 3000, 4}}, "S4.0.0.0"));
    std::filesystem::create_directories(root.at("/var/usb/sda1/" + kPrefix + "_c.ota"));
    std::filesystem::create_symlink(root.at("/var/usb/sda1/" + kPrefix + "_a.ota"),
                                    root.at("/var/usb/sda1/" + kPrefix + "_y.ota"));
    plug();  // present before the monitor starts
    start();
    ASSERT_TRUE(wait_event(EM_UPGRADE_STOP));
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, 0);
    EXPECT_EQ(kernel_bytes(3000), payload_of(3000, 2));
    EXPECT_EQ(std::string(versions().szDevVersion), "v3.0.0.0");
    ASSERT_TRUE(wait_states(1));
    EXPECT_EQ(usb_states()[0], 1);
    EXPECT_NE(root.calls().find("mount -t vfat " + root.at("/dev/sda1") + " " + root.at("/mnt/")), std::string::npos);
    // The manager's copy is gone after the run; the stick's files are not.
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_PENDING_PKG)));
}

TEST_F(Usb, NamesAreDataNeverCommands) {
    const std::string run = kPrefix + "_$(touch x).ota";
    put(kPrefix + "_\nnl.ota", package({{"kernel", 3000, 1}}));
    put(kPrefix + "_ a b.ota", package({{"kernel", 3000, 2}}));
    put(run, package({{"kernel", 3000, 3}}));  // '$' sorts after ' ' and '\n'
    start();
    plug();
    ASSERT_TRUE(wait_event(EM_UPGRADE_STOP));
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, 0);
    EXPECT_EQ(kernel_bytes(3000), payload_of(3000, 3));
    for (const std::string& where : {std::string("x"), root.at("/x"), root.at("/mnt/x"), root.at("/var/usb/sda1/x")})
        EXPECT_FALSE(std::filesystem::exists(where)) << where;
}

TEST_F(Usb, OnlyStickNamesAreMountedAndALongNameDoesNotStallTheMonitor) {
    LogCapture log("upgrade.upgrade_pri", true);
    start();
    // Past the first look into /dev: what follows arrives as change events.
    for (int i = 0; i < 500 * time_scale() && log.count("usb is exist!") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.count("usb is exist!"), 1);
    // An event for a name of NAME_MAX bytes is larger than a small read could
    // take: the monitor must still see the stick created after it.
    root.write("/dev/sd" + std::string(NAME_MAX - 2, 'a'), "");
    root.write("/dev/sd$(touch x)", "");
    root.write("/dev/sdb 1", "");
    plug();
    ASSERT_TRUE(wait_states(1));
    EXPECT_EQ(usb_states(), std::vector<int>{1});
    const std::string calls = root.calls();
    EXPECT_EQ(calls.find("mount -t vfat"), calls.rfind("mount -t vfat")) << calls;
    EXPECT_NE(calls.find("mount -t vfat " + root.at("/dev/sda1") + " "), std::string::npos) << calls;
    EXPECT_EQ(log.count("not a stick name, ignored"), 3);
    EXPECT_FALSE(std::filesystem::exists(root.at("/x")));
}

TEST_F(Usb, StickWithoutPackageGetsTheLogsAndItsRemovalIsReported) {
    LogCapture log("upgrade.upgrade_pri", true);
    start();
    plug();
    // The copy is seen whole, not just created.
    const std::string copied = std::string(QZ_UPGRADE_STICK_LOGS) + "/upgrade.log";
    for (int i = 0; i < 500 * time_scale() && root.read(copied) != "log line\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(root.read(copied), "log line\n");
    ASSERT_TRUE(wait_states(1));
    EXPECT_EQ(usb_states(), std::vector<int>{1});
    for (int i = 0; i < 500 * time_scale() && log.count("no upgrade filename----") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(log.count("no upgrade filename----"), 1);
    EXPECT_TRUE(of(EM_UPGRADE_START).empty());
    EXPECT_TRUE(programs_untouched());

    unplug();
    ASSERT_TRUE(wait_states(2));
    EXPECT_EQ(usb_states(), (std::vector<int>{1, 0}));
    // Unmounted: the logs are on the stick, not under the mount point.
    const std::string folder = std::filesystem::path(QZ_UPGRADE_STICK_LOGS).filename();
    EXPECT_EQ(root.read("/var/usb/sda1/" + folder + "/upgrade.log"), "log line\n");
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_STICK_LOGS)));
}

TEST_F(Usb, StickPluggedWhileTheMonitorSettlesIsReportedOnce) {
    // Plugged after the monitor watches /dev but before its first look: both
    // the look and the queued creation event see the stick.
    qz_upgrade_timing_t t = fast_timing();
    t.u32UsbSettleMs = 300 * static_cast<QZ_U32>(time_scale());
    qz_upgrade_set_timing(&t);
    LogCapture log("upgrade.upgrade_pri", true);
    start();
    for (int i = 0; i < 500 * time_scale() && log.count("watching /dev for sticks") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.count("watching /dev for sticks"), 1);
    plug();
    for (int i = 0; i < 500 * time_scale() && log.count("usb is exist!") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.count("usb is exist!"), 1);
    ASSERT_TRUE(wait_states(1));
    unplug();
    ASSERT_TRUE(wait_states(2));
    EXPECT_EQ(usb_states(), (std::vector<int>{1, 0}));
    const std::string calls = root.calls();
    EXPECT_EQ(calls.find("mount -t vfat"), calls.rfind("mount -t vfat")) << calls;
}

TEST_F(Usb, PullingTheStickDuringItsRunKeepsAPhoneRequest) {
    put(kPrefix + "_a.ota", package({{"kernel", 3000, 1}}, "S2.0.0.0"));
    const auto phone = package({{"kernel", 3000, 9, "S1.0.1.0"}}, "S4.0.0.0");
    int starts = 0, stops = 0;
    set_hook([&](QZ_U32 evt) {
        if (evt == EM_UPGRADE_START && ++starts == 1) {
            // The phone's request arrives, then the stick is pulled.
            qz_upgrade_manager_upgrade(QZ_UPGRADE_PENDING_PKG);
            unplug();
            wait_states(2);
        }
        // The stick's copy is gone by now; the uploaded package takes its place.
        if (evt == EM_UPGRADE_STOP && ++stops == 1) {
            qz::sim::write_file(root.at(QZ_UPGRADE_PENDING_PKG), phone);
        }
    });
    plug();
    start();
    ASSERT_TRUE(wait_event(EM_UPGRADE_STOP, 2));
    EXPECT_EQ(usb_states(), (std::vector<int>{1, 0}));
    EXPECT_EQ(of(EM_UPGRADE_STOP)[1].info, 0);
    EXPECT_EQ(kernel_bytes(3000), payload_of(3000, 9));
    EXPECT_EQ(std::string(versions().szDevVersion), "v4.0.0.0");
}

TEST_F(Usb, PackageOfTheInstalledVersionLeavesEverythingRunning) {
    std::string installed(before_.szDevVersion, strnlen(before_.szDevVersion, 12));
    ASSERT_EQ(installed[0], 'v');
    put(kPrefix + "_a.ota", package({{"kernel", 3000, 1}}, "S" + installed.substr(1)));
    LogCapture log("upgrade.upgrade_pri", true);
    plug();
    start();
    for (int i = 0; i < 500 * time_scale() && log.count("(scan -5)") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.count("(scan -5)"), 1);
    // Not tried again: the monitor rests until a plug-in or a request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.count("(scan -5)"), 1);
    EXPECT_TRUE(of(EM_UPGRADE_START).empty());
    EXPECT_TRUE(programs_untouched());
    EXPECT_FALSE(rebooted());
    EXPECT_TRUE(partitions_untouched());
}

TEST_F(Usb, RefusedStickPackageIsNotCopiedOverAPhoneRequest) {
    std::string installed(before_.szDevVersion, strnlen(before_.szDevVersion, 12));
    put(kPrefix + "_a.ota", package({{"kernel", 3000, 1}}, "S" + installed.substr(1)));
    LogCapture log("upgrade.upgrade_pri", true);
    plug();
    start();
    for (int i = 0; i < 500 * time_scale() && log.count("(scan -5)") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.count("(scan -5)"), 1);
    // The phone's upload lands on the pending path, where the stick's copy
    // was, and is requested while the stick stays in.
    ASSERT_EQ(qz::sim::write_file(root.at(QZ_UPGRADE_PENDING_PKG), package({{"kernel", 3000, 9, "S1.0.1.0"}}, "S4.0.0.0")), 0);
    ASSERT_EQ(qz_upgrade_manager_upgrade(QZ_UPGRADE_PENDING_PKG), 0);
    ASSERT_TRUE(wait_event(EM_UPGRADE_STOP));
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, 0);
    EXPECT_EQ(kernel_bytes(3000), payload_of(3000, 9));
    EXPECT_EQ(std::string(versions().szDevVersion), "v4.0.0.0");
    EXPECT_EQ(log.count("(scan -5)"), 1);
    // Another stick (here the same one again) is looked at afresh: its
    // package, no longer of the installed version, goes in.
    const size_t states = usb_states().size();
    unplug();
    ASSERT_TRUE(wait_states(states + 1));
    plug();
    ASSERT_TRUE(wait_event(EM_UPGRADE_STOP, 2));
    EXPECT_EQ(of(EM_UPGRADE_STOP)[1].info, 0);
    EXPECT_EQ(kernel_bytes(3000), payload_of(3000, 1));
    EXPECT_EQ(log.count("(scan -5)"), 1);
}

TEST_F(Usb, CopyFailingMidwayLeavesThePendingPathAsItWas) {
    const auto older = package({{"kernel", 3000, 1}}, "S2.0.0.0");
    ASSERT_EQ(qz::sim::write_file(root.at(QZ_UPGRADE_PENDING_PKG), older), 0);
    const auto stick = package({{"kernel", 200000, 2}}, "S3.0.0.0");
    ASSERT_EQ(qz::sim::write_file(root.at("/mnt/" + kPrefix + "_a.ota"), stick), 0);
    // Files of this process cannot grow past 64 KiB for the copy: the write
    // fails halfway (EFBIG rather than the signal).
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = was;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int r = _qz_check_upgrade_file();
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(partition(QZ_UPGRADE_PENDING_PKG), older);
    const auto dir = std::filesystem::path(root.at(QZ_UPGRADE_PENDING_PKG)).parent_path();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    // Copied whole, it replaces the pending package.
    ASSERT_EQ(_qz_check_upgrade_file(), 0);
    EXPECT_EQ(partition(QZ_UPGRADE_PENDING_PKG), stick);
}
