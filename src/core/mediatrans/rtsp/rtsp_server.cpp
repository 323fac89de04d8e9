/*
 * Runs an RTSP server as one thread that polls the listening socket, a wake-up eventfd and the
 * client connections. Each pass first lets qz_rtspsession_check close finished sessions, then
 * polls, serves the ready connections and accepts at most one client. The application drives it
 * through a handle: create, set callbacks, start, stop, destroy. The status field keeps the loop
 * going, start and stop take turns under hstatus, and the loop reports its end through
 * bThreadEnded and hMainCond.
 */
#include "core/mediatrans/rtsp/rtsp_server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/mediatrans/rtsp/rtsp_session.h"
#include "util/log/qz_log.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "rtsp.main";

// Takes one connection per pass. Poll is level-triggered, so further clients in the backlog make
// the next poll return at once.
void accept_client(qz_rtsp_svr_t* svr) {
    char ip[32] = {0};
    QZ_U16 port = 0;
    int c = qz_accept(svr->hsvrSock, ip, sizeof(ip), &port);
    if (c < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] accept failure!");
        return;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTSP] accept ip :%s, port: %u!!", ip, port);
    if (qz_rtspsession_start(svr, c, ip, port) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] build rtsp session failure!");
        // A started session owns the descriptor; when none was started it is still ours to close.
        qz_close(c);
    }
}

void _rtsp_svr(qz_rtsp_svr_t* svr) {
    pthread_setname_np(pthread_self(), "rtsp_sever");
    // With SIGPIPE blocked, a write to a connection the peer has closed fails with EPIPE instead
    // of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) printf("block sigpipe error\n");
    if (svr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP]bad param!!!");
        return;
    }
    const int wfd = svr->hWakeFd;
    std::vector<pollfd> fds;
    while (svr->status.load() == EM_RTSP_STATE_START) {
        // Sessions are closed and freed here, before the poll set is built. The rest of the pass
        // only marks them stopped, so no descriptor in fds is closed and reused while it is being
        // served. With the 1000 ms poll below, idle time-outs are noticed about a second late at
        // most when no pass is held up.
        if (qz_rtspsession_check(svr) != 0) continue;
        // Listening socket, wake-up, then every session: readable, and
        // writable while replies wait for it.
        fds.clear();
        // The order is fixed: index 0 is the listener, 1 the wake-up, and sessions start at 2.
        fds.push_back({svr->hsvrSock, POLLIN, 0});
        fds.push_back({wfd, POLLIN, 0});
        qz_rtspsession_pollfds(svr, &fds);
        int rc;
        do {
            rc = poll(fds.data(), fds.size(), 1000);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "select failure, errno = %d!!!\n", errno);
        if (rc <= 0) continue;
        if (fds[1].revents != 0) {
            uint64_t v;
            // Reading resets the eventfd counter; otherwise poll would report it again at once.
            // Sessions skipped by the continue stay ready and are served in the next pass.
            if (read(wfd, &v, sizeof(v)) < 0) { /* already drained */ }
            continue;  // the state decides
        }
        // Every ready session is served in each pass, so a busy client
        // cannot starve those after it; none of them ever makes the thread
        // wait (replies are queued, not waited for).
        for (size_t i = 2; i < fds.size(); ++i) {
            const short r = fds[i].revents;
            if (r == 0) continue;
            const int fd = fds[i].fd;
            // Hang-ups and errors go through the read path too, where recv returns the last bytes
            // or the failure.
            if (r & (POLLIN | POLLHUP | POLLERR)) {
                if (qz_rtspsession_process(svr, fd) != 0) {
                    QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] rtsp session process failure!!");
                    qz_rtspsession_stop(svr, fd);
                    continue;
                }
            } else if (r & (POLLPRI | POLLNVAL)) {
                qz_rtspsession_stop(svr, fd);
                continue;
            }
            if ((r & POLLOUT) && qz_rtspsession_flush(svr, fd) != 0) qz_rtspsession_stop(svr, fd);
        }
        if (fds[0].revents & POLLIN) accept_client(svr);
    }
    // Joins the media threads, so none of them uses the server object once bThreadEnded is set.
    qz_rtspsession_stopall(svr);
    std::lock_guard<std::mutex> g(svr->hMainMtx);
    svr->bThreadEnded = true;
    svr->hMainCond.notify_all();
}

}  // namespace

// Sockets are tested in array order and, for each, read before write before except. With a mask of
// 3 (read and write), a socket ready for both is reported as EM_SELECT_READ.
int qz_select(const int* pSocks, int nCount, int nMask, QZ_U32 u32TimeoutMs, int* pEvent) {
    if (nCount <= 0 || pSocks == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!!!\n");
        return -1;
    }
    // poll rather than select: descriptors above FD_SETSIZE must not
    // overrun a descriptor set.
    std::vector<pollfd> fds(static_cast<size_t>(nCount));
    short events = 0;
    if (nMask & EM_SELECT_READ) events |= POLLIN;
    if (nMask & EM_SELECT_WRITE) events |= POLLOUT;
    if (nMask & EM_SELECT_EXCEPT) events |= POLLPRI;
    for (int i = 0; i < nCount; ++i) fds[i] = {pSocks[i], events, 0};
    int rc;
    do {
        rc = poll(fds.data(), fds.size(), u32TimeoutMs == 0 ? -1 : static_cast<int>(u32TimeoutMs));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "select failure, errno = %d!!!\n", errno);
        return -1;
    }
    if (rc == 0) return 0;
    for (int i = 0; i < nCount; ++i) {
        short r = fds[i].revents;
        // A closed or failed connection reads as readable: the read then
        // reports it.
        if ((nMask & EM_SELECT_READ) && (r & (POLLIN | POLLHUP | POLLERR))) {
            if (pEvent != nullptr) *pEvent = EM_SELECT_READ;
            return pSocks[i];
        }
        if ((nMask & EM_SELECT_WRITE) && (r & POLLOUT)) {
            if (pEvent != nullptr) *pEvent = EM_SELECT_WRITE;
            return pSocks[i];
        }
        if ((nMask & EM_SELECT_EXCEPT) && (r & (POLLPRI | POLLNVAL | POLLERR))) {
            if (pEvent != nullptr) *pEvent = EM_SELECT_EXCEPT;
            return pSocks[i];
        }
    }
    return 0;
}

int qz_rtsp_create(QZ_U16 u16Port, QZ_HANDLE* phSvr) {
    if (phSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!");
        return -1;
    }
    // The parentheses zero the plain members, so callbacks not set later are null and their null
    // tests hold.
    auto* svr = new (std::nothrow) qz_rtsp_svr_t();
    if (svr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] malloc failure!");
        return -1;
    }
    svr->u32Port = u16Port;
    // -1 marks no socket, since 0 is a valid descriptor.
    svr->hsvrSock = -1;
    INIT_LIST_HEAD(&svr->stSessionItems);
    INIT_LIST_HEAD(&svr->sessionlist);
    svr->u32SessionTimeoutMs = QZ_RTSP_SESSION_TIMEOUT_S * 1000;
    // Non-blocking, so reading an already drained counter cannot stall the server thread. If
    // creation fails the value is -1: poll ignores negative descriptors, writers test for it, and
    // the 1000 ms time-out takes over.
    svr->hWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    svr->status.store(EM_RTSP_STATE_INIT);
    *phSvr = svr;
    return 0;
}

// The table is copied, pUser is kept as a bare pointer. The server and media threads read both
// without a lock, so set them before qz_rtsp_start.
int qz_rtsp_set_cb(QZ_HANDLE hSvr, const qz_rtsp_callbacks_t* pCallbacks, void* pUser) {
    auto* svr = static_cast<qz_rtsp_svr_t*>(hSvr);
    if (svr == nullptr || pCallbacks == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!!");
        return -1;
    }
    svr->stRtspCallBacks = *pCallbacks;
    svr->pUser = pUser;
    return 0;
}

int qz_rtsp_set_session_timeout(QZ_HANDLE hSvr, QZ_U32 u32Ms) {
    auto* svr = static_cast<qz_rtsp_svr_t*>(hSvr);
    // Zero is refused because every session would count as idle after one millisecond. A new value
    // also applies to sessions already open, at the next check.
    if (svr == nullptr || u32Ms == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!!");
        return -1;
    }
    svr->u32SessionTimeoutMs = u32Ms;
    return 0;
}

QZ_U64 qz_rtsp_media_wakeups(QZ_HANDLE hSvr) {
    auto* svr = static_cast<qz_rtsp_svr_t*>(hSvr);
    return svr != nullptr ? svr->u64MediaWakeups.load() : 0;
}

int qz_rtsp_start(QZ_HANDLE hSvr) {
    auto* svr = static_cast<qz_rtsp_svr_t*>(hSvr);
    if (svr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!");
        return -1;
    }
    // Held for the whole call, so a concurrent stop sees either no server or a fully started one.
    // A stopped server may be started again.
    std::lock_guard<std::mutex> g(svr->hstatus);
    int st = svr->status.load();
    if (st == EM_RTSP_STATE_IDLE) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] rtsp not inited!");
        return -1;
    }
    if (st == EM_RTSP_STATE_START) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "[RTSP] already started!");
        return 0;
    }
    int fd = qz_socket(EM_TCP_SOCK);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] server sock create failure!");
        return -1;
    }
    const char* fail = nullptr;
    // The first failing step ends the chain and names the message. Address reuse must come before
    // bind, so a restart is not refused over old connections in TIME_WAIT. A non-blocking listener
    // keeps accept from hanging when a client leaves between poll and accept.
    if (qz_set_sockreuseaddr(fd, 1) != 0) fail = "[RTSP] set sock reuse addr failure!";
    else if (qz_set_socknoblock(fd, 1) != 0) fail = "[RTSP] set sock no block failure!";
    else if (qz_bind(fd, EM_SA_INET, nullptr, static_cast<QZ_U16>(svr->u32Port)) != 0) fail = "[RTSP] bind failure!";
    else if (qz_listen(fd, 32) != 0) fail = "[RTSP] listen failure!";
    if (fail != nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", fail);
        qz_close(fd);
        return -1;
    }
    svr->hsvrSock = fd;
    // Both values must be set before the thread exists: the loop exits unless it sees START, and a
    // true left from an earlier run would let the next stop skip its wait.
    svr->bThreadEnded = false;
    svr->status.store(EM_RTSP_STATE_START);
    try {
        svr->hthd = std::thread(_rtsp_svr, svr);
    } catch (...) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] create server thread failure!");
        qz_close(fd);
        svr->hsvrSock = -1;
        // Back to INIT, so the caller can try again.
        svr->status.store(EM_RTSP_STATE_INIT);
        return -1;
    }
    return 0;
}

// Waits for the server thread, which in turn joins the media threads. Calling it from a media
// callback would therefore deadlock.
int qz_rtsp_stop(QZ_HANDLE hSvr) {
    auto* svr = static_cast<qz_rtsp_svr_t*>(hSvr);
    if (svr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!!");
        return -1;
    }
    std::lock_guard<std::mutex> g(svr->hstatus);
    if (svr->status.load() != EM_RTSP_STATE_START) {
        QZ_LOG(kLog, QZ_LOG_WARN, "[RTSP] already stoped!!!");
        return 0;
    }
    // The state changes before the wake-up; in the other order the thread could drain the wake-up,
    // still see START and poll again for up to a second.
    svr->status.store(EM_RTSP_STATE_STOP);
    // Wake the poll so a stop does not wait out its time-out.
    int wfd = svr->hWakeFd;
    if (wfd >= 0) {
        uint64_t one = 1;
        if (write(wfd, &one, sizeof(one)) < 0) { /* the poll time-out still ends the wait */ }
    }
    {
        std::unique_lock<std::mutex> lk(svr->hMainMtx);
        svr->hMainCond.wait(lk, [svr] { return svr->bThreadEnded; });
    }
    if (svr->hthd.joinable()) svr->hthd.join();
    // Closed only after the join, as the thread polls this descriptor.
    if (svr->hsvrSock >= 0) qz_close(svr->hsvrSock);
    svr->hsvrSock = -1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTSP] rtsp stop successed!!");
    return 0;
}

int qz_rtsp_destroy(QZ_HANDLE hSvr) {
    auto* svr = static_cast<qz_rtsp_svr_t*>(hSvr);
    if (svr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!!");
        return -1;
    }
    // Harmless on a server that is not running. Afterwards no server or media thread is left to
    // use the list, the eventfd or the object freed below.
    qz_rtsp_stop(svr);
    {
        std::lock_guard<std::mutex> g(svr->hSessionList);
        list_head *pos, *n;
        // The safe form keeps the next node in n, because the current one is deleted in the body.
        list_for_each_safe(pos, n, &svr->stSessionItems) {
            auto* item = list_entry(pos, qz_rtsp_sessionitem_t, list);
            list_del(&item->list);
            delete item;
        }
    }
    if (svr->hWakeFd >= 0) close(svr->hWakeFd);
    svr->status.store(EM_RTSP_STATE_IDLE);
    delete svr;
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTSP] rtsp destroy successed!!");
    return 0;
}

#if defined(QZ_BUILD_TX)
// Needs no wake-up: the list is read afresh whenever a client connects or is checked.
int qz_rtsp_add_rtspsession(QZ_HANDLE hSvr, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len) {
    if (hSvr == nullptr || szIp == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!");
        return -1;
    }
    return qz_rtspsession_add(static_cast<qz_rtsp_svr_t*>(hSvr), u64Id, szIp, u32Len);
}

int qz_rtsp_del_rtspsession(QZ_HANDLE hSvr, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len) {
    if (hSvr == nullptr || szIp == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!");
        return -1;
    }
    auto* svr = static_cast<qz_rtsp_svr_t*>(hSvr);
    // The entry is found by u64Id alone; szIp only appears in the log. An unknown id also returns
    // 0, and the extra wake-up then costs one pass.
    const int rc = qz_rtspsession_del(svr, u64Id, szIp, u32Len);
    // A viewer at that address is closed by the server thread's next check:
    // wake it rather than leave the viewer playing until its poll times out.
    if (rc == 0 && svr->hWakeFd >= 0) {
        uint64_t one = 1;
        if (write(svr->hWakeFd, &one, sizeof(one)) < 0) { /* the poll time-out still ends the wait */ }
    }
    return rc;
}
#endif
