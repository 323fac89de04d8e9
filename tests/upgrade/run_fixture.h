// A unit for upgrade runs inside the test process: its root with flash
// partitions and the board tag, the two supervised programs as stubs under a
// supervisor thread, the MCU simulator on the build's line, the fake radio
// module on loopback, the IPC endpoint with the system manager's played by
// the test, and the upgrade manager with short waits. Every event the
// manager raises passes the test's hook on its way to the real handler.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcu/mcu_sim.h"
#include "support/fake_engine.h"
#include "support/fake_radio/fake_radio.h"
#include "support/temp_root.h"
#include "upgrade/flash_standin.h"
#include "upgrade/pkg_builder.h"
#include "upgrade/qz_ipc_mng.h"
#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_event.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "upgrade/qz_upgrade_pri.h"
#include "upgrade/qz_upgrade_timing.h"
#include "upgrade/qz_upgrade_wifiapp.h"
#include "upgrade/stub_fixture.h"
#include "util/misc/qz_time.h"

namespace qz::test {

constexpr uint32_t kKernelPart = 128 * 1024;
constexpr uint32_t kAppfsPart = 256 * 1024;
constexpr uint32_t kEraseBlock = 64 * 1024;

// Waits short enough for a table of runs, long enough for a loaded machine.
// A wait for an answer that comes is one a busy simulator's thread keeps
// (an answer to 161 read only by a later attempt leaves the others' answers
// behind it, and those spend the attempts of the commands after); only a
// wait for an answer that never comes may be short, set by the case itself.
inline qz_upgrade_timing_t fast_timing() {
    const QZ_U32 s = static_cast<QZ_U32>(time_scale());
    qz_upgrade_timing_t t = qz_upgrade_timing_default();
    t.u32UsbSettleMs = 20;
    t.u32IdleMs = 200;
    t.u32PollMs = 50;
    t.u32StopWaitMs = 3000 * s;
    t.u32McuStartMs = 500 * s;
    t.u32McuReplyMs = 500 * s;
    t.u32McuResetMs = 5;
    t.u32McuSettleMs = 5;
    t.u32ConnectMs = 100 * s;
    t.u32WifiStartMs = 10000 * s;
    t.u32WifiReplyMs = 3000 * s;
    t.u32WifiEndMs = 3000 * s;
    t.u32WifiRebootMs = 5;
    t.u32StopDelayMs = 5;
    t.u32RebootDelayMs = 5;
    return t;
}

// The image data item_entry() writes for (payload, seed).
inline std::vector<uint8_t> payload_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return d;
}

struct PkgItem {
    std::string kind;  // "kernel", "appfs", "mcu", "wifi", "uboot", "rootfs"
    size_t payload;
    uint8_t seed;
    std::string ver = "S1.0.0.9";
};

// A package of this build (board tag H120) holding the items in the order given.
inline std::vector<uint8_t> package(const std::vector<PkgItem>& items, const std::string& ver = "S2.0.0.0") {
    const std::string d = std::string(QZ_UPGRADE_PKG_PREFIX) + "H120_" + ver + "/";
    std::vector<qz::sim::Entry> e = {qz::sim::dir_entry(d)};
    for (const PkgItem& it : items) e.push_back(qz::sim::item_entry(d + it.kind + "_" + it.ver + ".img", it.payload, it.seed));
    return qz::sim::make_tar(e);
}

inline std::string mcu_role_dev() {
#if QZ_BUILD_RX
    return "/dev/ttyAMA1";
#else
    return "/dev/ttyAMA2";
#endif
}

// One event as the manager raised it and what the handler answered.
struct Evt {
    QZ_U32 evt;
    int result;
    int info;  // before: the item's index; after: device type x 100 + status; stop: status
};

#if QZ_BUILD_RX
constexpr bool kRx = true;
#else
constexpr bool kRx = false;
#endif

class RunUnit : public RootTest {
public:
    using RootTest::root;

    void SetUp() override {
        qz_upgrade_timing_t t = fast_timing();
        qz_upgrade_set_timing(&t);
        root.write("/var/fw_env", "hardid=QZH123\n");
        ASSERT_EQ(qz::sim::make_partition("/dev/mtd2", kKernelPart, kEraseBlock), 0);
        ASSERT_EQ(qz::sim::make_partition("/dev/mtd4", kAppfsPart, kEraseBlock), 0);
        root.write("/tmp/cfgfs/log/upgrade.log", "log line\n");
        qz_param_reload(EM_DEVICE_FILE_PARAM);
        ASSERT_EQ(qz_upgrade_get_version(&before_, sizeof(before_)), 0);

        ctrl_ = qz_upgrade_ctrl();
        {
            std::lock_guard<std::mutex> lk(ctrl_->hProcLock);
            ctrl_->pidApp = -1;
            ctrl_->pidSysMng = -1;
        }
        ctrl_->u8UpgradeFlag = 0;
        ctrl_->u8WdtHold = 0;
        ctrl_->u8UsbMountFlag = 0;
        install_stub(root, app_);
        install_stub(root, mng_);
        supervising_ = true;
        supervisor_ = std::thread([this] {
            while (supervising_) {
                qz_upgrade_supervise(ctrl_);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        ASSERT_TRUE(wait_runs(root, app_, 1));
        ASSERT_TRUE(wait_runs(root, mng_, 1));

        ASSERT_EQ(mcu_.plug(), 0);
        ASSERT_TRUE(radio_.listening());
        qz_upgrade_wifiapp_set_peer("127.0.0.1", static_cast<QZ_U16>(radio_.port()));
        ASSERT_EQ(qz_ipc_mng_init(_qz_ipc_mng_ctrl, ctrl_), 0);
        ASSERT_EQ(qz_ipc_mng_start(), 0);
        sys_ = std::make_unique<FakeEngine>(EM_MODULE_MANAGER, QZ_IPC_MANAGER_PORT, EM_MODULE_UPGRADE,
                                            QZ_IPC_UPGRADE_PORT);
        ASSERT_EQ(qz_upgrade_manager_init(on_event, this), 0);
    }

    void TearDown() override {
        qz_upgrade_manager_exit();
        sys_.reset();
        qz_ipc_mng_stop();
        qz_ipc_mng_uninit();
        supervising_ = false;
        if (supervisor_.joinable()) supervisor_.join();
        for (pid_t* p : {&ctrl_->pidApp, &ctrl_->pidSysMng}) {
            if (*p > 0) {
                kill(*p, SIGKILL);
                waitpid(*p, nullptr, 0);
            }
            *p = -1;
        }
        ctrl_->u8UpgradeFlag = 0;
        ctrl_->u8WdtHold = 0;
        if (ctrl_->hMcuHandle) qz_upgrade_uart_close(ctrl_->hMcuHandle);
        if (ctrl_->hWifiHandle) qz_upgrade_wifiapp_close(ctrl_->hWifiHandle);
        ctrl_->hMcuHandle = nullptr;
        ctrl_->hWifiHandle = nullptr;
        qz_upgrade_wifiapp_set_peer(nullptr, 0);
        qz_upgrade_set_timing(nullptr);
    }

    static int on_event(QZ_U32 evt, void* data, QZ_U32 len, void* user) {
        auto* self = static_cast<RunUnit*>(user);
        std::function<void(QZ_U32)> hook;
        {
            std::lock_guard<std::mutex> lk(self->m_);
            hook = self->hook_;
        }
        if (hook) hook(evt);
        const int r = _qz_upgrade_mngctrl(evt, data, len, self->ctrl_);
        int info = 0;
        if (evt == EM_UPGRADE_BEFORE && data) info = static_cast<image_info_t*>(data)->index;
        if (evt == EM_UPGRADE_AFTER && data) info = static_cast<qz_after_info_t*>(data)->stUpgradeInfo.emDevType;
        if (evt == EM_UPGRADE_AFTER && data) info = info * 100 + static_cast<qz_after_info_t*>(data)->s32Status;
        if (evt == EM_UPGRADE_STOP && data) info = *static_cast<int*>(data);
        std::lock_guard<std::mutex> lk(self->m_);
        self->events_.push_back({evt, r, info});
        self->cv_.notify_all();
        return r;
    }

    // Runs a hook in the manager's thread before each event is handled.
    void set_hook(std::function<void(QZ_U32)> h) {
        std::lock_guard<std::mutex> lk(m_);
        hook_ = std::move(h);
    }
    std::vector<Evt> events() {
        std::lock_guard<std::mutex> lk(m_);
        return events_;
    }
    std::vector<Evt> of(QZ_U32 evt) {
        std::vector<Evt> out;
        for (const Evt& e : events())
            if (e.evt == evt) out.push_back(e);
        return out;
    }
    bool wait_event(QZ_U32 evt, size_t n = 1, int seconds = 20) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(seconds * time_scale()), [&] {
            size_t k = 0;
            for (const Evt& e : events_) k += e.evt == evt;
            return k >= n;
        });
    }

    // A request run straight from the test thread (no monitor).
    int run_package(const std::vector<uint8_t>& pkg) {
        EXPECT_EQ(qz::sim::write_file(root.at(QZ_UPGRADE_PENDING_PKG), pkg), 0);
        return _qz_upgrade_upgrade(QZ_UPGRADE_PENDING_PKG, 0);
    }

    std::vector<uint8_t> partition(const char* dev) {
        std::ifstream in(root.at(dev), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static bool all_of(const std::vector<uint8_t>& v, uint8_t b) {
        for (uint8_t x : v)
            if (x != b) return false;
        return true;
    }
    bool partitions_untouched() { return all_of(partition("/dev/mtd2"), 0) && all_of(partition("/dev/mtd4"), 0); }

    // The commands the MCU saw, and the last status (166) byte.
    std::vector<int> mcu_commands() {
        std::vector<int> c;
        for (const auto& f : mcu_.received()) c.push_back(f.cmd);
        return c;
    }
    int last_status() {
        int s = -1;
        for (const auto& f : mcu_.received())
            if (f.cmd == 0xA6 && f.payload.size() == 1) s = f.payload[0];
        return s;
    }
    // Waits until the MCU has read a status (166) of s, and so every
    // frame the unit sent before it: the unit may have stopped waiting for
    // the answer before a busy simulator got to it.
    bool wait_status(int s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20 * time_scale());
        while (last_status() != s) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool rebooted() { return root.calls().find("reboot -f\n") != std::string::npos; }
    qz_param_versioninfo_t versions() {
        qz_param_versioninfo_t v{};
        qz_upgrade_get_version(&v, sizeof(v));
        return v;
    }
    // Both stubs still the first ones, never asked to end.
    bool programs_untouched() {
        auto a = stub_runs(root, app_), m = stub_runs(root, mng_);
        const auto [app, mng] = pids();
        return a.size() == 1 && m.size() == 1 && kill(a[0].pid, 0) == 0 && kill(m[0].pid, 0) == 0 &&
               app == a[0].pid && mng == m[0].pid;
    }
    // The supervisor's pids of the media engine and the system manager.
    std::pair<pid_t, pid_t> pids() {
        std::lock_guard<std::mutex> lk(ctrl_->hProcLock);
        return {ctrl_->pidApp, ctrl_->pidSysMng};
    }

    const std::string app_ = std::filesystem::path(QZ_UPGRADE_APP_PATH).filename();
    const std::string mng_ = std::filesystem::path(QZ_UPGRADE_SYSMNG_PATH).filename();
    qz_upgrade_ctrl_t* ctrl_ = nullptr;
    qz_param_versioninfo_t before_{};
#if QZ_BUILD_RX
    qz::sim::McuSim mcu_{qz::sim::McuSim::Role::Rx};
    FakeRadio radio_{DEV_AR9342_STA};
#else
    qz::sim::McuSim mcu_{qz::sim::McuSim::Role::Tx};
    FakeRadio radio_{DEV_AR9342_AP};
#endif
    std::unique_ptr<FakeEngine> sys_;

private:
    std::atomic<bool> supervising_{false};
    std::thread supervisor_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Evt> events_;
    std::function<void(QZ_U32)> hook_;
};

}  // namespace qz::test
