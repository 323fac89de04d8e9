/*
 * Decides from a source address and the caller's time whether a login may be checked, a datagram
 * answered or a log line written. For logins the caller asks blocked() before the check and
 * reports the outcome through failed() or succeeded(); blocked() itself changes no entry. The
 * public methods lock their object's mutex, and the private helpers rely on it being held already,
 * since the mutex is not recursive.
 */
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
            // The evicted entry is reset as a whole, so the new address does not inherit its count
            // or period start.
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

bool LoginBackoff::forgotten(const Entry& e, QZ_U64 now) const {
    return e.until <= now && now >= e.last + kForgetMs;
}

LoginBackoff::Entry* LoginBackoff::find(const std::string& addr, QZ_U64 now) {
    auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) { return e.addr == addr; });
    if (it == table_.end() || forgotten(*it, now)) return nullptr;
    return &*it;
}

// A forgotten entry still sits in the table though find() hides it, so the second search reuses
// its slot; without that one address could hold two entries. The reference is good only until the
// table next changes, hence only under the caller's lock.
LoginBackoff::Entry& LoginBackoff::make(const std::string& addr, QZ_U64 now) {
    if (Entry* e = find(addr, now)) return *e;
    auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) { return e.addr == addr; });
    if (it == table_.end() && table_.size() >= kTableMax) {
        // Whose back-off ended longest ago gives its place, else whose ends
        // first: a full table never leaves a fresh address without one.
        it = std::min_element(table_.begin(), table_.end(), [&](const Entry& a, const Entry& b) {
            const bool aOver = a.until <= now, bOver = b.until <= now;
            if (aOver != bOver) return aOver;
            return aOver ? std::max(a.last, a.until) < std::max(b.last, b.until) : a.until < b.until;
        });
    }
    if (it == table_.end()) it = table_.emplace(table_.end());
    *it = Entry{};
    it->addr = addr;
    return *it;
}

QZ_U64 LoginBackoff::blocked(const std::string& sAddr, QZ_U64 u64Now) {
    std::lock_guard<std::mutex> g(m_);
    const Entry* e = find(sAddr, u64Now);
    return e != nullptr && e->until > u64Now ? e->until - u64Now : 0;
}

QZ_U64 LoginBackoff::failed(const std::string& sAddr, QZ_U64 u64Now) {
    std::lock_guard<std::mutex> g(m_);
    Entry& e = make(sAddr, u64Now);
    e.last = u64Now;
    // The counter stops at kFreeChecks. Failures one and two return 0, the third starts 1000 ms,
    // the fourth 2000, and so on to 512000 at the twelfth; the next doubling, 1024000, is cut to
    // 600000.
    if (e.fails < kFreeChecks) e.fails++;
    if (e.fails < kFreeChecks) return 0;
    e.backoff = e.backoff == 0 ? kFirstMs : std::min(e.backoff * 2, kMaxMs);
    e.until = u64Now + e.backoff;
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
    // An address's period runs apart from the shared one: first takes at 0, 300 and 600 ms give
    // true, true, false while the total lasts, and one at 1000 opens a new period.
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
    // The first event is due at once. With a period of 1000, events at 0, 200, 700 and 1000 hand
    // over 1 at 0 and 3 at 1000, as the count includes the event being logged.
    if (logged_ && u64Now - last_ < period_) return false;
    logged_ = true;
    last_ = u64Now;
    if (pu32Count != nullptr) *pu32Count = count_;
    count_ = 0;
    return true;
}

bool own_network(const char* ps8Addr) {
    in_addr a{};
    if (ps8Addr == nullptr || inet_pton(AF_INET, ps8Addr, &a) != 1) return false;
    // In host order the first octet is the top byte, so the masks below hold on either endianness.
    const QZ_U32 h = ntohl(a.s_addr);
    // The network's own address and its broadcast address are no host's,
    // though the kernel takes them as sources.
    return (h & 0xFFFFFF00u) == 0xC0A8DA00u && (h & 0xFFu) != 0 && (h & 0xFFu) != 0xFFu;
}

}  // namespace qz::net
