// UART port manager over pty pairs linked at the ports' device paths under
// the test root: delivery in bounded chunks, several busy ports, writes by
// type, hot-plug of USB serial adapters and lines that go away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.h"
#include "util/serial/pty_pair.h"
#include "util/uartmng/qz_uartmng.h"

using qz::test::PtyPair;
using qz::test::wait_until;

namespace {

enum { MCU = 0, PC = 1, USB2PC = 2, FPGA = 3 };

// Collects what the reader thread delivers for one port type.
class Sink {
public:
    static int callback(QZ_U8 type, QZ_U8* data, QZ_U32 len, void* user) {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lk(s->m_);
        s->types_.push_back(type);
        s->chunks_.push_back(len);
        s->data_.append(reinterpret_cast<char*>(data), len);
        s->cv_.notify_all();
        return 0;
    }
    // A consumer that takes its time, so the port it reads stays busy.
    static int slow_callback(QZ_U8 type, QZ_U8* data, QZ_U32 len, void* user) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return callback(type, data, len, user);
    }
    bool wait_for(size_t bytes, int ms) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return data_.size() >= bytes; });
    }
    std::string data() {
        std::lock_guard<std::mutex> lk(m_);
        return data_;
    }
    std::vector<QZ_U32> chunks() {
        std::lock_guard<std::mutex> lk(m_);
        return chunks_;
    }
    std::vector<QZ_U8> types() {
        std::lock_guard<std::mutex> lk(m_);
        return types_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string data_;
    std::vector<QZ_U32> chunks_;
    std::vector<QZ_U8> types_;
};

uart_mng_info_t row(const char* path, QZ_U8 type, QZ_U8 dynamic = 0) {
    return uart_mng_info_t{path, 115200, 8, 1, 'N', type, dynamic};
}

const uart_mng_info_t kEnd = {nullptr, 0, 0, 0, 0, 0, 0};

int notify(QZ_U8 type, const std::string& bytes) {
    return qz_uart_mng_notify(type, reinterpret_cast<const QZ_U8*>(bytes.data()), static_cast<QZ_U32>(bytes.size()));
}

class UartMngTest : public qz::test::RootTest {
protected:
    void TearDown() override {
        qz_uart_mng_stop();
        qz_uart_mng_uninit();
    }
    // Members, so they outlive the reader thread when a test ends early.
    Sink mcuSink, pcSink, sink;
};

}  // namespace

TEST_F(UartMngTest, Lifecycle) {
    const QZ_U8 b = 1;
    EXPECT_EQ(qz_uart_mng_register_callback(MCU, Sink::callback, nullptr), -1);
    EXPECT_EQ(qz_uart_mng_notify(MCU, &b, 1), -1);
    EXPECT_EQ(qz_uart_mng_start(), -1);
    EXPECT_EQ(qz_uart_mng_stop(), -1);
    EXPECT_EQ(qz_uart_mng_uninit(), -1);
    EXPECT_EQ(qz_uart_mng_init(nullptr), -1);

    // Five rows: only the first four are set up. None of the devices exists;
    // init does not fail because of a port.
    const uart_mng_info_t table[] = {row("/dev/ttyS1", MCU), row("/dev/ttyS2", PC),
                                     row("/dev/ttyUSB0", USB2PC, 1), row("/dev/ttyS3", FPGA),
                                     row("/dev/ttyS4", 9), kEnd};
    ASSERT_EQ(qz_uart_mng_init(table), 0);
    EXPECT_EQ(qz_uart_mng_init(table), 0);
    for (QZ_U8 t : {MCU, PC, USB2PC, FPGA}) EXPECT_EQ(qz_uart_mng_register_callback(t, Sink::callback, nullptr), 0);
    EXPECT_EQ(qz_uart_mng_register_callback(9, Sink::callback, nullptr), -1);
    EXPECT_EQ(qz_uart_mng_notify(MCU, &b, 1), -1);
    EXPECT_EQ(qz_uart_mng_start(), 0);
    EXPECT_EQ(qz_uart_mng_start(), 0);
    EXPECT_EQ(qz_uart_mng_stop(), 0);
    EXPECT_EQ(qz_uart_mng_stop(), 0);
    EXPECT_EQ(qz_uart_mng_uninit(), 0);
    EXPECT_EQ(qz_uart_mng_uninit(), -1);
    // Uninit while the reader runs stops it first; init works again after.
    ASSERT_EQ(qz_uart_mng_init(table), 0);
    EXPECT_EQ(qz_uart_mng_start(), 0);
    EXPECT_EQ(qz_uart_mng_uninit(), 0);
}

TEST_F(UartMngTest, DeliversInChunksAndWritesByType) {
    PtyPair mcu, pc;
    mcu.link(root.at("/dev/ttyS1"));
    pc.link(root.at("/dev/ttyS2"));
    const uart_mng_info_t table[] = {row("/dev/ttyS1", MCU), row("/dev/ttyS2", PC), kEnd};
    ASSERT_EQ(qz_uart_mng_init(table), 0);
    ASSERT_EQ(qz_uart_mng_register_callback(MCU, Sink::callback, &mcuSink), 0);
    ASSERT_EQ(qz_uart_mng_register_callback(PC, Sink::callback, &pcSink), 0);

    // 3000 bytes already waiting when the reader starts.
    std::string block;
    for (int i = 0; i < 3000; ++i) block.push_back(static_cast<char>(i * 7));
    mcu.send(block);
    ASSERT_EQ(qz_uart_mng_start(), 0);
    ASSERT_TRUE(mcuSink.wait_for(3000, 3000));
    EXPECT_EQ(mcuSink.data(), block);
    EXPECT_EQ(mcuSink.chunks(), (std::vector<QZ_U32>{1024, 1024, 952}));
    EXPECT_EQ(mcuSink.types(), (std::vector<QZ_U8>{MCU, MCU, MCU}));

    EXPECT_EQ(notify(MCU, "ack"), 3);
    EXPECT_EQ(mcu.receive(3, 2000), "ack");
    EXPECT_EQ(notify(PC, "pc"), 2);
    EXPECT_EQ(pc.receive(2, 2000), "pc");
    EXPECT_EQ(notify(FPGA, "no"), -1);

    // Stopping and starting the reader keeps the ports open.
    ASSERT_EQ(qz_uart_mng_stop(), 0);
    EXPECT_EQ(notify(PC, "still"), 5);
    EXPECT_EQ(pc.receive(5, 2000), "still");
    ASSERT_EQ(qz_uart_mng_start(), 0);
    pc.send("again");
    ASSERT_TRUE(pcSink.wait_for(5, 3000));
    EXPECT_EQ(pcSink.data(), "again");
    EXPECT_EQ(pcSink.types().front(), PC);
}

TEST_F(UartMngTest, BusyPortDoesNotStarveTheOther) {
    PtyPair mcu, pc;
    mcu.link(root.at("/dev/ttyS1"));
    pc.link(root.at("/dev/ttyS2"));
    const uart_mng_info_t table[] = {row("/dev/ttyS1", MCU), row("/dev/ttyS2", PC), kEnd};
    ASSERT_EQ(qz_uart_mng_init(table), 0);
    ASSERT_EQ(qz_uart_mng_register_callback(MCU, Sink::slow_callback, &mcuSink), 0);
    ASSERT_EQ(qz_uart_mng_register_callback(PC, Sink::callback, &pcSink), 0);
    ASSERT_EQ(qz_uart_mng_start(), 0);

    // The first port is kept full while the second gets one message; callers
    // write to both ports from their own threads meanwhile.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string chunk(1024, 'F');
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (flooding && std::chrono::steady_clock::now() < end) mcu.send(chunk);
    });
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
            notify(MCU, "m");
            notify(PC, "p");
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pc.send("ping");
    bool got = pcSink.wait_for(4, 2000);
    bool stillFlooding = flooding.exchange(false);
    flood.join();
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(stillFlooding) << "the message waited for the busy port to fall silent";
    EXPECT_EQ(pcSink.data(), "ping");
    EXPECT_GT(mcuSink.data().size(), 0u);
    EXPECT_EQ(pc.receive(20, 2000), std::string(20, 'p'));
    EXPECT_EQ(mcu.receive(20, 2000), std::string(20, 'm'));
}

TEST_F(UartMngTest, NotifyToClosedPortWritesNothing) {
    const uart_mng_info_t table[] = {row("/dev/ttyS1", MCU), kEnd};
    ASSERT_EQ(qz_uart_mng_init(table), 0);
    ASSERT_EQ(qz_uart_mng_start(), 0);
    // A static port missing at init stays closed, even once the device shows.
    PtyPair mcu;
    mcu.link(root.at("/dev/ttyS1"));
    EXPECT_EQ(notify(MCU, "lost"), -1);
    EXPECT_EQ(mcu.receive(4, 300), "");
}

TEST_F(UartMngTest, HungUpLineIsClosed) {
    PtyPair mcu, pc;
    mcu.link(root.at("/dev/ttyS1"));
    pc.link(root.at("/dev/ttyS2"));
    const uart_mng_info_t table[] = {row("/dev/ttyS1", MCU), row("/dev/ttyS2", PC), kEnd};
    ASSERT_EQ(qz_uart_mng_init(table), 0);
    ASSERT_EQ(qz_uart_mng_register_callback(PC, Sink::callback, &pcSink), 0);
    ASSERT_EQ(qz_uart_mng_start(), 0);
    ASSERT_EQ(notify(MCU, "x"), 1);

    mcu.close_master();
    EXPECT_TRUE(wait_until([] { return notify(MCU, "x") == -1; }, 3000));
    pc.send("alive");
    ASSERT_TRUE(pcSink.wait_for(5, 3000));
    EXPECT_EQ(pcSink.data(), "alive");
}

TEST_F(UartMngTest, HotPlug) {
    const uart_mng_info_t table[] = {row("/dev/ttyS1", MCU), row("/dev/ttyUSB0", USB2PC, 1), kEnd};
    ASSERT_EQ(qz_uart_mng_init(table), 0);
    ASSERT_EQ(qz_uart_mng_register_callback(USB2PC, Sink::callback, &sink), 0);
    ASSERT_EQ(qz_uart_mng_start(), 0);
    EXPECT_EQ(notify(USB2PC, "x"), -1);
    auto opened = [] { return notify(USB2PC, "!") == 1; };
    auto closed = [] { return notify(USB2PC, "?") == -1; };

    // The adapter shows up under another number than the table's.
    PtyPair a;
    a.link(root.at("/dev/ttyUSB10"));
    ASSERT_TRUE(wait_until(opened, 3000));
    EXPECT_EQ(a.receive(1, 2000), "!");
    a.send("from a");
    ASSERT_TRUE(sink.wait_for(6, 3000));
    EXPECT_EQ(sink.data(), "from a");
    EXPECT_EQ(sink.types().front(), USB2PC);

    // A second adapter neither takes the port over nor, when it goes, closes
    // it: ttyUSB1 is not ttyUSB10.
    PtyPair b;
    b.link(root.at("/dev/ttyUSB1"));
    unlink(root.at("/dev/ttyUSB1").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(notify(USB2PC, "still a"), 7);
    EXPECT_EQ(a.receive(7, 2000), "still a");
    EXPECT_EQ(b.receive(1, 100), "");

    // Unplugged: the port closes; plugged again: it opens the new device.
    unlink(root.at("/dev/ttyUSB10").c_str());
    ASSERT_TRUE(wait_until(closed, 3000));
    b.link(root.at("/dev/ttyUSB0"));
    ASSERT_TRUE(wait_until(opened, 3000));
    EXPECT_EQ(b.receive(1, 2000), "!");

    // The line hangs up while its device file stays: the port closes and
    // waits for the next adapter.
    b.close_master();
    ASSERT_TRUE(wait_until(closed, 3000));
    PtyPair c;
    c.link(root.at("/dev/ttyUSB2"));
    ASSERT_TRUE(wait_until(opened, 3000));
    EXPECT_EQ(c.receive(1, 2000), "!");
}
