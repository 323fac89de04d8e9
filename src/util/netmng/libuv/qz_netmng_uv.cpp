/*
 * Runs a context's event loop on libuv and turns poll results, timeouts and wake-ups into calls to
 * the session layer. Socket events pass through io_cb to qz_net_handle, a repeating timer calls
 * the same function without a socket, and other threads reach the loop through one async handle.
 * After I/O or a wake-up an idle callback serves due session timers once and sets the next
 * timeout. Each session's watcher keeps its poll handle and the event bits now requested. The loop
 * must have stopped running before destroy_pt_uv is called.
 */
#include "util/netmng/libuv/qz_netmng_uv.h"

#include <new>

#include "util/log/qz_log.h"

namespace {

const char* const kLog = "app.libuv";

// Periodic check spacing. The repeat is re-armed from a fresh loop time after
// each check, with a little slack over 1000 ms: libuv's coarse clock may lag
// the layer's millisecond clock, and a check that came a millisecond early
// would postpone a due reconnect by a whole period.
constexpr uint64_t kFirstCheckMs = 10;
constexpr uint64_t kCheckPeriodMs = 1002;

qz_net_eventlib_libuv_t* pt_of(qz_net_context_t* ctx) { return static_cast<qz_net_eventlib_libuv_t*>(ctx->pstPt); }

// Runs what is due, then sets a one-shot timeout for the next entry; starting hrtimer again
// replaces its earlier timeout. A negative result means that nothing is waiting, so the timer is
// stopped. With the next entry 250 ms away, hrtimer is started with 250 and comes back here to
// serve it.
void schedule_session_timer(qz_net_context_t* ctx) {
    qz_net_eventlib_libuv_t* pt = pt_of(ctx);
    QZ_S64 delay = qz_net_session_timer_service(ctx);
    if (delay >= 0) {
        // The loop time is cached from the start of this iteration; refresh
        // it so that callbacks run before this point do not make it late.
        uv_update_time(&pt->io_loop);
        uv_timer_start(&pt->hrtimer, [](uv_timer_t* h) { schedule_session_timer(static_cast<qz_net_context_t*>(h->data)); },
                       static_cast<uint64_t>(delay), 0);
    } else {
        uv_timer_stop(&pt->hrtimer);
    }
}

// Used as a one-shot, so several I/O callbacks in one loop pass lead to a single timer service. It
// has to stop itself: libuv does not block for I/O while an idle handle is active, and the loop
// would spin.
void idle_cb(uv_idle_t* h) {
    auto* ctx = static_cast<qz_net_context_t*>(h->data);
    schedule_session_timer(ctx);
    uv_idle_stop(h);
}

void periodic_cb(uv_timer_t* h) {
    auto* ctx = static_cast<qz_net_context_t*>(h->data);
    qz_net_handle(ctx, nullptr);
    uv_update_time(h->loop);
    uv_timer_start(h, periodic_cb, kCheckPeriodMs, kCheckPeriodMs);
}

// libuv may merge several sends into one callback, so the work is found in the stop flag and the
// pending queues, not counted per wake-up. The exchange uses up a stop request once. uv_stop takes
// effect after the current pass, so the queued work below is still handled.
void async_cb(uv_async_t* h) {
    auto* ctx = static_cast<qz_net_context_t*>(h->data);
    qz_net_eventlib_libuv_t* pt = pt_of(ctx);
    if (pt->bStopReq.exchange(false)) uv_stop(&pt->io_loop);
    qz_net_handle_wakeup(ctx);
    uv_idle_start(&pt->idle, idle_cb);
}

// A negative status becomes error plus hang-up without the readable bit. qz_net_handle then closes
// the session as dead, or fails the connect if one is still pending.
void io_cb(uv_poll_t* h, int status, int events) {
    if (status == UV_EAGAIN) return;
    auto* session = static_cast<qz_net_session_t*>(h->data);
    qz_net_context_t* ctx = session->pstCtx;
    int re = 0;
    if (status < 0) {
        re = QZ_NET_POLLERR | QZ_NET_POLLHUP;
    } else {
        if (events & UV_READABLE) re |= QZ_NET_POLLIN;
        if (events & UV_WRITABLE) re |= QZ_NET_POLLOUT;
    }
    qz_net_pollfd pfd{session->s32fd, re, re, session};
    qz_net_handle(ctx, &pfd);
    uv_idle_start(&pt_of(ctx)->idle, idle_cb);
}

// Runs as a close callback, the first moment at which libuv no longer refers to the handle's
// memory.
void free_poll(uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); }

void walk_report(uv_handle_t* h, void*) {
    QZ_LOG(kLog, QZ_LOG_ERROR, "handle %s still open", uv_handle_type_name(uv_handle_get_type(h)));
}

int init_context_uv(qz_net_context_t*, const qz_create_context_info_t*) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "init uv context");
    return 0;
}

int destroy_context_uv(qz_net_context_t*) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "destroy uv context");
    return 0;
}

}  // namespace

// Entries are matched to the fields of qz_net_event_loop_ops by position, so reordering that
// struct means reordering this list too.
const qz_net_event_loop_ops qz_net_libuv_ops = {
    "libuv",
    init_context_uv,
    destroy_context_uv,
    elops_create_pt_uv,
    elops_session_logical_open,
    elops_session_logical_close,
    elops_session_isconnect_ok,
    elops_io_uv,
    elops_run_pt_uv,
    destroy_pt_uv,
    elops_uv_idle,
};

int elops_create_pt_uv(qz_net_context_t* pstCtx, void* pLoop) {
    if (pstCtx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    if (pstCtx->pstPt != nullptr) return 0;
    if (pLoop != nullptr) {
        // The loop record is embedded so that init/close pair up; a foreign
        // loop would have to outlive the context and is not supported.
        QZ_LOG(kLog, QZ_LOG_ERROR, "foreign event loop not supported");
        return -1;
    }
    auto* pt = new (std::nothrow) qz_net_eventlib_libuv_t;
    if (pt == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        return -1;
    }
    int rc = uv_loop_init(&pt->io_loop);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uv_loop_init failure: %s", uv_strerror(rc));
        delete pt;
        return -1;
    }
    // The loop is already initialized here, so a failure has to close it before its memory is
    // freed.
    rc = uv_async_init(&pt->io_loop, &pt->wakeup, async_cb);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uv_async_init failure: %s", uv_strerror(rc));
        uv_loop_close(&pt->io_loop);
        delete pt;
        return -1;
    }
    uv_idle_init(&pt->io_loop, &pt->idle);
    uv_timer_init(&pt->io_loop, &pt->timeout_watcher);
    uv_timer_init(&pt->io_loop, &pt->hrtimer);
    pt->wakeup.data = pstCtx;
    pt->idle.data = pstCtx;
    pt->timeout_watcher.data = pstCtx;
    pt->hrtimer.data = pstCtx;
    uv_timer_start(&pt->timeout_watcher, periodic_cb, kFirstCheckMs, kCheckPeriodMs);
    // Set as the last step, so a failed creation leaves pstPt null and a later call can try again.
    pstCtx->pstPt = pt;
    QZ_LOG(kLog, QZ_LOG_TRACE, "Sucessed!");
    return 0;
}

// A nonzero status blocks the calling thread in the loop until a stop request arrives; the
// repeating timer and the async handle keep uv_run from returning for lack of work. Zero may come
// from another thread: the flag is stored before the send, so the wake-up finds it set.
int elops_run_pt_uv(qz_net_context_t* pstCtx, int s32Status) {
    if (pstCtx == nullptr || pstCtx->pstPt == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    qz_net_eventlib_libuv_t* pt = pt_of(pstCtx);
    if (s32Status != 0) {
        uv_run(&pt->io_loop, UV_RUN_DEFAULT);
    } else {
        // uv_stop is not thread-safe: the loop stops itself on the wake-up.
        pt->bStopReq.store(true);
        uv_async_send(&pt->wakeup);
    }
    return 0;
}

// uv_close only queues a close, and uv_loop_close reports busy while a handle is still open. The
// loop therefore has to turn between the two, which also frees the poll handles that sessions
// closed earlier.
int destroy_pt_uv(qz_net_context_t* pstCtx) {
    if (pstCtx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    qz_net_eventlib_libuv_t* pt = pt_of(pstCtx);
    if (pt == nullptr) return 0;
    uv_timer_stop(&pt->timeout_watcher);
    uv_timer_stop(&pt->hrtimer);
    uv_idle_stop(&pt->idle);
    uv_close(reinterpret_cast<uv_handle_t*>(&pt->timeout_watcher), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&pt->hrtimer), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&pt->idle), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&pt->wakeup), nullptr);
    // Run the close callbacks of these and of every session poll handle;
    // bounded, so a handle left active by mistake cannot hang the caller.
    for (int i = 0; i < 100 && uv_run(&pt->io_loop, UV_RUN_NOWAIT) != 0; i++) {
    }
    int rc = uv_loop_close(&pt->io_loop);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uv_loop_close failure: %s", uv_strerror(rc));
        uv_walk(&pt->io_loop, walk_report, nullptr);
        // The loop still references memory: leak it rather than free it.
        pstCtx->pstPt = nullptr;
        return -1;
    }
    delete pt;
    pstCtx->pstPt = nullptr;
    return 0;
}

// Gives the session's current socket a poll handle but does not poll yet; elops_io_uv starts that.
// A set pstCtx marks an open watcher and turns a second call into a no-op, so a new socket needs
// the old watcher closed first.
int elops_session_logical_open(qz_net_session_t* pstSession) {
    if (pstSession == nullptr || pstSession->pstCtx == nullptr || pstSession->pstCtx->pstPt == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad session");
        return -1;
    }
    qz_net_io_watcher* w = &pstSession->stWatcher;
    if (w->pstCtx != nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "session already init");
        return 0;
    }
    if (w->pHandle != nullptr) {
        // A handle of an earlier socket is only ever closed, never re-used.
        uv_close(static_cast<uv_handle_t*>(w->pHandle), free_poll);
        w->pHandle = nullptr;
    }
    auto* h = new (std::nothrow) uv_poll_t;
    if (h == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        return -1;
    }
    int rc = uv_poll_init_socket(&pt_of(pstSession->pstCtx)->io_loop, h, pstSession->s32fd);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uv_poll_init_socket failure! %s", uv_strerror(rc));
        delete h;
        return -1;
    }
    h->data = pstSession;
    w->pHandle = h;
    w->pstCtx = pstSession->pstCtx;
    w->u8ActualEvt = 0;
    return 0;
}

// Stops polling but keeps pHandle, which is closed later by the deletion flag or by the next open.
// The cleared pstCtx is what tells the session layer that the watcher is closed.
int elops_session_logical_close(qz_net_session_t* pstSession) {
    if (pstSession == nullptr) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "bad parameter!");
        return 0;
    }
    qz_net_io_watcher* w = &pstSession->stWatcher;
    if (w->pstCtx != nullptr && w->pHandle != nullptr) uv_poll_stop(static_cast<uv_poll_t*>(w->pHandle));
    w->pstCtx = nullptr;
    w->u8ActualEvt = 0;
    return 0;
}

int elops_session_isconnect_ok(qz_net_session_t* pstSession) {
    if (pstSession == nullptr || pstSession->stWatcher.pHandle == nullptr) return 0;
    return uv_is_active(static_cast<uv_handle_t*>(pstSession->stWatcher.pHandle)) ? 1 : 0;
}

// Adds or removes read and write interest and leaves the other bit alone; START wins when STOP is
// given too. The deletion flag is handled before the remaining checks, so it also works on a
// watcher that was never opened or is already closed.
int elops_io_uv(qz_net_session_t* pstSession, QZ_U32 u32Flags) {
    if (pstSession == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad session");
        return -1;
    }
    qz_net_io_watcher* w = &pstSession->stWatcher;
    if (u32Flags & QZ_EV_PREPARE_DELETION) {
        // The handle goes before its socket does: closed through the loop,
        // freed in its close callback, so the loop never holds freed memory.
        if (w->pHandle != nullptr) uv_close(static_cast<uv_handle_t*>(w->pHandle), free_poll);
        w->pHandle = nullptr;
        w->pstCtx = nullptr;
        w->u8ActualEvt = 0;
        return 0;
    }
    if (w->pstCtx == nullptr || w->pHandle == nullptr || pstSession->pstCtx == nullptr ||
        pstSession->pstCtx->pstPt == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "no io loop");
        return -1;
    }
    if (!(u32Flags & (QZ_EV_START | QZ_EV_STOP)) || !(u32Flags & (QZ_EV_READ | QZ_EV_WRITE))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad flags");
        return -1;
    }
    int evt = 0;
    if (u32Flags & QZ_EV_READ) evt |= UV_READABLE;
    if (u32Flags & QZ_EV_WRITE) evt |= UV_WRITABLE;
    auto* h = static_cast<uv_poll_t*>(w->pHandle);
    int now = w->u8ActualEvt;
    // With readable as 1 and writable as 2: from 1, START with WRITE gives 3, and STOP with READ
    // then gives 2.
    int want = (u32Flags & QZ_EV_START) ? (now | evt) : (now & ~evt);
    // libuv's own active state is compared as well as the bits, so a poll that is no longer active
    // is started again even if the requested bits did not change.
    if (want == now && uv_is_active(reinterpret_cast<uv_handle_t*>(h)) == (want != 0)) return 0;
    if (want != 0) {
        int rc = uv_poll_start(h, want, io_cb);
        if (rc != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "uv_poll_start failure! %s", uv_strerror(rc));
            return -1;
        }
    } else {
        uv_poll_stop(h);
    }
    // Recorded after libuv accepted the change, so a failed start keeps the old bits and the same
    // request is tried again next time.
    w->u8ActualEvt = static_cast<QZ_U8>(want);
    return 0;
}

int elops_uv_idle(qz_net_context_t* pstCtx) {
    if (pstCtx == nullptr || pstCtx->pstPt == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    uv_async_send(&pt_of(pstCtx)->wakeup);
    return 0;
}
