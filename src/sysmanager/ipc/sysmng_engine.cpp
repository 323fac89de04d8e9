#include "sysmanager/ipc/sysmng_engine.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sysmanager/ipc/sysmng_ipc.h"
#include "util/ipc/qz_ipc.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/vxr/qz_vxr.h"

namespace {

const char* const kLog = "sys.ipc";

// How soon a message the engine could not take is tried again, and how
// often the engine's socket is looked at otherwise (a restarted engine is
// found within that).
constexpr auto kRetry = std::chrono::milliseconds(20);
constexpr auto kLook = std::chrono::milliseconds(100);

enum Kind : QZ_U8 { kRtsp, kUdp, kInput, kSwitching, kVideo };

// A state the engine is brought to by one message, whatever it had before:
// the last such message stands for it.
struct Msg {
    QZ_U16 no = 0;  // 0: not known (the engine ran before this bridge)
    std::vector<QZ_U8> payload;
    bool operator==(const Msg& o) const { return no == o.no && payload == o.payload; }
};

// What a new engine process has of each such state: no input (its input
// information starts zeroed), no channel switch under way. The video
// settings it reads from the device file, where the engines before it left
// every switch they were sent.
Msg fresh(Kind kind) {
    if (kind == kInput) return Msg{VXR_IPC_REALTIME_INPUT_INFO, std::vector<QZ_U8>(sizeof(qz_vxr_inputinfo_t), 0)};
    if (kind == kSwitching) return Msg{VXR_IPC_SWITCH_WIFICHNL_END, {}};
    return Msg{};
}

// One phone's admission (key: id) or one address's stream (key: ip); or
// one state told by a message (kInput: the input information or status,
// kSwitching: a Wi-Fi channel switch under way or not, kVideo: the last
// video-settings switch of one kind, key: id).
struct Entry {
    Kind kind;
    QZ_U64 id;
    std::string ip;
    bool want = false;  // what the system manager holds
    QZ_U8 wantChnl = 0;
    bool has = false;  // what the engine in hand was sent
    QZ_U8 hasChnl = 0;
    Msg wantMsg;
    Msg hasMsg;
    QZ_U64 seq = 0;  // order of the last change
    bool told() const { return kind == kInput || kind == kSwitching || kind == kVideo; }
    bool pending() const {
        if (!told()) return want != has || (want && wantChnl != hasChnl);
        // An input status changes nothing in an engine with no input.
        if (kind == kInput && wantMsg.no == VXR_IPC_SET_INPUT_STATUS && hasMsg == fresh(kInput)) return false;
        return !(wantMsg == hasMsg);
    }
};

struct Link {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Entry> table;
    QZ_U64 seq = 0;
    bool run = false;
    bool kick = false;
    // The engine takes no messages: not there, gone, or its queue full.
    bool stalled = false;
    std::thread t;
    QZ_HANDLE hIpc = nullptr;
};
Link s_link;
std::atomic<void (*)(void)> s_pfnStalled{nullptr};
std::atomic<void (*)(QZ_U16)> s_pfnSent{nullptr};

Entry* find_locked(Kind kind, QZ_U64 id, const std::string& ip) {
    for (Entry& e : s_link.table)
        if (e.kind == kind && (kind == kUdp ? e.ip == ip : e.id == id)) return &e;
    return nullptr;
}

void drop_settled_locked() {
    auto& t = s_link.table;
    for (auto it = t.begin(); it != t.end();)
        it = !it->told() && !it->want && !it->has ? t.erase(it) : it + 1;
}

int set_locked(Kind kind, QZ_U64 id, const std::string& ip, bool on, QZ_U8 chnl) {
    Entry* e = find_locked(kind, id, ip);
    if (e == nullptr) {
        if (!on) return 0;  // never asked for, nothing to withdraw
        s_link.table.push_back(Entry{kind, id, ip});
        e = &s_link.table.back();
    }
    if (e->want == on && (!on || e->wantChnl == chnl)) return 0;
    e->want = on;
    e->wantChnl = on ? chnl : 0;
    e->seq = ++s_link.seq;
    drop_settled_locked();
    s_link.kick = true;
    s_link.cv.notify_one();
    return 0;
}

int set(Kind kind, QZ_U64 id, const char* ps8Ip, bool on, QZ_U8 chnl) {
    if (ps8Ip == nullptr || ps8Ip[0] == '\0' || strnlen(ps8Ip, QZ_IPC_ADDR_LEN) >= QZ_IPC_ADDR_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    std::lock_guard<std::mutex> g(s_link.m);
    // Without the bridge there is no engine to bring in step, and the next
    // bridge starts from an empty record.
    if (!s_link.run) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ipc is not init!!!");
        return -1;
    }
    set_locked(kind, id, ps8Ip, on, chnl);
    return s_link.stalled ? 1 : 0;
}

int tell(Kind kind, QZ_U64 key, QZ_U16 no, const void* p, size_t len) {
    std::lock_guard<std::mutex> g(s_link.m);
    if (!s_link.run) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ipc is not init!!!");
        return -1;
    }
    Msg m{no, std::vector<QZ_U8>(static_cast<const QZ_U8*>(p), static_cast<const QZ_U8*>(p) + len)};
    Entry* e = find_locked(kind, key, std::string());
    if (e == nullptr) {
        s_link.table.push_back(Entry{kind, key, std::string()});
        e = &s_link.table.back();
    }
    // The same state asked for again changes nothing; what the engine
    // still lacks keeps its place, and a changed state moves to the end.
    if (!(e->wantMsg == m)) {
        e->wantMsg = std::move(m);
        e->seq = ++s_link.seq;
        s_link.kick = true;
        s_link.cv.notify_one();
    }
    return s_link.stalled ? 1 : 0;
}

// The engine in hand is gone: the next knows nothing.
void forget_locked() {
    for (Entry& e : s_link.table) {
        e.has = false;
        e.hasChnl = 0;
        if (e.kind != kVideo) e.hasMsg = fresh(e.kind);
    }
    drop_settled_locked();
}

int count_pending_locked() {
    int n = 0;
    for (const Entry& e : s_link.table) n += e.pending();
    return n;
}

// The one message that brings an entry a step nearer its state; the state
// the engine has once it took it.
struct Step {
    QZ_U16 no;
    std::vector<QZ_U8> payload;
    bool has;
    QZ_U8 hasChnl;
};

Step step_of(const Entry& e) {
    Step s{};
    if (e.told()) {
        s.no = e.wantMsg.no;
        s.payload = e.wantMsg.payload;
        return s;
    }
    if (e.kind == kRtsp) {
        qz_vxr_rtspsession_t r;
        memset(&r, 0, sizeof(r));
        r.u64Id = e.id;
        memcpy(r.as8Ip, e.ip.data(), e.ip.size());
        s.payload.resize(sizeof(r));
        qz_vxr_pack_rtspsession(s.payload.data(), &r);
        s.no = e.want ? VXR_IPC_ADD_RTSPSESSION : VXR_IPC_DEL_RTSPSESSION;
        s.has = e.want;
        return s;
    }
    if (e.has) {
        // Withdrawn, or another channel: the old stream ends first.
        s.no = VXR_IPC_DEL_UDPSESSION;
        s.payload.assign(QZ_IPC_ADDR_LEN, 0);
        memcpy(s.payload.data(), e.ip.data(), e.ip.size());
        s.has = false;
        return s;
    }
    _qz_addudp_info_t r;
    memset(&r, 0, sizeof(r));
    r.u8Chnl = e.wantChnl;
    memcpy(r.szDstAddr, e.ip.data(), e.ip.size());
    s.payload.resize(sizeof(r));
    qz_vxr_pack_addudp(s.payload.data(), &r);
    s.no = VXR_IPC_ADD_UDPSESSION;
    s.has = true;
    s.hasChnl = e.wantChnl;
    return s;
}

enum class Flush { kDone, kFull, kGone };

// Sends, in the order of their last change, what the engine in hand lacks,
// until it has all or takes no more. Each message is made from its entry
// and sent under the table's lock (the send never waits): a copy taken
// before a handler's change could go out after it, and hand the engine a
// state that no longer stands.
Flush flush(int peer, int* pnSent) {
    for (;;) {
        Step s{};
        std::string ip;
        bool sent = false;
        int err = 0;
        {
            std::lock_guard<std::mutex> g(s_link.m);
            Entry* first = nullptr;
            for (Entry& x : s_link.table)
                if (x.pending() && (first == nullptr || x.seq < first->seq)) first = &x;
            if (first == nullptr) return Flush::kDone;
            s = step_of(*first);
            QZ_U8 buf[QZ_IPC_MSG_MAX];
            const int len = qz_sysmngipc_pack(buf, sizeof(buf), EM_MODULE_APP, s.no, s.payload.data(),
                                              static_cast<int>(s.payload.size()));
            if (len < 0) return Flush::kDone;
            sent = qz_ipc_notify_peer(s_link.hIpc, peer, buf, len) >= 0;
            err = errno;
            if (sent) {
                first->has = s.has;
                first->hasChnl = s.hasChnl;
                if (first->told()) first->hasMsg = first->wantMsg;
                ip = first->ip;
                drop_settled_locked();
            }
        }
        if (!sent) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return Flush::kFull;
            QZ_LOG(kLog, QZ_LOG_NOTICE, "media engine gone (message %u not taken, errno = %d)", s.no, err);
            return Flush::kGone;
        }
        if (auto* fn = s_pfnSent.load()) fn(s.no);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "engine told: message %u, %s%s", s.no, ip.c_str(),
               s.no == VXR_IPC_ADD_UDPSESSION ? (s.hasChnl == 1 ? ", chnl 1" : ", chnl 2") : "");
        (*pnSent)++;
    }
}

void run() {
    const int port = QZ_IPC_APP_PORT;
    int peer = -1;      // the engine in hand
    bool dead = false;  // it closed its socket; its path still names it
    bool full = false;
    QZ_U64 stallMs = 0;
    int sent = 0;
    std::unique_lock<std::mutex> lk(s_link.m);
    while (s_link.run) {
        s_link.kick = false;
        lk.unlock();
        // A path that names another socket (or none): the engine in hand
        // was replaced, whether or not it still runs.
        if (peer >= 0 && qz_ipc_peer_current(port, peer) != 1) {
            QZ_LOG(kLog, QZ_LOG_NOTICE, "media engine %s", dead ? "socket removed" : "replaced");
            close(peer);
            peer = -1;
            dead = false;
            std::lock_guard<std::mutex> g(s_link.m);
            forget_locked();
        }
        if (peer < 0 && (peer = qz_ipc_peer_open(port)) >= 0) {
            std::lock_guard<std::mutex> g(s_link.m);
            QZ_LOG(kLog, QZ_LOG_NOTICE, "media engine found: %d entries to hand it", count_pending_locked());
        }
        Flush f = Flush::kDone;
        if (peer >= 0 && !dead) f = flush(peer, &sent);
        if (f == Flush::kGone) {
            dead = true;
            std::lock_guard<std::mutex> g(s_link.m);
            forget_locked();
        }
        full = f == Flush::kFull;
        const bool stalled = peer < 0 || dead || full;
        const QZ_U64 now = qz_gettimeofsystem();
        lk.lock();
        if (stalled && !s_link.stalled) {
            stallMs = now;
            sent = 0;
            QZ_LOG(kLog, QZ_LOG_WARN, "media engine takes no messages (%s): %d changes wait",
                   peer < 0 ? "not there" : dead ? "gone" : "queue full", count_pending_locked());
        } else if (!stalled && s_link.stalled) {
            QZ_LOG(kLog, QZ_LOG_NOTICE, "media engine takes messages again after %llu ms: %d sent",
                   static_cast<unsigned long long>(now - stallMs), sent);
        }
        const bool began = stalled && !s_link.stalled;
        s_link.stalled = stalled;
        if (began) {
            lk.unlock();
            if (auto* fn = s_pfnStalled.load()) fn();
            lk.lock();
        }
        s_link.cv.wait_for(lk, full ? kRetry : kLook, [] { return s_link.kick || !s_link.run; });
    }
    lk.unlock();
    if (peer >= 0) close(peer);
}

}  // namespace

int qz_sysmngipc_engine_start(QZ_HANDLE hIpc) {
    std::lock_guard<std::mutex> g(s_link.m);
    if (s_link.run) return 0;
    s_link.table.clear();
    s_link.seq = 0;
    s_link.stalled = false;
    s_link.kick = false;
    s_link.hIpc = hIpc;
    s_link.run = true;
    try {
        s_link.t = std::thread(run);
    } catch (...) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "thread create failure!!!");
        s_link.run = false;
        return -1;
    }
    return 0;
}

void qz_sysmngipc_engine_stop(void) {
    {
        std::lock_guard<std::mutex> g(s_link.m);
        s_link.run = false;
        s_link.cv.notify_one();
    }
    if (s_link.t.joinable()) s_link.t.join();
    std::lock_guard<std::mutex> g(s_link.m);
    s_link.table.clear();
    s_link.hIpc = nullptr;
}

int qz_sysmngipc_engine_rtsp(QZ_U64 u64Id, const char* ps8Ip, int bAdmitted) {
    return set(kRtsp, u64Id, ps8Ip, bAdmitted != 0, 0);
}

int qz_sysmngipc_engine_udp(const char* ps8Ip, QZ_U8 u8Chnl, int bStarted) {
    return set(kUdp, 0, ps8Ip, bStarted != 0, u8Chnl);
}

void qz_sysmngipc_engine_check(void) {
    std::lock_guard<std::mutex> g(s_link.m);
    s_link.kick = true;
    s_link.cv.notify_one();
}

void qz_sysmngipc_engine_on_stall(void (*pfnStalled)(void)) { s_pfnStalled.store(pfnStalled); }

int qz_sysmngipc_engine_pending(void) {
    std::lock_guard<std::mutex> g(s_link.m);
    return count_pending_locked();
}

int qz_sysmngipc_engine_input(QZ_U16 u16MsgNo, const QZ_U8* pu8Payload, int nLen) {
    if ((u16MsgNo != VXR_IPC_REALTIME_INPUT_INFO && u16MsgNo != VXR_IPC_SET_INPUT_STATUS) || pu8Payload == nullptr ||
        nLen <= 0 || nLen > QZ_IPC_MSG_MAX - QZ_VXR_HDR_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    return tell(kInput, 0, u16MsgNo, pu8Payload, static_cast<size_t>(nLen));
}

int qz_sysmngipc_engine_switching(int bUnderWay) {
    return tell(kSwitching, 0, bUnderWay ? VXR_IPC_SWITCH_WIFICHNL_BEGIN : VXR_IPC_SWITCH_WIFICHNL_END, nullptr, 0);
}

int qz_sysmngipc_engine_videoinfo(const qz_switch_videoinfo_t* pstSwitch) {
    if (pstSwitch == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    QZ_U8 buf[sizeof(qz_switch_videoinfo_t)];
    qz_vxr_pack_switchvideo(buf, pstSwitch);
    // The engine does one thing per switch: the bit rate when one is
    // given, else the coding type, else nothing. A switch of one kind
    // replaces only the last of that kind.
    const qz_netcomm_videoinfo_t& v = pstSwitch->stVideoInfo;
    const QZ_U64 key = v.u8BitRate != 0 ? 1 : v.u8EncType != 0 ? 2 : 0;
    return tell(kVideo, key, VXR_IPC_SWITCH_VIDEOINFO, buf, sizeof(buf));
}

void qz_sysmngipc_engine_set_sent_seam(void (*pfnSent)(QZ_U16 u16MsgNo)) { s_pfnSent.store(pfnSent); }
