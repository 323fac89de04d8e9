// The transmitter's peer link against scripted receivers over loopback:
// login and its answer, the login gate, framing across reads, the silence
// and channel-switch checks, replies and the receivers' MAC list.
#include "peer_link_fixture.h"

#include "support/log_capture.h"

using namespace peer_test;

namespace {

std::string text(const Bytes& b, size_t off, size_t width) {
    return std::string(reinterpret_cast<const char*>(&b[off]), strnlen(reinterpret_cast<const char*>(&b[off]), width));
}

QZ_U32 le32(const Bytes& b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<QZ_U32>(b[off + 3]) << 24);
}

// 290 bytes are not a login; 291 get the reply built from the owner's record.
TEST_F(PeerLink, LoginReplyFromTheOwnersRecord) {
    auto rx = connect();
    ASSERT_TRUE(rx->login(LoginReq(), 290));
    ASSERT_TRUE(rx->login(LoginReq()));
    PeerMsg reply;
    ASSERT_TRUE(rx->recv_msg(&reply));
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_LOGIN), 1u);  // the short one reached nobody

    const Bytes golden = {0x44, 0x55, 0x01, 0x80, 0x02, 0x00, 0x03, 0x00, 0x21, 0x00};
    EXPECT_EQ(Bytes(reply.header.begin(), reply.header.begin() + 10), golden);
    EXPECT_EQ(Bytes(reply.header.begin() + 12, reply.header.end()), (Bytes{0x23, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes& p = reply.payload;
    ASSERT_EQ(p.size(), 291u);
    EXPECT_EQ(p[0], 0);  // accepted
    EXPECT_EQ(p[1], PRODUCT_M47F);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(text(p, 3, 32), "192.168.218.10");
    EXPECT_EQ(text(p, 35, 16), "TXDEVICEID01234");  // cut so the terminator fits
    EXPECT_EQ(text(p, 67, 8), "7654321");
    EXPECT_EQ(text(p, 75, 32), "ZEZ_7654321");
    EXPECT_EQ(text(p, 107, 32), "40617293");
    EXPECT_EQ(le32(p, 139), 1u);
    EXPECT_EQ(le32(p, 143), 57u);
    EXPECT_EQ(le32(p, 147), 0u);  // the owner's pairing status is not carried
    EXPECT_EQ(text(p, 155, 4), "USA");
    EXPECT_EQ(le32(p, 159), 3u);
    EXPECT_EQ(le32(p, 163 + 8), 44u);
    EXPECT_EQ(Bytes(p.begin() + 259, p.end()), Bytes(32, 0));

    // The owner saw the request's fields in its record.
    auto req = owner.of(EM_NETCOMM_CTRL_LOGIN).at(0).data;
    ASSERT_EQ(req.size(), sizeof(qz_netcomm_logininfo_t));
    EXPECT_EQ(text(req, offsetof(qz_netcomm_logininfo_t, au8DevMac), 16), "AABBCCDDEE01");
    EXPECT_EQ(text(req, offsetof(qz_netcomm_logininfo_t, au8RelMac), 16), "112233445566");
}

// Only an owner that accepts makes the answer "accepted": a refusal, a
// failing owner (also one that filled the record first) and an owner that
// left the record alone all answer "refused", and the receiver stays
// unheard. The request's own 0 never goes back.
TEST_F(PeerLink, OnlyAnAcceptingOwnerLogsAReceiverIn) {
    const struct {
        const char* name;
        LoginAnswer a;
        size_t macLists;  // so far: one per login the owner did not fail
    } rows[] = {{"refused", LoginAnswer::Refuse, 2},
                {"owner failed", LoginAnswer::Fail, 2},
                {"owner silent", LoginAnswer::Silent, 4},
                {"owner failed after filling", LoginAnswer::FailAfterFill, 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        owner.set_login(r.a);
        auto rx = connect();
        Bytes p = login(*rx);
        ASSERT_EQ(p.size(), 291u);
        EXPECT_EQ(p[0], 1);
        rx->set_language(2);
        login(*rx);  // handled in order: the language request came before
        EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE), 0u);
        EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_SEND_MAC_TO_WIFI), r.macLists);
    }
}

// Before an accepted login nothing but the login reaches the owner; after
// it every request does, with its reply where there is one.
TEST_F(PeerLink, OnlyALoggedInReceiverIsHeard) {
    auto send_all = [](FakePeerRx& rx) {
        rx.set_ssid("EvilNet", "evilpass1");
        rx.set_passwd("evilpass2");
        rx.keepalive(-40);
        rx.pair_ack();
        rx.set_language(3);
        rx.get_connectinfo();
    };
    const QZ_NETCOMM_PARAM_T gated[] = {EM_NETCOMM_CTRL_SET_SSID, EM_NETCOMM_CTRL_SET_PASSWD,
                                        EM_NETCOMM_CTRL_KEELALIVE, EM_NETCOMM_CTRL_SET_PAIR_STATUS,
                                        EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE};
    qz::test::LogCapture log("", true);
    owner.set_login(LoginAnswer::Refuse);
    auto rx = connect();
    send_all(*rx);
    EXPECT_EQ(login(*rx)[0], 1);  // in order: everything before it was handled
    send_all(*rx);
    owner.set_login(LoginAnswer::Accept);
    EXPECT_EQ(login(*rx)[0], 1 - 1);
    for (auto t : gated) EXPECT_EQ(owner.count(t), 0u) << t;
    size_t relationReads = owner.count(EM_NETCOMM_CTRL_GET_TXCONNECTINFO);  // the MAC list's

    send_all(*rx);
    std::vector<QZ_U16> replies;
    PeerMsg m;
    for (int i = 0; i < 3 && rx->recv_msg(&m); i++) replies.push_back(m.hdr.u16MsgNo);
    EXPECT_EQ(replies, (std::vector<QZ_U16>{VXR_NET_KEEPALIVE, VXR_NET_SET_LANGUAGE, VXR_NET_GET_TXCONNECTINFO}));
    for (auto t : gated) EXPECT_EQ(owner.count(t), 1u) << t;
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_GET_TXCONNECTINFO), relationReads + 1);

    // What the owner got: texts terminated within their width.
    Bytes ssid = owner.of(EM_NETCOMM_CTRL_SET_SSID).at(0).data;
    ASSERT_EQ(ssid.size(), 64u);
    EXPECT_EQ(text(ssid, 0, 32), "EvilNet");
    EXPECT_EQ(text(ssid, 32, 32), "evilpass1");
    Bytes pwd = owner.of(EM_NETCOMM_CTRL_SET_PASSWD).at(0).data;
    ASSERT_EQ(pwd.size(), 32u);
    EXPECT_EQ(text(pwd, 0, 32), "evilpass2");
    EXPECT_EQ(le32(owner.of(EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE).at(0).data, 0), 3u);
    // Passwords are never logged.
    EXPECT_EQ(log.text().find("evilpass"), std::string::npos);
}

TEST_F(PeerLink, ReceiverAddressIsTheConnectionsNotItsClaim) {
    qz::test::LogCapture log("sys.netcomm");
    auto rx = connect("127.0.0.5");
    LoginReq req;
    req.devIp = "192.168.218.99";
    login(*rx, req);
    Bytes r = owner.of(EM_NETCOMM_CTRL_LOGIN).at(0).data;
    EXPECT_EQ(text(r, offsetof(qz_netcomm_logininfo_t, au8DevIp), 32), "127.0.0.5");
    EXPECT_EQ(log.count("claims address 192.168.218.99"), 1);
}

TEST_F(PeerLink, MessagesAreTakenWholeAcrossReads) {
    auto rx = connect();
    // Two messages in one chunk: both answered, in order.
    Bytes two = FakePeerRx::frame(VXR_NET_LOGIN, FakePeerRx::login_payload(LoginReq()));
    Bytes ka = FakePeerRx::frame(VXR_NET_KEEPALIVE, FakePeerRx::keepalive_payload(-61));
    two.insert(two.end(), ka.begin(), ka.end());
    ASSERT_TRUE(rx->send_raw(two));
    PeerMsg a, b;
    ASSERT_TRUE(rx->recv_msg(&a));
    ASSERT_TRUE(rx->recv_msg(&b));
    EXPECT_EQ(a.hdr.u16MsgNo, VXR_NET_LOGIN);
    EXPECT_EQ(b.hdr.u16MsgNo, VXR_NET_KEEPALIVE);

    // A header, and its payload in a later read.
    ASSERT_TRUE(rx->send_raw(Bytes(ka.begin(), ka.begin() + 32)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(rx->send_raw(Bytes(ka.begin() + 32, ka.end())));
    ASSERT_TRUE(rx->recv_msg(&b));
    EXPECT_EQ(b.hdr.u16MsgNo, VXR_NET_KEEPALIVE);
    EXPECT_EQ(static_cast<QZ_S32>(le32(b.payload, QZ_VXR_KEEPALIVE_SIGNAL_OFFSET)), -61);
}

TEST_F(PeerLink, StreamsThatCanNeverMakeAMessageAreClosed) {
    Bytes badMagic = FakePeerRx::frame(VXR_NET_KEEPALIVE, Bytes(220, 0));
    badMagic[0] = 'X';
    Bytes len2017 = FakePeerRx::frame(99, Bytes(2017, 0));
    Bytes partial = FakePeerRx::frame(99, Bytes(2016, 0));
    partial.resize(2000);
    const struct {
        const char* name;
        Bytes first, second;
    } rows[] = {
        {"length 2017", Bytes(len2017.begin(), len2017.begin() + 40), {}},
        {"bad magic", badMagic, {}},
        {"2049 bytes pending", partial, Bytes(49, 0)},
    };
    size_t logouts = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto rx = connect();
        ASSERT_TRUE(rx->send_raw(r.first));
        if (!r.second.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a read of its own
            rx->send_raw(r.second);
        }
        EXPECT_TRUE(rx->wait_closed(wait_ms(3000)));
        EXPECT_TRUE(owner.wait_count(EM_NETCOMM_CTRL_LOGOUT, ++logouts));
    }
}

// Silence counts on the seam clock; the one-second timer checks it.
TEST_F(PeerLink, SilenceOf6000msClosesAnyMessageKeepsTheLink) {
    auto rx = connect();
    login(*rx);
    qz::test::LogCapture log("sys.netcomm");
    // An unknown number every 3 s keeps the link (9 s after the login).
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(rx->send_msg(99, Bytes(4, 0)));
        ASSERT_TRUE(wait_log(log, "unknown vxr commad", i));
        g_now += 3000;
        ASSERT_TRUE(owner.wait_ticks(1));
        EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_LOGOUT), 0u) << i;
    }
    g_now += 2999;  // 5999 ms since the last message
    ASSERT_TRUE(owner.wait_ticks(1));
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_LOGOUT), 0u);
    g_now += 1;
    EXPECT_TRUE(rx->wait_closed(wait_ms(3000)));
    EXPECT_TRUE(owner.wait_count(EM_NETCOMM_CTRL_LOGOUT, 1));
}

// Before its login nothing counts as heard: a connection sending a message
// of an unknown number every second is closed 5 s after it connected. A
// receiver that logs in is marked established for the session layer.
TEST_F(PeerLink, ALinkNotLoggedInWithin5sIsClosed) {
    auto rx = connect();
    qz::test::LogCapture log("sys.netcomm");
    for (int i = 1; i <= 4; i++) {
        ASSERT_TRUE(rx->send_msg(99, Bytes(4, 0)));
        ASSERT_TRUE(wait_log(log, "unknown vxr commad", i));
        g_now += 1000;
        ASSERT_TRUE(owner.wait_ticks(1));
    }
    ASSERT_TRUE(rx->send_msg(99, Bytes(4, 0)));
    ASSERT_TRUE(wait_log(log, "unknown vxr commad", 5));
    g_now += 999;  // 4999 ms since it connected
    ASSERT_TRUE(owner.wait_ticks(2));
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_LOGOUT), 0u);
    g_now += 1;
    EXPECT_TRUE(rx->wait_closed(wait_ms(3000)));
    EXPECT_TRUE(owner.wait_count(EM_NETCOMM_CTRL_LOGOUT, 1));
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_SET_ESTABLISHED), 0u);

    auto in = connect();
    login(*in);
    auto marks = owner.of(EM_NETCOMM_CTRL_SET_ESTABLISHED);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].data, Bytes{1});
}

TEST_F(PeerLink, SwitchFlagClosesOneOfTwoReceivers) {
    auto a = connect();
    auto b = connect();
    login(*a);
    login(*b);
    qz_tx_set_SwitchChannelFlag(1);
    ASSERT_TRUE(owner.wait_count(EM_NETCOMM_CTRL_LOGOUT, 1));
    ASSERT_TRUE(owner.wait_ticks(1));  // the other's timer ran since
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_LOGOUT), 1u);
    qz_net_session_t* gone = static_cast<qz_net_session_t*>(owner.of(EM_NETCOMM_CTRL_LOGOUT)[0].handle);
    qz_net_session_t* first = static_cast<qz_net_session_t*>(owner.of(EM_NETCOMM_CTRL_LOGIN)[0].handle);
    FakePeerRx& closed = gone == first ? *a : *b;
    FakePeerRx& kept = gone == first ? *b : *a;
    EXPECT_TRUE(closed.wait_closed(wait_ms(3000)));
    EXPECT_TRUE(still_open(kept));
}

TEST_F(PeerLink, KeepAliveReplyRepeatsTheQosAndReservedBytes) {
    auto rx = connect();
    login(*rx);
    Bytes req = FakePeerRx::keepalive_payload(-47);
    for (size_t i = 124; i < 220; i++)
        if (i < 176 || i >= 180) req[i] = static_cast<QZ_U8>(i);
    ASSERT_TRUE(rx->send_msg(VXR_NET_KEEPALIVE, req));
    PeerMsg m;
    ASSERT_TRUE(rx->recv_msg(&m));
    ASSERT_EQ(m.payload.size(), 220u);
    EXPECT_EQ(Bytes(m.payload.begin() + 124, m.payload.end()), Bytes(req.begin() + 124, req.end()));
    EXPECT_EQ(le32(m.payload, 0), 1u);
    EXPECT_EQ(le32(m.payload, 4), 149u);
    EXPECT_EQ(le32(m.payload, 8), 2u);
    EXPECT_EQ(le32(m.payload, 12), 57u);
    EXPECT_EQ(le32(m.payload, 16), 7u);
    EXPECT_EQ(text(m.payload, 20, 4), "US");
    EXPECT_EQ(le32(m.payload, 24), 24u);  // limited to the record's 24 channels
    EXPECT_EQ(le32(m.payload, 28 + 23 * 4), 36u + 4 * 23);
    // The owner got the receiver's signal level.
    Bytes k = owner.of(EM_NETCOMM_CTRL_KEELALIVE).at(0).data;
    qz_netcomm_keepalive_info_t info;
    memcpy(&info, k.data(), sizeof(info));
    EXPECT_EQ(info.stQosInfo.s32WifiSignal, -47);
}

TEST_F(PeerLink, ChannelRequestAppliesThenClosesIgnoringWhatFollows) {
    auto rx = connect();
    login(*rx);
    Bytes chunk = FakePeerRx::frame(VXR_NET_SET_CHANNEL, Bytes{0, 149, 0, 0, 0});
    chunk.resize(32 + 37, 0);
    chunk[12] = 37;
    Bytes lang = FakePeerRx::frame(VXR_NET_SET_LANGUAGE, Bytes(37, 0));
    chunk.insert(chunk.end(), lang.begin(), lang.end());
    ASSERT_TRUE(rx->send_raw(chunk));
    EXPECT_TRUE(rx->wait_closed(wait_ms(3000)));
    ASSERT_TRUE(owner.wait_count(EM_NETCOMM_CTRL_LOGOUT, 1));
    auto ch = owner.of(EM_NETCOMM_CTRL_SET_WIFI_CHANNEL);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(le32(ch[0].data, 0), 149u);
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE), 0u);
}

// After each login the access point learns the paired receivers' ids; with
// one receiver linked only its own entry is marked present.
TEST_F(PeerLink, MacListMarksLinkedReceivers) {
    owner.relation.nMaxConnectCount = 2;
    memcpy(owner.relation.stConnectInfo[0].szDevId, "AABBCCDDEE01", 12);
    memcpy(owner.relation.stConnectInfo[1].szDevId, "AABBCCDDEE02", 12);
    const struct {
        int connected;
        const char* id;
        QZ_U8 status0, status1;
    } rows[] = {{1, "AABBCCDDEE02", 0, 1}, {1, "AABBCCDDEE01", 1, 0}, {2, "AABBCCDDEE01", 1, 1}, {1, "AABBCCDDEE0", 0, 0}};
    size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        owner.set_rx_count(r.connected);
        auto rx = connect();
        LoginReq req;
        req.devId = r.id;
        login(*rx, req);
        auto macs = owner.of(EM_NETCOMM_CTRL_SEND_MAC_TO_WIFI);
        ASSERT_EQ(macs.size(), ++n);
        const Bytes& m = macs.back().data;
        ASSERT_EQ(m.size(), 67u);
        EXPECT_EQ(m[0], 2);  // the relation's maximum
        EXPECT_EQ(m[1], r.status0);
        EXPECT_EQ(text(m, 2, 32), "AABBCCDDEE01");
        EXPECT_EQ(m[34], r.status1);
        EXPECT_EQ(text(m, 35, 32), "AABBCCDDEE02");
    }
}

}  // namespace
