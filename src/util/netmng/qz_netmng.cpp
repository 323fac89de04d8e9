/*
 * Keeps TCP listeners, accepted sessions and reconnecting clients on one service thread and
 * reports their life to protocol callbacks. Socket events enter qz_net_handle, which finishes
 * connects, sends queued output and calls the session's read handler; its periodic form frees
 * closed sessions and retries clients. Writes, timers, tasks and new endpoints may come from other
 * threads, which leave the work under a lock and wake the loop. A context is created, given
 * servers and clients, started, stopped and then destroyed. Closing marks a session; freeing it is
 * a separate, later step.
 */
#include "util/netmng/qz_netmng.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/net/qz_socket.h"
#include "util/netmng/qz_netmng_priv.h"

namespace {

const char* const kLog = "util.net";

enum CloseMode {
    CLOSE_PEER,      // the peer closed: nothing more to send
    CLOSE_GRACEFUL,  // the protocol closed: queued replies go out, then FIN
    CLOSE_ABORT,     // refused, dead or stalled: reset
};

// Sessions a writer on another thread may still reach. A pointer that is no
// longer here was freed (or is being freed) by the service thread.
std::mutex g_regMtx;
std::unordered_set<qz_net_session_t*> g_reg;

void reg_add(qz_net_session_t* s) {
    std::lock_guard<std::mutex> g(g_regMtx);
    g_reg.insert(s);
}

void reg_remove(qz_net_session_t* s) {
    std::lock_guard<std::mutex> g(g_regMtx);
    g_reg.erase(s);
}

// The pointer is looked up before it is dereferenced, so a stale one is refused without touching
// freed memory. The count is raised under the registry lock: session_free removes the entry under
// the same lock, so a caller that got true keeps the record alive until its session_unref.
bool session_ref(qz_net_session_t* s) {
    std::lock_guard<std::mutex> g(g_regMtx);
    if (g_reg.find(s) == g_reg.end()) return false;
    s->s32Refs.fetch_add(1);
    return true;
}

// Whoever gives up the last reference deletes the record. That may be a writer on another thread
// that outlasted session_free; by then the socket and the user space are already gone.
void session_unref(qz_net_session_t* s) {
    if (s->s32Refs.fetch_sub(1) == 1) delete s;
}

// Contexts another thread may still post to: a context leaves this set
// before anything of it is released, and a post holds the lock while it
// uses the context.
std::mutex g_ctxMtx;
std::unordered_set<qz_net_context_t*> g_ctxs;

// libuv handles belong to the loop thread while the service thread runs;
// before it starts and after it is joined the caller owns them.
bool in_loop(qz_net_context_t* ctx) {
    // bThreadLive is set before the thread is created and tidService is stored by the thread
    // itself. In the gap between them the creating thread gets false here and hands its work to
    // the queues, which the loop serves once it runs.
    return !ctx->bThreadLive.load() || ctx->tidService.load() == std::this_thread::get_id();
}

QZ_S8* fd_arg(int fd) { return reinterpret_cast<QZ_S8*>(static_cast<intptr_t>(fd)); }

// A session without a protocol or callback yields 0, which the callers read as "go on". The
// meaning of other results depends on the event: nonzero refuses an ESTABLISHED session and ends
// one at TIMER, while RECEIVE ends it only on a negative value.
int raise(qz_net_session_t* s, EM_CALLBACK_EVENT_T ev, void* user, QZ_S8* data, QZ_U32 len) {
    if (s->pstProtocol == nullptr || s->pstProtocol->pfnCallBack == nullptr) return 0;
    return s->pstProtocol->pfnCallBack(s, ev, user, data, len);
}

// The user space is zero-filled and sized by the protocol; with size 0 pUserSpace is not
// allocated. It comes from calloc, so it must be released with free and not delete.
qz_net_session_t* session_new(qz_net_context_t* ctx, const qz_net_protocol_t* proto) {
    auto* s = new (std::nothrow) qz_net_session_t;
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        return nullptr;
    }
    s->pstCtx = ctx;
    s->pstProtocol = proto;
    s->emType = EM_TCP;
    if (proto != nullptr && proto->u32PerSessionDataSize > 0) {
        s->pUserSpace = calloc(1, proto->u32PerSessionDataSize);
        if (s->pUserSpace == nullptr) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "_qz_net_session_ensure_user_space failure!");
            delete s;
            return nullptr;
        }
    }
    return s;
}

// For a session that never went live or was refused at once: no callbacks are raised, and the
// reference count is not consulted. The caller deals with the poll handle and the socket first.
void session_discard(qz_net_session_t* s) {
    free(s->pUserSpace);
    delete s;
}

// The caller holds ctx->timerMtx. The list is singly linked, so the walk keeps a pointer to the
// link itself and removing the head needs no special case. A session not in the list returns at
// once, which lets callers unlink without asking.
void timer_unlink_locked(qz_net_context_t* ctx, qz_net_session_t* s) {
    if (!s->bInTimerList) return;
    for (qz_net_session_t** pp = &ctx->pstTimers; *pp != nullptr; pp = &(*pp)->pstTimerNext) {
        if (*pp == s) {
            *pp = s->pstTimerNext;
            break;
        }
    }
    s->pstTimerNext = nullptr;
    s->bInTimerList = false;
}

// Sends what the queue holds; caller holds s->mtx. -1 when the socket failed.
int drain_locked(qz_net_session_t* s) {
    // Leaves either an empty queue or a socket that takes no more for now; both return 0, and the
    // caller tells them apart by vOut. Sent bytes stay in vOut and are skipped by szOutOff. With
    // 1000 bytes queued and 400 accepted, the next send starts at offset 400 with 600 left.
    while (s->szOutOff < s->vOut.size()) {
        ssize_t n = send(s->s32fd, s->vOut.data() + s->szOutOff, s->vOut.size() - s->szOutOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s->szOutOff += static_cast<size_t>(n);
            s->u64OutProgress = qz_gettimeofsystem();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, session:%p, socket:%d, errno = %d", static_cast<void*>(s), s->s32fd, errno);
        return -1;
    }
    s->vOut.clear();
    s->szOutOff = 0;
    return 0;
}

bool watcher_open(qz_net_session_t* s) { return s->stWatcher.pstCtx != nullptr; }

// Loop thread. Stops reading and marks the session closed; its record and
// socket go later (periodic check, next connect attempt, stop, destroy).
void session_close(qz_net_session_t* s, CloseMode mode) {
    qz_net_context_t* ctx = s->pstCtx;
    // Set before the lock is taken, so writers and the read handler refuse the session from here
    // on.
    s->u8Closed.store(1);
    std::lock_guard<std::mutex> g(s->mtx);
    if (s->s32fd > 0 && mode == CLOSE_ABORT) {
        s->bAbort = true;
        // Linger on with zero seconds makes the later close send a reset and drop unsent data.
        // bAbort also tells session_free and connect_attempt to leave out the shutdown, which
        // would send a FIN first.
        qz_set_socklinger(s->s32fd, 1, 0);
    }
    if (mode == CLOSE_GRACEFUL && s->s32fd > 0) {
        // Nothing is queued, so the FIN can go now. The close of the descriptor follows when the
        // record is freed.
        if (s->vOut.empty()) {
            shutdown(s->s32fd, SHUT_WR);
        } else if (watcher_open(s)) {
            // Keep polling for writable only: the reply is still on its way.
            s->bShutWrAfterDrain = true;
            // Returns with the watcher open: on_writable sends the rest, then does the shutdown
            // and closes the watcher. check_hosts keeps the record while bShutWrAfterDrain is set.
            ctx->ops->io(s, QZ_EV_STOP | QZ_EV_READ);
            return;
        }
    }
    // A peer that closed or a connection being reset gets no more output. Clearing
    // bShutWrAfterDrain matters too, since check_hosts would otherwise keep waiting for a drain
    // that cannot come.
    if (mode != CLOSE_GRACEFUL) {
        s->vOut.clear();
        s->szOutOff = 0;
        s->bShutWrAfterDrain = false;
        s->bStalled = false;
    }
    if (watcher_open(s)) {
        ctx->ops->io(s, QZ_EV_STOP | QZ_EV_READ | QZ_EV_WRITE);
        ctx->ops->session_logical_close(s);
    }
}

void session_free(qz_net_session_t* s);

void free_children(qz_net_session_t* s) {
    // Each child is unlinked before it is freed, so the list head never points to a freed record.
    while (s->pstChildren != nullptr) {
        qz_net_session_t* c = s->pstChildren;
        s->pstChildren = c->pstNext;
        session_free(c);
    }
}

// Service thread (or destroy after it ended).
void session_free(qz_net_session_t* s) {
    qz_net_context_t* ctx = s->pstCtx;
    free_children(s);
    // Done before any teardown: from here a write or timer call finds no entry and returns -1,
    // even when it is made from the callbacks raised below. Callers already holding a reference
    // are stopped by bGone instead.
    reg_remove(s);
    s->u8Closed.store(1);
    int fd;
    bool abort;
    {
        std::lock_guard<std::mutex> g(s->mtx);
        // Set under the same lock in which the timer is unlinked. qz_net_session_set_timer tests
        // bGone under that lock, so it cannot put the session back into the list afterwards.
        s->bGone = true;
        {
            std::lock_guard<std::mutex> t(ctx->timerMtx);
            timer_unlink_locked(ctx, s);
        }
        fd = s->s32fd;
        abort = s->bAbort;
        s->vOut.clear();
    }
    // Raised for sessions that belong to a listener, and for the listener itself, while the
    // descriptor is still open. Client sessions get no CLOSED here; their protocol hears of a lost
    // connection through CLIENT_DISCONNECT. The session lock is not held during the callback.
    if (s->pstHost != nullptr) raise(s, EM_CALLBACK_CLOSED, s->pUserSpace, fd_arg(fd), 4);
    // The poll handle must go before the descriptor: a closed number can be given to a new socket
    // while the loop still polls it for this session.
    ctx->ops->io(s, QZ_EV_PREPARE_DELETION | QZ_EV_STOP | QZ_EV_READ | QZ_EV_WRITE);
    if (fd > 0) {
        if (!abort) shutdown(fd, SHUT_RDWR);
        qz_close(fd);
    }
    // The last callback for this session; its user space is still valid and is freed right after,
    // so the protocol releases here what it keeps inside.
    raise(s, EM_CALLBACK_NETSESSION_DESTROY, s->pUserSpace, nullptr, 0);
    free(s->pUserSpace);
    s->pUserSpace = nullptr;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "free session successed!");
    // Gives up the record's own reference. The memory goes now, or later when a writer or an entry
    // in vArmWrite lets go.
    session_unref(s);
}

void copy_names(char* face, char* host, const char* inFace, const char* inHost) {
    snprintf(face, 32, "%.31s", inFace != nullptr ? inFace : "");
    snprintf(host, 32, "%.31s", (inHost != nullptr && inHost[0] != '\0') ? inHost : "default");
}

// The array ends at the first entry without a callback, so a caller has to add such an entry; its
// other fields are not looked at.
int count_protocols(const qz_net_protocol_t* p) {
    int n = 0;
    while (p[n].pfnCallBack != nullptr) n++;
    return n;
}

// Told once per protocol when an endpoint is created, with the protocol's name as data and length
// 0. A nonzero result is logged and the endpoint stays. An entry without a name ends the loop
// early, although count_protocols counted it.
void raise_protocol_init(qz_net_session_t* s, const qz_net_protocol_t* protos, int cnt) {
    for (int i = 0; i < cnt && protos[i].s8Name != nullptr; i++) {
        if (protos[i].pfnCallBack(s, EM_CALLBACK_PROTOCOL_INIT, nullptr, const_cast<QZ_S8*>(protos[i].s8Name), 0) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "protocol %s init failure!", protos[i].s8Name);
        }
    }
}

// ---- accept and receive ----------------------------------------------------

int data_handler(qz_net_session_t* s, qz_net_pollfd* pfd);

// Connection state read by writers on other threads.
void set_conn_state(qz_net_session_t* s, bool connecting, QZ_U8 ok) {
    std::lock_guard<std::mutex> g(s->mtx);
    s->bConnecting = connecting;
    s->u8ConnectOk = ok;
}

// Reports of a flood are one line a second at most, with what it hid.
constexpr QZ_U64 kFloodLogMs = 1000;

// Holds one descriptor in reserve for accept_failed; an eventfd serves because it needs no file.
// If it cannot be opened the field stays negative and a later call tries again.
void reserve_open(qz_net_context_t* ctx) {
    if (ctx->s32ReserveFd < 0) ctx->s32ReserveFd = eventfd(0, EFD_CLOEXEC);
}

void reserve_close(qz_net_context_t* ctx) {
    if (ctx->s32ReserveFd >= 0) close(ctx->s32ReserveFd);
    ctx->s32ReserveFd = -1;
}

// Takes the connection at the head of the queue and resets it.
bool accept_and_reset(int lfd) {
    // Returns false when no connection could be taken, either because the queue is empty or
    // because no descriptor was free. Linger with zero seconds turns the close into a reset.
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    qz_set_socklinger(fd, 1, 0);
    qz_close(fd);
    return true;
}

// A listener whose queue cannot be served now would be reported readable
// again at once: it rests until the next periodic check.
void listener_pause(qz_net_session_t* ls) {
    // The flag keeps repeated failures from stopping the poll twice, and it is what check_hosts
    // looks for when it starts reading again.
    if (ls->pstHost->bPaused) return;
    ls->pstHost->bPaused = true;
    ls->pstCtx->ops->io(ls, QZ_EV_STOP | QZ_EV_READ);
}

// Sorts accept errors by what they say about the next attempt. A connection lost on its own
// account (ECONNABORTED, EPROTO, EPERM) leaves the listener polling, a lack of descriptors uses
// the reserve, and other errors pause the listener.
void accept_failed(qz_net_session_t* ls, int err) {
    qz_net_context_t* ctx = ls->pstCtx;
    qz_net_host_t* host = ls->pstHost;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;  // taken back by the peer
    host->u32AcceptFail++;
    if (err == EMFILE || err == ENFILE) {
        // Out of descriptors: the spare one makes room to drop the caller,
        // so the queue empties instead of the loop spinning on it.
        bool dropped = false;
        if (ctx->s32ReserveFd >= 0) {
            // The order matters: closing the reserve frees one descriptor, accept_and_reset uses
            // it and gives it back, and then the reserve is opened again. Without a dropped
            // connection the queue is as full as before, so the listener has to pause.
            reserve_close(ctx);
            dropped = accept_and_reset(ls->s32fd);
            reserve_open(ctx);
        }
        if (!dropped) listener_pause(ls);
    } else if (err != ECONNABORTED && err != EPROTO && err != EPERM) {
        listener_pause(ls);
    }
    QZ_U64 now = qz_gettimeofsystem();
    // The first failure is logged at once because the stored time is 0. With failures at 5000,
    // 5300 and 6100 ms, the first line says 1 failed and the line at 6100 says 2, since the count
    // restarts after each line.
    if (host->u64AcceptFailLog == 0 || now - host->u64AcceptFailLog >= kFloodLogMs) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "accept failure! port %d, errno = %d, %u failed", host->s32Port, err,
               host->u32AcceptFail);
        host->u32AcceptFail = 0;
        host->u64AcceptFailLog = now;
    }
}

bool same_addr(const qz_net_session_t* s, const char* addr) {
    return strncmp(s->stPeer.s8Addr, addr, sizeof(s->stPeer.s8Addr)) == 0;
}

// Places an address holds at the listener: its live sessions not
// established. A logged-in peer's own place is not held against it, so a
// receiver that restarts while its old link lingers competes from nothing.
// Under the host lock.
int places_of(qz_net_session_t* ls, const char* addr) {
    // Each comparison is true or false and adds 1 or 0. Closed sessions that await freeing do not
    // count.
    int n = 0;
    for (qz_net_session_t* c = ls->pstChildren; c != nullptr; c = c->pstNext)
        n += c->u8Closed.load() == 0 && !c->bEstablished.load() && same_addr(c, addr);
    return n;
}

// Unlike places_of this counts established sessions too, so they use up the cap even though they
// cannot be pushed out.
int live_children(qz_net_session_t* ls) {
    int n = 0;
    for (qz_net_session_t* c = ls->pstChildren; c != nullptr; c = c->pstNext) n += c->u8Closed.load() == 0;
    return n;
}

// The session that gives way to a newcomer from addr at a full listener:
// the oldest one not established of the address holding the most places
// (places_of), when that address holds more than the newcomer's. Places are shared among
// addresses, so whoever connects fastest cannot keep the others out, and a
// logged-in peer never gives way. The link to it in the child list, or NULL
// when the newcomer is refused. Under the host lock.
qz_net_session_t** give_way_link(qz_net_session_t* ls, const char* addr) {
    qz_net_session_t** best = nullptr;
    // Starting one above the newcomer's own count means that an address must hold more than it to
    // lose a place. If A holds 3 and B holds 1, a newcomer from B starts at 2 and finds A; a
    // newcomer from A starts at 4, finds nobody and is refused.
    int most = places_of(ls, addr) + 1;
    // The list runs newest first: of two with as many places, the later is older.
    for (qz_net_session_t** pp = &ls->pstChildren; *pp != nullptr; pp = &(*pp)->pstNext) {
        qz_net_session_t* c = *pp;
        if (c->u8Closed.load() != 0 || c->bEstablished.load()) continue;
        const int n = places_of(ls, c->stPeer.s8Addr);
        // "At least as many" lets a later entry replace an earlier one with the same count. Within
        // one address, and between addresses that tie, the oldest session is therefore the one
        // chosen.
        if (n >= most) {
            best = pp;
            most = n;
        }
    }
    return best;
}

enum AcceptResult {
    ACCEPT_PLACED,   // a session was added (or the protocol refused it)
    ACCEPT_REFUSED,  // over the cap and reset: the next one may be taken
    ACCEPT_NONE,     // nothing waiting, or accept failed
};

// Takes one connection off the queue. At a full listener it takes the place
// of the session give_way_link names, which is freed at once (its
// descriptor too), or it is reset.
AcceptResult accept_one(qz_net_session_t* ls) {
    qz_net_context_t* ctx = ls->pstCtx;
    qz_net_host_t* host = ls->pstHost;
    char addr[128] = {0};
    QZ_U16 port = 0;
    int fd = qz_accept(ls->s32fd, addr, sizeof(addr), &port);
    if (fd < 0) {
        // errno must be read right after qz_accept, before another call can change it.
        accept_failed(ls, errno);
        return ACCEPT_NONE;
    }
    char peer[sizeof(ls->stPeer.s8Addr)];
    // Cut to the same 31 characters that are later stored in stPeer, so the comparison in
    // same_addr sees equal text for equal peers.
    snprintf(peer, sizeof(peer), "%.31s", addr);
    if (host->pfnPeerOk != nullptr && !host->pfnPeerOk(peer)) {
        qz_set_socklinger(fd, 1, 0);
        qz_close(fd);
        QZ_U32 n = 0;
        // The log limiter decides whether a line is due and gives the number to print, so a flood
        // of refused peers does not flood the log.
        if (host->outsideLog.note(qz_gettimeofsystem(), &n))
            QZ_LOG(kLog, QZ_LOG_WARN,
                   "port %d serves its own network only, latest from %s:%u (%u refused since the last line)",
                   host->s32Port, peer, port, n);
        return ACCEPT_REFUSED;
    }
    if (host->s32MaxSessions > 0) {
        std::lock_guard<std::mutex> g(host->lock);
        // Sessions that are closed but not yet freed do not count against the cap. The host lock
        // covers both the count and the choice, so the link returned by give_way_link still points
        // into the same list when it is changed below.
        if (live_children(ls) >= host->s32MaxSessions) {
            qz_net_session_t** link = give_way_link(ls, peer);
            if (link == nullptr) {
                qz_set_socklinger(fd, 1, 0);
                qz_close(fd);
                QZ_U32 n = 0;
                if (host->overCapLog.note(qz_gettimeofsystem(), &n))
                    QZ_LOG(kLog, QZ_LOG_WARN, "port %d holds %d sessions, %u connections refused", host->s32Port,
                           host->s32MaxSessions, n);
                return ACCEPT_REFUSED;
            }
            qz_net_session_t* gone = *link;
            *link = gone->pstNext;
            QZ_LOG(kLog, QZ_LOG_DEBUG, "session:%p from %s gives way to %s", static_cast<void*>(gone),
                   gone->stPeer.s8Addr, peer);
            // The abort comes first: it sets bAbort and the linger option, so session_free closes
            // with a reset. The session is already out of the child list, so the periodic check
            // cannot meet it again.
            session_close(gone, CLOSE_ABORT);
            session_free(gone);
            QZ_U32 n = 0;
            if (host->gaveWayLog.note(qz_gettimeofsystem(), &n))
                QZ_LOG(kLog, QZ_LOG_WARN, "port %d holds %d sessions, %u gave way to newcomers", host->s32Port,
                       host->s32MaxSessions, n);
        }
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "accept successed,%s,%u, sock[%d, %d]!", addr, port, ls->s32fd, fd);
    // The shared loop thread serves every connection, so a socket must not be able to block it.
    qz_set_socknoblock(fd, 1);
    if (host->s32SndBufSize > 0) {
        qz_set_socksndbuf(fd, host->s32SndBufSize);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "nSock[%d], send buffer count:%d", fd, host->s32SndBufSize);
    }
    if (host->s32RcvBufSize > 0) {
        qz_set_sockrcvbuf(fd, host->s32RcvBufSize);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "nSock[%d], recv buffer count:%d", fd, host->s32RcvBufSize);
    }
    qz_net_session_t* s = session_new(ctx, host->pstProtocols);
    if (s == nullptr) {
        qz_set_socklinger(fd, 1, 0);
        qz_close(fd);
        return ACCEPT_NONE;
    }
    s->pstHost = host;
    s->s32fd = fd;
    snprintf(s->stPeer.s8Addr, sizeof(s->stPeer.s8Addr), "%s", peer);
    s->stPeer.u16Port = port;
    s->pfnRead = data_handler;
    // From here the socket has a poll handle but is not polled yet. On failure the caller still
    // owns the bare descriptor and closes it itself.
    if (ctx->ops->session_logical_open(s) != 0) {
        qz_set_socklinger(fd, 1, 0);
        qz_close(fd);
        session_discard(s);
        return ACCEPT_NONE;
    }
    // Known before ESTABLISHED, so the protocol can arm the session's timer
    // (or write) from that callback.
    reg_add(s);
    // pstHost is set but pstParent is not, and the session is not in the child list yet. The user
    // argument is null here; the user space is passed from NETSESSION_CREATE on.
    if (raise(s, EM_CALLBACK_ESTABLISHED, nullptr, fd_arg(fd), 4) != 0) {
        // Refused by the protocol: the peer sees a reset at once.
        reg_remove(s);
        {
            std::lock_guard<std::mutex> t(ctx->timerMtx);
            timer_unlink_locked(ctx, s);
        }
        // Undone in the reverse of the order in which it was set up: registry, timer, poll handle,
        // socket, record. The protocol asked for the refusal itself, so it gets neither CLOSED nor
        // DESTROY.
        ctx->ops->io(s, QZ_EV_PREPARE_DELETION | QZ_EV_STOP | QZ_EV_READ | QZ_EV_WRITE);
        qz_set_socklinger(fd, 1, 0);
        qz_close(fd);
        session_discard(s);
        return ACCEPT_PLACED;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "listen accept: session:%p, sock:%d", static_cast<void*>(s), fd);
    // Reading starts after the protocol accepted the session, so RECEIVE cannot come before
    // ESTABLISHED.
    ctx->ops->io(s, QZ_EV_START | QZ_EV_READ);
    {
        std::lock_guard<std::mutex> g(host->lock);
        s->pstParent = ls;
        // New sessions go to the head. give_way_link relies on this newest-first order to find the
        // oldest.
        s->pstNext = ls->pstChildren;
        ls->pstChildren = s;
    }
    raise(s, EM_CALLBACK_NETSESSION_CREATE, s->pUserSpace, nullptr, 0);
    return ACCEPT_PLACED;
}

// Connections one readiness report may take off the queue.
constexpr int kAcceptBurst = 64;

// A connection refused here costs one of the 64 turns. If 64 are refused in a row the loop gets
// control back, and the rest of the queue is reported readable again.
int accept_handler(qz_net_session_t* ls, qz_net_pollfd* pfd) {
    qz_net_context_t* ctx = ls->pstCtx;
    if (ctx->u8Status.load() != 1) {
        QZ_LOG(kLog, QZ_LOG_WARN, "net service stoped!");
        return 0;
    }
    if (!(pfd->s32ReEvents & QZ_NET_POLLIN)) return 0;
    // Refused connections are reset and the next one taken at once, so a
    // flood cannot fill the queue in front of a phone; one is placed at
    // most, so a session placed now has its first bytes read before the
    // next newcomer can take its place.
    for (int i = 0; i < kAcceptBurst; i++) {
        switch (accept_one(ls)) {
        case ACCEPT_PLACED: return 0;
        case ACCEPT_NONE: return -1;
        case ACCEPT_REFUSED: break;
        }
    }
    return 0;
}

// Receive without waiting: >0 bytes, 0 peer closed, -1 error, -2 nothing yet.
int recv_once(int fd, void* buf, QZ_U32 len) {
    // MSG_DONTWAIT makes this single call non-blocking whatever mode the socket is in. An
    // interrupted call is repeated, so a signal is not taken for an error.
    for (;;) {
        ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        return -1;
    }
}

// Tells the client's protocol its connection is up, once per connection
// (loop thread).
void report_connected(qz_net_session_t* s) {
    // u8Status is 0 until the protocol was told and returns to 0 in check_clients when the
    // connection is lost. Both finish_connect and the periodic check call this, so the test is
    // what makes it one report per connection.
    if (s->u8Status != 0) return;
    raise(s, EM_CALLBACK_CLIENT_CONNECT, s->pUserSpace, nullptr, 0);
    s->u8Status = 1;
    // Timers the protocol armed in the callback are scheduled now.
    s->pstCtx->ops->manual_triger_idle(s->pstCtx);
}

void finish_connect(qz_net_session_t* s, qz_net_pollfd* pfd) {
    qz_net_context_t* ctx = s->pstCtx;
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    // A finished non-blocking connect reports writable on success and on failure alike; SO_ERROR
    // tells which. The next line turns an error event without a stored error into ECONNRESET, so
    // it is not taken for success.
    if (getsockopt(s->s32fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr == 0 && (pfd->s32ReEvents & (QZ_NET_POLLERR | QZ_NET_POLLHUP))) soerr = ECONNRESET;
    // A connected socket with an empty queue is nearly always writable; leaving write interest on
    // would wake the loop without end.
    ctx->ops->io(s, QZ_EV_STOP | QZ_EV_WRITE);
    if (soerr == 0) {
        ctx->ops->io(s, QZ_EV_START | QZ_EV_READ);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "connect successed[%s,%u]: %p, socket:%d!", s->stPeer.s8Addr, s->stPeer.u16Port,
               static_cast<void*>(s), s->s32fd);
        // Clears the mark left by an earlier connection of the same client record. This comes
        // before bConnecting is dropped, since a writer refuses the session while either one is
        // set.
        s->u8Closed.store(0);
        set_conn_state(s, false, 1);
        // Reported now, not at the next periodic check: the protocol's first
        // message (a login) must reach a full listener before newer
        // connections take this one's place there.
        if (s->pstClient != nullptr) report_connected(s);
        return;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "connect %s:%u failure, errno = %d", s->stPeer.s8Addr, s->stPeer.u16Port, soerr);
    set_conn_state(s, false, 0);
    session_close(s, CLOSE_ABORT);
}

// Runs on the loop thread when the socket has room again. Write interest ends once the queue is
// empty; qz_net_session_write starts it again when it has to queue something.
void on_writable(qz_net_session_t* s) {
    qz_net_context_t* ctx = s->pstCtx;
    bool failed = false;
    {
        std::lock_guard<std::mutex> g(s->mtx);
        if (s->bGone || s->s32fd <= 0) return;
        if (drain_locked(s) != 0) {
            failed = true;
        } else if (s->vOut.empty()) {
            if (s->bShutWrAfterDrain) {
                // The whole reply has been handed to the socket, so the FIN delayed by
                // session_close goes out now. With the flag cleared, the next periodic check may
                // free the session.
                s->bShutWrAfterDrain = false;
                shutdown(s->s32fd, SHUT_WR);
                ctx->ops->io(s, QZ_EV_STOP | QZ_EV_READ | QZ_EV_WRITE);
                ctx->ops->session_logical_close(s);
            } else if (watcher_open(s)) {
                ctx->ops->io(s, QZ_EV_STOP | QZ_EV_WRITE);
            }
        }
    }
    // Left until the lock is released, because session_close takes s->mtx itself and the mutex is
    // not recursive.
    if (failed) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Session :%p, socket:%d is dead", static_cast<void*>(s), s->s32fd);
        session_close(s, CLOSE_ABORT);
    }
}

// ---- periodic check ----------------------------------------------------------

void connect_attempt(qz_net_client_t* cli) {
    qz_net_session_t* s = cli->pstSession;
    qz_net_context_t* ctx = cli->pstCtx;
    // Sent before each attempt with a pointer to the session's own stPeer. The address and port
    // are read further down, so what the callback writes there is used for this attempt.
    raise(s, EM_CALLBACK_CLIENT_CONNECTING, s->pUserSpace, reinterpret_cast<QZ_S8*>(&s->stPeer), sizeof(qz_net_peer_t));
    // The new socket is created before the old one is given up; if none can be had, the record
    // stays as it was and a later check tries again.
    int fd = qz_socket(EM_TCP_SOCK);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "socket create failure!");
        return;
    }
    {
        // Writers on other threads read s32fd and the queue under this lock, so they see either
        // the old connection or the new one. Output left from the old connection is dropped and
        // does not reach the new peer.
        std::lock_guard<std::mutex> g(s->mtx);
        // The old handle is closed through the loop before its socket goes;
        // the watcher gets a fresh handle for the new socket.
        ctx->ops->io(s, QZ_EV_PREPARE_DELETION | QZ_EV_STOP | QZ_EV_READ | QZ_EV_WRITE);
        if (s->s32fd > 0) {
            if (!s->bAbort) shutdown(s->s32fd, SHUT_RDWR);
            qz_close(s->s32fd);
        }
        s->s32fd = fd;
        s->bAbort = false;
        s->bStalled = false;
        s->bShutWrAfterDrain = false;
        s->vOut.clear();
        s->szOutOff = 0;
        s->bConnecting = false;
        s->u8ConnectOk = 0;
    }
    // A fixed local port is bound only when the client was given one; with 0 the system chooses.
    if (cli->s32Port > 0) qz_bind(fd, EM_SA_INET, nullptr, static_cast<QZ_U16>(cli->s32Port));
    qz_set_socknoblock(fd, 1);
    qz_set_sockreuseaddr(fd, 1);
    if (ctx->ops->session_logical_open(s) != 0) return;

    char addr[33];
    snprintf(addr, sizeof(addr), "%.32s", s->stPeer.s8Addr);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s->stPeer.u16Port);
    // Numeric text is used directly; anything else goes to the resolver, limited to IPv4, and its
    // first result is taken.
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(addr, nullptr, &hints, &res) != 0 || res == nullptr) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "resolve %s failure!", addr);
            session_close(s, CLOSE_ABORT);
            return;
        }
        sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        // A connect that succeeds at once is passed on as if the socket had become writable, so
        // both cases end in the same code.
        qz_net_pollfd pfd{fd, QZ_NET_POLLOUT, QZ_NET_POLLOUT, s};
        finish_connect(s, &pfd);
        return;
    }
    if (errno == EINPROGRESS) {
        // Finished on writable: an unreachable peer never stalls the loop.
        set_conn_state(s, true, 0);
        ctx->ops->io(s, QZ_EV_START | QZ_EV_WRITE);
        return;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "connect %s:%u failure, errno = %d", addr, s->stPeer.u16Port, errno);
    session_close(s, CLOSE_ABORT);
}

// Two signs of a peer that does not read: a write that found the queue full set bStalled, or
// queued bytes made no progress for QZ_NET_SEND_STALL_MS. An empty queue does not count as
// stalled, however long the session is quiet.
bool output_stalled(qz_net_session_t* s, QZ_U64 now) {
    std::lock_guard<std::mutex> g(s->mtx);
    if (s->bStalled) return true;
    return !s->vOut.empty() && now - s->u64OutProgress >= QZ_NET_SEND_STALL_MS;
}

void drop_if_stalled(qz_net_session_t* s, QZ_U64 now) {
    if (s->s32fd <= 0 || !output_stalled(s, now)) return;
    QZ_LOG(kLog, QZ_LOG_ERROR, "session:%p, socket:%d: peer does not read, closed", static_cast<void*>(s), s->s32fd);
    session_close(s, CLOSE_ABORT);
}

void check_hosts(qz_net_context_t* ctx, QZ_U64 now) {
    for (qz_net_host_t* h = ctx->pstHosts; h != nullptr; h = h->pstNext) {
        // The listener rested since listener_pause, for at most about one check period. The
        // reserve is opened again first, in case accept_failed could not get it back.
        if (h->bPaused && ctx->u8Status.load() == 1) {
            h->bPaused = false;
            reserve_open(ctx);
            ctx->ops->io(h->pstListen, QZ_EV_START | QZ_EV_READ);
        }
        std::lock_guard<std::mutex> g(h->lock);
        qz_net_session_t* ls = h->pstListen;
        for (qz_net_session_t** pp = &ls->pstChildren; *pp != nullptr;) {
            qz_net_session_t* s = *pp;
            // Done before the test for sending: an abort clears bShutWrAfterDrain, so a graceful
            // close whose peer stopped reading is freed in this same pass instead of being kept.
            drop_if_stalled(s, now);
            // A graceful close still sending its reply is left to finish.
            bool sending;
            {
                std::lock_guard<std::mutex> sg(s->mtx);
                sending = s->bShutWrAfterDrain;
            }
            // pp holds the link and not the node, so removing a session leaves pp in place and the
            // loop goes on with the one that followed.
            if (s->u8Closed.load() && !sending) {
                QZ_LOG(kLog, QZ_LOG_DEBUG, "delete from list:%p, %p", static_cast<void*>(ls), static_cast<void*>(s));
                *pp = s->pstNext;
                session_free(s);
            } else {
                pp = &s->pstNext;
            }
        }
    }
}

// Drives each client through its connection life: report it, notice its loss, and retry. A client
// session is not freed when its connection ends; connect_attempt puts a new socket into the same
// record, so a pointer kept by the protocol stays valid until the context is destroyed.
void check_clients(qz_net_context_t* ctx, QZ_U64 now) {
    for (qz_net_client_t* c = ctx->pstClients; c != nullptr; c = c->pstNext) {
        std::lock_guard<std::mutex> g(c->lock);
        qz_net_session_t* s = c->pstSession;
        if (s->u8ConnectOk) drop_if_stalled(s, now);
        // All three must hold: the connect finished, the session was not closed since, and the
        // back end is still polling the socket.
        bool connected = s->u8ConnectOk && !s->u8Closed.load() && ctx->ops->check_client_connect_ok(s);
        if (connected) {
            report_connected(s);
            continue;
        }
        // u8Status 1 means that CLIENT_CONNECT was reported, so each DISCONNECT has a CONNECT
        // before it. A connect that failed or is still pending raises none.
        if (s->s32fd > 0 && s->u8Status == 1) {
            raise(s, EM_CALLBACK_CLIENT_DISCONNECT, s->pUserSpace, nullptr, 0);
            s->u8Status = 0;
            // Starts the wait for the next attempt now: the difference tested below is then close
            // to 0, so the reconnect comes with the next check and not in this one.
            c->u64LastConnectTime = qz_gettimeofsystem();
        }
        if (c->u64ConnectTime > 0 || c->u8AutoConnect != 1) {
            // The protocol may rewrite u8ReConnect through the data pointer before it is tested. A
            // client created without automatic connect comes here even for its first attempt, so
            // it stays idle until the flag is 1.
            raise(s, EM_CALLBACK_CLIENT_GET_RECONNECT, s->pUserSpace, reinterpret_cast<QZ_S8*>(&c->u8ReConnect), 0);
            QZ_U64 t = qz_gettimeofsystem();
            // Checks are about 1002 ms apart, which passes the 999 limit, so there is about one
            // attempt per check. A connect still pending by then is dropped, and connect_attempt
            // starts over with a new socket.
            if (c->u8ReConnect == 1 && t - c->u64LastConnectTime > 999) {
                c->u64ConnectTime++;
                c->u64LastConnectTime = t;
                connect_attempt(c);
            }
        } else {
            c->u64ConnectTime++;
            connect_attempt(c);
        }
    }
    (void)now;
}

// Runs as the service thread ends. Accepted sessions go; the listeners and the client sessions
// stay with their endpoints until qz_net_destroy_context.
void free_accepted(qz_net_context_t* ctx) {
    for (qz_net_host_t* h = ctx->pstHosts; h != nullptr; h = h->pstNext) {
        std::lock_guard<std::mutex> g(h->lock);
        qz_net_session_t* ls = h->pstListen;
        while (ls->pstChildren != nullptr) {
            qz_net_session_t* s = ls->pstChildren;
            ls->pstChildren = s->pstNext;
            QZ_LOG(kLog, QZ_LOG_DEBUG, "before free session:%p", static_cast<void*>(s));
            session_free(s);
        }
    }
    for (qz_net_client_t* c = ctx->pstClients; c != nullptr; c = c->pstNext) {
        std::lock_guard<std::mutex> g(c->lock);
        free_children(c->pstSession);
    }
}

// Endpoints created from another thread while the loop runs are linked and
// start polling here, on the loop thread.
void link_host(qz_net_context_t* ctx, qz_net_host_t* host) {
    reserve_open(ctx);
    // A host made on the loop's own thread has its watcher open already; one handed over by
    // another thread does not.
    if (!watcher_open(host->pstListen)) ctx->ops->session_logical_open(host->pstListen);
    ctx->ops->io(host->pstListen, QZ_EV_START | QZ_EV_READ);
    qz_net_host_t** pp = &ctx->pstHosts;
    while (*pp != nullptr) pp = &(*pp)->pstNext;
    *pp = host;
}

void link_client(qz_net_context_t* ctx, qz_net_client_t* cli) {
    qz_net_client_t** pp = &ctx->pstClients;
    while (*pp != nullptr) pp = &(*pp)->pstNext;
    *pp = cli;
}

void run_pending(qz_net_context_t* ctx) {
    std::vector<qz_net_session_t*> arm;
    std::vector<qz_net_host_t*> hosts;
    std::vector<qz_net_client_t*> clients;
    {
        // The lists are swapped out so that the lock is free while they are worked on.
        // qz_net_session_write takes pendMtx while holding a session lock; taking a session lock
        // here with pendMtx held would reverse that order and could deadlock.
        std::lock_guard<std::mutex> g(ctx->pendMtx);
        arm.swap(ctx->vArmWrite);
        hosts.swap(ctx->vNewHosts);
        clients.swap(ctx->vNewClients);
    }
    // Hosts and clients are appended at the end of their lists, so they are checked in the order
    // in which they were created.
    for (qz_net_host_t* h : hosts) link_host(ctx, h);
    for (qz_net_client_t* c : clients) link_client(ctx, c);
    for (qz_net_session_t* s : arm) {
        {
            std::lock_guard<std::mutex> g(s->mtx);
            // Tested again because time has passed since the write: the session may have been
            // freed or closed, or its queue may have been drained already.
            if (!s->bGone && !s->vOut.empty() && watcher_open(s)) ctx->ops->io(s, QZ_EV_START | QZ_EV_WRITE);
        }
        // Matches the reference taken when the session was put into vArmWrite. A session written
        // to twice may be listed twice and then holds two.
        session_unref(s);
    }
}

void service_thread(qz_net_context_t* ctx) {
    // Stored before the loop runs, so callbacks on this thread are recognised by in_loop. If the
    // loop returns while u8Status is still 1, the loop below enters it again.
    ctx->tidService.store(std::this_thread::get_id());
    while (ctx->u8Status.load() == 1) ctx->ops->run_pt(ctx, 1);
    free_accepted(ctx);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "net service stop successed!");
}

// Read handler of every data session (loop thread).
int data_handler(qz_net_session_t* s, qz_net_pollfd* pfd) {
    qz_net_context_t* ctx = s->pstCtx;
    if (ctx->u8Status.load() != 1 || s->u8Closed.load()) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "net service stoped or session is closing!");
        return 0;
    }
    if (!(pfd->s32ReEvents & QZ_NET_POLLIN)) return 0;
    // One read per event. What does not fit into the buffer stays in the socket and is reported
    // again, so one busy peer does not hold up the others.
    int n = recv_once(s->s32fd, ctx->ps8Buf, ctx->u32BufSize);
    if (n == -2) return 0;
    if (n > 0) {
        // ps8Buf is shared by the sessions of the context, so the data is valid only during the
        // callback and has to be copied to be kept. A negative result closes gracefully: a reply
        // queued in the callback still goes out.
        if (raise(s, EM_CALLBACK_RECEIVE, s->pUserSpace, ctx->ps8Buf, static_cast<QZ_U32>(n)) >= 0) return 0;
        QZ_LOG(kLog, QZ_LOG_ERROR, "handledata failure");
        session_close(s, CLOSE_GRACEFUL);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "dest connect closed:%p, socket:%d!", static_cast<void*>(s), s->s32fd);
    session_close(s, n == 0 ? CLOSE_PEER : CLOSE_ABORT);
    return -1;
}

}  // namespace

// ---- up-calls from the back end ------------------------------------------------

void qz_net_handle(qz_net_context_t* pstCtx, qz_net_pollfd* pstPfd) {
    // A null descriptor stands for the periodic check and runs both halves with one time value.
    if (pstPfd == nullptr) {
        QZ_U64 now = qz_gettimeofsystem();
        check_hosts(pstCtx, now);
        check_clients(pstCtx, now);
        return;
    }
    qz_net_session_t* s = pstPfd->pstSession;
    int re = pstPfd->s32ReEvents;
    // While a connect is pending any event decides it, including an error, so this is tested
    // before the event bits.
    if (s->bConnecting) {
        finish_connect(s, pstPfd);
        return;
    }
    // Output goes first. It may fail or finish a graceful close, and either one closes the
    // watcher, which is why the read below asks for an open watcher.
    if (re & QZ_NET_POLLOUT) on_writable(s);
    // Data that is still readable is handled even when an error bit is set too, so the last bytes
    // of a peer that hung up are not lost. An error without readable data ends the session below.
    if ((re & QZ_NET_POLLIN) || !(re & (QZ_NET_POLLERR | QZ_NET_POLLHUP))) {
        if (s->pfnRead != nullptr && watcher_open(s)) s->pfnRead(s, pstPfd);
        return;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "Session :%p, socket:%d is dead", static_cast<void*>(s), s->s32fd);
    session_close(s, CLOSE_ABORT);
}

// Runs on the loop thread and returns the milliseconds until the next entry, or -2 when no timer
// or task is left. One entry is taken per round, so whatever a callback adds or cancels is seen in
// the next round.
QZ_S64 qz_net_session_timer_service(qz_net_context_t* pstCtx) {
    // Read once for the whole call. A callback that sets its timer again with a delay of 10 ms
    // gets a due time after this value, so it cannot keep the loop in here.
    QZ_U64 now = qz_gettimeofsystem();
    for (;;) {
        qz_net_session_t* s = nullptr;
        qz_net_task_fn task = nullptr;
        void* arg = nullptr;
        {
            std::lock_guard<std::mutex> g(pstCtx->timerMtx);
            qz_net_session_t* head = pstCtx->pstTimers;
            auto t = pstCtx->mTasks.begin();
            const bool haveTask = t != pstCtx->mTasks.end();
            if (head == nullptr && !haveTask) return -2;
            // The earlier of the two goes first; a session timer before a
            // task of the same due time.
            if (head != nullptr && (!haveTask || head->u64PendingTimer <= t->first)) {
                // With now at 5000 and the head due at 5250 this returns 250. An entry due exactly
                // at now is run.
                if (head->u64PendingTimer > now) return static_cast<QZ_S64>(head->u64PendingTimer - now);
                s = head;
                // Unlinked before the callback, so a timer fires once and the protocol sets it
                // again for the next round. The lock is free during callbacks and tasks, because
                // they may set timers or post tasks, which take it.
                timer_unlink_locked(pstCtx, s);
            } else {
                if (t->first > now) return static_cast<QZ_S64>(t->first - now);
                task = t->second.first;
                arg = t->second.second;
                pstCtx->mTasks.erase(t);
            }
        }
        if (task != nullptr) {
            task(arg);
            continue;
        }
        if (raise(s, EM_CALLBACK_TIMER, s->pUserSpace, nullptr, 0) != 0) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_CALLBACK_TIMER closed");
            // A nonzero result ends the session, but output already queued is still sent.
            session_close(s, CLOSE_GRACEFUL);
        }
    }
}

void qz_net_handle_wakeup(qz_net_context_t* pstCtx) { run_pending(pstCtx); }

// ---- public interface ------------------------------------------------------------

qz_net_context_t* qz_net_create_context(const qz_create_context_info_t* pstInfo) {
    if (pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return nullptr;
    }
    auto* ctx = new (std::nothrow) qz_net_context_t;
    if (ctx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        return nullptr;
    }
    // The size limits one RECEIVE call, not a message: with the default a peer's 10000 bytes
    // arrive in at least three calls.
    ctx->u32BufSize = pstInfo->u32ServBufSize == 0 ? 4096 : pstInfo->u32ServBufSize;
    ctx->ps8Buf = static_cast<char*>(malloc(ctx->u32BufSize));
    if (ctx->ps8Buf == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        delete ctx;
        return nullptr;
    }
    ctx->pUser = pstInfo->pUser;
    ctx->ops = &qz_net_libuv_ops;
    if (ctx->ops->init_context(ctx, pstInfo) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pstNetCtx->ops->init_context");
        free(ctx->ps8Buf);
        delete ctx;
        return nullptr;
    }
    if (ctx->ops->create_pt(ctx, nullptr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pstNetCtx->ops->init_pt");
        free(ctx->ps8Buf);
        delete ctx;
        return nullptr;
    }
    ctx->pstTimers = nullptr;
    {
        // Registered after everything else succeeded, so qz_net_post cannot find a context that is
        // only half built.
        std::lock_guard<std::mutex> g(g_ctxMtx);
        g_ctxs.insert(ctx);
    }
    return ctx;
}

qz_net_host_t* qz_net_create_server(qz_net_context_t* pstCtx, const qz_server_info_t* pstInfo) {
    if (pstCtx == nullptr || pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return nullptr;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "start create server(port: %d)", pstInfo->s32Port);
    auto* host = new (std::nothrow) qz_net_host_t;
    if (host == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        return nullptr;
    }
    copy_names(host->as8FaceName, host->as8HostName, pstInfo->as8FaceName, pstInfo->as8HostName);
    host->pUser = pstInfo->pUser;
    host->pstCtx = pstCtx;
    if (pstInfo->pstProtocols == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, need protocol!");
        delete host;
        return nullptr;
    }
    host->pstProtocols = pstInfo->pstProtocols;
    host->s32ProtocolCnt = count_protocols(pstInfo->pstProtocols);
    host->s32SndBufSize = pstInfo->s32SndBufSize;
    host->s32RcvBufSize = pstInfo->s32RcvBufSize;
    host->s32MaxSessions = pstInfo->s32MaxSessions;
    host->pfnPeerOk = pstInfo->pfnPeerOk;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "create vhost %s %d protocols", host->as8HostName, host->s32ProtocolCnt);
    // Checked before the cast to 16 bits further down, which would turn 65537 into port 1.
    if (pstInfo->s32Port <= 0 || pstInfo->s32Port > 65535) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, bad port!");
        delete host;
        return nullptr;
    }
    host->s32Port = pstInfo->s32Port;

    qz_net_session_t* ls = nullptr;
    int fd = qz_socket(EM_TCP_SOCK);
    bool ok = false;
    // A block that runs once: each failed step leaves by break, and the cleanup below serves them
    // all.
    do {
        if (fd < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "create socket failure!");
            break;
        }
        qz_set_sockreuseaddr(fd, 1);
        if (qz_bind(fd, EM_SA_INET, nullptr, static_cast<QZ_U16>(pstInfo->s32Port)) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bind port %d failure!", pstInfo->s32Port);
            break;
        }
        qz_set_socknoblock(fd, 1);
        ls = session_new(pstCtx, host->s32ProtocolCnt > 0 ? &host->pstProtocols[0] : nullptr);
        if (ls == nullptr) break;
        ls->s32fd = fd;
        ls->pstHost = host;
        ls->pfnRead = accept_handler;
        // The watcher is opened on the loop thread when the loop runs.
        if (in_loop(pstCtx) && pstCtx->ops->session_logical_open(ls) != 0) break;
        // s32MaxFd is the length of the waiting queue; the number of accepted sessions is limited
        // separately by s32MaxSessions.
        if (qz_listen(fd, pstInfo->s32MaxFd) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "listen failure!");
            break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "tcp server(port: %d) err exit", pstInfo->s32Port);
        if (ls != nullptr) {
            // Closes the poll handle ahead of the socket. On a thread other than the loop's the
            // watcher was not opened, so no libuv handle is touched here.
            pstCtx->ops->io(ls, QZ_EV_PREPARE_DELETION | QZ_EV_STOP | QZ_EV_READ | QZ_EV_WRITE);
            session_discard(ls);
        }
        if (fd > 0) qz_close(fd);
        delete host;
        return nullptr;
    }
    host->pstListen = ls;
    // Registered like any other session, so the protocol may set a timer on the listener from the
    // callback that follows.
    reg_add(ls);
    raise(ls, EM_CALLBACK_NETSESSION_CREATE, ls->pUserSpace, nullptr, 0);
    // The host list and the libuv handles belong to the loop thread. From another thread the host
    // is queued and the loop woken, so it may begin to accept shortly after this function
    // returned.
    if (in_loop(pstCtx)) {
        link_host(pstCtx, host);
    } else {
        {
            std::lock_guard<std::mutex> g(pstCtx->pendMtx);
            pstCtx->vNewHosts.push_back(host);
        }
        pstCtx->ops->manual_triger_idle(pstCtx);
    }
    raise_protocol_init(ls, host->pstProtocols, host->s32ProtocolCnt);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "end create server(port: %d)", pstInfo->s32Port);
    return host;
}

qz_net_client_t* qz_net_create_client(qz_net_context_t* pstCtx, const qz_connect_info_t* pstInfo) {
    if (pstCtx == nullptr || pstInfo == nullptr || pstInfo->as8Addr[0] == '\0' || pstInfo->u16Port == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    auto* cli = new (std::nothrow) qz_net_client_t;
    if (cli == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        return nullptr;
    }
    char face[33], hostName[33];
    // The precision limits how much is read, and copy_names then cuts to 31 characters and
    // replaces an empty host name with "default".
    snprintf(face, sizeof(face), "%.32s", pstInfo->as8FaceName);
    snprintf(hostName, sizeof(hostName), "%.32s", pstInfo->as8HostName);
    copy_names(cli->as8FaceName, cli->as8HostName, face, hostName);
    cli->pUser = pstInfo->pUser;
    cli->pstCtx = pstCtx;
    const qz_net_protocol_t* protos = pstInfo->pstProtocols;
    if (protos == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, need protocol!");
        delete cli;
        return nullptr;
    }
    cli->pstProtocols = protos;
    cli->s32ProtocolCnt = count_protocols(protos);
    // One setting seeds two fields: u8AutoConnect decides whether the first attempt is made
    // unasked, and u8ReConnect can be changed later by the protocol.
    cli->u8ReConnect = pstInfo->u8AuoReconnect;
    cli->u8AutoConnect = pstInfo->u8AuoReconnect;
    cli->s32Port = pstInfo->u16BindPort;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "create client: %p, %s %d protocols", static_cast<void*>(cli), cli->as8HostName,
           cli->s32ProtocolCnt);
    qz_net_session_t* s = session_new(pstCtx, cli->s32ProtocolCnt > 0 ? &protos[0] : nullptr);
    if (s == nullptr) {
        delete cli;
        return nullptr;
    }
    s->pstClient = cli;
    // No socket is opened here. The first check after the client is linked makes the first
    // attempt, so creation succeeds even when the peer cannot be reached.
    s->s32fd = 0;
    snprintf(s->stPeer.s8Addr, sizeof(s->stPeer.s8Addr), "%.31s", pstInfo->as8Addr);
    s->stPeer.u16Port = pstInfo->u16Port;
    s->pfnRead = data_handler;
    cli->pstSession = s;
    reg_add(s);
    raise(s, EM_CALLBACK_NETSESSION_CREATE, s->pUserSpace, nullptr, 0);
    if (in_loop(pstCtx)) {
        link_client(pstCtx, cli);
    } else {
        {
            std::lock_guard<std::mutex> g(pstCtx->pendMtx);
            pstCtx->vNewClients.push_back(cli);
        }
        pstCtx->ops->manual_triger_idle(pstCtx);
    }
    raise_protocol_init(s, protos, cli->s32ProtocolCnt);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "create client successed!!!!");
    return cli;
}

int qz_net_start(qz_net_context_t* pstCtx, int s32MiliSec) {
    (void)s32MiliSec;
    if (pstCtx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return EM_BAD_PARAM;
    }
    if (pstCtx->u8Status.load() == 1) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "alreay start!");
        return 0;
    }
    // Both flags are set before the thread exists: the service loop ends at once unless it finds
    // u8Status at 1, and in_loop must already send other threads to the queues. If the thread
    // cannot be created they are put back.
    pstCtx->u8Status.store(1);
    pstCtx->bThreadLive.store(true);
    try {
        pstCtx->thService = std::thread(service_thread, pstCtx);
    } catch (...) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create service thread failure!");
        pstCtx->u8Status.store(0);
        pstCtx->bThreadLive.store(false);
        return -1;
    }
    return 0;
}

int qz_net_stop(qz_net_context_t* pstCtx) {
    if (pstCtx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return EM_BAD_PARAM;
    }
    if (pstCtx->u8Status.load() != 1) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "alreay stop!");
        return 0;
    }
    // The service thread would have to join itself. A protocol callback that wants to stop must
    // have another thread do it.
    if (pstCtx->bThreadLive.load() && pstCtx->tidService.load() == std::this_thread::get_id()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "cannot stop from the service thread!");
        return -1;
    }
    // Cleared before the wake-up: service_thread tests it when the loop returns and would
    // otherwise run the loop again.
    pstCtx->u8Status.store(0);
    pstCtx->ops->run_pt(pstCtx, 0);
    if (pstCtx->thService.joinable()) pstCtx->thService.join();
    // After the join the caller owns the libuv handles. From here in_loop is true for it, so
    // run_pending may link endpoints and start polls on this thread.
    pstCtx->bThreadLive.store(false);
    pstCtx->tidService.store(std::thread::id());
    // Work handed over while the loop was winding down.
    run_pending(pstCtx);
    {
        // Whatever they were to resume went with the sessions.
        std::lock_guard<std::mutex> t(pstCtx->timerMtx);
        // The tasks are dropped without being run and their arguments are not released, so pArg
        // needs an owner other than the task. Timers of listeners and client sessions stay in
        // their list.
        pstCtx->mTasks.clear();
    }
    return 0;
}

int qz_net_destroy_context(qz_net_context_t* pstCtx) {
    if (pstCtx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return EM_BAD_PARAM;
    }
    if (pstCtx->u8Status.load() == 1) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "net service started, please stop first!");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_ctxMtx);
        // Comes first: once the erase has the lock no post is using the context, and later ones
        // return -1.
        g_ctxs.erase(pstCtx);
    }
    // Takes up endpoints and references that were queued but not served, so the loops below find
    // every host and client.
    run_pending(pstCtx);
    for (qz_net_host_t* h = pstCtx->pstHosts; h != nullptr; h = h->pstNext) {
        std::lock_guard<std::mutex> g(h->lock);
        // Frees the listener together with its accepted sessions. The protocol arrays are still
        // needed, since this raises CLOSED and DESTROY for each of them.
        session_free(h->pstListen);
        h->pstListen = nullptr;
    }
    for (qz_net_client_t* c = pstCtx->pstClients; c != nullptr; c = c->pstNext) {
        std::lock_guard<std::mutex> g(c->lock);
        session_free(c->pstSession);
        c->pstSession = nullptr;
    }
    // PROTOCOL_DESTROY is raised after the real sessions are gone, so this empty one is passed in
    // their place. It is not in the registry; a write or timer call on it returns -1.
    qz_net_session_t dummy;
    // Raised once per endpoint and protocol. Two servers that share a protocol array cause two
    // calls for each entry.
    for (qz_net_host_t* h = pstCtx->pstHosts; h != nullptr; h = h->pstNext) {
        for (int i = 0; i < h->s32ProtocolCnt; i++)
            h->pstProtocols[i].pfnCallBack(&dummy, EM_CALLBACK_PROTOCOL_DESTROY, nullptr,
                                           const_cast<QZ_S8*>(h->pstProtocols[i].s8Name), 0);
    }
    for (qz_net_client_t* c = pstCtx->pstClients; c != nullptr; c = c->pstNext) {
        for (int i = 0; i < c->s32ProtocolCnt; i++)
            c->pstProtocols[i].pfnCallBack(&dummy, EM_CALLBACK_PROTOCOL_DESTROY, nullptr,
                                           const_cast<QZ_S8*>(c->pstProtocols[i].s8Name), 0);
    }
    while (pstCtx->pstHosts != nullptr) {
        qz_net_host_t* h = pstCtx->pstHosts;
        pstCtx->pstHosts = h->pstNext;
        delete h;
    }
    while (pstCtx->pstClients != nullptr) {
        qz_net_client_t* c = pstCtx->pstClients;
        pstCtx->pstClients = c->pstNext;
        delete c;
    }
    // A loop that cannot be closed still points into the context: keep it.
    if (pstCtx->ops->destroy_pt(pstCtx) != 0) return -1;
    // Released after the loop is closed, as is the receive buffer, so nothing the loop still calls
    // can find them missing.
    reserve_close(pstCtx);
    free(pstCtx->ps8Buf);
    delete pstCtx;
    return 0;
}

// Reads past the RECEIVE path and does not wait. "Nothing yet" and an error both give -1, while 0
// means that the peer closed; the session's state is not changed by any of them.
int qz_net_session_read(qz_net_session_t* pstSession, void* pBuf, QZ_U32 u32Len) {
    if (pstSession == nullptr || pBuf == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return EM_BAD_PARAM;
    }
    if (pstSession->s32fd <= 0) return -1;
    int n = recv_once(pstSession->s32fd, pBuf, u32Len);
    return n == -2 ? -1 : n;
}

// Returns u32Len once the bytes are sent or queued, so success does not mean that the peer has
// them. May be called from any thread; the session lock keeps the bytes of two writers from
// mixing.
int qz_net_session_write(qz_net_session_t* pstSession, const void* pBuf, QZ_U32 u32Len) {
    if (pstSession == nullptr || pBuf == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return EM_BAD_PARAM;
    }
    if (!session_ref(pstSession)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "session %p is gone!", static_cast<void*>(pstSession));
        return -1;
    }
    qz_net_session_t* s = pstSession;
    int rc = static_cast<int>(u32Len);
    bool armLater = false;
    {
        std::lock_guard<std::mutex> g(s->mtx);
        qz_net_context_t* ctx = s->pstCtx;
        // A client is refused until its connect has finished, so data written too early is not
        // kept for later. The socket number is read under the lock that connect_attempt holds to
        // replace it.
        if (s->bGone || s->s32fd <= 0 || s->u8Closed.load() || s->bConnecting ||
            (s->pstClient != nullptr && !s->u8ConnectOk)) {
            rc = -1;
        } else {
            const char* p = static_cast<const char*>(pBuf);
            size_t off = 0;
            // A direct send is tried only with an empty queue; otherwise these bytes would
            // overtake the ones still waiting.
            if (s->vOut.empty()) {
                while (off < u32Len) {
                    ssize_t n = send(s->s32fd, p + off, u32Len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        off += static_cast<size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, socket:%d, errno = %d", s->s32fd, errno);
                    rc = -1;
                    break;
                }
            }
            if (rc >= 0 && off < u32Len) {
                // Counts what is still unsent, not the size of vOut. With 1000 bytes stored, 400
                // of them sent and 300 more to queue, 900 is compared with the limit.
                if (s->vOut.size() - s->szOutOff + (u32Len - off) > QZ_NET_OUTQ_MAX) {
                    QZ_LOG(kLog, QZ_LOG_ERROR, "session:%p output queue full, peer does not read", static_cast<void*>(s));
                    // The session is only marked here, as this may be another thread and the
                    // session lock is held. The next periodic check finds the mark and closes it
                    // on the loop thread.
                    s->bStalled = true;
                    rc = -1;
                } else {
                    // The stall time runs from the first byte queued; without this an old value
                    // from an earlier queue could make a fresh one look stalled.
                    if (s->vOut.empty()) s->u64OutProgress = qz_gettimeofsystem();
                    if (s->szOutOff > 0 && s->szOutOff == s->vOut.size()) {
                        s->vOut.clear();
                        s->szOutOff = 0;
                    }
                    s->vOut.insert(s->vOut.end(), p + off, p + u32Len);
                    if (in_loop(ctx)) {
                        if (watcher_open(s)) ctx->ops->io(s, QZ_EV_START | QZ_EV_WRITE);
                    } else {
                        armLater = true;
                    }
                }
            }
        }
        if (armLater) {
            // A second reference for the entry in vArmWrite, because the one taken above ends with
            // this call. run_pending gives it back.
            s->s32Refs.fetch_add(1);
            {
                std::lock_guard<std::mutex> pg(ctx->pendMtx);
                ctx->vArmWrite.push_back(s);
            }
            ctx->ops->manual_triger_idle(ctx);
        }
    }
    session_unref(s);
    return rc;
}

// A session has one timer, so a new value replaces the old one. -1 cancels it; other negative
// values count as 0 and fire as soon as the loop gets to it.
int qz_net_session_set_timer(qz_net_session_t* pstSession, QZ_S64 s64MiliSec) {
    if (pstSession == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!");
        return EM_BAD_PARAM;
    }
    if (!session_ref(pstSession)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "session is gone!");
        return -1;
    }
    qz_net_session_t* s = pstSession;
    {
        std::lock_guard<std::mutex> g(s->mtx);
        qz_net_context_t* ctx = s->pstCtx;
        if (!s->bGone) {
            {
                // Taken inside the session lock, in the same order as in session_free. A thread
                // that took the two the other way round could deadlock with either.
                std::lock_guard<std::mutex> t(ctx->timerMtx);
                timer_unlink_locked(ctx, s);
                if (s64MiliSec != -1) {
                    QZ_U64 due = qz_gettimeofsystem() + static_cast<QZ_U64>(s64MiliSec < 0 ? 0 : s64MiliSec);
                    s->u64PendingTimer = due;
                    // Keeps the list sorted by due time and places equal times behind the ones
                    // already there. With 100, 200 and 300 waiting, a new 200 goes between 200 and
                    // 300.
                    qz_net_session_t** pp = &ctx->pstTimers;
                    while (*pp != nullptr && (*pp)->u64PendingTimer <= due) pp = &(*pp)->pstTimerNext;
                    s->pstTimerNext = *pp;
                    *pp = s;
                    s->bInTimerList = true;
                }
            }
            // Re-schedules the loop's session timer at once, from any thread.
            if (s64MiliSec != -1) ctx->ops->manual_triger_idle(ctx);
        }
    }
    session_unref(s);
    return 0;
}

// Runs pfnTask once on the loop thread, not before the delay has passed; a negative delay counts
// as 0. A task posted before the start waits until the loop runs.
int qz_net_post(qz_net_context_t* pstCtx, QZ_S64 s64DelayMs, qz_net_task_fn pfnTask, void* pArg) {
    if (pstCtx == nullptr || pfnTask == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!");
        return EM_BAD_PARAM;
    }
    // Held to the end, including the wake-up: qz_net_destroy_context needs this lock to take the
    // context out of the set, so it cannot release the loop in the middle of a post.
    std::lock_guard<std::mutex> g(g_ctxMtx);
    if (g_ctxs.find(pstCtx) == g_ctxs.end()) return -1;
    {
        std::lock_guard<std::mutex> t(pstCtx->timerMtx);
        const QZ_U64 due = qz_gettimeofsystem() + static_cast<QZ_U64>(s64DelayMs < 0 ? 0 : s64DelayMs);
        pstCtx->mTasks.emplace(due, std::make_pair(pfnTask, pArg));
    }
    // Wakes the loop, which serves its timers and tasks anew.
    pstCtx->ops->manual_triger_idle(pstCtx);
    return 0;
}

// Set for a listener and the sessions it accepted; a client's session gives null here and its
// client in the next function. A protocol used on both sides can tell them apart this way.
qz_net_host_t* qz_net_session_get_host(qz_net_session_t* pstSession) {
    return pstSession == nullptr ? nullptr : pstSession->pstHost;
}

qz_net_client_t* qz_net_session_get_client(qz_net_session_t* pstSession) {
    return pstSession == nullptr ? nullptr : pstSession->pstClient;
}

void* qz_net_get_server_user(qz_net_host_t* pstHost) {
    if (pstHost == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    return pstHost->pUser;
}

void* qz_net_get_client_user(qz_net_client_t* pstClient) {
    if (pstClient == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    return pstClient->pUser;
}

int qz_net_session_set_established(qz_net_session_t* pstSession, int bEstablished) {
    if (pstSession == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return EM_BAD_PARAM;
    }
    if (!session_ref(pstSession)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "session is gone!");
        return -1;
    }
    // An established session no longer counts in places_of and is passed over by give_way_link, so
    // a full listener keeps it. It still counts against the cap. Setting 0 makes it a candidate
    // again.
    pstSession->bEstablished.store(bEstablished != 0);
    session_unref(pstSession);
    return 0;
}

int qz_net_session_get_dst_ip(qz_net_session_t* pstSession, char* ps8Buf, QZ_U32 u32Len) {
    if (pstSession == nullptr || ps8Buf == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return EM_BAD_PARAM;
    }
    size_t n = strnlen(pstSession->stPeer.s8Addr, sizeof(pstSession->stPeer.s8Addr));
    // Room for the terminator is required: an address of 11 characters needs u32Len of at least
    // 12. With less nothing is written, so the caller never gets a shortened address.
    if (u32Len < n + 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return EM_BAD_PARAM;
    }
    memcpy(ps8Buf, pstSession->stPeer.s8Addr, n);
    ps8Buf[n] = '\0';
    return 0;
}
