/*
 * Sets up loopback networking through interface ioctls on a throwaway datagram socket, which
 * serves only as a handle to the current namespace.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qz::test {

bool enter_private_netns() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    // Added to the flags just read, so the others are kept.
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

bool add_loopback_address(const char* addr, int alias) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, IFNAMSIZ, "lo:%d", alias);
    auto* sa = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sa->sin_family = AF_INET;
    bool ok = inet_pton(AF_INET, addr, &sa->sin_addr) == 1 && ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    sa->sin_addr.s_addr = htonl(0xFFFFFF00u);
    ok = ok && ioctl(fd, SIOCSIFNETMASK, &ifr) == 0;
    close(fd);
    return ok;
}

}  // namespace qz::test
