// The access point's command table behind its server in one process, over
// the stand-in tools and no network namespace, so the big-endian tree runs
// it under its emulator too: the keep-alive and scan records byte for byte
// and the settings rows with the tools and files they reach.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "ap_handlers.h"

namespace qz::test {
namespace {

TEST_F(ApHandlers, KeepAliveReplyBytes) {
    // This root's hostapd, and five stations joined to it in the air (the
    // spectral stand-in lists them), each entry held alive by a process.
    std::ofstream(root.at("/etc/wpa2/WSC_ath0.conf")) << "interface=ath0\nssid=Lab\nwpa=3\nwpa_passphrase=secret12\n";
    ASSERT_EQ(sh_quiet("env -i QZ_SYSROOT='" + root.path() + "' QZ_AIR='" + air + "' PATH='" + qz_hostroot_simbin() +
                       "' sh -c 'hostapd -B /etc/wpa2/WSC_ath0.conf -e /etc/wpa2/entropy'"),
              0);
    const std::string hostapd = read_file(root.at("/var/run/hostapd.pid"));
    ASSERT_FALSE(hostapd.empty());
    for (int i = 0; i < 5; i++) {
        const char* argv[] = {"sleep", "60", nullptr};
        const int pid = qz_spawn_argv(argv);
        ASSERT_GT(pid, 0);
        holders.push_back(pid);
        std::ofstream(air + "/sta." + std::to_string(pid))
            << "ssid=x\nap=" << air << "/ap." << std::stoi(hostapd) << "\nmac=02:aa:bb:cc:dd:0" << i
            << "\nrate=" << 100 + i << "\nper=" << i << "\n";
    }
    std::ofstream(root.at("/var/radio/knobs"), std::ios::app) << "mcs=9\n";
    Bytes req = soc.keepalive_payload();
    const std::string ip = "192.168.218.100";
    std::copy(ip.begin(), ip.end(), req.begin() + 9);
    auto r = request(VXR_WIFI_KEEP_ALIVE, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->raw.begin(), r->raw.begin() + 15), ap_header(VXR_WIFI_KEEP_ALIVE, 193));
    // Type, channel and MCS (big-endian), the SoC's address sent back,
    // ath0's MAC, no link, then the node list: count, and per node its
    // loss, rate and MAC.
    Bytes want = cat({{2}, be32(36), be32(9), text_field(ip, 16), text_field(kApMac, 16), Bytes(16, 0), be32(5)});
    for (int i = 0; i < 5; i++) want = cat({want, be32(i), be32(100 + i), text_field("02AABBCCDD0" + std::to_string(i), 12)});
    want.resize(193, 0);
    EXPECT_EQ(r->data, want);
    // The first keep-alive applies the RSSI limit of its channel, once.
    ASSERT_TRUE(request(VXR_WIFI_KEEP_ALIVE, req));
    EXPECT_EQ(calls_of("iwpriv ath0 set_limit_rssi 12"), 1) << root.calls();
}

// The channel-load ranking of the listed channels after the refresh:
// loads below 55000 count 21 each.
TEST_F(ApHandlers, ScanRecordBytes) {
    auto r = request(VXR_WIFI_SET_CHANNELLIST, cat({chlist_request("US", {36, 44, 149})}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 137));
    ASSERT_TRUE(soc.send(VXR_WIFI_SCAN_CHANNEL));
    r = soc.await(VXR_WIFI_SCAN_CHANNEL, static_cast<int>(scaled(40s).count()));
    ASSERT_TRUE(r) << log.text();
    EXPECT_EQ(Bytes(r->raw.begin(), r->raw.begin() + 15), ap_header(VXR_WIFI_SCAN_CHANNEL, 105));
    Bytes want(105, 0);
    for (int i = 0; i < 24; i++) want[1 + 3 * i] = static_cast<QZ_U8>(i + 1);
    for (int i = 0; i < 3; i++) {
        want[1 + 3 * i + 1] = 1;
        want[1 + 3 * i + 2] = 21;
    }
    EXPECT_EQ(r->data, want);
}

TEST_F(ApHandlers, SettingsRows) {
    struct Row {
        const char* what;
        QZ_U8 cmd;
        Bytes req;
        Bytes reply;
    } rows[] = {
        {"channel 14", VXR_WIFI_SET_CHANNEL, channel_request(14), flag_reply(1, 37)},
        {"channel 149", VXR_WIFI_SET_CHANNEL, channel_request(149), cat({{0}, be32(149), Bytes(32, 0)})},
        {"channel list of 25", VXR_WIFI_SET_CHANNELLIST, chlist_request("US", {36}, 25), flag_reply(1, 137)},
        {"channel list", VXR_WIFI_SET_CHANNELLIST, chlist_request("JP", {36, 40, 44}), flag_reply(0, 137)},
        {"wps", VXR_WIFI_WPS_MATCH, {}, flag_reply(0, 33)},
        {"power test", VXR_WIFI_TEST_POWER, channel_request(17), flag_reply(0, 37)},
        {"bad passphrase", VXR_WIFI_SET_PASSWD, passwd_request("bad\"pass1"), flag_reply(1, 65)},
    };
    for (const auto& row : rows) {
        auto r = request(row.cmd, row.req);
        ASSERT_TRUE(r) << row.what;
        EXPECT_EQ(Bytes(r->raw.begin(), r->raw.begin() + 15), ap_header(row.cmd, row.reply.size())) << row.what;
        EXPECT_EQ(r->data, row.reply) << row.what;
    }
    EXPECT_EQ(calls_of("iwconfig ath0 channel 149"), 1) << root.calls();
    EXPECT_EQ(calls_of("iwpriv ath0 set_limit_rssi 20"), 1);
    EXPECT_EQ(root.read("/etc/channelList"), std::string("36,40,44") + '\0');
    EXPECT_EQ(root.read("/etc/qz_info/country_code"), "country_code=JP\n");
    EXPECT_EQ(root.read("/proc/simple_config/push_button"), "1\n");
    EXPECT_EQ(calls_of("test_txpower.sh 17"), 1);

    // The linked receivers: no reply; the version reply after it means it
    // was handled.
    ASSERT_TRUE(soc.send(VXR_WIFI_SET_MAC, mac_request(2, "0011223344ab", "0011223344cd")));
    ASSERT_TRUE(request(VXR_WIFI_GET_VERSION));
    EXPECT_EQ(root.read("/tmp/dev_mac_info"),
              "dev_type0=RX\ndev_mac0=00:11:22:33:44:ab\ndev_type1=RX\ndev_mac1=00:11:22:33:44:cd\n");
    EXPECT_EQ(calls_of("spectraltool -i wifi0 set_limit_mcs 1 12"), 1);

    // A row of the station's table is unknown here and answered by nothing.
    ASSERT_TRUE(soc.send(VXR_WIFI_SCAN_AP));
    char line[64];
    snprintf(line, sizeof(line), "unknown netClientVxrMsg Command(%#x)", VXR_WIFI_SCAN_AP);
    EXPECT_TRUE(eventually([&] { return log.count(line) == 1; }));
    ASSERT_TRUE(request(VXR_WIFI_GET_VERSION));
    EXPECT_TRUE(soc.pending().empty());
}

}  // namespace
}  // namespace qz::test
