// The MCU's commands against a running unit: menu commands over the line,
// settings into the store, short and bad payloads that change nothing, the
// scene-mode and encoder switches the media engine hears of, the channel
// positions, and the factory default and the password read-out.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "sys/pair/qz_pair.h"
#include "sys/uart/qz_uart_service.h"
#include "sysmanager/uart/sysmng_uart_mcu.h"
#include "sysmanager/uart/sysmng_uart_pc.h"
#include "uart_mng_fixture.h"
#if QZ_BUILD_TX
#include "sys/netcomm/netcomm_tx.h"
#include "sysmanager/net/sysmng_rxslot.h"
#endif

using namespace uart_test;
using sysmng_test::eventually;
using sysmng_test::group;
using sysmng_test::put_group;

namespace {

// The initializer does the work: it registers the environment before main runs the tests.
// GoogleTest owns the object, so nothing here deletes it.
[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new sysmng_test::NetnsEnvironment);

class Mcu : public UartUnit {
protected:
    void SetUp() override {
        UartUnit::SetUp();
        // A skip or fatal failure in the base only returns from the base's SetUp, so it is checked
        // again before settle() touches a unit that may not be up.
        if (IsSkipped() || HasFatalFailure()) return;
        settle();
    }
    // A command as the reader thread hands it on.
    void cmd(QZ_U8 c, const Bytes& payload) {
        // Calls the handler on the test's own thread, without the serial line, so a test can read
        // the store as soon as this returns. An empty payload goes in as a null pointer with
        // length 0.
        qz_uart_mng_srv(TYPE_UART_MCU, static_cast<QZ_UART_CMD_T>(c), payload.empty() ? nullptr : payload.data(),
                        static_cast<QZ_U32>(payload.size()), nullptr);
    }
};

#if QZ_BUILD_TX
int g_tag[2];
// Only the address counts: there is no session behind it, so it serves as a key to add and later
// remove a receiver. Valid for 0 and 1.
qz_net_session_t* fake_rx(int i) { return reinterpret_cast<qz_net_session_t*>(&g_tag[i]); }
#endif

}  // namespace

TEST_F(Mcu, MenuCommandsOverTheLine) {
    ASSERT_EQ(mcu->step({"language", "3"}), 0);
    // This command travels over the line and is handled on another thread, so the store is polled
    // instead of read once.
    EXPECT_TRUE(eventually([] { return group<qz_param_userinfo_t>(EM_USER_PARAM_INFO).nLanguage == 3; }, 3000));
    // Counted before the command, so that a pair status frame received earlier is not taken for
    // the answer.
    const size_t from = mcu->received().size();
    ASSERT_EQ(mcu->step({"pair"}), 0);
    qz::sim::PeerFrame f;
    ASSERT_TRUE(mcu_got(SET_PIAR_STATUS_CMD, from, &f));
    EXPECT_EQ(f.payload, Bytes{1});
    // Ends the pairing the menu command began, so it does not run on after the test.
    qz_set_pair_status(PAIR_STATUS_OFF);
}

TEST_F(Mcu, SettingsIntoTheStore) {
    quiet_mcu();
    cmd(SET_LANGUAGE_CMD, {5});
    EXPECT_EQ(group<qz_param_userinfo_t>(EM_USER_PARAM_INFO).nLanguage, 5);
    // The version keeps 11 characters and its terminator, nothing of an
    // older, longer text.
    auto ver = group<qz_param_versioninfo_t>(EM_VERSION_PARAM_INFO);
    // Fills the whole field, terminator included, so any byte the handler leaves behind shows up
    // as a Z in the full-width comparison below.
    memset(ver.szMcuVersion, 'Z', sizeof(ver.szMcuVersion));
    put_group(EM_VERSION_PARAM_INFO, ver);
    cmd(GET_VERSION_CMD, {'M', 'C', 'U', '-', '1', '.', '2', '.', '3', '4', '5', '6', '7', '8'});
    ver = group<qz_param_versioninfo_t>(EM_VERSION_PARAM_INFO);
    EXPECT_EQ(std::string(ver.szMcuVersion, sizeof(ver.szMcuVersion)), std::string("MCU-1.2.345\0", 12));
    // The text ends at the first zero byte, so the x after it is dropped. A control character such
    // as 0x01 is different: it gets the whole payload refused, as the bad payload rows show.
    cmd(GET_VERSION_CMD, {'V', '2', 0, 'x'});
    EXPECT_STREQ(group<qz_param_versioninfo_t>(EM_VERSION_PARAM_INFO).szMcuVersion, "V2");

    struct {
        QZ_U8 value;
        const char* text;
    } hw[] = {{0, "v1.0.0.1"}, {3, "v1.0.0.1"}, {4, "v1.0.0.2"}, {5, ""}};
    for (auto& r : hw) {
        cmd(SET_HARDWARE_VERSION, {r.value});
        EXPECT_STREQ(group<qz_param_versioninfo_t>(EM_VERSION_PARAM_INFO).szHardWareVersion, r.text) << int(r.value);
    }
    qz::test::LogCapture log("sys.sysmng_uart", true);
    cmd(SET_LOW_POWER_CMD, {0x2A});
    EXPECT_EQ(log.count("--- recv low power:2a"), 1);
}

TEST_F(Mcu, ShortOrBadPayloadsChangeNothing) {
    struct Row {
        QZ_U8 cmd;
        Bytes payload;
        const char* log;
    } rows[] = {
        {SET_CHANNEL_CMD, {}, "param error!"},
        {SET_CHANNEL_CMD, {0}, "param error!"},   // would read entry 255
        {SET_CHANNEL_CMD, {14}, "param error!"},  // 13 channels stored
        {SET_LANGUAGE_CMD, {}, "param error!"},
        {SET_LOW_POWER_CMD, {}, "param error!"},
        {GET_VERSION_CMD, {}, "param error!"},
        {GET_VERSION_CMD, {'v', 0x01}, "param error!"},
        {SET_HARDWARE_VERSION, {}, "param error!"},
#if QZ_BUILD_TX
        {SET_SCENE_MODE_CMD, {}, "param error!"},
        {SET_SCENE_MODE_CMD, {0}, "param error!"},
        {SET_SCENE_MODE_CMD, {4}, "param error!"},
        {SET_VENC_MODE_CMD, {}, "param error!"},
        {SET_VENC_MODE_CMD, {3}, "param error!"},
        {GET_CHANNEL_SCAN_CMD, {}, "illegal cmd: 59"},
        {SET_OSD_ONOFF_CMD, {1}, "illegal cmd: 5a"},
#else
        {SET_SCENE_MODE_CMD, {1}, "illegal cmd: 56"},
        {SET_VENC_MODE_CMD, {2}, "illegal cmd: 60"},
#endif
        {0x70, {1}, "illegal cmd: 70"},
    };
    const std::string files = param_files();
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << int(r.cmd) << " of " << r.payload.size());
        // A new capture for each row, since many rows expect the same text and the count of 1 must
        // belong to this command alone.
        qz::test::LogCapture log("sys.sysmng_uart", true);
        cmd(r.cmd, r.payload);
        EXPECT_EQ(log.count(r.log), 1) << log.text();
    }
    // Compared once after all rows, so a difference here means that some row stored something, not
    // which one.
    EXPECT_EQ(param_files(), files);
    EXPECT_TRUE(to_engine(VXR_IPC_SWITCH_VIDEOINFO).empty());
#if QZ_BUILD_TX
    EXPECT_EQ(qz_tx_get_SwitchChannelFlag(), 0u);
#endif
}

#if QZ_BUILD_TX
// The rows build on each other: each command starts from the scene mode and bit rate the row
// before it left. Mode 1 raises the bit rate to 12000 and mode 2 brings it back to 8000, while 2
// to 3 leaves it alone. With two receivers connected, mode 1 is still stored but the bit rate
// stays at 8000 and the engine is told nothing.
TEST_F(Mcu, SceneModeAndEncoderTypeSwitches) {
    auto scene = [] { return group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO).nLostFrameMode; };
    auto bitrate = [] { return group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO).astVideoParam[0].nBitRate; };
    struct Row {
        QZ_U8 mode;
        int receivers;
        Bytes sent;  // 145 payload; empty: none
        int bitrate;
    } rows[] = {
        {1, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 12000},  // into high bit stream
        {2, 0, {2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 8000},   // out of it
        {3, 0, {}, 8000},                                      // balance to low delay: nothing to switch
        {1, 2, {}, 8000},                                      // two receivers keep the bit rate
    };
    // Number of switch messages expected so far, and so the index of the next one. A stray message
    // from a row that should send none would take that index and fail the next payload comparison.
    size_t seen = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.mode));
        for (int i = 0; i < r.receivers; i++)
            qz_sysmngnet_add_connect(qz_sysmngnet_record(), fake_rx(i), i, "192.168.218.20", "RX");
        cmd(SET_SCENE_MODE_CMD, {r.mode});
        // Receivers exist only for their own row's command; left connected, they would hold the
        // bit rate in the checks that follow.
        for (int i = 0; i < r.receivers; i++) qz_sysmngnet_del_connect(qz_sysmngnet_record(), fake_rx(i), nullptr);
        EXPECT_EQ(scene(), r.mode);
        EXPECT_EQ(bitrate(), r.bitrate);
        if (!r.sent.empty()) {
            // Must be an ASSERT: the next line indexes the list at seen, which is out of range if
            // the message never came.
            ASSERT_TRUE(engine_got(VXR_IPC_SWITCH_VIDEOINFO, seen + 1));
            EXPECT_EQ(to_engine(VXR_IPC_SWITCH_VIDEOINFO)[seen].payload, r.sent);
            seen++;
        }
    }

    cmd(SET_VENC_MODE_CMD, {2});
    EXPECT_EQ(group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO).astVideoParam[0].emEncType, EM_PARAM_H265);
    ASSERT_TRUE(engine_got(VXR_IPC_SWITCH_VIDEOINFO, seen + 1));
    // Only byte 5 is set, to the new encoder type 2; the bytes that carried the scene switch
    // above, 0 and 9, stay zero.
    EXPECT_EQ(to_engine(VXR_IPC_SWITCH_VIDEOINFO)[seen].payload, (Bytes{0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}));
    qz::test::LogCapture log("sys.sysmng_uart", true);
    cmd(SET_VENC_MODE_CMD, {2});
    EXPECT_EQ(log.count("same emEncType!!!"), 1);
    // A message that must not come cannot be waited for, so the engine gets 50 ms in which a wrong
    // one would arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(to_engine(VXR_IPC_SWITCH_VIDEOINFO).size(), seen + 1);
}
#endif

TEST_F(Mcu, ChannelPositions) {
#if QZ_BUILD_RX
    // A station reports its channel only while linked.
    radio_link_up();
#endif
    // The module reports channel 149, the eleventh of the stored list.
    qz::test::LogCapture log("sys.sysmng_uart", true);
    // Positions count from 1: 11 picks the eleventh entry, 149, and 1 below picks the first, 36.
    // Choosing the channel already in use is only logged and does not raise the switch flag.
    cmd(SET_CHANNEL_CMD, {11});
    EXPECT_EQ(log.count("Set Wifi Channel is Same: 149"), 1);
#if QZ_BUILD_TX
    EXPECT_EQ(qz_tx_get_SwitchChannelFlag(), 0u);
#endif
    cmd(SET_CHANNEL_CMD, {1});
    EXPECT_EQ(log.count("Set Wifi Channel:1 , 36 successed!!!"), 1) << log.text();
#if QZ_BUILD_TX
    // Receivers are dropped once: they come back on the new channel.
    EXPECT_EQ(qz_tx_get_SwitchChannelFlag(), 1u);
    // Lowered by hand so that the raised flag does not carry over into later tests.
    qz_tx_set_SwitchChannelFlag(0);
    EXPECT_TRUE(eventually([&] { return radio->channel() == 36; }, 3000));
#endif
}

TEST_F(Mcu, FactoryDefaultAndPasswordReadOut) {
    auto dbg = group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO);
    dbg.nLostFrameMode = 3;
    put_group(EM_DEBUG_PARAM_INFO, dbg);
    auto user = group<qz_param_userinfo_t>(EM_USER_PARAM_INFO);
    user.nLanguage = 4;
    // Differs from the current language 4, so the 2 read after the reset shows that the language
    // returns to the stored default language.
    user.nDefLanguage = 2;
    put_group(EM_USER_PARAM_INFO, user);
    auto ssid = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    snprintf(ssid.szPassword, sizeof(ssid.szPassword), "Secret-77");
    put_group(EM_SSID_PARAM_INFO, ssid);

    qz::test::LogCapture log("", true);
    size_t from = mcu->received().size();
    cmd(GET_WIFI_PASSWD_CMD, {});
    qz::sim::PeerFrame f;
    ASSERT_TRUE(mcu_got(GET_WIFI_PASSWD_CMD, from, &f));
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "Secret-77");
    // The password goes to the MCU in clear text but must not appear in the captured log.
    EXPECT_EQ(log.count("Secret-77"), 0);

    from = mcu->received().size();
    cmd(SET_DEFAULT_CMD, {});
    ASSERT_TRUE(mcu_got(SET_DEFAULT_CMD, from, &f));
    EXPECT_EQ(f.payload, Bytes{2});
    EXPECT_EQ(group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO).nLostFrameMode, 2);
    EXPECT_EQ(group<qz_param_userinfo_t>(EM_USER_PARAM_INFO).nLanguage, 2);
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szPassword, QZ_PARAM_DEF_SSID_PASSWORD);
    // The reset also has to reach the radio, which takes the new password some time after the MCU
    // has its answer, hence the polling.
    EXPECT_TRUE(eventually([&] { return radio->password() == QZ_PARAM_DEF_SSID_PASSWORD; }, 3000));

    // Everything at its default already: nothing is stored, the answer
    // still comes.
    const std::string files = param_files();
    // Counted again, or the answer to the first reset, with the same command and payload, would
    // satisfy the wait below.
    from = mcu->received().size();
    cmd(SET_DEFAULT_CMD, {});
    ASSERT_TRUE(mcu_got(SET_DEFAULT_CMD, from, &f));
    EXPECT_EQ(f.payload, Bytes{2});
    EXPECT_EQ(param_files(), files);
}
