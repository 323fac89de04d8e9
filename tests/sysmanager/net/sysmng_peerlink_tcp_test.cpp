// Receivers over the transmitter's real peer link (TCP 11114 in a private
// network namespace): the address taken from the connection, another host
// naming a linked receiver, a receiver logging in again on a new connection
// or on its own with both slots taken, a receiver back at its address
// taking its place from a host that named it while it was away, a pairing
// in which a second receiver asks or a host asks first with a receiver's
// id, an entry without a stored address, a wrong stored address that a
// clean pairing rewrites, a connected receiver against addresses no
// pairing stored, the scene-mode switch of the second receiver, a new
// encoder type sent to every receiver, and the stream stopped when a link
// closes.
#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_peer_rx/fake_peer_rx.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sys/uart/qz_uart_service.h"
#include "sysmanager/net/sysmng_rxslot.h"
#include "sysmanager/uart/sysmng_uart_mcu.h"
#include "support/log_capture.h"
#include "sys/pair/qz_pair.h"
#include "util/misc/qz_time.h"

using namespace sysmng_test;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

const char* const kTxId = "A0B1C2D3E4F5";
const char* const kFree = QZ_PARAM_DEF_DEVID;
const char* const kNoAddress = QZ_PARAM_DEF_PEER_IP;  // what the factory file and the PC tool's list leave
const std::string kRx = "AABBCCDDEE01";

// The pairing's clock runs this far ahead: a window's minute runs out when
// a test says so.
std::atomic<QZ_U64> g_pairAhead{0};
QZ_U64 pair_now() { return qz_gettimeofsystem() + g_pairAhead.load(); }

using Entry = std::pair<std::string, std::string>;  // id, address

class PeerLink : public ClockedNetPart {
protected:
    void SetUp() override {
        ClockedNetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        g_pairAhead = 0;
        qz_pair_set_clock(pair_now);
        up();
    }
    void TearDown() override {
        ClockedNetPart::TearDown();
        qz_pair_set_clock(nullptr);
    }
    static void set_entries(const std::vector<Entry>& entries) {
        set_factory("7654321", kTxId);
        auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
        for (size_t i = 0; i < entries.size(); i++) {
            set_text(rel.stConnectInfo[i].szDevId, 32, entries[i].first);
            set_text(rel.stConnectInfo[i].szIpAddr, 16, entries[i].second);
        }
        put_group(EM_CONNECT_RELATION_PARAM_INFO, rel);
    }
    // The running window's minute is over: it ends (as a success when a
    // receiver paired in it) and what it stored holds.
    // The window's start is noted once the owner's report of it is done,
    // which can be after the status reads ING: the clock moves on again
    // until the window has ended.
    static bool window_runs_out() {
        return eventually(
            [] {
                if (pair_status() == PAIR_STATUS_OFF) return true;
                g_pairAhead += QZ_PAIR_LIMIT_MS + 1000;
                return false;
            },
            5000);
    }
    static bool no_receivers() {
        return eventually([] { return qz_sysmngnet_get_rx_conncount() == 0; }, 5000);
    }
    void pair_two() {
        set_factory("7654321", kTxId);
        auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
        set_text(rel.stConnectInfo[0].szDevId, 32, "AABBCCDDEE01");
        set_text(rel.stConnectInfo[1].szDevId, 32, "AABBCCDDEE02");
        put_group(EM_CONNECT_RELATION_PARAM_INFO, rel);
    }
    // Sends the receiver's login on its connection: the reply's status (0
    // accepted), or -1 when none came; the reply's payload in *reply.
    static int login_on(qz::test::FakePeerRx& rx, const std::string& id, Bytes* reply, QZ_U32 pairing = 0) {
        qz::test::LoginReq req;
        req.devIp = "10.9.8.7";  // claimed; the connection's own address counts
        req.devId = id;
        req.relId = pairing != 0 ? QZ_PARAM_DEF_DEVID : kTxId;
        req.pairStatus = pairing;
        EXPECT_TRUE(rx.login(req));
        qz::test::PeerMsg m;
        while (rx.recv_msg(&m, scaled(3000)))
            if (m.hdr.u16MsgNo == VXR_NET_LOGIN) {
                *reply = m.payload;
                return m.payload.empty() ? -1 : static_cast<int>(m.payload[0]);
            }
        return -1;
    }
    // Connects from an address and logs in: the reply's status, -1 for none.
    static int login_from(qz::test::FakePeerRx& rx, const std::string& from, const std::string& id,
                          QZ_U32 pairing = 0) {
        Bytes reply;
        EXPECT_TRUE(rx.connect("127.0.0.1", QZ_NETCOMM_PEER_PORT, from));
        return login_on(rx, id, &reply, pairing);
    }
    static std::vector<Entry> relation() {
        auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
        std::vector<Entry> out;
        for (const auto& e : rel.stConnectInfo) out.emplace_back(qz_wifi_text(e.szDevId), qz_wifi_text(e.szIpAddr));
        return out;
    }
    // A keep-alive answered: the link is held as logged in.
    static bool kept(qz::test::FakePeerRx& rx) {
        if (!rx.keepalive(-40)) return false;
        qz::test::PeerMsg m;
        while (rx.recv_msg(&m, scaled(3000)))
            if (m.hdr.u16MsgNo == VXR_NET_KEEPALIVE) return true;
        return false;
    }
};

}  // namespace

TEST_F(PeerLink, TwoReceiversAndARelogin) {
    pair_two();
    auto dbg = group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO);
    dbg.nLostFrameMode = 1;
    put_group(EM_DEBUG_PARAM_INFO, dbg);
    Bytes reply;
    auto login = [&](qz::test::FakePeerRx& rx, const std::string& from, const std::string& id) {
        EXPECT_TRUE(rx.connect("127.0.0.1", QZ_NETCOMM_PEER_PORT, from));
        return login_on(rx, id, &reply);
    };
    auto add_of = [](const std::string& ip) {
        Bytes b(33, 0);
        b[0] = 1;
        memcpy(b.data() + 1, ip.data(), ip.size());
        return b;
    };
    qz::test::FakePeerRx a1, impostor, a2, b;
    ASSERT_EQ(login(a1, "127.0.0.21", "AABBCCDDEE01"), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 1));
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION)[0].payload, add_of("127.0.0.21"));

    // Another host naming the linked receiver while it is heard from: refused,
    // told nothing, streamed nothing; the receiver keeps its link.
    ASSERT_EQ(login(impostor, "127.0.0.23", "AABBCCDDEE01"), 1);
    ASSERT_EQ(reply.size(), 291u);
    EXPECT_EQ(Bytes(reply.begin() + 75, reply.begin() + 139), Bytes(64, 0)) << "SSID or password given away";
    EXPECT_TRUE(kept(a1));
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION).size(), 1u);
    EXPECT_TRUE(to_engine(VXR_IPC_DEL_UDPSESSION).empty());
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 1);

    // Once the receiver has been silent past the keep-alive limit, a new
    // connection naming it takes over: the engine stops and restarts its
    // stream, to the new address.
    g_ahead = 7000;
    ASSERT_EQ(login(a2, "127.0.0.23", "AABBCCDDEE01"), 0);
    EXPECT_TRUE(a1.wait_closed(scaled(3000)));
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 2));
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION)[1].payload, add_of("127.0.0.23"));
    ASSERT_EQ(to_engine(VXR_IPC_DEL_UDPSESSION).size(), 1u);
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 1);

    ASSERT_EQ(login(b, "127.0.0.22", "AABBCCDDEE02"), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_SWITCH_VIDEOINFO, 1));
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 2);

    // A new encoder type from the front panel reaches both receivers.
    const QZ_U8 h265 = EM_PARAM_H265;
    qz_uart_mng_mcu(TYPE_UART_MCU, SET_VENC_MODE_CMD, &h265, 1);
    for (qz::test::FakePeerRx* rx : {&a2, &b}) {
        qz::test::PeerMsg m;
        bool got = false;
        while (!got && rx->recv_msg(&m, scaled(3000))) got = m.hdr.u16MsgNo == VXR_NET_SET_VIDEOINFO;
        ASSERT_TRUE(got);
        ASSERT_EQ(m.payload.size(), 7u);
        EXPECT_EQ(m.payload[1], EM_PARAM_H265);
    }
    b.close();
    ASSERT_TRUE(engine_got(VXR_IPC_DEL_UDPSESSION, 2));
    Bytes del(32, 0);
    memcpy(del.data(), "127.0.0.22", 10);
    EXPECT_EQ(to_engine(VXR_IPC_DEL_UDPSESSION)[1].payload, del);
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 1);
    // The closed first connection's logout found no slot: no third 82.
    EXPECT_EQ(to_engine(VXR_IPC_DEL_UDPSESSION).size(), 2u);
    EXPECT_EQ(to_engine(VXR_IPC_SWITCH_VIDEOINFO).size(), 2u);  // the second is the encoder type
}


// Both slots taken: a linked receiver that sends its login again on its own
// connection is answered as linked, in its own slot, and its link lasts
// past the deadline that closes connections never logged in.
TEST_F(PeerLink, ALinkedReceiverLogsInAgainWithBothSlotsTaken) {
    pair_two();
    qz::test::FakePeerRx a, b;
    Bytes reply;
    ASSERT_TRUE(a.connect("127.0.0.1", QZ_NETCOMM_PEER_PORT, "127.0.0.24"));
    ASSERT_EQ(login_on(a, "AABBCCDDEE01", &reply), 0);
    ASSERT_TRUE(b.connect("127.0.0.1", QZ_NETCOMM_PEER_PORT, "127.0.0.25"));
    ASSERT_EQ(login_on(b, "AABBCCDDEE02", &reply), 0);
    ASSERT_EQ(qz_sysmngnet_get_rx_conncount(), 2);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 2));

    ASSERT_TRUE(kept(b));
    ASSERT_EQ(login_on(a, "AABBCCDDEE01", &reply), 0);
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[2], 0) << "slot";
    // Past the login deadline of both connections, within their silence.
    g_ahead += 5000;
    EXPECT_TRUE(kept(a));
    EXPECT_TRUE(kept(b));
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 2);
    // Nothing changed for the media engine either.
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION).size(), 2u);
    EXPECT_TRUE(to_engine(VXR_IPC_DEL_UDPSESSION).empty());
}

// A phone's login waiting for a media engine that does not confirm holds
// up no receiver: its keep-alive on the peer link is answered at once, and
// the phone hears its own reply once its time is up.
TEST_F(PeerLink, AReceiverIsServedWhileAPhonesLoginWaits) {
    ASSERT_TRUE(unit_network_local());
    pair_two();
    qz::test::FakePeerRx rx;
    ASSERT_TRUE(rx.connect("127.0.0.1", QZ_NETCOMM_PEER_PORT, "127.0.0.21"));
    Bytes reply;
    ASSERT_EQ(login_on(rx, "AABBCCDDEE01", &reply), 0);
    engine->confirm(false);
    const size_t before = to_engine(VXR_IPC_ADD_RTSPSESSION).size();
    Phone phone(on_air(40), QZ_PHONE_CTRL_PORT);
    ASSERT_TRUE(phone.ok());
    phone.send_login();
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, before + 1));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(kept(rx));
    EXPECT_LT(ms_since(t0), QZ_SYSMNG_RTSP_ACK_MS / 2);
    EXPECT_EQ(phone.reply_byte(VXR_APP_LOGIN, 3 * QZ_SYSMNG_RTSP_ACK_MS), 0);
}

// A receiver that restarts while a host at another address sends its login:
// the host holds the place while the receiver is away, and gives it back
// (its session closed, the stream moved) when the receiver logs in from the
// address its pairing stored. A login from any other address still never
// pushes the linked receiver off.
TEST_F(PeerLink, AReceiverBackAtItsAddressTakesItsPlaceBack) {
    set_entries({{"AABBCCDDEE01", "127.0.0.21"}, {"AABBCCDDEE02", kNoAddress}});
    qz::test::FakePeerRx rx, host;
    ASSERT_EQ(login_from(rx, "127.0.0.21", "AABBCCDDEE01"), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 1));
    rx.close();  // restarts
    ASSERT_TRUE(engine_got(VXR_IPC_DEL_UDPSESSION, 1));
    ASSERT_EQ(login_from(host, "127.0.0.66", "AABBCCDDEE01"), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 2));
    ASSERT_TRUE(kept(host));

    qz::test::FakePeerRx back;
    ASSERT_EQ(login_from(back, "127.0.0.21", "AABBCCDDEE01"), 0);
    EXPECT_TRUE(host.wait_closed(scaled(3000)));
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 3));
    Bytes to(33, 0);
    to[0] = 1;
    memcpy(to.data() + 1, "127.0.0.21", 10);
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION)[2].payload, to);
    Bytes gone(32, 0);
    memcpy(gone.data(), "127.0.0.66", 10);
    ASSERT_TRUE(engine_got(VXR_IPC_DEL_UDPSESSION, 2));
    EXPECT_EQ(to_engine(VXR_IPC_DEL_UDPSESSION)[1].payload, gone);

    // The host again, and from a third address: refused, the receiver kept.
    for (const char* from : {"127.0.0.66", "127.0.0.67"}) {
        qz::test::FakePeerRx again;
        EXPECT_EQ(login_from(again, from, "AABBCCDDEE01"), 1) << from;
        EXPECT_TRUE(kept(back)) << from;
    }
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 1);
    EXPECT_EQ(relation()[0].second, "127.0.0.21");
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION).size(), 3u);
}

// A pairing window in which a second receiver that was not paired asks to
// pair ends as failed: what it stored is taken back (the entry of a paired
// receiver it had taken is as it was), both sessions are closed, and the
// paired receiver keeps its link. Pressed again once the stranger has gone,
// the user's receiver pairs at once. Two strangers store nothing either.
TEST_F(PeerLink, ASecondReceiverAskingMakesThePairingFail) {
    struct Case {
        const char* name;
        std::string user;  // the user's receiver, after the stranger; empty: a second stranger
    } cases[] = {{"a stranger, then the user's receiver", "AABBCCDDEE03"}, {"two strangers", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pair_two();
        auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
        set_text(rel.stConnectInfo[0].szIpAddr, 16, "127.0.0.31");
        set_text(rel.stConnectInfo[1].szIpAddr, 16, "127.0.0.32");  // away: its entry may be taken
        put_group(EM_CONNECT_RELATION_PARAM_INFO, rel);
        const auto before = relation();
        qz::test::FakePeerRx paired, stranger, second;
        ASSERT_EQ(login_from(paired, "127.0.0.31", "AABBCCDDEE01"), 0);

        qz::test::LogCapture log("sys.sysmng_net", true);  // the end's report is a debug line
        ASSERT_TRUE(start_pairing());
        ASSERT_EQ(login_from(stranger, "127.0.0.66", "5A5A5A5A5A01", PAIR_STATUS_ING), 0);
        EXPECT_EQ(relation()[1].first, "5A5A5A5A5A01");
        EXPECT_EQ(pair_status(), PAIR_STATUS_ING) << "a pairing with a receiver in it ended at once";
        const std::string asker = c.user.empty() ? "5A5A5A5A5A02" : c.user;
        ASSERT_EQ(login_from(second, c.user.empty() ? "127.0.0.67" : "127.0.0.22", asker, PAIR_STATUS_ING), 1);
        EXPECT_TRUE(stranger.wait_closed(scaled(3000)));
        EXPECT_TRUE(second.wait_closed(scaled(3000)));
        ASSERT_TRUE(eventually([&] { return log.count("pairing over, status") >= 1; }, 5000));
        EXPECT_EQ(log.count("pairing over, status 3"), 1) << log.text();
        EXPECT_EQ(relation(), before);
        EXPECT_TRUE(kept(paired));
        EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 1);

        if (!c.user.empty()) {
            ASSERT_TRUE(eventually([] { return pair_status() == PAIR_STATUS_OFF; }, 5000));
            ASSERT_TRUE(start_pairing());
            qz::test::FakePeerRx user;
            ASSERT_EQ(login_from(user, "127.0.0.22", c.user, PAIR_STATUS_ING), 0);
            EXPECT_EQ(relation()[1], std::make_pair(c.user, std::string("127.0.0.22")));
            EXPECT_TRUE(kept(user));
            EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 2);
        }
        qz_set_pair_status(PAIR_STATUS_OFF);
        paired.close();
        ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_rx_conncount() == 0; }, 5000));
        ASSERT_TRUE(eventually([] { return pair_status() == PAIR_STATUS_OFF; }, 5000));
    }
}

// A host on the air names a receiver's id and asks to pair in the user's
// window before the receiver does: the receiver asking from its own address
// makes the window fail. Nothing of it is stored and both sessions are
// closed; once the host has gone, one more press pairs the receiver at its
// own address. Out of the factory, and with the receiver paired before
// (away while the host asks).
TEST_F(PeerLink, AHostAskingFirstWithAReceiversIdFailsTheWindow) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    } cases[] = {
        {"factory state", {{kFree, kNoAddress}, {kFree, kNoAddress}}},
        {"paired before", {{kRx, "127.0.0.21"}, {kFree, kNoAddress}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_entries(c.entries);
        const auto before = relation();
        qz::test::LogCapture log("sys.sysmng_net", true);  // the end's report is a debug line
        ASSERT_TRUE(start_pairing());
        qz::test::FakePeerRx host, rx;
        ASSERT_EQ(login_from(host, "127.0.0.81", kRx, PAIR_STATUS_ING), 0);
        EXPECT_EQ(login_from(rx, "127.0.0.21", kRx, PAIR_STATUS_ING), 1);
        EXPECT_TRUE(host.wait_closed(scaled(3000)));
        EXPECT_TRUE(rx.wait_closed(scaled(3000)));
        ASSERT_TRUE(eventually([&] { return log.count("pairing over, status") >= 1; }, 5000));
        EXPECT_EQ(log.count("pairing over, status 3"), 1) << log.text();
        EXPECT_EQ(relation(), before);
        ASSERT_TRUE(no_receivers());

        ASSERT_TRUE(eventually([] { return pair_status() == PAIR_STATUS_OFF; }, 5000));
        ASSERT_TRUE(start_pairing());
        qz::test::FakePeerRx again;
        ASSERT_EQ(login_from(again, "127.0.0.21", kRx, PAIR_STATUS_ING), 0);
        ASSERT_TRUE(window_runs_out());
        // The status reads off before the end is reported.
        EXPECT_TRUE(eventually([&] { return log.count("pairing over, status 2") >= 1; }, 5000));
        EXPECT_EQ(log.count("pairing over, status 2"), 1) << log.text();
        EXPECT_EQ(relation()[0], Entry(kRx, "127.0.0.21"));
        EXPECT_TRUE(kept(again));
        again.close();
        ASSERT_TRUE(no_receivers());
    }
}

// An entry whose address no pairing stored (the PC tool's pairing list
// leaves the factory placeholder): a host that names its id is served first
// come and stores nothing. The receiver's next pairing stores its own
// address, from which it then takes its place back from the host.
TEST_F(PeerLink, AnEntryWithoutAnAddressIsFirstComeUntilThePairing) {
    set_entries({{kRx, kNoAddress}, {kFree, kNoAddress}});
    const auto before = relation();
    qz::test::FakePeerRx host, rx;
    ASSERT_EQ(login_from(host, "127.0.0.81", kRx), 0);
    EXPECT_EQ(relation(), before);
    // First come: the receiver waits for the host's place.
    EXPECT_EQ(login_from(rx, "127.0.0.21", kRx), 1);
    EXPECT_TRUE(kept(host));
    host.close();
    ASSERT_TRUE(no_receivers());

    ASSERT_TRUE(start_pairing());
    qz::test::FakePeerRx paired;
    ASSERT_EQ(login_from(paired, "127.0.0.21", kRx, PAIR_STATUS_ING), 0);
    ASSERT_TRUE(window_runs_out());
    EXPECT_EQ(relation()[0], Entry(kRx, "127.0.0.21"));
    paired.close();  // restarts
    ASSERT_TRUE(no_receivers());
    qz::test::FakePeerRx host2, back;
    ASSERT_EQ(login_from(host2, "127.0.0.81", kRx), 0);
    ASSERT_EQ(login_from(back, "127.0.0.21", kRx), 0);
    EXPECT_TRUE(host2.wait_closed(scaled(3000)));
    EXPECT_TRUE(kept(back));
    EXPECT_EQ(relation()[0], Entry(kRx, "127.0.0.21"));
}

// A receiver's entry holds a wrong address (a host's), from which the host
// takes the receiver's place whenever it likes. A clean pairing from the
// receiver's own address rewrites it; the old address then takes nothing,
// already while the window runs.
TEST_F(PeerLink, ACleanPairingRewritesAWrongAddress) {
    set_entries({{kRx, "127.0.0.81"}, {kFree, kNoAddress}});
    qz::test::FakePeerRx rx, host;
    ASSERT_EQ(login_from(rx, "127.0.0.21", kRx), 0);
    ASSERT_EQ(login_from(host, "127.0.0.81", kRx), 0);
    EXPECT_TRUE(rx.wait_closed(scaled(3000)));
    host.close();
    ASSERT_TRUE(no_receivers());

    ASSERT_TRUE(start_pairing());
    qz::test::FakePeerRx paired;
    ASSERT_EQ(login_from(paired, "127.0.0.21", kRx, PAIR_STATUS_ING), 0);
    EXPECT_EQ(relation()[0], Entry(kRx, "127.0.0.21"));
    qz::test::FakePeerRx during;
    EXPECT_EQ(login_from(during, "127.0.0.81", kRx), 1);
    EXPECT_TRUE(kept(paired));
    ASSERT_TRUE(window_runs_out());
    for (const char* from : {"127.0.0.81", "127.0.0.82"}) {
        qz::test::FakePeerRx h;
        EXPECT_EQ(login_from(h, from, kRx), 1) << from;
        EXPECT_TRUE(kept(paired)) << from;
    }
    EXPECT_EQ(relation()[0], Entry(kRx, "127.0.0.21"));
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 1);
}

// A connected receiver is never pushed off by a login from an address that
// no clean pairing stored: not from the one a host's login outside a
// pairing came from (it held the place while the receiver was away), nor by
// a host asking to pair with the receiver's id in a window, which then
// fails and stores nothing.
TEST_F(PeerLink, AConnectedReceiverStaysAgainstAddressesNoPairingStored) {
    set_entries({{kRx, kNoAddress}, {kFree, kNoAddress}});
    const auto before = relation();
    {
        qz::test::FakePeerRx early;
        ASSERT_EQ(login_from(early, "127.0.0.81", kRx), 0);
    }
    ASSERT_TRUE(no_receivers());
    qz::test::FakePeerRx rx, host;
    ASSERT_EQ(login_from(rx, "127.0.0.21", kRx), 0);
    EXPECT_EQ(login_from(host, "127.0.0.81", kRx), 1);
    EXPECT_TRUE(kept(rx));

    qz::test::LogCapture log("sys.sysmng_net", true);
    ASSERT_TRUE(start_pairing());
    qz::test::FakePeerRx asking;
    EXPECT_EQ(login_from(asking, "127.0.0.81", kRx, PAIR_STATUS_ING), 1);
    EXPECT_TRUE(asking.wait_closed(scaled(3000)));
    ASSERT_TRUE(eventually([&] { return log.count("pairing over, status") >= 1; }, 5000));
    EXPECT_EQ(log.count("pairing over, status 3"), 1) << log.text();
    EXPECT_TRUE(kept(rx));
    EXPECT_EQ(relation(), before);
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 1);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 2));
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION).size(), 2u);
}
