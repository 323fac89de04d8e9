// Interface set-up and the 200 ms monitor over the stand-ins' interface state
// (no root needed): what runs for a good, a missing and a foreign address,
// the fallback for a bad stored address, eth0 bridged in and out, and stop.
#include <gtest/gtest.h>

#include "netcfg_harness.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

using namespace netcfg_test;
using qz::test::LogCapture;

namespace {

std::string static_lines(const std::string& ifc, const std::string& addr) {
    return "ifconfig " + ifc + " " + addr + " netmask 255.255.255.0\nroute add default gw 192.168.218.1 dev " + ifc +
           "\n";
}

#if defined(QZ_BUILD_TX)
const std::string kSetup = "ifconfig usb0 up\n" + static_lines("usb0", "192.168.218.10");
const char* const kFallback = "192.168.218.10";
const std::string kBridgeAdd = "brctl addbr br0\nifconfig eth0 up\nbrctl addif br0 eth0\nbrctl addif br0 usb0\n"
                               "ifconfig br0 up\n" +
                               static_lines("br0", "192.168.218.15");
const std::string kBridgeRemove = "ifconfig br0 down\nbrctl delif br0 usb0\nbrctl delif br0 eth0\nbrctl delbr br0\n" +
                                  static_lines("usb0", "192.168.218.10");
#else
const std::string kSetup = "ifconfig usb0 up\nifconfig usb0 0.0.0.0 up\nbrctl addbr br0\nbrctl addif br0 eth0\n"
                           "brctl addif br0 usb0\n" +
                           static_lines("br0", "192.168.218.20");
// Differs from kStoredAddr (.20) here, so the log tells a default address from a restored one. In
// the transmitter build both are .10.
const char* const kFallback = "192.168.218.150";
// br0 exists since set-up, so only eth0 joins, and removal is a single delif that leaves the
// bridge standing.
const std::string kBridgeAdd = "ifconfig eth0 down\nifconfig eth0 up\nbrctl addif br0 eth0\nifconfig eth0 0.0.0.0 up\n" +
                               static_lines("eth0", "192.168.218.25");
const std::string kBridgeRemove = "brctl delif br0 eth0\n";
#endif

// No session link is ever started here, so the module link stays down. TearDown stops the monitor
// before the members are destroyed, so root and owner outlive its last callbacks and commands.
class Monitor : public ::testing::Test {
protected:
    qz::test::TempRoot root;
    Owner owner;
    bool started = false;

    void TearDown() override { down(); }
    // Returns once the log is exactly kSetup, which gives each test a known text to append its
    // expected commands to.
    void up() {
        ASSERT_NE(qz_netcfg_init(Owner::cb, &owner), nullptr);
        ASSERT_EQ(qz_netcfg_start(), 0);
        started = true;
        ASSERT_TRUE(calls_become(kSetup, 8000)) << root.calls();
    }
    // May run twice: a test calls it to look at what stopping does, and TearDown calls it again,
    // when started is already false.
    void down() {
        if (!started) return;
        qz_netcfg_stop();
        qz_netcfg_uninit();
        started = false;
    }
    // Compares the whole log, so an extra or reordered command ends in a time-out. It stops
    // looking at the first match; tests that need silence afterwards sleep and compare again.
    bool calls_become(const std::string& want, int ms) {
        return eventually([&] { return root.calls() == want; }, ms);
    }
    // The link interface's state without an address (or with another one).
    void set_link_addr(const std::string& addr) {
        const std::string state = addr.empty() ? "up=1\n" : "addr=" + addr + "\nup=1\n";
        root.write(std::string("/var/net/") + kLinkIf, state);
    }
    std::vector<QZ_U8> statuses() {
        std::vector<QZ_U8> s;
        // Only the first byte of the payload is the status; at() throws on an empty payload
        // instead of reading past it.
        for (const auto& c : owner.of(EM_NETCFG_STATUS)) s.push_back(c.data.at(0));
        return s;
    }
};

}  // namespace

TEST_F(Monitor, SetupThenAGoodAddressRunsNothingAndStopTakesUsb0Down) {
    up();
    EXPECT_EQ(statuses(), std::vector<QZ_U8>{1});
    char ip[16];
    // The length goes in as the buffer's size. It still reads 16 afterwards, not the length of the
    // text, and 8 is refused.
    QZ_U32 len = sizeof(ip);
    ASSERT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_LOCAL_IP, ip, &len), 0);
    EXPECT_STREQ(ip, kLinkIf == std::string("usb0") ? "192.168.218.10" : "192.168.218.20");
    EXPECT_EQ(len, 16u);
    len = 8;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_LOCAL_IP, ip, &len), -1);
    // Five passes later nothing else ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(root.calls(), kSetup);
    EXPECT_EQ(qz_netcfg_start(), 0) << "already started";
    EXPECT_EQ(root.calls(), kSetup);
    down();
    EXPECT_EQ(root.calls(), kSetup + "ifconfig usb0 down\n");
    EXPECT_EQ(statuses(), (std::vector<QZ_U8>{1, 0}));
}

TEST_F(Monitor, MissingAddressIsRestoredAfterTenFailedReads) {
    up();
    // Opened after up(), so only reads logged from here on are timed.
    LogCapture cap("", true);
    set_link_addr("");
    const std::string want = kSetup + static_lines(kLinkIf, kStoredAddr);
    ASSERT_TRUE(calls_become(want, 8000)) << root.calls();
    // Ten reads 200 ms apart. A busy machine makes some pauses late, not
    // all of them: the shortest gap tells the pacing, where the whole
    // time does not (ten reads a second apart take 10 s, and so may ten
    // right ones beside the tools they are followed by on a loaded machine).
    const auto reads = cap.times(std::string("no address on ") + kLinkIf);
    ASSERT_GE(reads.size(), 10u) << cap.text();
    auto shortest = std::chrono::steady_clock::duration::max();
    // Ten reads give nine gaps. With reads at 0, 200, 650 and 850 ms the gaps are 200, 450 and
    // 200, and the late one does not count.
    for (size_t i = 1; i < 10; ++i) shortest = std::min(shortest, reads[i] - reads[i - 1]);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count();
    EXPECT_GE(ms, 150) << "reads not paced";
    EXPECT_LT(ms, 900) << "reads a second apart";
    EXPECT_TRUE(owner.of(EM_NETCFG_SET_WIRELESSINFO).empty()) << "the stored address was valid";
    // The address is back: nothing more runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(root.calls(), want);
#if defined(QZ_BUILD_RX)
    EXPECT_EQ(statuses(), (std::vector<QZ_U8>{1, 2}));
#endif
}

TEST_F(Monitor, ForeignAddressUsesTheStoredOneOrTheDefault) {
    LogCapture cap("", true);
    // reported marks the rows where the default replaces the stored address and the owner is told.
    // The first four fail by subnet, trailing text, broadcast address and emptiness; .30 is used
    // as it stands.
    struct {
        const char* stored;
        const char* used;
        bool reported;
    } rows[] = {
        {"10.0.0.5", kFallback, true},
        {"192.168.218.5;reboot", kFallback, true},
        {"192.168.218.255", kFallback, true},
        {"", kFallback, true},
        {"192.168.218.30", "192.168.218.30", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        root.write("/var/calls.log", "");
        // Needs no lock: no monitor runs between the last row's down() and the next up().
        owner.calls.clear();
        snprintf(owner.wireless.stStaticIp.u8IpAddr, 32, "%s", r.stored);
        // Expects the same kSetup for every row: set-up does not use the stored address, which
        // matters only once the monitor finds a foreign one.
        up();
        set_link_addr("10.1.1.1");
        const std::string want = kSetup + static_lines(kLinkIf, r.used);
        ASSERT_TRUE(calls_become(want, 8000)) << root.calls();
        // Read without waiting, so the report must reach the owner before the last address command
        // is logged.
        const auto reports = owner.of(EM_NETCFG_SET_WIRELESSINFO);
        ASSERT_EQ(reports.size(), r.reported ? 1u : 0u);
        if (r.reported) {
            qz_netcfg_wireless_info_t w;
            memcpy(&w, reports[0].data.data(), sizeof(w));
            EXPECT_STREQ(w.stStaticIp.u8IpAddr, kFallback);
            EXPECT_STREQ(w.stSsid.szWifiPassword, "") << "reported with an empty password";
            EXPECT_STREQ(w.stSsid.szSSID, "lab-link");
            EXPECT_EQ(w.u32WifiChnl, 149u);
        }
        down();
    }
    // The capture spans all rows, while the call log was emptied for each and holds only the last;
    // the exact comparison above covers the earlier ones.
    EXPECT_EQ(cap.text().find("reboot"), std::string::npos);
    EXPECT_EQ(root.calls().find("reboot"), std::string::npos);
}

TEST_F(Monitor, Eth0IsBridgedInAndOut) {
    up();
    // This file stands for the cable: "up" brings eth0 in, and removing the file takes it out
    // again.
    root.write("/sys/class/net/eth0/operstate", "up\n");
    ASSERT_TRUE(calls_become(kSetup + kBridgeAdd, 8000)) << root.calls();
#if defined(QZ_BUILD_TX)
    EXPECT_EQ(root.read("/var/net/br0"), "bridge=1\nmembers=eth0 usb0\nup=1\naddr=192.168.218.15\nmask=255.255.255.0\n");
#endif
    std::remove(root.at("/sys/class/net/eth0/operstate").c_str());
    ASSERT_TRUE(calls_become(kSetup + kBridgeAdd + kBridgeRemove, 8000)) << root.calls();
#if defined(QZ_BUILD_TX)
    EXPECT_EQ(root.read("/var/net/br0"), "");
    char ip[16];
    QZ_U32 len = sizeof(ip);
    ASSERT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_LOCAL_IP, ip, &len), 0);
    EXPECT_STREQ(ip, "192.168.218.10");
#endif
}

TEST_F(Monitor, StopEndsAWpsWaitAtOnce) {
    up();
    // Starts at 1, a value the test does not expect from the call, so -1 shows that the request
    // itself failed.
    std::atomic<int> rc{1};
    std::thread t([&] { rc = qz_netcfg_ctrl(EM_NETCFG_SET_PAIR_START, nullptr, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const QZ_U64 t0 = qz_gettimeofsystem();
    down();
    t.join();
    EXPECT_EQ(rc.load(), -1);
    // The WPS request waits up to 20 s for the module link when nothing
    // ends it.
    EXPECT_LE(qz_gettimeofsystem() - t0, 10000u);
}

// Control calls from another thread while monitor passes re-address the
// interface and report settings and status.
TEST_F(Monitor, ControlCallsDuringMonitorPasses) {
    up();
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        while (!stop) {
            char ip[16];
            QZ_U32 len = sizeof(ip);
            qz_netcfg_ctrl(EM_NETCFG_GET_LOCAL_IP, ip, &len);
            qz_netcfg_connect_info_t info{};
            len = sizeof(info);
            qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_INFO, &info, &len);
            qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_INFO, &info, &len);
            qz_netcfg_ctrl(EM_NETCFG_START_AUTO_CONNECT, nullptr, nullptr);
            qz_netcfg_ssidinfo_t s{};
            len = sizeof(s);
            qz_netcfg_ctrl(EM_NETCFG_START_MANUAL_CONNECT, &s, &len);
            qz_netcfg_ctrl(EM_NETCFG_STOP_CONNECT, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 3; i++) {
        // Taken before the address changes; taken later, it could already include the monitor's
        // commands and the wait would never see growth.
        const size_t before = root.calls().size();
        set_link_addr("10.1.1." + std::to_string(i + 1));
        ASSERT_TRUE(eventually([&] { return root.calls().size() > before; }, 8000));
        // Growth only shows that a command was logged. Waiting for the address as well keeps the
        // next round's foreign address from being overwritten by this round's repair.
        ASSERT_TRUE(eventually([&] { return root.read(std::string("/var/net/") + kLinkIf).find("192.168.218") !=
                                            std::string::npos; },
                               8000));
    }
    stop = true;
    caller.join();
}
