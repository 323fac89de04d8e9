// Start and stop of the UART command manager and its reporters: the
// default configuration until the MCU acknowledges it, then the display
// information (golden bytes, signal levels, the channel position and the
// radio moved back into the list), and the FPGA reader over its real line,
// whole, byte by byte, two records a write and with garbage between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "hdmi_input/hdmi_input.h"
#include "sys/input/qz_input_detect.h"
#include "support/log_capture.h"
#include "sysmanager/uart/uart_records.h"
#include "uart_mng_fixture.h"
#if QZ_BUILD_TX
#include "sysmanager/net/sysmng_rxslot.h"
#endif

using namespace uart_test;
using sysmng_test::eventually;
using sysmng_test::group;
using sysmng_test::put_group;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new sysmng_test::NetnsEnvironment);

Bytes text_field(const std::string& text, size_t size) {
    Bytes b(size, 0);
    memcpy(b.data(), text.data(), std::min(text.size(), size));
    return b;
}

// The default configuration this unit sends: language 1, scene mode 0,
// the factory id, "hardid&version", the factory channel list.
Bytes default_config() {
    Bytes b = {1, 0};
    for (const Bytes& f : {text_field(QZ_PARAM_DEF_DEVID, 16),
                           text_field(std::string("H120&") + (sysmng_test::kTx ? "v1.0.0.0" : "v0.0.0.1"), 16),
                           text_field("US", 4)})
        b.insert(b.end(), f.begin(), f.end());
    const QZ_U32 chs[] = {13, 36, 44, 52, 60, 104, 108, 116, 124, 132, 140, 149, 157, 165};
    for (QZ_U32 c : chs)
        for (int i = 0; i < 4; i++) b.push_back(static_cast<QZ_U8>(c >> (8 * i)));
    b.resize(138, 0);
    return b;
}

// The unit as specified: reports once a second, the register writes and
// their pause; the MCU acknowledges the third default configuration.
class Start : public UartUnit {
protected:
    void before_start() override {
        qz_sysmnguart_set_timing(0, 0, 0);
        mcu->set_ack80_after(2);
    }
};

}  // namespace

TEST(SignalLevel, Thresholds) {
    const struct {
        int rssi;
        QZ_U8 level;
    } rows[] = {{-20, 4}, {-34, 4}, {-35, 3}, {-54, 3}, {-55, 2}, {-69, 2}, {-70, 1}, {-100, 1}};
    for (auto& r : rows) {
        QZ_U8 level = 0;
        EXPECT_EQ(qz_wifi_signal_level(r.rssi, &level), 0);
        EXPECT_EQ(level, r.level) << r.rssi;
    }
    EXPECT_EQ(qz_wifi_signal_level(-40, nullptr), -1);
}

TEST_F(Start, DefaultConfigurationUntilAcknowledgedThenTheDisplay) {
    std::vector<qz::sim::PeerFrame> got;
    ASSERT_TRUE(eventually([&] { return mcu->received().size() >= 4; }, 6000));
    got = mcu->received();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].cmd, SET_DEFAULT_CONFIG_CMD) << i;
        EXPECT_EQ(got[i].payload, default_config()) << i;
    }
    // After the acknowledgement: the hardware version is asked for.
    EXPECT_EQ(got[3].cmd, SET_HARDWARE_VERSION);
    EXPECT_TRUE(got[3].payload.empty());
#if QZ_BUILD_TX
    qz::sim::PeerFrame disp;
    ASSERT_TRUE(mcu_got(REPORT_DISPLAY_INFO_CMD, 4, &disp));
    EXPECT_EQ(disp.payload.size(), 59u);
#endif
    // The pins are routed before the lines are used.
    const std::string calls = root.calls();
    for (const char* reg : {"0x120F00F8", "0x120F00FC", "0x120F0100", "0x120F0104"})
        EXPECT_NE(calls.find(std::string("himm ") + reg + " 0x01"), std::string::npos) << reg;

    qz::test::LogCapture log("sys.sysmng_uart");
    EXPECT_EQ(qz_sysmnguart_init(nullptr), -1);
    EXPECT_EQ(log.count("already inited!"), 1);
    // The reporters are woken, not waited for: with a minute between
    // rounds, a reporter left to its wait would hold the stop that long.
    // Past one round of each they are inside the long wait.
    qz_sysmnguart_set_timing(0, 60000, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_sysmnguart_uninit(), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(qz_sysmnguart_uninit(), -1);
    EXPECT_EQ(log.count("already uninited!!!"), 1);
}

#if QZ_BUILD_TX

namespace {

int g_tag[2];
qz_net_session_t* fake_rx(int i) { return reinterpret_cast<qz_net_session_t*>(&g_tag[i]); }

class Display : public UartUnit {
protected:
    void SetUp() override {
        UartUnit::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        settle();
    }
    void TearDown() override {
        qz_sysmngnet_del_connect(qz_sysmngnet_record(), fake_rx(1), nullptr);
        qz_sysmnguart_set_usbstatus(0);
        qz_sysmnguart_set_vimode(0);
        qz_sysmngnet_set_hdmistatus(0);
        UartUnit::TearDown();
    }
    // A report made after everything before this call: the second one
    // from now (one may have been under way).
    Bytes next_report() {
        const size_t from = mcu->received().size();
        qz::sim::PeerFrame f;
        if (!mcu_got(REPORT_DISPLAY_INFO_CMD, from, &f)) return {};
        if (!mcu_got(REPORT_DISPLAY_INFO_CMD, from + 1, &f)) return {};
        return f.payload;
    }
};

}  // namespace

TEST_F(Display, ReportGoldenBytes) {
    qz_sysmngnet_set_hdmistatus(1);
    qz_sysmnguart_set_vimode(40);
    qz_sysmnguart_set_usbstatus(1);
    ASSERT_EQ(qz_sysmngnet_add_connect(qz_sysmngnet_record(), fake_rx(1), 1, "192.168.218.21", "RXB"), 1);
    {
        std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
        qz_sysmngnet_record()->tx_mng.wifiSignal[1] = -50;
    }
    // Slot 1 linked at level 3; 1080p60 with a signal; channel 149 is the
    // eleventh of the list; scene mode 0; the stick; the network name
    // behind "ZEZ_".
    Bytes want = {0, 2, 40, 0, 11, 0, 3, 0, 1, 0};
    for (const Bytes& f : {text_field(QZ_PARAM_DEF_DEVID, 16), text_field("7654321", 32)})
        want.insert(want.end(), f.begin(), f.end());
    want.push_back(0);
    EXPECT_EQ(next_report(), want);

    // A name of four characters or fewer shows nothing.
    auto ssid = group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
    snprintf(ssid.szSSID, sizeof(ssid.szSSID), "ZEZ_");
    put_group(EM_SSID_PARAM_INFO, ssid);
    qz_sysmngnet_set_hdmistatus(0);
    Bytes r = next_report();
    ASSERT_EQ(r.size(), 59u);
    EXPECT_EQ(r[2], 0);  // no signal: no resolution
    EXPECT_EQ(Bytes(r.begin() + 26, r.begin() + 58), Bytes(32, 0));
}

TEST_F(Display, RadioChannelOutsideTheListIsMovedToTheFirst) {
    radio->set_channel(13);
    EXPECT_TRUE(eventually([&] { return radio->channel() == 36; }, 5000));
    EXPECT_TRUE(eventually([&] { Bytes r = next_report(); return r.size() == 59 && r[4] == 1; }, 5000));

    // Without a usable list the position is 0 and the radio stays where it is.
    auto list = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    list.nChannelNum = 0;
    put_group(EM_CHANNEL_PARAM_INFO, list);
    radio->set_channel(13);
    EXPECT_TRUE(eventually([&] { Bytes r = next_report(); return r.size() == 59 && r[4] == 0; }, 5000));
    for (int i = 0; i < 3; i++) next_report();
    EXPECT_EQ(radio->channel(), 13u);
}

namespace {

std::atomic<QZ_U64> g_now{5000};
QZ_U64 test_now() { return g_now.load(); }

class Fpga : public UartUnit {
protected:
    void before_start() override {
        qz_hdmi_input_t in{1920, 1080, 60, 0, 1, 0};
        qz_hdmi_input_write(&in);
        qz_sysmnguart_set_clock(test_now);
    }
    void TearDown() override {
        UartUnit::TearDown();
        qz_sysmnguart_set_clock(nullptr);
    }
    QZ_U32 records() {
        qz_fpga_info_t i;
        QZ_U8 s = 0;
        QZ_U32 n = 0;
        qz_fpga_get_info(&i, &s, &n);
        return n;
    }
    qz_fpga_info_t info() {
        qz_fpga_info_t i{};
        QZ_U8 s = 0;
        qz_fpga_get_info(&i, &s);
        return i;
    }
    // One round of the FPGA; waits until the unit has read its records.
    void round() {
        const QZ_U32 before = records();
        const QZ_U32 per = fpga->pairs ? 2 : 1;
        ASSERT_EQ(fpga->send_round(), 0);
        ASSERT_TRUE(eventually([&] { return records() >= before + per; }, 3000));
    }
};

}  // namespace

TEST_F(Fpga, RecordsWholeSplitJoinedOrAmongGarbage) {
    struct Variant {
        const char* name;
        bool bytewise, pairs, garbage;
    } variants[] = {
        {"whole records", false, false, false},
        {"byte by byte", true, false, false},
        {"26-byte writes", false, true, false},
        {"garbage between", false, false, true},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        // A fresh start: nothing taken yet.
        qz_sysmnguart_uninit();
        ASSERT_EQ(qz_sysmnguart_init(nullptr), 0);
        fpga->bytewise = v.bytewise;
        fpga->pairs = v.pairs;
        fpga->garbage = v.garbage;
        g_now += 100;

        // The format is taken with the third record.
        while (records() < 3) {
            EXPECT_EQ(info().u32Width, 0u) << records();
            round();
            g_now += 100;
        }
        EXPECT_EQ(info().u32Width, 1920u);
        EXPECT_EQ(info().u32Height, 1080u);
        EXPECT_EQ(info().u32Framerate, 60u);
        EXPECT_EQ(info().u32Status, 1u);
        // One odd record and one with a bad sum change nothing.
        fpga->odd = 1;
        round();
        fpga->badSums = 1;
        ASSERT_EQ(fpga->send_round(), 0);
        round();
        EXPECT_EQ(info().u32Height, 1080u);
        // Input detection has it from the reporter.
        qz_inputinfo_t in{};
        EXPECT_TRUE(eventually([&] { qz_input_get_inputinfo(&in); return in.s32Width == 1920; }, 3000));

        // 1.2 s without a record: no signal, the format kept.
        g_now += 1200;
        EXPECT_TRUE(eventually([&] { return info().u32Status == 0; }, 3000));
        EXPECT_EQ(info().u32Width, 1920u);
        qz_inputinfo_t none{};
        none.s32Width = -1;
        EXPECT_TRUE(eventually([&] { qz_inputinfo_t probe = none; qz_input_get_inputinfo(&probe); return probe.s32Width == -1; },
                               3000));
        fpga->bytewise = fpga->pairs = fpga->garbage = false;
    }
}

#endif  // QZ_BUILD_TX
