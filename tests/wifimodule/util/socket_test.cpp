// The module's socket helpers on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "wifimodule/util/qz_socket.h"

namespace {

// Counts directory entries, so "." and ".." and the descriptor opendir itself uses are in the
// number. That surplus is the same on each call, which makes only the difference between two
// counts meaningful.
int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// Binding to port 0 lets the kernel pick a free port; getsockname reads back which one, here
// turned into host byte order.
unsigned short port_of(int fd) {
    sockaddr_in a;
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

TEST(Socket, BindTcpOnAPortInUseFailsWithoutLeakingADescriptor) {
    int first = -1;
    ASSERT_EQ(BindTcpSocket(0, &first), QZ_SOCK_OK);
    // Taken while the first socket is open, so a socket created and then abandoned by the failing
    // bind would show as one more.
    int before = open_fds();
    int second = -1;
    EXPECT_EQ(BindTcpSocket(port_of(first), &second), QZ_SOCK_EBIND);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(open_fds(), before);
    CloseSocket(&first);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(BindTcpSocket(0, nullptr), QZ_SOCK_EINVAL);
}

TEST(Socket, UdpRecvTimesOutThenReceivesWithTheSender) {
    int rx = -1;
    ASSERT_EQ(BindUdpSocket(0, &rx), QZ_SOCK_OK);
    char buf[64];
    int len = -1;
    sockaddr_in peer;
    // Nothing has been sent yet, so the wait has to run out after 10 ms instead of blocking.
    EXPECT_EQ(UdpRecv(rx, buf, &len, &peer, sizeof(buf), 10), QZ_SOCK_ETIMEOUT);
    EXPECT_EQ(UdpRecv(rx, nullptr, &len, &peer, sizeof(buf), 10), QZ_SOCK_EINVAL);

    int tx = OpenUdpSocket();
    ASSERT_GE(tx, 0);
    sockaddr_in to = loopback(port_of(rx));
    ASSERT_EQ(UdpSend(tx, "probe", 5, &to, 1000), QZ_SOCK_OK);
    ASSERT_EQ(UdpRecv(rx, buf, &len, &peer, sizeof(buf), 2000), QZ_SOCK_OK);
    EXPECT_EQ(std::string(buf, len), "probe");
    // The sending socket was never bound; the kernel gave it a port at its first send, so its port
    // can be asked for only after UdpSend.
    EXPECT_EQ(ntohs(peer.sin_port), port_of(tx));
    // An empty datagram is a datagram too.
    ASSERT_EQ(UdpSend(tx, "", 0, &to, 1000), QZ_SOCK_OK);
    ASSERT_EQ(UdpRecv(rx, buf, &len, &peer, sizeof(buf), 2000), QZ_SOCK_OK);
    EXPECT_EQ(len, 0);
    CloseSocket(&tx);
    CloseSocket(&rx);
}

TEST(Socket, TcpAcceptSendAndReceive) {
    int srv = -1;
    ASSERT_EQ(BindTcpSocket(0, &srv), QZ_SOCK_OK);
    int c = -1;
    EXPECT_EQ(AcceptTcpSocket(srv, 10, &c), QZ_SOCK_ETIMEOUT);

    int cli = OpenTcpSocket();
    // The kernel finishes the handshake from the listen backlog, so connect returns although this
    // same thread has yet to call accept.
    ASSERT_EQ(ConnectTcpSocket(cli, "127.0.0.1", port_of(srv)), 0);
    ASSERT_EQ(AcceptTcpSocket(srv, 2000, &c), QZ_SOCK_OK);
    std::string big(200000, 'x');  // more than one socket buffer: sent in parts
    // No one reads during this call, since the reader is this same thread: the 200000 bytes have
    // to fit into the buffers of both ends together.
    ASSERT_EQ(TcpSend(cli, big.data(), static_cast<int>(big.size()), 5000), QZ_SOCK_OK);
    std::string got;
    char buf[65536];
    int len = 0;
    while (got.size() < big.size() && TcpRecv(c, buf, &len, sizeof(buf), 2000) == QZ_SOCK_OK) got.append(buf, len);
    EXPECT_EQ(got, big);
    CloseSocket(&cli);
    // All the data was read above, so what is left is the end of the stream, which must count as a
    // failure and not as a timeout.
    EXPECT_EQ(TcpRecv(c, buf, &len, sizeof(buf), 2000), QZ_SOCK_ERECV);  // peer closed
    CloseSocket(&c);
    CloseSocket(&srv);
}

TEST(Socket, ConnectToAClosedPortFails) {
    int srv = -1;
    ASSERT_EQ(BindTcpSocket(0, &srv), QZ_SOCK_OK);
    unsigned short port = port_of(srv);
    // Closing the listener leaves a port number that was valid a moment ago and now has nobody
    // behind it.
    CloseSocket(&srv);
    int cli = OpenTcpSocket();
    EXPECT_EQ(ConnectTcpSocket(cli, "127.0.0.1", port), -1);
    EXPECT_EQ(ConnectTcpSocket(cli, "not an address", port), -1);
    CloseSocket(&cli);
    int s = -1;
    EXPECT_EQ(CreatSocket("127.0.0.1", port, &s), QZ_SOCK_ECONNECT);
}

}  // namespace
