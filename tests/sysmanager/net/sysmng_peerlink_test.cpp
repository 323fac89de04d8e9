// The transmitter's peer-link handlers: the login table (pairing relation,
// free slots, placeholder ids, refused and re-used slots, a media engine that
// cannot be told), the scene-mode switch of a second receiver, logout,
// keep-alive and the settings receivers push; then the SSID and password
// handlers of both builds against a running network part.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "sys/pair/qz_pair.h"
#include "support/log_capture.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_peerlink.h"
#if QZ_BUILD_TX
#include "sysmanager/net/sysmng_rxslot.h"
#endif

using namespace sysmng_test;

namespace {

// Calls the peer-link handlers directly through qz_netcomm_cb, so no receiver has to connect over
// TCP. A handler answers in the buffer it was given; a test then compares that buffer, the stored
// parameter groups, the slot table and the messages that reached a fake media engine. The slot
// table and the pairing status are global, so PeerLogin resets them around each test, and
// LoginTable does so again for each row. PeerSettings instead brings up the network part and
// follows a setting from the call through the store to the fake radio.
[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

}  // namespace

#if QZ_BUILD_TX

namespace {

const char* const kTxId = "A0B1C2D3E4F5";
const char* const kFree = QZ_PARAM_DEF_DEVID;

// Rewrites every entry of the relation: an index past the end of ids gets the placeholder id.
// maxCount is stored as given and may disagree with the entries, which LoginTable uses with a
// count of 3.
void set_relation(const std::vector<std::string>& ids, int maxCount, int count = 0) {
    auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
    rel.nMaxConnectCount = maxCount;
    rel.nConnectCount = count;
    for (int i = 0; i < QZ_PARAM_CONNECT_PEERS; i++) {
        auto& e = rel.stConnectInfo[i];
        set_text(e.szDevId, sizeof(e.szDevId), i < static_cast<int>(ids.size()) ? ids[i] : kFree);
        // Blank addresses let LoginTable tell afterwards whether the login itself stored one.
        set_text(e.szIpAddr, sizeof(e.szIpAddr), "");
    }
    put_group(EM_CONNECT_RELATION_PARAM_INFO, rel);
}

// Reads all entries whatever nMaxConnectCount says, so an expected list must name both, even in
// the row whose maximum is 1.
std::vector<std::string> relation_ids() {
    auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
    std::vector<std::string> out;
    for (int i = 0; i < QZ_PARAM_CONNECT_PEERS; i++) out.push_back(qz_wifi_text(rel.stConnectInfo[i].szDevId));
    return out;
}

void set_scene(int mode) {
    auto dbg = group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO);
    dbg.nLostFrameMode = mode;
    put_group(EM_DEBUG_PARAM_INFO, dbg);
}


// Receivers stand in the slot table under handles that are never written to.
int g_tag[4];
// The four addresses are distinct, which is all the slot table needs to tell sessions apart; i
// must stay within 0 to 3.
qz_net_session_t* session(int i) { return reinterpret_cast<qz_net_session_t*>(&g_tag[i]); }

// Builds a receiver's login. rel is the transmitter the receiver believes it belongs to, and
// rxPair is PAIR_STATUS_ING when the receiver itself asks to pair.
qz_netcomm_logininfo_t request(const std::string& id, const std::string& rel, const std::string& ip,
                               QZ_U32 rxPair = 0) {
    qz_netcomm_logininfo_t r{};
    r.u8Suc = 0;  // what a receiver sends: the handler must not leave it standing for a refusal
    qz_wifi_set_text(r.au8DevMac, id);
    qz_wifi_set_text(r.au8RelMac, rel);
    qz_wifi_set_text(r.au8DevIp, ip);
    r.u32RxPairStatus = rxPair;
    return r;
}

// Empties the connections and the video switch information together, under the table's lock, so
// neither carries over into the next row or test.
void clear_slots() {
    qz_net_svr_t* rec = qz_sysmngnet_record();
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    rec->tx_mng = qz_conn_status_t{};
    rec->stSwitchVideoInfo = qz_switch_videoinfo_t{};
}

class PeerLogin : public UnitRoot {
protected:
    // The factory data is written before qz_sysmngnet_param_init fills stDevInfo, since replies
    // are expected to carry this serial and id. The IPC bridge comes up before the fake engine
    // that talks to it, and TearDown goes the other way round.
    void SetUp() override {
        UnitRoot::SetUp();
        set_factory("7654321", kTxId);
        ASSERT_EQ(qz_sysmngnet_param_init(&qz_sysmngnet_record()->stDevInfo), 0);
        ASSERT_EQ(qz_sysmngipc_init(), 0);
        engine = std::make_unique<qz::test::FakeEngine>();
        clear_slots();
        qz_set_pair_status(PAIR_STATUS_OFF);
    }
    void TearDown() override {
        engine.reset();
        qz_sysmngipc_uninit();
        clear_slots();
        qz_set_pair_status(PAIR_STATUS_OFF);
    }
    // Sends the login through the netcomm table as the peer link does; the
    // reply as the handler left it.
    qz_netcomm_logininfo_t login(int s, const qz_netcomm_logininfo_t& req) {
        // The handler writes its reply over the request, so it works on a copy and the caller's
        // request stays as it was.
        qz_netcomm_logininfo_t r = req;
        r.u8Suc = 1;  // the peer link's own preset
        // The call returns 0 for a refused login too; the verdict is in u8Suc alone.
        EXPECT_EQ(qz_netcomm_cb(session(s), EM_NETCOMM_CTRL_LOGIN, &r, sizeof(r), qz_sysmngnet_record()), 0);
        return r;
    }
    // Filters what has arrived so far, in order of arrival, and does not wait. Messages reach the
    // engine on their own time, so callers poll this with eventually or pause first.
    std::vector<qz::test::Received> to_engine(QZ_U16 no) {
        std::vector<qz::test::Received> out;
        for (auto& r : engine->got())
            if (r.no == no) out.push_back(r);
        return out;
    }
    // The engine's messages once n have come.
    std::vector<qz::test::Received> engine_msgs(size_t n) {
        // The result of the wait is dropped on purpose of the caller's size check: if too few
        // messages come, that check fails and shows the number.
        engine->wait(n);
        return engine->got();
    }
    std::unique_ptr<qz::test::FakeEngine> engine;
};

Bytes addr32(const std::string& ip) {
    Bytes b(32, 0);
    memcpy(b.data(), ip.data(), ip.size());
    return b;
}

}  // namespace

// Each row sets up a relation and earlier logins, makes one login, and checks the reply, the log,
// the relation, the pairing status, the slot table and the engine's messages. A refusal and an
// accepted login part ways at the check of r.slot.
TEST_F(PeerLogin, LoginTable) {
    struct Before {
        int session;
        std::string id;
    };
    struct Row {
        const char* name;
        std::vector<std::string> entries;
        int maxCount;
        bool pairing;
        std::vector<Before> before;
        int session;
        std::string id;
        std::string rel;
        std::string ip;
        int slot;  // -1: refused
        // A text the login must log exactly once; null leaves the log unchecked. For a refusal it
        // also decides which refusal code is expected.
        const char* log;
        std::vector<std::string> after;  // relation ids afterwards (empty: unchanged)
        // Takes the IPC bridge down for the tested login alone; the earlier logins still have it.
        bool bridgeDown = false;
        QZ_U32 rxPair = 0;
        // The pairing status expected after the login; -1 leaves it unchecked.
        int pairAfter = -1;
    };
    const std::string ip = "192.168.218.20";
    // A receiver's slot is the index of its relation entry, not the first free one: RXB stands in
    // entry 1 and gets slot 1 although slot 0 is empty. In the pairing rows RXC takes the
    // placeholder entry if there is one; otherwise, with RXA connected in entry 0, it replaces the
    // absent RXB in entry 1.
    const Row rows[] = {
        {"known receiver takes its own entry's slot", {kFree, "RXB"}, 2, false, {}, 0, "RXB", kTxId, ip, 1, nullptr, {}},
        {"known receiver of another transmitter", {"RXA", kFree}, 2, false, {}, 0, "RXA", "FFEEDDCCBBAA", ip, -1,
         "the dev_id is not match", {}},
        {"unknown receiver, not pairing", {"RXA", kFree}, 2, false, {}, 0, "RXC", kTxId, ip, -1,
         "this rx is not paired, can not login", {}},
        // The window runs on: a second receiver asking in it would fail it.
        {"pairing: the placeholder entry first", {"RXA", kFree}, 2, true, {}, 0, "RXC", "", ip, 1, nullptr,
         {"RXA", "RXC"}, false, PAIR_STATUS_ING, PAIR_STATUS_ING},
        {"pairing: then an entry no connected receiver holds", {"RXA", "RXB"}, 2, true, {{2, "RXA"}}, 0, "RXC", "", ip,
         1, nullptr, {"RXA", "RXC"}, false, PAIR_STATUS_ING},
        {"pairing: no entry left refuses", {"RXA"}, 1, true, {{2, "RXA"}}, 0, "RXC", "", ip, -1,
         "no free pairing entry", {"RXA", kFree}, false, PAIR_STATUS_ING, PAIR_STATUS_FAIL},
        // Only a receiver whose key was pressed asks: nothing written, and
        // the pairing goes on.
        {"pairing: a receiver not asking to pair", {"RXA", kFree}, 2, true, {}, 0, "RXC", kTxId, ip, -1,
         "does not ask to pair", {"RXA", kFree}, false, 0, PAIR_STATUS_ING},
        {"the placeholder is no receiver", {kFree, kFree}, 2, false, {}, 0, kFree, kTxId, ip, -1, "bad rx id", {}},
        {"a stored count of 3 reads two entries", {"RXA", "RXB"}, 3, false, {}, 0, "RXC", kTxId, ip, -1,
         "this rx is not paired", {}},
        {"both slots taken", {"RXA", "RXB"}, 2, true, {{2, "RXA"}, {3, "RXB"}}, 0, "RXC", "", ip, -1,
         "connetc list is full!!!", {"RXA", "RXB"}, false, PAIR_STATUS_ING, PAIR_STATUS_FAIL},
        {"media engine cannot be told", {"RXA", kFree}, 2, false, {}, 0, "RXA", kTxId, ip, -1,
         "---qz_ipc_set_video_status", {}, true},
        {"re-login on a new session takes the old one's slot", {"RXA", "RXB"}, 2, false, {{2, "RXA"}, {3, "RXB"}}, 0,
         "RXA", kTxId, ip, 0, nullptr, {}},
        {"address that is not IPv4", {"RXA", kFree}, 2, false, {}, 0, "RXA", kTxId, "192.168.218.20;reboot", -1,
         "bad rx ip", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        clear_slots();
        // The engine's record goes with the slots cleared under it.
        qz_sysmngipc_uninit();
        ASSERT_EQ(qz_sysmngipc_init(), 0);
        set_relation(r.entries, r.maxCount);
        qz_set_pair_status(PAIR_STATUS_OFF);
        // A new engine starts with an empty record, so the counts below belong to this row.
        engine = std::make_unique<qz::test::FakeEngine>();
        // These log in before any pairing starts, so their ids must already be in the row's
        // entries. The address ends in 3 and the session number: session 2 comes from
        // 192.168.218.32.
        for (const Before& b : r.before)
            ASSERT_EQ(login(b.session, request(b.id, kTxId, "192.168.218.3" + std::to_string(b.session))).u8Suc, 0);
        // Each earlier login's 81 reaches the engine on its own time.
        ASSERT_TRUE(engine->wait(r.before.size()));
        // Everything from this index on was caused by the login under test.
        const size_t sent = engine->got().size();
        if (r.pairing) qz_set_pair_status(PAIR_STATUS_ING);
        if (r.bridgeDown) qz_sysmngipc_uninit();
        const int rxBefore = qz_sysmngnet_get_rx_conncount();

        // Opened after the earlier logins, so that a count of 1 can come from nothing but the
        // login under test.
        qz::test::LogCapture log("sys.sysmng_net");
        qz_netcomm_logininfo_t rep = login(r.session, request(r.id, r.rel, r.ip, r.rxPair));
        if (r.bridgeDown) {
            ASSERT_EQ(qz_sysmngipc_init(), 0);
        }

        // Refusals that tell the receiver it is not paired with this transmitter.
        const bool notPaired = r.log != nullptr && (strstr(r.log, "not paired") || strstr(r.log, "not match") ||
                                                    strstr(r.log, "does not ask") || strstr(r.log, "bad rx id"));
        // The expected code follows from the row's log text: "bad rx id" means not paired, while
        // "connetc list is full!!!" means refused. A new row for an unpaired receiver must use one
        // of the phrases matched above.
        EXPECT_EQ(rep.u8Suc, r.slot >= 0 ? QZ_NETCOMM_LOGIN_OK
                                         : notPaired ? QZ_NETCOMM_LOGIN_NOT_PAIRED : QZ_NETCOMM_LOGIN_REFUSED);
        if (r.log != nullptr) {
            EXPECT_EQ(log.count(r.log), 1) << log.text();
        }
        if (!r.after.empty()) {
            EXPECT_EQ(relation_ids(), r.after);
        }
        if (r.pairAfter >= 0) {
            int st = 0;
            qz_get_pair_status(&st);
            EXPECT_EQ(st, r.pairAfter);
        }
        // A refusal must leave no trace: the same number of receivers, no slot for the session,
        // and nothing sent to the engine.
        if (r.slot < 0) {
            EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), rxBefore);
            EXPECT_EQ(qz_sysmngnet_connected_idx(qz_sysmngnet_record(), session(r.session)), -1);
            // That nothing comes cannot be waited for, so a stray message gets 50 ms to show up.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(engine->got().size(), sent);
            continue;
        }
        EXPECT_EQ(rep.u8DevNum, r.slot);
        EXPECT_EQ(rep.u8DevType, 14);
        // The reply uses the field in which the receiver sent its own id, now holding the
        // transmitter's.
        EXPECT_EQ(qz_wifi_text(rep.au8DevMac), kTxId);
        EXPECT_EQ(qz_wifi_text(rep.au8TxSn), "7654321");
        EXPECT_EQ(qz_wifi_text(rep.stApInfo.au8Ssid), QZ_PARAM_DEF_SSID);
        EXPECT_EQ(qz_sysmngnet_connected_idx(qz_sysmngnet_record(), session(r.session)), r.slot);
        auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
        // Only a receiver asking to pair stores the address it asked from.
        EXPECT_EQ(qz_wifi_text(rel.stConnectInfo[r.slot].szIpAddr), r.rxPair == PAIR_STATUS_ING ? r.ip : "");
        // A re-login first stops the old session's stream, then starts the new one.
        const bool relogin = !r.before.empty() && r.before[0].id == r.id;
        // One message is expected for a plain login and two for a re-login. In the re-login row
        // two earlier logins make sent 2, so the stop is at index 2 and the start at index 3. The
        // test recognises a re-login by the first entry of before, so a new row must list that
        // receiver first.
        auto got = engine_msgs(sent + (relogin ? 2 : 1));
        ASSERT_EQ(got.size(), sent + (relogin ? 2 : 1));
        if (relogin) {
            EXPECT_EQ(got[sent].no, VXR_IPC_DEL_UDPSESSION);
            EXPECT_EQ(got[sent].payload, addr32("192.168.218.32"));
            // The new session replaces the old one in its slot, so the number of receivers does
            // not grow.
            EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), rxBefore);
        } else {
            EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), rxBefore + 1);
        }
        // The start message is 33 bytes, a leading 1 and then the 32-byte address; the stop
        // message is the address alone.
        Bytes add = {1};
        Bytes a = addr32(r.ip);
        add.insert(add.end(), a.begin(), a.end());
        EXPECT_EQ(got.back().no, VXR_IPC_ADD_UDPSESSION);
        EXPECT_EQ(got.back().payload, add);
    }
}

// Scene mode 1 is left alone by the first receiver and becomes 2 with the second. The logout and
// third login then show that the switch is not sent again once mode 2 is stored.
TEST_F(PeerLogin, SecondReceiverInHighBitStreamSwitchesToBalanceOnce) {
    set_relation({"RXA", "RXB"}, 2);
    set_scene(1);
    ASSERT_EQ(login(0, request("RXA", kTxId, "192.168.218.20")).u8Suc, 0);
    ASSERT_TRUE(eventually([&] { return !to_engine(VXR_IPC_ADD_UDPSESSION).empty(); }, 5000));
    EXPECT_EQ(group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO).nLostFrameMode, 1);
    ASSERT_EQ(login(1, request("RXB", kTxId, "192.168.218.21")).u8Suc, 0);
    // The same receiver again: the unit is in balance by now.
    ASSERT_EQ(qz_netcomm_cb(session(1), EM_NETCOMM_CTRL_LOGOUT, nullptr, 0, qz_sysmngnet_record()), 0);
    ASSERT_EQ(login(1, request("RXB", kTxId, "192.168.218.21")).u8Suc, 0);
    ASSERT_TRUE(eventually([&] { return !to_engine(VXR_IPC_SWITCH_VIDEOINFO).empty(); }, 3000));
    // Gives a wrongly repeated switch time to arrive before the messages are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto sw = to_engine(VXR_IPC_SWITCH_VIDEOINFO);
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].payload, (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0}));
    // The switch is written to the store as well as sent to the engine: both the bit rate and the
    // scene mode must have changed there.
    EXPECT_EQ(group<qz_param_avcodec_info_t>(EM_AVCODEC_INFO).astVideoParam[0].nBitRate, 8000);
    EXPECT_EQ(group<qz_param_debug_info_t>(EM_DEBUG_PARAM_INFO).nLostFrameMode, 2);
}

TEST_F(PeerLogin, LogoutFreesTheSlotOnce) {
    set_relation({"RXA", kFree}, 2);
    ASSERT_EQ(login(0, request("RXA", kTxId, "192.168.218.20")).u8Suc, 0);
    // The stream itself, not any first message: a logout before the engine
    // was given the stream leaves it nothing to withdraw.
    ASSERT_TRUE(eventually([&] { return !to_engine(VXR_IPC_ADD_UDPSESSION).empty(); }, 5000));
    qz::test::LogCapture log("sys.sysmng_net");
    EXPECT_EQ(qz_netcomm_cb(session(0), EM_NETCOMM_CTRL_LOGOUT, nullptr, 0, qz_sysmngnet_record()), 0);
    // The slot is already free, and session 1 on the next line never had one. Both calls return -1
    // and log the failure, which makes the count of 2.
    EXPECT_EQ(qz_netcomm_cb(session(0), EM_NETCOMM_CTRL_LOGOUT, nullptr, 0, qz_sysmngnet_record()), -1);
    EXPECT_EQ(qz_netcomm_cb(session(1), EM_NETCOMM_CTRL_LOGOUT, nullptr, 0, qz_sysmngnet_record()), -1);
    EXPECT_EQ(log.count("qz_del_connect failure"), 2);
    ASSERT_TRUE(eventually([&] { return !to_engine(VXR_IPC_DEL_UDPSESSION).empty(); }, 5000));
    // A second stop message would come late, so the count is taken after a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto del = to_engine(VXR_IPC_DEL_UDPSESSION);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].payload, addr32("192.168.218.20"));
    EXPECT_EQ(qz_sysmngnet_get_rx_conncount(), 0);
}

TEST_F(PeerLogin, KeepAliveStoresTheSignalAndAnswersTheUnitsState) {
    set_relation({"RXA", "RXB"}, 2);
    set_scene(3);
    // RXB is entry 1 and so holds slot 1; its signal must be stored at index 1 while index 0 stays
    // 0.
    ASSERT_EQ(login(1, request("RXB", kTxId, "192.168.218.21")).u8Suc, 0);
    qz_netcomm_keepalive_info_t ka{};
    ka.stQosInfo.s32WifiSignal = -57;
    // The same structure carries the signal in and the unit's scene mode, channel and channel list
    // out.
    ASSERT_EQ(qz_netcomm_cb(session(1), EM_NETCOMM_CTRL_KEELALIVE, &ka, sizeof(ka), qz_sysmngnet_record()), 0);
    EXPECT_EQ(qz_sysmngnet_get_wifisignal(1), -57);
    EXPECT_EQ(qz_sysmngnet_get_wifisignal(0), 0);
    EXPECT_EQ(ka.u32SceneMode, 3u);
    EXPECT_EQ(ka.u32Channel, static_cast<QZ_U32>(group<qz_param_wireless_net_t>(EM_WIRELESS_WORK_PARAM_INFO).nWifiChannel));
    const auto ch = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    EXPECT_EQ(ka.stChnlList.u32ChannelNum, static_cast<QZ_U32>(ch.nChannelNum));
    EXPECT_EQ(ka.stChnlList.au32ChannelList[0], static_cast<QZ_U32>(ch.anChannellist[0]));

    // A session without a slot still gets the answer.
    qz::test::LogCapture log("sys.sysmng_net");
    qz_netcomm_keepalive_info_t other{};
    EXPECT_EQ(qz_netcomm_cb(session(0), EM_NETCOMM_CTRL_KEELALIVE, &other, sizeof(other), qz_sysmngnet_record()), 0);
    EXPECT_EQ(other.u32SceneMode, 3u);
    EXPECT_EQ(log.count("---qz_get_connected_rx_index error"), 1);
    // One byte short of the structure is refused, even though the same session was answered with
    // the full length.
    EXPECT_EQ(qz_netcomm_cb(session(0), EM_NETCOMM_CTRL_KEELALIVE, &other, sizeof(other) - 1, qz_sysmngnet_record()),
              -1);
    // Index 2 is one past the two slots and must read as not connected.
    EXPECT_EQ(qz_sysmngnet_get_connstatus(2), 0);
}

TEST_F(PeerLogin, SettingsReceiversPushAndReadOuts) {
    // Fixes the session and the record, so the calls below differ only in message type, buffer and
    // length.
    auto cb = [](QZ_NETCOMM_PARAM_T t, void* d, QZ_U32 l) {
        return qz_netcomm_cb(session(0), t, d, l, qz_sysmngnet_record());
    };
    QZ_U32 lang = 7;
    EXPECT_EQ(cb(EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE, &lang, 4), 0);
    EXPECT_EQ(group<qz_param_userinfo_t>(EM_USER_PARAM_INFO).nDefLanguage, 7);
    EXPECT_EQ(cb(EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE, &lang, 3), -1);
    // A channel outside the stored list is ignored.
    QZ_U32 ch = 13;
    qz::test::LogCapture log("sys.sysmng_net");
    EXPECT_EQ(cb(EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, &ch, 4), 0);
    EXPECT_EQ(log.count("EM_NETCFG_SET_WIFI_CHNL error"), 0);
    // A stored count past the 24 entries reads no further than them.
    auto list = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    const auto kept = list;
    // The inflated count is stored for one call and the saved list put back, so the later checks
    // run on the usual channels.
    list.nChannelNum = 1000;
    put_group(EM_CHANNEL_PARAM_INFO, list);
    EXPECT_EQ(cb(EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, &ch, 4), 0);
    put_group(EM_CHANNEL_PARAM_INFO, kept);

    qz_set_pair_status(PAIR_STATUS_OFF);
    EXPECT_EQ(cb(EM_NETCOMM_CTRL_SET_PAIR_STATUS, nullptr, 0), 0);
    // Starts at a value that is not the expected status, so a read that wrote nothing would show.
    int st = -1;
    qz_get_pair_status(&st);
    EXPECT_EQ(st, PAIR_STATUS_OFF);
    // Anyone logged in can send it: a running pairing goes on.
    qz_set_pair_status(PAIR_STATUS_ING);
    EXPECT_EQ(cb(EM_NETCOMM_CTRL_SET_PAIR_STATUS, nullptr, 0), 0);
    qz_get_pair_status(&st);
    EXPECT_EQ(st, PAIR_STATUS_ING);

    // The relation read-out terminates every text within its field.
    auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
    // Fills both fields to the last byte with no terminator. The read-out must give up the last
    // byte for it, leaving 31 of 32 characters of the id and 15 of 16 of the address.
    memset(rel.stConnectInfo[1].szDevId, 'X', sizeof(rel.stConnectInfo[1].szDevId));
    memset(rel.stConnectInfo[1].szIpAddr, '9', sizeof(rel.stConnectInfo[1].szIpAddr));
    rel.stConnectInfo[1].nPort = 11114;
    put_group(EM_CONNECT_RELATION_PARAM_INFO, rel);
    qz_param_connected_relation_t out;
    // The buffer starts out as non-zero bytes, so a terminator found in it was put there by the
    // handler.
    memset(&out, 0xAB, sizeof(out));
    ASSERT_EQ(cb(EM_NETCOMM_CTRL_GET_TXCONNECTINFO, &out, sizeof(out)), 0);
    EXPECT_EQ(qz_wifi_text(out.stConnectInfo[1].szDevId), std::string(31, 'X'));
    EXPECT_EQ(qz_wifi_text(out.stConnectInfo[1].szIpAddr), std::string(15, '9'));
    EXPECT_EQ(out.stConnectInfo[1].nPort, 11114);
    EXPECT_EQ(out.nMaxConnectCount, rel.nMaxConnectCount);
    EXPECT_EQ(cb(EM_NETCOMM_CTRL_GET_TXCONNECTINFO, &out, sizeof(out) - 1), -1);

    qz_netcomm_apssid_t ap;
    memset(&ap, 0xAB, sizeof(ap));
    ASSERT_EQ(cb(EM_NETCOMM_CTRL_GET_SSID_PASSWD, &ap, sizeof(ap)), 0);
    EXPECT_EQ(qz_wifi_text(ap.au8Ssid), QZ_PARAM_DEF_SSID);
    EXPECT_EQ(qz_wifi_text(ap.au8Passwd), QZ_PARAM_DEF_SSID_PASSWORD);
    // The byte was 0xAB before the call, so a zero here shows that the handler wrote the field to
    // its end.
    EXPECT_EQ(ap.au8Passwd[31], 0);
    set_ap_mac_info_t mac{};
    EXPECT_EQ(cb(EM_NETCOMM_CTRL_SEND_MAC_TO_WIFI, &mac, sizeof(mac) - 1), -1);
}

#endif  // QZ_BUILD_TX

// ---- against a running network part (the radio module is a fake one)

namespace {

class PeerSettings : public NetPart {
protected:
    // A skip or fatal failure in the base SetUp returns from that function alone, so it is checked
    // here before the network part is brought up.
    void SetUp() override {
        NetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        up();
        // The module's first SSID report lands in the store after the link
        // is up; what the peer sets must come after it.
        const std::string reported = kTx ? "ZEZ_7654321" : "lab-link";
        ASSERT_TRUE(eventually(
            [&] { return qz_wifi_text(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID) == reported; }, 5000));
    }
};

}  // namespace

// The rows build on each other: a refused SSID must leave the last accepted one, and the serial
// carries over from row to row.
TEST_F(PeerSettings, SsidAndPasswordFromThePeer) {
    struct Row {
        std::string ssid;
        bool stored;
        // An SSID of "ZEZ_" followed by seven digits also sets the factory serial, and what comes
        // after the digits is ignored: "ZEZ_7654321x" gives 7654321. "MyNet" and "ZEZ_12-4567" are
        // stored as SSIDs but leave the serial at 1234567.
        std::string serial;  // afterwards
    } rows[] = {
        {"ZEZ_1234567", true, "1234567"},
        {"MyNet", true, "1234567"},
        {"ZEZ_12-4567", true, "1234567"},
        {"ZEZ_7654321x", true, "7654321"},
        {"bad`name", false, "7654321"},
        {std::string(32, 'N'), false, "7654321"},
        {"", false, "7654321"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ssid);
        const std::string before = qz_wifi_text(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID);
        qz_netcomm_apssid_t ap{};
        // The copy is bounded by the field, so the 32 N's fill it without a terminator; that name
        // is refused.
        memcpy(ap.au8Ssid, r.ssid.data(), std::min<size_t>(r.ssid.size(), sizeof(ap.au8Ssid)));
        EXPECT_EQ(qz_netcomm_cb(nullptr, EM_NETCOMM_CTRL_SET_SSID, &ap, sizeof(ap), nullptr), r.stored ? 0 : -1);
        const std::string now = qz_wifi_text(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID);
        EXPECT_EQ(now, r.stored ? r.ssid : before);
        EXPECT_EQ(qz_wifi_text(group<qz_param_factory_info_t>(EM_FACTORY_DEV_PARAM_INFO).szSn), r.serial);
        if (r.stored) {
            // The store is up to date when the call returns, but the radio takes the name later
            // and has to be polled.
            EXPECT_TRUE(eventually([&] { return radio->ssid() == r.ssid; }, 3000));
        }
    }

    // Records debug lines too and covers all the password calls, for the check at the end that the
    // password was not logged.
    qz::test::LogCapture log("", true);
    const std::string before = qz_wifi_text(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szPassword);
    // "short" has 5 characters, under the 8 that a WPA passphrase needs; the second is long enough
    // and is refused with its quote in it. The accepted one must stay last, because the refusals
    // are compared with the password read before the loop.
    for (const char* pwd : {"short", "with\"quote", "new-pass-1"}) {
        SCOPED_TRACE(pwd);
        const bool ok = std::string(pwd) == "new-pass-1";
        // The password travels as a bare 32-byte buffer, zeroed first so that the text is
        // terminated.
        QZ_U8 buf[32] = {0};
        memcpy(buf, pwd, strlen(pwd));
        EXPECT_EQ(qz_netcomm_cb(nullptr, EM_NETCOMM_CTRL_SET_PASSWD, buf, sizeof(buf), nullptr), ok ? 0 : -1);
        EXPECT_EQ(qz_wifi_text(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szPassword),
                  ok ? pwd : before);
    }
    // Waiting for the radio first means that the log check below also covers the password's way
    // there.
    EXPECT_TRUE(eventually([&] { return radio->password() == "new-pass-1"; }, 3000));
    EXPECT_EQ(log.count("new-pass-1"), 0);
}
