/*
 * Wraps IPv4, IPv6 and Unix-domain sockets in calls that check their arguments and report failure
 * as -1. The noblock TCP transfers try the kernel first, poll when it has no data or no room, and
 * give up at a deadline; the block ones leave the waiting to the kernel. Unix paths to bind or
 * send to pass through unix_addr, so both ends map a path alike. A descriptor stays the caller's
 * to close, also after a failed bind, connect or transfer on it.
 */
#include "util/net/qz_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"
#include "util/misc/qz_time.h"

namespace {

const char* const kLog = "util.socket";

// Fixed paths go through the path helper first. A path that does not fit
// sun_path with its terminator is refused: cut, the endpoints under a long
// root would all become one socket.
bool unix_addr(const char* path, sockaddr_un* sa, socklen_t* len) {
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    std::string p = qz_path(path);
    // On Linux sun_path has 108 bytes, so 107 characters is the longest path that fits. An empty
    // path is refused too: a leading NUL would make Linux read the address as an abstract name and
    // not as a file.
    if (p.empty() || p.size() >= sizeof(sa->sun_path)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "socket path of %zu bytes refused (at most %zu): %s", p.size(),
               sizeof(sa->sun_path) - 1, p.empty() ? path : p.c_str());
        // Set after the log call, which may itself change errno; qz_bind prints this value and
        // callers of the nowait send can read it.
        errno = ENAMETOOLONG;
        return false;
    }
    // No terminator is copied: the memset above has left zeros behind the path.
    memcpy(sa->sun_path, p.data(), p.size());
    *len = static_cast<socklen_t>(sizeof(*sa));
    return true;
}

// Gives poll's result: above 0 when something is to be had, 0 on timeout, below 0 on error. A
// negative timeoutMs waits without limit. An error or hang-up on the socket also counts as ready,
// so callers must repeat the call or read SO_ERROR to learn what happened.
int wait_fd(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// The times are unsigned, so a passed deadline has to be caught before the subtraction or it would
// wrap. With a deadline of 5000, a clock at 4700 gives 300 and one at 5200 gives 0, which callers
// take as timed out.
int remaining_ms(QZ_U64 deadline) {
    QZ_U64 now = qz_gettimeofsystem();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Numeric IPv4 text is parsed directly: this runs once per RTP packet, so no
// resolver on that path.
bool ipv4_addr(const char* host, QZ_U16 port, sockaddr_in* sa) {
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    // Only dotted decimal passes, so a host name gives false and qz_udp_send falls back to
    // resolve().
    return inet_pton(AF_INET, host, &sa->sin_addr) == 1;
}

// The caller must release the list with freeaddrinfo; nullptr means the lookup failed. AF_UNSPEC
// lets both IPv4 and IPv6 results in, whatever the family of the socket they are meant for.
addrinfo* resolve(const char* host, QZ_U16 port, int socktype) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_PASSIVE;
    // Room enough for the largest port, 65535, and its terminator.
    char service[8];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo* res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0) return nullptr;
    return res;
}

}  // namespace

// Only an interruption by a signal is retried; a short count or another error goes back to the
// caller, with errno as write left it.
int safe_write(int fd, const void* buf, size_t count) {
    ssize_t n;
    do {
        n = write(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

// Repeats short writes until all is out. An error after some progress returns the bytes written so
// far and not -1: 6 of 10 written before the error gives 6. The caller therefore has to compare
// the result with len, not just test its sign.
int full_write(int fd, const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    size_t total = 0;
    while (total < len) {
        int n = safe_write(fd, p + total, len - total);
        if (n < 0) return total > 0 ? static_cast<int>(total) : n;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<int>(total);
}

// Close-on-exec is set in the socket call itself, so a program started by another thread at the
// same moment cannot inherit the descriptor.
int qz_socket(QZ_SOCKET_TYPE_E emSockType) {
    int fd;
    switch (emSockType) {
    case EM_TCP_SOCK: fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); break;
    case EM_UDP_SOCK: fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); break;
    case EM_TCP_LOCAL_SOCK: fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); break;
    case EM_UDP_LOCAL_SOCK: fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); break;
    default:
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    if (fd < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "create socket failure,errno = %d!\n", errno);
    return fd;
}

int qz_bind(int handle, QZ_SA_FAMILY_E family, const char* szHost, QZ_U16 u16Port) {
    if (handle < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    int rc = 0;
    if (family == EM_SA_INET) {
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(u16Port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        // A null host keeps the wildcard address set above. Host names are not resolved here, so
        // text that is not a numeric IPv4 address fails before bind is tried.
        if (szHost != nullptr && inet_pton(AF_INET, szHost, &sa.sin_addr) != 1) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bind failure, errno = %d!!!\n", EINVAL);
            return -1;
        }
        rc = bind(handle, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else if (family == EM_SA_INET6) {
        sockaddr_in6 sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(u16Port);
        sa.sin6_addr = in6addr_any;
        rc = bind(handle, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else if (family == EM_SA_UNIX) {
        if (szHost == nullptr) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
            return -1;
        }
        sockaddr_un sa;
        socklen_t len = 0;
        // A refused path counts as a failed bind, and the log below then shows the errno that
        // unix_addr set.
        rc = unix_addr(szHost, &sa, &len) ? bind(handle, reinterpret_cast<sockaddr*>(&sa), len) : -1;
    } else {
        return 0;
    }
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bind failure, errno = %d!!!\n", errno);
        return -1;
    }
    return 0;
}

int qz_listen(int handle, int nBacklog) {
    if (handle < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    if (listen(handle, nBacklog) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "listen failure,errno = %d!\n", errno);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "listen socket successed!\n");
    return 0;
}

// Returns the new descriptor, or -1 with the reason in errno, so a caller draining its queue can
// tell EAGAIN from a real failure. The peer's address and port are optional, and a text buffer too
// small for the family is left untouched while the port is still given.
int qz_accept(int handle, char* szDst, int nBufNum, QZ_U16* pPort) {
    if (handle < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int fd;
    do {
        fd = accept4(handle, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Nothing waiting (a caller draining its queue) is no failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        // A full descriptor table fails every accept while callers drain
        // their queue: one line a second, with the count it stands for.
        const int err = errno;
        // Shared by all threads and all listening sockets of the process, so the limit of one line
        // a second holds for them together.
        static std::atomic<QZ_U64> s_lastLog{0};
        static std::atomic<QZ_U32> s_hidden{0};
        const QZ_U64 now = qz_gettimeofsystem();
        QZ_U64 last = s_lastLog.load();
        // Zero stands for no line logged yet. The exchange lets one of several racing threads log
        // while the others add to the hidden count. Of 50 failures within a second the first is
        // logged and 49 are counted; the next failure after that second prints "(49 more)".
        if ((last == 0 || now - last >= 1000) && s_lastLog.compare_exchange_strong(last, now)) {
            const QZ_U32 hidden = s_hidden.exchange(0);
            if (hidden == 0)
                QZ_LOG(kLog, QZ_LOG_ERROR, "accept failure, errno = %d!!!\n", err);
            else
                QZ_LOG(kLog, QZ_LOG_ERROR, "accept failure, errno = %d!!! (%u more)\n", err, hidden);
        } else {
            s_hidden.fetch_add(1);
        }
        // The clock and log calls may have changed errno, so the caller gets the value that
        // accept4 set.
        errno = err;
        return -1;
    }
    if (ss.ss_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        // Sixteen bytes hold the longest IPv4 text, 15 characters, with its terminator; the IPv6
        // branch needs 46 for the same reason.
        if (szDst != nullptr && nBufNum > 15) inet_ntop(AF_INET, &sa->sin_addr, szDst, nBufNum);
        if (pPort != nullptr) *pPort = ntohs(sa->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        if (szDst != nullptr && nBufNum > 45) inet_ntop(AF_INET6, &sa->sin6_addr, szDst, nBufNum);
        if (pPort != nullptr) *pPort = ntohs(sa->sin6_port);
    } else if (ss.ss_family == AF_UNIX) {
        auto* sa = reinterpret_cast<sockaddr_un*>(&ss);
        // The whole of sun_path is copied, so the buffer must have at least its 108 bytes.
        if (szDst != nullptr && nBufNum > 107) {
            memcpy(szDst, sa->sun_path, sizeof(sa->sun_path));
            // A path may fill sun_path without a terminator, so one is placed here: at index 107
            // in a buffer of 108 bytes, where it replaces the last byte copied, and at 108 in a
            // larger one.
            szDst[nBufNum - 1 < 108 ? nBufNum - 1 : 108] = '\0';
        }
    }
    return fd;
}

int qz_close(int handle) {
    if (handle < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    if (close(handle) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " close failure,errno = %d!\n", errno);
        return -1;
    }
    return 0;
}

// The time limit works only on a handle already set non-blocking, as with qz_set_socknoblock; on a
// blocking one connect itself waits and nMiSec has no say. The handle is left open on failure.
int qz_noblock_connect(int handle, const char* szDst, QZ_U16 u16Port, QZ_U32 nMiSec) {
    if (handle < 0 || szDst == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    addrinfo* res = resolve(szDst, u16Port, SOCK_STREAM);
    if (res == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "connect failure, errno = %d!\n", errno);
        return -1;
    }
    // For poll -1 means no limit, so an nMiSec of 0 waits until the connection is decided.
    int timeout = nMiSec == 0 ? -1 : static_cast<int>(nMiSec);
    bool connected = false;
    int err = 0;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (connect(handle, ai->ai_addr, ai->ai_addrlen) == 0) {
            connected = true;
            break;
        }
        err = errno;
        // An address that fails at once, for instance one of another family than the socket's,
        // gives way to the next in the list. Once a connect is under way, its timeout or its
        // result ends the loop.
        if (err != EINPROGRESS) continue;
        int rc = wait_fd(handle, POLLOUT, timeout);
        if (rc == 0) {
            QZ_LOG(kLog, QZ_LOG_WARN, "select time out!\n");
            err = ETIMEDOUT;
            break;
        }
        if (rc < 0) continue;
        // A refused connection makes the socket writable as well, so POLLOUT alone proves nothing.
        // SO_ERROR holds the outcome: 0 for connected, otherwise the error, such as ECONNREFUSED.
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        getsockopt(handle, SOL_SOCKET, SO_ERROR, &soerr, &len);
        connected = soerr == 0;
        err = soerr;
        break;
    }
    freeaddrinfo(res);
    if (!connected) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "connect %s(port:%d fd:%d) failure, errno = %d!\n", szDst, u16Port, handle, err);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "connect %s(port:%d fd:%d) success!\n", szDst, u16Port, handle);
    return 0;
}

// Returns the byte count, 0 when the peer has closed, or -1 on error or timeout. Both 0 and -1 can
// come after part of the data has been read into szBuf; that part is gone from the stream and its
// size is not told, so the caller cannot simply ask again for the same message.
int qz_tcp_noblock_recv_timeout(int handle, void* szBuf, QZ_U32 nBufNum, QZ_U32 nRecvNum, QZ_U32 u32WaitMs) {
    if (handle < 0 || szBuf == nullptr || nBufNum == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    // With a buffer of 1024, nRecvNum 4 waits for exactly 4 bytes and 2000 waits for the full
    // 1024, while 0 returns what the first successful read brings, up to 1024.
    QZ_U32 want = (nRecvNum != 0 && nRecvNum <= nBufNum) ? nRecvNum : nBufNum;
    char* p = static_cast<char*>(szBuf);
    QZ_U32 got = 0;
    // One deadline covers the whole call, so a peer that sends a byte now and then does not extend
    // it.
    QZ_U64 deadline = qz_gettimeofsystem() + u32WaitMs;
    while (got < want) {
        // MSG_DONTWAIT keeps this read from blocking even on a blocking handle, which leaves the
        // waiting to poll and the deadline.
        ssize_t n = recv(handle, p + got, want - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<QZ_U32>(n);
            if (nRecvNum == 0) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A u32WaitMs of 0 means no limit, so the deadline, already reached in that case, must
            // not be looked at.
            int wait = u32WaitMs == 0 ? -1 : remaining_ms(deadline);
            if (wait == 0 || wait_fd(handle, POLLIN, wait) == 0) {
                QZ_LOG(kLog, QZ_LOG_WARN, "recv timeout !!!!\n");
                return -1;
            }
            continue;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "recv failure, errno = %d, ret = %d!\n", n == 0 ? 0 : errno, static_cast<int>(n));
        return n == 0 ? 0 : -1;
    }
    return static_cast<int>(got);
}

int qz_tcp_noblock_recv(int handle, void* szBuf, QZ_U32 nBufNum, QZ_U32 nRecvNum) {
    return qz_tcp_noblock_recv_timeout(handle, szBuf, nBufNum, nRecvNum, QZ_TCP_RECV_DEADLINE_MS);
}

int qz_tcp_noblock_send(int handle, const void* szBuf, QZ_U32 nBufNum) {
    if (handle < 0 || szBuf == nullptr || nBufNum == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    // An iovec has no const pointer, hence the cast; sendmsg only reads the bytes, and the writev
    // loop moves the pointer in this local entry, not the caller's data.
    iovec one{const_cast<void*>(szBuf), nBufNum};
    return qz_tcp_noblock_writev(handle, &one, 1);
}

// Sends all entries or fails. The caller's array is used up on the way: bases move forward and
// lengths drop to 0, so it must be filled again before another call. After -1 part of the data may
// already be on the stream, and a message sent next would land in the middle of this one.
int qz_tcp_noblock_writev(int handle, struct iovec* pIov, int nIovCnt) {
    if (handle < 0 || pIov == nullptr || nIovCnt <= 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    size_t sent = 0;
    int first = 0;
    QZ_U64 deadline = qz_gettimeofsystem() + QZ_TCP_SEND_DEADLINE_MS;
    while (first < nIovCnt) {
        // Were only empty entries left, sendmsg would return 0, which is taken for a failure
        // below.
        if (pIov[first].iov_len == 0) {
            ++first;
            continue;
        }
        // The kernel refuses a message of more than IOV_MAX entries, so a longer array goes out in
        // several rounds.
        int cnt = nIovCnt - first < IOV_MAX ? nIovCnt - first : IOV_MAX;
        msghdr m{};
        m.msg_iov = pIov + first;
        m.msg_iovlen = static_cast<size_t>(cnt);
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends
        // the process; with it the call fails with EPIPE.
        ssize_t n = sendmsg(handle, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            size_t left = static_cast<size_t>(n);
            // Moves past what the kernel took. With entries of 4 and 100 bytes and n = 50, the
            // first is used up, the second advances by 46, and the next round starts there with 54
            // bytes left.
            while (left > 0) {
                size_t take = left < pIov[first].iov_len ? left : pIov[first].iov_len;
                pIov[first].iov_base = static_cast<char*>(pIov[first].iov_base) + take;
                pIov[first].iov_len -= take;
                left -= take;
                if (pIov[first].iov_len == 0) ++first;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The deadline was set once before the loop, so progress on part of the data does not
            // renew it.
            int wait = remaining_ms(deadline);
            if (wait == 0 || wait_fd(handle, POLLOUT, wait) == 0) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, errno = %d!\n", ETIMEDOUT);
                return -1;
            }
            continue;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, errno = %d!\n", n == 0 ? 0 : errno);
        return -1;
    }
    return static_cast<int>(sent);
}

int qz_block_connect(QZ_S32 handle, const char* szHost, QZ_U16 u16Port) {
    if (handle <= 0 || szHost == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    addrinfo* res = resolve(szHost, u16Port, SOCK_STREAM);
    if (res == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "connect failure, errno = %d!\n", errno);
        return -1;
    }
    int err = 0;
    bool connected = false;
    // Tries the addresses in order on the same handle until one connects; err keeps the last
    // failure for the log. How long each attempt may take is up to the kernel.
    for (addrinfo* ai = res; ai != nullptr && !connected; ai = ai->ai_next) {
        connected = connect(handle, ai->ai_addr, ai->ai_addrlen) == 0;
        if (!connected) err = errno;
    }
    freeaddrinfo(res);
    if (!connected) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "connect failure, errno = %d!\n", err);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "connect success!\n");
    return 0;
}

// Picks the length to wait for as the noblock receive does, but has no deadline of its own. If the
// caller has set SO_RCVTIMEO, its expiry arrives as EAGAIN and ends the call with -1. A peer that
// closes gives 0, even after part of the data.
int qz_tcp_block_recv(QZ_S32 handle, void* szBuf, QZ_U32 nBufNum, QZ_U32 nRecvNum) {
    if (handle <= 0 || szBuf == nullptr || nBufNum == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    QZ_U32 want = (nRecvNum != 0 && nRecvNum <= nBufNum) ? nRecvNum : nBufNum;
    char* p = static_cast<char*>(szBuf);
    QZ_U32 got = 0;
    while (got < want) {
        ssize_t n = recv(handle, p + got, want - got, 0);
        if (n > 0) {
            got += static_cast<QZ_U32>(n);
            if (nRecvNum == 0) break;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            usleep(200 * 1000);
            continue;
        }
        if (n == 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "the peer shutdwon, errno = %d!\n", errno);
            return 0;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "recv failure, errno = %d!\n", errno);
        return -1;
    }
    return static_cast<int>(got);
}

// A blocking send may still take only part of the buffer, hence the loop. After -1 the number of
// bytes that went out is unknown to the caller.
int qz_tcp_block_send(QZ_S32 handle, const void* szBuf, QZ_U32 nBufNum) {
    if (handle <= 0 || szBuf == nullptr || nBufNum == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    const char* p = static_cast<const char*>(szBuf);
    QZ_U32 sent = 0;
    while (sent < nBufNum) {
        // A send timer (SO_SNDTIMEO) ends a send the peer does not take with
        // EAGAIN: that is a failure like any other here.
        ssize_t n = send(handle, p + sent, nBufNum - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, errno = %d!\n", n == 0 ? 0 : errno);
            return -1;
        }
        sent += static_cast<QZ_U32>(n);
    }
    return static_cast<int>(sent);
}

// With nRecvNum 0 one datagram ends the call. Otherwise datagrams are laid one after another until
// the wanted count is reached, and szDst and pPort then name the sender of the last one. The part
// of a datagram that does not fit the room left is lost.
int qz_udp_recv(int handle, void* szBuf, QZ_U32 nBufNum, char* szDst, QZ_U32 nDstNum, QZ_U16* pPort, QZ_U32 nRecvNum) {
    if (handle < 0 || szBuf == nullptr || nBufNum == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    QZ_U32 want = (nRecvNum != 0 && nRecvNum <= nBufNum) ? nRecvNum : nBufNum;
    char* p = static_cast<char*>(szBuf);
    QZ_U32 got = 0;
    while (got < want) {
        sockaddr_in sa;
        socklen_t len = sizeof(sa);
        ssize_t n = recvfrom(handle, p + got, want - got, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // On a non-blocking handle this call still waits: it polls for 20 ms at a time and
            // tries again until a datagram comes.
            wait_fd(handle, POLLIN, 20);
            continue;
        }
        if (n <= 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "recv failure, errno = %d!\n", errno);
            return -1;
        }
        got += static_cast<QZ_U32>(n);
        // The sender is given as text only for IPv4. snprintf cuts it to nDstNum and always
        // terminates it.
        if (szDst != nullptr && nDstNum > 0 && sa.sin_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
            snprintf(szDst, nDstNum, "%s", text);
        }
        if (pPort != nullptr) *pPort = ntohs(sa.sin_port);
        if (nRecvNum == 0) break;
    }
    return static_cast<int>(got);
}

int qz_udp_send(int handle, const void* szBuf, QZ_U32 nBufNum, const char* szDst, QZ_U16 u16Port) {
    if (handle < 0 || szBuf == nullptr || nBufNum == 0 || szDst == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    sockaddr_storage ss;
    socklen_t salen;
    sockaddr_in sin;
    if (ipv4_addr(szDst, u16Port, &sin)) {
        memcpy(&ss, &sin, sizeof(sin));
        salen = sizeof(sin);
    } else {
        addrinfo* res = resolve(szDst, u16Port, SOCK_DGRAM);
        if (res == nullptr) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "udp send failure, errno = %d!\n", errno);
            return -1;
        }
        // sockaddr_storage has room for either address family. Only the first result of the lookup
        // is used.
        memcpy(&ss, res->ai_addr, res->ai_addrlen);
        salen = res->ai_addrlen;
        freeaddrinfo(res);
    }
    const char* p = static_cast<const char*>(szBuf);
    QZ_U32 sent = 0;
    while (sent < nBufNum) {
        ssize_t n = sendto(handle, p + sent, nBufNum - sent, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), salen);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full send queue is waited out in steps of 20 ms, with no limit on their number.
            wait_fd(handle, POLLOUT, 20);
            continue;
        }
        if (n <= 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, errno = %d!\n", errno);
            return -1;
        }
        sent += static_cast<QZ_U32>(n);
    }
    return static_cast<int>(sent);
}

// Returns a bound datagram socket that the caller closes. The address is built first, so a refused
// path leaves no descriptor to clean up.
int qz_create_local_udpsvr(const char* svrPath) {
    if (svrPath == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    sockaddr_un sa;
    socklen_t len = 0;
    if (!unix_addr(svrPath, &sa, &len)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bind failure!!\n");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create socket failure!!\n");
        return -1;
    }
    // The socket file outlives the process that bound it, and bind would then fail with
    // EADDRINUSE. The mapped path is removed, the same one that is bound next.
    unlink(sa.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bind failure!!\n");
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one datagram; what does not fit u32Len is cut off. Whether it waits depends on the mode of
// the handle.
int qz_local_udp_recv(int handle, char* pu8SvrPath, QZ_U32 u32SvrLen, void* pu8Data, QZ_U32 u32Len) {
    if (pu8Data == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!\n");
        return -1;
    }
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    ssize_t n = recvfrom(handle, pu8Data, u32Len, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "recv err %d\n", errno);
        return -1;
    }
    if (pu8SvrPath != nullptr && u32SvrLen > 0) {
        // A sender that has not bound a path gives an address without one, so plen is 0 and the
        // result is an empty string. strnlen keeps the search inside the address, since a path
        // need not be terminated, and a longer path is cut to leave room for the terminator.
        size_t plen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        plen = strnlen(sa.sun_path, plen);
        if (plen >= u32SvrLen) plen = u32SvrLen - 1;
        memcpy(pu8SvrPath, sa.sun_path, plen);
        pu8SvrPath[plen] = '\0';
    }
    return static_cast<int>(n);
}

// May block while the receiver's queue is full, unless the handle is non-blocking. Success means
// that the whole datagram was taken.
int qz_local_udp_send(int handle, const char* pu8SvrPath, const void* pu8Data, QZ_U32 u32Len) {
    if (pu8Data == nullptr || pu8SvrPath == nullptr) return -1;
    sockaddr_un sa;
    socklen_t len = 0;
    if (!unix_addr(pu8SvrPath, &sa, &len)) return -1;
    ssize_t n = sendto(handle, pu8Data, u32Len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    if (n != static_cast<ssize_t>(u32Len)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "send ret:%d err %d %s \n", static_cast<int>(n), errno, pu8SvrPath);
        return -1;
    }
    return static_cast<int>(u32Len);
}

// Never waits for room: a full receiver queue gives -1 with EAGAIN. Send failures are not logged,
// so errno is the caller's only account of them and is set on each failing path.
int qz_local_udp_send_nowait(int handle, const char* pu8SvrPath, const void* pu8Data, QZ_U32 u32Len) {
    if (pu8Data == nullptr || pu8SvrPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_un sa;
    socklen_t len = 0;
    if (!unix_addr(pu8SvrPath, &sa, &len)) return -1;
    ssize_t n;
    do {
        n = sendto(handle, pu8Data, u32Len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), len);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(u32Len)) {
        // A short count is not an error to the kernel and leaves errno as it was, so a value is
        // set for the caller.
        if (n >= 0) errno = EMSGSIZE;
        return -1;
    }
    return static_cast<int>(u32Len);
}

#if defined(QZ_HOST_BUILD)
// On a host the network stand-ins (ifconfig, udhcpc) keep what they set in
// $QZ_SYSROOT/var/net/<if>; reading it back lets the programs see the
// address they configured, as on the unit. 1 when the file decided (0 with
// an address, -1 without one), 0 when there is no such file.
static int host_state_addr(const char* szFace, char* szIp, QZ_U32 nIpNum, int* pnResult) {
    // The name becomes part of a file path, so one with a slash or a leading dot could point
    // outside the directory. Such a name, or an empty one, counts as having no file, and the
    // caller asks the kernel.
    if (strchr(szFace, '/') != nullptr || szFace[0] == '.' || szFace[0] == '\0') return 0;
    const std::string path = qz_path(std::string("/var/net/") + szFace);
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return 0;
    char line[128];
    *pnResult = -1;
    // The loop does not stop at the first match, so the last valid addr= line decides; an invalid
    // one after it changes nothing.
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "addr=", 5) != 0) continue;
        // inet_pton rejects trailing characters, so the line end has to go first.
        line[strcspn(line, "\r\n")] = '\0';
        in_addr a;
        if (inet_pton(AF_INET, line + 5, &a) == 1) {
            snprintf(szIp, nIpNum, "%s", line + 5);
            *pnResult = 0;
        }
    }
    fclose(f);
    if (*pnResult != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "get local ip failure, no address on %s!\n", szFace);
    return 1;
}
#endif

int qz_get_localipaddr(const char* szFace, char* szIp, QZ_U32 nIpNum) {
    if (szFace == nullptr || szIp == nullptr || nIpNum == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
#if defined(QZ_HOST_BUILD)
    int nResult = -1;
    if (host_state_addr(szFace, szIp, nIpNum, &nResult) != 0) return nResult;
#endif
    // SIOCGIFADDR needs some socket to be called on; nothing is sent through this one.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get local ip failure!\n");
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // An interface name is limited to 15 characters and a terminator; a longer one is cut to fit
    // the field.
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", szFace);
    int rc = ioctl(fd, SIOCGIFADDR, &ifr);
    // Kept because close may change errno before it is logged.
    int err = errno;
    close(fd);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get local ip failure, errno = %d!\n", err);
        return -1;
    }
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr, text, sizeof(text));
    snprintf(szIp, nIpNum, "%s", text);
    return 0;
}

// The two texts are used differently: fail is itself the format string and must hold exactly one
// %d for errno, while ok is printed as plain text.
static int set_opt(int handle, int level, int name, const void* val, socklen_t len, const char* ok, const char* fail) {
    if (handle < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    if (setsockopt(handle, level, name, val, len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, fail, errno);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "%s", ok);
    return 0;
}

// Linux doubles the size asked for to cover its own overhead and caps the request at a system
// limit, so reading the option back need not give nBytes.
int qz_set_socksndbuf(int handle, int nBytes) {
    return set_opt(handle, SOL_SOCKET, SO_SNDBUF, &nBytes, sizeof(nBytes), "set sock sndbuf success!\n",
                   "set sock sndbuf failure, errno = %d!!\n");
}

int qz_set_sockrcvbuf(int handle, int nBytes) {
    return set_opt(handle, SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof(nBytes), "set sock rcvbuf success!\n",
                   "set sock rcvbuf failure, errno = %d!!\n");
}

// With nOn set and nSeconds 0, closing a TCP socket discards unsent data and resets the
// connection; a positive nSeconds lets close wait that long for the data to go out.
int qz_set_socklinger(int handle, int nOn, int nSeconds) {
    linger l{nOn, nSeconds};
    return set_opt(handle, SOL_SOCKET, SO_LINGER, &l, sizeof(l), "set sock linger success!\n",
                   "set sock linger failure, errno = %d!\n");
}

// Takes effect at bind, so it has to be called before qz_bind. It lets a TCP server bind its port
// again while old connections are still in TIME_WAIT.
int qz_set_sockreuseaddr(int handle, int nOn) {
    return set_opt(handle, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn), "set sock reuse success!\n",
                   "set sock reuse failure, errno = %d!\n");
}

int qz_set_socknoblock(int handle, int nOn) {
    if (handle < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    int flags = fcntl(handle, F_GETFL, 0);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    if (flags < 0 || fcntl(handle, F_SETFL, nOn ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "set SockNoblock failure, errno = %d!\n", errno);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "set SockNoblock success!\n");
    return 0;
}
