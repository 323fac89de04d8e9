// libuv back end of the session layer's event loop.
#pragma once

#include <uv.h>

#include <atomic>

#include "util/netmng/qz_netmng_priv.h"

// Loop part of a context. Every handle's data pointer is the context.
typedef struct _qz_net_eventlib_libuv {
    uv_loop_t io_loop;
    uv_timer_t timeout_watcher;  // periodic check
    uv_idle_t idle;              // timer service after I/O and triggers
    uv_timer_t hrtimer;          // next session timer
    uv_async_t wakeup;           // the only way other threads reach the loop
    std::atomic<bool> bStopReq{false};
} qz_net_eventlib_libuv_t;

int elops_create_pt_uv(qz_net_context_t* pstCtx, void* pLoop);
int elops_run_pt_uv(qz_net_context_t* pstCtx, int s32Status);
int destroy_pt_uv(qz_net_context_t* pstCtx);
int elops_session_logical_open(qz_net_session_t* pstSession);
int elops_session_logical_close(qz_net_session_t* pstSession);
int elops_session_isconnect_ok(qz_net_session_t* pstSession);
int elops_io_uv(qz_net_session_t* pstSession, QZ_U32 u32Flags);
int elops_uv_idle(qz_net_context_t* pstCtx);
