// The receiver's peer-link client on a real session-layer context against a
// scripted transmitter over loopback: login and the keep-alive cadence, a
// refused or unanswered login closed at the first tick, replies arriving in
// pieces, and reconnects that follow the owner's permission.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "support/emulation.h"
#include "support/fake_tx_peer/fake_tx_peer.h"
#include "sys/netcomm/netcomm_rx.h"
#include "util/misc/qz_time.h"

namespace {

using qz::test::Bytes;
using qz::test::FakeTxPeer;

int wait_ms(int ms) { return ms * qz::test::time_scale(); }

struct Owner {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<QZ_NETCOMM_PARAM_T, Bytes>> calls;
    std::atomic<QZ_U8> reconnect{1};

    static int cb(void* h, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len, void* user) {
        auto* o = static_cast<Owner*>(user);
        auto* s = static_cast<qz_net_session_t*>(h);
        switch (type) {
        case EM_NETCOMM_CTRL_WRITE_DATA: return qz_net_session_write(s, data, len) == static_cast<int>(len) ? 0 : -1;
        case EM_NETCOMM_CTRL_SET_TIMER: {
            QZ_S64 ms;
            memcpy(&ms, data, sizeof(ms));
            return qz_net_session_set_timer(s, ms);
        }
        case EM_NETCOMM_CTRL_GET_WIFISTATUS: *static_cast<QZ_U8*>(data) = 2; return 0;
        case EM_NETCOMM_CTRL_GET_RECONNECT: *static_cast<QZ_U8*>(data) = o->reconnect.load(); return 0;
        case EM_NETCOMM_CTRL_GET_WIFI_SIGNAL: {
            QZ_S32 v = -50;
            memcpy(data, &v, 4);
            return 0;
        }
        default: break;
        }
        std::lock_guard<std::mutex> g(o->m);
        const QZ_U8* p = static_cast<const QZ_U8*>(data);
        o->calls.push_back({type, p != nullptr ? Bytes(p, p + len) : Bytes()});
        o->cv.notify_all();
        return 0;
    }
    std::vector<Bytes> of(QZ_NETCOMM_PARAM_T t) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Bytes> out;
        for (auto& c : calls)
            if (c.first == t) out.push_back(c.second);
        return out;
    }
    bool wait(QZ_NETCOMM_PARAM_T t, size_t n, int ms) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(wait_ms(ms)), [&] {
            size_t c = 0;
            for (auto& e : calls) c += e.first == t;
            return c >= n;
        });
    }
};

qz_netinfo_t g_row{};
int glue(qz_net_session_t* s, EM_CALLBACK_EVENT_T ev, void*, QZ_S8* data, QZ_U32 len) {
    return g_row.pfnCallBack(s, static_cast<QZ_U8>(ev), reinterpret_cast<QZ_U8*>(data), len, g_row.pUser);
}
const qz_net_protocol_t kGlue[] = {{"sysmng_net", glue, 0}, {nullptr, nullptr, 0}};

struct PeerRxLive : ::testing::Test {
    Owner owner;
    FakeTxPeer tx;
    qz_net_context_t* ctx = nullptr;

    void SetUp() override {
        qz_vxr_msg_init(EM_MODULE_MANAGER);
        qz_netinfo_t* t = qz_netcomm_init(Owner::cb, &owner);
        ASSERT_NE(t, nullptr);
        while (t->ps8ProtName != nullptr && strcmp(t->ps8ProtName, "rx") != 0) t++;
        ASSERT_NE(t->ps8ProtName, nullptr);
        g_row = *t;
        ASSERT_TRUE(tx.start());
    }
    // The client to the scripted transmitter in place of 192.168.218.10.
    void start_client() {
        qz_create_context_info_t ci{4096, nullptr};
        ctx = qz_net_create_context(&ci);
        ASSERT_NE(ctx, nullptr);
        qz_connect_info_t cc{};
        snprintf(cc.as8Addr, sizeof(cc.as8Addr), "127.0.0.1");
        cc.u16Port = static_cast<QZ_U16>(tx.port());
        cc.u8AuoReconnect = g_row.u8ReConnect;
        cc.pstProtocols = kGlue;
        ASSERT_NE(qz_net_create_client(ctx, &cc), nullptr);
        ASSERT_EQ(qz_net_start(ctx, 0), 0);
    }
    void TearDown() override {
        if (ctx != nullptr) {
            qz_net_stop(ctx);
            qz_net_destroy_context(ctx);
        }
        tx.stop();
        qz_netcomm_uninit();
    }
};

TEST_F(PeerRxLive, LogsInThenKeepsTheLinkAliveEverySecond) {
    const QZ_U64 t0 = qz_gettimeofsystem();
    start_client();
    ASSERT_TRUE(tx.wait_count(VXR_NET_KEEPALIVE, 3, wait_ms(8000)));
    auto login = tx.received(VXR_NET_LOGIN);
    auto ka = tx.received(VXR_NET_KEEPALIVE);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].payload.size(), 291u);
    EXPECT_EQ(tx.count(VXR_NET_SET_LANGUAGE), 1u);
    // First tick 2 s after the connect (the login went out then), then 1 s.
    // Arrivals are noted late on a busy machine, never early: no tick comes
    // before its time counted from before the connect, and none comes much
    // after its time counted from the arrival before it.
    const QZ_U64 slack = static_cast<QZ_U64>(wait_ms(800));
    EXPECT_LE(ka[0].ms - login[0].ms, 2000u + slack);
    for (size_t i = 0; i < ka.size(); i++) {
        EXPECT_GE(ka[i].ms - t0, 1990u + 1000u * i) << i;
        if (i > 0) EXPECT_LE(ka[i].ms - ka[i - 1].ms, 1000u + slack) << i;
    }
    EXPECT_EQ(static_cast<QZ_S32>(qz_vxr_unpack_u32(ka[0].payload.data() + QZ_VXR_KEEPALIVE_SIGNAL_OFFSET)), -50);
    ASSERT_TRUE(owner.wait(EM_NETCOMM_CTRL_KEELALIVE, 2, 3000));
    qz_netcomm_keepalive_info_t k;
    memcpy(&k, owner.of(EM_NETCOMM_CTRL_KEELALIVE)[0].data(), sizeof(k));
    EXPECT_EQ(k.u32Channel, 149u);
    EXPECT_EQ(owner.of(EM_NETCOMM_CTRL_LOGIN).at(0)[0], 0);
}

TEST_F(PeerRxLive, RefusedOrUnansweredLoginIsClosedAtTwoSeconds) {
    qz::test::TxLogin refused;
    refused.suc = 1;
    tx.set_login(refused);
    start_client();
    // Refused first; after the reconnect, not answered at all.
    for (size_t n : {1u, 2u}) {
        SCOPED_TRACE(n == 1 ? "refused" : "no answer");
        ASSERT_TRUE(tx.wait_count(VXR_NET_LOGIN, n, wait_ms(5000)));
        if (n == 2) owner.reconnect = 0;
        QZ_U64 sent = tx.received(VXR_NET_LOGIN).back().ms;
        ASSERT_TRUE(tx.wait_closed(wait_ms(5000)));
        QZ_U64 closedAfter = qz_gettimeofsystem() - sent;
        // The tick counts from the connect, a little before the login
        // arrives here: well past the 1 s keep-alive period is the point.
        EXPECT_GE(closedAfter, 1500u);
        EXPECT_LE(closedAfter, 2000u + static_cast<QZ_U64>(wait_ms(1000)));
        EXPECT_TRUE(owner.wait(EM_NETCOMM_CTRL_CONNECT_FAIL, n, 3000));
        tx.set_silent(true);
    }
    auto logins = owner.of(EM_NETCOMM_CTRL_LOGIN);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0][0], 1) << "the refusal reaches the owner";
}

TEST_F(PeerRxLive, RepliesInPiecesAndReconnectsThatFollowThePermission) {
    tx.set_split(7);
    start_client();
    ASSERT_TRUE(owner.wait(EM_NETCOMM_CTRL_KEELALIVE, 1, 5000));
    ASSERT_EQ(owner.of(EM_NETCOMM_CTRL_LOGIN).size(), 1u);

    tx.drop();
    ASSERT_TRUE(owner.wait(EM_NETCOMM_CTRL_LOGOUT, 1, 3000));
    ASSERT_TRUE(tx.wait_count(VXR_NET_LOGIN, 2, wait_ms(5000))) << "no reconnect while allowed";
    ASSERT_TRUE(owner.wait(EM_NETCOMM_CTRL_LOGIN, 2, 3000));

    // Counted from here: a login whose reply came in pieces slower than
    // the login wait (a busy machine) was closed and tried again while
    // reconnecting was still allowed, as it should be.
    owner.reconnect = 0;
    const int connections = tx.connections();
    const size_t logouts = owner.of(EM_NETCOMM_CTRL_LOGOUT).size();
    tx.drop();
    ASSERT_TRUE(owner.wait(EM_NETCOMM_CTRL_LOGOUT, logouts + 1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(tx.connections(), connections) << "reconnected without permission";
}

}  // namespace
