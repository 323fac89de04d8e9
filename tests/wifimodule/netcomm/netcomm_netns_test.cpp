// The station's server on its fixed ports, in a network of its own: br0
// with usb0 (towards the SoC) and ath0 (the radio) as ports. Only the SoC
// behind usb0 (or the port the setting names) is served; the probe answers
// anyone.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>

#include "radioctl/radio_client.h"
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
        ASSERT_EQ(qz_wifiSta_init(kRecordingTable, 4), 0);
    }
    void TearDown() override { qz_wifiSta_deinit(); }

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

TEST_F(NetnsServer, OnlyTheSocSideIsServedAndAnyoneIsProbed) {
    EXPECT_TRUE(served(soc));
    EXPECT_FALSE(served(air));
    EXPECT_EQ(log.count("refused client ip: 192.168.218.5"), 1);
    EXPECT_EQ(log.count("accept client ip: 192.168.218.20"), 1);
    // The probe answers whoever asks, on its fixed port.
    air.run([] {
        auto r = RadioClient::probe("192.168.218.200", QZ_WIFI_PROBE_PORT, 10000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->hdr.u8Cmd, VXR_WIFI_PROBE_STAIP);
        EXPECT_EQ(r->hdr.u8DevType, DEV_AR9342_STA);
    });
    // The setting names the SoC-facing port.
    root.write("/etc/qz_info/soc_port", "ath0\n");
    EXPECT_TRUE(served(air));
    EXPECT_FALSE(served(soc));
}

}  // namespace
}  // namespace qz::test
