// The PC service tool on the unit's USB serial adapter: each request's
// answer and effect (store, radio module, MCU, boot environment), and the
// refused requests, which get no answer and change nothing.
#include <gtest/gtest.h>

#include <sstream>

#include "support/emulation.h"
#include "support/log_capture.h"
#include "sysmanager/uart/sysmng_uart_pc.h"
#include "sysmanager/uart/uart_records.h"
#include "uart_mng_fixture.h"

using namespace uart_test;
using sysmng_test::eventually;
using sysmng_test::group;
using sysmng_test::put_group;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new sysmng_test::NetnsEnvironment);

class PcTool : public UartUnit {
protected:
    void SetUp() override {
        // The boot environment requests run fw_printenv/fw_setenv from the
        // threaded unit; such a fork can hang for good under qemu-user.
        QZ_SKIP_UNDER_EMULATION("a fork from the threaded unit can hang under qemu-user");
        UartUnit::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        settle();
        plug_pctool();
    }
    std::string request(QZ_U8 cmd, const Bytes& payload) { return pctool->request(cmd, payload); }
};

Bytes text_field(const std::string& text, size_t size) {
    Bytes b(size, 0);
    memcpy(b.data(), text.data(), std::min(text.size(), size));
    return b;
}

Bytes chlist(const std::string& country, std::vector<QZ_U32> chs, size_t total = 104) {
    Bytes b = text_field(country, 4);
    auto put = [&](QZ_U32 v) {
        for (int i = 0; i < 4; i++) b.push_back(static_cast<QZ_U8>(v >> (8 * i)));
    };
    put(static_cast<QZ_U32>(chs.size()));
    for (QZ_U32 c : chs) put(c);
    b.resize(total, 0);
    return b;
}

}  // namespace

TEST_F(PcTool, DeviceInformationAndChannelList) {
    // Model, the module's MAC, the unit's and the module's versions.
    Bytes want = text_field(sysmng_test::kTx ? "M47f_tx" : "M47f_rx", 32);
    for (const auto& [text, size] : std::vector<std::pair<std::string, size_t>>{
             {"A0B1C2D3E4F5", 32}, {sysmng_test::kTx ? "v1.0.0.0" : "v0.0.0.1", 16}, {"WIFI_V1.0.0", 16}}) {
        Bytes f = text_field(text, size);
        want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(request(GET_DEV_MSG_CMD, {}), "answer 50 " + qz::sim::to_hex(want.data(), want.size()));

    const Bytes list = chlist("CN", {36, 149, 165});
    const size_t from = mcu->received().size();
    EXPECT_EQ(request(SET_COUNTRY_CH_CMD, list), "answer 63 01");
    auto stored = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    EXPECT_STREQ(stored.szCountry, "CN");
    EXPECT_EQ(stored.nChannelNum, 3);
    EXPECT_EQ(stored.anChannellist[2], 165);
    qz::sim::PeerFrame f;
    ASSERT_TRUE(mcu_got(SET_CHANNEL_LIST_CMD, from, &f));
    EXPECT_EQ(f.payload, list);
    EXPECT_TRUE(eventually([&] { return radio->channel_list().s32ChannelNum == 3; }, 3000));
    EXPECT_EQ(request(GET_COUNTRY_CH_CMD, {}), "answer 64 " + qz::sim::to_hex(list.data(), list.size()));
}

TEST_F(PcTool, AnsweredRequests) {
    EXPECT_EQ(request(TEST_POWER_CMD, {6}), "answer 60 01");
    EXPECT_TRUE(eventually([&] { return radio->count(VXR_WIFI_TEST_POWER) >= 1; }, 3000));

    size_t from = mcu->received().size();
    EXPECT_EQ(request(SET_FAN_TYPE, {2}), "answer 66 01");
    qz::sim::PeerFrame f;
    ASSERT_TRUE(mcu_got(SET_FAN_TYPE, from, &f));
    EXPECT_EQ(f.payload, Bytes{2});

    // Only hardware version 1 writes the hardware id.
    EXPECT_EQ(request(SET_HARDWARE_VERSION_TYPE, {2}), "answer 68 01");
    EXPECT_EQ(root.calls().find("fw_setenv hardid"), std::string::npos);
    EXPECT_EQ(request(SET_HARDWARE_VERSION_TYPE, {1}), "answer 68 01");
    EXPECT_NE(root.calls().find("fw_setenv hardid H3B0"), std::string::npos) << root.calls();

    struct {
        QZ_U8 value;
        const char* logo;
        int language;
    } logos[] = {{2, "velmorand", 1}, {1, "ruvo", 0}, {3, "black", 1}, {4, nullptr, 1}};
    for (auto& r : logos) {
        SCOPED_TRACE(int(r.value));
        const std::string calls = root.calls();
        EXPECT_EQ(request(SET_logo_TYPE, {r.value}), "answer 69 01");
        const std::string added = root.calls().substr(calls.size());
        EXPECT_EQ(added.find(std::string("fw_setenv logo ") + (r.logo ? r.logo : "")) != std::string::npos,
                  r.logo != nullptr)
            << added;
        EXPECT_EQ(group<qz_param_userinfo_t>(EM_USER_PARAM_INFO).nDefLanguage, r.language);
    }
#if QZ_BUILD_TX
    // The serial number names the unit's network.
    EXPECT_EQ(request(SET_AP_SSID, {'7', '6', '5', '4', '9', '9', '9', 0, 'x'}), "answer 61 01");
    EXPECT_STREQ(group<qz_param_factory_info_t>(EM_FACTORY_DEV_PARAM_INFO).szSn, "7654999");
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID, "ZEZ_7654999");
    EXPECT_TRUE(eventually([&] { return radio->ssid() == "ZEZ_7654999"; }, 3000));
    const std::string name = "ZEZ_7654999";
    EXPECT_EQ(request(GET_AP_SSID, {}),
              "answer 65 " + qz::sim::to_hex(reinterpret_cast<const QZ_U8*>(name.data()), name.size()));

    // First id empty: entry 1 free, entry 2 the receiver, and the unit's
    // network back to the default password.
    auto ssid = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    snprintf(ssid.szPassword, sizeof(ssid.szPassword), "other-pass");
    put_group(EM_SSID_PARAM_INFO, ssid);
    Bytes ids(32, 0);
    memcpy(ids.data() + 16, "AABBCCDDEE02", 12);
    EXPECT_EQ(request(PC_PAIR_CMD, ids), "answer 62 01");
    auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
    EXPECT_STREQ(rel.stConnectInfo[0].szDevId, QZ_PARAM_DEF_DEVID);
    EXPECT_STREQ(rel.stConnectInfo[1].szDevId, "AABBCCDDEE02");
    EXPECT_EQ(rel.nConnectCount, 1);
    EXPECT_EQ(rel.nConnectMode, 1);
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szPassword, QZ_PARAM_DEF_SSID_PASSWORD);
#endif
}

TEST_F(PcTool, RefusedRequestsGetNoAnswer) {
    // Each refusal waits this long for an answer that must not come; an
    // effect it had shows in the store and the tools' record checked after.
    pctool->set_timeout(scaled(150));
    struct Row {
        const char* name;
        QZ_U8 cmd;
        Bytes payload;
    };
    std::vector<Row> rows = {
        {"power test without channel", TEST_POWER_CMD, {}},
        {"fan type without value", SET_FAN_TYPE, {}},
        {"hardware version without value", SET_HARDWARE_VERSION_TYPE, {}},
        {"logo without value", SET_logo_TYPE, {}},
        {"channel list of 103 bytes", SET_COUNTRY_CH_CMD, chlist("US", {36}, 103)},
        {"channel list of 105 bytes", SET_COUNTRY_CH_CMD, chlist("US", {36}, 105)},
        {"country in lower case", SET_COUNTRY_CH_CMD, chlist("us", {36})},
        {"country of three letters", SET_COUNTRY_CH_CMD, chlist("USA", {36})},
        {"no channel", SET_COUNTRY_CH_CMD, chlist("US", {})},
        {"channel 197", SET_COUNTRY_CH_CMD, chlist("US", {36, 197})},
        {"channel 0", SET_COUNTRY_CH_CMD, chlist("US", {0})},
        {"unknown command", 0x67, {1}},
    };
    {
        Bytes after = chlist("US", {36});
        after[12] = 44;  // a channel behind the count
        rows.push_back({"channel behind the count", SET_COUNTRY_CH_CMD, after});
        Bytes many = chlist("US", std::vector<QZ_U32>(24, 36));
        many[4] = 25;
        rows.push_back({"25 channels", SET_COUNTRY_CH_CMD, many});
    }
#if QZ_BUILD_TX
    auto ids = [](const std::string& a, const std::string& b, size_t total = 32) {
        Bytes p(total, 0);
        memcpy(p.data(), a.data(), std::min<size_t>(a.size(), 16));
        memcpy(p.data() + 16, b.data(), std::min<size_t>(b.size(), 16));
        return p;
    };
    for (Row r : std::vector<Row>{
             {"serial number empty", SET_AP_SSID, {0}},
             {"serial number with a slash", SET_AP_SSID, {'7', '6', '/', '4'}},
             {"serial number of 28 characters", SET_AP_SSID, Bytes(28, '7')},
             {"serial number with a blank", SET_AP_SSID, {'7', ' ', '4'}},
             {"pairing list of 31 bytes", PC_PAIR_CMD, ids("AABBCCDDEE01", "", 31)},
             {"id without terminator", PC_PAIR_CMD, ids("AABBCCDDEE01AABB", "")},
             {"the unpaired placeholder", PC_PAIR_CMD, ids("", QZ_PARAM_DEF_DEVID)},
             {"id with a blank", PC_PAIR_CMD, ids("AABB CCDDEE01", "")},
         })
        rows.push_back(r);
#else
    rows.push_back({"network name on a receiver", SET_AP_SSID, {'1', '2'}});
    rows.push_back({"network name read-out on a receiver", GET_AP_SSID, {}});
#endif
    // The tools run meanwhile, less the boot-environment reads of the
    // display reporter: until the MCU's acknowledgement has been taken, each
    // of its rounds reads the hardware id, and on a busy machine a round can
    // still be under way here. A read changes nothing.
    const auto changes = [&] {
        std::istringstream in(root.calls());
        std::string line, kept;
        while (std::getline(in, line))
            if (line != "fw_printenv") kept += line + "\n";
        return kept;
    };
    const std::string files = param_files();
    const std::string calls = changes();
    const size_t toMcu = mcu->received().size();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(request(r.cmd, r.payload), "no answer");
    }
    EXPECT_EQ(param_files(), files);
    EXPECT_EQ(changes(), calls);
    // Only what the unit sends the MCU by itself: its display reports and,
    // from a round that was under way at the acknowledgement, one more
    // default configuration and, once that is acknowledged, the hardware
    // version question. A refused request would forward a channel list or
    // a fan type.
    for (size_t i = toMcu; i < mcu->received().size(); i++) {
        const QZ_U8 cmd = mcu->received()[i].cmd;
        EXPECT_TRUE(cmd == REPORT_DISPLAY_INFO_CMD || cmd == SET_DEFAULT_CONFIG_CMD || cmd == SET_HARDWARE_VERSION)
            << i << ": command " << int(cmd);
    }
}
