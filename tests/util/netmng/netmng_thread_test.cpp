// Other threads writing and arming timers while sessions come and go, and a
// peer that stops reading.
#include "netmng_fixture.h"

#include <atomic>
#include <set>

using namespace netmng_test;

namespace {

using Threads = NetFixture;

constexpr size_t kFrame = 1000;

// Two writer threads send whole frames of one letter each to every live
// session and arm its timer, while peers connect, read and hang up. Frames
// never interleave, and writes to freed sessions are refused.
TEST_F(Threads, WritersAndTimersWhileSessionsComeAndGo) {
    static std::mutex liveMtx;
    static std::vector<qz_net_session_t*> seen;  // every session ever created, freed ones too
    seen.clear();
    rec.onTimer = [](qz_net_session_t*) { return 0; };
    int port = free_port();
    ASSERT_NE(server(port), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);

    std::atomic<bool> run{true};
    std::atomic<int> refused{0};
    auto writer = [&](char letter) {
        std::string frame(kFrame, letter);
        while (run) {
            std::vector<qz_net_session_t*> targets;
            for (auto& e : rec.of(EM_CALLBACK_ESTABLISHED)) targets.push_back(e.session);
            for (qz_net_session_t* s : targets) {
                if (qz_net_session_write(s, frame.data(), kFrame) < 0) refused++;
                qz_net_session_set_timer(s, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread w1(writer, 'a'), w2(writer, 'b');

    std::atomic<int> bad{0}, frames{0};
    auto peer = [&] {
        for (int round = 0; round < 6; round++) {
            int c = connect_to(port, 1000);
            if (c < 0) continue;
            QZ_U64 until = qz_gettimeofsystem() + 150;
            while (qz_gettimeofsystem() < until) {
                std::string f = read_n(c, kFrame);
                if (f.size() < kFrame) break;
                frames++;
                if (f.find_first_not_of(f[0]) != std::string::npos) bad++;
            }
            close(c);
        }
    };
    std::thread p1(peer), p2(peer), p3(peer);
    p1.join();
    p2.join();
    p3.join();
    // Let the periodic check free the closed sessions while writers go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    run = false;
    w1.join();
    w2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(frames.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_GT(rec.count(EM_CALLBACK_TIMER), 0u);
    EXPECT_GE(rec.count(EM_CALLBACK_CLOSED), 1u);
}

// A large write from another thread while the peer is not reading: queued
// whole, sent as the peer catches up, in order.
TEST_F(Threads, LargeWriteFromOtherThreadArrivesWhole) {
    int port = free_port();
    ASSERT_NE(server(port), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    int c = connect_to(port);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_NETSESSION_CREATE, 2, 2000));
    qz_net_session_t* s = accepted().at(0);
    std::string data(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::thread t([&] {
        EXPECT_EQ(qz_net_session_write(s, data.data(), 1024 * 1024), 1024 * 1024);
        EXPECT_EQ(qz_net_session_write(s, data.data() + 1024 * 1024, 2 * 1024 * 1024), 2 * 1024 * 1024);
    });
    t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(read_n(c, data.size()) == data);
    close(c);
}

// Creating a client from another thread while the loop runs.
TEST_F(Threads, ClientCreatedWhileRunning) {
    int port = free_port();
    ASSERT_NE(server(port), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    std::thread t([&] { ASSERT_NE(client(port, 1), nullptr); });
    t.join();
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_CONNECT, 1, 2500));
    ASSERT_TRUE(rec.wait(EM_CALLBACK_ESTABLISHED, 1, 2500));
}

// A peer that never reads: the loop keeps answering another session, and the
// stuck one is dropped once its output made no progress for the bound.
TEST_F(Threads, PeerThatStopsReadingIsDroppedWithinBound) {
    static std::string chunk(256 * 1024, 'z');
    rec.onReceive = [](qz_net_session_t* s, const char* d, QZ_U32 n) {
        if (n >= 5 && memcmp(d, "flood", 5) == 0) {
            for (int i = 0; i < 8; i++) qz_net_session_write(s, chunk.data(), static_cast<QZ_U32>(chunk.size()));
            return 0;
        }
        qz_net_session_write(s, d, n);
        return 0;
    };
    int port = free_port();
    // Small socket buffers on both ends keep most of the flood in the layer.
    qz_server_info_t si{};
    si.s32Port = port;
    si.s32MaxFd = 8;
    si.s32SndBufSize = 8192;
    si.pstProtocols = kProtocols;
    ASSERT_NE(qz_net_create_server(ctx, &si), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    int stuck = connect_to(port, 3000, 4096);
    ASSERT_GE(stuck, 0);
    int other = connect_to(port);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_NETSESSION_CREATE, 3, 2000));
    QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(send(stuck, "flood", 5, 0), 5);
    // Meanwhile the other session is served: its first answer comes while
    // the flooded one still stalls (a loop held by the flood would answer
    // only once the stall dropped it), and so do the rest.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(send(other, "ping", 4, 0), 4);
        ASSERT_EQ(read_n(other, 4), "ping");
        if (i == 0) {
            EXPECT_TRUE(rec.of(EM_CALLBACK_CLOSED).empty()) << "the other session waited for the flood";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLOSED, 1, 10000));
    QZ_U64 dt = rec.of(EM_CALLBACK_CLOSED)[0].ms - t0;
    EXPECT_GE(dt, static_cast<QZ_U64>(QZ_NET_SEND_STALL_MS));
    // Dropped soon after the stall, later on a loaded machine; a stall
    // counted twice would drop it after 4 s.
    EXPECT_LT(dt, static_cast<QZ_U64>(QZ_NET_SEND_STALL_MS) * 7 / 4);
    // Dropped with a reset: the unread data is discarded.
    char buf[4096];
    ssize_t r;
    do {
        r = recv(stuck, buf, sizeof(buf), 0);
    } while (r > 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(stuck);
    // The other session is still there.
    ASSERT_EQ(send(other, "ping", 4, 0), 4);
    EXPECT_EQ(read_n(other, 4), "ping");
    close(other);
}

}  // namespace
