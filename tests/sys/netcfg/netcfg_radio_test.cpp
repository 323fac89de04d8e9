// The radio-module command client on a real session-layer context over
// loopback, against the fake module: keep-alive cadence, the link time-out
// and reconnection, what keep-alive replies ask for, framing across reads,
// wrong and short replies, the module's error report, the control requests
// with the link up and down, and no password in any log.
#include <tuple>

#include <gtest/gtest.h>

#include "netcfg_harness.h"
#include "sys/netcfg/qz_netcfg_radio.h"
#include "support/log_capture.h"
#include "util/misc/qz_time.h"

using namespace netcfg_test;
using qz::test::FakeRadio;
using qz::test::LogCapture;

namespace {

std::vector<QZ_U64> times_of(FakeRadio& r, QZ_U8 cmd) {
    std::vector<QZ_U64> t;
    for (const auto& f : r.received())
        if (f.cmd == cmd) t.push_back(f.ms);
    return t;
}

std::string text_of(const std::vector<QZ_U8>& d, size_t at, size_t n) {
    return qz_wifi_text(d.data() + at, static_cast<QZ_U32>(n));
}

// A frame as the module would send it.
std::vector<QZ_U8> module_frame(QZ_U8 cmd, const QZ_U8* payload, QZ_U32 len) {
    std::vector<QZ_U8> f(QZ_WIFIMSG_HDR_LEN + len);
    qz_wifimsg_build(f.data(), f.size(), cmd, payload, len, kModuleType, nullptr, 0, QZ_WIFI_ORDER_BE);
    memcpy(f.data() + 7, qz_wifi_devid(kModuleType), strlen(qz_wifi_devid(kModuleType)));
    return f;
}

std::vector<QZ_U8> keepalive_reply(QZ_U32 channel, const char* mac = "A0B1C2D3E4F5") {
    qz_vxr_wifi_keep_alive_t ka{};
    ka.u8DevType = kModuleType;
    ka.u32Chnl = channel;
    ka.stWirelessInfo.s32ConnectStatus = 1;
    memcpy(ka.au8DevMac, mac, std::min<size_t>(strlen(mac), sizeof(ka.au8DevMac)));
    QZ_U8 buf[sizeof(ka)];
    qz_vxr_wifi_keep_alive_pack(&ka, buf, sizeof(buf));
    return module_frame(VXR_WIFI_KEEP_ALIVE, buf, sizeof(buf));
}

std::vector<QZ_U8> version_reply(const char* v) {
    qz_vxr_wifiver_info_t r{};
    qz_wifi_set_text(r.au8WifiVer, v);
    QZ_U8 buf[sizeof(r)];
    qz_vxr_wifiver_info_pack(&r, buf, sizeof(buf));
    return module_frame(VXR_WIFI_GET_VERSION, buf, sizeof(buf));
}

QZ_U32 channel_of(const Call& c) {
    qz_netcfg_wireless_info_t w;
    memcpy(&w, c.data.data(), sizeof(w));
    return w.u32WifiChnl;
}

}  // namespace

TEST_F(RadioFixture, EndpointRow) {
    EXPECT_STREQ(info[0].ps8ProtName, kOwnType == DEV_M47F_TX ? "tx_ap" : "rx_sta");
    EXPECT_STREQ(info[0].as8Addr, "127.0.0.1");  // the stored module address
    EXPECT_EQ(info[0].u16DstPort, 11112);
    EXPECT_EQ(info[0].u8ReConnect, 1);
    EXPECT_EQ(info[0].u8Listener, 0);
    EXPECT_EQ(info[1].ps8ProtName, nullptr);
    EXPECT_EQ(qz_netcfg_init(Owner::cb, &owner), nullptr) << "second init";
    char id[8];
    memset(id, 'x', sizeof(id));
    ASSERT_EQ(qz_netcfg_get_devid(id), id);
    EXPECT_EQ(std::string(id, 8), std::string(qz_wifi_devid(kOwnType)) + std::string(2, '\0'));
    EXPECT_EQ(qz_netcfg_get_devid(nullptr), nullptr);
    EXPECT_EQ(qz_netcfg_get_devtype(), kOwnType);

    // A stored module address that is no IPv4 address keeps the default.
    qz_netcfg_uninit();
    strcpy(owner.wireless.u8WifiIp, "module;reboot");
    info = qz_netcfg_init(Owner::cb, &owner);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info[0].as8Addr, kOwnType == DEV_M47F_TX ? "192.168.218.100" : "192.168.218.200");
}

TEST_F(RadioFixture, KeepAliveAtConnectThenEachSecondAndWhatTheRepliesAskFor) {
    const QZ_U64 before = qz_gettimeofsystem();
    connect();
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, 3, 4000));
    EXPECT_EQ(connect_state(), 2);
    // A second apart: the period asked for, run faster by the harness. The
    // fake module notes an arrival late on a busy machine, never early, so
    // the n-th keep-alive is bounded from below by a time taken before the
    // connect (two late-noted neighbours may look closer than a period).
    EXPECT_EQ(owner.timerMs.load(), 1000);
    const auto t = times_of(*radio, VXR_WIFI_KEEP_ALIVE);
    for (size_t i = 1; i < t.size(); i++) {
        EXPECT_GE(t[i] - before, i * 900u / kTickSpeedUp) << i;
        EXPECT_LE(t[i] - t[i - 1], static_cast<QZ_U64>(scaled(4000))) << i;
    }
    const auto frames = radio->received();
    // The first keep-alive: own type and id, no link address, no MAC yet; the
    // later ones carry the MAC the module reported.
    ASSERT_EQ(frames[0].cmd, VXR_WIFI_KEEP_ALIVE);
    EXPECT_EQ(frames[0].devType, kOwnType);
    EXPECT_EQ(frames[0].devId, qz_wifi_devid(kOwnType));
    ASSERT_EQ(frames[0].data.size(), 193u);
    EXPECT_EQ(frames[0].data[0], kOwnType);
    EXPECT_EQ(text_of(frames[0].data, 9, 16), "");
    EXPECT_EQ(text_of(frames[0].data, 25, 16), "");
    std::vector<QZ_U8> later;
    for (const auto& f : frames)
        if (f.cmd == VXR_WIFI_KEEP_ALIVE) later = f.data;
    EXPECT_EQ(text_of(later, 25, 16), "A0B1C2D3E4F5");

    // Answered at once: the list, the version and the SSID were asked once.
    EXPECT_EQ(radio->count(VXR_WIFI_SET_CHANNELLIST), 1u);
    EXPECT_EQ(radio->count(VXR_WIFI_GET_VERSION), 1u);
    EXPECT_EQ(radio->count(VXR_WIFI_GET_SSID), 1u);
    const qz_vxr_channel_info_t l = radio->channel_list();
    EXPECT_EQ(qz_wifi_text(l.as8Country), "US");
    ASSERT_EQ(l.s32ChannelNum, 3);
    EXPECT_EQ(l.as32Channellist[1], 149);
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 1, scaled(3000)));
    EXPECT_EQ(qz_wifi_text(owner.of(EM_NETCFG_GET_WIFI_VERSION)[0].data.data(), 16), "WIFI_V1.0.0");
    ASSERT_TRUE(owner.wait(EM_NETCFG_SET_WIRELESSINFO, 1, scaled(3000)));
    qz_netcfg_wireless_info_t w;
    memcpy(&w, owner.of(EM_NETCFG_SET_WIRELESSINFO).back().data.data(), sizeof(w));
    EXPECT_STREQ(w.stSsid.szSSID, "lab-link");
    EXPECT_STREQ(w.stSsid.szWifiPassword, "lab-pass1");
    EXPECT_EQ(w.u32WifiChnl, 0u);  // only the fields the reply carries

    // Control 19: the next reply asks for the SSID again, once.
    const size_t ka = radio->count(VXR_WIFI_KEEP_ALIVE);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_SSID, nullptr, nullptr), 0);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 2, 3000));
    EXPECT_EQ(radio->count(VXR_WIFI_GET_SSID), 2u);
    EXPECT_EQ(radio->count(VXR_WIFI_SET_CHANNELLIST), 1u);
    EXPECT_EQ(radio->count(VXR_WIFI_GET_VERSION), 1u);
}

TEST_F(RadioFixture, AskedAfterEveryReplyUntilAnswered) {
    radio->set_answer(VXR_WIFI_GET_VERSION, false);
    radio->set_fail(VXR_WIFI_SET_CHANNELLIST, true);
    connect();
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, 3, 4000));
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_GET_VERSION, 2, 3000));
    EXPECT_GE(radio->count(VXR_WIFI_SET_CHANNELLIST), 2u) << "a failed list is sent again";
    EXPECT_EQ(radio->count(VXR_WIFI_GET_SSID), 1u);
    radio->set_answer(VXR_WIFI_GET_VERSION, true);
    radio->set_fail(VXR_WIFI_SET_CHANNELLIST, false);
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 1, scaled(4000)));
    // A request in flight when the module was fixed may still go once more.
    const size_t ka = radio->count(VXR_WIFI_KEEP_ALIVE);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 2, 3000));
    const size_t asked = radio->count(VXR_WIFI_GET_VERSION);
    const size_t lists = radio->count(VXR_WIFI_SET_CHANNELLIST);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 4, 3000));
    EXPECT_EQ(radio->count(VXR_WIFI_GET_VERSION), asked) << "answered: asked no more";
    EXPECT_EQ(radio->count(VXR_WIFI_SET_CHANNELLIST), lists);
}

TEST_F(RadioFixture, LostAtTheTickAfter3000msThenReconnectsAndAsksListAndVersionOnly) {
    connect();
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 1, scaled(4000)));
    // Freeze the clock: the reply to the next keep-alive is stamped F.
    const QZ_U64 f = test_now();
    g_frozen = f;
    size_t ka = radio->count(VXR_WIFI_KEEP_ALIVE);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 1, 4000));
    radio->set_silent(true);
    // One unanswered keep-alive later that reply has been handled.
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 2, 4000));

    g_frozen = f + 2999;
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 3, 4000)) << "2999 ms: still alive";
    EXPECT_TRUE(radio->connected());

    g_frozen = f + 3000;
    ASSERT_TRUE(eventually([&] { return !radio->connected(); }, 3000)) << "3000 ms: lost at the next tick";
    ASSERT_TRUE(eventually([&] { return connect_state() == 0; }, 3000));
    const QZ_U64 lost = qz_gettimeofsystem();
    radio->set_silent(false);
    ASSERT_TRUE(radio->wait_until([&] { return radio->connections() == 2; }, 3000));
    EXPECT_GE(qz_gettimeofsystem() - lost, 900u) << "reconnects a second after the loss";
    ASSERT_TRUE(eventually([&] { return connect_state() == 2; }, 4000));
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_GET_VERSION, 2, 3000));
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_SET_CHANNELLIST, 2, 3000));
    ka = radio->count(VXR_WIFI_KEEP_ALIVE);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 1, 4000));
    EXPECT_EQ(radio->count(VXR_WIFI_GET_SSID), 1u) << "the SSID is not asked again after a reconnection";
}

TEST_F(RadioFixture, FramesCutIntoPiecesOrSentTogether) {
    // Every reply in three reads: 5 bytes, 10 bytes, the rest.
    radio->set_split({5, 10});
    connect();
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 1, scaled(3000)));
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, 3, 3000));
    EXPECT_EQ(radio->count(VXR_WIFI_GET_VERSION), 1u);
    EXPECT_EQ(radio->connections(), 1);
    radio->set_split({});

    // A keep-alive reply with a new channel and a MAC filling its whole field
    // and a version reply in one write, then a frame whose last bytes come in
    // a later write. The module's own replies stay out of the way meanwhile.
    radio->set_silent(true);
    const size_t settings = owner.of(EM_NETCFG_SET_WIRELESSINFO).size();
    std::vector<QZ_U8> two = keepalive_reply(161, "0123456789ABCDEF");
    const auto v2 = version_reply("WIFI_V2.0.0");
    two.insert(two.end(), v2.begin(), v2.end());
    const auto v3 = version_reply("WIFI_V3.0.0");
    two.insert(two.end(), v3.begin(), v3.begin() + 30);
    radio->send_raw(two);
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 2, scaled(3000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    radio->send_raw(std::vector<QZ_U8>(v3.begin() + 30, v3.end()));
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 3, scaled(3000)));
    const auto versions = owner.of(EM_NETCFG_GET_WIFI_VERSION);
    EXPECT_EQ(qz_wifi_text(versions[1].data.data(), 16), "WIFI_V2.0.0");
    EXPECT_EQ(qz_wifi_text(versions[2].data.data(), 16), "WIFI_V3.0.0");
    const auto all = owner.of(EM_NETCFG_SET_WIRELESSINFO);
    ASSERT_GT(all.size(), settings);
    EXPECT_EQ(channel_of(all[settings]), 161u) << "the keep-alive reply's channel change";
    char mac[32];
    QZ_U32 len = sizeof(mac);
    ASSERT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_MAC, mac, &len), 0);
    EXPECT_EQ(std::string(mac, len), "0123456789ABCDE") << "a 16-byte MAC field gives 15 characters";
    EXPECT_EQ(radio->connections(), 1);
}

TEST_F(RadioFixture, OverlongFrameLengthDropsTheLinkWhichReconnects) {
    connect();
    // 1461 announced: the stream cannot be followed any further.
    std::vector<QZ_U8> bad = module_frame(VXR_WIFI_GET_VERSION, nullptr, 0);
    bad[4] = 0x05;
    bad[5] = 0xB5;
    bad.resize(bad.size() + 100, 0);
    radio->send_raw(bad);
    ASSERT_TRUE(eventually([&] { return !radio->connected(); }, 3000));
    EXPECT_TRUE(owner.of(EM_NETCFG_GET_WIFI_VERSION).size() <= 1u);
    EXPECT_TRUE(radio->wait_until([&] { return radio->connections() == 2; }, 4000));
}

TEST_F(RadioFixture, WrongDeviceTypeIsNeverAcceptedAndTheLinkDrops) {
    LogCapture cap("sys.netcfg");
    radio->set_keepalive_devtype(kOtherModule);
    connect();
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, 2, 3000));
    EXPECT_EQ(radio->count(VXR_WIFI_GET_VERSION), 0u);
#if defined(QZ_BUILD_TX)
    EXPECT_GE(cap.count("--- unknown device_type: 3"), 1);
#endif
    g_clockOffset += 3000;
    EXPECT_TRUE(eventually([&] { return !radio->connected(); }, 3000));
}

TEST_F(RadioFixture, ShortRepliesAreDroppedUnread) {
    LogCapture cap("sys.netcfg");
    radio->set_reply_len(VXR_WIFI_GET_VERSION, 20);
    connect();
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_GET_VERSION, 2, 3000));
    EXPECT_TRUE(owner.of(EM_NETCFG_GET_WIFI_VERSION).empty());
    EXPECT_GE(cap.count("reply 17 has 20 bytes"), 1);

    // Keep-alive replies of 100 bytes: no time stamp, the link times out.
    radio->set_reply_len(VXR_WIFI_KEEP_ALIVE, 100);
    const size_t ka = radio->count(VXR_WIFI_KEEP_ALIVE);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 1, 4000));
    g_clockOffset += 3000;
    EXPECT_TRUE(eventually([&] { return !radio->connected(); }, 3000));
}

TEST_F(RadioFixture, InvalidStoredChannelListIsNeverSent) {
    qz_netcfg_uninit();
    owner.list.channel_num = 30;
    info = qz_netcfg_init(Owner::cb, &owner);
    ASSERT_NE(info, nullptr);
    connect();
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 1, scaled(3000)));
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, 2, 4000));
    EXPECT_EQ(radio->count(VXR_WIFI_SET_CHANNELLIST), 0u);
}

TEST_F(RadioFixture, ModuleErrorIsReportedAndAcknowledged) {
    radio->set_error_marker(true);
    connect();
    ASSERT_TRUE(owner.wait(EM_NETCFG_SET_WIFI_ERROR, 1, scaled(4000)));
    // The fake module records a frame once it has handled it: waiting for
    // the acknowledgement itself, not for its effect, sees both.
    const auto acked = [&] {
        for (const auto& f : radio->received())
            if (f.cmd == VXR_WIFI_SET_ERR && f.data == std::vector<QZ_U8>{0}) return true;
        return false;
    };
    ASSERT_TRUE(radio->wait_until(acked, 3000));
    EXPECT_EQ(radio->acknowledged_errors(), 1);
    const size_t ka = radio->count(VXR_WIFI_KEEP_ALIVE);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 2, 3000));
    EXPECT_EQ(owner.of(EM_NETCFG_SET_WIFI_ERROR).size(), 1u) << "acknowledged: not repeated";
    EXPECT_EQ(radio->connections(), 1);
}

TEST_F(RadioFixture, NoPasswordInAnyLog) {
    LogCapture cap("", true);
    radio->set_stored_ssid("module-ssid", "Module-pass9");
    connect();
    ASSERT_TRUE(owner.wait(EM_NETCFG_SET_WIRELESSINFO, 1, scaled(4000)));
    char pwd[] = "Secret-pass1";
    QZ_U32 len = sizeof(pwd);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_PASSWD, pwd, &len), 0);
    ASSERT_TRUE(radio->wait_until([&] { return radio->password() == "Secret-pass1"; }, 3000));
    char ssid[] = "new-ssid";
    len = sizeof(ssid);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_SSID, ssid, &len), 0);
    ASSERT_TRUE(radio->wait_until([&] { return radio->ssid() == "new-ssid"; }, 3000));
    EXPECT_EQ(radio->password(), "40617293") << "an SSID change applies the built-in password";
    const std::string logged = cap.text();
    EXPECT_NE(logged.find("module-ssid"), std::string::npos);
    for (const char* secret : {"Module-pass9", "Secret-pass1", "40617293", "Stored-pass7"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(RadioFixture, RequestsWithTheLinkDown) {
    LogCapture cap("sys.netcfg");
    char ssid[] = "new-ssid";
    char pwd[] = "Secret-pass1";
    QZ_U8 power = 5;
    QZ_U32 ch = 36;
    set_ap_mac_info_t macs{};
    struct Row {
        QZ_S32 type;
        void* data;
        QZ_U32 len;
    } rows[] = {
        {EM_NETCFG_TEST_WIFI_POWER, &power, 1},
        {EM_NETCFG_SET_SCAN_CHANNEL, nullptr, 0},
#if defined(QZ_BUILD_TX)
        {EM_NETCFG_SET_WIFI_CHNL, &ch, 4},
        {EM_NETCFG_SEND_RXMAC_INFO, &macs, sizeof(macs)},
#endif
    };
    (void)ch;
    (void)macs;
    int n = 0;
    for (auto& r : rows) {
        SCOPED_TRACE(r.type);
        QZ_U32 len = r.len;
        EXPECT_EQ(qz_netcfg_ctrl(r.type, r.data, &len), -1);
        EXPECT_EQ(cap.count("radio link down"), ++n);
    }
    // The SSID and password (a receiver's login stores them whatever its
    // module's state) wait, newest of each and in the order asked; so does
    // the channel list. All go out once the link is up.
    char older[] = "old-ssid";
    for (auto [type, data, size] : {std::tuple<QZ_S32, char*, QZ_U32>{EM_NETCFG_SET_WIFI_SSID, older, sizeof(older)},
                                    {EM_NETCFG_SET_WIFI_PASSWD, pwd, sizeof(pwd)},
                                    {EM_NETCFG_SET_WIFI_SSID, ssid, sizeof(ssid)}}) {
        QZ_U32 len = size;
        EXPECT_EQ(qz_netcfg_ctrl(type, data, &len), 0);
    }
    EXPECT_EQ(cap.count("sent when it is back"), 3);
    qz_netcfg_channel_info_t l{};
    strcpy(l.country, "JP");
    l.channel_num = 2;
    l.channel_list[0] = 36;
    l.channel_list[1] = 40;
    QZ_U32 len = sizeof(l);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_CHANNELLIST, &l, &len), 0);
    connect();
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_SET_CHANNELLIST, 1, 4000));
    EXPECT_EQ(qz_wifi_text(radio->channel_list().as8Country), "JP");
    EXPECT_EQ(radio->channel_list().s32ChannelNum, 2);
    ASSERT_TRUE(radio->wait_until([&] { return radio->ssid() == "new-ssid"; }, 3000));
    EXPECT_EQ(radio->password(), "40617293") << "the SSID, asked last, carries the built-in password";
    EXPECT_EQ(radio->count(VXR_WIFI_SET_SSID), 1u);
    EXPECT_EQ(radio->count(VXR_WIFI_SET_PASSWD), 1u);
    // Sent once: the next replies find nothing waiting.
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, radio->count(VXR_WIFI_KEEP_ALIVE) + 2, 4000));
    EXPECT_EQ(radio->count(VXR_WIFI_SET_SSID), 1u);
}

TEST_F(RadioFixture, ControlTable) {
    connect();
    ASSERT_TRUE(owner.wait(EM_NETCFG_GET_WIFI_VERSION, 1, scaled(4000)));
    LogCapture cap("sys.netcfg");

    // 9: a list outside the checks is refused and never sent.
    qz_netcfg_channel_info_t l{};
    strcpy(l.country, "JP");
    l.channel_num = 25;
    QZ_U32 len = sizeof(l);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_CHANNELLIST, &l, &len), -1);
    l.channel_num = -1;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_CHANNELLIST, &l, &len), -1);
    l.channel_num = 2;
    strcpy(l.country, "jp");
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_CHANNELLIST, &l, &len), -1);
    len = 100;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_CHANNELLIST, &l, &len), -1);
    strcpy(l.country, "JP");
    l.channel_list[0] = 36;
    l.channel_list[1] = 149;
    len = sizeof(l);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_CHANNELLIST, &l, &len), 0);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_SET_CHANNELLIST, 2, 3000));
    EXPECT_EQ(qz_wifi_text(radio->channel_list().as8Country), "JP");

    // 17: the module MAC; a short buffer is left untouched.
    char mac[12];
    memset(mac, 'x', sizeof(mac));
    len = 11;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_MAC, mac, &len), -1);
    EXPECT_EQ(std::string(mac, 12), std::string(12, 'x'));
    len = 12;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_MAC, mac, &len), 0);
    EXPECT_EQ(std::string(mac, len), "A0B1C2D3E4F5");

    // 23: the current channel changes nothing; another one is reported alone.
    const size_t reports = owner.of(EM_NETCFG_SET_WIRELESSINFO).size();
    QZ_U32 ch = 149;
    len = 4;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_CHECK_WIFI_CHANNEL, &ch, &len), 0);
    EXPECT_EQ(owner.of(EM_NETCFG_SET_WIRELESSINFO).size(), reports);
    radio->set_channel(36);  // keep the module's keep-alives in step
    ch = 36;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_CHECK_WIFI_CHANNEL, &ch, &len), 0);
    ASSERT_GE(owner.of(EM_NETCFG_SET_WIRELESSINFO).size(), reports + 1);
    EXPECT_EQ(channel_of(owner.of(EM_NETCFG_SET_WIRELESSINFO)[reports]), 36u);

    // 31: not handled, a notice and 0.
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_PAIR_STOP, nullptr, nullptr), 0);
    EXPECT_EQ(cap.count("not support cmd: #1f!"), 1);

    // 20 / 26: texts failing the shared checks never reach the module; an
    // empty password applies the built-in one.
    char bad[] = "ssid`reboot`";
    len = sizeof(bad);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_SSID, bad, &len), -1);
    char badpwd[] = "pass$word1";
    len = sizeof(badpwd);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_PASSWD, badpwd, &len), -1);
    char empty[] = "";
    len = sizeof(empty);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_PASSWD, empty, &len), 0);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_SET_PASSWD, 1, 3000));
    EXPECT_EQ(radio->password(), "40617293");
    EXPECT_EQ(radio->count(VXR_WIFI_SET_SSID), 0u);

    // 24/25, 32/33, 37, 38: stored values and states (the receiver's
    // keep-alive replies write the same link quality meanwhile).
    radio->set_link({1, 2, -96, -97});
    qz_netcfg_connect_info_t in{1, 2, -96, -97, 36}, out{};
    len = sizeof(in);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_INFO, &in, &len), 0);
    len = sizeof(out);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_INFO, &out, &len), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0);
    len = 4;
    QZ_S32 level = 0;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_SIGNAL_LEVEL, &level, &len), 0);
#if defined(QZ_BUILD_RX)
    EXPECT_EQ(level, -100) << "below -95 reads as -100";
#endif
    QZ_S32 mcs = 9;
    len = 4;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_MCS, &mcs, &len), 0);
    mcs = 0;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_MCS, &mcs, &len), 0);
    EXPECT_EQ(mcs, 9);
    QZ_U32 state = 7;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_WIRE_STATE, &state, &len), 0);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(connect_state(), 2);
    len = 2;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_CONNECT_STATE, &state, &len), -1) << "a buffer too small for the answer";

    // 35 / 34: manual and automatic connect mode; 30 with the link up.
    qz_netcfg_ssidinfo_t s{};
    strcpy(s.szSSID, "manual");
    len = sizeof(s);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_START_MANUAL_CONNECT, &s, &len), 0);
    len = 65;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_START_MANUAL_CONNECT, &s, &len), -1);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_START_AUTO_CONNECT, nullptr, nullptr), 0);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_PAIR_START, nullptr, nullptr), 0);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_WPS_MATCH, 1, 3000));

#if defined(QZ_BUILD_TX)
    // 18 and 47 return what the send did.
    ch = 161;
    len = 4;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_CHNL, &ch, &len), 0);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_SET_CHANNEL, 1, 3000));
    EXPECT_EQ(radio->channel(), 161u);
    set_ap_mac_info_t macs{};
    macs.rx_num = 1;
    macs.sta_info[0].status = 1;
    qz_wifi_set_text(macs.sta_info[0].mac, "112233445566");
    len = sizeof(macs);
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SEND_RXMAC_INFO, &macs, &len), 0);
    ASSERT_TRUE(radio->wait_count(VXR_WIFI_SET_MAC, 1, 3000));
    EXPECT_EQ(qz_wifi_text(radio->receivers().sta_info[0].mac), "112233445566");
    owner.failWrites = true;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SEND_RXMAC_INFO, &macs, &len), -1);
    owner.failWrites = false;
#else
    ch = 161;
    len = 4;
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_CHNL, &ch, &len), 0);
    ASSERT_EQ(owner.of(EM_NETCFG_SET_WIFI_CHNL).size(), 1u);
    EXPECT_EQ(owner.of(EM_NETCFG_SET_WIFI_CHNL)[0].data, (std::vector<QZ_U8>{161, 0, 0, 0}));
#endif
}

// The replies that carry a result, as the module sends them, fed to the
// endpoint's callback: the receiver keeps a scan's networks (at most 32),
// a connect or WPS result sets the radio-link state that the receiver's
// address-change rule reads, a channel scan reaches the owner as 72 bytes
// (callback 14) and a set-SSID result as a 4-byte flag (callback 11).
TEST_F(RadioFixture, ResultRepliesReachTheirPlaces) {
    auto* ctrl = static_cast<qz_netcfg_ctrl_t*>(info[0].pUser);
    auto feed = [&](QZ_U8 cmd, const std::vector<QZ_U8>& payload) {
        auto f = module_frame(cmd, payload.data(), static_cast<QZ_U32>(payload.size()));
        EXPECT_EQ(info[0].pfnCallBack(nullptr, EM_NETINFO_RECEIVE, f.data(), static_cast<QZ_U32>(f.size()), ctrl), 0);
    };
    auto flag = [](QZ_U8 f, size_t size) {
        std::vector<QZ_U8> b(size, 0);
        b[0] = f;
        return b;
    };
    auto other_side = [&] { return ctrl->pstNetCfgCtrl->u8ConnectOtherSideStatus.load(); };
    LogCapture cap("sys.netcfg", true);

    // 2: scan AP.
    qz_vxr_scanapinfo_t scan{};
    scan.stScanInfo.u32ScanNum = 40;
    qz_wifi_set_text(scan.stScanInfo.astApList[0].acSSID, "Lab Net");
    scan.stScanInfo.astApList[0].nChannel = 149;
    scan.stScanInfo.astApList[0].nSignalLevel = -50;
    qz_wifi_set_text(scan.stScanInfo.astApList[31].acSSID, std::string(32, 'S'));
    scan.stScanInfo.astApList[31].nChannel = 36;
    std::vector<QZ_U8> b(sizeof(scan));
    qz_vxr_scanapinfo_pack(&scan, b.data(), static_cast<QZ_U32>(b.size()));
    feed(VXR_WIFI_SCAN_AP, b);
#if defined(QZ_BUILD_RX)
    auto stored = [&] {
        std::lock_guard<std::mutex> g(ctrl->hStatusLock);
        return ctrl->pstNetCfgCtrl->stApList;
    };
    qz_vxr_apinfo_list_t list = stored();
    EXPECT_EQ(list.u32ScanNum, 32u);
    EXPECT_STREQ(list.astApList[0].acSSID, "Lab Net");
    EXPECT_EQ(list.astApList[0].nChannel, 149);
    EXPECT_EQ(list.astApList[0].nSignalLevel, -50);
    EXPECT_EQ(qz_wifi_text(list.astApList[31].acSSID), std::string(31, 'S'));
    EXPECT_EQ(list.astApList[31].nChannel, 36);
    // A failed scan leaves the list as it was.
    scan.u8Status = 1;
    scan.stScanInfo.u32ScanNum = 1;
    qz_wifi_set_text(scan.stScanInfo.astApList[0].acSSID, "Other");
    qz_vxr_scanapinfo_pack(&scan, b.data(), static_cast<QZ_U32>(b.size()));
    feed(VXR_WIFI_SCAN_AP, b);
    list = stored();
    EXPECT_EQ(list.u32ScanNum, 32u);
    EXPECT_STREQ(list.astApList[0].acSSID, "Lab Net");
#endif

    // 3 and 16: connect and WPS results.
    ctrl->pstNetCfgCtrl->u8ConnectOtherSideStatus = 0;
    feed(VXR_WIFI_CONNECT_AP, flag(1, 74));
    EXPECT_EQ(other_side(), 0);
    EXPECT_EQ(cap.count("connect ap fail"), 1);
    feed(VXR_WIFI_CONNECT_AP, flag(0, 74));
    EXPECT_EQ(other_side(), 2);
    EXPECT_EQ(cap.count("connect ap success"), 1);
    feed(VXR_WIFI_WPS_MATCH, flag(1, 33));
    EXPECT_EQ(other_side(), 0);
    feed(VXR_WIFI_WPS_MATCH, flag(0, 33));
    EXPECT_EQ(other_side(), 2);

    // 10: channel scan, position, bad flag and score of each list entry.
    qz_vxr_scan_chnlinfo_t ranks{};
    std::vector<QZ_U8> want;
    for (int i = 0; i < QZ_VXR_CHNL_MAX; i++) {
        ranks.astScanChlInfo[i] = {static_cast<QZ_U8>(i + 1), static_cast<QZ_U8>(i % 2), static_cast<QZ_U8>(7 * i)};
        want.insert(want.end(), {static_cast<QZ_U8>(i + 1), static_cast<QZ_U8>(i % 2), static_cast<QZ_U8>(7 * i)});
    }
    b.assign(sizeof(ranks), 0);
    qz_vxr_scan_chnlinfo_pack(&ranks, b.data(), static_cast<QZ_U32>(b.size()));
    feed(VXR_WIFI_SCAN_CHANNEL, b);
    ASSERT_EQ(owner.of(EM_NETCFG_SCAN_CHANNEL).size(), 1u);
    EXPECT_EQ(owner.of(EM_NETCFG_SCAN_CHANNEL)[0].data, want);
    b[0] = 1;  // a failed scan reaches nobody
    feed(VXR_WIFI_SCAN_CHANNEL, b);
    EXPECT_EQ(owner.of(EM_NETCFG_SCAN_CHANNEL).size(), 1u);

    // 11: set SSID, 1 for success.
    feed(VXR_WIFI_SET_SSID, flag(0, 97));
    feed(VXR_WIFI_SET_SSID, flag(1, 97));
    const auto results = owner.of(EM_NETCFG_SET_AP_SSID_RESULT);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].data, (std::vector<QZ_U8>{1, 0, 0, 0}));
    EXPECT_EQ(results[1].data, (std::vector<QZ_U8>{0, 0, 0, 0}));
}

TEST_F(RadioFixture, WpsWaitEndsOnCancel) {
    std::atomic<int> rc{1};
    std::atomic<QZ_U64> returned{0};
    std::thread t([&] {
        rc = qz_netcfg_ctrl(EM_NETCFG_SET_PAIR_START, nullptr, nullptr);
        returned = qz_gettimeofsystem();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rc.load(), 1) << "still waiting for the link";
    const QZ_U64 cancelled = qz_gettimeofsystem();
    qz_netcfg_cancel_wait();
    t.join();
    EXPECT_EQ(rc.load(), -1);
    // It wakes on the cancel itself, not at the end of a 100 ms step; the
    // bound only leaves room for a loaded machine.
    EXPECT_LE(returned.load() - cancelled, static_cast<QZ_U64>(scaled(500)));
    // Cancelled: later waits end at once.
    EXPECT_EQ(qz_netcfg_ctrl(EM_NETCFG_SET_PAIR_START, nullptr, nullptr), -1);
}

// Control calls from another thread while keep-alive replies change the
// channel and the MAC on the session thread.
TEST_F(RadioFixture, ControlCallsBesideKeepAliveReplies) {
    connect();
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        QZ_U32 i = 0;
        while (!stop) {
            QZ_U32 ch = (i++ % 2) ? 36 : 149, len = 4;
            qz_netcfg_ctrl(EM_NETCFG_CHECK_WIFI_CHANNEL, &ch, &len);
            qz_netcfg_connect_info_t info{};
            len = sizeof(info);
            qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_INFO, &info, &len);
            char mac[32];
            len = sizeof(mac);
            qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_MAC, mac, &len);
            len = 12;
            qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_MAC, mac, &len);
            QZ_S32 mcs;
            len = 4;
            qz_netcfg_ctrl(EM_NETCFG_GET_MCS, &mcs, &len);
            connect_state();
            qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_SSID, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 2; i++) {
        radio->set_channel(i % 2 ? 161 : 149);
        radio->set_mcs(static_cast<QZ_U32>(i));
        const size_t ka = radio->count(VXR_WIFI_KEEP_ALIVE);
        ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, ka + 1, 4000));
    }
    stop = true;
    caller.join();
    EXPECT_EQ(radio->connections(), 1);
}
