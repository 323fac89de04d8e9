// GUI socket records, the message sender and the blocking socket trio it
// runs on, over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "sys/gui/gui_net.h"
#include "util/net/qz_socket.h"

namespace {

using Bytes = std::vector<QZ_U8>;

// Takes only what is already queued: with MSG_DONTWAIT an empty queue gives -1 and a closed peer
// 0, and either ends the loop. The caller must therefore have finished its send before this is
// called.
Bytes read_all(int fd) {
    Bytes out;
    QZ_U8 buf[1024];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Owns both ends of a connected stream pair and closes them when the test leaves its scope, also
// after a failed ASSERT.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

TEST(GuiRecords, GoldenBytes) {
    QZ_U8 buf[200];
    qtSocketHead_t h{QZ_GUI_MAGIC, 0, 136, QT_EVEN_OPEN_SEARCH_PAGE};
    ASSERT_EQ(qz_gui_head_pack(&h, buf, sizeof(buf)), 8u);
    // The length 136 goes out as 0x88, 0 (low byte first) and the type 17 fills four bytes.
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x24, 0, 0x88, 0, 17, 0, 0, 0}));

    osd_Info_t o{OSD_REMIND_SHOW, LOGO_SHOW, "Linking"};
    // Filled with a non-zero byte first, so that the zeros expected after the text can only come
    // from the packer.
    memset(buf, 0xEE, sizeof(buf));
    // Two four-byte numbers and a text field of 128 bytes: 4 + 4 + 128 = 136.
    ASSERT_EQ(qz_gui_osdinfo_pack(&o, buf, sizeof(buf)), 136u);
    Bytes want{2, 0, 0, 0, 1, 0, 0, 0, 'L', 'i', 'n', 'k', 'i', 'n', 'g'};
    want.resize(136, 0);
    EXPECT_EQ(Bytes(buf, buf + 136), want);

    device_info_t d{};
    d.wifiChannel = 149;
    d.wifiSignal = -60;
    d.wifiMcs = 7;
    d.lostRate = 0.5f;
    d.lostPkg = 0x01020304;
    d.lostFrame = 9;
    strcpy(d.ssid, "ZEZ_1234567");
    strcpy(d.version, "RX:V1 TX:V2");
    ASSERT_EQ(qz_gui_devinfo_pack(&d, buf, sizeof(buf)), 88u);
    // Six four-byte fields, low byte first: -60 is 0xFFFFFFC4 and so C4 FF FF FF, and 0.5f is
    // 0x3F000000 and so 0, 0, 0, 3F.
    Bytes dw{149, 0, 0, 0, 0xC4, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 0, 0, 0, 0x3F, 4, 3, 2, 1, 9, 0, 0, 0};
    EXPECT_EQ(Bytes(buf, buf + 24), dw);
    EXPECT_STREQ(reinterpret_cast<char*>(buf + 24), "ZEZ_1234567");
    // The texts take 32 bytes each, at 24 and at 56, which ends the record at 88.
    EXPECT_STREQ(reinterpret_cast<char*>(buf + 56), "RX:V1 TX:V2");

    device_info_t back{};
    ASSERT_EQ(qz_gui_devinfo_unpack(buf, 88, &back), 0);
    EXPECT_EQ(back.wifiSignal, -60);
    EXPECT_EQ(back.lostRate, 0.5f);
    // One byte short of the record is refused.
    EXPECT_EQ(qz_gui_devinfo_unpack(buf, 87, &back), -1);

    // Texts from the wire come back terminated whatever they held.
    memset(buf + 8, 'x', 128);
    // All 128 bytes of the text field are now 'x' with no terminator. The last one gives way to
    // the zero, which leaves 127.
    osd_Info_t ob{};
    ASSERT_EQ(qz_gui_osdinfo_unpack(buf, 136, &ob), 0);
    EXPECT_EQ(strlen(ob.text), 127u);
}

TEST(GuiSend, HeaderTypeAndLengthLimits) {
    Pair p;
    // One byte longer than the limit, so that the case just over it still points at memory that
    // exists.
    const QZ_U8 payload[QZ_GUI_PAYLOAD_MAX + 1] = {1, 2, 3};
    struct Case {
        // An accepted message returns header plus payload, as in 8 + 136 = 144. A refused one
        // returns -1 and its wireType is not looked at.
        int type, len, result, wireType;
    } cases[] = {
        {17, 136, 144, 17}, {18, 136, 144, 18}, {25, 88, 96, 25}, {26, 0, 8, 26},
        {19, 3, 11, 0},  // not one of the four: goes out as type 0
        {17, QZ_GUI_PAYLOAD_MAX, QZ_GUI_MSG_MAX, 17},
        {17, QZ_GUI_PAYLOAD_MAX + 1, -1, -1},  // would not fit the one buffer
        {17, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.len);
        EXPECT_EQ(qz_send_to_qt(p.a, c.type, payload, c.len), c.result);
        // Drained after each case, since the cases share one socket pair. For a refused message it
        // also shows that not even a header went out.
        Bytes got = read_all(p.b);
        if (c.result < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), static_cast<size_t>(c.result));
        qtSocketHead_t h;
        ASSERT_EQ(qz_gui_head_unpack(got.data(), got.size(), &h), 0);
        EXPECT_EQ(h.Magic, 0x24);
        EXPECT_EQ(h.Length, c.len);
        EXPECT_EQ(static_cast<int>(h.Type), c.wireType);
    }
    // Descriptor 0 is refused like an invalid one, and so is a null payload with a length.
    EXPECT_EQ(qz_send_to_qt(0, 17, payload, 3), -1);
    EXPECT_EQ(qz_send_to_qt(p.a, 17, nullptr, 3), -1);
}

// A loopback listener on an ephemeral port.
struct Listener {
    // The destructor closes whatever this holds at the end, so a test that closes it early must
    // put another descriptor here.
    int fd = -1;
    QZ_U16 port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        // The kernel completes up to a few connections in the backlog by itself, so a client can
        // connect before, or without, an accept.
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t l = sizeof(a);
        // The bind asked for port 0, which lets the kernel choose a free one; only this call tells
        // which.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

TEST(BlockingSockets, ConnectTriesTheResolvedAddresses) {
    Listener l;
    // The listener has the IPv4 loopback address only, so the name must lead to a connection
    // there, whatever else it resolves to.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        int fd = qz_socket(EM_TCP_SOCK);
        EXPECT_EQ(qz_block_connect(fd, host, l.port), 0) << host;
        close(fd);
    }
    int fd = qz_socket(EM_TCP_SOCK);
    // Bound only to learn a port that was free a moment ago. Once its socket is closed nothing
    // listens there and the connect is refused.
    Listener gone;
    QZ_U16 closedPort = gone.port;
    close(gone.fd);
    // Gives the destructor a descriptor of its own to close, instead of a number that is already
    // closed and may belong to another socket by then.
    gone.fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(qz_block_connect(fd, "127.0.0.1", closedPort), -1);
    EXPECT_EQ(qz_block_connect(fd, nullptr, l.port), -1);
    EXPECT_EQ(qz_block_connect(0, "127.0.0.1", l.port), -1);
    close(fd);
}

TEST(BlockingSockets, ReceiveFirstDataOrTheWholeAmountAndPeerClose) {
    Listener l;
    int c = qz_socket(EM_TCP_SOCK);
    ASSERT_EQ(qz_block_connect(c, "127.0.0.1", l.port), 0);
    int s = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    char buf[64];

    ASSERT_EQ(qz_tcp_block_send(s, "abc", 3), 3);
    // With a wanted amount of 0 the call returns at the first data and does not wait to fill the
    // 64 bytes.
    EXPECT_EQ(qz_tcp_block_recv(c, buf, sizeof(buf), 0), 3);  // first data ends it

    // A wanted amount is collected across sends.
    std::thread later([s] {
        qz_tcp_block_send(s, "12345", 5);
        // The pause makes it likely that the receiver has taken the first five bytes and must wait
        // for more.
        usleep(50 * 1000);
        qz_tcp_block_send(s, "67890xyz", 8);
    });
    // Five bytes of the first send and five of the second make the ten; "xyz" stays queued for the
    // next receive.
    EXPECT_EQ(qz_tcp_block_recv(c, buf, sizeof(buf), 10), 10);
    EXPECT_EQ(std::string(buf, 10), "1234567890");
    // Joined before the socket is closed below, as the thread uses the same descriptor.
    later.join();
    // A wanted amount over the buffer is the buffer.
    EXPECT_EQ(qz_tcp_block_recv(c, buf, 3, 50), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");

    close(s);
    // The queue is empty by now, so the peer's close shows at once as 0, which is distinct from
    // the -1 for bad arguments.
    EXPECT_EQ(qz_tcp_block_recv(c, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(qz_tcp_block_recv(c, nullptr, sizeof(buf), 0), -1);
    EXPECT_EQ(qz_tcp_block_recv(c, buf, 0, 0), -1);
    close(c);
}

TEST(BlockingSockets, SendFailsOnAResetConnection) {
    Listener l;
    int c = qz_socket(EM_TCP_SOCK);
    ASSERT_EQ(qz_block_connect(c, "127.0.0.1", l.port), 0);
    int s = accept(l.fd, nullptr, nullptr);
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of the usual orderly end.
    linger lg{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(s);  // reset
    char big[4096] = {0};
    int rc = 0;
    // Tried several times because a send may still be accepted before the reset is noticed. The
    // loop stops at the first failure, so rc keeps it.
    for (int i = 0; i < 8 && rc >= 0; i++) rc = qz_tcp_block_send(c, big, sizeof(big));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(qz_tcp_block_send(c, nullptr, 4), -1);
    close(c);
}

}  // namespace
