/*
 * Wraps IPv4 TCP and UDP sockets so that receive, send and accept calls give up after a time set
 * by the caller. Every wait goes through wait_for, which polls one descriptor; recv_wait and
 * send_wait build their retry loops on it, and the public receive and send functions only choose
 * stream or datagram mode. The bind functions and CreatSocket assemble a complete socket from the
 * smaller helpers and store it through pSocket only on success, closing a half-built one
 * themselves. No state is kept between calls, so the caller owns each descriptor it is given.
 */
#include "wifimodule/util/qz_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/misc/qz_time.h"
#include "wifimodule/util/qz_wifi_log.h"

namespace {

// Waits for `events` on one descriptor (poll: no FD_SETSIZE limit); 1
// ready, 0 time-out, -1 error. A signal does not shorten the wait.
int wait_for(int fd, short events, int ms) {
    // The deadline is fixed once and the remainder worked out again on each pass: with ms 500 and
    // a signal after 200 ms, the next poll gets 300. A zero or negative ms becomes a single check
    // without waiting.
    QZ_U64 end = qz_gettimeofsystem() + static_cast<QZ_U64>(ms > 0 ? ms : 0);
    for (;;) {
        QZ_U64 now = qz_gettimeofsystem();
        int left = now >= end ? 0 : static_cast<int>(end - now);
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, left);
        // POLLERR and POLLHUP also count as ready, so the caller's next socket call reports the
        // actual error. Only POLLNVAL, a descriptor that is not open, is an error here.
        if (rc > 0) return (p.revents & POLLNVAL) ? -1 : 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int set_nonblock(int fd, bool on) {
    if (fd <= 0) return -1;
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0 ? 0 : -1;
}

// The port is given in host order and converted here. ConnectTcpSocket uses the same helper and
// then overwrites the wildcard address with its target.
sockaddr_in any_addr(unsigned short port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return a;
}

// Receives once the socket is readable, retrying every 10 ms on EAGAIN or
// EINTR until the time is up.
int recv_wait(int fd, void* buf, int* len, sockaddr_in* peer, int size, int ms, bool stream) {
    if (fd < 0 || buf == nullptr || len == nullptr || size <= 0) return QZ_SOCK_EINVAL;
    // One deadline covers all passes, so repeated EAGAIN results cannot stretch the wait beyond
    // the time asked for by more than a short pause.
    QZ_U64 end = qz_gettimeofsystem() + static_cast<QZ_U64>(ms > 0 ? ms : 0);
    for (;;) {
        QZ_U64 now = qz_gettimeofsystem();
        int left = now >= end ? 0 : static_cast<int>(end - now);
        int w = wait_for(fd, POLLIN, left);
        if (w == 0) return QZ_SOCK_ETIMEOUT;
        if (w < 0) {
            QZ_SLOG("UdpRecv FD_ISSET error\n");
            return QZ_SOCK_ERECV;
        }
        socklen_t alen = sizeof(sockaddr_in);
        ssize_t n = stream ? recv(fd, buf, static_cast<size_t>(size), 0)
                           : recvfrom(fd, buf, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(peer),
                                      peer ? &alen : nullptr);
        // Zero bytes mean different things: for a datagram it is a valid empty message, for a
        // stream the peer has closed, which falls through to QZ_SOCK_ERECV with *len left unset.
        if (n > 0 || (n == 0 && !stream)) {
            *len = static_cast<int>(n);
            return QZ_SOCK_OK;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (qz_gettimeofsystem() >= end) return QZ_SOCK_ETIMEOUT;
            usleep(10 * 1000);
            continue;
        }
        QZ_SLOG("UdpRecv send Error ret=%d\n", static_cast<int>(n));
        return QZ_SOCK_ERECV;
    }
}

// Sends all len bytes, to peer when one is given and otherwise on the connected socket. A time-out
// or error may come after part of the data has gone out, and the result does not tell how much.
int send_wait(int fd, const void* data, int len, const sockaddr_in* peer, int ms) {
    if (fd < 0 || data == nullptr || len < 0) return QZ_SOCK_EINVAL;
    QZ_U64 end = qz_gettimeofsystem() + static_cast<QZ_U64>(ms > 0 ? ms : 0);
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    // An empty datagram is still one send.
    for (;;) {
        QZ_U64 now = qz_gettimeofsystem();
        int left = now >= end ? 0 : static_cast<int>(end - now);
        int w = wait_for(fd, POLLOUT, left);
        if (w == 0) return QZ_SOCK_ETIMEOUT;
        if (w < 0) return QZ_SOCK_ESEND;
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it
        // SIGPIPE would by default end the process.
        ssize_t n = peer ? sendto(fd, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(peer), sizeof(*peer))
                         : send(fd, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (qz_gettimeofsystem() >= end) return QZ_SOCK_ETIMEOUT;
                usleep(10 * 1000);
                continue;
            }
            return QZ_SOCK_ESEND;
        }
        // A stream may accept only part of the data: if 600 of 1000 bytes are taken, the next pass
        // sends the remaining 400 from offset 600.
        sent += static_cast<int>(n);
        if (sent >= len) break;
    }
    return QZ_SOCK_OK;
}

}  // namespace

int OpenTcpSocket(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    return fd;
}

int OpenUdpSocket(void) {
    // Non-blocking because poll can report a datagram that the kernel then drops, for instance for
    // a bad checksum; a blocking recvfrom would then hang past the caller's time limit.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    return fd;
}

int SetNonBlockSocket(int nSocket) { return set_nonblock(nSocket, true); }

int SetBlockSocket(int nSocket) { return set_nonblock(nSocket, false); }

int BindTcpSocket(unsigned short u16Port, int* pSocket) {
    if (pSocket == nullptr) return QZ_SOCK_EINVAL;
    int fd = OpenTcpSocket();
    if (fd < 0) return QZ_SOCK_EBIND;
    sockaddr_in a = any_addr(u16Port);
    // SO_REUSEADDR, set by OpenTcpSocket before this bind, lets a restarted server take its port
    // again while old connections are still in TIME_WAIT.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return QZ_SOCK_EBIND;
    }
    *pSocket = fd;
    return QZ_SOCK_OK;
}

int BindUdpSocket(unsigned short u16Port, int* pSocket) {
    if (pSocket == nullptr) return QZ_SOCK_EINVAL;
    int fd = OpenUdpSocket();
    sockaddr_in a = any_addr(u16Port);
    // A failed open shares this error path, which is why the close below first tests the
    // descriptor.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        QZ_SLOG("bind multicast Socket error\n");
        if (fd >= 0) close(fd);
        return QZ_SOCK_EBIND;
    }
    *pSocket = fd;
    return QZ_SOCK_OK;
}

int BindMulticastSocket(const char* szGroup, const char* szIfAddr, unsigned short u16Port, int* pSocket) {
    if (szGroup == nullptr || szIfAddr == nullptr || pSocket == nullptr) return QZ_SOCK_EINVAL;
    ip_mreq m;
    memset(&m, 0, sizeof(m));
    // Both addresses are parsed before a socket exists, so bad text returns QZ_SOCK_EINVAL with
    // nothing to close.
    if (inet_pton(AF_INET, szGroup, &m.imr_multiaddr) != 1 || inet_pton(AF_INET, szIfAddr, &m.imr_interface) != 1)
        return QZ_SOCK_EINVAL;
    int fd = -1;
    if (BindUdpSocket(u16Port, &fd) != QZ_SOCK_OK) return QZ_SOCK_EBIND;
    // The membership belongs to the descriptor and ends when it is closed, so there is no separate
    // leave call.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0) {
        QZ_SLOG("bind multicast Socket error\n");
        close(fd);
        return QZ_SOCK_EBIND;
    }
    *pSocket = fd;
    return QZ_SOCK_OK;
}

int UdpRecv(int nSocket, void* pBuf, int* pLen, struct sockaddr_in* pPeer, int nSize, int nMilliseconds) {
    return recv_wait(nSocket, pBuf, pLen, pPeer, nSize, nMilliseconds, false);
}

int TcpRecv(int nSocket, void* pBuf, int* pLen, int nSize, int nMilliseconds) {
    return recv_wait(nSocket, pBuf, pLen, nullptr, nSize, nMilliseconds, true);
}

int TcpSend(int nSocket, const void* pData, int nLen, int nMilliseconds) {
    return send_wait(nSocket, pData, nLen, nullptr, nMilliseconds);
}

int UdpSend(int nSocket, const void* pData, int nLen, const struct sockaddr_in* pPeer, int nMilliseconds) {
    if (pPeer == nullptr) return QZ_SOCK_EINVAL;
    return send_wait(nSocket, pData, nLen, pPeer, nMilliseconds);
}

int AcceptTcpSocket(int nSocket, int nMilliseconds, int* pClient) {
    if (nSocket < 0 || pClient == nullptr) return QZ_SOCK_EINVAL;
    int w = wait_for(nSocket, POLLIN, nMilliseconds);
    if (w == 0) return QZ_SOCK_ETIMEOUT;
    // A failed wait skips accept and leaves fd at -1, so both kinds of failure return
    // QZ_SOCK_EWAIT.
    int fd = w > 0 ? accept4(nSocket, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) return QZ_SOCK_EWAIT;
    *pClient = fd;
    return QZ_SOCK_OK;
}

void CloseSocket(int* pSocket) {
    if (pSocket == nullptr) return;
    // The -1 stored afterwards makes a second call on the same variable harmless; otherwise it
    // could close an unrelated descriptor that had reused the number.
    if (*pSocket >= 0) close(*pSocket);
    *pSocket = -1;
}

// Leaves the socket open on failure; the caller must close it, as CreatSocket does.
int ConnectTcpSocket(int nSocket, const char* szAddr, unsigned short u16Port) {
    if (nSocket < 0 || szAddr == nullptr) return -1;
    sockaddr_in a = any_addr(u16Port);
    if (inet_pton(AF_INET, szAddr, &a.sin_addr) != 1) return -1;
    // In blocking mode connect could wait for the kernel's own, much longer time-out; non-blocking
    // it returns EINPROGRESS and the wait below sets the limit.
    SetNonBlockSocket(nSocket);
    int rc = connect(nSocket, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (rc != 0 && errno == EINPROGRESS) {
        rc = -1;
        if (wait_for(nSocket, POLLIN | POLLOUT, 3000) > 0) {
            int err = 0;
            socklen_t l = sizeof(err);
            // A refused connection also makes the socket ready, so only SO_ERROR being 0 proves
            // that the connection was made.
            if (getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0) rc = 0;
        }
    }
    SetBlockSocket(nSocket);
    return rc == 0 ? 0 : -1;
}

int GetIPAddr(const char* szHost, char* szOut) {
    if (szHost == nullptr || szOut == nullptr) return -1;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Restricting the lookup to AF_INET is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(szHost, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
    const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    bool ok = inet_ntop(AF_INET, &in->sin_addr, szOut, INET_ADDRSTRLEN) != nullptr;
    freeaddrinfo(res);
    if (!ok) return -1;
    QZ_SLOG("ip = %s\n", szOut);
    return 0;
}

int SetSocketBuffer(int nSocket, int nRecvSize, int nSendSize) {
    if (nSocket < 0) return -1;
    int a = setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nRecvSize, sizeof(nRecvSize));
    int b = setsockopt(nSocket, SOL_SOCKET, SO_SNDBUF, &nSendSize, sizeof(nSendSize));
    return a == 0 && b == 0 ? 0 : -1;
}

// With the values from CreatSocket (30, 10, 3) a silent peer is noticed after about 30 + 3 * 10 =
// 60 seconds of idle time.
int SetTcpSocketTimeout(int nSocket, int nIdle, int nInterval, int nCount) {
    if (nSocket < 0) return -1;
    int on = 1;
    // The results are OR-ed, so every option is tried and one failure is enough to return -1.
    int rc = setsockopt(nSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    rc |= setsockopt(nSocket, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, sizeof(nIdle));
    rc |= setsockopt(nSocket, IPPROTO_TCP, TCP_KEEPINTVL, &nInterval, sizeof(nInterval));
    rc |= setsockopt(nSocket, IPPROTO_TCP, TCP_KEEPCNT, &nCount, sizeof(nCount));
    return rc == 0 ? 0 : -1;
}

// Null arguments, a failed lookup and a failed connect all end in QZ_SOCK_ECONNECT. The 3 s limit
// covers the connect only, not the name lookup.
int CreatSocket(const char* szHost, unsigned short u16Port, int* pSocket) {
    char ip[INET_ADDRSTRLEN];
    int fd = -1;
    if (szHost != nullptr && pSocket != nullptr && GetIPAddr(szHost, ip) == 0) {
        fd = OpenTcpSocket();
        if (fd >= 0 && ConnectTcpSocket(fd, ip, u16Port) == 0) {
            // Buffer and keep-alive results are ignored: a connection without this tuning still
            // counts as made.
            SetSocketBuffer(fd, 131072, 131072);
            SetTcpSocketTimeout(fd, 30, 10, 3);
            *pSocket = fd;
            return QZ_SOCK_OK;
        }
    }
    if (fd >= 0) close(fd);
    QZ_SLOG("CreatSocketError\n");
    return QZ_SOCK_ECONNECT;
}
