// The UART service over pty lines with the simulated MCU, FPGA and PC tool
// at the role's device paths: reassembly of real reads, the idle bound,
// sending limits, golden frames on the wire, raw FPGA chunks and a PC tool
// that comes and goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fpga/fpga_sim.h"
#include "mcu/mcu_sim.h"
#include "pctool/pctool_sim.h"
#include "support/emulation.h"
#include "support/temp_root.h"
#include "sys/uart/qz_uart_service.h"

using qz::sim::Bytes;

namespace {

const int kWaitMs = 5000 * qz::test::time_scale();

struct Got {
    QZ_U8 type;
    int cmd;
    Bytes payload;
    bool operator==(const Got&) const = default;
};

// The owner: records every delivery and answers each PC-tool request with
// one byte 1, as the command handlers do.
class Owner {
public:
    static int callback(QZ_U8 type, QZ_UART_CMD_T cmd, const QZ_U8* data, QZ_U32 len, void* user) {
        auto* self = static_cast<Owner*>(user);
        {
            std::lock_guard<std::mutex> lk(self->m_);
            self->got_.push_back({type, cmd, Bytes(data, data + len)});
        }
        self->cv_.notify_all();
        if (type == TYPE_UART_USB2PC) {
            const QZ_U8 one = 1;
            qz_uart_srv_notify(type, cmd, &one, 1);
        }
        return 0;
    }
    bool wait(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return got_.size() >= n; });
    }
    std::vector<Got> got() {
        std::lock_guard<std::mutex> lk(m_);
        return got_;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        got_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Got> got_;
};

#if QZ_BUILD_TX
const auto kRole = qz::sim::McuSim::Role::Tx;
#else
const auto kRole = qz::sim::McuSim::Role::Rx;
#endif

class UartServicePty : public qz::test::RootTest {
protected:
    void SetUp() override {
        mcu = std::make_unique<qz::sim::McuSim>(kRole);
        ASSERT_EQ(mcu->plug(), 0);
#if QZ_BUILD_TX
        fpga = std::make_unique<qz::sim::FpgaSim>();
        fpga->set_period(0);
        ASSERT_EQ(fpga->start(), 0);
#endif
        pctool = std::make_unique<qz::sim::PcToolSim>();
        // Static lines are opened by init: the peers are there before it.
        ASSERT_EQ(qz_uart_srv_init(), 0);
        ASSERT_EQ(qz_uart_srv_register_callback(Owner::callback, &owner), 0);
        ASSERT_TRUE(mcu->wait_configured(kWaitMs));
    }
    void TearDown() override {
        qz_uart_srv_stop();
        qz_uart_srv_uninit();
        pctool.reset();
        fpga.reset();
        mcu.reset();
    }
    // The simulator logs a frame once its write is done, which can be after
    // the unit has it.
    bool logged(const char* peer, const std::string& line) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (root.read(std::string("/var/") + peer + ".log").find(line + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    Owner owner;
    std::unique_ptr<qz::sim::McuSim> mcu;
    std::unique_ptr<qz::sim::FpgaSim> fpga;
    std::unique_ptr<qz::sim::PcToolSim> pctool;
};

}  // namespace

TEST_F(UartServicePty, BackToBackFramesArriveWholeAndInOrder) {
    ASSERT_EQ(qz_uart_srv_start(), 0);
    Bytes stream;
    std::vector<Got> want;
    for (int i = 0; stream.size() < 3000; ++i) {
        Bytes p(static_cast<size_t>(i % 40), static_cast<QZ_U8>(i));
        const QZ_U8 cmd = static_cast<QZ_U8>(0x50 + i % 16);
        const Bytes f = qz::sim::peer_frame(cmd, p);
        stream.insert(stream.end(), f.begin(), f.end());
        want.push_back({TYPE_UART_MCU, cmd, p});
    }
    ASSERT_GT(mcu->send_raw(stream), 0);
    ASSERT_TRUE(owner.wait(want.size()));
    EXPECT_EQ(owner.got(), want);
}

TEST_F(UartServicePty, StalePartialFrameThenSilenceThenAGoodFrame) {
    ASSERT_EQ(qz_uart_srv_start(), 0);
    // Announces 5 payload bytes; one comes, then the line falls silent.
    ASSERT_GT(mcu->send_raw({0xAA, 0xDD, 0x54, 0x05, 0x00, 0x01}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_GT(mcu->send(0x54, {2}), 0);
    ASSERT_TRUE(owner.wait(1));
    EXPECT_EQ(owner.got(), (std::vector<Got>{{TYPE_UART_MCU, 0x54, {2}}}));
}

TEST_F(UartServicePty, SendingLimitsAndGoldenFrames) {
    const QZ_U8 one = 1;
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_PIAR_STATUS_CMD, &one, 1), -1);
    ASSERT_EQ(qz_uart_srv_start(), 0);

    // The hardware-version question and the MCU's answer, byte for byte.
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_HARDWARE_VERSION, nullptr, 0), 6);
    ASSERT_TRUE(owner.wait(1));
    EXPECT_EQ(owner.got()[0], (Got{TYPE_UART_MCU, 0x61, {4}}));
    EXPECT_TRUE(logged("mcu", "in bb dd 61 00 00 07"));
    EXPECT_TRUE(logged("mcu", "out aa dd 61 01 00 04 13"));

    // The default configuration, acknowledged with an empty 80.
    const Bytes cfg(138, 0x11);
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_DEFAULT_CONFIG_CMD, cfg.data(), cfg.size()), 144);
    ASSERT_TRUE(owner.wait(2));
    EXPECT_EQ(owner.got()[1], (Got{TYPE_UART_MCU, 0x50, {}}));
    EXPECT_TRUE(logged("mcu", "out aa dd 50 00 00 27"));

    // The largest payload goes out whole; larger ones are refused before
    // anything is written (65537 would otherwise leave as a 1-byte frame).
    const Bytes big(2042, 0x42);
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_CHANNEL_LIST_CMD, big.data(), 2042), 2048);
    const Bytes huge(65537, 0x43);
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_CHANNEL_LIST_CMD, huge.data(), 2043), -1);
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_CHANNEL_LIST_CMD, huge.data(), 65537), -1);
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_PIAR_STATUS_CMD, &one, 1), 7);
    ASSERT_TRUE(mcu->wait_received(4, kWaitMs));
    auto rx = mcu->received();
    ASSERT_EQ(rx.size(), 4u);
    EXPECT_EQ(rx[2].cmd, 0x5B);
    EXPECT_EQ(rx[2].payload, big);
    EXPECT_EQ(rx[3].cmd, 0x53);
    EXPECT_EQ(rx[3].payload, Bytes{1});
    Bytes last;
    ASSERT_TRUE(mcu->last_payload(0x50, &last));
    EXPECT_EQ(last, cfg);
}

#if QZ_BUILD_TX
TEST_F(UartServicePty, FpgaChunksComeThroughRaw) {
    ASSERT_TRUE(fpga->wait_configured(kWaitMs));
    ASSERT_EQ(qz_uart_srv_start(), 0);
    root.write("/var/hdmi_input", "width=1920\nheight=1080\nfps=60\ninterlace=0\npresent=1\n");
    ASSERT_EQ(fpga->send_round(), 0);
    ASSERT_TRUE(owner.wait(1));
    fpga->pairs = true;
    ASSERT_EQ(fpga->send_round(), 0);
    ASSERT_TRUE(owner.wait(2));
    const Bytes rec = {0x55, 0xAA, 0x00, 0x07, 0x07, 0x80, 0x04, 0x38, 0x3C, 0x00, 0x01, 0x00, 0xDA};
    Bytes two = rec;
    two.insert(two.end(), rec.begin(), rec.end());
    EXPECT_EQ(owner.got(), (std::vector<Got>{{TYPE_UART_FPGA, 0, rec}, {TYPE_UART_FPGA, 0, two}}));
}
#endif

TEST_F(UartServicePty, PcToolPlugsGetsAnAnswerUnplugsAndPlugsAgain) {
    ASSERT_EQ(qz_uart_srv_start(), 0);
    std::vector<std::string> out;
    pctool->set_output([&](const std::string& l) { out.push_back(l); });
    ASSERT_EQ(pctool->step({"plug"}), 0);
    ASSERT_EQ(pctool->step({"request", "0x50"}), 0);
    ASSERT_EQ(pctool->step({"unplug"}), 0);
    // Gone: the unit closes the adapter's port.
    const QZ_U8 one = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (qz_uart_srv_notify(TYPE_UART_USB2PC, PC_PAIR_CMD, &one, 1) >= 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_USB2PC, PC_PAIR_CMD, &one, 1), -1);
    ASSERT_EQ(pctool->step({"plug"}), 0);
    ASSERT_EQ(pctool->step({"request", "0x64", "01"}), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"plugged", "answer 50 01", "plugged", "answer 64 01"}));
    EXPECT_EQ(owner.got(), (std::vector<Got>{{TYPE_UART_USB2PC, 0x50, {}}, {TYPE_UART_USB2PC, 0x64, {1}}}));
}
