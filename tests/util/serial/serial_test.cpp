// Serial port over a pty pair: line settings, reads and writes with the line
// time-out, bytes pending and readiness.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/temp_root.h"
#include "util/serial/pty_pair.h"
#include "util/serial/qz_serial.h"

using qz::test::PtyPair;

namespace {

class SerialTest : public qz::test::RootTest {
protected:
    void SetUp() override {
        pty.link(root.at("/dev/ttyS1"));
        port = qz_serialport_open("/dev/ttyS1");
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        qz_serialport_close(port);
        qz_serialport_set_vtime(QZ_SERIAL_VTIME_DEFAULT);
    }
    PtyPair pty;
    qz_serial_port_t* port = nullptr;
};

}  // namespace

TEST_F(SerialTest, OpenFlagsAndMissingDevice) {
    EXPECT_TRUE(fcntl(port->fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fcntl(port->fd, F_GETFL) & O_NONBLOCK, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qz_serialport_open("/dev/ttyS9"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SerialPort_Open"), std::string::npos);
    EXPECT_EQ(qz_serialport_open(nullptr), nullptr);
    EXPECT_EQ(qz_serialport_close(nullptr), -1);
}

TEST_F(SerialTest, SetconfTable) {
    struct Row {
        QZ_U32 speed;
        QZ_U8 data, stop;
        int parity;
        int result;
        const char* err;
    } rows[] = {
        {115200, 8, 1, 'N', 0, ""},
        // A pty refuses some data sizes on its own; 8 bits is what the
        // units use.
        {9600, 8, 2, 'e', 0, ""},
        {230400, 8, 1, 'O', 0, ""},
        {1200, 8, 1, 's', 0, ""},
        {128000, 8, 1, 'N', -1, ""},
        {115200, 8, 1, 'x', -1, "Unsupported parity\n"},
        {115200, 9, 1, 'N', -1, "Unsupported data size\n"},
        {115200, 8, 3, 'N', -1, "Unsupported stop bits\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.speed) + " " + std::to_string(r.data) + char(r.parity) + std::to_string(r.stop));
        testing::internal::CaptureStderr();
        EXPECT_EQ(qz_serialport_setconf(port, r.speed, r.data, r.stop, r.parity), r.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (*r.err) {
            EXPECT_NE(err.find(r.err), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.empty(), r.result == 0) << err;
        }
    }
    EXPECT_EQ(qz_serialport_setconf(nullptr, 115200, 8, 1, 'N'), -1);
}

TEST_F(SerialTest, SetconfAppliesLine) {
    qz_serialport_set_vtime(7);
    ASSERT_EQ(qz_serialport_setconf(port, 57600, 8, 2, 'O'), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(port->fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B57600);
    EXPECT_EQ(cfgetospeed(&t), B57600);
    // A pty keeps its own 8-bit, no-parity framing; the rest is stored.
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(t.c_cc[VTIME], 7);
    EXPECT_EQ(t.c_cc[VMIN], 0);

    qz_serialport_set_vtime(QZ_SERIAL_VTIME_DEFAULT);
    ASSERT_EQ(qz_serialport_setconf(port, 115200, 8, 1, 'S'), 0);
    ASSERT_EQ(tcgetattr(port->fd, &t), 0);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_EQ(t.c_cc[VTIME], 150);
}

TEST_F(SerialTest, ReadWriteAndPending) {
    qz_serialport_set_vtime(2);
    ASSERT_EQ(qz_serialport_setconf(port, 115200, 8, 1, 'N'), 0);
    char buf[32] = {};

    // Need 0: the first successful read ends the call.
    pty.send("hello");
    ASSERT_TRUE(qz::test::wait_until([&] { return qz_serialport_readbuflen(port) == 5; }, 2000));
    EXPECT_EQ(qz_serialport_read(port, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Need larger than the buffer: the buffer is filled.
    pty.send("0123456789");
    EXPECT_EQ(qz_serialport_read(port, buf, 4, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(qz_serialport_read(port, buf, sizeof(buf), 6), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");

    // Four bytes, then silence: the line time-out returns what came.
    pty.send("abcd");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_serialport_read(port, buf, sizeof(buf), 10), 4);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 150);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    EXPECT_EQ(qz_serialport_write(port, "frame", 5, 0), 5);
    EXPECT_EQ(qz_serialport_write(port, "xyz", 3, 9), 3);
    EXPECT_EQ(pty.receive(8, 2000), "framexyz");

    EXPECT_EQ(qz_serialport_read(nullptr, buf, 4, 4), -1);
    EXPECT_EQ(qz_serialport_read(port, nullptr, 4, 4), -1);
    EXPECT_EQ(qz_serialport_write(nullptr, buf, 4, 4), -1);
    EXPECT_EQ(qz_serialport_write(port, nullptr, 4, 4), -1);
    EXPECT_EQ(qz_serialport_readbuflen(nullptr), -1);
}

TEST_F(SerialTest, LineGoneAway) {
    ASSERT_EQ(qz_serialport_setconf(port, 115200, 8, 1, 'N'), 0);
    // A hung-up line keeps reporting itself readable with nothing to read:
    // a reader that only looks at the pending count spins on it.
    pty.close_master();
    qz_serial_port_t* ports[1] = {port};
    int flag = 0;
    EXPECT_EQ(qz_serialport_select(ports, 1, EM_SELECT_READ, 1000, &flag), port);
    EXPECT_EQ(flag, EM_SELECT_READ);
    EXPECT_LE(qz_serialport_readbuflen(port), 0);
    char buf[4];
    EXPECT_LE(qz_serialport_read(port, buf, sizeof(buf), 1), 0);

    // A line whose far end is closed fails with EIO, and the caller still
    // sees that errno after the failure is logged.
    PtyPair other;
    other.close_slave();
    qz_serial_port_t far{other.master()};
    errno = 0;
    EXPECT_EQ(qz_serialport_read(&far, buf, sizeof(buf), 1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(SerialTest, Select) {
    PtyPair second;
    second.link(root.at("/dev/ttyS2"));
    qz_serial_port_t* other = qz_serialport_open("/dev/ttyS2");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(qz_serialport_setconf(port, 115200, 8, 1, 'N'), 0);
    ASSERT_EQ(qz_serialport_setconf(other, 115200, 8, 1, 'N'), 0);
    qz_serial_port_t* ports[2] = {port, other};
    int flag = 0;

    EXPECT_EQ(qz_serialport_select(ports, 2, EM_SELECT_READ, 50, &flag), nullptr);
    second.send("x");
    EXPECT_EQ(qz_serialport_select(ports, 2, EM_SELECT_READ, 1000, &flag), other);
    EXPECT_EQ(flag, EM_SELECT_READ);
    // Read is tested before write, and ports in array order.
    flag = 0;
    EXPECT_EQ(qz_serialport_select(ports, 2, EM_SELECT_READ | EM_SELECT_WRITE, 1000, &flag), port);
    EXPECT_EQ(flag, EM_SELECT_WRITE);
    EXPECT_EQ(qz_serialport_select(ports, 2, EM_SELECT_READ, 1000, nullptr), other);
    EXPECT_EQ(qz_serialport_select(nullptr, 2, EM_SELECT_READ, 10, &flag), nullptr);

    // A descriptor beyond what select could watch.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur > 1500) {
        qz_serial_port_t high{dup2(other->fd, 1500)};
        ASSERT_EQ(high.fd, 1500);
        qz_serial_port_t* hp[1] = {&high};
        flag = 0;
        EXPECT_EQ(qz_serialport_select(hp, 1, EM_SELECT_READ, 1000, &flag), &high);
        EXPECT_EQ(flag, EM_SELECT_READ);
        close(high.fd);
    }
    qz_serialport_close(other);
}
