// Kernel device events ("remove@/devices/...", then KEY=value texts, each
// NUL-terminated) as one datagram each. On the unit they come from a netlink
// socket; a host build reads them from a UNIX datagram socket under the
// root (only the owner may write to it), where tests and the lab post them.
#pragma once

#include <cstddef>

// Longest event taken; a longer one is cut (and terminated).
#define QZ_UEVENT_BUF 2048
// The host's event socket, through the path helper.
#define QZ_UEVENT_HOST_PATH "/var/run/uevent"

// The build's event socket: a descriptor, or -1.
int qz_uevent_open(void);
// The kernel's event socket (netlink, kernel object events), also on a host.
int qz_uevent_open_netlink(void);
// Waits up to nWaitMs for one event: its length (text terminated in
// ps8Buf, u32BufLen >= 2), 0 on a time-out or for an event not sent by the
// kernel (ignored), -1 on a wait or receive error.
int qz_uevent_read(int fd, char* ps8Buf, size_t u32BufLen, int nWaitMs);
void qz_uevent_close(int fd);
// Host build: posts one event to the root's event socket; 0 or -1.
int qz_uevent_post(const void* pData, size_t u32Len);
