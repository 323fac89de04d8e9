// The receiver's side of the peer link driven event by event, as the
// session layer would, against a recording owner: the login and keep-alive
// requests byte for byte, the reader across and within chunks, the gates of
// the link state, the transmitter's pushed settings, and the ticks that end
// the link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "sys/netcomm/netcomm_peer.h"
#include "sys/netcomm/netcomm_rx.h"
#include "util/vxr/qz_vxr_stream.h"

namespace {

using Bytes = std::vector<QZ_U8>;

// The clock in milliseconds that the link reads through fake_now. A test moves it by hand, so
// silence limits are met to the millisecond without sleeping. A plain variable is enough here
// because the tests call the link's callback directly on their own thread.
QZ_U64 g_now = 100000;
QZ_U64 fake_now() { return g_now; }

// One control request with a copy of its bytes taken on entry. For a GET request that is what the
// caller passed in, not the answer written afterwards.
struct Call {
    QZ_NETCOMM_PARAM_T type;
    Bytes data;
};

// Stands in for the link manager: notes each request, then answers from the fields a test sets
// beforehand. It needs no lock because requests arrive inside the test's own calls. The session
// handle is ignored, so the fixture can pass a made-up one.
struct Owner {
    std::vector<Call> calls;
    // The result of each frame write. With -1 the write fails for the link, yet the frame is still
    // recorded, because recording comes before the answer.
    int writeResult = 0;
    QZ_U8 wifi = 2;
    QZ_U8 reconnect = 1;
    QZ_S32 signal = -45;
    static int cb(void*, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len, void* user) {
        auto* o = static_cast<Owner*>(user);
        const QZ_U8* p = static_cast<const QZ_U8*>(data);
        // The copy must come before the switch, since several cases overwrite the caller's buffer.
        // A null pointer is recorded as empty bytes whatever the length says.
        o->calls.push_back({type, p != nullptr ? Bytes(p, p + len) : Bytes()});
        switch (type) {
        case EM_NETCOMM_CTRL_WRITE_DATA: return o->writeResult;
        case EM_NETCOMM_CTRL_GET_WIFISTATUS: *static_cast<QZ_U8*>(data) = o->wifi; return 0;
        case EM_NETCOMM_CTRL_GET_RECONNECT: *static_cast<QZ_U8*>(data) = o->reconnect; return 0;
        case EM_NETCOMM_CTRL_GET_WIFI_SIGNAL: memcpy(data, &o->signal, 4); return 0;
        // The value 2 comes back in the language request, where the accepted-login test reads it
        // at payload offset 1.
        case EM_NETCOMM_CTRL_GET_DEFAULT_LANGUAGE: {
            QZ_U32 lang = 2;
            memcpy(data, &lang, 4);
            return 0;
        }
        // Fills the fields the login request is built from; what is not set here stays as the
        // caller passed it. Some values are present just to show that they do not reach the wire.
        case EM_NETCOMM_CTRL_GET_LOGIN_PARAM: {
            auto* r = static_cast<qz_netcomm_logininfo_t*>(data);
            r->u8DevType = PRODUCT_M47F;
            memcpy(r->au8DevIp, "192.168.218.20", 14);
            memset(r->au8DevMac, 'A', sizeof(r->au8DevMac));  // fills its field: cut to 15
            memcpy(r->au8RelMac, "112233445566", 12);
            r->u32RxPairStatus = 2;
            r->u8Channel = 149;  // not carried
            // Like the channel, this is missing from the bytes the login request test expects, so
            // a request that began to carry it would fail there.
            r->u32HdmiStatus = 1;
            return 0;
        }
        default: return 0;
        }
    }
    // Returns copies in order of arrival, so a result stays valid after the test clears the record
    // or triggers more requests.
    std::vector<Call> of(QZ_NETCOMM_PARAM_T t) const {
        std::vector<Call> out;
        for (auto& c : calls)
            if (c.type == t) out.push_back(c);
        return out;
    }
    size_t count(QZ_NETCOMM_PARAM_T t) const { return of(t).size(); }
    // Written frames by message number.
    std::vector<Bytes> sent(QZ_U16 no) const {
        std::vector<Bytes> out;
        // The frame header is 32 bytes with the message number at offset 8, low byte first. Just
        // that low byte is compared, so a number above 255 would never match. Shorter writes are
        // skipped, which also keeps the index and the cut in range.
        for (auto& c : of(EM_NETCOMM_CTRL_WRITE_DATA))
            if (c.data.size() >= 32 && c.data[8] == no) out.emplace_back(c.data.begin() + 32, c.data.end());
        return out;
    }
    std::vector<QZ_S64> timers() const {
        std::vector<QZ_S64> out;
        for (auto& c : of(EM_NETCOMM_CTRL_SET_TIMER)) {
            QZ_S64 v;
            // The recorded request is a plain byte vector, so the 8-byte interval is copied out
            // rather than read through a cast pointer.
            memcpy(&v, c.data.data(), 8);
            out.push_back(v);
        }
        return out;
    }
};

// Builds a whole message as the transmitter would send it: header first, payload behind it. The
// length passed to the packers counts both parts and is cut to 16 bits, so header and payload
// together must stay below 65536 bytes.
Bytes frame(QZ_U16 no, const Bytes& payload) {
    Bytes b(QZ_VXR_HDR_LEN + payload.size());
    qz_vxr_msg_pack_hdr(b.data(), static_cast<QZ_U16>(b.size()), EM_MODULE_BULT, 0, no, nullptr);
    qz_vxr_msg_pack_data(b.data(), static_cast<QZ_U16>(b.size()), payload.data(), static_cast<QZ_U16>(payload.size()));
    return b;
}

// The first argument is taken by value and extended, so callers can join messages in nested calls
// without changing the originals.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A login reply, where suc 0 accepts and 1 refuses. Several fields are deliberately overfull so
// the tests can see them cut: 16 bytes of 'T' arrive as 15 plus a terminator, 8 of '7' as 7,
// "USAX" as "USA", and a channel count of 30 as 24.
Bytes login_reply(QZ_U8 suc) {
    qz_vxr_logininfo_t r{};
    r.u8Suc = suc;
    r.u8DevType = PRODUCT_M47F;
    r.u8DevNum = 1;
    qz_wifi_set_text(r.au8DevIp, "192.168.218.10");
    memset(r.au8DevMac, 'T', sizeof(r.au8DevMac));  // no terminator on the wire
    memset(r.au8TxSn, '7', sizeof(r.au8TxSn));
    qz_wifi_set_text(r.as8Ssid, "ZEZ_7654321");
    qz_wifi_set_text(r.as8Pwd, "40617293");
    r.u32HdmiStatus = 1;
    r.u32ViMode = 57;
    r.u32RxPairStatus = 9;
    memcpy(r.stChnlList.as8Country, "USAX", 4);
    r.stChnlList.s32ChannelNum = 30;  // more than the record holds
    for (int i = 0; i < 24; i++) r.stChnlList.as32Channellist[i] = 36 + 4 * i;
    Bytes b(sizeof(r));
    qz_vxr_logininfo_pack(&r, b.data(), static_cast<QZ_U32>(b.size()));
    return frame(VXR_NET_LOGIN, b);
}

// The channel is the caller's mark: tests that send several replies read it back from the owner's
// record to tell which one arrived, and in what order.
Bytes keepalive_reply(QZ_U32 channel) {
    qz_vxr_keepalive_info_t r{};
    r.u32HdmiStatus = 1;
    r.u32Channel = channel;
    r.u32SceneMode = 2;
    r.u32VideoMode = 57;
    r.u32Mcs = 7;
    memcpy(r.stChnlList.as8Country, "US", 2);
    r.stChnlList.s32ChannelNum = 2;
    r.stChnlList.as32Channellist[0] = 149;
    r.stChnlList.as32Channellist[1] = 153;
    // Set to a value other than zero so that a test can show the owner's record does not take it
    // over.
    r.stQosInfo.s32WifiSignal = -45;
    Bytes b(sizeof(r));
    qz_vxr_keepalive_info_pack(&r, b.data(), static_cast<QZ_U32>(b.size()));
    return frame(VXR_NET_KEEPALIVE, b);
}

// Packs a record little-endian into a buffer of the record's own size. The record type is deduced
// from both arguments, so a record paired with another type's pack function does not compile.
template <class T>
Bytes le(const T& rec, int (*pack)(const T*, QZ_U8*, QZ_U32, qz_wifi_order_t)) {
    Bytes b(sizeof(T));
    pack(&rec, b.data(), static_cast<QZ_U32>(b.size()), QZ_WIFI_ORDER_LE);
    return b;
}

Bytes ssid_msg(const char* ssid, const char* pwd) {
    qz_vxr_apssid_info_t r{};
    qz_wifi_set_text(r.as8Ssid, ssid);
    qz_wifi_set_text(r.as8Pwd, pwd);
    return frame(VXR_NET_SET_SSID, le(r, qz_vxr_apssid_info_pack));
}

Bytes passwd_msg(const char* pwd) {
    qz_vxr_ap_passwd_t r{};
    qz_wifi_set_text(r.au8Passwd, pwd);
    return frame(VXR_NET_SET_PASSWD, le(r, qz_vxr_ap_passwd_pack));
}

// The 37-byte payload shared by the single-value messages: byte 0 is the result, the value sits
// little-endian at offsets 1 to 4, and the rest is zero. Scene mode 3 therefore gives 0, 3, 0, 0,
// 0 and then zeros.
Bytes value_msg(QZ_U16 no, QZ_U32 v) {
    Bytes b(37, 0);
    qz_vxr_pack_u32(b.data() + 1, v);
    return frame(no, b);
}

// Copies at most 16 characters per address, so a 16-character text fills its field and leaves no
// terminator. The len argument resizes the packed payload afterwards; 179 yields a message one
// byte short of the accepted 180.
Bytes connectinfo_msg(const char* ip1, const char* ip2, size_t len = 180) {
    qz_vxr_connect_relation_t r{};
    memcpy(r.stConnectInfo[0].szIpAddr, ip1, strnlen(ip1, 16));
    memcpy(r.stConnectInfo[1].szIpAddr, ip2, strnlen(ip2, 16));
    Bytes b(sizeof(r));
    qz_vxr_connect_relation_pack(&r, b.data(), static_cast<QZ_U32>(b.size()));
    b.resize(len);
    return frame(VXR_NET_GET_TXCONNECTINFO, b);
}

// The search for the terminator stops at the field's width, so a field filled to its end cannot
// run on into the next one.
std::string text(const Bytes& b, size_t off, size_t width) {
    return std::string(reinterpret_cast<const char*>(&b[off]), strnlen(reinterpret_cast<const char*>(&b[off]), width));
}

QZ_U32 u32at(const Bytes& b, size_t off) { return qz_vxr_unpack_u32(b.data() + off); }

// A made-up handle that is passed along but not used as a session, since the owner ignores it. It
// must not be null, because the channel request refuses a null session.
qz_net_session_t* const H = reinterpret_cast<qz_net_session_t*>(0x1000);

// Drives the receiver's callback directly, with no sockets or threads. Each test gets a fresh
// owner, the clock back at 100000 and a newly initialised module; teardown shuts the module down
// and then removes the fake clock.
struct PeerRx : ::testing::Test {
    Owner owner;
    qz_netinfo_t* table = nullptr;
    void SetUp() override {
        g_now = 100000;
        qz_netcomm_set_clock(fake_now);
        qz_vxr_msg_init(EM_MODULE_MANAGER);
        table = qz_netcomm_init(Owner::cb, &owner);
        ASSERT_NE(table, nullptr);
        // Drops whatever initialisation may have asked for, so counts in the tests start from
        // zero.
        owner.calls.clear();
    }
    void TearDown() override {
        qz_netcomm_uninit();
        qz_netcomm_set_clock(nullptr);
    }
    // Delivers one session event and returns the callback's result: 0 keeps the link, -1 ends it.
    // Empty data goes in as a null pointer with length 0, so an event that needs an answer buffer
    // must call the callback itself.
    int ev(QZ_U8 type, Bytes data = {}) {
        return qz_netrx_callback(H, type, data.empty() ? nullptr : data.data(), static_cast<QZ_U32>(data.size()),
                                 qz_netcomm_get_ctrl());
    }
    int recv(const Bytes& b) { return ev(EM_NETINFO_RECEIVE, b); }
    int state() { return qz_netrx_state().login_status; }
    // Connected and logged in; the owner's record starts empty after it.
    void login() {
        ASSERT_EQ(ev(EM_NETINFO_CLIENT_CONNECT), 0);
        ASSERT_EQ(recv(login_reply(0)), 0);
        ASSERT_EQ(state(), CONNECTED);
        owner.calls.clear();
    }
};

TEST_F(PeerRx, ClientRowAndTheLoginRequestByteForByte) {
    const qz_netinfo_t* row = table;
    while (row->ps8ProtName != nullptr && strcmp(row->ps8ProtName, "rx") != 0) row++;
    ASSERT_NE(row->ps8ProtName, nullptr);
    EXPECT_STREQ(row->as8Addr, "192.168.218.10");
    EXPECT_EQ(row->u16DstPort, 11114);
    EXPECT_EQ(row->u8Listener, 0);
    EXPECT_EQ(row->u8ReConnect, 0);
    EXPECT_EQ(row->pfnCallBack, qz_netrx_callback);

    EXPECT_EQ(ev(EM_NETINFO_CLIENT_CONNECT), 0);
    // One timer of 2000 ms is armed at connect. It bounds the wait for the login reply; the 1000
    // ms rhythm starts with the first tick.
    EXPECT_EQ(owner.timers(), (std::vector<QZ_S64>{2000}));
    auto w = owner.of(EM_NETCOMM_CTRL_WRITE_DATA);
    ASSERT_EQ(w.size(), 1u);
    const Bytes& f = w[0].data;
    ASSERT_EQ(f.size(), 32u + 291u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 10), (Bytes{0x44, 0x55, 0x01, 0x80, 0x02, 0x00, 0x03, 0x00, 0x21, 0x00}));
    // The payload length is stored low byte first: 0x0123 is 256 + 35 = 291.
    EXPECT_EQ(f[12], 0x23);  // 291
    EXPECT_EQ(f[13], 0x01);
    // Starting from zeros makes the comparison cover unset fields too. The 16 'A's the owner
    // supplied become 15 at offsets 35 to 49, and offset 50 stays zero as the terminator.
    Bytes want(291, 0);
    want[1] = PRODUCT_M47F;
    memcpy(&want[3], "192.168.218.20", 14);
    memset(&want[35], 'A', 15);
    memcpy(&want[51], "112233445566", 12);
    want[147] = 2;
    EXPECT_EQ(Bytes(f.begin() + 32, f.end()), want);
    EXPECT_EQ(state(), ESTABLISH);
}

TEST_F(PeerRx, AcceptedLoginThenKeepAliveTicks) {
    ASSERT_EQ(ev(EM_NETINFO_CLIENT_CONNECT), 0);
    ASSERT_EQ(recv(login_reply(0)), 0);
    EXPECT_EQ(state(), CONNECTED);
    auto l = owner.of(EM_NETCOMM_CTRL_LOGIN);
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(l[0].data.size(), sizeof(qz_netcomm_logininfo_t));
    qz_netcomm_logininfo_t r;
    memcpy(&r, l[0].data.data(), sizeof(r));
    EXPECT_EQ(r.u8Suc, 0);
    EXPECT_EQ(r.u8DevNum, 1);
    EXPECT_EQ(text(l[0].data, offsetof(qz_netcomm_logininfo_t, au8DevIp), 32), "192.168.218.10");
    EXPECT_EQ(text(l[0].data, offsetof(qz_netcomm_logininfo_t, au8DevMac), 16), std::string(15, 'T'));
    EXPECT_EQ(text(l[0].data, offsetof(qz_netcomm_logininfo_t, au8TxSn), 8), std::string(7, '7'));
    EXPECT_STREQ(reinterpret_cast<char*>(r.stApInfo.au8Ssid), "ZEZ_7654321");
    EXPECT_STREQ(reinterpret_cast<char*>(r.stApInfo.au8Passwd), "40617293");
    EXPECT_STREQ(reinterpret_cast<char*>(r.stChnlList.au8Country), "USA");
    EXPECT_EQ(r.stChnlList.u32ChannelNum, 24u);
    // Index 23 is the last entry the record holds: 36 + 4 * 23 = 128.
    EXPECT_EQ(r.stChnlList.au32ChannelList[23], 36u + 92u);
    EXPECT_EQ(r.u32HdmiStatus, 1u);
    EXPECT_EQ(r.u32ViMode, 57u);
    EXPECT_EQ(r.u8Channel, 0);
    // The reply carried 9 here, so zero shows that the pair status is not handed on to the owner.
    EXPECT_EQ(r.u32RxPairStatus, 0u);
    // The language request follows the login.
    auto lang = owner.sent(VXR_NET_SET_LANGUAGE);
    ASSERT_EQ(lang.size(), 1u);
    EXPECT_EQ(lang[0].size(), 37u);
    EXPECT_EQ(u32at(lang[0], 1), 2u);

    owner.calls.clear();
    g_now += 1000;
    EXPECT_EQ(ev(EM_NETINFO_TIMER), 0);
    EXPECT_EQ(owner.timers(), (std::vector<QZ_S64>{1000}));
    auto ka = owner.sent(VXR_NET_KEEPALIVE);
    ASSERT_EQ(ka.size(), 1u);
    // Apart from the signal, the request is all zeros. The signal goes out as a signed value in 32
    // bits, so -45 is stored as 0xFFFFFFD3.
    Bytes want(220, 0);
    qz_vxr_pack_u32(&want[176], static_cast<QZ_U32>(-45));
    EXPECT_EQ(ka[0], want);
}

TEST_F(PeerRx, RepliesJoinedCutAndLongerThanTheBuffer) {
    ASSERT_EQ(ev(EM_NETINFO_CLIENT_CONNECT), 0);
    // A login reply and a keep-alive reply in one chunk: both, in order.
    ASSERT_EQ(recv(cat(login_reply(0), keepalive_reply(149))), 0);
    ASSERT_EQ(owner.calls.size() > 0, true);
    std::vector<QZ_NETCOMM_PARAM_T> order;
    for (auto& c : owner.calls)
        if (c.type == EM_NETCOMM_CTRL_LOGIN || c.type == EM_NETCOMM_CTRL_KEELALIVE) order.push_back(c.type);
    EXPECT_EQ(order, (std::vector<QZ_NETCOMM_PARAM_T>{EM_NETCOMM_CTRL_LOGIN, EM_NETCOMM_CTRL_KEELALIVE}));
    qz_netcomm_keepalive_info_t k;
    auto ka = owner.of(EM_NETCOMM_CTRL_KEELALIVE);
    ASSERT_EQ(ka.at(0).data.size(), sizeof(k));
    memcpy(&k, ka[0].data.data(), sizeof(k));
    EXPECT_EQ(k.u32Channel, 149u);
    EXPECT_EQ(k.u32SceneMode, 2u);
    EXPECT_EQ(k.u32Mcs, 7u);
    EXPECT_EQ(k.stChnlList.u32ChannelNum, 2u);
    EXPECT_EQ(k.stChnlList.au32ChannelList[1], 153u);
    EXPECT_EQ(k.stQosInfo.s32WifiSignal, 0);  // the QoS block is not taken

    // A reply cut at every byte, followed by the next whole one in the
    // second piece: each is taken once.
    owner.calls.clear();
    // Channels 36 and 40 tell the two replies apart. Each round sends the first reply's opening
    // bytes, then its remainder joined to the whole second reply, so the reader must finish one
    // message and go on within the same chunk.
    const Bytes one = keepalive_reply(36);
    const Bytes two = cat(one, keepalive_reply(40));
    for (size_t cut = 1; cut < one.size(); cut++) {
        recv(Bytes(two.begin(), two.begin() + cut));
        recv(Bytes(two.begin() + cut, two.end()));
    }
    auto got = owner.of(EM_NETCOMM_CTRL_KEELALIVE);
    // There is one round for each cut from 1 to size - 1, and each round yields two replies. A
    // lost or doubled message at any cut changes this total.
    ASSERT_EQ(got.size(), 2 * (one.size() - 1));
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(u32at(got[i].data, 4), i % 2 == 0 ? 36u : 40u) << i;

    // Byte by byte, and ten messages in a chunk longer than the buffer.
    owner.calls.clear();
    for (QZ_U8 b : one) recv(Bytes{b});
    Bytes ten;
    for (int i = 0; i < 10; i++) ten = cat(ten, keepalive_reply(100 + i));
    // Guards the test itself: if the buffer grew beyond ten replies, the case of a chunk longer
    // than the buffer would no longer be exercised.
    ASSERT_GT(ten.size(), static_cast<size_t>(QZ_VXR_STREAM_BUF));
    recv(ten);
    got = owner.of(EM_NETCOMM_CTRL_KEELALIVE);
    // One reply from the single bytes and ten from the long chunk. The last has channel 100 + 9 =
    // 109.
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(u32at(got[10].data, 4), 109u);
}

TEST_F(PeerRx, BadHeadersDropWhatIsHeldNotTheLink) {
    login();
    // Two kinds of bad header: a wrong first byte, and a length field of 0x07E1 = 2017 that the
    // message does not have. If the reader waited for those 2017 bytes, it would swallow the good
    // reply that follows in its own chunk.
    Bytes bad = keepalive_reply(1);
    bad[0] = 'X';
    Bytes huge = frame(99, Bytes(8, 0));
    huge[12] = 0xE1;  // 2017
    huge[13] = 0x07;
    for (const Bytes& junk : {bad, huge}) {
        EXPECT_EQ(recv(junk), 0);
        EXPECT_EQ(recv(keepalive_reply(3)), 0);
    }
    auto got = owner.of(EM_NETCOMM_CTRL_KEELALIVE);
    ASSERT_EQ(got.size(), 2u);
    for (auto& g : got) EXPECT_EQ(u32at(g.data, 4), 3u);
    EXPECT_EQ(state(), CONNECTED);
}

// Nothing but the login reply counts before an accepted login, and the
// login reply counts only while awaited.
TEST_F(PeerRx, LinkStateGatesEveryMessage) {
    // One of each gated message, all with acceptable contents, so the link state is the sole
    // reason for them to be dropped.
    const Bytes pushes = cat(cat(cat(ssid_msg("EvilNet", "evilpass1"), passwd_msg("evilpass2")),
                                 cat(value_msg(VXR_NET_SCENE_MODE, 3), value_msg(VXR_NET_SET_CHANNEL, 44))),
                             cat(cat(connectinfo_msg("192.168.218.20", "192.168.218.20"), keepalive_reply(1)),
                                 frame(VXR_NET_SET_VIDEOINFO, Bytes{1, 2, 3, 4, 5, 6, 7})));
    recv(pushes);  // not even connected
    ASSERT_EQ(ev(EM_NETINFO_CLIENT_CONNECT), 0);
    recv(pushes);  // login requested, not answered
    for (auto t : {EM_NETCOMM_CTRL_SET_SSID, EM_NETCOMM_CTRL_SET_PASSWD, EM_NETCOMM_CTRL_SET_SCENE_MODE,
                   EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, EM_NETCOMM_CTRL_CHANGE_LOCAL_IP, EM_NETCOMM_CTRL_KEELALIVE,
                   EM_NETCOMM_CTRL_SET_VIDEOINFO})
        EXPECT_EQ(owner.count(t), 0u) << t;
    recv(login_reply(1));  // refused: still not linked
    recv(pushes);
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_KEELALIVE), 0u);
    recv(login_reply(0));
    recv(login_reply(0));  // not awaited any more
    // The refusal and the first acceptance. The second accepted reply came when no login was
    // awaited and is not reported.
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_LOGIN), 2u);
    // A count of exactly one per type also shows that the three earlier deliveries were discarded,
    // not held back until the login succeeded.
    recv(pushes);
    for (auto t : {EM_NETCOMM_CTRL_SET_SSID, EM_NETCOMM_CTRL_SET_PASSWD, EM_NETCOMM_CTRL_SET_SCENE_MODE,
                   EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, EM_NETCOMM_CTRL_CHANGE_LOCAL_IP, EM_NETCOMM_CTRL_KEELALIVE,
                   EM_NETCOMM_CTRL_SET_VIDEOINFO})
        EXPECT_EQ(owner.count(t), 1u) << t;
}

TEST_F(PeerRx, PushedSettingsAndWhatIsRefused) {
    login();
    qz::test::LogCapture log("", true);
    // One pushed message, the request it may raise and the record expected with it. The accepted
    // texts are listed with an empty want at first, because their zero-padded records are easier
    // to build below.
    struct Row {
        const char* name;
        Bytes msg;
        QZ_NETCOMM_PARAM_T type;
        Bytes want;  // empty: nothing raised
    } rows[] = {
        {"ssid", ssid_msg("TxNet-1", "secret-pw1"), EM_NETCOMM_CTRL_SET_SSID, {}},
        {"ssid with a shell character", ssid_msg("Tx$(reboot)", "secret-pw1"), EM_NETCOMM_CTRL_SET_SSID, {}},
        {"empty ssid", ssid_msg("", "secret-pw1"), EM_NETCOMM_CTRL_SET_SSID, {}},
        {"short password with ssid", ssid_msg("TxNet-1", "short"), EM_NETCOMM_CTRL_SET_SSID, {}},
        {"password", passwd_msg("secret-pw2"), EM_NETCOMM_CTRL_SET_PASSWD, {}},
        {"password with a quote", passwd_msg("secret\"pw2"), EM_NETCOMM_CTRL_SET_PASSWD, {}},
        {"scene mode", value_msg(VXR_NET_SCENE_MODE, 3), EM_NETCOMM_CTRL_SET_SCENE_MODE, {3, 0, 0, 0}},
        {"channel", value_msg(VXR_NET_SET_CHANNEL, 149), EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, {149, 0, 0, 0}},
        {"same address twice", connectinfo_msg("192.168.218.20", "192.168.218.20"), EM_NETCOMM_CTRL_CHANGE_LOCAL_IP,
         {}},
        {"different addresses", connectinfo_msg("192.168.218.20", "192.168.218.21"), EM_NETCOMM_CTRL_CHANGE_LOCAL_IP,
         {}},
        {"empty addresses", connectinfo_msg("", ""), EM_NETCOMM_CTRL_CHANGE_LOCAL_IP, {}},
        {"same text, not an address", connectinfo_msg("999.1.1.1", "999.1.1.1"), EM_NETCOMM_CTRL_CHANGE_LOCAL_IP, {}},
        {"unterminated same text", connectinfo_msg("1234567890123456", "1234567890123456"),
         EM_NETCOMM_CTRL_CHANGE_LOCAL_IP, {}},
        {"short connect info", connectinfo_msg("192.168.218.20", "192.168.218.20", 179),
         EM_NETCOMM_CTRL_CHANGE_LOCAL_IP, {}},
        {"video info", frame(VXR_NET_SET_VIDEOINFO, Bytes{1, 2, 0, 3, 60, 12, 30}), EM_NETCOMM_CTRL_SET_VIDEOINFO,
         {1, 2, 0, 3, 60, 12, 30}},
        {"short video info", frame(VXR_NET_SET_VIDEOINFO, Bytes{1, 2, 0, 3, 60, 12}), EM_NETCOMM_CTRL_SET_VIDEOINFO,
         {}},
    };
    // Expected records of the accepted texts.
    Bytes ssid(64, 0);
    // The SSID record is 64 bytes, name at 0 and password at 32. The finished records are assigned
    // by position (rows 0, 4 and 8), so a row inserted higher up in the table shifts these
    // indexes.
    memcpy(&ssid[0], "TxNet-1", 7);
    memcpy(&ssid[32], "secret-pw1", 10);
    rows[0].want = ssid;
    Bytes pwd(32, 0);
    memcpy(&pwd[0], "secret-pw2", 10);
    rows[4].want = pwd;
    Bytes ip(16, 0);
    memcpy(&ip[0], "192.168.218.20", 14);
    rows[8].want = ip;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        owner.calls.clear();
        recv(r.msg);
        auto got = owner.of(r.type);
        if (r.want.empty()) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, r.want);
        }
    }
    // A refused language setting is asked for again; an accepted one ends it.
    owner.calls.clear();
    // A result byte of 1 means the transmitter refused, which triggers one new request. The count
    // is still 1 after the accepting reply because the record is not cleared in between.
    Bytes refused(37, 0);
    refused[0] = 1;
    recv(frame(VXR_NET_SET_LANGUAGE, refused));
    EXPECT_EQ(owner.sent(VXR_NET_SET_LANGUAGE).size(), 1u);
    recv(frame(VXR_NET_SET_LANGUAGE, Bytes(37, 0)));
    EXPECT_EQ(owner.sent(VXR_NET_SET_LANGUAGE).size(), 1u);
    EXPECT_EQ(qz_netrx_state().set_defaultlang_status, 1);
    EXPECT_EQ(log.text().find("secret-pw"), std::string::npos) << "a password was logged";
    EXPECT_EQ(log.text().find("40617293"), std::string::npos) << "a password was logged";
}

// The clock is not moved here: a tick that finds the login not accepted ends the link by itself,
// without the silence limit. A refusal reaches the owner at once, but the connection failure is
// raised at the tick.
TEST_F(PeerRx, LoginRefusedOrUnansweredEndsAtTheFirstTick) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "refused" : "no answer");
        owner.calls.clear();
        ASSERT_EQ(ev(EM_NETINFO_CLIENT_CONNECT), 0);
        if (answered) {
            recv(login_reply(1));
            auto l = owner.of(EM_NETCOMM_CTRL_LOGIN);
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0].data[0], 1);  // the refusal is reported
        }
        EXPECT_EQ(state(), ESTABLISH);
        EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_CONNECT_FAIL), 0u);
        EXPECT_EQ(ev(EM_NETINFO_TIMER), -1);
        EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_CONNECT_FAIL), 1u);
        // Returns the link to its unconnected state, so the second round starts as the first did.
        ev(EM_NETINFO_CLIENT_DISCONNECT);
        EXPECT_EQ(state(), UNCONNECTED);
    }
}

TEST_F(PeerRx, FailedLoginWriteEndsTheConnectionAtItsTick) {
    owner.writeResult = -1;
    EXPECT_EQ(ev(EM_NETINFO_CLIENT_CONNECT), -1);
    EXPECT_EQ(state(), UNCONNECTED);
    // The session layer ignores that result; the tick armed at connect ends it.
    EXPECT_EQ(ev(EM_NETINFO_TIMER), -1);
}

TEST_F(PeerRx, TicksEndTheLinkOnSilenceRadioDownOrChannelSwitch) {
    login();
    // Silence counts from the login reply. At 5999 ms the link survives and at 6000 it ends, which
    // also shows that the keep-alive sent by the first tick does not restart the count.
    g_now += 5999;
    EXPECT_EQ(ev(EM_NETINFO_TIMER), 0);
    g_now += 1;
    EXPECT_EQ(ev(EM_NETINFO_TIMER), -1) << "6 s of silence";

    login();  // the reply refreshed the time
    owner.wifi = 1;
    qz::test::LogCapture log("sys.netcomm");
    EXPECT_EQ(ev(EM_NETINFO_TIMER), -1) << "radio link down";
    EXPECT_EQ(log.count("WIFI is not connected"), 1);
    owner.wifi = 2;

    login();
    // The flag ends the link at the next tick and is used up by then or by the disconnect, so the
    // login that follows survives its own tick.
    qz_rx_set_SwitchChannelFlag(1);
    EXPECT_EQ(ev(EM_NETINFO_TIMER), -1) << "channel switch";
    ev(EM_NETINFO_CLIENT_DISCONNECT);
    login();
    EXPECT_EQ(ev(EM_NETINFO_TIMER), 0) << "the flag ends one link only";
}

TEST_F(PeerRx, ConnectAttemptsAndTheReconnectQuestion) {
    // Eleven attempts pass quietly and the twelfth reports a failure and restarts the count. The
    // next eleven are quiet again and leave the count at 11, which is checked further down.
    for (int i = 1; i <= 11; i++) ev(EM_NETINFO_CLIENT_CONNECTING);
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_CONNECT_FAIL), 0u);
    ev(EM_NETINFO_CLIENT_CONNECTING);
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_CONNECT_FAIL), 1u);
    for (int i = 1; i <= 11; i++) ev(EM_NETINFO_CLIENT_CONNECTING);
    EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_CONNECT_FAIL), 1u);

    // The session layer hands its answer byte with length 0.
    QZ_U8 answer = 7;
    owner.reconnect = 0;
    qz_netrx_callback(H, EM_NETINFO_CLIENT_GET_RECONNECT, &answer, 0, qz_netcomm_get_ctrl());
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(qz_netrx_state().reconnect_count, 11);
    owner.reconnect = 1;
    // Permission to reconnect clears the attempt count, whereas the refusal above left it at 11.
    qz_netrx_callback(H, EM_NETINFO_CLIENT_GET_RECONNECT, &answer, 0, qz_netcomm_get_ctrl());
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(qz_netrx_state().reconnect_count, 0);
}

TEST_F(PeerRx, DisconnectOrDestroyLogsOut) {
    for (QZ_U8 e : {EM_NETINFO_CLIENT_DISCONNECT, EM_NETINFO_NETSESSION_DESTROY}) {
        login();
        // An accepted language reply sets the status to 1 first; otherwise the zero checked after
        // the disconnect would prove nothing.
        recv(frame(VXR_NET_SET_LANGUAGE, Bytes(37, 0)));
        ASSERT_EQ(qz_netrx_state().set_defaultlang_status, 1);
        EXPECT_EQ(ev(e), 0);
        EXPECT_EQ(owner.timers(), (std::vector<QZ_S64>{-1}));
        EXPECT_EQ(owner.count(EM_NETCOMM_CTRL_LOGOUT), 1u);
        EXPECT_EQ(state(), UNCONNECTED);
        EXPECT_EQ(qz_netrx_state().set_defaultlang_status, 0);
    }
}

TEST_F(PeerRx, ChannelRequest) {
    // Works without a login, so this request is not gated by the link state. The channel is sent
    // as a 37-byte value message, and both a null session and a failed write come back as -1.
    EXPECT_EQ(qz_netcomm_set_wifichnl(H, 149), 0);
    auto c = owner.sent(VXR_NET_SET_CHANNEL);
    ASSERT_EQ(c.size(), 1u);
    Bytes want(37, 0);
    want[1] = 149;
    EXPECT_EQ(c[0], want);
    EXPECT_EQ(qz_netcomm_set_wifichnl(nullptr, 149), -1);
    owner.writeResult = -1;
    EXPECT_EQ(qz_netcomm_set_wifichnl(H, 149), -1);
}

}  // namespace
