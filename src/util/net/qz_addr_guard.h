// Guards of the services any host on the unit's network can reach, kept
// per source address: a back-off for failed logins, a reply budget for
// datagrams, and a log line at most once a second that counts what it
// stood for. Each table is sized for the whole of the unit's network (a
// /24). Time (milliseconds) comes from the caller, so a test drives it
// through the caller's clock seam. Every call takes the guard's own lock:
// any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/qz_types.h"

namespace qz::net {

// Logins: after kFailMax failures from one address within kWindowMs, that
// address is refused without a check for a back-off of kFirstMs; each
// failure after a back-off, while the address keeps trying, doubles the
// next one, up to kMaxMs. A success, or kWindowMs without a failure once
// the last back-off ended, forgets the address's failures.
//
// Many addresses: an address stays in the table while it failed or tried
// within kRecentMs, so rotating over addresses flushes nobody; with the
// table full of such addresses, the others share one entry. Past that, all
// failed checks draw on one budget of kGlobalBurst refilled one per
// kGlobalGapMs: an address with recent failures (or without a place of
// its own) is checked only while the budget holds one. An address without
// recent failures is always checked, first: the phone's owner gets in
// whatever the others guess, and its failure is drawn from the budget too.
class LoginBackoff {
public:
    static constexpr int kFailMax = 3;
    static constexpr QZ_U64 kWindowMs = 60000;
    static constexpr QZ_U64 kFirstMs = 1000;
    static constexpr QZ_U64 kMaxMs = 60000;
    static constexpr QZ_U64 kRecentMs = 600000;
    static constexpr int kGlobalBurst = 10;
    static constexpr QZ_U64 kGlobalGapMs = 5000;
    static constexpr size_t kTableMax = 256;

    // Milliseconds before a check of this address; 0 when it may try.
    QZ_U64 blocked(const std::string& sAddr, QZ_U64 u64Now);
    // A failed check; the address's own back-off it starts (0: none yet).
    QZ_U64 failed(const std::string& sAddr, QZ_U64 u64Now);
    void succeeded(const std::string& sAddr);
    size_t size();
    void clear();

private:
    struct Entry {
        std::string addr;
        QZ_U64 fails[kFailMax] = {};  // times of the latest failures, oldest first
        int count = 0;                // of them held
        QZ_U64 backoff = 0;           // the last back-off given, 0 before the first
        QZ_U64 until = 0;
        QZ_U64 seen = 0;              // the latest failure or try
    };
    bool recent(const Entry& e, QZ_U64 now) const;
    // The address's entry, or the shared one when the table has no place;
    // nullptr for an address without recent failures when make is false.
    Entry* find(const std::string& addr, QZ_U64 now, bool make);
    QZ_U64 global_wait(QZ_U64 now) const;

    std::mutex m_;
    std::vector<Entry> table_;
    Entry shared_;
    // When the shared budget is whole again: each failure moves it
    // kGlobalGapMs later (from now, when it already was).
    QZ_U64 paid_ = 0;
};

// Datagram replies: at most kBurst to one address within any kPeriodMs
// (whole periods counted from the address's first datagram), and at most
// kTotal to all addresses together in a period, since the source of a
// datagram is only what it claims. The total is every address of the
// unit's network at its own rate: a flood from some addresses takes
// nothing from the others.
class ReplyBudget {
public:
    static constexpr int kBurst = 2;
    static constexpr size_t kTableMax = 256;
    static constexpr int kTotal = kBurst * static_cast<int>(kTableMax);
    static constexpr QZ_U64 kPeriodMs = 1000;

    // True when a reply to this address is within the budget (and counts it).
    bool take(const std::string& sAddr, QZ_U64 u64Now);
    void clear();

private:
    struct Entry {
        std::string addr;
        QZ_U64 start = 0;
        int used = 0;
        QZ_U64 seen = 0;
    };
    std::mutex m_;
    std::vector<Entry> table_;
    QZ_U64 totalStart_ = 0;
    int totalUsed_ = 0;
    bool started_ = false;
};

// One log line a second for a flood of events: note() counts an event and
// says whether the line is due now, handing over how many it stands for.
class LogEvery {
public:
    explicit LogEvery(QZ_U64 u64PeriodMs = 1000) : period_(u64PeriodMs) {}
    bool note(QZ_U64 u64Now, QZ_U32* pu32Count);

private:
    std::mutex m_;
    QZ_U64 period_;
    QZ_U64 last_ = 0;
    QZ_U32 count_ = 0;
    bool logged_ = false;
};

// Whether an IPv4 address text is of the unit's own network
// (192.168.218.0/24).
bool own_network(const char* ps8Addr);

}  // namespace qz::net
