// qz_wifi_sta end to end: every reply as bytes, the tools it runs (the
// stand-ins' call log) and the files it writes; text from the SoC never
// reaching a tool or a file unchecked; the fault report; start-up.
#include <sys/stat.h>

#include "sta_unit.h"

namespace qz::test {
namespace {

const char* const kPairingGolden =
    "ctrl_interface=@ROOT@/var/run/wpa_supplicant\n"
    "update_config=1\n"
    "device_name=WirelessSta\n"
    "manufacturer=Atheros\n"
    "model_name=kmodel\n"
    "model_number=123\n"
    "serial_number=12345\n"
    "device_type=1-0050F204-1\n"
    "os_version=01020300\n"
    "config_methods=push_button display virtual_display virtual_push_button physical_push_button\n"
    "\n"
    "network={\n"
    "\tssid=\"Lab Net\"\n"
    "\tpsk=\"@PSK@\"\n"
    "\tproto=RSN\n"
    "\tkey_mgmt=WPA-PSK\n"
    "\tpairwise=CCMP\n"
    "\tauth_alg=OPEN\n"
    "}\n";

// A fail-flag reply: flag, then zeros.
using StaCommands = StaProgram;

TEST_F(StaCommands, KeepAliveWithoutALink) {
    auto r = unit.keepalive("192.168.218.20");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hdr.u8DevType, DEV_AR9342_STA);
    EXPECT_STREQ(r->hdr.as8DevId, "STA_123");
    Bytes want(193, 0);
    want[0] = 3;
    want[4] = 36;  // the radio's channel, big-endian
    const std::string ip = "192.168.218.20", mac = "021122334455";
    std::copy(ip.begin(), ip.end(), want.begin() + 9);
    std::copy(mac.begin(), mac.end(), want.begin() + 25);
    EXPECT_EQ(r->data, want);
    EXPECT_EQ(unit.calls_of("iwlist ath0 channel"), 1);
    EXPECT_EQ(unit.calls_of("wpa_cli -i ath0 status"), 1);
}

TEST_F(StaCommands, SettingsReachTheirToolsAndFiles) {
    auto r = unit.request(VXR_WIFI_SET_CHANNEL, cat({{0}, be32(44), Bytes(32, 0)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 37));
    EXPECT_EQ(unit.calls_of("wpa_cli channel 44"), 1);

    r = unit.request(VXR_WIFI_SET_SSID, ssid_request("Lab Net", "secret123"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 97));
    const std::string root = unit.root.path();
    EXPECT_EQ(unit.calls_of("wpa_supplicant -B -iath0 -bbr0 -c" + root + "/etc/wpa.conf"), 1);
    const std::string golden = replace_all(kPairingGolden, "@ROOT@", root);
    EXPECT_EQ(unit.root.read("/etc/wpa.conf"), replace_all(golden, "@PSK@", "secret123"));
    struct stat st;
    ASSERT_EQ(stat(unit.root.at("/etc/wpa.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r = unit.request(VXR_WIFI_GET_SSID);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, cat({{0}, text_field("Lab Net", 32), text_field("secret123", 32), Bytes(32, 0)}));

    // A new passphrase keeps the network and restarts the daemon.
    r = unit.request(VXR_WIFI_SET_PASSWD, passwd_request("newpass99"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 65));
    EXPECT_EQ(unit.root.read("/etc/wpa.conf"), replace_all(golden, "@PSK@", "newpass99"));
    EXPECT_EQ(unit.calls_of("killall -kill wpa_supplicant"), 1);
    EXPECT_EQ(unit.calls_of("wpa_supplicant -B -iath0 -bbr0 -c" + root + "/etc/wpa.conf"), 2);

    r = unit.request(VXR_WIFI_SET_CHANNELLIST, chlist_request("JP", {36, 40, 44}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 137));
    EXPECT_EQ(count_of(unit.log(), "channel[2] = 44"), 1);
    // A count the list cannot hold is refused, not read past.
    r = unit.request(VXR_WIFI_SET_CHANNELLIST, chlist_request("JP", {36}, 25));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(1, 137));

    r = unit.request(VXR_WIFI_GET_VERSION);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, cat({text_field("V1.0.0", 16), Bytes(32, 0)}));

    // Passphrases are never printed.
    const std::string log = unit.log();
    EXPECT_EQ(log.find("secret123"), std::string::npos);
    EXPECT_EQ(log.find("newpass99"), std::string::npos);
    EXPECT_EQ(count_of(log, "set Lab Net:*** reply_info.suc: 0"), 1);
    EXPECT_EQ(unit.stop(), 0);
}

TEST_F(StaCommands, TextFromTheSocIsCheckedBeforeAnythingRuns) {
    struct Case {
        const char* what;
        QZ_U8 cmd;
        Bytes payload;
        size_t reply;
    } cases[] = {
        {"command substitution", VXR_WIFI_SET_SSID, ssid_request("$(id)", "secret123"), 97},
        {"newline", VXR_WIFI_SET_SSID, ssid_request("a\nnetwork={", "secret123"), 97},
        {"double quote", VXR_WIFI_SET_SSID, ssid_request("a\"b", "secret123"), 97},
        {"32 bytes", VXR_WIFI_SET_SSID, ssid_request(std::string(32, 'A'), "secret123"), 97},
        {"7-character passphrase", VXR_WIFI_SET_SSID, ssid_request("Lab Net", "short77"), 97},
        {"backtick", VXR_WIFI_SET_PASSWD, passwd_request("pass`id`word"), 65},
        {"address with a command", VXR_WIFI_SET_STAIP, ip_request("1.2.3.4;reboot"), 49},
        {"connect with $", VXR_WIFI_CONNECT_AP, connect_request(2, "$(reboot)", "secret12"), 74},
        {"connect with a short passphrase", VXR_WIFI_CONNECT_AP, connect_request(2, "Lab Net", "short"), 74},
    };
    const std::string before = unit.calls();
    for (const auto& c : cases) {
        auto r = unit.request(c.cmd, c.payload);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->data, flag_reply(1, c.reply)) << c.what;
    }
    EXPECT_EQ(unit.calls(), before);
    EXPECT_FALSE(std::filesystem::exists(unit.root.at("/etc/wpa.conf")));
    EXPECT_FALSE(std::filesystem::exists(unit.root.at("/etc/wpa2/wpa_supplicant.conf")));

    // Passed on as data, any text a check lets through is one argument.
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_CONNECT_AP, connect_request(0, "Lab Net", "")));
    EXPECT_TRUE(unit.patiently([&] { return unit.calls_of("iwconfig ath0 essid 'Lab Net'") == 1; }, 10s));
    EXPECT_EQ(unit.stop(), 0);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_CONNECT_AP, connect_request(0, "a;reboot", "")));
    EXPECT_TRUE(unit.patiently([&] { return unit.calls_of("iwconfig ath0 essid a;reboot") == 1; }, 10s));
    EXPECT_EQ(unit.calls_of("reboot"), 0);
}

// A setting is only reported done when its file was written and the daemon
// started with it; a connect without a network goes back to the stored one.
TEST_F(StaCommands, StoredNetworkAndFailuresToApplyIt) {
    const std::string start = "wpa_supplicant -B -iath0 -bbr0 -c" + unit.root.path() + "/etc/wpa.conf";
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_CONNECT_AP, connect_request(2, "", "")));
    // Handlers run one after the other: once this is answered the restart
    // has run to its end (and cannot take a failure meant for what follows).
    ASSERT_TRUE(unit.request(VXR_WIFI_GET_VERSION));
    EXPECT_EQ(unit.calls_of(start), 1);

    std::ofstream(unit.root.at("/var/radio/knobs"), std::ios::app) << "fail_wpa_supplicant=2\n";
    auto r = unit.request(VXR_WIFI_SET_SSID, ssid_request("Lab Net", "secret123"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(1, 97));
    r = unit.request(VXR_WIFI_SET_PASSWD, passwd_request("newpass99"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(1, 65));
    EXPECT_EQ(unit.calls_of(start), 3);

    // A pairing file that cannot be replaced: nothing is started.
    std::filesystem::remove(unit.root.at("/etc/wpa.conf"));
    std::filesystem::create_directory(unit.root.at("/etc/wpa.conf"));
    r = unit.request(VXR_WIFI_SET_SSID, ssid_request("Lab Net", "secret123"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(1, 97));
    EXPECT_EQ(unit.calls_of(start), 3);
    EXPECT_EQ(count_of(unit.log(), "--- open /etc/wpa.conf error!!!"), 1);
    // The connect without a network was never answered.
    for (const auto& f : unit.soc.pending()) EXPECT_NE(f.hdr.u8Cmd, VXR_WIFI_CONNECT_AP);
}

TEST(StaStartUp, OnlyAStoredAddressOfTheLinkNetworkIsApplied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with ath0";
    struct Case {
        const char* stored;
        const char* applied;
    } cases[] = {
        {"10.1.218.7", "ifconfig br0 10.1.218.7"},
        {"192.168.1.7", "ifconfig br0 192.168.218.200 netmask 255.255.255.0"},
        {"1.2.218.3;reboot", "ifconfig br0 192.168.218.200 netmask 255.255.255.0"},
        {"", "ifconfig br0 192.168.218.200 netmask 255.255.255.0"},
    };
    StaUnit unit;
    ASSERT_TRUE(unit.prepare());
    for (const auto& c : cases) {
        unit.root.write("/var/radio/cfg", std::string("WAN_IPADDR=\"") + c.stored + "\"\n");
        unit.root.write("/var/calls.log", "");
        ASSERT_TRUE(unit.start());
        EXPECT_EQ(unit.calls_of("cfg -e"), 1) << c.stored;
        EXPECT_EQ(unit.calls_of(c.applied), 1) << c.stored << "\n" << unit.calls();
        EXPECT_EQ(unit.calls_of("reboot"), 0);
        EXPECT_EQ(unit.calls_of("ifconfig br0 up"), 1);
        EXPECT_EQ(unit.stop(), 0);
    }
}

TEST_F(StaCommands, SetIpRepliesBeforeTheAddressChanges) {
    auto r = unit.request(VXR_WIFI_SET_STAIP, ip_request("192.168.218.201"));
    ASSERT_TRUE(r);
    EXPECT_EQ(unit.calls_of("ifconfig br0 192.168.218.201"), 0);
    EXPECT_EQ(r->data, flag_reply(0, 49));
    EXPECT_TRUE(unit.patiently([&] { return unit.calls_of("cfg -c") == 1; }, 10s));
    EXPECT_EQ(unit.calls_of("ifconfig br0 192.168.218.201"), 1);
    EXPECT_EQ(unit.calls_of("cfg -a WAN_IPADDR=192.168.218.201"), 1);
}

TEST_F(StaCommands, RebootRepliesThenReboots) {
    auto r = unit.request(VXR_WIFI_REBOOT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, Bytes(33, 0));
    EXPECT_TRUE(unit.patiently([&] { return unit.calls_of("reboot") == 1; }, 10s));
}

// The report rides on keep-alive replies until the SoC acknowledges it; a
// marker that appears after a clean keep-alive is never reported. A frame
// answered after the keep-alive shows whether a report was queued between.
TEST_F(StaCommands, FaultReportUntilAcknowledged) {
    auto reported = [&]() {
        EXPECT_TRUE(unit.keepalive());
        EXPECT_TRUE(unit.request(VXR_WIFI_GET_VERSION));
        for (const auto& f : unit.soc.pending())
            if (f.hdr.u8Cmd == VXR_WIFI_SET_ERR) return true;
        return false;
    };
    ASSERT_EQ(unit.stop(), 0);
    unit.root.write("/tmp/sys_error", "");
    ASSERT_TRUE(unit.start());
    EXPECT_TRUE(reported());
    ASSERT_TRUE(unit.await(VXR_WIFI_SET_ERR, 1s));
    EXPECT_TRUE(reported());
    ASSERT_TRUE(unit.await(VXR_WIFI_SET_ERR, 1s));
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_SET_ERR, {0}));
    EXPECT_FALSE(reported());

    ASSERT_EQ(unit.stop(), 0);
    std::filesystem::remove(unit.root.at("/tmp/sys_error"));
    ASSERT_TRUE(unit.start());
    EXPECT_FALSE(reported());
    unit.root.write("/tmp/sys_error", "");
    EXPECT_FALSE(reported());
    EXPECT_FALSE(reported());
}

}  // namespace
}  // namespace qz::test
