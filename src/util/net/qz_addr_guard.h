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

// Logins, each address on its own: kFreeChecks failed checks are let
// through at once; after that the address is checked once per back-off,
// which starts at kFirstMs and doubles with each failure up to kMaxMs.
// Nothing another address does moves an address's wait: a phone that
// takes an address others failed from once or twice (a DHCP lease given
// again, an address a host claimed for a moment) is checked at once, and
// one whose address is held in back-off waits kMaxMs at most. A try
// refused without a check changes nothing. The failures of an address are
// forgotten at its success, or kForgetMs after its last one: waiting a
// minute earns no fresh quick guesses, so an address that guesses for ever
// gets one check every kMaxMs.
//
// The table holds kTableMax addresses, the whole of the unit's network
// (the only sources the phone channels take). Should it be full, a new
// address takes the place of the one whose back-off ended longest ago (or
// ends first): a fresh address always has a place of its own.
class LoginBackoff {
public:
    static constexpr int kFreeChecks = 3;
    static constexpr QZ_U64 kFirstMs = 1000;
    static constexpr QZ_U64 kMaxMs = 600000;
    static constexpr QZ_U64 kForgetMs = 24ull * 3600 * 1000;
    static constexpr size_t kTableMax = 256;

    // Milliseconds before a check of this address; 0 when it may try.
    QZ_U64 blocked(const std::string& sAddr, QZ_U64 u64Now);
    // A failed check; the back-off it starts (0: none yet).
    QZ_U64 failed(const std::string& sAddr, QZ_U64 u64Now);
    void succeeded(const std::string& sAddr);
    size_t size();
    void clear();

private:
    struct Entry {
        std::string addr;
        int fails = 0;        // failed checks since the address was forgotten
        QZ_U64 backoff = 0;   // the last back-off given, 0 before the first
        QZ_U64 until = 0;     // end of the back-off
        QZ_U64 last = 0;      // the latest failure
    };
    bool forgotten(const Entry& e, QZ_U64 now) const;
    // The address's entry; nullptr when it has none or it is forgotten.
    Entry* find(const std::string& addr, QZ_U64 now);
    Entry& make(const std::string& addr, QZ_U64 now);

    std::mutex m_;
    std::vector<Entry> table_;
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

// Whether an IPv4 address text is a host of the unit's own network
// (192.168.218.1 to .254: the network's .0 and .255 are no host's).
bool own_network(const char* ps8Addr);

}  // namespace qz::net
