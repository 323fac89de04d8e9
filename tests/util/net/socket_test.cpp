// Socket wrappers over loopback and UNIX sockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/temp_root.h"
#include "util/misc/qz_cmd.h"
#include "util/net/qz_socket.h"

namespace {

// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
int listener(QZ_U16* port) {
    int s = qz_socket(EM_TCP_SOCK);
    // Port 0 asks the kernel for a free port. The checks are EXPECT because the ASSERT forms do
    // not compile in a function that returns a value.
    EXPECT_EQ(qz_bind(s, EM_SA_INET, "127.0.0.1", 0), 0);
    EXPECT_EQ(qz_listen(s, 4), 0);
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    // The chosen port is known only after the bind, and comes back in network byte order.
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    // The caller owns the descriptor and closes it.
    return s;
}

// A connected TCP pair over loopback with both ends non-blocking. It owns its three descriptors: a
// test that closes one early must set it to -1, or the destructor would close that number again,
// perhaps after something else has been given it.
struct Pair {
    int lsn = -1, cli = -1, srv = -1;
    Pair() {
        QZ_U16 port = 0;
        lsn = listener(&port);
        cli = qz_socket(EM_TCP_SOCK);
        qz_set_socknoblock(cli, 1);
        // This can finish before qz_accept is called, because the kernel completes the handshake
        // for a listening socket by itself. One thread is therefore enough for both ends.
        EXPECT_EQ(qz_noblock_connect(cli, "127.0.0.1", port, 1000), 0);
        char text[16] = "untouched";
        // 16 bytes hold the longest IPv4 text, 15 characters, and its terminator. The null says
        // that the peer's port is not wanted.
        srv = qz_accept(lsn, text, 16, nullptr);
        EXPECT_STREQ(text, "127.0.0.1");
        qz_set_socknoblock(srv, 1);
    }
    ~Pair() {
        for (int fd : {lsn, cli, srv})
            if (fd > 0) close(fd);
    }
};

}  // namespace

TEST(Socket, RefusesBadHandles) {
    EXPECT_EQ(qz_close(-1), -1);
    EXPECT_EQ(qz_socket(EM_SOCK_TYPE_UNKNOWN), -1);
    char b[4];
    EXPECT_EQ(qz_tcp_noblock_recv(-1, b, 4, 0), -1);
    EXPECT_EQ(qz_tcp_noblock_send(-1, b, 4), -1);
    EXPECT_EQ(qz_set_sockreuseaddr(-1, 1), -1);
    // A family value that is none of the known ones gives 0, not -1, even with a null address.
    EXPECT_EQ(qz_bind(5, static_cast<QZ_SA_FAMILY_E>(9), nullptr, 0), 0);
}

// A program started with standard input closed gets descriptor 0 for its
// first socket: it is a socket like any other (-1 means none).
TEST(Socket, DescriptorZeroIsASocketLikeAnyOther) {
    // Keeps standard input under another number while the test uses 0. A new descriptor takes the
    // lowest free number, so the socket made right after close(0) gets 0.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    int s = qz_socket(EM_UDP_SOCK);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(qz_set_sockreuseaddr(s, 1), 0);
    EXPECT_EQ(qz_bind(s, EM_SA_INET, "127.0.0.1", 0), 0);
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    // The socket sends to its own bound port, so one descriptor serves for both the send and the
    // receive.
    EXPECT_EQ(qz_udp_send(s, "zero", 4, "127.0.0.1", ntohs(sa.sin_port)), 4);
    char buf[8];
    EXPECT_EQ(qz_udp_recv(s, buf, sizeof(buf), nullptr, 0, nullptr, 0), 4);
    EXPECT_EQ(qz_set_socknoblock(s, 1), 0);
    EXPECT_EQ(qz_close(s), 0);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);  // really closed
    // Puts standard input back for whatever runs later in this process.
    dup2(saved, 0);
    close(saved);
}

TEST(Socket, AcceptTextNeedsRoomForIpv4) {
    QZ_U16 port = 0;
    int lsn = listener(&port);
    int cli = qz_socket(EM_TCP_SOCK);
    ASSERT_EQ(qz_noblock_connect(cli, "127.0.0.1", port, 0), 0);  // blocking socket, no limit
    char text[15];
    // 15 bytes are one short of what any IPv4 address may need. The accept still succeeds and
    // reports the port, but leaves the text as it was; the fill of 'z' makes that visible.
    memset(text, 'z', sizeof(text));
    QZ_U16 peer_port = 0;
    int srv = qz_accept(lsn, text, 15, &peer_port);
    ASSERT_GT(srv, 0);
    EXPECT_EQ(text[0], 'z');
    EXPECT_NE(peer_port, 0);
    close(srv);
    close(cli);
    close(lsn);
}

TEST(Socket, TcpReceiveAmounts) {
    Pair p;
    char buf[32];
    ASSERT_EQ(qz_tcp_noblock_send(p.cli, "abcd", 4), 4);
    EXPECT_EQ(qz_tcp_noblock_recv(p.srv, buf, sizeof(buf), 0), 4);  // any data returns at once

    // Ten bytes arrive in two parts, 4 at once and 6 about 50 ms later. The receive that asks for
    // at least 10 has to go on past the first part and join the two.
    std::thread late([&] {
        qz_tcp_noblock_send(p.cli, "0123", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        qz_tcp_noblock_send(p.cli, "456789", 6);
    });
    EXPECT_EQ(qz_tcp_noblock_recv(p.srv, buf, sizeof(buf), 10), 10);
    late.join();
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    qz_tcp_noblock_send(p.cli, "0123456789", 10);
    // The amount asked for is limited by the buffer: 100 wanted with room for 6 returns 6 instead
    // of waiting for more. The other 4 bytes stay in the socket for the next call.
    EXPECT_EQ(qz_tcp_noblock_recv(p.srv, buf, 6, 100), 6);  // more than the buffer: fills it
    EXPECT_EQ(qz_tcp_noblock_recv(p.srv, buf, sizeof(buf), 0), 4);

    // A time-out gives -1, while a peer that has closed gives 0 below, so callers can tell the two
    // apart.
    EXPECT_EQ(qz_tcp_noblock_recv_timeout(p.srv, buf, sizeof(buf), 0, 100), -1);  // nothing comes
    close(p.cli);
    // Keeps the destructor from closing this descriptor a second time.
    p.cli = -1;
    EXPECT_EQ(qz_tcp_noblock_recv(p.srv, buf, sizeof(buf), 0), 0);  // peer closed
}

TEST(Socket, SendToAPeerThatStopsReadingEndsAtTheDeadline) {
    Pair p;
    qz_set_socksndbuf(p.cli, 4096);
    // The 8 MiB must be more than the send buffer and the peer's receive buffer take together.
    // Otherwise the send would finish although nobody reads, and no deadline would be reached.
    std::vector<char> big(8 << 20, 'x');
    auto t0 = std::chrono::steady_clock::now();
    // The result is -1 even though the kernel has already taken part of the data, so a failed send
    // does not mean that the peer got nothing.
    EXPECT_EQ(qz_tcp_noblock_send(p.cli, big.data(), big.size()), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, QZ_TCP_SEND_DEADLINE_MS - 100);
    // The deadline, later on a loaded machine; without it the send would
    // wait for the peer for ever.
    EXPECT_LT(ms, QZ_TCP_SEND_DEADLINE_MS * 5);
}

TEST(Socket, ConnectTimesOutAndRefuses) {
    // A closed port is refused at once.
    QZ_U16 port = 0;
    // Opening and closing a listener yields a port number on which nothing listens any more.
    int lsn = listener(&port);
    close(lsn);
    int s = qz_socket(EM_TCP_SOCK);
    qz_set_socknoblock(s, 1);
    EXPECT_EQ(qz_noblock_connect(s, "127.0.0.1", port, 500), -1);
    close(s);

    // A listener whose backlog is full and that never accepts leaves the next
    // SYN unanswered: the connect gives up after its time-out.
    lsn = listener(&port);
    // A second listen on the same socket lowers its backlog from 4 to 0.
    ASSERT_EQ(qz_listen(lsn, 0), 0);
    std::vector<int> filler;
    // Linux still queues a connection at backlog 0, so several are made to fill it. Their results
    // are not checked, since some may connect and others time out after 100 ms. They stay open
    // until the measured connect is over, to keep the queue full.
    for (int i = 0; i < 4; ++i) {
        int f = qz_socket(EM_TCP_SOCK);
        qz_set_socknoblock(f, 1);
        qz_noblock_connect(f, "127.0.0.1", port, 100);
        filler.push_back(f);
    }
    s = qz_socket(EM_TCP_SOCK);
    qz_set_socknoblock(s, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_noblock_connect(s, "127.0.0.1", port, 500), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Allows 50 ms below the 500 ms limit for timer rounding.
    EXPECT_GE(ms, 450);
    // Left to the system, the unanswered SYN is sent again for a minute.
    EXPECT_LT(ms, 10000);
    close(s);
    for (int f : filler) close(f);
    close(lsn);
    EXPECT_EQ(qz_noblock_connect(5, nullptr, 1, 1), -1);
}

TEST(Socket, UdpRoundTrip) {
    int a = qz_socket(EM_UDP_SOCK);
    int b = qz_socket(EM_UDP_SOCK);
    ASSERT_EQ(qz_bind(b, EM_SA_INET, "127.0.0.1", 0), 0);
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    getsockname(b, reinterpret_cast<sockaddr*>(&sa), &len);
    QZ_U16 port = ntohs(sa.sin_port);
    EXPECT_EQ(qz_udp_send(a, "hello", 5, "127.0.0.1", port), 5);
    // The destination may be a host name as well as a dotted address.
    EXPECT_EQ(qz_udp_send(a, "named", 5, "localhost", port), 5);
    char buf[16], from[16];
    QZ_U16 from_port = 0;
    EXPECT_EQ(qz_udp_recv(b, buf, sizeof(buf), from, sizeof(from), &from_port, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_STREQ(from, "127.0.0.1");
    // The sender was never bound; the kernel gave it a port at its first send.
    EXPECT_NE(from_port, 0);
    // The sender's address and port may both be left out.
    EXPECT_EQ(qz_udp_recv(b, buf, sizeof(buf), nullptr, 0, nullptr, 0), 5);
    // Names under .invalid are reserved and never resolve, so this fails in the lookup.
    EXPECT_EQ(qz_udp_send(a, "x", 1, "no.such.host.invalid", port), -1);
    close(a);
    close(b);
}

TEST(Socket, LocalDatagramsUnderTheRoot) {
    qz::test::TempRoot root;
    root.write("/tmp/appUnixUdp", "stale file");
    int srv = qz_create_local_udpsvr("/tmp/appUnixUdp");  // a stale file is replaced
    ASSERT_GT(srv, 0);
    // The sending side is bound to a path too, because a datagram from an unbound UNIX socket
    // carries no sender path and the receiver could not tell who sent it.
    int cli = qz_create_local_udpsvr("/tmp/sysUnixUdp");
    ASSERT_GT(cli, 0);
    EXPECT_EQ(access((root.path() + "/tmp/appUnixUdp").c_str(), F_OK), 0);
    EXPECT_EQ(qz_local_udp_send(cli, "/tmp/appUnixUdp", "ping", 4), 4);
    char path[128], data[16];
    EXPECT_EQ(qz_local_udp_recv(srv, path, sizeof(path), data, sizeof(data)), 4);
    // Senders name the socket by its fixed path, but the receiver sees the path actually bound,
    // with the root in front.
    EXPECT_EQ(std::string(path), root.path() + "/tmp/sysUnixUdp");
    // Nothing is bound at that path. The next two calls fail on their null buffers instead.
    EXPECT_EQ(qz_local_udp_send(cli, "/tmp/nobody", "x", 1), -1);
    EXPECT_EQ(qz_local_udp_send(cli, "/tmp/appUnixUdp", nullptr, 1), -1);
    EXPECT_EQ(qz_local_udp_recv(srv, nullptr, 0, nullptr, 0), -1);
    close(srv);
    close(cli);
}

// A UNIX path is used whole or not at all: cut, two endpoints under a long
// root would become one socket.
TEST(Socket, LocalPathsLongerThanTheAddressAreRefused) {
    qz::test::TempRoot root;
    const size_t room = sizeof(sockaddr_un::sun_path) - 1;  // 107 characters and the terminator
    // The lengths are 106, 107, 108 and 147: the first two fit, the others do not.
    for (size_t len : {room - 1, room, room + 1, room + 40}) {
        std::string path = root.path() + "/";
        // Pads the path to exactly len characters. It already starts with the root, so resolving
        // it adds nothing and the counted length is the one used. The root's own path must be
        // shorter than 106 characters, or the unsigned subtraction would wrap.
        path += std::string(len - path.size(), 'p');
        int fd = qz_create_local_udpsvr(path.c_str());
        if (len <= room) {
            EXPECT_GE(fd, 0) << len;
            EXPECT_EQ(access(path.c_str(), F_OK), 0) << len;
            // The socket sends to itself, which shows that the full length works for sending as
            // well as for binding.
            EXPECT_EQ(qz_local_udp_send(fd, path.c_str(), "x", 1), 1) << len;
            close(fd);
        } else {
            EXPECT_EQ(fd, -1) << len;
            // A valid but unbound socket, so that the three refusals come from the path and not
            // from the descriptor.
            int any = qz_socket(EM_UDP_LOCAL_SOCK);
            EXPECT_EQ(qz_bind(any, EM_SA_UNIX, path.c_str(), 0), -1) << len;
            EXPECT_EQ(qz_local_udp_send(any, path.c_str(), "x", 1), -1) << len;
            EXPECT_EQ(qz_local_udp_send_nowait(any, path.c_str(), "x", 1), -1) << len;
            close(any);
        }
    }
}

TEST(Socket, LocalAddressOfLoopback) {
    char ip[16];
    ASSERT_EQ(qz_get_localipaddr("lo", ip, sizeof(ip)), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    char small[4];
    // A short buffer is no error here: the address is cut to three characters and the terminator.
    // This differs from qz_accept, which leaves a short buffer alone.
    ASSERT_EQ(qz_get_localipaddr("lo", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "127");
    EXPECT_EQ(qz_get_localipaddr("nosuchif0", ip, sizeof(ip)), -1);
}

// The network stand-ins keep each interface's state under the root, and the
// address lookup reads it back there before asking the kernel.
TEST(Socket, LocalAddressFromTheStandInState) {
    qz::test::TempRoot root;
    auto run = [](std::initializer_list<const char*> args) {
        std::vector<const char*> argv(args);
        // The argument list must end with a null pointer, added here so that the calls below need
        // not repeat it.
        argv.push_back(nullptr);
        return qz_run_argv(argv.data());
    };
    char ip[16] = "untouched";
    // No state exists yet, so the answer comes from the kernel; the test expects a machine without
    // an address on usb0.
    EXPECT_EQ(qz_get_localipaddr("usb0", ip, sizeof(ip)), -1);
    ASSERT_EQ(run({"ifconfig", "usb0", "192.168.218.10", "netmask", "255.255.255.0"}), 0);
    // A second command adds to the kept state: address and mask from the first one survive next to
    // up=1.
    ASSERT_EQ(run({"ifconfig", "usb0", "up"}), 0);
    ASSERT_EQ(qz_get_localipaddr("usb0", ip, sizeof(ip)), 0);
    EXPECT_STREQ(ip, "192.168.218.10");
    EXPECT_EQ(root.read("/var/net/usb0"), "addr=192.168.218.10\nmask=255.255.255.0\nup=1\n");
    ASSERT_EQ(run({"ifconfig", "usb0", "0.0.0.0", "up"}), 0);
    EXPECT_EQ(qz_get_localipaddr("usb0", ip, sizeof(ip)), -1);
    // A state file never shadows an interface it does not name.
    ASSERT_EQ(qz_get_localipaddr("lo", ip, sizeof(ip)), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(qz_get_localipaddr("../var/net/usb0", ip, sizeof(ip)), -1);

    ASSERT_EQ(run({"brctl", "addbr", "br0"}), 0);
    // Adding a bridge that exists already must fail.
    EXPECT_NE(run({"brctl", "addbr", "br0"}), 0);
    ASSERT_EQ(run({"brctl", "addif", "br0", "eth0"}), 0);
    ASSERT_EQ(run({"brctl", "addif", "br0", "usb0"}), 0);
    ASSERT_EQ(run({"brctl", "delif", "br0", "eth0"}), 0);
    // Of eth0 and usb0, only usb0 is left after the delif.
    EXPECT_EQ(root.read("/var/net/br0"), "bridge=1\nmembers=usb0\n");
    ASSERT_EQ(run({"ifconfig", "br0", "192.168.218.15", "netmask", "255.255.255.0"}), 0);
    ASSERT_EQ(qz_get_localipaddr("br0", ip, sizeof(ip)), 0);
    EXPECT_STREQ(ip, "192.168.218.15");
    // Deleting the bridge takes its address along, so the lookup after it fails.
    ASSERT_EQ(run({"brctl", "delbr", "br0"}), 0);
    EXPECT_EQ(qz_get_localipaddr("br0", ip, sizeof(ip)), -1);
    EXPECT_EQ(run({"ifconfig", "../etc", "up"}), 1);
}

TEST(Socket, FullWriteAndOptions) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Six bytes fit in the pipe's buffer, so the write ends before anyone reads.
    EXPECT_EQ(full_write(fds[1], "abcdef", 6), 6);
    char buf[8];
    EXPECT_EQ(read(fds[0], buf, 8), 6);
    close(fds[0]);
    close(fds[1]);
    int s = qz_socket(EM_TCP_SOCK);
    EXPECT_EQ(qz_set_sockreuseaddr(s, 1), 0);
    EXPECT_EQ(qz_set_socklinger(s, 1, 0), 0);
    EXPECT_EQ(qz_set_sockrcvbuf(s, 1 << 20), 0);
    EXPECT_EQ(qz_set_socknoblock(s, 1), 0);
    // Reads the flag back from the kernel, since a result of 0 alone would not show that the mode
    // changed; the same is done after switching it off.
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(qz_set_socknoblock(s, 0), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    close(s);
}
