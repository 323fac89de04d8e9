// The station's server on its fixed ports, in a network of its own: br0
// with usb0 (towards the SoC) and ath0 (the radio) as ports. Only the SoC
// behind usb0 (or the port the setting names) is served, on TCP and by the
// probe; a station the probe took off its network goes back to its pairing
// network when nothing else starts its supplicant in time.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>

#include "radioctl/radio_client.h"
#include "util/misc/qz_time.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_sta.h"
#include "recording_server.h"
#include "support/emulation.h"
#include "support/netns.h"
#include "support/temp_root.h"

namespace qz::test {
namespace {

using radio::RadioClient;

// A thread in a network namespace of its own that runs what it is given.
class NsThread {
public:
    NsThread() {
        std::promise<int> tid;
        auto got = tid.get_future();
        t_ = std::thread([this, &tid] {
            bool ok = unshare(CLONE_NEWNET) == 0;
            tid.set_value(ok ? static_cast<int>(syscall(SYS_gettid)) : -1);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lk(m_);
                    cv_.wait(lk, [&] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop();
                }
                if (!job) break;
                job();
            }
        });
        tid_ = got.get();
    }
    ~NsThread() {
        post(nullptr);
        t_.join();
    }
    int tid() const { return tid_; }
    void run(const std::function<void()>& f) {
        std::promise<void> done;
        auto fut = done.get_future();
        post([&] {
            f();
            done.set_value();
        });
        fut.get();
    }

private:
    void post(std::function<void()> f) {
        std::lock_guard<std::mutex> g(m_);
        jobs_.push(std::move(f));
        cv_.notify_all();
    }
    std::thread t_;
    int tid_ = -1;
    std::mutex m_;
    std::condition_variable cv_;
    std::queue<std::function<void()>> jobs_;
};

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The server's clock runs this far ahead of the machine's.
std::atomic<QZ_U64> g_ahead{0};
QZ_U64 ahead_now() { return qz_gettimeofsystem() + g_ahead.load(); }

class NetnsServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        QZ_SKIP_UNDER_EMULATION("bridge neighbour dumps through the emulator");
        ASSERT_TRUE(enter_private_netns());
        ASSERT_GT(soc.tid(), 0);
        ASSERT_GT(air.tid(), 0);
        ASSERT_EQ(sh("ip link add br0 type bridge && ip link set br0 up && "
                     "ip addr add 192.168.218.200/24 dev br0"), 0);
        ASSERT_EQ(sh("ip link add usb0 type veth peer name soc0 && ip link set usb0 master br0 up && "
                     "ip link set soc0 netns " + std::to_string(soc.tid())), 0);
        ASSERT_EQ(sh("ip link add ath0 type veth peer name air0 && ip link set ath0 master br0 up && "
                     "ip link set air0 netns " + std::to_string(air.tid())), 0);
        soc.run([&] { rc = sh("ip addr add 192.168.218.20/24 dev soc0 && ip link set soc0 up"); });
        ASSERT_EQ(rc, 0);
        air.run([&] { rc = sh("ip addr add 192.168.218.5/24 dev air0 && ip link set air0 up"); });
        ASSERT_EQ(rc, 0);
        g_ahead = 0;
        qz_netcomm_set_clock(ahead_now);
        ASSERT_EQ(qz_wifiSta_init(kRecordingTable, 4), 0);
    }
    void TearDown() override {
        qz_wifiSta_deinit();
        qz_netcomm_set_clock(nullptr);
    }

    // A probe from a peer's namespace: true when it is answered in time.
    bool probed(NsThread& from, int ms) {
        bool ok = false;
        from.run([&] {
            auto r = RadioClient::probe("192.168.218.200", QZ_WIFI_PROBE_PORT, ms);
            ok = r.has_value();
            if (ok) {
                EXPECT_EQ(r->hdr.u8Cmd, VXR_WIFI_PROBE_STAIP);
                EXPECT_EQ(r->hdr.u8DevType, DEV_AR9342_STA);
            }
        });
        return ok;
    }
    bool eventually(const std::function<bool()>& cond, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * time_scale();
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    }
    int starts_with(const char* file) {
        const std::string line = "wpa_supplicant -B -iath0 -bbr0 -c" + root.at(file);
        const std::string calls = root.calls();
        int n = 0;
        for (size_t at = calls.find(line + "\n"); at != std::string::npos; at = calls.find(line + "\n", at + 1))
            n += at == 0 || calls[at - 1] == '\n';
        return n;
    }

    // Connects from a peer's namespace: true when the server keeps it and
    // answers a keep-alive.
    bool served(NsThread& from) {
        bool ok = false;
        from.run([&] {
            RadioClient c;
            if (!c.connect("192.168.218.200", QZ_WIFI_CMD_PORT, 5000)) return;
            auto r = c.request(VXR_WIFI_KEEP_ALIVE, c.keepalive_payload(), 3000);
            ok = r.has_value() && c.connected();
            if (!ok) {
                EXPECT_TRUE(c.wait_closed(3000));
            }
        });
        return ok;
    }

    TempRoot root;
    WifiLogCapture log;
    NsThread soc, air;
    int rc = -1;
};

TEST_F(NetnsServer, OnlyTheSocSideIsServedAndProbed) {
    EXPECT_TRUE(served(soc));
    EXPECT_FALSE(served(air));
    EXPECT_EQ(log.count("refused client ip: 192.168.218.5"), 1);
    EXPECT_EQ(log.count("accept client ip: 192.168.218.20"), 1);
    // A probe from the air would take the station off its network: ignored,
    // the station left alone.
    EXPECT_FALSE(probed(air, 1500));
    EXPECT_EQ(log.count("probe from 192.168.218.5 ignored"), 1);
    EXPECT_EQ(log.count("CountNum"), 0);
    EXPECT_TRUE(probed(soc, 10000));
    EXPECT_EQ(log.count("CountNum: 3"), 1);
    // The setting names the SoC-facing port.
    root.write("/etc/qz_info/soc_port", "ath0\n");
    EXPECT_TRUE(served(air));
    EXPECT_FALSE(served(soc));
    EXPECT_TRUE(probed(air, 10000));
}

// No connect request after the probe: the station rejoins its pairing
// network once the bound has passed; one that started its supplicant
// meanwhile is left as it is.
TEST_F(NetnsServer, StationTheProbeStoppedRejoinsItsPairingNetwork) {
    ASSERT_TRUE(probed(soc, 10000));
    EXPECT_EQ(starts_with(QZ_STA_PAIRING_FILE), 0);
    g_ahead = QZ_NETCOMM_PROBE_RECONNECT_MS - 5000;
    EXPECT_FALSE(eventually([&] { return starts_with(QZ_STA_PAIRING_FILE) > 0; }, 300));
    g_ahead = QZ_NETCOMM_PROBE_RECONNECT_MS;
    EXPECT_TRUE(eventually([&] { return starts_with(QZ_STA_PAIRING_FILE) == 1; }, 5000)) << root.calls();
    EXPECT_EQ(log.count("no connect request since the probe"), 1);

    g_ahead = 0;
    ASSERT_TRUE(probed(soc, 10000));
    qz_start_supplicant(QZ_STA_CONNECT_FILE);  // as a connect request does
    g_ahead = QZ_NETCOMM_PROBE_RECONNECT_MS;
    EXPECT_TRUE(eventually([&] { return log.count("supplicant started since the probe") == 1; }, 5000));
    EXPECT_EQ(starts_with(QZ_STA_PAIRING_FILE), 1);
    EXPECT_EQ(starts_with(QZ_STA_CONNECT_FILE), 1);
}

}  // namespace
}  // namespace qz::test
