// Records shared by the session layer and its event-loop back end.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/net/qz_addr_guard.h"
#include "util/netmng/qz_netmng.h"

#define QZ_EV_READ 1u
#define QZ_EV_WRITE 2u
#define QZ_EV_START 4u
#define QZ_EV_STOP 8u
#define QZ_EV_PREPARE_DELETION 0x80000000u

// Readiness bits handed to the dispatcher.
#define QZ_NET_POLLIN 1
#define QZ_NET_POLLOUT 4
#define QZ_NET_POLLERR 8
#define QZ_NET_POLLHUP 16

typedef struct _qz_net_io_watcher {
    void* pHandle;              // back-end poll handle, owned by the back end
    qz_net_context_t* pstCtx;   // non-NULL while the watcher is open
    QZ_U8 u8ActualEvt;
} qz_net_io_watcher;

typedef struct _qz_net_pollfd {
    int s32fd;
    int s32Events;
    int s32ReEvents;
    qz_net_session_t* pstSession;
} qz_net_pollfd;

typedef struct _qz_net_event_loop_ops {
    const char* name;
    int (*init_context)(qz_net_context_t* pstCtx, const qz_create_context_info_t* pstInfo);
    int (*destroy_context)(qz_net_context_t* pstCtx);
    int (*create_pt)(qz_net_context_t* pstCtx, void* pLoop);
    int (*session_logical_open)(qz_net_session_t* pstSession);
    int (*session_logical_close)(qz_net_session_t* pstSession);
    int (*check_client_connect_ok)(qz_net_session_t* pstSession);
    int (*io)(qz_net_session_t* pstSession, QZ_U32 u32Flags);
    int (*run_pt)(qz_net_context_t* pstCtx, int s32Status);
    int (*destroy_pt)(qz_net_context_t* pstCtx);
    // Safe from any thread: wakes the loop, which then runs the layer's
    // pending work and the timer service.
    int (*manual_triger_idle)(qz_net_context_t* pstCtx);
} qz_net_event_loop_ops;

typedef int (*qz_net_read_handler)(qz_net_session_t* pstSession, qz_net_pollfd* pstPfd);

struct _qz_net_session {
    std::atomic<QZ_U8> u8Closed{0};
    QZ_U8 u8ConnectOk = 0;
    QZ_U8 u8Status = 0;
    qz_net_context_t* pstCtx = nullptr;
    qz_net_host_t* pstHost = nullptr;
    qz_net_client_t* pstClient = nullptr;
    const qz_net_protocol_t* pstProtocol = nullptr;
    qz_net_session_t* pstParent = nullptr;
    qz_net_session_t* pstNext = nullptr;       // link in the parent's child list
    qz_net_session_t* pstChildren = nullptr;
    qz_net_io_watcher stWatcher{};
    qz_net_read_handler pfnRead = nullptr;
    qz_net_peer_t stPeer{};
    EM_BASE_TYPE_T emType = EM_TCP;
    int s32fd = 0;
    qz_net_session_t* pstTimerNext = nullptr;
    bool bInTimerList = false;
    QZ_U64 u64PendingTimer = 0;
    void* pUserSpace = nullptr;
    // Accepted session whose protocol holds it established: it keeps its
    // place at a full listener.
    std::atomic<bool> bEstablished{false};

    // Writers on other threads hold a reference; the last one frees the record.
    std::atomic<int> s32Refs{1};
    // Serialises writes (whole frames never interleave), the output queue and
    // the socket number against its replacement or close.
    std::mutex mtx;
    bool bGone = false;              // freed by the layer; under mtx
    bool bConnecting = false;        // client: connect in progress (loop thread)
    bool bShutWrAfterDrain = false;  // closed by the protocol: send the rest, then FIN
    bool bAbort = false;             // refused or dead: reset on close
    bool bStalled = false;           // the queue overflowed: drop at the next check
    std::vector<char> vOut;
    size_t szOutOff = 0;
    QZ_U64 u64OutProgress = 0;
};

struct _qz_net_host {
    char as8FaceName[32] = {0};
    char as8HostName[32] = {0};
    int s32Port = 0;
    std::mutex lock;
    qz_net_session_t* pstListen = nullptr;
    qz_net_context_t* pstCtx = nullptr;
    int s32ProtocolCnt = 0;
    const qz_net_protocol_t* pstProtocols = nullptr;
    int s32SndBufSize = 0;
    int s32RcvBufSize = 0;
    qz_net_host_t* pstNext = nullptr;
    void* pUser = nullptr;

    // Loop thread only.
    int s32MaxSessions = 0;       // live accepted sessions allowed, 0 for no cap
    bool (*pfnPeerOk)(const char*) = nullptr;  // sources served, NULL for any
    bool bPaused = false;         // read polling held off until the next check
    QZ_U32 u32AcceptFail = 0;     // failures not yet reported
    QZ_U64 u64AcceptFailLog = 0;  // when the last report went out
    qz::net::LogEvery overCapLog;  // connections refused over the cap
    qz::net::LogEvery gaveWayLog;  // sessions that gave way to newcomers
    qz::net::LogEvery outsideLog;  // connections from sources not served
};

struct _qz_net_client {
    char as8FaceName[32] = {0};
    char as8HostName[32] = {0};
    int s32Port = 0;
    std::mutex lock;
    qz_net_session_t* pstSession = nullptr;
    qz_net_context_t* pstCtx = nullptr;
    int s32ProtocolCnt = 0;
    const qz_net_protocol_t* pstProtocols = nullptr;
    QZ_U8 u8ReConnect = 0;
    QZ_U8 u8AutoConnect = 0;
    QZ_U64 u64ConnectTime = 0;
    QZ_U64 u64LastConnectTime = 0;
    qz_net_client_t* pstNext = nullptr;
    void* pUser = nullptr;
};

struct _qz_net_context {
    qz_net_host_t* pstHosts = nullptr;
    qz_net_client_t* pstClients = nullptr;
    const qz_net_event_loop_ops* ops = nullptr;
    qz_net_session_t* pstTimers = nullptr;   // ascending due time, under timerMtx
    std::mutex timerMtx;
    // Posted tasks by due time (qz_net_post), under timerMtx; served with
    // the session timers.
    std::multimap<QZ_U64, std::pair<qz_net_task_fn, void*>> mTasks;
    char* ps8Buf = nullptr;
    QZ_U32 u32BufSize = 0;
    void* pstPt = nullptr;                   // the back end's loop part
    std::atomic<QZ_U8> u8Status{0};
    std::thread thService;
    void* pUser = nullptr;

    // Loop-thread identity: libuv handles are touched only there while the
    // service thread runs.
    std::atomic<bool> bThreadLive{false};
    std::atomic<std::thread::id> tidService{};
    // Work handed to the loop thread by other threads (under pendMtx).
    std::mutex pendMtx;
    std::vector<qz_net_session_t*> vArmWrite;  // each holds a reference
    std::vector<qz_net_host_t*> vNewHosts;
    std::vector<qz_net_client_t*> vNewClients;
    // A descriptor held back so that a listener can still take a connection
    // off its queue (and close it) when the process has no descriptor left;
    // -1 when it could not be opened. Loop thread.
    int s32ReserveFd = -1;
};

// Up-calls of the back end into the layer (loop thread).
void qz_net_handle(qz_net_context_t* pstCtx, qz_net_pollfd* pstPfd);
// Fires the due session timers and runs the due posted tasks; the delay in
// ms to the next of either, or -2.
QZ_S64 qz_net_session_timer_service(qz_net_context_t* pstCtx);
// Work queued by other threads (new endpoints, output to send).
void qz_net_handle_wakeup(qz_net_context_t* pstCtx);

// The libuv back end's operations table.
extern const qz_net_event_loop_ops qz_net_libuv_ops;
