// Per-address guards: the login back-off, the datagram reply budget and the
// once-a-second log line, on the caller's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/net/qz_addr_guard.h"

using qz::net::LoginBackoff;
using qz::net::LogEvery;
using qz::net::ReplyBudget;

namespace {

const std::string kA = "192.168.218.8", kB = "192.168.218.9";

}  // namespace

// Three failures within a minute start a back-off of 1 s; each failure
// after one doubles the next, up to 60 s. Another address is unaffected.
TEST(LoginBackoff, DoublesFromOneSecondToAMinute) {
    LoginBackoff b;
    EXPECT_EQ(b.failed(kA, 0), 0u);
    EXPECT_EQ(b.failed(kA, 10), 0u);
    EXPECT_EQ(b.blocked(kA, 10), 0u);
    EXPECT_EQ(b.failed(kA, 20), 1000u);
    EXPECT_EQ(b.blocked(kA, 20), 1000u);
    EXPECT_EQ(b.blocked(kA, 1019), 1u);
    EXPECT_EQ(b.blocked(kA, 1020), 0u);
    EXPECT_EQ(b.blocked(kB, 500), 0u);
    QZ_U64 t = 1020;
    for (QZ_U64 want : {2000u, 4000u, 8000u, 16000u, 32000u, 60000u, 60000u}) {
        SCOPED_TRACE(want);
        EXPECT_EQ(b.failed(kA, t), want);
        EXPECT_EQ(b.blocked(kA, t + want - 1), 1u);
        t += want;
        EXPECT_EQ(b.blocked(kA, t), 0u);
    }
    // Waiting out a back-off earns no fresh quick guesses; a minute without
    // a failure after it does, and so does a success.
    t += 59999;
    EXPECT_EQ(b.failed(kA, t), 60000u);
    t += 60000 + 60000;
    EXPECT_EQ(b.failed(kA, t), 0u);
    b.failed(kA, t + 1);
    EXPECT_EQ(b.failed(kA, t + 2), 1000u);
    b.succeeded(kA);
    EXPECT_EQ(b.failed(kA, t + 3), 0u);
}

TEST(LoginBackoff, OnlyFailuresWithinAMinuteCount) {
    LoginBackoff b;
    struct Row {
        QZ_U64 at;
        QZ_U64 backoff;
    } rows[] = {{0, 0}, {40000, 0}, {70000, 0}, {80000, 1000}, {81000, 2000},
                // A minute without a failure once the back-off (to 83 s)
                // ended starts the count again.
                {143000, 0}, {144000, 0}, {145000, 1000}};
    for (const Row& r : rows) EXPECT_EQ(b.failed(kA, r.at), r.backoff) << r.at;
}

// 64 addresses at most: the least recently seen one goes for a new one.
TEST(LoginBackoff, TheOldestAddressIsDroppedFromAFullTable) {
    LoginBackoff b;
    for (QZ_U64 t = 0; t < 3; t++) b.failed(kA, t);
    ASSERT_GT(b.blocked(kA, 3), 0u);
    for (int i = 0; i < 64; i++) b.failed("10.0.0." + std::to_string(i), 10 + i);
    EXPECT_EQ(b.size(), 64u);
    EXPECT_EQ(b.blocked(kA, 100), 0u);
    EXPECT_EQ(b.failed(kA, 100), 0u);
}

TEST(ReplyBudget, FourASecondPerAddressAndSixtyFourInAll) {
    ReplyBudget r;
    for (int i = 0; i < 4; i++) EXPECT_TRUE(r.take(kA, 0));
    EXPECT_FALSE(r.take(kA, 0));
    EXPECT_FALSE(r.take(kA, 999));
    EXPECT_TRUE(r.take(kB, 999));
    EXPECT_TRUE(r.take(kA, 1000));

    ReplyBudget all;
    int given = 0;
    for (int i = 0; i < 100; i++) given += all.take("10.0.0." + std::to_string(i), 5000);
    EXPECT_EQ(given, 64);
    EXPECT_TRUE(all.take("10.0.1.1", 6000));
}

TEST(LogEvery, OneLineASecondWithTheCount) {
    LogEvery l;
    QZ_U32 n = 0;
    EXPECT_TRUE(l.note(0, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(l.note(10, &n));
    EXPECT_FALSE(l.note(999, &n));
    EXPECT_TRUE(l.note(1000, &n));
    EXPECT_EQ(n, 3u);
}
