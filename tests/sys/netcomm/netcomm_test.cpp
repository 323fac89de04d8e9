// Netcomm module: endpoint table and lifecycle, the device id, and the exact
// frames of the senders (to a recording owner, no sockets).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "sys/netcomm/netcomm_peer.h"
#include "sys/netcomm/qz_netcomm.h"
#if QZ_BUILD_TX
#include "sys/netcomm/netcomm_tx.h"
#endif

namespace {

using Bytes = std::vector<QZ_U8>;

// One request to the owner, with the payload copied out, so a test can still look at it after the
// sender's buffer is gone.
struct Call {
    void* handle;
    QZ_NETCOMM_PARAM_T type;
    Bytes data;
};

// Records every request; GET_DEBUG answers with the configured identity.
struct Owner {
    std::vector<Call> calls;
    // Returned for write requests, while other requests get 0; a test sets it to -1 to act out a
    // failed write.
    int writeResult = 0;
    std::string sn, factoryId;
    static int cb(void* h, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len, void* user) {
        auto* o = static_cast<Owner*>(user);
        if (type == EM_NETCOMM_CTRL_GET_DEBUG) {
            auto* d = static_cast<qz_netcomm_debuginfo_t*>(data);
            // The copy is bounded by the field and adds no terminator, so a serial that fills the
            // field arrives unterminated.
            memcpy(d->au8TxSn, o->sn.data(), std::min(o->sn.size(), sizeof(d->au8TxSn)));
            memcpy(d->au8DevId, o->factoryId.data(), std::min(o->factoryId.size(), sizeof(d->au8DevId)));
        }
        const QZ_U8* p = static_cast<const QZ_U8*>(data);
        // Recorded after the reply is filled in and before the result is chosen, so identity
        // requests show the answer and failed writes are logged too. A null pointer becomes an
        // empty payload.
        o->calls.push_back({h, type, p ? Bytes(p, p + len) : Bytes()});
        return type == EM_NETCOMM_CTRL_WRITE_DATA ? o->writeResult : 0;
    }
    // Picks out the frames in sending order, leaving out the identity request that init has
    // already put into the call list.
    std::vector<Bytes> writes() const {
        std::vector<Bytes> w;
        for (auto& c : calls)
            if (c.type == EM_NETCOMM_CTRL_WRITE_DATA) w.push_back(c.data);
        return w;
    }
};

// Starts each test with an initialised module whose callback holds a pointer to this fixture's
// owner, so TearDown must uninit before the owner goes away. If init fails, the assertion in SetUp
// skips the test body, but TearDown still runs.
struct Netcomm : ::testing::Test {
    Owner owner;
    qz_netinfo_t* table = nullptr;
    void SetUp() override {
        qz_vxr_msg_init(EM_MODULE_MANAGER);
        table = qz_netcomm_init(Owner::cb, &owner);
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override { qz_netcomm_uninit(); }
};

// The buffer starts full of 'X', so a terminator missing after a short id shows up as stray
// characters. The id argument must point to 32 readable bytes, as that length is passed on
// whatever the text.
std::string devid(const char* sn, size_t snLen, const char* id, int hex) {
    char out[12];
    memset(out, 'X', sizeof(out));
    EXPECT_EQ(qz_netcomm_build_devid(out, sizeof(out), sn, static_cast<QZ_U32>(snLen), id, 32, hex), 0);
    return out;
}

// A usable serial wins and is cut to seven characters: 76543210 gives ZEZ_7654321, which with its
// terminator just fills 12 bytes. Otherwise the factory id is used: for AABBCC112233 the tail
// 112233 follows 14 in decimal form, cut to 1411223, or E in hex form, giving E112233.
TEST(NetcommDevId, FromSerialOrFactoryId) {
    char full[32];
    memset(full, '9', sizeof(full));  // a serial filling its field, no terminator
    struct Row {
        const char* sn;
        size_t snLen;
        const char* id;
        const char* dec;
        const char* hex;
    } rows[] = {
        {QZ_PARAM_DEF_SN, 32, "AABBCC112233", "ZEZ_1411223", "ZEZ_E112233"},
        {" 7654321", 32, "AABBCC112233", "ZEZ_1411223", "ZEZ_E112233"},
        {"", 32, "AABBCC112233", "ZEZ_1411223", "ZEZ_E112233"},
        {"", 32, "AABBCC", "ZEZ_14", "ZEZ_E"},
        {"", 32, "AABBC", "ZEZ_14", "ZEZ_E"},
        {"7654321", 32, "AABBCC112233", "ZEZ_7654321", "ZEZ_7654321"},
        {"76543210", 32, "AABBCC112233", "ZEZ_7654321", "ZEZ_7654321"},
        {"123456", 32, "AABBCC112233", "ZEZ_123456", "ZEZ_123456"},
        {"12345678", 32, "AABBCC112233", "ZEZ_1234567", "ZEZ_1234567"},  // not the placeholder
        {full, 32, "AABBCC112233", "ZEZ_9999999", "ZEZ_9999999"},
    };
    for (const Row& r : rows) {
        // The serial's length is bounded because the row using the full array has no terminator to
        // stop at.
        SCOPED_TRACE(std::string("sn '") + std::string(r.sn, strnlen(r.sn, r.snLen)) + "' id " + r.id);
        // Zero padding to 32 bytes matches the length that the helper passes for the factory id.
        char id[32] = {0};
        memcpy(id, r.id, strlen(r.id));
        EXPECT_EQ(devid(r.sn, r.snLen, id, 0), r.dec);
        EXPECT_EQ(devid(r.sn, r.snLen, id, 1), r.hex);
    }
    EXPECT_EQ(qz_netcomm_build_devid(nullptr, 12, "1", 1, "2", 1, 0), -1);
}

TEST_F(Netcomm, InitHandsOutTheTableOnceAndBuildsTheId) {
    // Init asked the owner for the identity, with no session.
    ASSERT_FALSE(owner.calls.empty());
    EXPECT_EQ(owner.calls[0].type, EM_NETCOMM_CTRL_GET_DEBUG);
    EXPECT_EQ(owner.calls[0].handle, nullptr);
    EXPECT_EQ(owner.calls[0].data.size(), sizeof(qz_netcomm_debuginfo_t));
    EXPECT_STREQ(reinterpret_cast<const char*>(qz_netcomm_get_ctrl()->au8DevId), "ZEZ_14");

    std::vector<std::string> names;
    // The table ends at an entry with a null name; the names counted here also locate the last
    // real entry below.
    for (qz_netinfo_t* r = table; r->ps8ProtName != nullptr; r++) {
        names.push_back(r->ps8ProtName);
        EXPECT_EQ(r->u8Type, EM_TCP);
        EXPECT_EQ(r->ps8FaceName, nullptr);
        EXPECT_EQ(r->s32SndBuf, 0);
        EXPECT_EQ(r->s32RcvBuf, 0);
        EXPECT_EQ(r->pUser, qz_netcomm_get_ctrl());
        EXPECT_NE(r->pfnCallBack, nullptr);
    }
#if QZ_BUILD_TX
    // Relies on the transmitter's entry being the last one before the terminator.
    const qz_netinfo_t* tx = &table[names.size() - 1];
    EXPECT_STREQ(tx->ps8ProtName, "tx");
    EXPECT_EQ(tx->u16BindPort, 11114);
    EXPECT_EQ(tx->u8Listener, 1);
    EXPECT_EQ(tx->u8ReConnect, 0);
    EXPECT_EQ(tx->pfnCallBack, qz_nettx_callback);
#endif

    qz::test::LogCapture log("sys.netcomm");
    EXPECT_EQ(qz_netcomm_init(Owner::cb, &owner), nullptr);
    EXPECT_EQ(log.count("netcomm already init!"), 1);
    EXPECT_EQ(qz_netcomm_uninit(), 0);
    // Initialised again with a serial number: the id follows it.
    owner.sn = "7654321";
    // The serial has to be set before this call, since the id is built during init. The same table
    // pointer comes back after an uninit, and TearDown closes this second init.
    ASSERT_EQ(qz_netcomm_init(Owner::cb, &owner), table);
    EXPECT_STREQ(reinterpret_cast<const char*>(qz_netcomm_get_ctrl()->au8DevId), "ZEZ_7654321");
}

// The header every sender puts in front: source 2, destination 3, request.
void expect_header(const Bytes& f, QZ_U16 no, QZ_U16 len) {
    // Guards the fixed offsets read below. A failure here returns from this helper but does not
    // stop the calling test.
    ASSERT_GE(f.size(), 32u);
    // The message number is compared as one byte followed by zero, so this helper suits numbers
    // below 256.
    const QZ_U8 head[] = {0x44, 0x55, 0x01, 0x80, 0x02, 0x00, 0x03, 0x00, static_cast<QZ_U8>(no), 0x00};
    EXPECT_EQ(0, memcmp(f.data(), head, sizeof(head)));
    // The payload length is little-endian: 65 is stored as 0x41, 0x00, and the whole frame is then
    // 32 + 65 = 97 bytes.
    EXPECT_EQ(f[12] | (f[13] << 8), len);
    EXPECT_EQ(Bytes(f.begin() + 14, f.begin() + 32), Bytes(18, 0));
    EXPECT_EQ(f.size(), 32u + len);
}

TEST_F(Netcomm, PasswordSenderTerminatesAndNeverLogsThePassword) {
    qz::test::LogCapture log("", true);
    // Serves purely as a distinct address for the session handle; its value is not used.
    int session;
    const std::string pwd40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    ASSERT_EQ(qz_netcomm_set_appasswd(&session, pwd40.c_str(), 40), 0);
    ASSERT_EQ(qz_netcomm_set_appasswd(&session, "Secret#8", 8), 0);
    auto w = owner.writes();
    ASSERT_EQ(w.size(), 2u);
    expect_header(w[0], VXR_NET_SET_PASSWD, 65);
    EXPECT_EQ(owner.calls.back().handle, &session);
    Bytes want(65, 0);
    // Byte 0 stays zero and the password starts at byte 1, so the 40 characters are cut to 31 and
    // byte 32 ends the string.
    memcpy(want.data() + 1, pwd40.data(), 31);  // 31 characters and the terminator
    EXPECT_EQ(Bytes(w[0].begin() + 32, w[0].end()), want);
    want.assign(65, 0);
    memcpy(want.data() + 1, "Secret#8", 8);
    EXPECT_EQ(Bytes(w[1].begin() + 32, w[1].end()), want);

    owner.writeResult = -1;
    EXPECT_EQ(qz_netcomm_set_appasswd(&session, "Secret#8", 8), -1);
    for (auto bad : {std::make_tuple(static_cast<void*>(nullptr), "Secret#8", 8u),
                     std::make_tuple(static_cast<void*>(&session), static_cast<const char*>(nullptr), 8u),
                     std::make_tuple(static_cast<void*>(&session), "Secret#8", 0u)})
        EXPECT_EQ(qz_netcomm_set_appasswd(std::get<0>(bad), std::get<1>(bad), std::get<2>(bad)), -1);
    // Two good writes plus the failed one, which the owner also records; the three calls with bad
    // arguments must not reach it.
    EXPECT_EQ(owner.writes().size(), 3u);
    EXPECT_EQ(log.text().find("Secret#8"), std::string::npos) << log.text();
    // Looks for the first ten characters, because a log of the shortened password would not
    // contain all 40.
    EXPECT_EQ(log.text().find("abcdefghij"), std::string::npos);
}

TEST_F(Netcomm, WriterRefusesWhatDoesNotFitAFrame) {
    int session;
    // One byte over the limit; the same buffer is sent again below at exactly the limit.
    Bytes big(QZ_PEER_PAYLOAD_MAX + 1, 0xAB);
    qz::test::LogCapture log("sys.netcomm");
    EXPECT_EQ(qz_netcomm_peer_write(qz_netcomm_get_ctrl(), &session, 99, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(log.count("bad msg data!"), 1);
    EXPECT_TRUE(owner.writes().empty());
    EXPECT_EQ(qz_netcomm_peer_write(qz_netcomm_get_ctrl(), &session, 99, big.data(), QZ_PEER_PAYLOAD_MAX), 0);
    ASSERT_EQ(owner.writes().size(), 1u);
    // A full frame is the 32-byte header plus the largest payload, which makes that payload 2016
    // bytes.
    EXPECT_EQ(owner.writes()[0].size(), 2048u);
}

#if QZ_BUILD_TX
TEST_F(Netcomm, SsidSenderSendsTheDefaultPassword) {
    qz::test::LogCapture log("", true);
    int session;
    qz_netcomm_apssid_t ap{};
    memcpy(ap.au8Ssid, "ZEZ_7654321", 11);
    // Differs from the default password, so the comparison of the whole payload would show it if
    // it were sent.
    memcpy(ap.au8Passwd, "NotThisOne", 10);
    ASSERT_EQ(qz_netcomm_set_ssidpswd(&session, &ap), 0);
    auto w = owner.writes();
    ASSERT_EQ(w.size(), 1u);
    expect_header(w[0], VXR_NET_SET_SSID, 97);
    Bytes want(97, 0);
    memcpy(want.data() + 1, "ZEZ_7654321", 11);
    // The password follows the leading byte and a 32-byte name field, at 1 + 32 = 33, leaving 64
    // of the 97 bytes for it.
    memcpy(want.data() + 33, QZ_PARAM_DEF_SSID_PASSWORD, strlen(QZ_PARAM_DEF_SSID_PASSWORD));
    EXPECT_EQ(Bytes(w[0].begin() + 32, w[0].end()), want);
    EXPECT_EQ(log.text().find(QZ_PARAM_DEF_SSID_PASSWORD), std::string::npos);

    owner.writeResult = -1;
    EXPECT_EQ(qz_netcomm_set_ssidpswd(&session, &ap), -1);
    EXPECT_EQ(qz_netcomm_set_ssidpswd(nullptr, &ap), -1);
    EXPECT_EQ(qz_netcomm_set_ssidpswd(&session, nullptr), -1);
}

TEST_F(Netcomm, VideoInfoSenderSendsTheRecordUnchanged) {
    int session;
    // Seven different values, so a swapped or dropped field changes the payload.
    qz_netcomm_videoinfo_t v{1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(qz_netcomm_set_rx_videoinfo(&session, &v), 0);
    auto w = owner.writes();
    ASSERT_EQ(w.size(), 1u);
    expect_header(w[0], VXR_NET_SET_VIDEOINFO, 7);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(Bytes(w[0].begin() + 32, w[0].end()), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    owner.writeResult = -1;
    EXPECT_EQ(qz_netcomm_set_rx_videoinfo(&session, &v), -1);
    EXPECT_EQ(qz_netcomm_set_rx_videoinfo(&session, nullptr), -1);
}
#endif

}  // namespace
