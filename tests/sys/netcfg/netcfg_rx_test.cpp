// The receiver's additions to the network configuration over the stand-ins'
// interface state: usb0's MAC from the factory MAC, and br0 moved to a DHCP
// address once the radio link is up (exact tool calls, what is stored, the
// module link reconnected, a stop in the middle).
#include <gtest/gtest.h>

#include "netcfg_harness.h"
#include "support/temp_root.h"
#include "sys/netcfg/qz_netcfg_rx.h"
#include "sys/pair/qz_pair.h"

using namespace netcfg_test;

namespace {

std::string static_lines(const std::string& ifc, const std::string& addr) {
    return "ifconfig " + ifc + " " + addr + " netmask 255.255.255.0\nroute add default gw 192.168.218.1 dev " + ifc +
           "\n";
}

const std::string kSetup = "ifconfig usb0 up\nifconfig usb0 0.0.0.0 up\nbrctl addbr br0\nbrctl addif br0 eth0\n"
                           "brctl addif br0 usb0\n" +
                           static_lines("br0", "192.168.218.20");
const std::string kNewMac = "ifconfig usb0 down\nifconfig usb0 hw ether B2:11:22:33:44:AB\nifconfig usb0 up\n";
const std::string kChange = "ifconfig eth0 down\n" + kNewMac + static_lines("br0", "192.168.218.15") +
                            "udhcpc -i br0\nkillall udhcpc\nifconfig eth0 up\nbrctl addif br0 eth0\n"
                            "ifconfig eth0 0.0.0.0 up\n" +
                            static_lines("eth0", "192.168.218.25");

// The harness's owner, which also knows the factory MAC.
struct MacOwner : Owner {
    std::string factoryMac = "0011223344AB";
    static QZ_S32 cb(qz_net_session_t* s, QZ_S32 type, void* data, QZ_U32 len, void* user) {
        auto* o = static_cast<MacOwner*>(user);
        if (type == EM_NETCFG_GET_DEVFACTORY_MAC) {
            memset(data, 0, len);
            memcpy(data, o->factoryMac.data(), std::min<size_t>(o->factoryMac.size(), len));
        }
        return Owner::cb(s, type, data, len, user);
    }
};

class NetcfgRx : public ::testing::Test {
protected:
    qz::test::TempRoot root;
    MacOwner owner;
    std::unique_ptr<qz::test::FakeRadio> radio;
    Link link;
    bool started = false;

    void SetUp() override { qz_netcfg_set_dhcp_poll_ms(10); }
    void TearDown() override {
        down();
        qz_netcfg_set_dhcp_poll_ms(0);
        qz_set_pair_status(PAIR_STATUS_OFF);
    }
    // Monitor and module link up, the radio link to the transmitter down.
    void up() {
        radio = std::make_unique<qz::test::FakeRadio>(DEV_AR9342_STA);
        radio->set_link({0, 0, -90, -95});
        qz_netinfo_t* info = qz_netcfg_init(MacOwner::cb, &owner);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(qz_netcfg_start(), 0);
        started = true;
        ASSERT_TRUE(link.start(info, radio->port()));
        ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, 1, 3000));
        ASSERT_TRUE(calls_become(kSetup, 8000)) << root.calls();
    }
    void down() {
        if (!started) return;
        link.stop();
        qz_netcfg_stop();
        qz_netcfg_uninit();
        radio.reset();
        started = false;
    }
    void radio_link(bool on) { radio->set_link({on ? 1 : 0, on ? 1 : 0, -40, -95}); }
    // Until the module has reported its state twice more and the monitor
    // made a pass over it.
    void observed() {
        const size_t n = radio->count(VXR_WIFI_KEEP_ALIVE);
        ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, n + 2, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(scaled(300)));
    }
    bool calls_become(const std::string& want, int ms) {
        return eventually([&] { return root.calls() == want; }, ms);
    }
    static int scaled(int ms) { return ms * qz::test::time_scale(); }
};

}  // namespace

TEST_F(NetcfgRx, Usb0GetsTheDerivedMacOnlyWhenMissingOrAtTheModulesDefault) {
    struct Row {
        const char* name;
        const char* usb0;  // state file, nullptr: none
        const char* factory;
        bool changed;
    } rows[] = {
        {"module default", "mac=6E:02:AB:96:F8:B2\nup=1\n", "0011223344AB", true},
        {"another MAC", "mac=B2:11:22:33:44:AB\nup=1\n", "0011223344AB", false},
        {"interface missing", nullptr, "0011223344AB", true},
        {"interface down", "mac=6E:02:AB:96:F8:B2\nup=0\n", "0011223344AB", true},
        {"default, but a short factory MAC", "mac=6E:02:AB:96:F8:B2\nup=1\n", "0011223344", false},
        {"default, but not hex", "mac=6E:02:AB:96:F8:B2\nup=1\n", "00112233445G", false},
        {"default, but more than a MAC", "mac=6E:02:AB:96:F8:B2\nup=1\n", "0011223344AB;reboot", false},
        {"not a whole address", "mac=6E:02:AB:96:F8\nup=1\n", "0011223344AB", false},
    };
    ASSERT_NE(qz_netcfg_init(MacOwner::cb, &owner), nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove(root.at("/var/net/usb0").c_str());
        if (r.usb0 != nullptr) root.write("/var/net/usb0", r.usb0);
        root.write("/var/calls.log", "");
        owner.factoryMac = r.factory;
        EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_CHECK_USB0_EXIST, nullptr, nullptr), 0);
        EXPECT_EQ(root.calls(), std::string("ifconfig\n") + (r.changed ? kNewMac : ""));
        if (r.changed) {
            EXPECT_NE(root.read("/var/net/usb0").find("mac=B2:11:22:33:44:AB"), std::string::npos);
        }
    }
    EXPECT_EQ(root.calls().find("reboot"), std::string::npos);
    qz_netcfg_uninit();
}

TEST_F(NetcfgRx, Br0MovesToTheOfferedAddressOnceTheRadioLinkIsUp) {
    struct Row {
        const char* name;
        const char* offer;  // nullptr: no DHCP answer
        bool stored;
    } rows[] = {
        {"offer .33", "192.168.218.33 50", true},
        {"no answer", nullptr, false},
        {"offer of the placeholder itself", "192.168.218.15 50", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove(root.at("/var/dhcp_offer").c_str());
        root.write("/var/calls.log", "");
        owner.calls.clear();
        if (r.offer != nullptr) root.write("/var/dhcp_offer", std::string(r.offer) + "\n");
        // A lease ends the poll at once, so a case that gets one polls at the
        // unit's pace (a busy machine may start the client late); a poll that
        // runs out does so at the short pace.
        qz_netcfg_set_dhcp_poll_ms(r.stored ? 0 : 10);
        up();
        if (r.stored) {
            // Nothing moves while the radio link is down.
            observed();
            EXPECT_EQ(root.calls(), kSetup);
        }
        radio_link(true);
        ASSERT_TRUE(calls_become(kSetup + kChange, 20000)) << root.calls();
        auto stored = owner.of(EM_NETCFG_SET_LOCALIP);
        if (r.stored) {
            ASSERT_EQ(stored.size(), 1u);
            qz_netcfg_wireless_info_t w;
            ASSERT_EQ(stored[0].data.size(), sizeof(w));
            memcpy(&w, stored[0].data.data(), sizeof(w));
            EXPECT_STREQ(w.stStaticIp.u8IpAddr, "192.168.218.33");
            EXPECT_STREQ(w.stSsid.szSSID, "lab-link");
        } else {
            EXPECT_TRUE(stored.empty());
        }
        // Setup status down for the change, then up again; the module link
        // reconnects at its next keep-alive step.
        std::vector<QZ_U8> st;
        for (const auto& c : owner.of(EM_NETCFG_STATUS)) st.push_back(c.data.at(0));
        ASSERT_GE(st.size(), 2u);
        EXPECT_EQ(st[st.size() - 2], NETWORK_CONNECT_DOWN);
        EXPECT_EQ(st.back(), NETWORK_CONNECT_UP);
        EXPECT_TRUE(radio->wait_until([&] { return radio->connections() >= 2; }, 5000));
        if (r.stored) {
            // Once only.
            observed();
            EXPECT_EQ(root.calls(), kSetup + kChange);
        }
        down();
    }
}

TEST_F(NetcfgRx, APairingStartedWhileTheLinkWasDownMovesBr0Again) {
    up();
    radio_link(true);
    ASSERT_TRUE(calls_become(kSetup + kChange, 20000)) << root.calls();
    // Link down and up again without pairing: nothing.
    radio_link(false);
    observed();
    radio_link(true);
    observed();
    EXPECT_EQ(root.calls(), kSetup + kChange);
    // A pairing that starts while the link is down: once it is up, again.
    radio_link(false);
    qz_set_pair_status(PAIR_STATUS_ING);
    observed();
    radio_link(true);
    ASSERT_TRUE(calls_become(kSetup + kChange + kChange, 20000)) << root.calls();
}

TEST_F(NetcfgRx, StopEndsTheAddressPollAtOnce) {
    qz_netcfg_set_dhcp_poll_ms(0);  // the unit's 100 ms, 101 reads
    up();
    radio_link(true);
    ASSERT_TRUE(eventually([&] { return root.calls().find("udhcpc -i br0") != std::string::npos; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const QZ_U64 t0 = qz_gettimeofsystem();
    link.stop();
    qz_netcfg_stop();
    const QZ_U64 took = qz_gettimeofsystem() - t0;
    // The stop runs the stand-in "killall" and reaps the client, however
    // slowly a loaded host starts them; a stop that waited out the poll
    // takes its remaining 9.7 s.
    EXPECT_LT(took, 7000u) << "the 10 s poll outlived the stop";
    // The client is ended; br0 is left as it was, nothing is stored.
    EXPECT_NE(root.calls().find("killall udhcpc"), std::string::npos);
    EXPECT_EQ(root.calls().find("ifconfig eth0 up"), std::string::npos);
    EXPECT_TRUE(owner.of(EM_NETCFG_SET_LOCALIP).empty());
    qz_netcfg_uninit();
    radio.reset();
    started = false;
}
