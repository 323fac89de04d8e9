// Session timers: order, one-shot, cancel, and arming from any thread or
// callback without waiting for unrelated I/O.
#include "netmng_fixture.h"

using namespace netmng_test;

namespace {

// How late a timer may fire on a loaded CI machine before it counts as
// waiting for some other event (the periodic check comes every 1000 ms).
constexpr QZ_U64 kLate = 250;

struct Timers : NetFixture {
    std::vector<int> peers;
    std::vector<qz_net_session_t*> sessions;

    // n accepted sessions, idle (no traffic after the accept).
    void open(size_t n) {
        int port = free_port();
        ASSERT_NE(server(port), nullptr);
        ASSERT_EQ(qz_net_start(ctx, 0), 0);
        for (size_t i = 0; i < n; i++) {
            peers.push_back(connect_to(port));
            ASSERT_TRUE(rec.wait(EM_CALLBACK_NETSESSION_CREATE, i + 2, 2000));
        }
        sessions = accepted();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void TearDown() override {
        for (int p : peers) close(p);
        NetFixture::TearDown();
    }
    std::vector<Event> fired() { return rec.of(EM_CALLBACK_TIMER); }
};

// Armed from this (non-loop) thread with no I/O afterwards: each fires on
// time, the shorter first.
TEST_F(Timers, DifferentDueTimesFireInOrderOnTime) {
    open(2);
    QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(qz_net_session_set_timer(sessions[0], 1000), 0);
    ASSERT_EQ(qz_net_session_set_timer(sessions[1], 500), 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_TIMER, 2, 3000));
    auto f = fired();
    EXPECT_EQ(f[0].session, sessions[1]);
    EXPECT_EQ(f[1].session, sessions[0]);
    EXPECT_GE(f[0].ms - t0, 500u);
    EXPECT_LT(f[0].ms - t0, 500u + kLate);
    EXPECT_GE(f[1].ms - t0, 1000u);
    EXPECT_LT(f[1].ms - t0, 1000u + kLate);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fired().size(), 2u);  // one-shot
}

// Equal due times keep arming order; re-arming moves a timer behind its equals.
TEST_F(Timers, EqualDueTimesKeepArmingOrder) {
    open(3);
    // Armed within one callback of the loop so the due times are equal.
    static std::vector<qz_net_session_t*>* order = nullptr;
    order = &sessions;
    rec.onTimer = [](qz_net_session_t* s) {
        if (s == (*order)[2]) {
            qz_net_session_set_timer((*order)[1], 200);
            qz_net_session_set_timer((*order)[0], 200);
            qz_net_session_set_timer((*order)[1], 200);  // re-armed: now after [0]
        }
        return 0;
    };
    ASSERT_EQ(qz_net_session_set_timer(sessions[2], 0), 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_TIMER, 3, 2000));
    auto f = fired();
    EXPECT_EQ(f[1].session, sessions[0]);
    EXPECT_EQ(f[2].session, sessions[1]);
    EXPECT_LT(f[2].ms - f[0].ms, 200u + kLate);
}

TEST_F(Timers, CancelAndRearm) {
    open(1);
    ASSERT_EQ(qz_net_session_set_timer(sessions[0], 100), 0);
    ASSERT_EQ(qz_net_session_set_timer(sessions[0], -1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fired().size(), 0u);
    // Re-arming replaces the earlier due time.
    QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(qz_net_session_set_timer(sessions[0], 100), 0);
    ASSERT_EQ(qz_net_session_set_timer(sessions[0], 300), 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_TIMER, 1, 2000));
    EXPECT_GE(fired()[0].ms - t0, 300u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fired().size(), 1u);
}

// A keep-alive style protocol: armed in RECEIVE, re-armed in TIMER; a
// non-zero TIMER result closes the session and the peer sees the end.
TEST_F(Timers, ArmedInCallbacksFireOnTimeAndCanClose) {
    static std::atomic<int> ticks{0};
    ticks = 0;
    rec.onReceive = [](qz_net_session_t* s, const char*, QZ_U32) {
        qz_net_session_set_timer(s, 100);
        return 0;
    };
    rec.onTimer = [](qz_net_session_t* s) {
        if (++ticks < 3) {
            qz_net_session_set_timer(s, 100);
            return 0;
        }
        return 1;
    };
    open(1);
    QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(send(peers[0], "go", 2, 0), 2);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_TIMER, 3, 3000));
    auto f = fired();
    EXPECT_GE(f[0].ms - t0, 100u);
    EXPECT_LT(f[2].ms - t0, 300u + kLate);
    char b;
    EXPECT_EQ(recv(peers[0], &b, 1, 0), 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLOSED, 1, 2500));
}

// A protocol arms its session's timer as it accepts the connection; one
// that arms and then refuses leaves no timer behind.
TEST_F(Timers, ArmedFromEstablished) {
    std::atomic<int> n{0};
    rec.onEstablished = [&n](qz_net_session_t* s) {
        EXPECT_EQ(qz_net_session_set_timer(s, 100), 0);
        return n++ == 0 ? 0 : 1;
    };
    int port = free_port();
    ASSERT_NE(server(port), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    peers.push_back(connect_to(port));
    ASSERT_TRUE(rec.wait(EM_CALLBACK_TIMER, 1, 3000));
    EXPECT_EQ(fired()[0].session, accepted()[0]);
    peers.push_back(connect_to(port));  // refused after arming
    ASSERT_TRUE(rec.wait(EM_CALLBACK_ESTABLISHED, 2, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fired().size(), 1u);
}

}  // namespace
