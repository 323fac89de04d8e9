// Per-address guards: the login back-off, the datagram reply budget and the
// once-a-second log line, on the caller's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <queue>
#include <string>
#include <vector>

#include "util/net/qz_addr_guard.h"

using qz::net::LoginBackoff;
using qz::net::LogEvery;
using qz::net::ReplyBudget;

namespace {

const std::string kA = "192.168.218.8", kB = "192.168.218.9";

}  // namespace

std::string net(int host) { return "192.168.218." + std::to_string(host); }

constexpr QZ_U64 kMinute = 60000, kDay = 24 * 60 * kMinute;

// Three failures are checked at once; the third starts a back-off of 1 s,
// and each failure after one doubles the next, up to 10 minutes. Tries
// refused in a back-off change nothing.
TEST(LoginBackoff, DoublesFromOneSecondToTenMinutes) {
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
    for (QZ_U64 want : {2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}) {
        want *= 1000;
        SCOPED_TRACE(want);
        EXPECT_EQ(b.failed(kA, t), want);
        for (QZ_U64 at = t; at < t + want; at += want / 7) EXPECT_EQ(b.blocked(kA, at), t + want - at);
        t += want;
        EXPECT_EQ(b.blocked(kA, t), 0u);
    }
    b.succeeded(kA);
    EXPECT_EQ(b.failed(kA, t), 0u);
}

// Failures count until a success or a day without one: spacing guesses a
// minute or an hour apart earns no fresh quick ones, and refused tries in
// between do not keep the address remembered.
TEST(LoginBackoff, FailuresCountUntilADayWithoutOne) {
    struct Row {
        const char* what;
        std::vector<QZ_U64> at;  // failures
        std::vector<QZ_U64> backoff;
    } rows[] = {
        {"a minute apart", {0, kMinute, 2 * kMinute, 3 * kMinute}, {0, 0, 1000, 2000}},
        {"an hour apart", {0, 60 * kMinute, 120 * kMinute}, {0, 0, 1000}},
        {"a day apart", {0, kDay, 2 * kDay, 3 * kDay}, {0, 0, 0, 0}},
        {"back-off over, a day on", {0, 1, 2, 2 + kDay - 1, 2 + 2 * kDay}, {0, 0, 1000, 2000, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LoginBackoff b;
        for (size_t i = 0; i < r.at.size(); i++) {
            // Refused or unchecked tries in between leave the address as it is.
            if (i > 0)
                for (QZ_U64 t = r.at[i - 1]; t < r.at[i]; t += (r.at[i] - r.at[i - 1]) / 5 + 1) b.blocked(kA, t);
            EXPECT_EQ(b.failed(kA, r.at[i]), r.backoff[i]) << i;
        }
    }
}

// No address's wait depends on what the others do: failures from every
// other address of the network, again and again, leave the owner checked
// at once after one mistype and within a minute after three; a phone at an
// address others failed from once gets in at once, and one at an address
// held in back-off waits 10 minutes at most.
TEST(LoginBackoff, OtherAddressesNeverMoveAnAddressesWait) {
    LoginBackoff b;
    const std::string owner = net(5), pooled = net(60);
    b.failed(owner, 0);
    QZ_U64 t = 1;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        for (int h = 1; h < 255; h++)
            if (h != 5) b.failed(net(h), t++);
        EXPECT_EQ(b.blocked(owner, t), 0u);
        if (round == 0) {
            EXPECT_EQ(b.blocked(pooled, t), 0u);
        }
        t += 10 * kMinute;
    }
    EXPECT_EQ(b.failed(owner, t), 0u);
    EXPECT_LE(b.failed(owner, t + 1), kMinute);
    EXPECT_LE(b.blocked(owner, t + 1), kMinute);
    // A host that keeps one address in back-off holds it this long at most.
    for (int i = 0; i < 20; i++) {
        t += b.blocked(net(7), t);
        b.failed(net(7), t);
    }
    EXPECT_EQ(b.blocked(net(7), t), LoginBackoff::kMaxMs);
    EXPECT_EQ(b.blocked(net(7), t + LoginBackoff::kMaxMs), 0u);
}

std::string host(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// A table full of addresses in back-off (from outside the network, which
// the phone channels never let in): a fresh address is checked at once and
// gets a place, and so a back-off, of its own; the address whose back-off
// ended longest ago gave its place, not one still held back.
TEST(LoginBackoff, AFullTableStillTakesAFreshAddress) {
    LoginBackoff b;
    QZ_U64 t = 0;
    for (int i = 0; i < 300; i++)
        for (int k = 0; k < 3; k++) b.failed(host(i), t++);
    EXPECT_EQ(b.size(), LoginBackoff::kTableMax);
    const std::string fresh = net(60);
    EXPECT_EQ(b.blocked(fresh, t), 0u);
    EXPECT_EQ(b.failed(fresh, t), 0u);
    EXPECT_EQ(b.blocked(fresh, t), 0u);
    EXPECT_EQ(b.failed(fresh, t + 1), 0u);
    EXPECT_EQ(b.failed(fresh, t + 2), 1000u);
    EXPECT_EQ(b.size(), LoginBackoff::kTableMax);

    // All back-offs over but one: that one keeps its place.
    t += 10000;
    EXPECT_EQ(b.failed(host(299), t), 2000u);
    for (int h = 1; h < 255; h++)
        if (net(h) != fresh) b.failed(net(h), t + 1);
    EXPECT_EQ(b.size(), LoginBackoff::kTableMax);
    EXPECT_EQ(b.blocked(host(299), t + 1), 1999u);
    EXPECT_EQ(b.failed(net(1), t + 2), 0u);
    EXPECT_EQ(b.failed(net(1), t + 3), 1000u);
}

// Guessing over every address of the network, each address tried again the
// moment its back-off ends: one check each 10 minutes per address once the
// back-offs have grown (the second day as every day after), and half of the
// six-digit space takes more than ten days.
TEST(LoginBackoff, GuessingOverTheWholeNetworkStaysSlow) {
    const int kAddrs = 253;
    const QZ_U64 kHalf = 500000;
    LoginBackoff b;
    // Each address's next check, the first on top.
    using Due = std::pair<QZ_U64, int>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> next;
    for (int a = 1; a <= kAddrs; a++) next.push({0, a});
    QZ_U64 firstDay = 0, secondDay = 0;
    for (;;) {
        const auto [t, a] = next.top();
        if (t >= 2 * kDay) break;
        next.pop();
        ASSERT_EQ(b.blocked(net(a), t), 0u);
        next.push({t + std::max<QZ_U64>(b.failed(net(a), t), 1), a});
        (t < kDay ? firstDay : secondDay)++;
    }
    const double days = 2 + static_cast<double>(kHalf - firstDay - secondDay) / static_cast<double>(secondDay);
    std::cout << kAddrs << " addresses: " << firstDay << " checks the first day, " << secondDay
              << " a day after; half the six-digit space in " << days << " days\n";
    EXPECT_EQ(secondDay, static_cast<QZ_U64>(kAddrs) * (kDay / LoginBackoff::kMaxMs));
    EXPECT_GE(days, 10.0);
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

TEST(OwnNetwork, OnlyTheHostsOfTheUnitsSlash24) {
    struct Row {
        const char* addr;
        bool own;
    } rows[] = {{"192.168.218.5", true},  {"192.168.218.1", true},  {"192.168.218.254", true},
                // The network's own and broadcast addresses are no host's.
                {"192.168.218.0", false}, {"192.168.218.255", false},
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
