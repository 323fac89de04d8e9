// Thin wrappers over BSD sockets, and the retrying file writes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include "util/misc/qz_time.h"
#include "util/qz_types.h"

typedef enum {
    EM_TCP_SOCK = 0,
    EM_UDP_SOCK = 1,
    EM_TCP_LOCAL_SOCK = 2,
    EM_UDP_LOCAL_SOCK = 3,
    EM_SOCK_TYPE_UNKNOWN = 4,
} QZ_SOCKET_TYPE_E;

// Descriptors are valid from 0 (a program started with standard input closed
// gets 0 for its first socket); -1 stands for none.

typedef enum {
    EM_SA_INET = 0,
    EM_SA_INET6 = 1,
    EM_SA_UNIX = 2,
} QZ_SA_FAMILY_E;

// How long a non-blocking TCP send keeps retrying a full socket buffer, and
// how long a receive waits for data that has not come yet.
#define QZ_TCP_SEND_DEADLINE_MS 2000
#define QZ_TCP_RECV_DEADLINE_MS 5000

int safe_write(int fd, const void* buf, size_t count);
int full_write(int fd, const void* buf, size_t len);

int qz_socket(QZ_SOCKET_TYPE_E emSockType);
int qz_bind(int handle, QZ_SA_FAMILY_E family, const char* szHost, QZ_U16 u16Port);
int qz_listen(int handle, int nBacklog);
int qz_accept(int handle, char* szDst, int nBufNum, QZ_U16* pPort);
int qz_close(int handle);
int qz_noblock_connect(int handle, const char* szDst, QZ_U16 u16Port, QZ_U32 nMiSec);
int qz_tcp_noblock_recv(int handle, void* szBuf, QZ_U32 nBufNum, QZ_U32 nRecvNum);
// As qz_tcp_noblock_recv with an explicit wait for data (0: no limit).
int qz_tcp_noblock_recv_timeout(int handle, void* szBuf, QZ_U32 nBufNum, QZ_U32 nRecvNum, QZ_U32 u32WaitMs);
// Sends the whole buffer; returns nBufNum, or -1 on an error or when the
// peer has not taken everything within QZ_TCP_SEND_DEADLINE_MS.
int qz_tcp_noblock_send(int handle, const void* szBuf, QZ_U32 nBufNum);
// The same for scattered bytes (struct iovec): one writev per IOV_MAX
// pieces. The array is consumed (its entries are advanced) on the way.
// Returns the byte count, or -1 as above.
int qz_tcp_noblock_writev(int handle, struct iovec* pIov, int nIovCnt);
// Blocking forms (the receiver's GUI socket). A socket given SO_SNDTIMEO
// before the connect bounds both the connect and every send by it.
// Connect: tries each resolved address in turn; 0, or -1.
int qz_block_connect(QZ_S32 handle, const char* szHost, QZ_U16 u16Port);
// nRecvNum 0: returns after the first data; else waits for
// min(nRecvNum, nBufNum) bytes. Bytes received, 0 when the peer closed, -1.
int qz_tcp_block_recv(QZ_S32 handle, void* szBuf, QZ_U32 nBufNum, QZ_U32 nRecvNum);
// Sends the whole buffer: nBufNum, or -1.
int qz_tcp_block_send(QZ_S32 handle, const void* szBuf, QZ_U32 nBufNum);
int qz_udp_recv(int handle, void* szBuf, QZ_U32 nBufNum, char* szDst, QZ_U32 nDstNum, QZ_U16* pPort, QZ_U32 nRecvNum);
int qz_udp_send(int handle, const void* szBuf, QZ_U32 nBufNum, const char* szDst, QZ_U16 u16Port);
int qz_create_local_udpsvr(const char* svrPath);
int qz_local_udp_recv(int handle, char* pu8SvrPath, QZ_U32 u32SvrLen, void* pu8Data, QZ_U32 u32Len);
int qz_local_udp_send(int handle, const char* pu8SvrPath, const void* pu8Data, QZ_U32 u32Len);
// As qz_local_udp_send, but never waits for room at the destination: -1 with
// errno EAGAIN when its queue is full (nothing is sent). Not logged; the
// caller decides.
int qz_local_udp_send_nowait(int handle, const char* pu8SvrPath, const void* pu8Data, QZ_U32 u32Len);
// The IPv4 text of an interface; 0, or -1 when it has none. On a host build
// an interface the network stand-ins keep ($QZ_SYSROOT/var/net/<if>) is read
// from that file, any other from the kernel.
int qz_get_localipaddr(const char* szFace, char* szIp, QZ_U32 nIpNum);

int qz_set_socksndbuf(int handle, int nBytes);
int qz_set_sockrcvbuf(int handle, int nBytes);
int qz_set_socklinger(int handle, int nOn, int nSeconds);
int qz_set_sockreuseaddr(int handle, int nOn);
int qz_set_socknoblock(int handle, int nOn);
