// The radio module's transfer and a whole run.
// - A 4 MiB module image sent to the fake module on loopback (stop-and-wait:
//   one 512-byte block per reply) against one plain TCP send of the same
//   bytes to a reader that only drains them.
// - A 16 MiB package (4 MiB kernel, 8 MiB application file system, 4 MiB
//   module image) installed by a run, its time split by step: prepare (open
//   and scan), start, each item, finish (versions), stop. The run's fixed
//   rests (MCU reset, the module's restart, before the stop and the reboot)
//   are set to 0 here; the units add them as they are.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hostroot/hostroot.h"
#include "mcu/mcu_sim.h"
#include "support/fake_radio/fake_radio.h"
#include "support/loopback.h"
#include "upgrade/flash_standin.h"
#include "upgrade/pkg_builder.h"
#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_event.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "upgrade/qz_upgrade_pri.h"
#include "upgrade/qz_upgrade_timing.h"
#include "upgrade/qz_upgrade_wifiapp.h"
#include "util/misc/qz_path.h"
#include "util/misc/qz_time.h"

namespace {

constexpr size_t kModule = 4u << 20;
constexpr size_t kKernel = 4u << 20;
constexpr size_t kAppfs = 8u << 20;

struct Root {
    std::string path;
    log4cplus::Initializer logInit;
    Root() {
        std::istringstream cfg(
            "log4cplus.rootLogger=WARN, ERR\n"
            "log4cplus.appender.ERR=log4cplus::ConsoleAppender\n"
            "log4cplus.appender.ERR.logToStdErr=true\n"
            "log4cplus.appender.ERR.layout=log4cplus::PatternLayout\n"
            "log4cplus.appender.ERR.layout.ConversionPattern=%-5p %c - %m%n\n");
        log4cplus::PropertyConfigurator(cfg).configure();
        char tmpl[] = "/tmp/qzbench-run-XXXXXX";
        path = mkdtemp(tmpl);
        setenv("QZ_SYSROOT", path.c_str(), 1);
        qz_sysroot_reload();
        qz_hostroot_prepare(path);
        qz::sim::write_file(path + "/var/fw_env", {'h', 'a', 'r', 'd', 'i', 'd', '=', 'H', '1', '2', '3', '\n'});
        qz_upgrade_timing_t t = qz_upgrade_timing_default();
        t.u32McuResetMs = t.u32McuSettleMs = t.u32WifiRebootMs = t.u32StopDelayMs = t.u32RebootDelayMs = 0;
        qz_upgrade_set_timing(&t);
    }
    ~Root() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The scan prints each header and the writers their progress: quiet while
// a benchmark runs, the report afterwards.
struct Quiet {
    int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
    Quiet() {
        fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~Quiet() {
        fflush(stdout);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out);
        close(err);
    }
};

Root& root() {
    static Root r;
    return r;
}

std::vector<uint8_t> package(bool whole) {
    const std::string d = std::string(QZ_UPGRADE_PKG_PREFIX) + "H120_S2.0.0.0/";
    std::vector<qz::sim::Entry> e = {qz::sim::dir_entry(d), qz::sim::item_entry(d + "wifi_S1.0.0.5.img", kModule, 5)};
    if (whole) {
        e.push_back(qz::sim::item_entry(d + "kernel_S1.0.0.3.img", kKernel, 3));
        e.push_back(qz::sim::item_entry(d + "appfs_S1.0.0.6.img", kAppfs, 6));
    }
    return qz::sim::make_tar(e);
}

void BM_ModuleStopAndWait(benchmark::State& st) {
    root();
    Quiet quiet;
    const std::string pkg = qz_path(QZ_UPGRADE_PENDING_PKG);
    qz::sim::write_file(pkg, package(false));
    const int fd = open(pkg.c_str(), O_RDONLY | O_CLOEXEC);
    qz_param_versioninfo_t inst{};
    qz_upgrade_hardid_t board{EM_HARDID_OK, 0x123};
    _qz_upgrade_check_firmware(fd, &inst, &board);
    image_info_t items[QZ_UPGRADE_ITEM_SLOTS];
    _qz_upgrade_setItemInfo(items);
    image_info_t module = items[4];
    module.checkver = fd;
    qz::test::FakeRadio radio;
    qz_upgrade_ctrl_t* c = qz_upgrade_ctrl();
    for (auto _ : st) {
        c->hWifiHandle = qz_upgrade_wifiapp_open("127.0.0.1", static_cast<QZ_U16>(radio.port()), 1500);
        if (_qz_upgrade_wifiapp_do(c, &module) != 0) st.SkipWithError("transfer failed");
        qz_upgrade_wifiapp_close(c->hWifiHandle);
        c->hWifiHandle = nullptr;
    }
    close(fd);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kModule));
    st.counters["blocks"] = static_cast<double>(kModule / 512);
}

void BM_PlainTcpSend(benchmark::State& st) {
    const std::vector<uint8_t> bytes = qz::sim::make_image({std::vector<uint8_t>(kModule, 0x5A)});
    sockaddr_in sa{};
    const int lsn = qz::test::listen_loopback(1, &sa);
    for (auto _ : st) {
        std::thread reader([&] {
            const int c = accept(lsn, nullptr, nullptr);
            std::vector<char> buf(64 * 1024);
            size_t got = 0;
            while (got < kModule) {
                const ssize_t n = read(c, buf.data(), buf.size());
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            // The sender's time ends when the last byte is in.
            const char done = 1;
            if (write(c, &done, 1) != 1) {
            }
            close(c);
        });
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        size_t sent = 0;
        while (sent < kModule) {
            const ssize_t n = send(s, bytes.data() + 64 + sent, kModule - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char done;
        if (read(s, &done, 1) != 1) st.SkipWithError("no end");
        close(s);
        reader.join();
    }
    close(lsn);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kModule));
}

// Step times summed over the runs, taken at the event handler's door.
std::map<std::string, double> g_steps;
QZ_U64 g_mark = 0;
QZ_U64 g_itemStart = 0;
std::string g_item;

const char* kind(int index) {
    switch (index) {
    case 1: return "kernel_ms";
    case 4: return "mcu_ms";
    case 5: return "module_ms";
    case 6: return "appfs_ms";
    default: return "other_ms";
    }
}

int timed_handler(QZ_U32 evt, void* data, QZ_U32 len, void* user) {
    const QZ_U64 t0 = qz_gettimeofsystem();
    if (evt == EM_UPGRADE_START) g_steps["prepare_ms"] += static_cast<double>(t0 - g_mark);
    if (evt == EM_UPGRADE_STOP) g_steps["finish_ms"] += static_cast<double>(t0 - g_mark);
    if (evt == EM_UPGRADE_BEFORE) {
        g_item = kind(static_cast<image_info_t*>(data)->index);
        g_itemStart = t0;
    }
    const int r = _qz_upgrade_mngctrl(evt, data, len, user);
    const QZ_U64 t1 = qz_gettimeofsystem();
    if (evt == EM_UPGRADE_START) g_steps["start_ms"] += static_cast<double>(t1 - t0);
    if (evt == EM_UPGRADE_AFTER) g_steps[g_item] += static_cast<double>(t1 - g_itemStart);
    if (evt == EM_UPGRADE_STOP) g_steps["stop_ms"] += static_cast<double>(t1 - t0);
    // The version reads and writes (5, 6) belong to the prepare and finish
    // steps around them: only the start and each item's end mark a step.
    if (evt == EM_UPGRADE_START || evt == EM_UPGRADE_AFTER) g_mark = t1;
    return r;
}

void BM_WholeRun16MiB(benchmark::State& st) {
    Root& r = root();
    Quiet quiet;
    qz::sim::make_partition("/dev/mtd2", kKernel);
    qz::sim::make_partition("/dev/mtd4", kAppfs);
    qz::sim::McuSim mcu(qz::sim::McuSim::Role::Tx);
    mcu.plug();
    qz::test::FakeRadio radio;
    qz_upgrade_wifiapp_set_peer("127.0.0.1", static_cast<QZ_U16>(radio.port()));
    qz_upgrade_ctrl_t* c = qz_upgrade_ctrl();
    qz_upgrade_manager_init(timed_handler, c);
    const std::vector<uint8_t> pkg = package(true);
    g_steps.clear();
    for (auto _ : st) {
        st.PauseTiming();
        // The installed versions back to the defaults, so the package is new.
        std::filesystem::remove(r.path + "/tmp/cfgfs/param/devParam.json");
        std::filesystem::remove(r.path + "/tmp/cfgfs/param/devParam_bak.json");
        qz::sim::write_file(qz_path(QZ_UPGRADE_PENDING_PKG), pkg);
        st.ResumeTiming();
        g_mark = qz_gettimeofsystem();
        if (_qz_upgrade_upgrade(QZ_UPGRADE_PENDING_PKG, 0) != 0 || c->u8UpgradeFlag.load())
            st.SkipWithError("run failed");
    }
    qz_upgrade_manager_exit();
    qz_upgrade_wifiapp_set_peer(nullptr, 0);
    for (const auto& [k, v] : g_steps) st.counters[k] = v / static_cast<double>(st.iterations());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * pkg.size()));
}

}  // namespace

BENCHMARK(BM_ModuleStopAndWait)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_PlainTcpSend)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_WholeRun16MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->DisplayAggregatesOnly(true);
