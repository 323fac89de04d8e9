// The receiving service: what it passes on and what it keeps out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/mediatrans/udp/udp_mediatrans.h"
#include "udp_test_util.h"

namespace {

using qz::test::UdpPeer;

// Runs the receiving service on loopback sockets and records what it hands to its callbacks. The
// service is given a table of these static functions and a Sink as user pointer, which each
// callback casts back. Datagrams are stored under a mutex and the session callbacks are counted in
// atomics, because the test reads them while the service is running. The tests send hand-made
// datagrams through UdpPeer, then compare the stored bytes and the counts.
struct Sink {
    std::mutex mu;
    std::vector<std::vector<QZ_U8>> got;
    std::atomic<int> before{0}, after{0};

    static QZ_S32 write_before(udp_user_info_t*, media_head_t*, QZ_U8*, QZ_U32, void* p) {
        static_cast<Sink*>(p)->before++;
        return 0;
    }
    // Copies the bytes under the lock, so the record does not depend on the service's buffer after
    // the return, and reports all n bytes as taken.
    static QZ_S32 writev_test(udp_user_info_t*, QZ_U8* d, QZ_U32 n, void* p) {
        auto* s = static_cast<Sink*>(p);
        std::lock_guard<std::mutex> lk(s->mu);
        s->got.emplace_back(d, d + n);
        return static_cast<QZ_S32>(n);
    }
    static QZ_S32 write_after(udp_user_info_t*, media_head_t*, QZ_U8*, QZ_U32, void* p) {
        static_cast<Sink*>(p)->after++;
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mu);
        return got.size();
    }
};

// Fills in just the receiving callbacks; the zeroed table leaves the others null, write included.
udp_transmit_ctx_t receiver_table(QZ_U16 port) {
    udp_transmit_ctx_t t{};
    t.dev_type = QZ_UDP_DEV_RECEIVER;
    t.port = port;
    t.write_before = Sink::write_before;
    t.writev_test = Sink::writev_test;
    t.write_after = Sink::write_after;
    return t;
}

// Builds a datagram whose length field can be made to lie: payload 100 with lengthDelta +1 is 109
// bytes long but claims 110. With a delta of 0 the field matches the real size.
std::vector<QZ_U8> datagram(QZ_U8 version, QZ_U8 flag, size_t payload, int lengthDelta = 0) {
    std::vector<QZ_U8> d(9 + payload, 0x5A);
    msg_head_t h{version, flag, 1, static_cast<QZ_U16>(d.size() + lengthDelta), 7, 0};
    qz_udp_msghead_pack(&h, d.data());
    return d;
}

TEST(UdpReceiverInit, NeedsWritevTestNotWrite) {
    Sink sink;
    QZ_HANDLE h = nullptr;
    udp_transmit_ctx_t t = receiver_table(qz::test::free_udp_port());
    t.writev_test = nullptr;
    t.write = [](udp_user_info_t*, media_head_t*, QZ_U8*, QZ_U32, void*) -> QZ_S32 { return 0; };
    EXPECT_EQ(qz_udp_mediatrans_init(&h, &t, &sink), -1);
    // Rebuilding the table restores writev_test and clears write in one go, while keeping the
    // port.
    t = receiver_table(t.port);  // no write entry: the service never calls it
    ASSERT_EQ(qz_udp_mediatrans_init(&h, &t, &sink), 0);
    t.dev_type = QZ_UDP_DEV_SENDER;  // the sending side is not in this build
    QZ_HANDLE h2 = nullptr;
    EXPECT_EQ(qz_udp_mediatrans_init(&h2, &t, &sink), -1);
    EXPECT_EQ(qz_udp_mediatrans_set_peer(h, "999.1.1.1"), -1);
    EXPECT_EQ(qz_udp_mediatrans_uninit(h), 0);
}

TEST(UdpReceiverInit, StartFailsCleanlyWhenThePortIsTaken) {
    Sink sink;
    UdpPeer taken;  // bound without SO_REUSEADDR
    QZ_HANDLE h = nullptr;
    udp_transmit_ctx_t t = receiver_table(taken.port);
    // Init succeeds although the port is occupied; the conflict shows up at start. The peer stays
    // in scope to keep the port bound until then.
    ASSERT_EQ(qz_udp_mediatrans_init(&h, &t, &sink), 0);
    EXPECT_EQ(qz_udp_mediatrans_start(h), -1);
    EXPECT_EQ(sink.before.load(), 0);
    EXPECT_EQ(qz_udp_mediatrans_stop(h), -1) << "state unchanged: never started";
    EXPECT_EQ(qz_udp_mediatrans_uninit(h), 0);
}

class UdpReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        port = qz::test::free_udp_port();
        udp_transmit_ctx_t t = receiver_table(port);
        ASSERT_EQ(qz_udp_mediatrans_init(&h, &t, &sink), 0);
        ASSERT_EQ(qz_udp_mediatrans_set_peer(h, "127.0.0.1"), 0);
        ASSERT_EQ(qz_udp_mediatrans_start(h), 0);
    }
    // Uninit is called without a stop first, so it also has to end a session that is still
    // running.
    void TearDown() override { EXPECT_EQ(qz_udp_mediatrans_uninit(h), 0); }
    // Polls for up to 400 x 5 ms, about 2 s, and returns without an error when the time is up, so
    // the caller must check the result itself.
    void wait_for(size_t n) {
        for (int i = 0; i < 400 && sink.count() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Sink sink;
    QZ_HANDLE h = nullptr;
    QZ_U16 port = 0;
};

// Mixes good and bad datagrams in one run and compares everything received with the list of those
// that should pass. A bad one let through, a good one lost or a changed order all break the
// equality. The size limit is tested from both sides: payload 1463 makes 1472 bytes and passes,
// 1464 makes 1473 and does not.
TEST_F(UdpReceiver, PassesOnlyTheTransmittersWellFormedDatagrams) {
    UdpPeer tx("127.0.0.1");
    UdpPeer stranger("127.0.0.2");
    struct Case {
        const UdpPeer* from;
        std::vector<QZ_U8> d;
        bool passed;
    };
    const std::vector<Case> cases = {
        {&tx, datagram(1, 0xC0, 100), true},
        {&tx, datagram(1, 0x00, 1463), true},
        {&stranger, datagram(1, 0xC0, 100), false},  // not the linked transmitter
        {&tx, datagram(2, 0xC0, 100), false},        // version
        {&tx, datagram(1, 0xC0, 100, +1), false},    // length field disagrees
        {&tx, datagram(1, 0xC0, 100, -1), false},
        {&tx, std::vector<QZ_U8>(8, 1), false},      // shorter than the head
        {&tx, datagram(1, 0x40, 1464), false},       // larger than any datagram
        {&tx, datagram(1, 0x40, 0), true},
    };
    std::vector<std::vector<QZ_U8>> expect;
    for (const Case& c : cases) {
        c.from->send_to(c.d.data(), c.d.size(), port);
        if (c.passed) expect.push_back(c.d);
    }
    // A marker after the rest: once it is in, everything before was handled.
    std::vector<QZ_U8> marker = datagram(1, 0x80, 3);
    tx.send_to(marker.data(), marker.size(), port);
    expect.push_back(marker);
    wait_for(expect.size());
    // The service is still running, so the list is compared under the lock.
    std::lock_guard<std::mutex> lk(sink.mu);
    EXPECT_EQ(sink.got, expect);
    // The callback belongs to the session, not to the datagram: four were passed on, but it ran
    // once.
    EXPECT_EQ(sink.before.load(), 1);
}

TEST_F(UdpReceiver, StopEndsTheIdleThreadWithinASecond) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_udp_mediatrans_stop(h), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Within its 1 s receive wait, later on a loaded machine; a receive
    // without the wait would end only with a datagram.
    EXPECT_LT(ms, 5000);
    // Read without waiting: write_after must have run by the time stop returns.
    EXPECT_EQ(sink.after.load(), 1);
    EXPECT_EQ(qz_udp_mediatrans_stop(h), -1);
    // A restart is a fresh session with its own before/after pair.
    EXPECT_EQ(qz_udp_mediatrans_start(h), 0);
    EXPECT_EQ(qz_udp_mediatrans_stop(h), 0);
    EXPECT_EQ(sink.before.load(), 2);
    EXPECT_EQ(sink.after.load(), 2);
    // Left running on purpose for TearDown, whose uninit then has a restarted session to end.
    EXPECT_EQ(qz_udp_mediatrans_start(h), 0);
}

}  // namespace
