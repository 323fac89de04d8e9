// Upgrade runs in the test process, per build: a whole package installed in
// table order with the MCU and the radio module; the table of failures
// (refused before anything stops, failed at the start with every partition
// untouched, failed later with the MCU told and the versions kept); a
// program that ignores SIGINT; a reboot that does not happen.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback.h"
#include "upgrade/run_fixture.h"

using namespace qz::test;

namespace {

using UpgradeRun = RunUnit;

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

std::string text(const QZ_S8* field) { return std::string(field, strnlen(field, 12)); }

// 167's progress byte each time the MCU was shown one.
std::vector<int> progress(qz::sim::McuSim& mcu) {
    std::vector<int> p;
    for (const auto& f : mcu.received())
        if (f.cmd == 0xA7 && f.payload.size() == 33) p.push_back(f.payload[32]);
    return p;
}

}  // namespace

TEST_F(UpgradeRun, WholePackageInTableOrderWithMcuAndModule) {
    mcu_.upgrade().set_start_after(5);
    // Each answer comes late, as from a simulator on a busy machine.
    mcu_.upgrade().set_late_ms(200);
    // Archive order differs from table order on purpose.
    const auto pkg = package({{"appfs", 200000, 4, "S1.0.0.6"},
                              {"wifi", 1025, 5, "S1.0.0.5"},
                              {"kernel", 100000, 3, "S1.0.0.3"},
                              {"mcu", 2049, 6, "S1.0.0.4"}},
                             "S2.0.0.7");
    ASSERT_EQ(run_package(pkg), 0);

    // Kernel, MCU, module, application file system; each succeeded.
    std::vector<int> after;
    for (const Evt& e : of(EM_UPGRADE_AFTER)) after.push_back(e.info);
    EXPECT_EQ(after, (std::vector<int>{DEV_KERNEL * 100, DEV_MCU * 100, DEV_WIFIAPP * 100, DEV_HIAPP * 100}));
    ASSERT_EQ(of(EM_UPGRADE_STOP).size(), 1u);
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, 0);

    const auto kernel = partition("/dev/mtd2"), appfs = partition("/dev/mtd4");
    EXPECT_EQ(slice(kernel, 0, 100000), payload_of(100000, 3));
    EXPECT_TRUE(all_of(slice(kernel, 100000, kKernelPart - 100000), 0xFF));
    EXPECT_EQ(slice(appfs, 0, 200000), payload_of(200000, 4));

    // MCU: 2049 bytes as blocks 1, 2, 3, the last one byte and 1023 x 0xFF,
    // after 161 was answered from the fifth request on (a loaded machine may
    // read that answer only once the next request has gone out).
    const int starts = mcu_.upgrade().start_requests();
    EXPECT_GE(starts, 5);
    EXPECT_LT(starts, 31);
    EXPECT_EQ(mcu_.upgrade().declared_size(), 2049u);
    EXPECT_EQ(mcu_.upgrade().block_numbers(), (std::vector<int>{1, 2, 3}));
    const auto img = mcu_.upgrade().image();
    ASSERT_EQ(img.size(), 3072u);
    EXPECT_EQ(slice(img, 0, 2049), payload_of(2049, 6));
    EXPECT_TRUE(all_of(slice(img, 2049, 1023), 0xFF));
    std::vector<int> seen = mcu_commands();
    std::vector<int> expect = {0xA7, 0xA6};
    expect.insert(expect.end(), starts, 0xA1);
    expect.insert(expect.end(), {0xA2, 0xA3, 0xA3, 0xA3, 0xA7, 0xA7, 0xA6});
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(mcu_.received()[1].payload, std::vector<QZ_U8>{1});
    qz::sim::Bytes size, block;
    ASSERT_TRUE(mcu_.last_payload(0xA2, &size));
    EXPECT_EQ(size, (qz::sim::Bytes{0x33, 0x00, 0x00, 0x08, 0x01}));
    ASSERT_TRUE(mcu_.last_payload(0xA3, &block));
    ASSERT_EQ(block.size(), 1026u);
    EXPECT_EQ(block[0], 0x33);
    EXPECT_EQ(block[1], 3);
    // 167: installed and new device version in 16-byte texts, then the progress.
    qz::sim::Bytes shown = mcu_.received()[0].payload;
    ASSERT_EQ(shown.size(), 33u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shown.data())), text(before_.szDevVersion));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shown.data() + 16)), "v2.0.0.7");
    EXPECT_EQ(last_status(), 2);
    // Four items: steps of 20; the module's transfer adds one.
    EXPECT_EQ(progress(mcu_), (std::vector<int>{20, 20, 40}));

    // Module: 1025 bytes as 512, 512, 1 with the XOR of all of them; then 9.
    const auto wifi = payload_of(1025, 5);
    EXPECT_EQ(radio_.upgrade_lens(), (std::vector<QZ_U32>{512, 512, 1}));
    EXPECT_EQ(radio_.upgrade_image(), wifi);
    QZ_U8 sum = 0;
    for (QZ_U8 b : wifi) sum ^= b;
    std::vector<RadioFrame> frames = radio_.received();
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames[4].cmd, VXR_WIFI_UPGRADE_END);
    EXPECT_EQ(frames[4].data[0], sum);
    EXPECT_EQ(frames[4].devId, kRx ? "RX_123" : "TX_123");
    EXPECT_EQ(radio_.reboots(), 1);

    qz_param_versioninfo_t v = versions();
    EXPECT_EQ(text(v.szDevVersion), "v2.0.0.7");
    EXPECT_EQ(text(v.szKernelVersion), "v1.0.0.3");
    EXPECT_EQ(text(v.szMcuVersion), "v1.0.0.4");
    EXPECT_EQ(text(v.szWifiAppVersion), "v1.0.0.5");
    EXPECT_EQ(text(v.szAppVersion), "v1.0.0.6");
    EXPECT_EQ(text(v.szHardWareVersion), text(before_.szHardWareVersion));
    EXPECT_TRUE(std::filesystem::exists(root.at(QZ_UPGRADE_FLAG)));
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_PENDING_PKG)));

    const std::string calls = root.calls();
    EXPECT_NE(calls.find("umount " + root.at("/opt/zuda") + "\n"), std::string::npos);
    EXPECT_NE(calls.find("ifconfig usb0 " + std::string(kRx ? "192.168.218.20" : "192.168.218.10")),
              std::string::npos);
    EXPECT_TRUE(rebooted());
    // The host does not restart: the programs come back once the run is over.
    EXPECT_TRUE(wait_runs(root, app_, 2));
    EXPECT_TRUE(wait_runs(root, mng_, 2));
}

// ---- the failure table

namespace {

enum Phase { kPrepare, kStart, kLater };

struct FailRow {
    const char* name;
    std::vector<PkgItem> items;
    Phase phase;
    std::function<void(RunUnit&)> arrange;
    std::function<void(RunUnit&)> check;
};

// Truncates the pending package to n bytes once the scan is done.
std::function<void(RunUnit&)> truncate_after_scan(off_t n) {
    return [n](RunUnit& u) {
        const std::string path = u.root.at(QZ_UPGRADE_PENDING_PKG);
        u.set_hook([path, n](QZ_U32 evt) {
            if (evt == EM_UPGRADE_START) {
                ASSERT_EQ(truncate(path.c_str(), n), 0);
            }
        });
    };
}

// A module that takes no connection: its listen queue is full.
struct SilentModule {
    int lsn = -1;
    std::vector<int> queued;
    int port = 0;
    SilentModule() {
        sockaddr_in sa{};
        lsn = listen_loopback(0, &sa);
        port = ntohs(sa.sin_port);
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
            queued.push_back(c);
        }
    }
    ~SilentModule() {
        for (int c : queued) close(c);
        close(lsn);
    }
};
SilentModule* g_silent = nullptr;

// The data of the only item starts after the directory's and the item's
// tar headers and its 64-byte image header.
constexpr off_t kFirstData = 512 + 512 + 64;

const FailRow kRows[] = {
    {"BootLoaderItem", {{"uboot", 1000, 1}, {"kernel", 1000, 2}}, kPrepare, nullptr, nullptr},
    {"RootFsItem", {{"kernel", 1000, 2}, {"rootfs", 1000, 1}}, kPrepare, nullptr, nullptr},
    {"KernelBiggerThanItsPartition", {{"kernel", kKernelPart + 1, 1}}, kPrepare, nullptr, nullptr},
    {"McuFirmwareOver255Blocks", {{"mcu", 255 * 1024 + 1, 1}}, kPrepare, nullptr, nullptr},
    {"AppFsUnmountBusy",
     {{"kernel", 1000, 1}},
     kStart,
     [](RunUnit& u) { u.root.write("/var/fail/umount", "32 /opt/zuda\n"); },
     [](RunUnit& u) { EXPECT_TRUE(u.mcu_commands().empty()); }},
    {"McuLineMissing",
     {{"kernel", 1000, 1}},
     kStart,
     [](RunUnit& u) { u.mcu_.unplug(); },
     [](RunUnit& u) { EXPECT_TRUE(u.mcu_commands().empty()); }},
    {"ModuleSilent",
     {{"kernel", 1000, 1}, {"wifi", 1000, 2}},
     kStart,
     [](RunUnit&) {
         // Nothing ever answers: the attempts need no allowance for load.
         qz_upgrade_timing_t t = fast_timing();
         t.u32ConnectMs = 100;
         qz_upgrade_set_timing(&t);
         g_silent = new SilentModule;
         qz_upgrade_wifiapp_set_peer("127.0.0.1", static_cast<QZ_U16>(g_silent->port));
     },
     [](RunUnit& u) {
         delete g_silent;
         g_silent = nullptr;
         EXPECT_EQ(u.last_status(), 3);
     }},
    {"McuSilentAt161",
     {{"mcu", 2049, 1}},
     kLater,
     [](RunUnit& u) {
         qz_upgrade_timing_t t = fast_timing();
         t.u32McuStartMs = 20;
         qz_upgrade_set_timing(&t);
         u.mcu_.upgrade().set_silent(0xA1, true);
     },
     [](RunUnit& u) { EXPECT_EQ(u.mcu_.upgrade().start_requests(), 31); }},
    {"McuBlockUnanswered",
     {{"mcu", 2049, 1}},
     kLater,
     [](RunUnit& u) { u.mcu_.upgrade().set_silent(0xA3, true); },
     [](RunUnit& u) { EXPECT_EQ(u.mcu_.upgrade().block_numbers(), std::vector<int>{1}); }},
    {"McuFirmwareTruncatedAfterTheScan",
     {{"mcu", 2049, 1}},
     kLater,
     truncate_after_scan(kFirstData + 1500),
     [](RunUnit& u) { EXPECT_EQ(u.mcu_.upgrade().block_numbers(), std::vector<int>{1}); }},
    {"ModuleRefusesBlock3",
     {{"wifi", 2000, 1}, {"appfs", 1000, 2}},
     kLater,
     [](RunUnit& u) { u.radio_.set_fail_block(3); },
     [](RunUnit& u) {
         EXPECT_EQ(u.radio_.upgrade_lens(), (std::vector<QZ_U32>{512, 512}));
         EXPECT_EQ(u.radio_.upgrade_ends(), 0);
         // The application file system after it was never written.
         EXPECT_TRUE(RunUnit::all_of(u.partition("/dev/mtd4"), 0));
     }},
    {"ModuleImageTruncatedAfterTheScan",
     {{"wifi", 2000, 1}},
     kLater,
     truncate_after_scan(kFirstData + 600),
     [](RunUnit& u) {
         EXPECT_EQ(u.radio_.upgrade_lens(), std::vector<QZ_U32>{512});
         EXPECT_EQ(u.radio_.upgrade_ends(), 0);  // no 7 for a short image
     }},
};

class Failures : public RunUnit, public ::testing::WithParamInterface<FailRow> {};

}  // namespace

TEST_P(Failures, Row) {
    const FailRow& row = GetParam();
    LogCapture log("", false);
    if (row.arrange) row.arrange(*this);
    const QZ_U64 t0 = qz_gettimeofsystem();
    const int r = run_package(package(row.items));
    const QZ_U64 took = qz_gettimeofsystem() - t0;
    switch (row.phase) {
    case kPrepare:
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(of(EM_UPGRADE_START).empty());
        EXPECT_TRUE(programs_untouched());
        EXPECT_FALSE(rebooted());
        EXPECT_TRUE(mcu_commands().empty());
        EXPECT_TRUE(partitions_untouched());
        break;
    case kStart:
        EXPECT_EQ(r, 0);
        ASSERT_EQ(of(EM_UPGRADE_START).size(), 1u);
        EXPECT_EQ(of(EM_UPGRADE_START)[0].result, -1);
        EXPECT_TRUE(of(EM_UPGRADE_BEFORE).empty());
        EXPECT_TRUE(partitions_untouched());
        EXPECT_TRUE(rebooted());
        break;
    case kLater:
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(wait_status(3));
        EXPECT_TRUE(rebooted());
        EXPECT_EQ(memcmp(&before_, &(const qz_param_versioninfo_t&)versions(), sizeof(before_)), 0);
        break;
    }
    if (row.phase != kPrepare) {
        ASSERT_EQ(of(EM_UPGRADE_STOP).size(), 1u);
        EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, -1);
        EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_FLAG)));
        EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_PENDING_PKG)));
    }
    if (row.check) row.check(*this);
    if (std::string(row.name) == "ModuleSilent") {
        // Eleven connects of the time-out each, 10 ms apart, then the stop.
        const QZ_U64 bound = 11ull * qz_upgrade_timing()->u32ConnectMs + 10 * qz_upgrade_timing()->u32ConnectGapMs;
        EXPECT_GE(took, bound);
        // The rest of the run takes its time on a loaded machine; a connect
        // left to the system's own time-out waits a minute or more.
        EXPECT_LT(took, bound + 20000ull);
        RecordProperty("connect_bound_ms", std::to_string(took));
    }
    if (std::string(row.name) == "ModuleRefusesBlock3") {
        EXPECT_EQ(log.count("response failure, seq:3!"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Upgrade, Failures, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FailRow>& i) { return std::string(i.param.name); });

TEST_F(UpgradeRun, ProgramIgnoringSigintKilledAndReapedBeforeTheFirstErase) {
    qz_upgrade_timing_t t = fast_timing();
    t.u32StopWaitMs = 600;
    qz_upgrade_set_timing(&t);
    // The running system manager now ignores SIGINT.
    root.write("/var/stub/" + mng_ + ".mode", "ignore_int");
    std::filesystem::remove(root.at(QZ_UPGRADE_SYSMNG_PATH));
    kill(pids().second, SIGKILL);
    install_stub(root, mng_, "ignore_int");
    ASSERT_TRUE(wait_runs(root, mng_, 2));
    const pid_t stubborn = stub_runs(root, mng_)[1].pid;
    bool goneAtFirstItem = false;
    set_hook([&](QZ_U32 evt) {
        // Reaped, not a zombie: the pid no longer exists.
        if (evt == EM_UPGRADE_BEFORE && of(EM_UPGRADE_BEFORE).empty()) {
            goneAtFirstItem = kill(stubborn, 0) != 0 && errno == ESRCH;
        }
    });
    LogCapture log("upgrade.main", false);
    const QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(run_package(package({{"kernel", 1000, 1}})), 0);
    EXPECT_TRUE(goneAtFirstItem);
    // The stubborn one only: a busy machine may hold the other program past
    // the short wait too, and it is killed as well then.
    EXPECT_EQ(log.count("process " + std::to_string(stubborn) + " ignored SIGINT for 600 ms: killed"), 1);
    EXPECT_GE(qz_gettimeofsystem() - t0, 600u);
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, 0);
}

TEST_F(UpgradeRun, ModuleItemCompletesThoughTheMcuNeverAnswersProgress) {
    qz_upgrade_timing_t t = fast_timing();
    t.u32McuReplyMs = 20;
    qz_upgrade_set_timing(&t);
    mcu_.upgrade().set_silent(0xA7, true);
    ASSERT_EQ(run_package(package({{"wifi", 1025, 5}})), 0);
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, 0);
    EXPECT_EQ(radio_.upgrade_image(), payload_of(1025, 5));
    // The status after them, its answer awaited only 20 ms.
    ASSERT_TRUE(wait_status(2));
    // 16 tries at the start and 16 before the module's transfer.
    EXPECT_EQ(progress(mcu_).size(), 32u);
}

// A module still working through the stopped system manager's requests
// answers the start late, well past the wait for a block's answer.
TEST_F(UpgradeRun, ModuleItemInstallsThoughTheModuleAnswersTheStartLate) {
    const int late = static_cast<int>(qz_upgrade_timing()->u32WifiReplyMs) + 1000 * time_scale();
    radio_.set_start_delay(late);
    const QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(run_package(package({{"wifi", 1025, 5}, {"appfs", 1000, 2}})), 0);
    EXPECT_GE(qz_gettimeofsystem() - t0, static_cast<QZ_U64>(late));
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, 0);
    EXPECT_EQ(radio_.upgrade_image(), payload_of(1025, 5));
    EXPECT_EQ(slice(partition("/dev/mtd4"), 0, 1000), payload_of(1000, 2));
}

TEST_F(UpgradeRun, FailedRebootLeavesTheWatchdogUnfedAndTheProgramsDown) {
    root.write("/var/fail/reboot", "1\n");
    const size_t apps = stub_runs(root, app_).size();
    ASSERT_EQ(run_package(package({{"kernel", 1000, 1}})), 0);
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].result, -1);
    EXPECT_EQ(ctrl_->u8WdtHold.load(), 1);
    EXPECT_EQ(ctrl_->u8UpgradeFlag.load(), 1);
    EXPECT_NE(root.calls().find("reboot -f\nsync\nreboot(2)\n"), std::string::npos);
    // Several supervisor passes later nothing has been started again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stub_runs(root, app_).size(), apps);
    EXPECT_EQ(pids(), (std::pair<pid_t, pid_t>{-1, -1}));
}

TEST_F(UpgradeRun, McuItemCompletesThroughNoiseStrayFramesAndBadCheckBytes) {
    // Before every answer: noise and a frame of another command; the
    // answer's check byte is wrong. (A 167 whose try went to a stray frame
    // is sent and answered again, so stray frames pile up; 7 receives per
    // command still reach its answer.)
    mcu_.upgrade().set_noise(true);
    mcu_.upgrade().set_stray(true);
    mcu_.upgrade().set_bad_check(true);
    ASSERT_EQ(run_package(package({{"mcu", 2049, 6}})), 0);
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, 0);
    EXPECT_EQ(mcu_.upgrade().block_numbers(), (std::vector<int>{1, 2, 3}));
    const auto img = mcu_.upgrade().image();
    ASSERT_EQ(img.size(), 3072u);
    EXPECT_EQ(slice(img, 0, 2049), payload_of(2049, 6));
    EXPECT_EQ(last_status(), 2);
}

// ---- a failed partition write and the start-up resume

TEST_F(UpgradeRun, FailedApplicationWriteKeepsThePackageForTheResume) {
    // The flash fails once: the partition is left half written, and the
    // next start (the start-up scripts' flag set) installs the package again.
    qz::sim::partition_knob("/dev/mtd4", "write_fail", 1);
    qz::sim::partition_knob("/dev/mtd4", "fault_limit", 1);
    const auto pkg = package({{"appfs", 200000, 4, "S1.0.0.6"}}, "S2.0.0.7");
    ASSERT_EQ(run_package(pkg), 0);
    ASSERT_EQ(of(EM_UPGRADE_STOP).size(), 1u);
    EXPECT_EQ(of(EM_UPGRADE_STOP)[0].info, -1);
    EXPECT_EQ(partition(QZ_UPGRADE_PENDING_PKG), pkg);
    EXPECT_EQ(memcmp(&before_, &(const qz_param_versioninfo_t&)versions(), sizeof(before_)), 0);

    root.write(QZ_UPGRADE_APPERR_FLAG, "");
    ASSERT_EQ(qz_upgrade_manager_start(), 0);
    ASSERT_EQ(_qz_upgrade_start_firmwareupgrade(), 0);
    ASSERT_TRUE(wait_event(EM_UPGRADE_STOP, 2));
    EXPECT_EQ(of(EM_UPGRADE_STOP)[1].info, 0);
    EXPECT_EQ(slice(partition("/dev/mtd4"), 0, 200000), payload_of(200000, 4));
    EXPECT_EQ(text(versions().szAppVersion), "v1.0.0.6");
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_PENDING_PKG)));
    // The start after that finds nothing to resume and forgets the count.
    EXPECT_EQ(root.read(QZ_UPGRADE_APPERR_COUNT), "1\n");
    ASSERT_EQ(_qz_upgrade_start_firmwareupgrade(), 0);
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_APPERR_COUNT)));
}

TEST_F(UpgradeRun, ResumeOfAWriteThatKeepsFailingGivesUpAfterThree) {
    LogCapture log("upgrade.main", true);
    qz::sim::partition_knob("/dev/mtd4", "write_fail", 1);
    ASSERT_EQ(run_package(package({{"appfs", 200000, 4}})), 0);
    root.write(QZ_UPGRADE_APPERR_FLAG, "");
    ASSERT_EQ(qz_upgrade_manager_start(), 0);
    for (size_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(_qz_upgrade_start_firmwareupgrade(), 0);
        ASSERT_TRUE(wait_event(EM_UPGRADE_STOP, n + 1));
        EXPECT_EQ(of(EM_UPGRADE_STOP)[n].info, -1);
        EXPECT_EQ(root.read(QZ_UPGRADE_APPERR_COUNT), std::to_string(n) + "\n");
        EXPECT_TRUE(std::filesystem::exists(root.at(QZ_UPGRADE_PENDING_PKG)));
    }
    // The fourth start gives up: nothing is requested, the package goes.
    ASSERT_EQ(_qz_upgrade_start_firmwareupgrade(), 0);
    EXPECT_EQ(log.count("failed 3 resumes, given up"), 1);
    EXPECT_EQ(qz_upgrade_manager_request(nullptr, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_PENDING_PKG)));
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_APPERR_COUNT)));
    EXPECT_TRUE(std::filesystem::exists(root.at(QZ_UPGRADE_APPERR_FLAG)));
    EXPECT_EQ(log.count("firmware: need to upgrade!!!"), 3);
}
