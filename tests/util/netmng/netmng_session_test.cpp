// Hosts, clients and sessions over 127.0.0.1 with real peers.
#include <algorithm>

#include "netmng_fixture.h"

using namespace netmng_test;

namespace {

using Session = NetFixture;

TEST_F(Session, ServerAcceptsReceivesRepliesAndFreesClosedSession) {
    rec.onReceive = [](qz_net_session_t* s, const char* d, QZ_U32 n) {
        std::string reply = "re:" + std::string(d, n);
        return qz_net_session_write(s, reply.data(), static_cast<QZ_U32>(reply.size())) == static_cast<int>(reply.size()) ? 0 : -1;
    };
    int port = free_port();
    qz_net_host_t* host = server(port);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(rec.count(EM_CALLBACK_NETSESSION_CREATE), 1u);  // the listening session
    ASSERT_EQ(rec.of(EM_CALLBACK_PROTOCOL_INIT).size(), 1u);
    EXPECT_EQ(rec.of(EM_CALLBACK_PROTOCOL_INIT)[0].data, "rec");
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    EXPECT_EQ(qz_net_start(ctx, 0), 0);  // already started

    int c = connect_to(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_NETSESSION_CREATE, 2, 2000));
    auto est = rec.of(EM_CALLBACK_ESTABLISHED);
    ASSERT_EQ(est.size(), 1u);
    EXPECT_GT(est[0].fd, 0);
    qz_net_session_t* s = est[0].session;
    EXPECT_EQ(qz_net_session_get_host(s), host);
    EXPECT_EQ(qz_net_session_get_client(s), nullptr);
    char ip[16];
    ASSERT_EQ(qz_net_session_get_dst_ip(s, ip, sizeof(ip)), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    char tiny[9];
    EXPECT_EQ(qz_net_session_get_dst_ip(s, tiny, sizeof(tiny)), EM_BAD_PARAM);  // no room for the terminator

    ASSERT_EQ(send(c, "ping", 4, 0), 4);
    EXPECT_EQ(read_n(c, 7), "re:ping");
    EXPECT_EQ(rec.of(EM_CALLBACK_RECEIVE).at(0).data, "ping");

    close(c);
    // Freed by the next periodic check: CLOSED with its descriptor, then DESTROY.
    ASSERT_TRUE(rec.wait(EM_CALLBACK_NETSESSION_DESTROY, 1, 2500));
    auto closed = rec.of(EM_CALLBACK_CLOSED);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].fd, est[0].fd);
    EXPECT_EQ(closed[0].session, s);
    // A pointer to a freed session is refused, not dereferenced.
    EXPECT_EQ(qz_net_session_write(s, "x", 1), -1);
    EXPECT_EQ(qz_net_session_set_timer(s, 10), -1);
}

TEST_F(Session, RefusedConnectionIsResetAndNeverCreated) {
    rec.establishedResult = 1;
    int port = free_port();
    ASSERT_NE(server(port), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    int c = connect_to(port);
    ASSERT_GE(c, 0);
    char b;
    errno = 0;
    EXPECT_EQ(recv(c, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(c);
    EXPECT_EQ(rec.count(EM_CALLBACK_ESTABLISHED), 1u);
    EXPECT_EQ(rec.count(EM_CALLBACK_NETSESSION_CREATE), 1u);  // only the listening session
}

// Closing from the protocol right after a reply: the peer gets the whole
// reply and an orderly end, not a reset.
TEST_F(Session, ProtocolCloseAfterReplyDeliversReply) {
    static std::string big(300000, 'r');
    rec.onReceive = [](qz_net_session_t* s, const char*, QZ_U32) {
        qz_net_session_write(s, big.data(), static_cast<QZ_U32>(big.size()));
        return -1;
    };
    int port = free_port();
    ASSERT_NE(server(port), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    int c = connect_to(port);
    ASSERT_EQ(send(c, "bye", 3, 0), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the reply pile up unread
    EXPECT_EQ(read_n(c, big.size()), big);
    char b;
    EXPECT_EQ(recv(c, &b, 1, 0), 0);
    close(c);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLOSED, 1, 2500));
}

TEST_F(Session, BadArgumentsAreRefused) {
    qz_server_info_t si{};
    si.pstProtocols = kProtocols;
    for (int port : {0, -1}) {
        si.s32Port = port;
        EXPECT_EQ(qz_net_create_server(ctx, &si), nullptr) << port;
    }
    si.s32Port = free_port();
    si.pstProtocols = nullptr;
    EXPECT_EQ(qz_net_create_server(ctx, &si), nullptr);
    EXPECT_EQ(qz_net_create_server(ctx, nullptr), nullptr);

    qz_connect_info_t ci{};
    ci.pstProtocols = kProtocols;
    ci.u16Port = 1;
    EXPECT_EQ(qz_net_create_client(ctx, &ci), nullptr);  // no address
    snprintf(ci.as8Addr, sizeof(ci.as8Addr), "127.0.0.1");
    ci.u16Port = 0;
    EXPECT_EQ(qz_net_create_client(ctx, &ci), nullptr);  // no port
    ci.u16Port = 1;
    ci.pstProtocols = nullptr;
    EXPECT_EQ(qz_net_create_client(ctx, &ci), nullptr);

    EXPECT_EQ(qz_net_create_context(nullptr), nullptr);
    EXPECT_EQ(qz_net_start(nullptr, 0), EM_BAD_PARAM);
    EXPECT_EQ(qz_net_session_write(nullptr, "x", 1), EM_BAD_PARAM);
    EXPECT_EQ(qz_net_session_read(nullptr, nullptr, 0), EM_BAD_PARAM);
    EXPECT_EQ(qz_net_session_set_timer(nullptr, 1), EM_BAD_PARAM);
    EXPECT_EQ(qz_net_get_server_user(nullptr), nullptr);
    EXPECT_EQ(qz_net_get_client_user(nullptr), nullptr);
    EXPECT_EQ(qz_net_stop(ctx), 0);  // already stopped

    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    EXPECT_EQ(qz_net_destroy_context(ctx), -1);  // still running: untouched
    EXPECT_EQ(qz_net_stop(ctx), 0);
}

// An auto-connect client against socat's echo: connects right after start,
// exchanges data, and reports the peer going away.
TEST_F(Session, ClientTalksToOutsidePeerAndSeesItLeave) {
    int port = free_port();
    Socat peer({"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    ASSERT_TRUE(wait_bound(port, 3000));
    rec.onConnect = [](qz_net_session_t* s) { EXPECT_EQ(qz_net_session_write(s, "hello", 5), 5); };
    int user = 7;
    qz_connect_info_t ci{};
    snprintf(ci.as8Addr, sizeof(ci.as8Addr), "127.0.0.1");
    ci.u16Port = static_cast<QZ_U16>(port);
    ci.u8AuoReconnect = 1;
    ci.pstProtocols = kProtocols;
    ci.pUser = &user;
    qz_net_client_t* cli = qz_net_create_client(ctx, &ci);
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(qz_net_get_client_user(cli), &user);
    QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_CONNECTING, 1, 1000));
    // The first check comes after 10 ms, not after a retry interval.
    EXPECT_LT(rec.of(EM_CALLBACK_CLIENT_CONNECTING)[0].ms - t0, 800u * qz::test::time_scale());
    ASSERT_TRUE(rec.wait(EM_CALLBACK_RECEIVE, 1, 3000));
    EXPECT_EQ(rec.of(EM_CALLBACK_RECEIVE)[0].data, "hello");
    qz_net_session_t* s = rec.of(EM_CALLBACK_CLIENT_CONNECT).at(0).session;
    EXPECT_EQ(qz_net_session_get_client(s), cli);
    EXPECT_EQ(qz_net_session_get_host(s), nullptr);

    peer.stop();
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_DISCONNECT, 1, 2500));
    EXPECT_EQ(qz_net_session_write(s, "x", 1), -1);  // not connected
}

// Without auto-connect the protocol decides: nothing happens while it
// answers 0, a connection follows its first 1.
TEST_F(Session, ClientWithoutAutoConnectWaitsForPermission) {
    int port = free_port();
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(lsn, 4), 0);
    rec.reconnectAnswer = 0;
    ASSERT_NE(client(port, 0), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_GET_RECONNECT, 2, 3000));
    EXPECT_EQ(rec.count(EM_CALLBACK_CLIENT_CONNECTING), 0u);
    rec.reconnectAnswer = 1;
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_CONNECT, 1, 2500));
    EXPECT_EQ(rec.count(EM_CALLBACK_CLIENT_CONNECTING), 1u);
    close(lsn);
}

// A refused client retries no closer than 1000 ms, then connects once the
// peer listens; every attempt gets a fresh poll handle for its new socket.
TEST_F(Session, RefusedClientRetriesSpacedThenConnects) {
    int port = free_port();
    ASSERT_NE(client(port, 1), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_CONNECTING, 3, 4000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the third one is refused too
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(lsn, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(lsn, 4), 0);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_CONNECT, 1, 2500));
    auto tries = rec.of(EM_CALLBACK_CLIENT_CONNECTING);
    ASSERT_GE(tries.size(), 4u);
    for (size_t i = 1; i < tries.size(); i++) EXPECT_GE(tries[i].ms - tries[i - 1].ms, 1000u) << i;
    int srv = accept(lsn, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    qz_net_session_t* s = rec.of(EM_CALLBACK_CLIENT_CONNECT)[0].session;
    ASSERT_EQ(qz_net_session_write(s, "abc", 3), 3);
    EXPECT_EQ(read_n(srv, 3), "abc");
    close(srv);
    close(lsn);
}

// A client's protocol hears of its connection the moment it is up, so its
// first message (a login) goes out at once, not at the next periodic check.
// The checks are told by a second client, to a port nobody listens on,
// whose protocol is asked at every one of them whether to try again.
TEST_F(Session, ClientSendsItsFirstMessageBeforeTheNextPeriodicCheck) {
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(getsockname(lsn, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    ASSERT_EQ(listen(lsn, 4), 0);
    qz_net_client_t* ticks = client(free_port(), 0);
    qz_net_client_t* cli = client(ntohs(sa.sin_port), 1);
    ASSERT_NE(ticks, nullptr);
    ASSERT_NE(cli, nullptr);
    rec.onConnect = [](qz_net_session_t* s) { EXPECT_EQ(qz_net_session_write(s, "login", 5), 5); };
    ASSERT_EQ(qz_net_start(ctx, 0), 0);

    int srv = accept(lsn, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    timeval tv{3 * qz::test::time_scale(), 0};
    setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(read_n(srv, 5), "login");
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_CONNECT, 1, 2000));
    // The layer's own order of events: the attempt, then the connection
    // reported, with no periodic check between them.
    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> g(rec.mtx);
        for (const Event& e : rec.events) {
            const qz_net_client_t* of = qz_net_session_get_client(e.session);
            if (of == cli && e.ev == EM_CALLBACK_CLIENT_CONNECTING) seen.push_back("attempt");
            if (of == cli && e.ev == EM_CALLBACK_CLIENT_CONNECT) seen.push_back("connected");
            if (of == ticks && e.ev == EM_CALLBACK_CLIENT_GET_RECONNECT) seen.push_back("check");
        }
    }
    const auto attempt = std::find(seen.begin(), seen.end(), "attempt");
    const auto connected = std::find(seen.begin(), seen.end(), "connected");
    ASSERT_NE(attempt, seen.end());
    ASSERT_NE(connected, seen.end());
    EXPECT_TRUE(attempt < connected && std::find(attempt, connected, "check") == connected)
        << ::testing::PrintToString(seen);
    // Reported once: not again at the checks that follow.
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_GET_RECONNECT, rec.count(EM_CALLBACK_CLIENT_GET_RECONNECT) + 1, 2500));
    EXPECT_EQ(rec.count(EM_CALLBACK_CLIENT_CONNECT), 1u);
    close(srv);
    close(lsn);
}

// The local bind port is used whole, above 4095 too.
TEST_F(Session, ClientBindsItsFullLocalPort) {
    int port = free_port();
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(lsn, 4), 0);
    int local = free_port();
    ASSERT_GT(local, 0x0FFF);
    qz_connect_info_t ci{};
    snprintf(ci.as8Addr, sizeof(ci.as8Addr), "127.0.0.1");
    ci.u16Port = static_cast<QZ_U16>(port);
    ci.u16BindPort = static_cast<QZ_U16>(local);
    ci.u8AuoReconnect = 1;
    ci.pstProtocols = kProtocols;
    ASSERT_NE(qz_net_create_client(ctx, &ci), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int srv = accept(lsn, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(srv, 0);
    EXPECT_EQ(ntohs(peer.sin_port), local);
    close(srv);
    close(lsn);
}

// Destroy closes every socket and loop handle (ASan's leak check covers the
// handles' memory).
TEST(SessionLifetime, DestroyLeavesNoDescriptors) {
    Recorder rec;
    g_rec = &rec;
    int before = open_fds();
    qz_create_context_info_t ci{0, nullptr};
    qz_net_context_t* ctx = qz_net_create_context(&ci);
    ASSERT_NE(ctx, nullptr);
    int port = free_port();
    qz_server_info_t si{};
    si.s32Port = port;
    si.s32MaxFd = 8;
    si.pstProtocols = kProtocols;
    ASSERT_NE(qz_net_create_server(ctx, &si), nullptr);
    ASSERT_NE(recorded_client(ctx, port, 1), nullptr);
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    int c = connect_to(port);
    ASSERT_TRUE(rec.wait(EM_CALLBACK_CLIENT_CONNECT, 1, 2000));
    ASSERT_TRUE(rec.wait(EM_CALLBACK_ESTABLISHED, 2, 2000));
    ASSERT_EQ(qz_net_stop(ctx), 0);
    EXPECT_EQ(qz_net_stop(ctx), 0);
    ASSERT_EQ(qz_net_destroy_context(ctx), 0);
    close(c);
    EXPECT_EQ(open_fds(), before);
    // Two protocols' worth of DESTROY: the host's and the client's.
    EXPECT_EQ(rec.count(EM_CALLBACK_PROTOCOL_DESTROY), 2u);
    EXPECT_EQ(rec.count(EM_CALLBACK_NETSESSION_DESTROY), rec.count(EM_CALLBACK_NETSESSION_CREATE));
    g_rec = nullptr;
}

}  // namespace
