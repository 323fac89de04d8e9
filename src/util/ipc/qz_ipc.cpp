#include "util/ipc/qz_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "util/ipc/ipc_sender.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "util.ipc";

// How long the receive thread waits for a datagram before it looks at the
// run flag again.
constexpr int kPollMs = 1000;

struct qz_ipc_ctrl_t {
    std::atomic<int> thrdRunFlag{0};
    int fd = -1;
    int nModuleID = 0;
    std::thread udpRecv_pthread;
    qz_ipc_mng_cb fnEvtCallback = nullptr;
    std::mutex mutex;  // serialises sends
    void* pUser = nullptr;
    // Lets stop wake the receive thread at once instead of after its poll.
    int wakeFd = -1;
    // The socket addresses of the three endpoints, as the kernel reports a
    // sender bound to them; nothing else may talk to us.
    std::array<std::string, 3> peers;
};

// As the socket wrappers place a UNIX path: through the path helper; "" when
// it does not fit a socket address (the wrappers refuse it).
std::string socket_name(const char* specified) {
    std::string p = qz_path(specified);
    return p.size() < sizeof(sockaddr_un::sun_path) ? p : std::string();
}

// The sender of the datagram the callback of this thread is handling.
thread_local pid_t t_senderPid = 0;

void recv_loop(qz_ipc_ctrl_t* c) {
    alignas(8) char buf[QZ_IPC_MSG_MAX];
    memset(buf, 0, sizeof(buf));
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(ucred))];
    while (c->thrdRunFlag.load() == 1) {
        pollfd p[2] = {{c->fd, POLLIN, 0}, {c->wakeFd, POLLIN, 0}};
        int rc = poll(p, 2, kPollMs);
        if (rc <= 0) continue;
        if (p[1].revents != 0) {
            // Woken by stop; the run flag decides.
            uint64_t v;
            [[maybe_unused]] ssize_t r = read(c->wakeFd, &v, sizeof(v));
            continue;
        }
        sockaddr_un from;
        memset(&from, 0, sizeof(from));
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof(ctrl);
        ssize_t n = recvmsg(c->fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_udp_recv error!\n");
            continue;
        }
        pid_t pid = 0;
        if (!qz_ipc_sender_allowed(c->peers, &from, msg.msg_namelen, msg, geteuid(), &pid)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "drop datagram of %d bytes from a foreign sender!\n", static_cast<int>(n));
            continue;
        }
        t_senderPid = pid;
        if (c->fnEvtCallback != nullptr) c->fnEvtCallback(buf, static_cast<int>(n), c->pUser);
        t_senderPid = 0;
    }
}

}  // namespace

int qz_ipc_sender_pid(void) { return static_cast<int>(t_senderPid); }

int qz_ipc_module_port(int nModuleId) {
    switch (nModuleId) {
        case 0: return QZ_IPC_UPGRADE_PORT;
        case 1: return QZ_IPC_APP_PORT;
        case 2: return QZ_IPC_MANAGER_PORT;
        default: return 0;
    }
}

const char* qz_ipc_port_path(int nPort) {
    if (nPort < 0 || nPort > 65535) return nullptr;
    if (nPort == QZ_IPC_UPGRADE_PORT) return QZ_IPC_UPGRADE_PATH;
    if (nPort == QZ_IPC_APP_PORT) return QZ_IPC_APP_PATH;
    return QZ_IPC_MANAGER_PATH;
}

QZ_HANDLE qz_ipc_create(int nId, int nPort) {
    const char* path = qz_ipc_port_path(nPort);
    if (path == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!\n");
        return nullptr;
    }
    auto* c = new (std::nothrow) qz_ipc_ctrl_t;
    if (c == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!\n");
        return nullptr;
    }
    c->nModuleID = nId;
    c->peers = {socket_name(QZ_IPC_UPGRADE_PATH), socket_name(QZ_IPC_APP_PATH), socket_name(QZ_IPC_MANAGER_PATH)};
    for (const auto& p : c->peers) {
        // Every endpoint must have an address of its own, or a sender could
        // pass for another.
        if (p.empty()) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "endpoint paths do not fit a socket address under %s\n",
                   qz_path("/").c_str());
            delete c;
            return nullptr;
        }
    }
    c->fd = qz_create_local_udpsvr(path);
    // The socket file is for this user only, and the kernel is to tell us
    // who sent each datagram.
    int on = 1;
    if (c->fd < 0 || chmod(socket_name(path).c_str(), S_IRUSR | S_IWUSR) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        (c->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create socket failure!\n");
        if (c->fd >= 0) close(c->fd);
        delete c;
        return nullptr;
    }
    return c;
}

int qz_ipc_register(QZ_HANDLE handle, qz_ipc_mng_cb fnEvtCallback, void* pUser) {
    auto* c = static_cast<qz_ipc_ctrl_t*>(handle);
    if (c == nullptr || fnEvtCallback == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!\n");
        return -1;
    }
    c->fnEvtCallback = fnEvtCallback;
    c->pUser = pUser;
    return 0;
}

int qz_ipc_start(QZ_HANDLE handle) {
    auto* c = static_cast<qz_ipc_ctrl_t*>(handle);
    if (c == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!\n");
        return -1;
    }
    if (c->thrdRunFlag.load() == 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "already started!\n");
        return 0;
    }
    c->thrdRunFlag.store(1);
    try {
        c->udpRecv_pthread = std::thread(recv_loop, c);
    } catch (const std::system_error&) {
        c->thrdRunFlag.store(0);
        QZ_LOG(kLog, QZ_LOG_ERROR, "thread create failure!\n");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "ipc start successed!\n");
    return 0;
}

int qz_ipc_notify(QZ_HANDLE handle, int nPort, const void* szData, int nLen) {
    auto* c = static_cast<qz_ipc_ctrl_t*>(handle);
    if (c == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!\n");
        return -1;
    }
    const char* path = qz_ipc_port_path(nPort);
    if (path == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad port number!!\n");
        return -1;
    }
    if (szData == nullptr || nLen <= 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad data or dataLen!!\n");
        return -1;
    }
    std::lock_guard<std::mutex> g(c->mutex);
    return qz_local_udp_send(c->fd, path, szData, static_cast<QZ_U32>(nLen));
}

int qz_ipc_notify_nowait(QZ_HANDLE handle, int nPort, const void* szData, int nLen) {
    auto* c = static_cast<qz_ipc_ctrl_t*>(handle);
    const char* path = qz_ipc_port_path(nPort);
    if (c == nullptr || path == nullptr || szData == nullptr || nLen <= 0) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(c->mutex);
    return qz_local_udp_send_nowait(c->fd, path, szData, static_cast<QZ_U32>(nLen));
}

int qz_ipc_peer_open(int nPort) {
    const char* path = qz_ipc_port_path(nPort);
    const std::string name = path ? socket_name(path) : std::string();
    if (name.empty()) return -1;
    return open(name.c_str(), O_PATH | O_CLOEXEC);
}

int qz_ipc_peer_current(int nPort, int nPeerFd) {
    const char* path = qz_ipc_port_path(nPort);
    const std::string name = path ? socket_name(path) : std::string();
    struct stat now, held;
    if (name.empty() || nPeerFd < 0 || stat(name.c_str(), &now) != 0 || fstat(nPeerFd, &held) != 0) return 0;
    return now.st_dev == held.st_dev && now.st_ino == held.st_ino ? 1 : 0;
}

int qz_ipc_notify_peer(QZ_HANDLE handle, int nPeerFd, const void* szData, int nLen) {
    auto* c = static_cast<qz_ipc_ctrl_t*>(handle);
    if (c == nullptr || nPeerFd < 0 || szData == nullptr || nLen <= 0) {
        errno = EINVAL;
        return -1;
    }
    // The kernel's name of the descriptor leads to the socket file it was
    // opened on, whatever the path names since: the datagram reaches that
    // instance or none.
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "/proc/self/fd/%d", nPeerFd);
    std::lock_guard<std::mutex> g(c->mutex);
    ssize_t n;
    do {
        n = sendto(c->fd, szData, static_cast<size_t>(nLen), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } while (n < 0 && errno == EINTR);
    if (n != nLen) {
        if (n >= 0) errno = EMSGSIZE;
        return -1;
    }
    return nLen;
}

int qz_ipc_stop(QZ_HANDLE handle) {
    auto* c = static_cast<qz_ipc_ctrl_t*>(handle);
    if (c == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!\n");
        return -1;
    }
    if (!c->udpRecv_pthread.joinable()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "already stop!\n");
        return 0;
    }
    // The callback itself cannot wait for its own thread.
    if (c->udpRecv_pthread.get_id() == std::this_thread::get_id()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "stop from the receive callback!\n");
        return -1;
    }
    c->thrdRunFlag.store(0);
    // Without the wake-up the thread still sees the flag within its poll.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(c->wakeFd, &one, sizeof(one));
    c->udpRecv_pthread.join();
    return 0;
}

int qz_ipc_destroy(QZ_HANDLE handle) {
    auto* c = static_cast<qz_ipc_ctrl_t*>(handle);
    if (c == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!\n");
        return -1;
    }
    // A handle still running would leave its thread on freed memory.
    if (c->udpRecv_pthread.joinable() && qz_ipc_stop(c) != 0) return -1;
    qz_close(c->fd);
    close(c->wakeFd);
    delete c;
    return 0;
}
