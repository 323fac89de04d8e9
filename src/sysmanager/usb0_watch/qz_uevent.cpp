/*
 * Opens, reads and closes a datagram socket that yields one device event per read. The build picks
 * the source: qz_uevent_open binds a UNIX socket on a host build and uses the netlink one
 * otherwise. qz_uevent_read serves both and tells them apart by the sender's address family. On a
 * host build qz_uevent_post sends to the path that open bound, so the reader has to be open first.
 */
#include "sysmanager/usb0_watch/qz_uevent.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

namespace {

const char* const kLog = "sys.usb0";

#if defined(QZ_HOST_BUILD)
bool host_addr(sockaddr_un* sa) {
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    const std::string p = qz_path(QZ_UEVENT_HOST_PATH);
    // The path must leave room for the zero byte that the memset provides: with Linux's 108-byte
    // field, 107 characters fit and 108 do not.
    if (p.size() >= sizeof(sa->sun_path)) return false;
    memcpy(sa->sun_path, p.data(), p.size());
    return true;
}
#endif

}  // namespace

int qz_uevent_open_netlink(void) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "creat socket error: %d \r\n", errno);
        return -1;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Port 0 lets the kernel assign a free one, so several such sockets can exist in one process.
    sa.nl_pid = 0;
    // A bit mask: 15 sets the four lowest bits, which joins multicast groups 1 to 4.
    sa.nl_groups = 15;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bind socket error: %d \r\n", errno);
        close(fd);
        return -1;
    }
    int size = QZ_UEVENT_BUF;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

int qz_uevent_open(void) {
#if defined(QZ_HOST_BUILD)
    sockaddr_un sa;
    if (!host_addr(&sa)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "event socket path too long");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "creat socket error: %d \r\n", errno);
        return -1;
    }
    std::error_code ec;
    // The error is not looked at here, because a directory that is still missing makes the bind
    // below fail.
    std::filesystem::create_directories(std::filesystem::path(sa.sun_path).parent_path(), ec);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(sa.sun_path);
    // Created private: only the owner can post device events.
    mode_t old = umask(0177);
    // Mask 0177 leaves mode 0600 on the socket file. The mask belongs to the whole process, so it
    // is put back right after bind, before the result is examined.
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    umask(old);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bind socket error: %d \r\n", errno);
        close(fd);
        return -1;
    }
    return fd;
#else
    return qz_uevent_open_netlink();
#endif
}

int qz_uevent_read(int fd, char* ps8Buf, size_t u32BufLen, int nWaitMs) {
    if (fd < 0 || ps8Buf == nullptr || u32BufLen < 2) return -1;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, nWaitMs);
    if (rc < 0) {
        // A signal during the wait counts as a time-out, so the caller's loop simply goes on.
        if (errno == EINTR) return 0;
        QZ_LOG(kLog, QZ_LOG_ERROR, "select error error: %d \r\n", errno);
        return -1;
    }
    if (rc == 0) return 0;
    // Zeroed because an unbound UNIX sender supplies no address: the family then stays 0 and the
    // netlink check below does not apply.
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    // One byte is kept for the terminator: an event filling the buffer is
    // cut, never read past.
    ssize_t n = recvfrom(fd, ps8Buf, u32BufLen - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) {
        ps8Buf[0] = '\0';
        return 0;
    }
    ps8Buf[n] = '\0';
    // A netlink event counts only when the kernel sent it: any local process
    // may send to the group.
    if (from.ss_family == AF_NETLINK && reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "event from port %u, not the kernel: ignored",
               reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid);
        ps8Buf[0] = '\0';
        return 0;
    }
    // The length excludes the added terminator: with a 2048-byte buffer it is at most 2047.
    return static_cast<int>(n);
}

void qz_uevent_close(int fd) {
    if (fd >= 0) close(fd);
}

int qz_uevent_post(const void* pData, size_t u32Len) {
#if defined(QZ_HOST_BUILD)
    sockaddr_un sa;
    if (!host_addr(&sa)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ssize_t n = sendto(fd, pData, u32Len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    close(fd);
    return n == static_cast<ssize_t>(u32Len) ? 0 : -1;
#else
    (void)pData;
    (void)u32Len;
    return -1;
#endif
}
