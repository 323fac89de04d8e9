/*
 * Decides whether an IPv4 peer may stay by asking the kernel over netlink where its address was
 * resolved. The check finds the peer's entry in the AF_INET neighbour dump and compares its
 * interface index with the port's; when they differ, as on a bridge, an AF_BRIDGE dump is searched
 * for the same MAC on the port. A dump that fails yields no match, so errors end in refusal.
 * Nothing is kept between calls: each dump opens its own socket and sees the tables of that
 * moment.
 */
#include "wifimodule/netcomm/qz_netcomm_peer.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "util/misc/qz_path.h"

namespace {

struct Neigh {
    int ifindex = 0;
    // Set only for a four-byte IPv4 NDA_DST, so an unset dst is not taken for address 0.0.0.0.
    bool has_dst = false;
    in_addr dst{};
    std::vector<unsigned char> lladdr;
};

// Dumps the kernel's neighbour table of one family (AF_INET: the address
// resolution entries, AF_BRIDGE: the bridges' learned MACs) and calls fn
// for each entry; fn returns true to stop. false when the dump failed.
bool dump_neigh(unsigned char family, const std::function<bool(const Neigh&)>& fn) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    timeval tv{1, 0};
    // Each recv waits at most one second; without this a missing answer would block the caller.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct {
        nlmsghdr nh;
        ndmsg nd;
    } req;
    memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    req.nh.nlmsg_type = RTM_GETNEIGH;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.nd.ndm_family = family;
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        close(fd);
        return false;
    }
    std::vector<char> buf(32768);
    bool ok = false, stop = false;
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE, an error, a timeout
    // or a stop by fn.
    while (!stop) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        // NLMSG_OK spelled out: the macro compares a signed length with the
        // unsigned message length.
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data());
             left >= static_cast<int>(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
             nh->nlmsg_len <= static_cast<unsigned>(left);
             nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_type == NLMSG_DONE) {
                ok = true;
                stop = true;
                break;
            }
            if (nh->nlmsg_type == NLMSG_ERROR) {
                stop = true;
                break;
            }
            if (nh->nlmsg_type != RTM_NEWNEIGH || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
            const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(nh));
            Neigh e;
            e.ifindex = nd->ndm_ifindex;
            // What remains for attributes after both headers, 16 + 12 = 28 bytes. A 48-byte
            // message leaves 20: an 8-byte NDA_DST and a MAC attribute of 10 bytes padded to 12.
            int alen = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
            for (auto* a = reinterpret_cast<rtattr*>(const_cast<char*>(reinterpret_cast<const char*>(nd)) +
                                                     NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                const auto* p = static_cast<const unsigned char*>(RTA_DATA(a));
                size_t plen = RTA_PAYLOAD(a);
                if (a->rta_type == NDA_DST && plen == sizeof(in_addr) && nd->ndm_family == AF_INET) {
                    memcpy(&e.dst, p, sizeof(in_addr));
                    e.has_dst = true;
                } else if (a->rta_type == NDA_LLADDR) {
                    e.lladdr.assign(p, p + plen);
                }
            }
            if (fn(e)) {
                ok = true;
                stop = true;
                break;
            }
        }
    }
    close(fd);
    return ok;
}

}  // namespace

std::string qz_netcomm_soc_port(void) {
    std::ifstream in(qz_path(QZ_NETCOMM_SOC_PORT_FILE));
    std::string name;
    if (in && std::getline(in, name)) {
        while (!name.empty() && (name.back() == ' ' || name.back() == '\r' || name.back() == '\t')) name.pop_back();
        // IFNAMSIZ counts the terminator, so 15 characters is the longest name taken; an empty or
        // longer one gives the default.
        if (!name.empty() && name.size() < IFNAMSIZ) return name;
    }
    return QZ_NETCOMM_SOC_PORT_DEFAULT;
}

int qz_netcomm_peer_allowed(const struct sockaddr_in* pstPeer, const char* szPort) {
    if (pstPeer == nullptr || pstPeer->sin_family != AF_INET) return -1;
    if ((ntohl(pstPeer->sin_addr.s_addr) >> 24) == 127) return 0;
    unsigned port = szPort ? if_nametoindex(szPort) : 0;
    if (port == 0) return -1;
    Neigh peer;
    bool found = false;
    dump_neigh(AF_INET, [&](const Neigh& e) {
        // An entry without a MAC is unresolved and could not be compared with the bridge's
        // entries.
        if (!e.has_dst || e.dst.s_addr != pstPeer->sin_addr.s_addr || e.lladdr.empty()) return false;
        peer = e;
        found = true;
        return true;
    });
    if (!found) return -1;
    if (static_cast<unsigned>(peer.ifindex) == port) return 0;
    bool learned = false;
    dump_neigh(AF_BRIDGE, [&](const Neigh& e) {
        // Overwritten for each entry, but the dump stops at the first match, so a true survives.
        learned = static_cast<unsigned>(e.ifindex) == port && e.lladdr == peer.lladdr;
        return learned;
    });
    return learned ? 0 : -1;
}
