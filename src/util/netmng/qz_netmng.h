// Event-driven TCP session layer: a context owns listening hosts and
// auto-reconnecting clients; one service thread runs every callback.
#pragma once

#include "util/qz_types.h"

typedef enum {
    EM_SUCCESS = 0,
    EM_FAILURE = -1,
    EM_NOT_INIT = -2,
    EM_MEM_ERR = -3,
    EM_NO_SPACE = -4,
    EM_BAD_PARAM = -5,
} EM_NET_RESULT_T;

typedef enum {
    EM_TCP = 0,
    EM_UDP = 1,
} EM_BASE_TYPE_T;

typedef enum {
    EM_CALLBACK_PROTOCOL_INIT = 0,
    EM_CALLBACK_PROTOCOL_DESTROY = 1,
    EM_CALLBACK_NETSESSION_CREATE = 2,
    EM_CALLBACK_NETSESSION_DESTROY = 3,
    EM_CALLBACK_ESTABLISHED = 4,
    EM_CALLBACK_CLOSED = 5,
    EM_CALLBACK_RECEIVE = 6,
    EM_CALLBACK_WRITE = 7,
    EM_CALLBACK_TIMER = 8,
    EM_CALLBACK_CLIENT_CONNECTING = 9,
    // A client's connection is up: raised the moment it is, once per
    // connection (a login written here goes out at once).
    EM_CALLBACK_CLIENT_CONNECT = 10,
    EM_CALLBACK_CLIENT_DISCONNECT = 11,
    EM_CALLBACK_CLIENT_GET_RECONNECT = 12,
    EM_CALLBACK_NUM = 13,
} EM_CALLBACK_EVENT_T;

typedef struct _qz_net_context qz_net_context_t;
typedef struct _qz_net_host qz_net_host_t;
typedef struct _qz_net_client qz_net_client_t;
typedef struct _qz_net_session qz_net_session_t;

typedef int (*qz_callback_function)(qz_net_session_t* pstSession, EM_CALLBACK_EVENT_T emEvent, void* pUserSpace,
                                    QZ_S8* ps8Data, QZ_U32 u32Len);

typedef struct _qz_net_protocol {
    const char* s8Name;
    qz_callback_function pfnCallBack;
    QZ_U32 u32PerSessionDataSize;
} qz_net_protocol_t;

typedef struct __attribute__((packed)) _qz_net_peer {
    char s8Addr[32];
    QZ_U16 u16Port;
    QZ_U8 u8Af;
} qz_net_peer_t;
static_assert(sizeof(qz_net_peer_t) == 35, "peer record is 35 bytes");

typedef struct _qz_create_context_info {
    QZ_U32 u32ServBufSize;
    void* pUser;
} qz_create_context_info_t;

typedef struct _qz_server_info {
    QZ_S32 s32Port;
    char as8FaceName[32];
    char as8HostName[32];
    QZ_S32 s32SndBufSize;
    QZ_S32 s32RcvBufSize;
    QZ_S32 s32MaxFd;
    const qz_net_protocol_t* pstProtocols;
    void* pUser;
    // Live accepted sessions allowed at once, 0 for no cap. At the cap a
    // newcomer takes the place of the oldest session not marked
    // established of the address holding the most such sessions, when that
    // address holds more of them than the newcomer's; otherwise it is reset.
    QZ_S32 s32MaxSessions;
    // Whether a peer address is one the listener serves; NULL for any. A
    // connection from another is reset at accept, before it counts
    // against the cap.
    bool (*pfnPeerOk)(const char* ps8Addr);
} qz_server_info_t;

typedef struct __attribute__((packed)) _qz_connect_info {
    char as8FaceName[32];
    char as8HostName[32];
    QZ_S32 s32SndBufSize;
    QZ_S32 s32RcvBufSize;
    char as8Addr[32];
    QZ_U8 u8AuoReconnect;
    QZ_U16 u16Port;
    QZ_U16 u16BindPort;
    QZ_U16 u16DataPort[2];
    const qz_net_protocol_t* pstProtocols;
    void* pUser;
} qz_connect_info_t;

// Endpoint rows of the protocol modules' tables.
typedef enum {
    EM_NETINFO_PROTOCOL_INIT = 0,
    EM_NETINFO_PROTOCOL_DESTROY = 1,
    EM_NETINFO_NETSESSION_CREATE = 2,
    EM_NETINFO_NETSESSION_DESTROY = 3,
    EM_NETINFO_ESTABLISHED = 4,
    EM_NETINFO_CLOSED = 5,
    EM_NETINFO_RECEIVE = 6,
    EM_NETINFO_WRITE = 7,
    EM_NETINFO_TIMER = 8,
    EM_NETINFO_CLIENT_CONNECTING = 9,
    EM_NETINFO_CLIENT_CONNECT = 10,
    EM_NETINFO_CLIENT_DISCONNECT = 11,
    EM_NETINFO_CLIENT_GET_RECONNECT = 12,
} EM_NETINFO_EVENT_T;

typedef QZ_S32 (*qz_netinfo_callback)(qz_net_session_t* pstSession, QZ_U8 u8Event, QZ_U8* pu8Data, QZ_U32 u32Len,
                                     void* pUser);

typedef struct _qz_netinfo {
    const char* ps8ProtName;
    const char* ps8FaceName;
    QZ_U16 u16BindPort;
    char as8Addr[32];
    QZ_U16 u16DstPort;
    QZ_U8 u8Type;
    QZ_U8 u8ReConnect;
    QZ_U8 u8Listener;
    QZ_S32 s32SndBuf;
    QZ_S32 s32RcvBuf;
    qz_netinfo_callback pfnCallBack;
    void* pUser;
} qz_netinfo_t;

typedef qz_net_peer_t qz_netinfo_peer_t;

qz_net_context_t* qz_net_create_context(const qz_create_context_info_t* pstInfo);
qz_net_host_t* qz_net_create_server(qz_net_context_t* pstCtx, const qz_server_info_t* pstInfo);
qz_net_client_t* qz_net_create_client(qz_net_context_t* pstCtx, const qz_connect_info_t* pstInfo);
int qz_net_start(qz_net_context_t* pstCtx, int s32MiliSec);
int qz_net_stop(qz_net_context_t* pstCtx);
int qz_net_destroy_context(qz_net_context_t* pstCtx);

// One non-blocking receive: bytes read, 0 when the peer closed, -1 on an
// error or when nothing is waiting (the loop thread never waits here).
int qz_net_session_read(qz_net_session_t* pstSession, void* pBuf, QZ_U32 u32Len);
// Takes the whole buffer or nothing: what the socket does not accept at once
// is queued and sent as the peer reads. Returns u32Len, or -1 when the
// session is closed, gone, or its queue is over QZ_NET_OUTQ_MAX. Any thread.
int qz_net_session_write(qz_net_session_t* pstSession, const void* pBuf, QZ_U32 u32Len);
// Arms (ms >= 0), re-arms or cancels (-1) the session's one-shot timer. Any thread.
int qz_net_session_set_timer(qz_net_session_t* pstSession, QZ_S64 s64MiliSec);
qz_net_host_t* qz_net_session_get_host(qz_net_session_t* pstSession);
qz_net_client_t* qz_net_session_get_client(qz_net_session_t* pstSession);
void* qz_net_get_server_user(qz_net_host_t* pstHost);
void* qz_net_get_client_user(qz_net_client_t* pstClient);
// Work for the service thread from anywhere: pfnTask(pArg) runs there once
// s64DelayMs have passed (0: at its next wake-up), tasks of equal due time
// in the order posted. This is how another thread's news reaches the
// sessions (the loop never waits for it). A context that is destroyed, or
// being destroyed, takes nothing; tasks still waiting when the context is
// stopped are dropped, never run. 0, or -1 when nothing was taken.
typedef void (*qz_net_task_fn)(void* pArg);
int qz_net_post(qz_net_context_t* pstCtx, QZ_S64 s64DelayMs, qz_net_task_fn pfnTask, void* pArg);
// Marks an accepted session established (1: its peer logged in, or a
// transfer of its runs) or not (0). An established session never gives way
// to a newcomer at a full listener. 0, or -1 when the session is gone. Any
// thread.
int qz_net_session_set_established(qz_net_session_t* pstSession, int bEstablished);
// Copies the peer's address text, terminated; -5 when the buffer cannot
// hold text and terminator.
int qz_net_session_get_dst_ip(qz_net_session_t* pstSession, char* ps8Buf, QZ_U32 u32Len);

// Queued output a session may hold, and how long its peer may leave it
// unread before the session is dropped.
#define QZ_NET_OUTQ_MAX (4u * 1024u * 1024u)
#define QZ_NET_SEND_STALL_MS 2000
