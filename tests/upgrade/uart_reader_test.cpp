// The upgrade service's MCU line over a pty, the MCU simulator at its far
// end: what one receive takes out of the byte stream, and how a send that
// waits for its answer counts other frames.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mcu/mcu_sim.h"
#include "support/emulation.h"
#include "support/log_capture.h"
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

TEST_F(UartReader, ReadErrorMidFrameWaitsOutTheTimeOut) {
    // A line of the test's own, whose far end hangs up once the unit holds
    // the first bytes of a frame: with the tag alone the call ends at once;
    // with the header held (payload or check byte missing) it waits out its
    // time-out.
    const Bytes frame = peer_frame(0xA3, Bytes(8, 0x55));
    struct Row {
        const char* what;
        size_t held;
        bool waits;
    } rows[] = {
        {"tag only", 2, false},
        {"header and part of the payload", 9, true},
        {"all but the check byte", frame.size() - 1, true},
    };
    const QZ_U32 timeoutMs = 400 * time_scale();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        const std::string link = root.at("/dev/ttyHUP");
        std::filesystem::remove(link);
        ASSERT_EQ(symlink(ttyname(slave), link.c_str()), 0);
        qz_upgrade_uart_t* line = qz_upgrade_uart_open("/dev/ttyHUP");
        ASSERT_NE(line, nullptr);

        LogCapture log("upgrade.uart", true);
        // The bytes wait on the line before the call starts, and the call
        // has taken them before the hang-up, which would flush them.
        ASSERT_EQ(write(master, frame.data(), r.held), static_cast<ssize_t>(r.held));
        auto queued_until = [&](auto done) {
            int queued = -1;
            for (int i = 0; i < 1000 * time_scale(); ++i) {
                if (ioctl(slave, FIONREAD, &queued) != 0) return false;
                if (done(queued)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return false;
        };
        ASSERT_TRUE(queued_until([&](int q) { return q == static_cast<int>(r.held); }));
        QZ_U8* got = reinterpret_cast<QZ_U8*>(1);
        QZ_U64 took = 0;
        std::thread reader([&] {
            QZ_U8 buf[64], cmd;
            QZ_U16 len;
            const QZ_U64 t0 = qz_gettimeofsystem();
            got = qz_upgrade_uart_recv(line, buf, sizeof(buf), &cmd, &len, timeoutMs);
            took = qz_gettimeofsystem() - t0;
        });
        EXPECT_TRUE(queued_until([](int q) { return q == 0; }));
        close(master);
        close(slave);
        reader.join();
        EXPECT_EQ(got, nullptr);
        if (r.waits) {
            EXPECT_GE(took, timeoutMs);
            EXPECT_GE(log.count("serial read failure"), 1);
            EXPECT_EQ(log.count("exit upgrade"), 0);
            EXPECT_EQ(log.count("recv time out!!!"), 1);
        } else {
            EXPECT_EQ(log.count("serial read failure, exit upgrade!"), 1);
            EXPECT_EQ(log.count("recv time out!!!"), 0);
        }
        qz_upgrade_uart_close(line);
    }
}
