// A TCP listener on 127.0.0.1 at a port the kernel picks, for tests that
// play a peer or its absence; a free port for a service that binds its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace qz::test {

// The listening descriptor, its address in *addr; -1 on failure.
inline int listen_loopback(int backlog, sockaddr_in* addr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *addr = sa;
    return fd;
}

// A port of that socket type (SOCK_STREAM, SOCK_DGRAM) that no socket holds
// now, for a service that binds a fixed port itself. Drawn below the
// kernel's ephemeral range: a port the kernel picked for port 0 goes back
// to the pool every connect and unbound send on the machine draws from, and
// on a busy machine another socket may hold it by the time the service
// binds it.
inline int unused_port(int type) {
    int low = 0;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 0;
        fclose(f);
    }
    const int first = 10000;
    thread_local std::minstd_rand rng{std::random_device{}()};
    for (int tries = 0; tries < 1000; tries++) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        // A range configured to start low leaves nothing below it: the
        // kernel's pick then, as before.
        if (low > first + 1000) sa.sin_port = htons(static_cast<uint16_t>(first + rng() % (low - first)));
        socklen_t len = sizeof(sa);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
                        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        close(fd);
        if (ok) return ntohs(sa.sin_port);
    }
    return -1;
}

}  // namespace qz::test
