// The transmitter's capped peer-link listener (TCP 11114) against hosts that
// hold its places: connections that send a message of an unknown number
// every second and never log in, and a flood of new connections from
// several addresses. A receiver that restarts logs in each time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/fake_peer_rx/fake_peer_rx.h"
#include "sysmanager/net/squatters.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_rxslot.h"
#include "util/misc/qz_time.h"

using namespace sysmng_test;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

const char* const kTxId = "A0B1C2D3E4F5";
const char* const kRxId = "AABBCCDDEE01";
constexpr int kTries = 10;

class PeerCaps : public ClockedNetPart {
protected:
    void SetUp() override {
        ClockedNetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        set_factory("7654321", kTxId);
        auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
        set_text(rel.stConnectInfo[0].szDevId, 32, kRxId);
        put_group(EM_CONNECT_RELATION_PARAM_INFO, rel);
        up();
    }
    // One try: the paired receiver, restarted, logs in within 5 s; then it
    // goes away and its slot is freed before the next try.
    bool login_try() {
        const auto t0 = std::chrono::steady_clock::now();
        bool in = false;
        {
            qz::test::FakePeerRx rx;
            qz::test::LoginReq req;
            req.devId = kRxId;
            req.relId = kTxId;
            if (rx.connect("127.0.0.1", QZ_NETCOMM_PEER_PORT, "127.0.0.70") && rx.login(req)) {
                qz::test::PeerMsg m;
                while (rx.recv_msg(&m, scaled(5000)))
                    if (m.hdr.u16MsgNo == VXR_NET_LOGIN) {
                        in = !m.payload.empty() && m.payload[0] == 0;
                        break;
                    }
            }
            in = in && std::chrono::steady_clock::now() - t0 <= std::chrono::milliseconds(scaled(5000));
        }
        EXPECT_TRUE(eventually([] { return qz_sysmngnet_get_rx_conncount() == 0; }, 5000));
        return in;
    }
    int tries() {
        int in = 0;
        for (int i = 0; i < kTries; i++) in += login_try();
        return in;
    }
};

Squatters::Options holders(const std::vector<std::string>& from, int perAddress) {
    Squatters::Options o;
    o.from = from;
    o.perAddress = perAddress;
    o.port = QZ_NETCOMM_PEER_PORT;
    return o;
}

bool held(const Squatters& s, int places) {
    return eventually([&] { return s.open() >= places; }, 5000);
}

// Four connections sending a message of an unknown number every second:
// nothing but a login counts before it, so each is closed 5 s after it
// connected; while they stand, the receiver logs in anyway.
TEST_F(PeerCaps, ReceiverLogsInPastConnectionsThatNeverLogIn) {
    auto o = holders({"127.0.0.60"}, QZ_SYSMNG_PEER_SESSIONS_MAX);
    o.trickle = qz::test::FakePeerRx::frame(0x7777, {1, 2, 3});
    Squatters sq(o);
    ASSERT_TRUE(held(sq, QZ_SYSMNG_PEER_SESSIONS_MAX));
    const int in = tries();
    EXPECT_GE(in, kTries * 9 / 10);
    RecordProperty("logins_of_10", in);

    ASSERT_TRUE(held(sq, QZ_SYSMNG_PEER_SESSIONS_MAX));
    const long ended = sq.ended();
    for (int i = 0; i < 6; i++) {
        g_ahead += 1000;
        sq.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(eventually([&] { return sq.ended() >= ended + QZ_SYSMNG_PEER_SESSIONS_MAX; }, 5000))
        << sq.ended() - ended << " of the connections closed";
}

TEST_F(PeerCaps, ReceiverLogsInThroughAFloodFromSeveralAddresses) {
    Squatters hold(holders({"127.0.0.61", "127.0.0.62", "127.0.0.63"}, 3));
    auto o = holders({"127.0.0.64", "127.0.0.65"}, 2);
    o.hold = false;
    Squatters churn(o);
    ASSERT_TRUE(held(hold, QZ_SYSMNG_PEER_SESSIONS_MAX - 1));
    // The flood is on: connections refused or made to give way, and new
    // ones made again at once.
    ASSERT_TRUE(eventually([&] { return hold.ended() >= 20 && churn.connects() >= 20; }, 10000)) << "no flood";
    const int in = tries();
    EXPECT_GE(in, kTries * 9 / 10);
    RecordProperty("logins_of_10", in);
    RecordProperty("flood_connects", static_cast<int>(churn.connects() + hold.connects()));
}

}  // namespace
