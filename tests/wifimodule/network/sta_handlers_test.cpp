// The station's command table behind its server in one process, over the
// stand-in tools and no network namespace, so the big-endian tree runs it
// under its emulator too: what each handler answers, byte for byte where
// the SoC reads the record, and the module upgrade of a package that the
// host's own tar and gzip made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "../main/radio_lab.h"
#include "support/temp_root.h"
#include "support/wifi_log_capture.h"
#include "wifimodule/netcomm/qz_netcomm.h"
#include "wifimodule/netcomm/qz_netcomm_sta.h"
#include "wifimodule/netcomm/qz_netcomm_upgrade.h"
#include "wifimodule/network/qz_network_sta.h"

namespace qz::test {
namespace {

const char* const kMac = "021122334455";

Bytes flag_reply(QZ_U8 flag, size_t size) {
    Bytes b(size, 0);
    b[0] = flag;
    return b;
}

// The frame header as the SoC reads it: version 1, command, length
// (big-endian), type 3 and "STA_123"; the sequence number is left out.
Bytes sta_header(QZ_U8 cmd, QZ_U32 len) {
    return cat({{1, cmd}, be32(len), {3}, text_field("STA_123", 8)});
}

class StaHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qz_hostroot_prepare_module(root.path(), "sta"), 0);
        std::ofstream(root.at("/var/radio/knobs"), std::ios::app) << "assoc_delay=0\nscan_delay=0\n";
        setenv("QZ_AIR", root.at("/var/air").c_str(), 1);
        ap = std::make_unique<ApRoot>(root.at("/var/air"));
        ASSERT_EQ(qz_network_sta_init(), 0);
        int n = 0;
        const qz_netcomm_cmd_t* table = qz_netcomm_sta_table(&n);
        qz_netcomm_cfg_t cfg{table, n, 0, 0, 0};
        ASSERT_EQ(qz_netcomm_start(&cfg), 0);
        qz_netcomm_sta_set_mac(kMac);
        ASSERT_TRUE(soc.connect("127.0.0.1", qz_netcomm_tcp_port(), 3000));
    }
    void TearDown() override {
        soc.close();
        qz_netcomm_stop();
        qz_network_sta_deinit();
        qz_upgrade_exit();
        ap.reset();
        unsetenv("QZ_AIR");
    }

    std::optional<Frame> request(QZ_U8 cmd, const Bytes& payload = {}, std::chrono::milliseconds within = 10s) {
        return soc.request(cmd, payload, static_cast<int>(scaled(within).count()));
    }
    int calls_of(const std::string& line) { return lines_equal(root.calls(), line); }

    TempRoot root;
    WifiLogCapture log;
    std::unique_ptr<ApRoot> ap;
    RadioClient soc{RadioClient::Role::kRx};
};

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

// A package made by the host's tar and gzip, as the SoC's upgrade service
// sends it.
class StaHostPackage : public StaHandlers {
protected:
    // tar czf of the folder `from` (inside a scratch folder) with extra
    // options; the image's bytes.
    Bytes host_tar(const std::string& options) {
        const std::string dir = root.at("/var/pkgsrc"), out = root.at("/var/pkg.tgz");
        const std::string line = "tar -czf '" + out + "' -C '" + dir + "' " + options + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(line.c_str()), 0) << line;
        const std::string s = read_file(out);
        return Bytes(s.begin(), s.end());
    }
    void write_pkg(const std::string& rel, const std::string& text, std::filesystem::perms mode) {
        const std::filesystem::path p = root.at("/var/pkgsrc/" + rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
        std::filesystem::permissions(p, mode);
    }
    int upgrade(const Bytes& image, std::string* why) {
        return soc.upgrade(image, why, static_cast<int>(scaled(60s).count()));
    }
    bool exists(const std::string& p) { return std::filesystem::exists(root.at(p)); }
};

TEST_F(StaHostPackage, InstallsAndARefusedOneLeavesNothing) {
    const std::string pkg = "wifiAppPkg_M47_STA";
    const auto exe = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec;
    write_pkg(pkg + "/mnt/appUpgrade.sh",
              "#!/bin/sh\nset -e\necho run >>\"$QZ_SYSROOT/var/script_runs\"\n"
              "mkdir -p \"$QZ_SYSROOT/usr/bin\"\n"
              "cp \"$QZ_SYSROOT/tmp/" + pkg + "/usr/bin/hello\" \"$QZ_SYSROOT/usr/bin/hello\"\n"
              "touch \"$QZ_SYSROOT/tmp/upgrade_success\"\n",
              exe);
    write_pkg(pkg + "/usr/bin/hello", "hello v2\n", exe);
    // Big enough for many blocks and a last one cut short.
    write_pkg(pkg + "/usr/share/data", std::string(70000, 'd') + "end\n", std::filesystem::perms::owner_read);

    std::string why;
    ASSERT_EQ(upgrade(host_tar(pkg), &why), 0) << why << "\n" << log.text();
    EXPECT_EQ(root.read("/usr/bin/hello"), "hello v2\n");
    EXPECT_EQ(count_of(root.read("/var/script_runs"), "run"), 1);
    EXPECT_FALSE(exists("/tmp/wifi.bin"));
    EXPECT_EQ(log.count("upgrade sta success"), 1);

    // The same folder beside a file outside it, under an absolute name.
    root.write("/var/script_runs", "");
    std::filesystem::remove(root.at("/usr/bin/hello"));
    const std::string outside = root.at("/var/outside");
    std::ofstream(outside) << "x";
    EXPECT_EQ(upgrade(host_tar(pkg + " -P '" + outside + "'"), &why), -1);
    EXPECT_EQ(why, "end: refused, seq 0");
    EXPECT_EQ(root.read("/var/script_runs"), "");
    EXPECT_FALSE(exists("/usr/bin/hello"));
    EXPECT_FALSE(exists("/tmp/" + pkg));
    EXPECT_FALSE(exists("/tmp/wifi.bin"));
    EXPECT_EQ(log.count("package refused"), 1);
}

}  // namespace
}  // namespace qz::test
