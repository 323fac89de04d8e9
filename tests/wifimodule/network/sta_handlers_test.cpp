// The station's command table over the stand-ins: what each handler
// answers, byte for byte where the SoC reads the record.
#include "sta_handlers.h"

namespace qz::test {
namespace {

TEST_F(StaHandlers, KeepAliveReplyBytes) {
    Bytes req = soc.keepalive_payload();
    const std::string ip = "192.168.218.20";
    std::copy(ip.begin(), ip.end(), req.begin() + 9);
    auto r = request(VXR_WIFI_KEEP_ALIVE, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->raw.begin(), r->raw.begin() + 15), sta_header(VXR_WIFI_KEEP_ALIVE, 193));
    // Type, the radio's channel (big-endian), no MCS, the SoC's address
    // sent back, ath0's MAC, no link: zeros.
    const Bytes want = cat({{3}, be32(36), be32(0), text_field(ip, 16), text_field(kMac, 16), Bytes(152, 0)});
    EXPECT_EQ(r->data, want);
    EXPECT_EQ(calls_of("iwlist ath0 channel"), 1);
    EXPECT_EQ(calls_of("wpa_cli -i ath0 status"), 1);
}

// The ranking names list positions; only the access point of the other
// root is on the air, at -50 dBm on 149.
TEST_F(StaHandlers, ScanRecordBytes) {
    std::ofstream(root.at("/var/radio/knobs"), std::ios::app) << "loads=36:90000 149:90000\n";
    ap->start("Lab Net", "secret12");
    ASSERT_TRUE(request(VXR_WIFI_SET_CHANNELLIST, chlist_request("JP", {36, 149})));
    auto r = request(VXR_WIFI_SCAN_CHANNEL, {}, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->raw.begin(), r->raw.begin() + 15), sta_header(VXR_WIFI_SCAN_CHANNEL, 105));
    Bytes want(105, 0);
    for (int i = 0; i < 24; i++) want[1 + 3 * i] = static_cast<QZ_U8>(i + 1);
    want[1 + 3 + 1] = 1;
    want[1 + 3 + 2] = 21;
    EXPECT_EQ(r->data, want);

    r = request(VXR_WIFI_SCAN_AP, {}, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->raw.begin(), r->raw.begin() + 15), sta_header(VXR_WIFI_SCAN_AP, 1317));
    want = cat({{0}, be32(1), text_field("Lab Net", 32), Bytes(8, 0)});
    want.resize(1317, 0);
    EXPECT_EQ(r->data, want);
}

// Every settings row of the table, right and wrong, and what reached the
// tools and files.
TEST_F(StaHandlers, SettingsRows) {
    const std::string conf = root.path() + "/etc/wpa.conf";
    struct Row {
        const char* what;
        QZ_U8 cmd;
        Bytes req;
        Bytes reply;
    } rows[] = {
        {"set ssid", VXR_WIFI_SET_SSID, ssid_request("Lab Net", "secret12"), flag_reply(0, 97)},
        {"set ssid with a newline", VXR_WIFI_SET_SSID, ssid_request("Lab\nNet", "secret12"), flag_reply(1, 97)},
        {"short passphrase", VXR_WIFI_SET_PASSWD, passwd_request("short"), flag_reply(1, 65)},
        {"set passphrase", VXR_WIFI_SET_PASSWD, passwd_request("newpass99"), flag_reply(0, 65)},
        {"set channel", VXR_WIFI_SET_CHANNEL, cat({{0}, be32(44), Bytes(32, 0)}), flag_reply(0, 37)},
        {"channel list", VXR_WIFI_SET_CHANNELLIST, chlist_request("US", {149, 153}), flag_reply(0, 137)},
        {"channel list of 25", VXR_WIFI_SET_CHANNELLIST, chlist_request("US", {36}, 25), flag_reply(1, 137)},
        {"not an address", VXR_WIFI_SET_STAIP, ip_request("192.168.218.300"), flag_reply(1, 49)},
        {"set address", VXR_WIFI_SET_STAIP, ip_request("192.168.218.201"), flag_reply(0, 49)},
        {"ssid read back", VXR_WIFI_GET_SSID, {},
         cat({{0}, text_field("Lab Net", 32), text_field("newpass99", 32), Bytes(32, 0)})},
    };
    for (const auto& row : rows) {
        auto r = request(row.cmd, row.req);
        ASSERT_TRUE(r) << row.what;
        EXPECT_EQ(Bytes(r->raw.begin(), r->raw.begin() + 15), sta_header(row.cmd, row.reply.size())) << row.what;
        EXPECT_EQ(r->data, row.reply) << row.what;
    }
    // The pairing file holds the network, and the supplicant was started
    // again on it.
    EXPECT_NE(root.read("/etc/wpa.conf").find("\tssid=\"Lab Net\"\n\tpsk=\"newpass99\"\n"), std::string::npos)
        << root.read("/etc/wpa.conf");
    EXPECT_EQ(calls_of("wpa_supplicant -B -iath0 -bbr0 -c" + conf), 2) << root.calls();
    EXPECT_EQ(calls_of("wpa_cli channel 44"), 1);
    // The address is taken after the reply has left.
    EXPECT_TRUE(eventually([&] { return calls_of("ifconfig br0 192.168.218.201") == 1; })) << root.calls();
    auto r = request(VXR_WIFI_GET_VERSION);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data.size(), 48u);
    // A row of the access point's table is unknown here and answered by
    // nothing.
    ASSERT_TRUE(soc.send(VXR_WIFI_SET_MAC, Bytes(67, 0)));
    EXPECT_TRUE(eventually([&] { return log.count("unknown netClientVxrMsgCommand") == 1; }));
    ASSERT_TRUE(request(VXR_WIFI_GET_VERSION));
    EXPECT_TRUE(soc.pending().empty());
}

}  // namespace
}  // namespace qz::test
