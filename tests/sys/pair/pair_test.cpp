// Pairing state on a seam clock: reports to the owner, the 60 s limit, and
// statuses set by other threads while the pairing thread steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/emulation.h"
#include "support/log_capture.h"
#include "sys/pair/qz_pair.h"

namespace {

std::atomic<QZ_U64> g_now{1000};
std::atomic<unsigned> g_reads{0};
// Runs once on the pairing thread inside its next clock read, after it
// took the status it acts on: the narrowest window another thread can hit.
std::function<void()> g_inRead;
std::atomic<bool> g_inReadArmed{false};

QZ_U64 fake_now() {
    if (g_inReadArmed.exchange(false)) g_inRead();
    g_reads++;
    return g_now.load();
}

const auto kWait = std::chrono::seconds(5 * qz::test::time_scale());

struct Owner {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
    static int cb(int status, void* user) {
        auto* o = static_cast<Owner*>(user);
        std::lock_guard<std::mutex> g(o->m);
        o->seen.push_back(status);
        o->cv.notify_all();
        return 0;
    }
    bool wait_seen(int status) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kWait, [&] {
            for (int s : seen)
                if (s == status) return true;
            return false;
        });
    }
    std::vector<int> all() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
};

int status() {
    int s = -1;
    EXPECT_EQ(qz_get_pair_status(&s), 0);
    return s;
}

// Waits until the pairing thread has read the clock n more times, so a step
// that saw the latest clock value has been applied.
bool wait_reads(unsigned n) {
    unsigned target = g_reads.load() + n;
    auto end = std::chrono::steady_clock::now() + kWait;
    while (g_reads.load() < target) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Pair : ::testing::Test {
    Owner owner;
    void SetUp() override {
        g_now = 1000;
        qz_pair_set_clock(fake_now);
        ASSERT_EQ(qz_pair_init(Owner::cb, &owner), 0);
    }
    void TearDown() override {
        qz_pair_uninit();
        qz_pair_set_clock(nullptr);
    }
    // Requests pairing and waits until the thread reported ON and runs it.
    QZ_U64 start() {
        EXPECT_EQ(qz_set_pair_status(PAIR_STATUS_ON), 0);
        EXPECT_TRUE(owner.wait_seen(PAIR_STATUS_ON));
        EXPECT_TRUE(wait_reads(1));  // the start time is taken after the report
        EXPECT_EQ(status(), PAIR_STATUS_ING);
        return g_now.load();
    }
};

TEST_F(Pair, StartReportsOnThenFailsOnlyPastTheLimit) {
    QZ_U64 t0 = start();
    g_now = t0 + QZ_PAIR_LIMIT_MS;
    ASSERT_TRUE(wait_reads(2));
    EXPECT_EQ(status(), PAIR_STATUS_ING);  // exactly 60 s is not yet over
    g_now = t0 + QZ_PAIR_LIMIT_MS + 1;
    ASSERT_TRUE(owner.wait_seen(PAIR_STATUS_FAIL));
    EXPECT_EQ(owner.all(), (std::vector<int>{PAIR_STATUS_ON, PAIR_STATUS_FAIL}));
    EXPECT_EQ(status(), PAIR_STATUS_OFF);
}

// A window a receiver paired in runs its whole time (a second receiver
// asking in it would make it fail) and ends as a success; the next window
// is new, and a claim on the old one marks nothing.
TEST_F(Pair, AWindowAReceiverPairedInEndsAsSuccessAtItsLimit) {
    EXPECT_EQ(qz_pair_window(), 0u);
    QZ_U64 t0 = start();
    const QZ_U32 first = qz_pair_window();
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(qz_pair_claim(first));
    g_now = t0 + QZ_PAIR_LIMIT_MS;
    ASSERT_TRUE(wait_reads(2));
    EXPECT_EQ(status(), PAIR_STATUS_ING);
    g_now = t0 + QZ_PAIR_LIMIT_MS + 1;
    ASSERT_TRUE(owner.wait_seen(PAIR_STATUS_SUCCESS));
    EXPECT_EQ(owner.all(), (std::vector<int>{PAIR_STATUS_ON, PAIR_STATUS_SUCCESS}));
    EXPECT_EQ(qz_pair_window(), 0u);
    EXPECT_FALSE(qz_pair_claim(first));

    t0 = start();
    const QZ_U32 second = qz_pair_window();
    EXPECT_NE(second, first);
    EXPECT_FALSE(qz_pair_claim(first));
    g_now = t0 + QZ_PAIR_LIMIT_MS + 1;
    ASSERT_TRUE(owner.wait_seen(PAIR_STATUS_FAIL));
    EXPECT_EQ(owner.all(), (std::vector<int>{PAIR_STATUS_ON, PAIR_STATUS_SUCCESS, PAIR_STATUS_ON, PAIR_STATUS_FAIL}));

    // The key pressed again once a receiver paired: that window ends as a
    // success and a new one starts, for one more receiver.
    {
        std::lock_guard<std::mutex> g(owner.m);
        owner.seen.clear();
    }
    start();
    ASSERT_TRUE(qz_pair_claim(qz_pair_window()));
    ASSERT_EQ(qz_set_pair_status(PAIR_STATUS_ON), 0);
    ASSERT_TRUE(qz::test::wait_patiently([&] { return owner.all().size() >= 3; }, kWait));
    EXPECT_EQ(owner.all(), (std::vector<int>{PAIR_STATUS_ON, PAIR_STATUS_SUCCESS, PAIR_STATUS_ON}));
    EXPECT_EQ(status(), PAIR_STATUS_ING);
    EXPECT_NE(qz_pair_window(), second);
}

TEST_F(Pair, StartWhileRunningIsRefusedAndKeepsTheStartTime) {
    QZ_U64 t0 = start();
    g_now = t0 + 30000;
    qz::test::LogCapture log("sys.pair");
    EXPECT_EQ(qz_set_pair_status(PAIR_STATUS_ON), 0);
    EXPECT_EQ(log.count("pair_status is PAIR_STATUS_ING , no need pair again"), 1);
    EXPECT_EQ(status(), PAIR_STATUS_ING);
    g_now = t0 + QZ_PAIR_LIMIT_MS + 1;
    ASSERT_TRUE(owner.wait_seen(PAIR_STATUS_FAIL));
    EXPECT_EQ(owner.all(), (std::vector<int>{PAIR_STATUS_ON, PAIR_STATUS_FAIL}));
}

TEST_F(Pair, EndStatesSetByOthersAreReportedOnce) {
    for (int end : {PAIR_STATUS_SUCCESS, PAIR_STATUS_TIMEOUT, PAIR_STATUS_FAIL}) {
        SCOPED_TRACE(end);
        {
            std::lock_guard<std::mutex> g(owner.m);
            owner.seen.clear();
        }
        start();
        ASSERT_EQ(qz_set_pair_status(end), 0);
        ASSERT_TRUE(owner.wait_seen(end));  // reported after the status went OFF
        EXPECT_EQ(owner.all(), (std::vector<int>{PAIR_STATUS_ON, end}));
        EXPECT_EQ(status(), PAIR_STATUS_OFF);
    }
}

// SUCCESS set right after the thread read ING, while it decides that the
// limit is over: the thread's FAIL must not overwrite it.
TEST_F(Pair, SuccessAtTheLimitIsNeverLost) {
    QZ_U64 t0 = start();
    g_inRead = [] { qz_set_pair_status(PAIR_STATUS_SUCCESS); };
    g_inReadArmed = true;
    g_now = t0 + QZ_PAIR_LIMIT_MS + 1;
    ASSERT_TRUE(owner.wait_seen(PAIR_STATUS_SUCCESS));
    EXPECT_EQ(owner.all(), (std::vector<int>{PAIR_STATUS_ON, PAIR_STATUS_SUCCESS}));
    EXPECT_EQ(status(), PAIR_STATUS_OFF);
}

// The same from a real second thread, repeated: whatever the interleaving,
// the owner hears SUCCESS.
TEST_F(Pair, SuccessFromAnotherThreadAtTheLimitRepeated) {
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        {
            std::lock_guard<std::mutex> g(owner.m);
            owner.seen.clear();
        }
        QZ_U64 t0 = start();
        std::thread setter([] { qz_set_pair_status(PAIR_STATUS_SUCCESS); });
        g_now = t0 + QZ_PAIR_LIMIT_MS + 1;
        setter.join();
        EXPECT_TRUE(owner.wait_seen(PAIR_STATUS_SUCCESS));
        EXPECT_EQ(status(), PAIR_STATUS_OFF);
    }
}

TEST_F(Pair, LifecycleNoticesAndImmediateStop) {
    qz::test::LogCapture log("sys.pair");
    EXPECT_EQ(qz_pair_init(Owner::cb, &owner), 0);
    EXPECT_EQ(log.count("already inited!"), 1);
    int* none = nullptr;
    EXPECT_EQ(qz_get_pair_status(none), -1);

    start();
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_pair_uninit(), 0);
    // At once (the step's wait is woken), later on a loaded machine; a
    // pairing thread that missed the stop would run on.
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(5));
    EXPECT_EQ(status(), PAIR_STATUS_OFF);
    EXPECT_EQ(qz_pair_uninit(), 0);
    EXPECT_EQ(log.count("already uninited!"), 1);

    // Initialised again it runs as new.
    ASSERT_EQ(qz_pair_init(Owner::cb, &owner), 0);
    start();
}

}  // namespace
