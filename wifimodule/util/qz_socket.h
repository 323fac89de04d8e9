// Socket helpers of the radio module. Results of the helpers that return a
// code (not a descriptor): QZ_SOCK_*.
#pragma once

#include <netinet/in.h>

enum {
    QZ_SOCK_OK = 0,
    QZ_SOCK_EINVAL = 1,   // bad argument
    QZ_SOCK_ECONNECT = 2, // connection could not be made
    QZ_SOCK_EBIND = 3,    // bind or listen failed
    QZ_SOCK_EWAIT = 4,    // wait failed
    QZ_SOCK_ESEND = 5,    // send failed
    QZ_SOCK_ETIMEOUT = 6, // time-out
    QZ_SOCK_ERECV = 7,    // receive failed
};

// IPv4 stream socket with SO_REUSEADDR; the descriptor or -1.
int OpenTcpSocket(void);
// IPv4 datagram socket with SO_REUSEADDR, non-blocking; the descriptor or -1.
int OpenUdpSocket(void);
// Non-blocking / blocking mode for a descriptor above 0; 0 or -1.
int SetNonBlockSocket(int nSocket);
int SetBlockSocket(int nSocket);

// Listening stream socket on any address (backlog 64); 0, or 3 with no
// descriptor left open.
int BindTcpSocket(unsigned short u16Port, int* pSocket);
// Datagram socket bound to any address; 0 or 3.
int BindUdpSocket(unsigned short u16Port, int* pSocket);
// Datagram socket bound to the port and joined to the group on the interface
// address; 0 or 3.
int BindMulticastSocket(const char* szGroup, const char* szIfAddr, unsigned short u16Port, int* pSocket);

// Waits up to nMilliseconds for one datagram of at most nSize bytes: 0 with
// *pLen (and the sender in *pPeer when given), 6 on time-out, 7 on error,
// 1 for bad arguments.
int UdpRecv(int nSocket, void* pBuf, int* pLen, struct sockaddr_in* pPeer, int nSize, int nMilliseconds);
// As UdpRecv for a stream socket (0 bytes: the peer closed, 7).
int TcpRecv(int nSocket, void* pBuf, int* pLen, int nSize, int nMilliseconds);
// Waits up to nMilliseconds for writability, then sends everything; 0, 1, 5
// or 6 (the whole send shares the time).
int TcpSend(int nSocket, const void* pData, int nLen, int nMilliseconds);
int UdpSend(int nSocket, const void* pData, int nLen, const struct sockaddr_in* pPeer, int nMilliseconds);
// Waits up to nMilliseconds for a connection; 0 with *pClient, 6, or 4.
int AcceptTcpSocket(int nSocket, int nMilliseconds, int* pClient);

// Closes the descriptor held at pSocket and marks it -1.
void CloseSocket(int* pSocket);

// Resolves szHost, connects (3 s), sets 128 KiB buffers and TCP keep-alive
// (30 s idle, 10 s interval, 3 probes); 0 with *pSocket, or 2.
int CreatSocket(const char* szHost, unsigned short u16Port, int* pSocket);
// Connects, waiting up to 3 s; the socket is blocking again after. 0 or -1.
int ConnectTcpSocket(int nSocket, const char* szAddr, unsigned short u16Port);
// First IPv4 address of the host as dotted text (at least 16 bytes); 0 or -1.
int GetIPAddr(const char* szHost, char* szOut);
int SetSocketBuffer(int nSocket, int nRecvSize, int nSendSize);
int SetTcpSocketTimeout(int nSocket, int nIdle, int nInterval, int nCount);
