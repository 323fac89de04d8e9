// Per-address guards: the login back-off, the datagram reply budget and the
// once-a-second log line, on the caller's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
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

std::string host(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// An address with recent failures keeps its place however many others
// fail: its back-off goes on doubling. With no place left, new failing
// addresses share one entry, and so one back-off. Ten minutes without a
// try free the places: an address new to the unit is checked again.
TEST(LoginBackoff, RecentAddressesKeepTheirPlaceTheRestShareOne) {
    LoginBackoff b;
    for (QZ_U64 t = 0; t < 3; t++) b.failed(kA, t);
    ASSERT_EQ(b.blocked(kA, 2), 1000u);
    for (int i = 0; i < 255; i++) b.failed(host(i), 10 + i);
    EXPECT_EQ(b.size(), LoginBackoff::kTableMax);
    EXPECT_EQ(b.failed(kA, 1002), 2000u);
    const QZ_U64 t = 2000;
    EXPECT_EQ(b.failed(host(300), t), 0u);
    EXPECT_EQ(b.failed(host(301), t + 1), 0u);
    EXPECT_EQ(b.failed(host(302), t + 2), 1000u);
    EXPECT_EQ(b.failed(host(303), t + 3), 2000u);
    EXPECT_GE(b.blocked(host(304), t + 4), 1000u);
    EXPECT_EQ(b.size(), LoginBackoff::kTableMax);
    const QZ_U64 later = t + 3000 + LoginBackoff::kRecentMs;
    EXPECT_EQ(b.blocked(host(305), later), 0u);
    EXPECT_EQ(b.failed(host(305), later), 0u);
    EXPECT_EQ(b.failed(host(306), later), 0u);
    EXPECT_EQ(b.failed(host(306), later + 1), 0u);
    EXPECT_EQ(b.failed(host(305), later + 2), 0u);
    EXPECT_EQ(b.size(), LoginBackoff::kTableMax);
}

// Guessing in rotation over many addresses, an attempt every 20 ms on the
// caller's clock for 20 minutes: a guess is checked when blocked() lets it
// through, and then fails. After the first minute, all addresses together
// get fewer than one check a second; an address that never failed (the
// phone's owner) is let through at once throughout.
TEST(LoginBackoff, RotatingAddressesGetUnderOneCheckASecond) {
    for (int n : {1, 65, 240}) {
        SCOPED_TRACE(n);
        LoginBackoff b;
        const QZ_U64 kStep = 20, kMinute = 60000, kEnd = 20 * kMinute;
        std::vector<int> checks(kEnd / kMinute);
        QZ_U64 t = 0;
        for (int i = 0; t < kEnd; i++, t += kStep) {
            const std::string addr = host(i % n);
            if (t % 30000 == 0) {
                EXPECT_EQ(b.blocked("192.168.218.50", t), 0u) << t;
            }
            if (b.blocked(addr, t) > 0) continue;
            b.failed(addr, t);
            checks[t / kMinute]++;
        }
        int after = 0, busiest = 0;
        for (size_t m = 1; m < checks.size(); m++) {
            after += checks[m];
            busiest = std::max(busiest, checks[m]);
        }
        std::cout << n << " addresses: " << checks[0] << " checks in the first minute, then " << after
                  << " in 19 minutes (" << after / (19 * 60.0) << " a second), at most " << busiest
                  << " in one minute (" << busiest / 60.0 << " a second)\n";
        EXPECT_LT(busiest, 60);
    }
}

// Every address of the unit's network gets its own few replies a second,
// however many the others ask for.
TEST(ReplyBudget, EachAddressOfTheNetworkKeepsItsShare) {
    ReplyBudget r;
    for (int i = 0; i < ReplyBudget::kBurst; i++) EXPECT_TRUE(r.take(kA, 0));
    EXPECT_FALSE(r.take(kA, 0));
    EXPECT_FALSE(r.take(kA, 999));
    EXPECT_TRUE(r.take(kB, 999));
    EXPECT_TRUE(r.take(kA, 1000));

    ReplyBudget all;
    for (QZ_U64 t = 5000; t < 8000; t += 1000) {
        int given = 0;
        for (int round = 0; round < 8; round++)
            for (int i = 1; i < 255; i++)
                if (i != 50) given += all.take("192.168.218." + std::to_string(i), t + round);
        EXPECT_EQ(given, 253 * ReplyBudget::kBurst);
        EXPECT_TRUE(all.take("192.168.218.50", t + 10)) << t;
    }
}

TEST(OwnNetwork, OnlyTheUnitsSlash24) {
    struct Row {
        const char* addr;
        bool own;
    } rows[] = {{"192.168.218.5", true},  {"192.168.218.0", true},  {"192.168.218.255", true},
                {"192.168.219.5", false}, {"192.168.21.85", false}, {"127.0.0.1", false},
                {"10.192.168.218", false}, {"192.168.218", false}, {"", false}};
    for (const Row& r : rows) EXPECT_EQ(qz::net::own_network(r.addr), r.own) << r.addr;
    EXPECT_FALSE(qz::net::own_network(nullptr));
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
