// The control-callback tables: every network-configuration row against the
// parameter store, the wireless-settings rules, the MCU notices of the radio
// error and of pairing (over a pty with the simulated MCU), and the gate
// that keeps sessions without an admitted app away from the phone requests.
#include <gtest/gtest.h>

#include <memory>

#include "mcu/mcu_sim.h"
#include "support/log_capture.h"
#include "sys/uart/qz_uart_service.h"
#include "sys/pair/qz_pair.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_phoneapp.h"

using namespace sysmng_test;

namespace {

QZ_S32 netcfg(QZ_S32 type, void* data, QZ_U32 len) {
    return qz_netcfg_cb(nullptr, type, data, len, qz_sysmngnet_record());
}

qz_netcfg_wireless_info_t ssid_report(const char* ssid, const char* pwd) {
    qz_netcfg_wireless_info_t w{};
    snprintf(w.stSsid.szSSID, sizeof(w.stSsid.szSSID), "%s", ssid);
    snprintf(w.stSsid.szWifiPassword, sizeof(w.stSsid.szWifiPassword), "%s", pwd);
    return w;
}

class Dispatch : public UnitRoot {};

}  // namespace

TEST_F(Dispatch, RowsWithoutAHandler) {
    qz::test::LogCapture log("sys.sysmng_net");
    QZ_U32 word = 0;
    for (QZ_S32 type : {EM_NETCFG_STATUS, EM_NETCFG_RESET_WIFI, EM_NETCFG_SET_DEBUGPARAM, EM_NETCFG_GET_WIFI_MAC,
                        EM_NETCFG_SET_BR0_STATUS})
        EXPECT_EQ(netcfg(type, &word, sizeof(word)), 0) << type;
    EXPECT_EQ(log.count("error emType"), 0);
    EXPECT_EQ(netcfg(EM_NETCFG_SET_CHANNELLIST, &word, sizeof(word)), 0);
    EXPECT_EQ(log.count("error emType 9"), 1);
    // The type is taken as a byte: 256 + 6 reads the wireless settings.
    qz_netcfg_wireless_info_t w{};
    EXPECT_EQ(netcfg(256 + EM_NETCFG_GET_WIRELESSINFO, &w, sizeof(w)), 0);
    EXPECT_STREQ(w.stSsid.szSSID, QZ_PARAM_DEF_SSID);
}

TEST_F(Dispatch, ReadRowsFillFromTheStore) {
    // Debug record: the fields netcfg and netcomm share; channel and
    // reserve untouched.
    qz_netcfg_debugparam_t d;
    memset(&d, 0xAB, sizeof(d));
    ASSERT_EQ(netcfg(EM_NETCFG_GET_DEBUGPARAM, &d, sizeof(d)), 0);
    EXPECT_EQ(d.u32Channel, 0xABABABABu);
    EXPECT_STREQ(d.u8DevMode, kTx ? "M47f_tx" : "M47f_rx");
    EXPECT_STREQ(d.u8DevId, QZ_PARAM_DEF_DEVID);
    EXPECT_STREQ(d.u8TXSN, "7654321");
    EXPECT_EQ(d.u8Rsv[0], 0xAB);
    qz_netcomm_debuginfo_t small{};
    EXPECT_EQ(qz_netcomm_cb(nullptr, EM_NETCOMM_CTRL_GET_DEBUG, &small, sizeof(small), nullptr), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(small.au8TxSn), "7654321");
    EXPECT_EQ(netcfg(EM_NETCFG_GET_DEBUGPARAM, &small, sizeof(small) - 1), -1);

    qz_netcfg_wireless_info_t w;
    memset(&w, 0xAB, sizeof(w));
    ASSERT_EQ(netcfg(EM_NETCFG_GET_WIRELESSINFO, &w, sizeof(w)), 0);
    EXPECT_STREQ(w.stSsid.szSSID, QZ_PARAM_DEF_SSID);
    EXPECT_STREQ(w.stSsid.szWifiPassword, QZ_PARAM_DEF_SSID_PASSWORD);
    EXPECT_STREQ(w.stStaticIp.u8IpAddr, kTx ? "192.168.218.10" : "192.168.218.20");
    EXPECT_STREQ(w.stStaticIp.u8DefaultGateway, "192.168.218.1");
    EXPECT_STREQ(w.u8WifiIp, "127.0.0.1");
    EXPECT_STREQ(w.szCountry, group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO).szCountry);
    EXPECT_EQ(w.u32WifiChnl, static_cast<QZ_U32>(group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel));

    qz_netcfg_channel_info_t list{};
    ASSERT_EQ(netcfg(EM_NETCFG_GET_CHANNELLIST, &list, sizeof(list)), 0);
    auto ch = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    EXPECT_EQ(list.channel_num, ch.nChannelNum);
    EXPECT_EQ(list.channel_list[0], ch.anChannellist[0]);

    // A factory id that fills its field comes back terminated.
    set_factory("7654321", std::string(32, 'A'));
    char mac[32];
    memset(mac, 'x', sizeof(mac));
    ASSERT_EQ(netcfg(EM_NETCFG_GET_DEVFACTORY_MAC, mac, sizeof(mac)), 0);
    EXPECT_EQ(std::string(mac), std::string(31, 'A'));
}

TEST_F(Dispatch, WriteRowsStoreWhatTheModuleReports) {
    // Module version: 11 characters and a terminator.
    const char version[16] = {'W', 'I', 'F', 'I', '_', 'V', '1', '.', '2', '.', '3', '4', '5', '6', '7', '8'};
    ASSERT_EQ(netcfg(EM_NETCFG_GET_WIFI_VERSION, const_cast<char*>(version), sizeof(version)), 0);
    EXPECT_STREQ(group<qz_param_versioninfo_t>(EM_VERSION_PARAM_INFO).szWifiAppVersion, "WIFI_V1.2.3");

    // Local address and channel (48): the result is not the caller's
    // business, even for a record of the wrong size.
    qz_netcfg_wireless_info_t w{};
    w.u32WifiChnl = 44;
    snprintf(w.stStaticIp.u8IpAddr, sizeof(w.stStaticIp.u8IpAddr), "192.168.218.33");
    ASSERT_EQ(netcfg(EM_NETCFG_SET_LOCALIP, &w, sizeof(w)), 0);
    auto work = group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO);
    EXPECT_EQ(work.nWifiChannel, 44);
    EXPECT_STREQ(work.stuStaticIp.strIpAddr, "192.168.218.33");
    EXPECT_STREQ(work.stuStaticIp.strSubnetMask, "255.255.255.0");
    EXPECT_EQ(netcfg(EM_NETCFG_SET_LOCALIP, &w, 10), 0);

    // Channel scan: as many entries as the stored list has channels.
    auto ch = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    ch.nChannelNum = 3;
    put_group(EM_CHANNEL_PARAM_INFO, ch);
    QZ_U8 scan[72];
    for (int i = 0; i < 72; i++) scan[i] = static_cast<QZ_U8>(i + 1);
    ASSERT_EQ(netcfg(EM_NETCFG_SCAN_CHANNEL, scan, sizeof(scan)), 0);
    QZ_U8 got[72];
    ASSERT_EQ(qz_sysmngnet_get_scan_channel(got), 0);
    EXPECT_EQ(Bytes(got, got + 9), Bytes(scan, scan + 9));
    EXPECT_EQ(Bytes(got + 9, got + 72), Bytes(63, 0));
    EXPECT_EQ(netcfg(EM_NETCFG_SCAN_CHANNEL, scan, 0), -1);

    // The module's Wi-Fi channel request: the transmitter switches itself.
    QZ_U32 chnl = 6;
    EXPECT_EQ(netcfg(EM_NETCFG_SET_WIFI_CHNL, &chnl, sizeof(chnl)), 0);
}

TEST_F(Dispatch, WirelessSettingsCarryOneKindOfChange) {
    const auto ssid0 = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    // A channel alone changes only the stored channel.
    qz_netcfg_wireless_info_t w = ssid_report("other", "other-pass");
    w.u32WifiChnl = 6;
    ASSERT_EQ(netcfg(EM_NETCFG_SET_WIRELESSINFO, &w, sizeof(w)), 0);
    EXPECT_EQ(group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel, 6);
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID, ssid0.szSSID);
    // So does a module address alone.
    w = qz_netcfg_wireless_info_t{};
    snprintf(w.u8WifiIp, sizeof(w.u8WifiIp), "192.168.218.101");
    ASSERT_EQ(netcfg(EM_NETCFG_SET_WIRELESSINFO, &w, sizeof(w)), 0);
    auto fac = group<qz_param_factory_info_t>(EM_FACTORY_DEV_PARAM_INFO);
    EXPECT_STREQ(module_ip(fac), "192.168.218.101");
    EXPECT_EQ(netcfg(EM_NETCFG_SET_WIRELESSINFO, &w, sizeof(w) - 1), -1);

    struct Row {
        const char* sn;
        int rc;
        const char* stored;      // SSID then
        const char* storedPwd;
        const char* callerSsid;  // the caller's record afterwards
    } rows[] = {
#if QZ_BUILD_TX
        // A unit with a serial number is named after it, and the store
        // keeps that name with the password the module got.
        {"7654321", 0, "ZEZ_7654321", QZ_PARAM_DEF_SSID_PASSWORD, "ZEZ_7654321"},
        {"12345", -1, QZ_PARAM_DEF_SSID, QZ_PARAM_DEF_SSID_PASSWORD, "lab-link"},
        {QZ_PARAM_DEF_SN, 0, "lab-link", "lab-pass1", "lab-link"},
#else
        {"7654321", 0, "lab-link", "lab-pass1", "lab-link"},
        {"12345", 0, "lab-link", "lab-pass1", "lab-link"},
#endif
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sn);
        auto s = ssid0;
        put_group(EM_SSID_PARAM_INFO, s);
        set_factory(r.sn);
        w = ssid_report("lab-link", "lab-pass1");
        EXPECT_EQ(netcfg(EM_NETCFG_SET_WIRELESSINFO, &w, sizeof(w)), r.rc);
        auto got = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
        EXPECT_STREQ(got.szSSID, r.stored);
        EXPECT_STREQ(got.szPassword, r.storedPwd);
        EXPECT_STREQ(w.stSsid.szSSID, r.callerSsid);
    }
}

class McuNotices : public UnitRoot {
protected:
    void SetUp() override {
        UnitRoot::SetUp();
        mcu = std::make_unique<qz::sim::McuSim>(kTx ? qz::sim::McuSim::Role::Tx : qz::sim::McuSim::Role::Rx);
        ASSERT_EQ(mcu->plug(), 0);
        ASSERT_EQ(qz_uart_srv_init(), 0);
        ASSERT_EQ(qz_uart_srv_start(), 0);
        ASSERT_TRUE(eventually([&] { return mcu->wait_configured(50); }, 5000));
    }
    void TearDown() override {
        qz_uart_srv_stop();
        qz_uart_srv_uninit();
        mcu.reset();
    }
    // The last payload of cmd the MCU got, once it is `want`.
    bool mcu_got(QZ_U8 cmd, const Bytes& want) {
        return eventually([&] {
            Bytes b;
            return mcu->last_payload(cmd, &b) && b == want;
        }, 3000);
    }
    std::unique_ptr<qz::sim::McuSim> mcu;
};

TEST_F(McuNotices, RadioErrorAndPairingStatus) {
    EXPECT_EQ(netcfg(EM_NETCFG_SET_WIFI_ERROR, nullptr, 0), 0);
    EXPECT_TRUE(mcu_got(WIFI_ERR_WARNING_CMD, Bytes{3, 0, 0, 0}));

    // Network configuration refuses to start pairing (it is not running):
    // the MCU is not told.
    EXPECT_EQ(qz_pair_ctrl_cb(PAIR_STATUS_ON, nullptr), -1);
    struct Row {
        int status;
        QZ_U8 mcu;
    } rows[] = {{PAIR_STATUS_SUCCESS, 2}, {PAIR_STATUS_FAIL, 3}, {PAIR_STATUS_TIMEOUT, 4}};
    for (const Row& r : rows) {
        EXPECT_EQ(qz_pair_ctrl_cb(r.status, nullptr), 0);
        EXPECT_TRUE(mcu_got(SET_PIAR_STATUS_CMD, Bytes{r.mcu})) << r.status;
    }
    EXPECT_EQ(qz_pair_ctrl_cb(9, nullptr), 0);
    Bytes b;
    ASSERT_TRUE(mcu->last_payload(SET_PIAR_STATUS_CMD, &b));
    EXPECT_EQ(b, Bytes{4});
    // Only the pairing notices reached the MCU: never a 1 for the refused start.
    std::string log = root.read("/var/mcu.log");
    EXPECT_EQ(log.find("53 01 00 01"), std::string::npos) << log;
}

#if QZ_BUILD_TX
TEST_F(Dispatch, SessionsWithoutAnAdmittedAppAreRefused) {
    ASSERT_EQ(qz_sysmngipc_init(), 0);
    qz::test::FakeEngine engine;
    int stranger = 0;
    void* h = &stranger;
    const auto ssid0 = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    qz_netcomm_wifipasswd_t pwd{};
    memcpy(pwd.au8Passwd, "Lab-pas8", 8);
    qz_netcomm_channelinfo_t info{};
    info.u8CurChnl = 149;
    info.u8TotalCnt = 1;
    info.au8ChnlList[0] = 149;
    QZ_U8 scan = 1;
    struct Row {
        QZ_NETCOMM_PARAM_T type;
        void* data;
        QZ_U32 len;
    } rows[] = {
        {EM_NETCOMM_CTRL_SET_WIFI_CHANNEL_INFO, &info, sizeof(info)},
        {EM_NETCOMM_CTRL_START_MEDIA, nullptr, 0},
        {EM_NETCOMM_CTRL_STOP_MEDIA, nullptr, 0},
        {EM_NETCOMM_CTRL_SET_WIFI_PASSWD, &pwd, sizeof(pwd)},
        {EM_NETCOMM_CTRL_GET_WIFI_PASSWD, &pwd, sizeof(pwd)},
        {EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST, &info, sizeof(info)},
        {EM_NETCOMM_CTRL_APP_SET_CHANNEL_SCAN, &scan, sizeof(scan)},
    };
    for (const Row& r : rows) EXPECT_EQ(qz_netcomm_cb(h, r.type, r.data, r.len, nullptr), -1) << r.type;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pwd.au8Passwd)), "Lab-pas8");
    auto s = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    EXPECT_STREQ(s.szPassword, ssid0.szPassword);
    EXPECT_NE(group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO).nChannelNum, 1);
    // Questions anyone may ask are still answered.
    QZ_U32 status = 99;
    EXPECT_EQ(qz_netcomm_cb(h, EM_NETCOMM_CTRL_GET_VIDEO_STATUS, &status, sizeof(status), nullptr), 0);
    EXPECT_EQ(status, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(engine.got().empty());
    qz_sysmngipc_uninit();
}

TEST_F(Dispatch, PhoneChannelRequests) {
    qz::test::LogCapture log("sys.sysmng_net");
    auto ch = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    ASSERT_GE(ch.nChannelNum, 2);
    qz_netcomm_channelinfo_t info{};
    ASSERT_EQ(qz_sysmngnet_phoneapp_get_wifi_channelinfo(nullptr, &info, sizeof(info), qz_sysmngnet_record()), 0);
    EXPECT_EQ(info.u8TotalCnt, ch.nChannelNum);
    EXPECT_EQ(info.au8ChnlList[1], ch.anChannellist[1]);
    EXPECT_EQ(info.u8CurChnl, group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel);

    // A channel outside the stored list is refused before the module hears.
    info.u8CurChnl = 7;
    EXPECT_EQ(qz_sysmngnet_phoneapp_set_wifi_channelinfo(nullptr, &info, sizeof(info), qz_sysmngnet_record()), -1);
    EXPECT_EQ(log.count("qz_netcom_set_wifi_channel_info ---ch: 7, failure!!"), 1);

    // A new list: count and channels, the country kept, at most 24.
    qz_netcomm_channelinfo_t list{};
    list.u8TotalCnt = 30;
    for (int i = 0; i < 24; i++) list.au8ChnlList[i] = static_cast<QZ_U8>(100 + i);
    qz_sysmngnet_phoneapp_set_channellist(nullptr, &list, sizeof(list), qz_sysmngnet_record());
    auto now = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    EXPECT_EQ(now.nChannelNum, 24);
    EXPECT_EQ(now.anChannellist[23], 123);
    EXPECT_STREQ(now.szCountry, ch.szCountry);

    qz_netcomm_version_info_t ver;
    memset(&ver, 0x5A, sizeof(ver));
    ASSERT_EQ(qz_sysmngnet_phoneapp_get_versioninfo(nullptr, &ver, sizeof(ver), qz_sysmngnet_record()), 0);
    EXPECT_STREQ(ver.as8DevMode, "ZEZ_E_TX");
    EXPECT_STREQ(ver.as8HardWareVersion, "v1.0.0.1");
    EXPECT_EQ(qz_sysmngnet_phoneapp_get_versioninfo(nullptr, &ver, sizeof(ver) - 1, qz_sysmngnet_record()), -1);
}
#endif
