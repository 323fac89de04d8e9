// The receiver's link handling against a scripted transmitter at the fixed
// address, in a private network namespace: a login reply becomes the pairing
// relation, serial number and SSID; reception is asked from the connection's
// own address; a refusal during pairing fails it; a refusal as not paired
// shows on the front panel; keep-alives that change
// nothing store nothing; logout during pairing leaves the reminder alone;
// the peer's texts are checked before they are stored; and the channel list
// and reconnect permission rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "mcu/mcu_sim.h"
#include "support/log_capture.h"
#include "sys/uart/qz_uart_service.h"
#include "sysmanager/net/sysmng_rx_fixture.h"
#include "sysmanager/uart/sysmng_uart_display.h"

using namespace sysmng_test;
using qz::test::FakeTxPeer;
using qz::test::TxLogin;
using qz::test::TxState;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

TEST_F(RxLink, AcceptedLoginPairsAnUnpairedReceiverAndStartsReception) {
    TxLogin l;
    l.devIp = "192.168.218.99";  // what the reply claims is not where reception comes from
    l.devId = "TXDEVICEID01";
    l.sn = "1234567";
    l.ssid = "";
    l.pwd = "40617293";
    l.devNum = 1;
    l.channels = {36, 40, 44, 48, 149};
    tx.set_login(l);
    // The keep-alive replies carry the list as well and are stored in turn:
    // they report the same one, so a slow case still reads the login's.
    TxState s;
    s.channels = l.channels;
    tx.set_state(s);
    qz::test::LogCapture log("sys.sysmng_net", true);
    link();
    ASSERT_TRUE(logged_in());
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 1));
    const std::string add = udp_sessions(VXR_IPC_ADD_UDPSESSION)[0];
    EXPECT_NE(add.find(QZ_NETCOMM_TX_ADDR), std::string::npos);
    EXPECT_EQ(add.find("192.168.218.99"), std::string::npos);

    EXPECT_EQ(relation_id(), "TXDEVICEID01");
    QZ_U8 sn[8] = {0};
    ASSERT_EQ(qz_param_get_sn(sn, sizeof(sn)), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(sn), "1234567");
    // An empty SSID: "ZEZ_" and the serial number.
    auto ssid = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    EXPECT_STREQ(ssid.szSSID, "ZEZ_1234567");
    EXPECT_STREQ(ssid.szPassword, "40617293");
    EXPECT_TRUE(eventually([&] { return radio->password() == "40617293"; }, 3000));
    auto ch = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    EXPECT_EQ(ch.nChannelNum, 5);
    EXPECT_EQ(ch.anChannellist[4], 149);
    EXPECT_EQ(qz_sysmngnet_get_deviceidx(), 1);
    EXPECT_EQ(qz_uart_mng_get_loginstatus(), 1);
    // The secret never reaches the log.
    EXPECT_EQ(log.text().find("40617293"), std::string::npos);
    EXPECT_GE(log.count("rx_login num:01"), 1);
}

TEST_F(RxLink, ReplySsidRule) {
    struct Row {
        const char* sent;
        const char* stored;
    } rows[] = {
        {"ZEZ_7654321", "ZEZ_7654321"},  // 11 characters: as sent
        {"short-name", "ZEZ_7654321"},   // 10 characters
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sent);
        TxLogin l;
        l.ssid = r.sent;
        tx.set_login(l);
        auto s = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
        set_text(s.szSSID, sizeof(s.szSSID), "old-name-xyz");
        put_group(EM_SSID_PARAM_INFO, s);
        const int before = tx.connections();
        if (before == 0) {
            link();
        } else {
            tx.drop();
            ASSERT_TRUE(connections(before + 1, 8000));
        }
        ASSERT_TRUE(eventually(
            [&] { return qz_wifi_text(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID) == r.stored; },
            5000));
    }
}

TEST_F(RxLink, RefusalDuringPairingFailsItAndLeavesTheLinkState) {
    TxLogin l;
    l.suc = 1;
    tx.set_login(l);
    link();
    ASSERT_TRUE(start_pairing());
    qz::test::LogCapture log("sys.sysmng_net", true);
    // The client logs in again on its next connection.
    tx.drop();
    // The refusal fails the pairing; the pairing thread ends it (status off)
    // within a step and tells the owner, whose "over" line is what lasts.
    ASSERT_TRUE(with_radio_up(
        [&] { return log.count("pairing over, status 3") > 0 && qz_uart_mng_get_loginstatus() == 0; }, 10000))
        << "pairing status " << pair_status() << ", login status " << qz_uart_mng_get_loginstatus() << "\n"
        << log.text();
    EXPECT_GT(log.count("login tx fail"), 0);
    EXPECT_EQ(pair_status(), PAIR_STATUS_OFF);
    EXPECT_EQ(qz_sysmngnet_get_connstatus(), 0);
    EXPECT_EQ(relation_id(), QZ_PARAM_DEF_DEVID);
    EXPECT_TRUE(to_engine(VXR_IPC_ADD_UDPSESSION).empty());
}

// The transmitter refuses this receiver as not paired (its pairing there
// was taken back): the front panel, which showed the last pairing's
// success, shows a failed pairing, once however often the refusal comes.
// A refusal for another reason (its place held) leaves the panel alone.
TEST_F(RxLink, RefusedAsNotPairedShowsItOnThePanel) {
    qz::sim::McuSim mcu(qz::sim::McuSim::Role::Rx);
    ASSERT_EQ(mcu.plug(), 0);
    ASSERT_EQ(qz_uart_srv_init(), 0);
    struct UartDown {
        ~UartDown() {
            qz_uart_srv_stop();
            qz_uart_srv_uninit();
        }
    } down;
    ASSERT_EQ(qz_uart_srv_start(), 0);
    auto shown = [&] {
        Bytes b;
        return mcu.last_payload(SET_PIAR_STATUS_CMD, &b) && b.size() == 1 ? static_cast<int>(b[0]) : -1;
    };
    auto told = [&](QZ_U8 status) {
        size_t n = 0;
        for (const auto& f : mcu.received()) n += f.cmd == SET_PIAR_STATUS_CMD && f.payload == Bytes{status};
        return n;
    };
    qz_sysmnguart_set_pairstatus(2);  // the last pairing's success
    ASSERT_TRUE(eventually([&] { return shown() == 2; }, 5000));
    TxLogin l;
    l.suc = QZ_NETCOMM_LOGIN_REFUSED;
    tx.set_login(l);
    link();
    ASSERT_TRUE(with_radio_up([&] { return tx.count(VXR_NET_LOGIN) >= 2; }, 20000));
    EXPECT_EQ(shown(), 2);

    l.suc = QZ_NETCOMM_LOGIN_NOT_PAIRED;
    tx.set_login(l);
    const size_t n = tx.count(VXR_NET_LOGIN);
    ASSERT_TRUE(with_radio_up([&] { return tx.count(VXR_NET_LOGIN) >= n + 3; }, 30000));
    ASSERT_TRUE(eventually([&] { return shown() == 3; }, 5000));
    EXPECT_EQ(told(3), 1u);
    EXPECT_EQ(qz_uart_mng_get_loginstatus(), 0);
    EXPECT_EQ(qz_sysmngnet_get_connstatus(), 0);
}

TEST_F(RxLink, KeepAlivesThatChangeNothingStoreNothing) {
    link();
    ASSERT_TRUE(logged_in());
    // Two replies bring the transmitter's state in; after that the files
    // stay as they are. The waits are for the keep-alives themselves, one a
    // second on a quiet machine: a busy one has let more than 6 s pass.
    ASSERT_TRUE(tx.wait_count(VXR_NET_KEEPALIVE, 3, scaled(30000)));
    const std::string files =
        root.read("/tmp/cfgfs/param/devParam.json") + root.read("/tmp/cfgfs/param/factoryParam.json");
    const size_t lists = radio->count(VXR_WIFI_SET_CHANNELLIST);
    const size_t n = tx.count(VXR_NET_KEEPALIVE);
    ASSERT_TRUE(tx.wait_count(VXR_NET_KEEPALIVE, n + 2, scaled(30000)));
    EXPECT_EQ(root.read("/tmp/cfgfs/param/devParam.json") + root.read("/tmp/cfgfs/param/factoryParam.json"), files);
    EXPECT_EQ(radio->count(VXR_WIFI_SET_CHANNELLIST), lists);
}

TEST_F(RxLink, LogoutDuringPairingLeavesTheReminderAndInputState) {
    link();
    ASSERT_TRUE(logged_in());
    ASSERT_TRUE(engine_got(VXR_IPC_REALTIME_INPUT_INFO, 1));
    // The login's last step: its input check has cleared the reminder by
    // then, so that clearing cannot land on the pairing's reminder.
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 1));
    ASSERT_TRUE(start_pairing());
    // The pairing's owner shows the reminder once the status reads "running".
    ASSERT_TRUE(eventually([] { return reminder() == QZ_OSD_REMINDER_PAIR; }, 5000));
    tx.set_refuse(true);
    tx.drop();
    // The MCU's login status is the logout's last step but one.
    ASSERT_TRUE(eventually(
        [] { return qz_sysmngnet_get_connstatus() == 0 && qz_uart_mng_get_loginstatus() == 0; }, 5000));
    ASSERT_TRUE(engine_got(VXR_IPC_DEL_UDPSESSION, 1));
    EXPECT_NE(udp_sessions(VXR_IPC_DEL_UDPSESSION)[0].find(QZ_NETCOMM_TX_ADDR), std::string::npos);
    EXPECT_TRUE(to_engine(VXR_IPC_SET_INPUT_STATUS).empty());
    EXPECT_EQ(reminder(), QZ_OSD_REMINDER_PAIR);
}

// A transmitter without input: the media engine hears 85 with 0 and the
// screen asks to check the video source, from the login on and again when
// an input that came goes away.
TEST_F(RxLink, TransmitterWithoutInputAsksToCheckTheVideoSource) {
    TxLogin l;
    l.hdmi = 0;
    tx.set_login(l);
    TxState s;
    s.hdmi = 0;
    tx.set_state(s);
    link();
    ASSERT_TRUE(logged_in());
    ASSERT_TRUE(engine_got(VXR_IPC_SET_INPUT_STATUS, 1));
    EXPECT_EQ(to_engine(VXR_IPC_SET_INPUT_STATUS)[0].payload, (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(eventually([] { return reminder() == QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE; }, 5000));
    EXPECT_TRUE(to_engine(VXR_IPC_REALTIME_INPUT_INFO).empty());

    s.hdmi = 1;
    tx.set_state(s);
    ASSERT_TRUE(engine_got(VXR_IPC_REALTIME_INPUT_INFO, 1, 6000));
    EXPECT_TRUE(eventually([] { return reminder() == QZ_OSD_REMINDER_NONE; }, 5000));
    const size_t absent = to_engine(VXR_IPC_SET_INPUT_STATUS).size();

    s.hdmi = 0;
    tx.set_state(s);
    ASSERT_TRUE(engine_got(VXR_IPC_SET_INPUT_STATUS, absent + 1, 6000));
    EXPECT_EQ(to_engine(VXR_IPC_SET_INPUT_STATUS).back().payload, (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(eventually([] { return reminder() == QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE; }, 5000));
}

TEST_F(RxLink, PeerTextsAreCheckedBeforeTheyAreStored) {
    // A login reply with a password the radio would refuse pairs nothing.
    TxLogin bad;
    bad.pwd = "1234";
    tx.set_login(bad);
    qz::test::LogCapture log("sys.sysmng_net", true);
    link();
    ASSERT_TRUE(logged_in());
    // The link is marked up before the reply's texts are checked.
    const char* const kRefused = "login reply with a bad SSID, password or serial: not stored";
    EXPECT_TRUE(eventually([&] { return log.count(kRefused) >= 1; }, 5000)) << log.text();
    EXPECT_EQ(log.count(kRefused), 1) << log.text();
    EXPECT_EQ(relation_id(), QZ_PARAM_DEF_DEVID);
    // Pushed SSID and password: only valid texts are stored.
    qz::test::LogCapture link("sys.netcomm", true);
    const std::string before = qz_wifi_text(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID);
    ASSERT_TRUE(tx.push_ssid("bad\tname", "40617293"));
    ASSERT_TRUE(tx.push_ssid("Studio-Link-B", "87654321"));
    ASSERT_TRUE(eventually(
        [] { return qz_wifi_text(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID) == "Studio-Link-B"; },
        5000));
    EXPECT_EQ(link.count("--- SSID or password refused"), 1) << link.text();
    EXPECT_NE(before, "bad\tname");

    // Video settings: an unknown coding type is refused; the stored bit rate
    // is the rate the engine switched to, not the switch's code.
    qz_netcomm_videoinfo_t v{};
    v.u8EncType = 3;
    v.u8BitRate = 2;
    ASSERT_TRUE(tx.push_videoinfo(v));
    v.u8EncType = EM_PARAM_H265;
    ASSERT_TRUE(tx.push_videoinfo(v));
    // The store follows the message to the engine.
    ASSERT_TRUE(eventually(
        [] { return group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO).astVideoParam[0].emEncType == EM_PARAM_H265; },
        3000));
    EXPECT_EQ(group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO).astVideoParam[0].nBitRate, 12000);
    // The engine is told by the system manager's own thread, after the
    // store: waited for, and only the accepted switch.
    ASSERT_TRUE(engine_got(VXR_IPC_SWITCH_VIDEOINFO, 1));
    EXPECT_EQ(to_engine(VXR_IPC_SWITCH_VIDEOINFO).size(), 1u);
}

TEST_F(RxLink, RadioLinkStateGatesReconnection) {
    link();
    ASSERT_TRUE(logged_in());
    QZ_U8 ing = NETWORK_CONNECT_ING;
    ASSERT_EQ(qz_netcfg_set_status(&ing, 1), 0);
    // The client ends the link (at its next keep-alive round) and does not
    // come back while associating.
    ASSERT_TRUE(eventually([&] { return tx.wait_closed(50); }, 5000));
    const int n = tx.connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(tx.connections(), n);
    QZ_U8 up = NETWORK_CONNECT_UP;
    ASSERT_EQ(qz_netcfg_set_status(&up, 1), 0);
    EXPECT_TRUE(connections(n + 1, 8000));
}

// The rest needs no peer: the channel list rules.
class RxChannels : public UnitRoot {};

TEST_F(RxChannels, ShorterListClearsTheTailAndBadListsAreRefused) {
    qz_netcomm_channellist_t in{};
    memcpy(in.au8Country, "US", 2);
    in.u32ChannelNum = 20;
    for (int i = 0; i < 20; i++) in.au32ChannelList[i] = 36 + 4 * i;
    qz_sysmngnet_set_channellist(&in, sizeof(in));
    EXPECT_EQ(group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO).nChannelNum, 20);
    in.u32ChannelNum = 5;
    qz_sysmngnet_set_channellist(&in, sizeof(in));
    auto ch = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    EXPECT_EQ(ch.nChannelNum, 5);
    EXPECT_EQ(ch.anChannellist[4], 52);
    for (int i = 5; i < 24; i++) EXPECT_EQ(ch.anChannellist[i], 0) << i;

    struct Row {
        const char* name;
        const char* country;
        QZ_U32 count;
    } rows[] = {{"bad country", "U\x01", 3}, {"25 channels", "US", 25}, {"short record", "US", 3}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qz_netcomm_channellist_t bad{};
        memcpy(bad.au8Country, r.country, 2);
        bad.u32ChannelNum = r.count;
        const QZ_U32 len = strcmp(r.name, "short record") == 0 ? sizeof(bad) - 1 : sizeof(bad);
        EXPECT_EQ(qz_sysmngnet_set_channellist(&bad, len), -1);
        EXPECT_EQ(group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO).nChannelNum, 5);
    }
}

TEST_F(RxChannels, ScanMergeTakesLowerLevelsAtMatchingPositionsOnly) {
    auto ch = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    ch.nChannelNum = 3;
    put_group(EM_CHANNEL_PARAM_INFO, ch);
    qz_netcomm_chscan_t* stored = qz_sysmngnet_record()->stScanChlInfo;
    const qz_netcomm_chscan_t before[3] = {{36, 0, 50}, {40, 0, 50}, {44, 0, 50}};
    std::copy(before, before + 3, stored);
    qz_netcomm_chscan_t in[QZ_SYSMNG_SCAN_MAX] = {};
    in[0] = {36, 1, 20};  // lower: taken
    in[1] = {48, 1, 10};  // another channel at this position: ignored
    in[2] = {44, 1, 60};  // higher: kept
    ASSERT_EQ(qz_sysmngnet_renew_scan_channel(in, sizeof(in)), 0);
    EXPECT_EQ(stored[0].u8SignalLevel, 20);
    EXPECT_EQ(stored[0].u8Bad, 1);
    EXPECT_EQ(stored[1].u8SignalLevel, 50);
    EXPECT_EQ(stored[2].u8SignalLevel, 50);
    EXPECT_EQ(stored[2].u8Bad, 0);
    memset(stored, 0, sizeof(qz_netcomm_chscan_t) * QZ_SYSMNG_SCAN_MAX);
}

}  // namespace
