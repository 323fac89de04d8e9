// qz_wifi_ap end to end: start-up with the factory settings, the hostapd
// file, every reply as bytes, the tools it runs (the stand-ins' call log)
// and the files it writes; text from the SoC checked before anything runs.
#include <sys/stat.h>

#include <vector>

#include "ap_unit.h"

namespace qz::test {
namespace {

// The complete expected file, with four placeholders that conf_golden fills in. Tests compare the
// whole text, so an added, missing or reordered line fails them.
const char* const kConfGolden =
    "hw_mode=a\n"
    "interface=ath0\n"
    "bridge=br0\n"
    "logger_syslog=-1\n"
    "logger_syslog_level=2\n"
    "logger_stdout=-1\n"
    "logger_stdout_level=2\n"
    "ctrl_interface=@ROOT@/var/run/hostapd\n"
    "ctrl_interface_group=0\n"
    "ssid=@SSID@\n"
    "dtim_period=2\n"
    "max_num_sta=255\n"
    "macaddr_acl=0\n"
    "auth_algs=1\n"
    "ignore_broadcast_ssid=0\n"
    "wme_enabled=0\n"
    "ieee8021x=0\n"
    "eapol_version=2\n"
    "eapol_key_index_workaround=0\n"
    "eap_server=1\n"
    "wpa=3\n"
    "wpa_passphrase=@PSK@\n"
    "wpa_key_mgmt=WPA-PSK\n"
    "wpa_pairwise=CCMP\n"
    "wpa_strict_rekey=1\n"
    "wps_state=2\n"
    "config_methods=push_button display virtual_display virtual_push_button physical_push_button\n"
    "manufacturer=Atheros Communications, Inc.\n"
    "model_name=APxx\n"
    "model_number=APxx-xxx\n"
    "serial_number=Serial Number Here\n"
    "manufacturer_url=\n"
    "friendly_name=WPS Access Point\n"
    "model_description=Model description here\n"
    "model_url=\n"
    "ap_pin=@PIN@\n"
    "device_type=6-0050F204-1\n"
    "device_name=AtherosAP\n"
    "upnp_iface=br0\n";

// The placeholders are replaced one after the other, root first and PIN last, so a value must not
// contain a placeholder that is replaced later. The default PIN is the one expected when no PIN
// setting is present.
std::string conf_golden(const std::string& root, const std::string& ssid, const std::string& psk,
                        const std::string& pin = "90826139") {
    return replace_all(replace_all(replace_all(replace_all(kConfGolden, "@ROOT@", root), "@SSID@", ssid), "@PSK@", psk),
                       "@PIN@", pin);
}

// A channel-list request whose count field says n.
Bytes with_count(Bytes req, int n) {
    // Overwrites bytes 5 to 8, where the count follows the status byte and the 4-byte country; -5
    // becomes FF FF FF FB. The channel entries stay as they were.
    const Bytes c = be32(n);
    std::copy(c.begin(), c.end(), req.begin() + 5);
    return req;
}

using ApCommands = ApProgram;

// Starts the program twice on one root. The first start applies the factory settings with the cfg
// tool; then an SSID set by request leaves a marker, and the second start must keep that SSID and
// not go back to the factory one.
TEST(ApStartUp, FactorySettingsUnlessTheSocSetAnSsid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with ath0";
    ApUnit unit;
    ASSERT_TRUE(unit.prepare());
    ASSERT_TRUE(unit.start()) << unit.log();
    const std::string conf = "/etc/wpa2/WSC_ath0.conf";
    EXPECT_EQ(unit.root.read(conf), conf_golden(unit.root.path(), ApUnit::kDefaultSsid, "40617293"));
    struct stat st = {};
    ASSERT_EQ(stat(unit.root.at(conf).c_str(), &st), 0);
    // The file holds the passphrase in clear text, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& line :
         {std::string("cfg -a AP_SSID=") + ApUnit::kDefaultSsid, std::string("cfg -a AP_SECMODE=WPA"),
          std::string("cfg -a AP_WPA=3"), std::string("cfg -a PSK_KEY=40617293"), std::string("cfg -a AP_CYPHER=CCMP"),
          std::string("cfg -c"),
          "hostapd -B " + unit.root.at(conf) + " -e " + unit.root.at("/etc/wpa2/entropy"),
          "udhcpd " + unit.root.at("/etc/udhcpd.conf")})
        EXPECT_EQ(unit.calls_of(line), 1) << line << "\n" << unit.calls();
    // The passphrase never reaches the log.
    EXPECT_EQ(unit.log().find("40617293"), std::string::npos) << unit.log();

    // The SoC's SSID: kept across restarts.
    auto r = unit.request(VXR_WIFI_SET_SSID, ssid_request("Studio A", "secret99"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 97));
    // This marker makes the next start skip the factory settings. It has to be written only after
    // a successful change, as the SSID test below checks.
    EXPECT_TRUE(unit.exists("/etc/pcSetSsid"));
    EXPECT_EQ(unit.root.read(conf), conf_golden(unit.root.path(), "Studio A", "secret99"));
    EXPECT_EQ(unit.stop(), 0);
    // Calls pile up across starts, so the log is emptied to let the zero count below speak for the
    // second start alone.
    unit.clear_calls();
    ASSERT_TRUE(unit.start()) << unit.log();
    EXPECT_EQ(unit.root.read(conf), conf_golden(unit.root.path(), "Studio A", "secret99"));
    // The cfg -c call belongs to applying the factory settings, so its absence means that step was
    // skipped.
    EXPECT_EQ(unit.calls_of("cfg -c"), 0) << unit.calls();
    EXPECT_EQ(count_of(unit.log(), "pc set ssid already"), 1);
}

TEST(ApStartUp, SettingsGiveTheFactoryPassphraseAndPin) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with ath0";
    ApUnit unit;
    ASSERT_TRUE(unit.prepare());
    // Both files have to exist before the start. Their line ends are not part of the value: the
    // golden text would differ if a newline reached the hostapd file.
    unit.root.write("/etc/qz_info/ap_default_passwd", "unit7788pass\n");
    unit.root.write("/etc/qz_info/ap_wps_pin", "12345670\n");
    ASSERT_TRUE(unit.start()) << unit.log();
    EXPECT_EQ(unit.root.read("/etc/wpa2/WSC_ath0.conf"),
              conf_golden(unit.root.path(), ApUnit::kDefaultSsid, "unit7788pass", "12345670"));
    // The running SSID is the factory one: no second restart.
    EXPECT_EQ(unit.stop(), 0);
    unit.clear_calls();
    ASSERT_TRUE(unit.start()) << unit.log();
    // No marker exists in this test, so a start without it must also skip the settings when the
    // factory SSID is already in place.
    EXPECT_EQ(unit.calls_of("cfg -c"), 0) << unit.calls();
}

TEST_F(ApCommands, KeepAliveReplyBytes) {
    // Five stations joined to this access point in the air (the spectral
    // stand-in lists them), each entry held alive by a process of ours.
    const std::string hostapd = read_file(unit.root.at("/var/run/hostapd.pid"));
    // Without the process number the station files below couldn't name this access point, whose
    // entry in the air is called ap. followed by that number.
    ASSERT_FALSE(hostapd.empty());
    std::vector<int> holders;
    for (int i = 0; i < 5; i++) {
        const char* argv[] = {"sleep", "60", nullptr};
        const int pid = qz_spawn_argv(argv);
        ASSERT_GT(pid, 0);
        holders.push_back(pid);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the request goes out.
        std::ofstream(unit.air + "/sta." + std::to_string(pid))
            << "ssid=x\nap=" << unit.air << "/ap." << std::stoi(hostapd) << "\nmac=02:aa:bb:cc:dd:0" << i
            << "\nrate=" << 100 + i << "\nper=" << i << "\n";
    }
    std::ofstream(unit.root.at("/var/radio/knobs"), std::ios::app) << "mcs=9\n";
    Bytes req = unit.soc.keepalive_payload();
    const std::string ip = "192.168.218.100";
    // The reply is expected to return the address from the request at the same offset, 9.
    std::copy(ip.begin(), ip.end(), req.begin() + 9);
    auto r = unit.request(VXR_WIFI_KEEP_ALIVE, req);
    // The helpers are stopped before the first check on the reply, so a failing check doesn't
    // leave them running.
    for (int pid : holders) qz_stop_pid(pid, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hdr.u8DevType, DEV_AR9342_AP);
    EXPECT_STREQ(r->hdr.as8DevId, "AP_123");
    Bytes want(193, 0);
    want[0] = 2;
    want[4] = 36;  // channel, big-endian
    want[8] = 9;   // MCS
    std::copy(ip.begin(), ip.end(), want.begin() + 9);
    const std::string mac = "0211223A4F01";
    std::copy(mac.begin(), mac.end(), want.begin() + 25);
    // The rate block starts at offset 57, and this is the low byte of its 4-byte node count.
    want[60] = 5;  // nodes
    for (int i = 0; i < 5; i++) {
        // Nodes of 20 bytes follow the count. Node 4 starts at 61 + 80 = 141, so its rate of 104
        // lies in byte 148 and its MAC starts at 149.
        const size_t at = 61 + 20 * i;
        want[at + 3] = static_cast<QZ_U8>(i);        // per
        want[at + 7] = static_cast<QZ_U8>(100 + i);  // rate
        const std::string m = "02AABBCCDD0" + std::to_string(i);
        std::copy(m.begin(), m.end(), want.begin() + static_cast<long>(at) + 8);
    }
    EXPECT_EQ(r->data, want) << unit.log();
    // The first keep-alive applies the RSSI limit of its channel, once.
    ASSERT_TRUE(unit.keepalive());
    // Two keep-alives were sent on channel 36 and the limit was set once, so repeating it on each
    // keep-alive would fail here.
    EXPECT_EQ(unit.calls_of("iwpriv ath0 set_limit_rssi 12"), 1) << unit.calls();
}

TEST_F(ApCommands, SetChannel) {
    // Without this, a limit set by a later keep-alive could appear among the calls counted below.
    ASSERT_TRUE(unit.keepalive());  // the start-up limit is set
    unit.clear_calls();
    for (int ch : {14, 170}) {
        auto r = unit.request(VXR_WIFI_SET_CHANNEL, channel_request(ch));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, flag_reply(1, 37)) << ch;
    }
    // A refused channel must be turned down before a tool runs, so the call log stays empty.
    EXPECT_EQ(unit.calls(), "");
    auto r = unit.request(VXR_WIFI_SET_CHANNEL, channel_request(149));
    ASSERT_TRUE(r);
    Bytes want = flag_reply(0, 37);
    // On success the reply repeats the channel as a big-endian number in bytes 1 to 4; 149 fits
    // the last of them. The refusals above leave those bytes zero.
    want[4] = 149;
    EXPECT_EQ(r->data, want);
    EXPECT_EQ(unit.calls_of("iwconfig ath0 channel 149"), 1);
    EXPECT_EQ(unit.calls_of("iwpriv ath0 set_limit_rssi 20"), 1);
    // 153 has no limit of its own.
    unit.clear_calls();
    r = unit.request(VXR_WIFI_SET_CHANNEL, channel_request(153));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[0], 0);
    // The change itself succeeds; a channel without a limit just skips that one call.
    EXPECT_EQ(count_of(unit.calls(), "set_limit_rssi"), 0) << unit.calls();
}

TEST_F(ApCommands, ChannelListAndCountry) {
    auto r = unit.request(VXR_WIFI_SET_CHANNELLIST, chlist_request("JP", {36, 40, 44}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 137));
    // The file ends with a NUL byte, which is appended to the string here because a literal alone
    // wouldn't include it in the comparison.
    EXPECT_EQ(unit.root.read("/etc/channelList"), std::string("36,40,44") + '\0');
    // This file is a switch by its presence: the refused requests below must leave it in place,
    // and the US list at the end must remove it.
    EXPECT_TRUE(unit.exists("/etc/qz_info/dfs_enable"));
    EXPECT_EQ(unit.root.read("/etc/qz_info/country_code"), "country_code=JP\n");
    struct Bad {
        const char* what;
        Bytes req;
    };
    // The third argument sets the count apart from the entries, so one row claims 25 channels
    // while giving one. The newline row would otherwise add a line to the country file.
    const std::vector<Bad> bad = {
        {"no channel", chlist_request("US", {}, 0)},
        {"25 channels", chlist_request("US", {36}, 25)},
        {"negative count", with_count(chlist_request("US", {36}), -5)},
        {"country J;", chlist_request("J;", {36})},
        {"country with a newline", chlist_request("U\nS", {36})},
    };
    for (const auto& b : bad) {
        r = unit.request(VXR_WIFI_SET_CHANNELLIST, b.req);
        ASSERT_TRUE(r) << b.what;
        EXPECT_EQ(r->data, flag_reply(1, 137)) << b.what;
        // The three files must still hold the accepted JP request: a check that ran halfway
        // through the writing would leave one of them changed.
        EXPECT_EQ(unit.root.read("/etc/channelList"), std::string("36,40,44") + '\0') << b.what;
        EXPECT_EQ(unit.root.read("/etc/qz_info/country_code"), "country_code=JP\n") << b.what;
        EXPECT_TRUE(unit.exists("/etc/qz_info/dfs_enable")) << b.what;
    }
    r = unit.request(VXR_WIFI_SET_CHANNELLIST, chlist_request("US", {149, 153, 157, 161, 165}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[0], 0);
    EXPECT_EQ(unit.root.read("/etc/channelList"), std::string("149,153,157,161,165") + '\0');
    EXPECT_FALSE(unit.exists("/etc/qz_info/dfs_enable"));
    EXPECT_EQ(unit.root.read("/etc/qz_info/country_code"), "country_code=US\n");
}

TEST_F(ApCommands, CommandsOfOtherBuildsAreUnknown) {
    for (QZ_U8 cmd : std::initializer_list<QZ_U8>{VXR_WIFI_SCAN_AP, VXR_WIFI_CONNECT_AP, VXR_WIFI_SET_STAIP, VXR_WIFI_RC_SCAN, 30}) {
        ASSERT_TRUE(unit.soc.send(cmd, connect_request(2, "x", "12345678")));
        char line[64];
        snprintf(line, sizeof(line), "unknown netClientVxrMsg Command(%#x)", cmd);
        // These commands get no reply to wait for, so the log line is the sign that one was
        // handled. The # in the format adds the prefix, as in 0x1e for 30.
        EXPECT_TRUE(eventually([&] { return count_of(unit.log(), line) == 1; })) << line << "\n" << unit.log();
    }
    // By the time this reply arrives the earlier frames have been handled, so a reply to one of
    // them would be waiting in the queue checked next.
    ASSERT_TRUE(unit.keepalive());
    for (const auto& f : unit.soc.pending()) ADD_FAILURE() << "unexpected reply " << describe(f);
}

TEST_F(ApCommands, LinkedReceivers) {
    auto send = [&](const Bytes& req) {
        ASSERT_TRUE(unit.soc.send(VXR_WIFI_SET_MAC, req));
        // Frames are handled in order: the version reply means the record
        // before it was handled.
        ASSERT_TRUE(unit.request(VXR_WIFI_GET_VERSION));
    };
    send(mac_request(2, "0011223344ab", "0011223344cd"));
    // The same record a second time must not set the MCS limit again, hence the count of 1.
    send(mac_request(2, "0011223344ab", "0011223344cd"));
    EXPECT_EQ(unit.calls_of("spectraltool -i wifi0 set_limit_mcs 1 12"), 1) << unit.calls();
    EXPECT_EQ(unit.root.read("/tmp/dev_mac_info"),
              "dev_type0=RX\ndev_mac0=00:11:22:33:44:ab\ndev_type1=RX\ndev_mac1=00:11:22:33:44:cd\n");
    EXPECT_EQ(unit.root.read("/var/radio/dev_mac_info"), unit.root.read("/tmp/dev_mac_info"));
    send(mac_request(1, "0011223344ab"));
    // Going from two receivers to one switches the limit off, with 0 as the first number where two
    // receivers gave 1.
    EXPECT_EQ(unit.calls_of("spectraltool -i wifi0 set_limit_mcs 0 12"), 1);
    EXPECT_EQ(unit.root.read("/tmp/dev_mac_info"), "dev_type0=RX\ndev_mac0=00:11:22:33:44:ab\n");
    // MACs that are not 12 hex digits change nothing.
    const int setMac = unit.calls_of("spectraltool -i wifi0 set_mac");
    // One digit short, one too many, a newline inside and letters that aren't hex. The first MAC
    // is good in each record, so one bad entry has to reject the whole record and not just itself.
    for (const char* bad : {"0011223344a", "0011223344abc", "00112233\n4ab", "0011223344zz"}) {
        send(mac_request(2, "0011223344ab", bad));
        EXPECT_EQ(unit.root.read("/tmp/dev_mac_info"), "dev_type0=RX\ndev_mac0=00:11:22:33:44:ab\n") << bad;
    }
    EXPECT_EQ(unit.calls_of("spectraltool -i wifi0 set_mac"), setMac);
    // The bad records claim two receivers, yet the limit must not be switched on again by them.
    EXPECT_EQ(unit.calls_of("spectraltool -i wifi0 set_limit_mcs 1 12"), 1);
    // A count of 0 is valid and empties the file, unlike a bad MAC, which leaves it as it was.
    send(mac_request(0, ""));
    EXPECT_EQ(unit.root.read("/tmp/dev_mac_info"), "");
}

TEST_F(ApCommands, SsidAndPassphrase) {
    const std::string conf = "/etc/wpa2/WSC_ath0.conf";
    auto r = unit.request(VXR_WIFI_SET_PASSWD, passwd_request("newpass123"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 65));
    EXPECT_EQ(unit.root.read(conf), conf_golden(unit.root.path(), ApUnit::kDefaultSsid, "newpass123"));
    // Changing the passphrase alone keeps the factory SSID and must not set the marker that stands
    // for an SSID chosen by the SoC.
    EXPECT_FALSE(unit.exists("/etc/pcSetSsid"));
    r = unit.request(VXR_WIFI_GET_SSID);
    ASSERT_TRUE(r);
    // One flag byte and three 32-byte fields make the 97 bytes; the last field is reserved and
    // zero.
    EXPECT_EQ(r->data, cat({{0}, text_field(ApUnit::kDefaultSsid, 32), text_field("newpass123", 32), Bytes(32, 0)}));

    // An injected line would open the network: nothing reaches the file.
    const std::string before = unit.root.read(conf);
    for (const auto& req : {ssid_request("Lab\nwpa=0", "secret99"), ssid_request("Lab", "secret99\nwpa=0"),
                            ssid_request("Lab", "short"), ssid_request("", "secret99")}) {
        r = unit.request(VXR_WIFI_SET_SSID, req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, flag_reply(1, 97));
    }
    r = unit.request(VXR_WIFI_SET_PASSWD, passwd_request("bad\"pass1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(1, 65));
    EXPECT_EQ(unit.root.read(conf), before);
    EXPECT_FALSE(unit.exists("/etc/pcSetSsid"));

    // A file that cannot be written: failure, and no marker.
    std::filesystem::rename(unit.root.at("/etc/wpa2"), unit.root.at("/etc/wpa2.away"));
    // A plain file in place of the folder makes writes below it fail even for root, whom file
    // permissions wouldn't stop.
    unit.root.write("/etc/wpa2", "not a folder");
    r = unit.request(VXR_WIFI_SET_SSID, ssid_request("Lab", "secret99"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(1, 97));
    EXPECT_FALSE(unit.exists("/etc/pcSetSsid"));
    // hostapd failing to start: failure too.
    std::filesystem::remove(unit.root.at("/etc/wpa2"));
    // The real folder has to be back first, or the next failure would again come from the file and
    // not from hostapd.
    std::filesystem::rename(unit.root.at("/etc/wpa2.away"), unit.root.at("/etc/wpa2"));
    std::ofstream(unit.root.at("/var/radio/knobs"), std::ios::app) << "fail_hostapd=1\n";
    r = unit.request(VXR_WIFI_SET_SSID, ssid_request("Lab", "secret99"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(1, 97));
    // In this case the configuration could be written, but the marker depends on hostapd running
    // as well.
    EXPECT_FALSE(unit.exists("/etc/pcSetSsid"));
    // Both passphrases are looked for after successes and failures, so error messages are covered
    // too.
    EXPECT_EQ(unit.log().find("secret99"), std::string::npos);
    EXPECT_EQ(unit.log().find("newpass123"), std::string::npos);
}

TEST_F(ApCommands, WpsAndPowerTest) {
    auto r = unit.request(VXR_WIFI_WPS_MATCH);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 33));
    EXPECT_EQ(unit.root.read("/proc/simple_config/push_button"), "1\n");
    // The power record has the same layout as the channel record, a status byte and a 32-bit
    // number, so the channel helper serves for a power of 17.
    Bytes power = channel_request(17);
    r = unit.request(VXR_WIFI_TEST_POWER, power);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(0, 37));
    EXPECT_EQ(unit.calls_of("test_txpower.sh 17"), 1);
    std::ofstream(unit.root.at("/var/radio/knobs"), std::ios::app) << "fail_test_txpower.sh=1\n";
    r = unit.request(VXR_WIFI_TEST_POWER, power);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, flag_reply(1, 37));
}

// The scan's channel-load refresh puts the radio on a channel of its own
// for 8 s; keep-alives meanwhile are answered at once with the kept
// channel, and a set-channel meanwhile is the channel that stays.
TEST_F(ApCommands, ScanChannelRefresh) {
    ASSERT_TRUE(unit.request(VXR_WIFI_SET_CHANNELLIST, chlist_request("US", {36, 44, 149})));
    // Sent without waiting for the answer, which comes only after the refresh; the test needs that
    // time for its other requests.
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_SCAN_CHANNEL));
    // Waits until the radio has really left its channel. A keep-alive sent earlier would report 36
    // without proving anything.
    ASSERT_TRUE(eventually([&] { return unit.calls_of("iwconfig ath0 channel auto") == 1; }));
    auto r = unit.keepalive();
    ASSERT_TRUE(r);
    // The kept channel is reported although the radio is on 149 for the moment, as the next check
    // shows.
    EXPECT_EQ(r->data[4], 36);
    EXPECT_EQ(read_file(unit.root.at("/var/radio/channel")).substr(0, 3), "149");  // the automatic one
    // Answered during the refresh, not after the scan.
    EXPECT_TRUE(unit.soc.pending().empty());
    r = unit.request(VXR_WIFI_SET_CHANNEL, channel_request(44));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[0], 0);
    r = unit.keepalive();
    ASSERT_TRUE(r);
    // The kept channel changes at once and doesn't wait for the scan to end.
    EXPECT_EQ(r->data[4], 44);
    // The wait has to be longer than the 8 seconds of the refresh.
    r = unit.await(VXR_WIFI_SCAN_CHANNEL, 20s);
    ASSERT_TRUE(r) << unit.log();
    // One status byte, 24 entries of 3 bytes and 32 reserved bytes make 105. Entry i starts at 1 +
    // 3 * i with its list position.
    ASSERT_EQ(r->data.size(), 105u);
    EXPECT_EQ(r->data[0], 0);
    // Loads below 55000 count 21 each: list positions 1-3.
    for (int i = 0; i < 3; i++) EXPECT_EQ(r->data[1 + 3 * i], i + 1);
    r = unit.keepalive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[4], 44);
    // The end of the refresh has to bring the radio to 44, the channel set meanwhile. Going back
    // to the channel remembered at the start would leave 36 here.
    EXPECT_EQ(read_file(unit.root.at("/var/radio/channel")), "44\n");
}

}  // namespace
}  // namespace qz::test
