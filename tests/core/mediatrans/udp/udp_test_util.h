// Loopback helpers shared by the media transfer tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/loopback.h"
#include "util/qz_types.h"

namespace qz::test {

// A UDP socket bound to ip on a kernel-chosen port.
struct UdpPeer {
    int fd = -1;
    QZ_U16 port = 0;
    explicit UdpPeer(const char* ip = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~UdpPeer() { close(fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // Empty on time-out.
    std::vector<QZ_U8> recv() const {
        std::vector<QZ_U8> b(2048);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    void send_to(const void* d, size_t n, QZ_U16 dport, const char* ip = "127.0.0.1") const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(dport);
        inet_pton(AF_INET, ip, &a.sin_addr);
        sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
};

// A port for a service that binds it itself.
inline QZ_U16 free_udp_port() { return static_cast<QZ_U16>(unused_port(SOCK_DGRAM)); }

}  // namespace qz::test
