// The receiver's UART pieces against a running unit with the simulated MCU
// (receiver line) and PC tool: the MCU's channel scan and on-screen toggle,
// the display report as the link state changes, and the PC tool's pairing
// with its table of refused payloads.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "sys/netcfg/qz_netcfg.h"
#include "sysmanager/gui/sysmng_gui.h"
#include "sysmanager/net/sysmng_net_rx.h"
#include "sysmanager/uart/sysmng_uart_rx.h"
#include "sysmanager/uart/sysmng_uart_rx_notice.h"
#include "uart_mng_fixture.h"

using namespace uart_test;
using sysmng_test::eventually;
using sysmng_test::group;
using sysmng_test::put_group;
using sysmng_test::set_text;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new sysmng_test::NetnsEnvironment);

osd_reminder_status_em reminder() {
    osd_reminder_status_em s = QZ_OSD_REMINDER_BUTT;
    qz_sysmnggui_get_status(&s);
    return s;
}

void set_linked(int connected, int slot) {
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    qz_sysmngnet_record()->rx_mng.connect_status = connected;
    qz_sysmngnet_record()->rx_mng.rx_devNum = slot;
}

Bytes field(const std::string& text, size_t size) {
    Bytes b(size, 0);
    memcpy(b.data(), text.data(), std::min(text.size(), size));
    return b;
}

Bytes pairing(const std::string& id, const std::string& name, size_t total = QZ_PCRXPAIR_LEN) {
    Bytes p(total, 0);
    memcpy(p.data(), id.data(), std::min<size_t>(id.size(), 16));
    if (total > 16) memcpy(p.data() + 16, name.data(), std::min(name.size(), total - 16));
    return p;
}

class RxUart : public UartUnit {
protected:
    void SetUp() override {
        UartUnit::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        settle();
        qz_uart_mng_set_loginstatus(0);
        qz_uart_mng_set_br0status(0);
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_NONE);
    }
    void TearDown() override {
        set_linked(0, 0);
        qz_uart_mng_set_loginstatus(0);
        qz_uart_mng_set_br0status(0);
        UartUnit::TearDown();
    }
    // The display report once it shows `want`, else the last one read: on a
    // busy machine the MCU reads reports late, so the first ones after the
    // call may have been composed before it.
    Bytes report_showing(const Bytes& want) {
        size_t from = mcu->received().size();
        Bytes last;
        eventually(
            [&] {
                const auto got = mcu->received();
                for (; from < got.size(); from++) {
                    if (got[from].cmd != REPORT_DISPLAY_INFO_CMD) continue;
                    last = got[from].payload;
                    if (last == want) return true;
                }
                return false;
            },
            3000);
        return last;
    }
};

}  // namespace

TEST_F(RxUart, OsdToggleAndChannelScan) {
    ASSERT_GT(mcu->send(SET_OSD_ONOFF_CMD, {}), 0);
    EXPECT_TRUE(eventually([] { return reminder() == QZ_OSD_REMINDER_WIFIINFO; }, 3000));
    ASSERT_GT(mcu->send(SET_OSD_ONOFF_CMD, {}), 0);
    EXPECT_TRUE(eventually([] { return reminder() == QZ_OSD_REMINDER_NONE; }, 3000));

    // The scan goes to the radio module; its result reaches the MCU as the
    // module reported it (24 entries: channel, bad flag, level).
    const size_t from = mcu->received().size();
    ASSERT_GT(mcu->send(GET_CHANNEL_SCAN_CMD, {}), 0);
    EXPECT_TRUE(eventually([&] { return radio->count(VXR_WIFI_SCAN_CHANNEL) >= 1; }, 3000));
    qz::sim::PeerFrame f;
    ASSERT_TRUE(mcu_got(GET_CHANNEL_SCAN_CMD, from, &f));
    ASSERT_EQ(f.payload.size(), 72u);
    EXPECT_EQ((Bytes(f.payload.begin(), f.payload.begin() + 6)), (Bytes{1, 0, 10, 2, 0, 10}));
}

TEST_F(RxUart, DisplayReportFollowsLoginAndLink) {
    auto fac = group<qz_param_factory_info_t>(EM_FACTORY_DEV_PARAM_INFO);
    set_text(fac.szDevId, sizeof(fac.szDevId), "A0B1C2D3E4F5");
    put_group(EM_FACTORY_DEV_PARAM_INFO, fac);
    auto dbg = group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO);
    dbg.nLostFrameMode = 2;
    put_group(EM_DEBUG_PARAM_INFO, dbg);
    auto ssid = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    set_text(ssid.szSSID, sizeof(ssid.szSSID), "ZEZ_7654321");
    put_group(EM_SSID_PARAM_INFO, ssid);

    // Nothing linked: no slot, no name, no channel.
    auto report = [](std::initializer_list<QZ_U8> head, const std::string& name, QZ_U8 br0) {
        Bytes b(head);
        Bytes id = field("A0B1C2D3E4F5", 16);
        Bytes n = field(name, 32);
        b.insert(b.end(), id.begin(), id.end());
        b.insert(b.end(), n.begin(), n.end());
        b.push_back(br0);
        return b;
    };
    Bytes want = report({0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, "", 0);
    EXPECT_EQ(report_showing(want), want);

    // The radio link up (channel 149, the eleventh stored), the transmitter
    // linked in slot 1, logged in, its input at mode 57, br0 up.
    radio_link_up();
    QZ_S32 level = 0;
    QZ_U32 len = sizeof(level);
    ASSERT_EQ(qz_netcfg_ctrl(EM_NETCFG_GET_SIGNAL_LEVEL, &level, &len), 0);
    QZ_U8 bars = 0;
    qz_wifi_signal_level(level, &bars);
    ASSERT_GE(bars, 1);
    // Logged out, a linked radio still shows no channel and no name.
    set_linked(1, 1);
    qz_sysmngnet_set_hdmistatus(1);
    qz_sysmnguart_set_vimode(57);
    qz_uart_mng_set_br0status(1);
    want = report({0, 0, 57, 0, 0, 0, 0, 2, 0, 2}, "", 1);
    EXPECT_EQ(report_showing(want), want);
    qz_uart_mng_set_loginstatus(1);
    want = report({2, 0, 57, 0, 11, bars, 0, 2, 0, 2}, "7654321", 1);
    EXPECT_EQ(report_showing(want), want);

    // The link drops: the slot number stays once it was shown.
    set_linked(0, 1);
    qz_uart_mng_set_loginstatus(0);
    want = report({0, 0, 0, 0, 0, 0, 0, 2, 0, 2}, "", 1);
    EXPECT_EQ(report_showing(want), want);
    qz_sysmngnet_set_hdmistatus(0);
}

TEST_F(RxUart, PcPairingStoresTheOneEntryAndItsName) {
    plug_pctool();
    const std::string files = param_files();
    struct Row {
        const char* name;
        Bytes payload;
    } refused[] = {
        {"47 bytes", pairing("AABBCCDDEE01", "Studio-Link-C", 47)},
        {"no id", pairing("", "Studio-Link-C")},
        {"id without terminator", pairing("AABBCCDDEE01AABB", "Studio-Link-C")},
        {"id with a blank", pairing("AABB CCDDEE01", "Studio-Link-C")},
        {"name with a tab", pairing("AABBCCDDEE01", "Studio\tLink")},
        {"name too short", pairing("AABBCCDDEE01", "")},
        {"name without terminator", pairing("AABBCCDDEE01", std::string(32, 'N'))},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(pctool->request(PC_PAIR_CMD, r.payload), "answer 62 00");
    }
    EXPECT_EQ(param_files(), files);

    const size_t from = pctool->received().size();
    EXPECT_EQ(pctool->request(PC_PAIR_CMD, pairing("AABBCCDDEE01", "Studio-Link-C")), "answer 62 01");
    auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
    EXPECT_EQ(rel.nConnectMode, 1);
    EXPECT_EQ(rel.nConnectCount, 1);
    EXPECT_STREQ(rel.stConnectInfo[0].szDevId, "AABBCCDDEE01");
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID, "Studio-Link-C");
    EXPECT_TRUE(eventually([&] { return radio->ssid() == "Studio-Link-C"; }, 3000));
    // The module's confirmation of the name goes to the PC tool's port as
    // a second PC_PAIR_CMD.
    qz::sim::PeerFrame f;
    ASSERT_TRUE(pctool->wait_command(PC_PAIR_CMD, from + 1, scaled(3000), &f));
    EXPECT_EQ(f.payload, Bytes{1});
}
