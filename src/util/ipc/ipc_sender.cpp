/*
 * Decides in two steps whether a datagram is accepted: first the credentials in the control data
 * must name the expected user, then the sender's socket path must equal a peer's. The process id
 * is stored during the first step, so it can be set even when the result is false.
 */
#include "util/ipc/ipc_sender.h"

#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string_view>

bool qz_ipc_sender_allowed(const std::array<std::string, 3>& peers, const void* name, socklen_t nameLen,
                           const msghdr& msg, uid_t self, pid_t* pid) {
    // Walked by offsets with every length checked against the control area:
    // CMSG_NXTHDR trusts the first header's length.
    bool credOk = false;
    bool credSeen = false;
    if (pid != nullptr) *pid = 0;
    const char* base = static_cast<const char*>(msg.msg_control);
    const size_t total = base != nullptr ? msg.msg_controllen : 0;
    size_t off = 0;
    while (off + sizeof(cmsghdr) <= total) {
        cmsghdr h;
        memcpy(&h, base + off, sizeof(h));
        // The lower bound makes off advance on every pass; the upper one keeps the payload inside
        // the control area.
        if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > total - off) break;
        if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_CREDENTIALS && h.cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            memcpy(&cred, base + off + CMSG_LEN(0), sizeof(cred));
            credSeen = true;
            // If several credential records arrive, the last one decides.
            credOk = cred.uid == self;
            if (pid != nullptr) *pid = cred.pid;
        }
        off += CMSG_ALIGN(h.cmsg_len);
    }
    if (!credSeen || !credOk) return false;
    // Unnamed and abstract senders have no path to match.
    const size_t pathOff = offsetof(sockaddr_un, sun_path);
    if (name == nullptr || nameLen <= pathOff) return false;
    size_t len = static_cast<size_t>(nameLen);
    // The reported length can exceed the structure when an address was truncated, so it is capped
    // before the path is scanned.
    if (len > sizeof(sockaddr_un)) len = sizeof(sockaddr_un);
    const char* path = static_cast<const char*>(name) + pathOff;
    if (path[0] == '\0') return false;
    // A path may fill sun_path without a terminator, hence the bounded length.
    std::string_view p(path, strnlen(path, len - pathOff));
    for (const std::string& peer : peers) {
        if (p == peer) return true;
    }
    return false;
}
