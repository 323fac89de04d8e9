// RTSP sessions: one per accepted connection, admission and reaping, request
// dispatch and the media thread of a playing session.
#pragma once

#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/qz_list.h"
#include "core/mediatrans/rtsp/rtsp_parser.h"
#include "core/mediatrans/rtsp/rtsp_server.h"
#include "util/qz_types.h"

typedef enum {
    EM_RTSP_SESSION_IDLE = 0,
    EM_RTSP_SESSION_START = 1,
    EM_RTSP_SESSION_DATA = 2,
    EM_RTSP_SESSION_STOP = 3,
} qz_rtsp_session_state_e;

#define QZ_RTSP_MSG_BUF_LEN 4096
// Sessions one server keeps (a transmitter has at most 4 phones, its
// receivers 2); one more connection is answered "453 Not Enough Bandwidth".
#define QZ_RTSP_MAX_SESSIONS 8
// Connections waiting for their 453 at most; beyond them a connection is
// closed at once. They get a short time to send their request.
#define QZ_RTSP_MAX_REFUSING 8
#define QZ_RTSP_REFUSING_IDLE_MS 2000
// Replies waiting for a client that does not read: past this bound, or with
// no progress for QZ_TCP_SEND_DEADLINE_MS, the client is closed.
#define QZ_RTSP_OUTQ_MAX (32 * 1024)

typedef struct _qz_rtsp_session {
    list_head list;
    std::atomic<int> state;  // qz_rtsp_session_state_e
    int hsessionfd;
    QZ_S8 s8DstIp[32];
    QZ_U16 u16DstPort;
    qz_rtsp_svr_t* prtsp_svr;
    QZ_S8 s8MsgBuf[QZ_RTSP_MSG_BUF_LEN];
    QZ_S32 s32MsgLen;
    qz_rtsp_request_t request;
    QZ_HANDLE hRtp[2];
    QZ_U32 u32StreamType;
    std::thread hsession;
    std::atomic<bool> bMediaRunning;
    // Held by whoever writes on the connection (replies, interleaved
    // packets), so their bytes never mix.
    std::mutex hMutex;
    // Replies the connection has not taken yet; they go out before anything
    // written after them. The server thread never waits on a client.
    std::mutex hOutMtx;
    std::string outq;
    QZ_U64 u64OutProgress;  // last time outq shrank or started
    bool bRefused;          // over the session limit: 453 to its request
    // Bytes received but not yet consumed: a request may arrive in pieces,
    // or share a read with interleaved frames or the next request.
    QZ_S8 s8InBuf[QZ_RTSP_MSG_BUF_LEN];
    QZ_U32 u32InLen;
    QZ_U32 u32SkipLen;  // rest of an interleaved frame still to drop
    std::atomic<QZ_U64> u64LastActive;
    // Closed after TEARDOWN (or a 453): the reply reaches the client first.
    std::atomic<bool> bGraceful;
    QZ_U64 u64StopMs;  // server thread: when it first found the reply still on its way
} qz_rtsp_session_t;

int qz_rtspsession_start(qz_rtsp_svr_t* pSvr, int hSock, const char* szIp, QZ_U16 u16Port);
int qz_rtspsession_check(qz_rtsp_svr_t* pSvr);
int qz_rtspsession_process(qz_rtsp_svr_t* pSvr, int hSock);
int qz_rtspsession_stop(qz_rtsp_svr_t* pSvr, int hSock);
int qz_rtspsession_handles(qz_rtsp_svr_t* pSvr, int* pSocks, int nCapacity);
// The sessions' sockets to poll: readable, and writable while replies wait.
int qz_rtspsession_pollfds(qz_rtsp_svr_t* pSvr, std::vector<pollfd>* pFds);
// The socket took more: send what waits (never blocks); -1 closes the session.
int qz_rtspsession_flush(qz_rtsp_svr_t* pSvr, int hSock);
int qz_rtspsession_stopall(qz_rtsp_svr_t* pSvr);
#if defined(QZ_BUILD_TX)
int qz_rtspsession_add(qz_rtsp_svr_t* pSvr, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len);
int qz_rtspsession_del(qz_rtsp_svr_t* pSvr, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len);
#endif
// True when the build's link-address rule admits the address.
bool qz_rtspsession_link_address(const char* szIp);

int qz_set_socknodelay(int hSock, int nOn);
