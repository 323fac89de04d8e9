#include "util/net/qz_addr_guard.h"

#include <arpa/inet.h>

#include <algorithm>

namespace qz::net {

namespace {

// The reply budget's entry of an address, made (in the place of the least
// recently seen one when the table is full) when there is none.
template <class E>
E& entry(std::vector<E>& table, size_t max, const std::string& addr, QZ_U64 now) {
    auto it = std::find_if(table.begin(), table.end(), [&](const E& e) { return e.addr == addr; });
    if (it == table.end()) {
        if (table.size() >= max) {
            it = std::min_element(table.begin(), table.end(), [](const E& a, const E& b) { return a.seen < b.seen; });
            *it = E{};
        } else {
            it = table.emplace(table.end());
        }
        it->addr = addr;
    }
    it->seen = now;
    return *it;
}

}  // namespace

bool LoginBackoff::recent(const Entry& e, QZ_U64 now) const { return e.until > now || e.seen + kRecentMs > now; }

LoginBackoff::Entry* LoginBackoff::find(const std::string& addr, QZ_U64 now, bool make) {
    auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) { return e.addr == addr; });
    if (it != table_.end()) {
        if (recent(*it, now)) return &*it;
        if (!make) return nullptr;
        *it = Entry{};
        it->addr = addr;
        return &*it;
    }
    // Only an entry without recent failures or tries makes room: an
    // address that could be forgotten would guess afresh after a round of
    // others.
    auto stale = table_.end();
    for (auto e = table_.begin(); e != table_.end(); ++e)
        if (!recent(*e, now) && (stale == table_.end() || e->seen < stale->seen)) stale = e;
    const bool room = table_.size() < kTableMax || stale != table_.end();
    if (!make) return room ? nullptr : &shared_;
    if (!room) return &shared_;
    if (table_.size() < kTableMax) {
        stale = table_.emplace(table_.end());
    } else {
        *stale = Entry{};
    }
    stale->addr = addr;
    return &*stale;
}

QZ_U64 LoginBackoff::global_wait(QZ_U64 now) const {
    const QZ_U64 free = now + (kGlobalBurst - 1) * kGlobalGapMs;
    return paid_ > free ? paid_ - free : 0;
}

QZ_U64 LoginBackoff::blocked(const std::string& sAddr, QZ_U64 u64Now) {
    std::lock_guard<std::mutex> g(m_);
    Entry* e = find(sAddr, u64Now, false);
    if (e == nullptr) return 0;
    // Trying keeps the address remembered, so a guesser that keeps trying
    // never becomes an address without recent failures.
    e->seen = u64Now;
    const QZ_U64 own = e->until > u64Now ? e->until - u64Now : 0;
    return std::max(own, global_wait(u64Now));
}

QZ_U64 LoginBackoff::failed(const std::string& sAddr, QZ_U64 u64Now) {
    std::lock_guard<std::mutex> g(m_);
    Entry& e = *find(sAddr, u64Now, true);
    e.seen = u64Now;
    paid_ = std::max(paid_, u64Now) + kGlobalGapMs;
    // A minute without a failure (after the last back-off ended, or an
    // address would earn fresh quick guesses by waiting it out): the address
    // starts afresh.
    if (e.count > 0 && u64Now >= std::max(e.fails[kFailMax - 1], e.until) + kWindowMs) {
        e.count = 0;
        e.backoff = 0;
    }
    std::copy(e.fails + 1, e.fails + kFailMax, e.fails);
    e.fails[kFailMax - 1] = u64Now;
    e.count = std::min(e.count + 1, kFailMax);
    if (e.backoff == 0) e.until = 0;
    if (e.backoff > 0)
        e.backoff = std::min(e.backoff * 2, kMaxMs);
    else if (e.count == kFailMax && u64Now - e.fails[0] < kWindowMs)
        e.backoff = kFirstMs;
    if (e.backoff > 0) e.until = u64Now + e.backoff;
    return e.backoff;
}

void LoginBackoff::succeeded(const std::string& sAddr) {
    std::lock_guard<std::mutex> g(m_);
    table_.erase(std::remove_if(table_.begin(), table_.end(), [&](const Entry& e) { return e.addr == sAddr; }),
                 table_.end());
}

size_t LoginBackoff::size() {
    std::lock_guard<std::mutex> g(m_);
    return table_.size();
}

void LoginBackoff::clear() {
    std::lock_guard<std::mutex> g(m_);
    table_.clear();
    shared_ = Entry{};
    paid_ = 0;
}

void ReplyBudget::clear() {
    std::lock_guard<std::mutex> g(m_);
    table_.clear();
    started_ = false;
}

bool ReplyBudget::take(const std::string& sAddr, QZ_U64 u64Now) {
    std::lock_guard<std::mutex> g(m_);
    if (!started_ || u64Now - totalStart_ >= kPeriodMs) {
        started_ = true;
        totalStart_ = u64Now;
        totalUsed_ = 0;
    }
    Entry& e = entry(table_, kTableMax, sAddr, u64Now);
    if (e.used == 0 || u64Now - e.start >= kPeriodMs) {
        e.start = u64Now;
        e.used = 0;
    }
    if (e.used >= kBurst || totalUsed_ >= kTotal) return false;
    e.used++;
    totalUsed_++;
    return true;
}

bool LogEvery::note(QZ_U64 u64Now, QZ_U32* pu32Count) {
    std::lock_guard<std::mutex> g(m_);
    count_++;
    if (logged_ && u64Now - last_ < period_) return false;
    logged_ = true;
    last_ = u64Now;
    if (pu32Count != nullptr) *pu32Count = count_;
    count_ = 0;
    return true;
}

bool own_network(const char* ps8Addr) {
    in_addr a{};
    return ps8Addr != nullptr && inet_pton(AF_INET, ps8Addr, &a) == 1 && (ntohl(a.s_addr) & 0xFFFFFF00u) == 0xC0A8DA00u;
}

}  // namespace qz::net
