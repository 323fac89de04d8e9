// The upgrade service as a program, per build, in a temp root and a private
// network namespace: the system manager's request (80) makes it stop its
// programs, write the kernel and the application file system, send the MCU
// its firmware over the line and the radio module its image at the unit's
// fixed address, record the versions without losing what another program
// wrote meanwhile, reboot and bring its programs back. This process is a
// child subreaper: the daemon and its programs are reparented to it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "mcu/mcu_sim.h"
#include "param/qz_param.h"
#include "support/fake_engine.h"
#include "support/fake_radio/fake_radio.h"
#include "support/netns.h"
#include "upgrade/flash_standin.h"
#include "upgrade/pkg_builder.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "upgrade/stub_fixture.h"
#include "util/vxr/qz_vxr.h"

extern char** environ;

using namespace qz::test;

namespace {

// Entered during static initialisation, before the fixture opens a socket or spawns the daemon,
// because threads and programs take over the network namespace of whatever creates them.
const bool g_private_net = enter_private_netns();

#if QZ_BUILD_RX
const char* const kProgram = QZ_UPGRADE_RX_PROGRAM;
// SetUp gives this address to loopback, so the daemon's connection to its fixed peer ends at
// FakeRadio.
const char* const kModuleAddr = "192.168.218.200";
const QZ_U8 kModuleType = DEV_AR9342_STA;
const auto kMcuRole = qz::sim::McuSim::Role::Rx;
const char* const kApp = "qz_app_RX";
const char* const kMng = "qz_sysmng_RX";
#else
const char* const kProgram = QZ_UPGRADE_TX_PROGRAM;
const char* const kModuleAddr = "192.168.218.100";
const QZ_U8 kModuleType = DEV_AR9342_AP;
const auto kMcuRole = qz::sim::McuSim::Role::Tx;
const char* const kApp = "qz_app_TX";
const char* const kMng = "qz_sysmng_TX";
#endif

std::vector<uint8_t> payload_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> d(n);
    // With seed 6, byte 0 is 6, byte 1 is 13 and byte 512 is 7. The i * 7 part repeats every 256
    // bytes; the shift adds 1 per 512-byte block, so swapped or repeated neighbours show up in a
    // comparison.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return d;
}

class UpgradeProgram : public RootTest {
public:
    static void SetUpTestSuite() { subreaper_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

    void SetUp() override {
        QZ_SKIP_UNDER_EMULATION("the emulator does not make the test a child subreaper");
        if (!subreaper_) GTEST_SKIP() << "cannot become a child subreaper";
        if (!g_private_net) GTEST_SKIP() << "needs root for a private network namespace";
        static bool aliased = add_loopback_address(kModuleAddr);
        ASSERT_TRUE(aliased);
        root.write("/tmp/cfgfs/log/cfg/qzupgrade.cfg",
                   "log4cplus.rootLogger=DEBUG, F\n"
                   "log4cplus.appender.F=log4cplus::FileAppender\n"
                   "log4cplus.appender.F.File=" + root.at("/var/upgrade.log") + "\n"
                   "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                   "log4cplus.appender.F.layout.ConversionPattern=%m%n\n");
        root.write("/var/fw_env", "hardid=QZH123\n");
        root.write("/dev/watchdog", "");
        root.write("/tmp/cfgfs/log/run.log", "log line\n");
        // These are the kernel's and the application file system's partitions; 131072 and 262144
        // bytes leave room for the 100000 and 200000 byte images below.
        ASSERT_EQ(qz::sim::make_partition("/dev/mtd2", 128 * 1024), 0);
        ASSERT_EQ(qz::sim::make_partition("/dev/mtd4", 256 * 1024), 0);
        install_stub(root, kApp);
        install_stub(root, kMng);
        mcu_ = std::make_unique<qz::sim::McuSim>(kMcuRole);
        ASSERT_EQ(mcu_->plug(), 0);
        radio_ = std::make_unique<FakeRadio>(kModuleType, kModuleAddr, QZ_WIFI_CMD_PORT);
        ASSERT_TRUE(radio_->listening());
    }

    void TearDown() override {
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            int st = 0;
            for (int i = 0; i < 1000 && waitpid(daemon_, &st, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // If the loop ended because the daemon was reaped, this call finds no such child and
            // gives -1; 0 means it is still running after about 20 seconds.
            if (waitpid(daemon_, &st, WNOHANG) == 0) {
                ADD_FAILURE() << "the daemon did not end on SIGTERM";
                kill(daemon_, SIGKILL);
                waitpid(daemon_, &st, 0);
            }
        }
        for (const char* n : {kApp, kMng}) {
            for (const StubRun& r : stub_runs(root, n)) {
                if (waitpid(r.pid, nullptr, WNOHANG) == 0) {
                    kill(r.pid, SIGKILL);
                    waitpid(r.pid, nullptr, 0);
                }
            }
        }
        radio_.reset();
        mcu_.reset();
    }

    void start() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, root.at("/var/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char* argv[] = {const_cast<char*>(kProgram), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, kProgram, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        // Both first runs recorded before any request: a stub stopped before
        // it wrote its record would go uncounted.
        ASSERT_TRUE(wait_runs(root, kApp, 1));
        ASSERT_TRUE(wait_runs(root, kMng, 1));
        daemon_ = stub_runs(root, kMng)[0].ppid;
    }

    bool wait_for(const std::function<bool()>& pred, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds * time_scale());
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::string log() { return root.read("/var/upgrade.log"); }

    pid_t daemon_ = 0;
    std::unique_ptr<qz::sim::McuSim> mcu_;
    std::unique_ptr<FakeRadio> radio_;
    static bool subreaper_;
};
bool UpgradeProgram::subreaper_ = false;

// The length is bounded at 12, so a field filled without a terminator is not read past that point.
std::string text(const QZ_S8* f) { return std::string(f, strnlen(f, 12)); }

}  // namespace

TEST_F(UpgradeProgram, RequestedPackageInstalledWholeThenTheUnitRestarts) {
    // Leaves the first four start requests unanswered, so the run must repeat the request to get
    // through.
    mcu_->upgrade().set_start_after(5);
    const std::string d = std::string(QZ_UPGRADE_PKG_PREFIX) + "H120_S2.0.0.7/";
    // The order differs from the install order checked below, where the kernel comes before the
    // application. Two sizes leave a rest of one byte: 2049 is 2 x 1024 + 1 and 1025 is 2 x 512 +
    // 1.
    const auto pkg = qz::sim::make_tar({qz::sim::dir_entry(d), qz::sim::item_entry(d + "appfs_S1.0.0.6.img", 200000, 4),
                                        qz::sim::item_entry(d + "mcu_S1.0.0.4.img", 2049, 6),
                                        qz::sim::item_entry(d + "kernel_S1.0.0.3.img", 100000, 3),
                                        qz::sim::item_entry(d + "wifi_S1.0.0.5.img", 1025, 5)});
    ASSERT_EQ(qz::sim::write_file(root.at(QZ_UPGRADE_PENDING_PKG), pkg), 0);
    start();

    // The system manager relays a phone's upload.
    FakeEngine sys(EM_MODULE_MANAGER, QZ_IPC_MANAGER_PORT, EM_MODULE_UPGRADE, QZ_IPC_UPGRADE_PORT);
    const std::string path = QZ_UPGRADE_PENDING_PKG;
    // The body is the path alone, without the root prefix or a terminating zero.
    sys.send(VXR_IPC_UPGARDE_APP, std::vector<QZ_U8>(path.begin(), path.end()));

    // Once the run has started (its versions read), the media engine's
    // codec group is written by another program.
    ASSERT_TRUE(wait_for([&] { return mcu_->received().size() >= 2; }, 20));
    qz_param_avcodec_info_t av{};
    int n = sizeof(av);
    ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
    ASSERT_EQ(qz_param_get(EM_AVCODEC_INFO, &av, &n), 0);
    av.astVideoParam[0].nBitRate = 4321;
    ASSERT_EQ(qz_param_set(EM_AVCODEC_INFO, &av, sizeof(av)), 0);

    ASSERT_TRUE(wait_for([&] { return root.calls().find("reboot -f\n") != std::string::npos; }, 60))
        << log();
    // Back after the reboot (which a host only records).
    EXPECT_TRUE(wait_runs(root, kApp, 2));
    EXPECT_TRUE(wait_runs(root, kMng, 2));

    const std::string l = log();
    const size_t kernel = l.find("kernel upgrade finished:, status:0");
    const size_t appfs = l.find("app upgrade successed:");
    ASSERT_NE(kernel, std::string::npos) << l;
    ASSERT_NE(appfs, std::string::npos) << l;
    EXPECT_LT(kernel, appfs);

    std::vector<int> cmds;
    for (const auto& f : mcu_->received()) cmds.push_back(f.cmd);
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], 0xA7);
    EXPECT_EQ(cmds[1], 0xA6);
    EXPECT_EQ(mcu_->received()[1].payload, std::vector<QZ_U8>{1});
    EXPECT_EQ(cmds.back(), 0xA6);
    EXPECT_EQ(mcu_->received().back().payload, std::vector<QZ_U8>{2});
    // Answered from the fifth request on; one more may go out before a
    // loaded machine reads the answer.
    EXPECT_GE(mcu_->upgrade().start_requests(), 5);
    EXPECT_LT(mcu_->upgrade().start_requests(), 31);
    // 2049 bytes take three 1024-byte blocks, counted from 1; the last one is filled up, hence
    // 3072 bytes received, of which the first 2049 are the image.
    EXPECT_EQ(mcu_->upgrade().block_numbers(), (std::vector<int>{1, 2, 3}));
    auto img = mcu_->upgrade().image();
    ASSERT_EQ(img.size(), 3072u);
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 2049), payload_of(2049, 6));
    // The radio module gets the last byte as a block of its true length, so its whole image can be
    // compared.
    EXPECT_EQ(radio_->upgrade_lens(), (std::vector<QZ_U32>{512, 512, 1}));
    EXPECT_EQ(radio_->upgrade_image(), payload_of(1025, 5));
    EXPECT_EQ(radio_->reboots(), 1);

    qz_param_versioninfo_t v{};
    n = sizeof(v);
    // The daemon wrote the versions in its own process, so this one must read the file again to
    // see them.
    ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
    ASSERT_EQ(qz_param_get(EM_VERSION_PARAM_INFO, &v, &n), 0);
    EXPECT_EQ(text(v.szDevVersion), "v2.0.0.7");
    EXPECT_EQ(text(v.szKernelVersion), "v1.0.0.3");
    EXPECT_EQ(text(v.szMcuVersion), "v1.0.0.4");
    EXPECT_EQ(text(v.szWifiAppVersion), "v1.0.0.5");
    EXPECT_EQ(text(v.szAppVersion), "v1.0.0.6");
    n = sizeof(av);
    ASSERT_EQ(qz_param_get(EM_AVCODEC_INFO, &av, &n), 0);
    // A run that saved a full parameter copy read at its start would have put the old bit rate
    // back.
    EXPECT_EQ(av.astVideoParam[0].nBitRate, 4321);
    // This case does not create the flag itself, so finding it shows that the run left it for the
    // next start-up.
    EXPECT_TRUE(std::filesystem::exists(root.at("/tmp/cfgfs/upgrade.flag")));
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_UPGRADE_PENDING_PKG)));
}
