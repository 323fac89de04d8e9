// Local IPC endpoint of one SoC program: a UNIX datagram socket at a fixed
// path, a receive thread that hands every datagram to one callback, and a
// send function addressing the other programs by endpoint number.
#pragma once

#include "util/qz_types.h"

// Endpoint numbers; every other number from 0 to 65535 means the system
// manager's endpoint.
#define QZ_IPC_UPGRADE_PORT 50000
#define QZ_IPC_MANAGER_PORT 50001
#define QZ_IPC_APP_PORT 50002

#define QZ_IPC_UPGRADE_PATH "/tmp/upgradeUnixUdp"
#define QZ_IPC_APP_PATH "/tmp/appUnixUdp"
#define QZ_IPC_MANAGER_PATH "/tmp/sysUnixUdp"

// Largest message (vxr header and payload); longer datagrams arrive cut.
#define QZ_IPC_MSG_MAX 2048

// Runs on the receive thread; the data is valid only during the call.
typedef int (*qz_ipc_mng_cb)(void* pData, int nLen, void* pUser);

// Inside the callback: the process id of the datagram's sender, as the
// kernel names it (a program that restarted has a new one); 0 where the
// kernel could not name it, and outside the callback.
int qz_ipc_sender_pid(void);

// The specified socket path of an endpoint number (before the path helper);
// NULL outside 0..65535. A path that does not fit a socket address under the
// root is refused by create and notify.
const char* qz_ipc_port_path(int nPort);

// The endpoint number of a module id (0 upgrade service, 1 media engine,
// 2 system manager); 0 for any other id.
int qz_ipc_module_port(int nModuleId);

QZ_HANDLE qz_ipc_create(int nId, int nPort);
int qz_ipc_register(QZ_HANDLE handle, qz_ipc_mng_cb fnEvtCallback, void* pUser);
int qz_ipc_start(QZ_HANDLE handle);
// Bytes sent (nLen) or -1.
int qz_ipc_notify(QZ_HANDLE handle, int nPort, const void* szData, int nLen);
// As qz_ipc_notify, for threads that must never wait on the receiver (media
// threads reporting): -1 with errno EAGAIN when the destination's queue is
// full; nothing is logged.
int qz_ipc_notify_nowait(QZ_HANDLE handle, int nPort, const void* szData, int nLen);
// One running instance of another endpoint, for a sender that must know
// which process got what: a restarted program binds its path anew, and a
// send to the path could reach the new one where the old one was meant.
// An O_PATH descriptor of the socket file the port's path names now, -1
// when there is none.
int qz_ipc_peer_open(int nPort);
// 1 while the port's path still names that socket file, else 0.
int qz_ipc_peer_current(int nPort, int nPeerFd);
// As qz_ipc_notify_nowait, to that instance only: -1 with errno EAGAIN when
// its queue is full, ECONNREFUSED once it has closed its socket.
int qz_ipc_notify_peer(QZ_HANDLE handle, int nPeerFd, const void* szData, int nLen);
int qz_ipc_stop(QZ_HANDLE handle);
// Call after qz_ipc_stop. The socket file stays; the next create removes it.
int qz_ipc_destroy(QZ_HANDLE handle);
