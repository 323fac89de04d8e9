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

namespace {

// What posted tasks did: their tags in the order they ran, when, and on
// which thread.
struct Ran {
    std::mutex m;
    std::vector<int> tags;
    std::vector<QZ_U64> at;
    std::vector<std::thread::id> on;
};
Ran g_ran;

void note_task(void* p) {
    std::lock_guard<std::mutex> g(g_ran.m);
    g_ran.tags.push_back(*static_cast<int*>(p));
    g_ran.at.push_back(qz_gettimeofsystem());
    g_ran.on.push_back(std::this_thread::get_id());
}

}  // namespace

// Work posted from another thread runs on the service thread, by due time
// and no sooner than asked, without I/O to wake the loop; a context that is
// destroyed takes nothing.
TEST_F(Timers, PostedTasksRunOnTheLoopByDueTime) {
    open(1);
    {
        std::lock_guard<std::mutex> g(g_ran.m);
        g_ran.tags.clear();
        g_ran.at.clear();
        g_ran.on.clear();
    }
    static int tags[] = {1, 2, 3};
    const QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(qz_net_post(ctx, 300, note_task, &tags[2]), 0);
    ASSERT_EQ(qz_net_post(ctx, 100, note_task, &tags[1]), 0);
    ASSERT_EQ(qz_net_post(ctx, 0, note_task, &tags[0]), 0);
    ASSERT_TRUE(qz::test::wait_patiently(
        [] {
            std::lock_guard<std::mutex> g(g_ran.m);
            return g_ran.tags.size() >= 3;
        },
        std::chrono::milliseconds(3000)));
    std::lock_guard<std::mutex> g(g_ran.m);
    EXPECT_EQ(g_ran.tags, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(g_ran.at[1] - t0, 100u);
    EXPECT_GE(g_ran.at[2] - t0, 300u);
    EXPECT_NE(g_ran.on[0], std::this_thread::get_id());
    EXPECT_EQ(g_ran.on[0], g_ran.on[1]);
    EXPECT_EQ(g_ran.on[1], g_ran.on[2]);

    qz_create_context_info_t ci{0, nullptr};
    qz_net_context_t* gone = qz_net_create_context(&ci);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(qz_net_destroy_context(gone), 0);
    EXPECT_EQ(qz_net_post(gone, 0, note_task, &tags[0]), -1);
}
