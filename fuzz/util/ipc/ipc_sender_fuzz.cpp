// Arbitrary sender addresses and control data through the IPC sender check.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/ipc/ipc_sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // [1 byte address length][address bytes][control bytes]
    if (size < 1) return 0;
    static const std::array<std::string, 3> peers = {"/r/tmp/upgradeUnixUdp", "/r/tmp/appUnixUdp",
                                                     "/r/tmp/sysUnixUdp"};
    size_t nameLen = data[0];
    data++;
    size--;
    if (nameLen > size) nameLen = size;
    // The kernel's buffers: a sockaddr_un and an aligned control area.
    alignas(sockaddr_un) char name[sizeof(sockaddr_un)] = {};
    memcpy(name, data, nameLen < sizeof(name) ? nameLen : sizeof(name));
    alignas(cmsghdr) char ctrl[256] = {};
    size_t ctrlLen = size - nameLen < sizeof(ctrl) ? size - nameLen : sizeof(ctrl);
    memcpy(ctrl, data + nameLen, ctrlLen);
    msghdr msg{};
    msg.msg_control = ctrlLen ? ctrl : nullptr;
    msg.msg_controllen = ctrlLen;
    // Lengths beyond the address buffer must not be read past it.
    qz_ipc_sender_allowed(peers, name, static_cast<socklen_t>(nameLen), msg, 0);
    qz_ipc_sender_allowed(peers, name, static_cast<socklen_t>(nameLen + 200), msg, 0);
    return 0;
}
