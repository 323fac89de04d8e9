#include "util/ipc/ipc_sender.h"

#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string_view>

bool qz_ipc_sender_allowed(const std::array<std::string, 3>& peers, const void* name, socklen_t nameLen,
                           const msghdr& msg, uid_t self) {
    bool credOk = false;
    bool credSeen = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS &&
            cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            memcpy(&cred, CMSG_DATA(cm), sizeof(cred));
            credSeen = true;
            credOk = cred.uid == self;
        }
    }
    if (!credSeen || !credOk) return false;
    // Unnamed and abstract senders have no path to match.
    const size_t off = offsetof(sockaddr_un, sun_path);
    if (name == nullptr || nameLen <= off) return false;
    size_t len = static_cast<size_t>(nameLen);
    if (len > sizeof(sockaddr_un)) len = sizeof(sockaddr_un);
    const char* path = static_cast<const char*>(name) + off;
    if (path[0] == '\0') return false;
    std::string_view p(path, strnlen(path, len - off));
    for (const std::string& peer : peers) {
        if (p == peer) return true;
    }
    return false;
}
