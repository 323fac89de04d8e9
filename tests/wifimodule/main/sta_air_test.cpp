// qz_wifi_sta joining an access point through the air (a hostapd stand-in
// in a second root), its scans, and the channel-load scan. The workers'
// timing is tested in one process (sta_workers_test), under TSan too.
#include <algorithm>
#include <functional>
#include <string>

#include "sta_unit.h"

namespace qz::test {
namespace {

class StaAir : public StaProgram {
protected:
    void SetUp() override {
        StaProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ap = std::make_unique<ApRoot>(unit.air);
    }

    // Keep-alives until the station reports its link (generous: a loaded
    // machine runs the stand-ins slowly); then the next one (a
    // reply is read tool by tool: the one that first shows the link may
    // still carry the channel from before it).
    std::optional<Frame> linked_keepalive(const std::string& ip = "") {
        std::optional<Frame> r;
        if (!eventually([&] {
                r = unit.keepalive(ip);
                return r && r->data.size() == 193 && r->data[44] == 1;
            }, 60s))
            return std::nullopt;
        return unit.keepalive(ip);
    }

    std::unique_ptr<ApRoot> ap;
};

// Where a reply differs from the one wanted, byte by byte: GoogleTest prints
// only a vector's first 32 bytes and the link's figures lie past them.
std::string differences(const Bytes& got, const Bytes& want) {
    std::string out = "size " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i])
            out += "; byte " + std::to_string(i) + ": " + std::to_string(got[i]) + ", want " + std::to_string(want[i]);
    return out;
}

TEST_F(StaAir, SetSsidJoinsAndTheKeepAliveShowsTheLink) {
    ap->start("Lab Net", "secret123");
    auto r = unit.request(VXR_WIFI_SET_SSID, ssid_request("Lab Net", "secret123"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[0], 0);
    ASSERT_TRUE(linked_keepalive("192.168.218.20"));
    Bytes want(193, 0);
    want[0] = 0x03;
    want[4] = 149;
    const std::string ip = "192.168.218.20", mac = "021122334455";
    std::copy(ip.begin(), ip.end(), want.begin() + 9);
    std::copy(mac.begin(), mac.end(), want.begin() + 25);
    const Bytes link = {0, 0, 0, 1, 0, 0, 0, 0x46, 0xFF, 0xFF, 0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xA1};
    std::copy(link.begin(), link.end(), want.begin() + 41);
    // Each reply reads the link's figures afresh, tool by tool: on a busy
    // machine one may still carry a figure from before the join.
    EXPECT_TRUE(eventually([&] {
        r = unit.keepalive("192.168.218.20");
        return r && r->data == want;
    }, 60s)) << (r ? differences(r->data, want) : std::string("no reply"));
    // The running network is what get-SSID shows.
    r = unit.request(VXR_WIFI_GET_SSID);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, cat({{0}, text_field("Lab Net", 32), text_field("secret123", 32), Bytes(32, 0)}));
}

// The SoC's probe on UDP takes the station off its network before the
// answer: the daemon is killed and the link is gone.
TEST_F(StaAir, ProbeTakesTheStationOffItsNetwork) {
    ap->start("Lab Net", "secret123");
    ASSERT_TRUE(unit.request(VXR_WIFI_SET_SSID, ssid_request("Lab Net", "secret123")));
    ASSERT_TRUE(linked_keepalive());
    const int kills = unit.calls_of("killall -kill wpa_supplicant");
    auto r = RadioClient::probe("127.0.0.1", QZ_WIFI_PROBE_PORT, static_cast<int>(scaled(30s).count()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hdr.u8Cmd, VXR_WIFI_PROBE_STAIP);
    EXPECT_EQ(r->raw.size(), 19u);
    EXPECT_EQ(unit.calls_of("killall -kill wpa_supplicant"), kills + 1);
    EXPECT_EQ(count_of(unit.log(), "========disconnect ap success========"), 1);
    r = unit.keepalive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[44], 0);
}

TEST_F(StaAir, ConnectWritesItsFileAndJoins) {
    ap->start("Lab Net", "secret12");
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_CONNECT_AP, connect_request(2, "Lab Net", "secret12")));
    auto r = unit.await(VXR_WIFI_CONNECT_AP, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, Bytes(74, 0));
    const std::string root = unit.root.path();
    EXPECT_EQ(unit.root.read("/etc/wpa2/wpa_supplicant.conf"),
              "ctrl_interface=" + root + "/var/run/wpa_supplicant\nupdate_config=1\ndevice_name=WirelessSta\n"
              "manufacturer=Atheros\nmodel_name=kmodel\n\nnetwork={\nssid=\"Lab Net\"\npsk=\"secret12\"\n"
              "scan_ssid=1\nproto=RSN\nkey_mgmt=WPA-PSK\npairwise=CCMP\nauth_alg=OPEN\n}\n");
    EXPECT_EQ(unit.calls_of("wpa_supplicant -B -iath0 -bbr0 -c" + root + "/etc/wpa2/wpa_supplicant.conf"), 1);
    r = linked_keepalive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[4], 149);
}

TEST_F(StaAir, WpsPairsWhenBothButtonsArePushed) {
    ap->start("ZEZ_B123456", "40617293");
    // The station runs with a network of its own that no AP offers.
    ASSERT_TRUE(unit.request(VXR_WIFI_SET_SSID, ssid_request("Old Net", "oldpass1")));
    ap->push();
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_WPS_MATCH));
    auto r = unit.await(VXR_WIFI_WPS_MATCH, 90s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, Bytes(33, 0));
    EXPECT_EQ(unit.root.read("/proc/simple_config/push_button"), "1\n");
    // The pairing file now holds the access point's network.
    EXPECT_NE(unit.root.read("/etc/wpa.conf").find("\tssid=\"ZEZ_B123456\"\n\tpsk=\"40617293\"\n"), std::string::npos);
    r = linked_keepalive();
    ASSERT_TRUE(r);
}

// The ranking names list positions; only the access point of the other
// root is on the air, at -50 dBm on 149.
TEST_F(StaAir, ScanChannelRanksTheListedChannels) {
    std::ofstream(unit.root.at("/var/radio/knobs"), std::ios::app) << "loads=36:90000 149:90000\n";
    ap->start("ZEZ_B123456", "40617293");
    ASSERT_TRUE(unit.request(VXR_WIFI_SET_CHANNELLIST, chlist_request("JP", {36, 149})));
    auto r = unit.request(VXR_WIFI_SCAN_CHANNEL, {}, 60s);
    ASSERT_TRUE(r);
    Bytes want(105, 0);
    for (int i = 0; i < 24; i++) want[1 + 3 * i] = static_cast<QZ_U8>(i + 1);
    want[1 + 3 + 1] = 1;
    want[1 + 3 + 2] = 21;
    EXPECT_EQ(r->data, want);
    EXPECT_EQ(unit.calls_of("spectraltool -i wifi0 getchaninfo"), 1);
}

TEST_F(StaAir, ScanApListsTheNetworksOnTheAir) {
    ap->start("Lab Net", "secret12");
    auto r = unit.request(VXR_WIFI_SCAN_AP, {}, 60s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 1317u);
    EXPECT_EQ(r->data[0], 0);
    EXPECT_EQ(r->data[4], 1);
    EXPECT_EQ(Bytes(r->data.begin() + 5, r->data.begin() + 45), cat({text_field("Lab Net", 32), Bytes(8, 0)}));
}

// Replies that answer for what the radio holds, not for a tool's status or
// a file that is not there yet: a scan without a network in range, a
// station that was never paired, an open connect whose iwconfig fails
// while the link is up (the link is checked all the same).
TEST_F(StaAir, RepliesAnswerForTheRadio) {
    struct Case {
        const char* what;
        std::function<void()> before;
        QZ_U8 cmd;
        Bytes payload;
        Bytes want;
    } cases[] = {
        {"scan finding no network", [] {}, VXR_WIFI_SCAN_AP, {}, Bytes(1317, 0)},
        {"get-SSID without a pairing file", [] {}, VXR_WIFI_GET_SSID, {}, Bytes(97, 0)},
        {"open connect whose iwconfig fails",
         [&] {
             ap->start("Lab Net", "secret123");
             ASSERT_TRUE(unit.request(VXR_WIFI_SET_SSID, ssid_request("Lab Net", "secret123")));
             ASSERT_TRUE(linked_keepalive());
             std::ofstream(unit.root.at("/var/radio/knobs"), std::ios::app) << "fail_iwconfig=1\n";
         },
         VXR_WIFI_CONNECT_AP, connect_request(0, "Lab Net", ""), Bytes(74, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        if (HasFatalFailure()) return;
        auto r = unit.request(c.cmd, c.payload, 60s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, c.want);
    }
    EXPECT_EQ(unit.calls_of("iwconfig ath0 essid 'Lab Net'"), 1);
}

TEST_F(StaAir, ASecondChannelLoadScanIsRefused) {
    std::ofstream(unit.root.at("/var/radio/knobs"), std::ios::app) << "loads=36:52000 40:1 149:7\n";
    ASSERT_TRUE(unit.request(VXR_WIFI_SET_CHANNELLIST, chlist_request("JP", {36, 149})));
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_RC_SCAN));
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_RC_SCAN));
    auto r = unit.await(VXR_WIFI_RC_SCAN, 60s);
    ASSERT_TRUE(r);
    Bytes want(196, 0);
    want[3] = 2;
    Bytes e1 = cat({be32(36), be32(52000), be32(149), be32(7)});
    std::copy(e1.begin(), e1.end(), want.begin() + 4);
    EXPECT_EQ(r->data, want);
    EXPECT_EQ(count_of(unit.log(), "rc scanning......"), 1);
    // Frames leave in order: nothing else was queued for the scan.
    ASSERT_TRUE(unit.request(VXR_WIFI_GET_VERSION));
    for (const auto& f : unit.soc.pending()) EXPECT_NE(f.hdr.u8Cmd, VXR_WIFI_RC_SCAN);
}

}  // namespace
}  // namespace qz::test
