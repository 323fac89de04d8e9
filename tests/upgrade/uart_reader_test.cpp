// The upgrade service's MCU line over a pty, the MCU simulator at its far
// end: what one receive takes out of the byte stream, and how a send that
// waits for its answer counts other frames.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mcu/mcu_sim.h"
#include "support/emulation.h"
#include "support/temp_root.h"
#include "upgrade/qz_upgrade_uart.h"
#include "util/misc/qz_time.h"

using namespace qz::test;
using qz::sim::Bytes;
using qz::sim::peer_frame;

namespace {

class UartReader : public RootTest {
public:
    void SetUp() override {
        ASSERT_EQ(mcu_.plug(), 0);
        uart_ = qz_upgrade_uart_open("/dev/ttyAMA2");
        ASSERT_NE(uart_, nullptr);
        ASSERT_TRUE(mcu_.wait_configured(3000));
    }
    void TearDown() override {
        if (uart_) qz_upgrade_uart_close(uart_);
    }
    qz::sim::McuSim mcu_{qz::sim::McuSim::Role::Tx};
    qz_upgrade_uart_t* uart_ = nullptr;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Got {
    bool ok;
    int cmd = 0;
    Bytes payload = {};
};

}  // namespace

TEST_F(UartReader, FramesTakenFromTheStream) {
    const Bytes a1 = peer_frame(0xA1, {0x01});
    const Bytes a6 = peer_frame(0xA6, {});
    Bytes badCheck = peer_frame(0xA3, {0x01});
    badCheck.back() ^= 0xFF;
    const Bytes big = peer_frame(0xA7, Bytes(40, 0x11));
    struct Row {
        const char* what;
        std::vector<Bytes> writes;  // 30 ms apart
        QZ_U32 room;
        std::vector<Got> expect;
    } rows[] = {
        {"one frame", {a1}, 64, {{true, 0xA1, {0x01}}}},
        {"empty payload", {a6}, 64, {{true, 0xA6, {}}}},
        {"noise with a lone tag byte first", {cat({{0x00, 0x13, 0xAA, 0x37, 0xDD, 0xFE}, a1})}, 64, {{true, 0xA1, {0x01}}}},
        {"split over two writes", {Bytes(a1.begin(), a1.begin() + 3), Bytes(a1.begin() + 3, a1.end())}, 64,
         {{true, 0xA1, {0x01}}}},
        {"two frames in one write", {cat({a1, a6})}, 64, {{true, 0xA1, {0x01}}, {true, 0xA6, {}}}},
        {"wrong check byte accepted", {badCheck}, 64, {{true, 0xA3, {0x01}}}},
        {"length 65535 skipped, then a frame", {cat({{0xAA, 0xDD, 0xA3, 0xFF, 0xFF}, a1})}, 64,
         {{false}, {true, 0xA1, {0x01}}}},
        {"payload larger than the room skipped, then a frame", {cat({big, a1})}, 16, {{false}, {true, 0xA1, {0x01}}}},
        {"nothing", {}, 64, {{false}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::thread writer([&] {
            for (const Bytes& w : r.writes) {
                mcu_.send_raw(w);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
        for (const Got& e : r.expect) {
            QZ_U8 buf[64];
            QZ_U8 cmd = 0;
            QZ_U16 len = 0;
            QZ_U8* p = qz_upgrade_uart_recv(uart_, buf, r.room, &cmd, &len, 500 * time_scale());
            ASSERT_EQ(p != nullptr, e.ok);
            if (!e.ok) continue;
            EXPECT_EQ(p, buf);
            EXPECT_EQ(cmd, e.cmd);
            EXPECT_EQ(Bytes(buf, buf + len), e.payload);
        }
        writer.join();
    }
    // A bounded wait: a silent line ends the call after its time-out.
    QZ_U8 buf[64], cmd;
    QZ_U16 len;
    const QZ_U64 t0 = qz_gettimeofsystem();
    EXPECT_EQ(qz_upgrade_uart_recv(uart_, buf, sizeof(buf), &cmd, &len, 300), nullptr);
    EXPECT_GE(qz_gettimeofsystem() - t0, 300u);
}

TEST_F(UartReader, SendAndWaitSpendsAnAttemptOnEachOtherFrame) {
    // The MCU answers 0x99 after `stray` frames of another command.
    std::atomic<int> stray{0};
    mcu_.add_handler(0x99, [&](qz::sim::McuSim& m, const qz::sim::PeerFrame&) {
        for (int i = 0; i < stray; ++i) m.send(0x5D, {0x42});
        m.send(0x99, {0x07, 0x08});
    });
    for (int n : {0, 6, 7}) {
        SCOPED_TRACE(n);
        stray = n;
        QZ_U8 reply[8];
        QZ_U32 len = sizeof(reply);
        const int r = qz_upgrade_uart_sndrcv(uart_, 0x99, 0x99, nullptr, 0, reply, &len, 500 * time_scale());
        if (n < QZ_UPGRADE_UART_TRIES) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(Bytes(reply, reply + len), (Bytes{0x07, 0x08}));
        } else {
            EXPECT_EQ(r, -1);
        }
        // What the last case left behind is not the next case's answer.
        QZ_U8 buf[64], cmd;
        QZ_U16 l;
        while (qz_upgrade_uart_recv(uart_, buf, sizeof(buf), &cmd, &l, 100) != nullptr) {
        }
    }
    // The frame the unit sent: tag 0xBB 0xDD, empty payload, XOR check.
    qz::sim::PeerFrame f;
    ASSERT_TRUE(mcu_.wait_command(0x99, 0, 1000, &f));
    EXPECT_TRUE(f.checkOk);
    // A reply longer than the caller's room is an error, not an overflow.
    stray = 0;
    QZ_U8 one[1];
    QZ_U32 len = sizeof(one);
    EXPECT_EQ(qz_upgrade_uart_sndrcv(uart_, 0x99, 0x99, nullptr, 0, one, &len, 500 * time_scale()), -1);
    EXPECT_EQ(len, 0u);
}
