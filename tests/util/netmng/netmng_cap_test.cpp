// A listener at its session cap: which session gives way to a newcomer, and
// which newcomer is reset. Peers connect from loopback addresses of their
// own (127.0.0.x), as phones from their own addresses.
#include "netmng_fixture.h"
// The flooding hosts of the unit's capped listeners.
#include "sysmanager/net/squatters.h"

namespace {

using namespace netmng_test;

constexpr int kCap = 4;

// Blocking peer bound to a loopback address, with a receive time-out.
int connect_from(const char* from, int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int ms = 3000 * qz::test::time_scale();
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(port));
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&d), sizeof(d)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The request comes back: the session is served.
bool served(int fd, const std::string& req) {
    return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
           read_n(fd, req.size()) == req;
}

// The unit closed or reset the connection (as against nothing heard).
bool dropped(int fd) {
    send(fd, "x", 1, MSG_NOSIGNAL);
    char b;
    ssize_t n = recv(fd, &b, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class Cap : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        // An echo protocol; "login" marks the session established first.
        rec.onReceive = [](qz_net_session_t* s, const char* data, QZ_U32 len) {
            if (std::string(data, len) == "login") qz_net_session_set_established(s, 1);
            qz_net_session_write(s, data, len);
            return 0;
        };
    }
    int capped_server() {
        const int port = free_port();
        qz_server_info_t si{};
        si.s32Port = port;
        si.s32MaxFd = 64;
        si.s32MaxSessions = kCap;
        si.pstProtocols = kProtocols;
        return qz_net_create_server(ctx, &si) != nullptr ? port : -1;
    }
};

const char* const X = "127.0.0.11";
const char* const Y = "127.0.0.12";
const char* const Z = "127.0.0.13";
const char* const W = "127.0.0.14";
const char* const V = "127.0.0.15";

struct Held {
    const char* from;
    bool established;
};

TEST_F(Cap, ANewcomerTakesTheOldestPlaceOfTheAddressHoldingMost) {
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    struct Case {
        const char* name;
        std::vector<Held> held;  // oldest first
        const char* newcomer;
        int givesWay;  // index into held; -1: the newcomer is reset
    } cases[] = {
        {"the address holding most gives its oldest", {{X, false}, {Y, false}, {X, false}, {X, false}}, Z, 0},
        {"of addresses holding as many, the oldest", {{Y, false}, {X, false}, {X, false}, {Y, false}}, Z, 0},
        {"one place per address: the oldest", {{X, false}, {Y, false}, {Z, false}, {W, false}}, V, 0},
        {"established sessions never give way", {{X, true}, {X, true}, {X, true}, {Y, false}}, Z, 3},
        // As a receiver that restarts while its old link lingers.
        {"an established session is not held against its address", {{X, true}, {Y, false}, {Z, false}, {W, false}}, X, 1},
        {"the newcomer's own address holds the most", {{X, false}, {X, false}, {X, false}, {Y, false}}, X, -1},
        {"no address holds more than the newcomer's", {{X, false}, {X, false}, {Y, false}, {Y, false}}, Y, -1},
        {"every session established", {{X, true}, {Y, true}, {Z, true}, {W, true}}, V, -1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const int port = capped_server();
        ASSERT_GT(port, 0);
        std::vector<int> held;
        for (const Held& h : tc.held) {
            held.push_back(connect_from(h.from, port));
            ASSERT_GE(held.back(), 0);
            // Answered: placed, in this order, and marked when asked.
            ASSERT_TRUE(served(held.back(), h.established ? "login" : "hello"));
        }
        const size_t closedBefore = rec.count(EM_CALLBACK_CLOSED);
        int fresh = connect_from(tc.newcomer, port);
        ASSERT_GE(fresh, 0);
        if (tc.givesWay < 0) {
            EXPECT_TRUE(dropped(fresh)) << "the newcomer was served";
        } else {
            EXPECT_TRUE(served(fresh, "ping")) << "the newcomer was not served";
            // The protocol hears of the session that gave way at once.
            EXPECT_EQ(rec.count(EM_CALLBACK_CLOSED), closedBefore + 1);
        }
        for (size_t i = 0; i < held.size(); i++) {
            SCOPED_TRACE(i);
            if (static_cast<int>(i) == tc.givesWay)
                EXPECT_TRUE(dropped(held[i]));
            else
                EXPECT_TRUE(served(held[i], "still"));
        }
        close(fresh);
        for (int fd : held) close(fd);
        // Every session of this case heard closed before the next counts
        // (a reset newcomer never had one).
        const size_t sessions = held.size() + (tc.givesWay >= 0 ? 1 : 0);
        EXPECT_TRUE(rec.wait(EM_CALLBACK_CLOSED, closedBefore + sessions, 2000));
    }
}

// The mark is taken back: a session no longer established gives way again.
TEST_F(Cap, ASessionNoLongerEstablishedGivesWayAgain) {
    rec.onReceive = [](qz_net_session_t* s, const char* data, QZ_U32 len) {
        const std::string req(data, len);
        if (req == "login" || req == "logout") qz_net_session_set_established(s, req == "login");
        qz_net_session_write(s, data, len);
        return 0;
    };
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    const int port = capped_server();
    ASSERT_GT(port, 0);
    std::vector<int> held;
    for (int i = 0; i < kCap; i++) {
        held.push_back(connect_from(X, port));
        ASSERT_TRUE(served(held.back(), "login"));
    }
    int refused = connect_from(Y, port);
    EXPECT_TRUE(dropped(refused));
    close(refused);
    ASSERT_TRUE(served(held[2], "logout"));
    int fresh = connect_from(Y, port);
    EXPECT_TRUE(served(fresh, "ping"));
    EXPECT_TRUE(dropped(held[2]));
    close(fresh);
    for (int fd : held) close(fd);
    EXPECT_EQ(qz_net_session_set_established(nullptr, 1), EM_BAD_PARAM);
}

// Hosts on a dozen addresses each keep one connection to a full listener and
// connect again at once whenever theirs is made to give way: a newcomer
// takes a place every moment. A client of ours (from its own context, as
// another unit) still logs in: its login goes out the moment its connection
// is up, before newer connections can push it off the listener.
TEST_F(Cap, ClientLogsInAtAListenerFloodedByReconnectingHosts) {
    static std::atomic<int> answered{0};
    answered = 0;
    rec.onReceive = [](qz_net_session_t* s, const char* data, QZ_U32 len) {
        const bool login = std::string(data, len) == "login";
        if (qz_net_session_get_client(s) != nullptr) {
            answered += login;
            return 0;
        }
        if (login) qz_net_session_set_established(s, 1);
        qz_net_session_write(s, data, len);
        return 0;
    };
    rec.onConnect = [](qz_net_session_t* s) { qz_net_session_write(s, "login", 5); };
    ASSERT_EQ(qz_net_start(ctx, 0), 0);
    const int port = capped_server();
    ASSERT_GT(port, 0);
    sysmng_test::Squatters::Options o;
    for (int i = 0; i < 12; i++) o.from.push_back("127.0.0." + std::to_string(100 + i));
    o.port = port;
    sysmng_test::Squatters flood(o);
    ASSERT_TRUE(qz::test::wait_patiently([&] { return flood.ended() >= 50; }, std::chrono::seconds(10)))
        << "no flood: " << flood.connects() << " connections";

    qz_create_context_info_t ci{0, nullptr};
    qz_net_context_t* other = qz_net_create_context(&ci);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(recorded_client(other, port, 1), nullptr);
    ASSERT_EQ(qz_net_start(other, 0), 0);
    EXPECT_TRUE(qz::test::wait_patiently([] { return answered.load() > 0; }, std::chrono::seconds(10)))
        << flood.ended() << " connections made to give way meanwhile";
    RecordProperty("flood_connects", static_cast<int>(flood.connects()));
    qz_net_stop(other);
    EXPECT_EQ(qz_net_destroy_context(other), 0);
    flood.stop();
}

}  // namespace
