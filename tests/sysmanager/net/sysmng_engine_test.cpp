// What the transmitter's media engine ends up knowing of the phones and
// receivers when it reads nothing for a while (stopped, stuck, busy) or is
// replaced by a new process meanwhile. Phones log in and out and start and
// stop media on the unit's real control channel, receivers log in and out
// through the peer link's handlers; the engine is a fake one whose RTSP
// allow-list is a real RTSP server. Once the engine reads again its
// admissions and streams are the system manager's, with no message that
// asked for a state it already had; and nothing the phones or receivers do
// meanwhile waits on it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "core/mediatrans/rtsp/rtsp_server.h"
#include "support/log_capture.h"
#include "sysmanager/ipc/sysmng_engine.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_peerlink.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#include "sysmanager/net/sysmng_rxslot.h"

using namespace sysmng_test;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

const char* const kTxId = "A0B1C2D3E4F5";
const char* const kRx[2] = {"RXA", "RXB"};

// Receivers stand in the slot table under handles that are never written to.
int g_rxTag[2];
qz_net_session_t* rx_session(int i) { return reinterpret_cast<qz_net_session_t*>(&g_rxTag[i]); }
std::string rx_ip(int i) { return on_air(20 + i); }
std::string phone_ip(int i) { return on_air(30 + i); }

// The input information the engine is told, packed.
Bytes input_bytes(int w, int h, int fps) {
    qz_vxr_inputinfo_t i{};
    i.s32Width = w;
    i.s32Height = h;
    i.s32Framerate = fps;
    i.s32Status = 1;
    Bytes b(sizeof(i));
    qz_vxr_pack_inputinfo(b.data(), &i);
    return b;
}

// What an engine holds, by address: the admitted phones' addresses and the
// streams.
struct Held {
    std::set<std::string> admitted;
    std::map<std::string, int> streams;
    bool operator==(const Held& o) const { return admitted == o.admitted && streams == o.streams; }
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
    os << "admitted {";
    for (auto& a : h.admitted) os << " " << a;
    os << " } streams {";
    for (auto& [ip, ch] : h.streams) os << " " << ip << ":" << ch;
    return os << " }";
}

class EngineState : public NetPart {
protected:
    void SetUp() override {
        NetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(unit_network_local());
        set_factory("7654321", kTxId);
        auto rel = group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO);
        rel.nMaxConnectCount = 2;
        for (int i = 0; i < 2; i++) {
            set_text(rel.stConnectInfo[i].szDevId, sizeof(rel.stConnectInfo[i].szDevId), kRx[i]);
            set_text(rel.stConnectInfo[i].szIpAddr, sizeof(rel.stConnectInfo[i].szIpAddr), "");
        }
        put_group(EM_CONNECT_RELATION_PARAM_INFO, rel);
        up();
        attach();
    }
    void TearDown() override {
        phones.clear();
        for (int i = 0; i < 2; i++) qz_netcomm_cb(rx_session(i), EM_NETCOMM_CTRL_LOGOUT, nullptr, 0, rec());
        if (engine) engine->pause(false);
        NetPart::TearDown();
        if (rtsp_ != nullptr) qz_rtsp_destroy(rtsp_);
    }
    static qz_net_svr_t* rec() { return qz_sysmngnet_record(); }

    // The engine's allow-list is a new RTSP server's, edited as each 96 or
    // 97 arrives; each 96 is confirmed once its entry is in.
    void attach() {
        if (rtsp_ != nullptr) qz_rtsp_destroy(rtsp_);
        rtsp_ = nullptr;
        ASSERT_EQ(qz_rtsp_create(5554, &rtsp_), 0);
        ASSERT_EQ(qz_rtsp_start(rtsp_), 0);
        QZ_HANDLE server = rtsp_;
        engine->on_message([server](const qz::test::Received& r) {
            if ((r.no != VXR_IPC_ADD_RTSPSESSION && r.no != VXR_IPC_DEL_RTSPSESSION) ||
                r.payload.size() != sizeof(qz_vxr_rtspsession_t))
                return;
            qz_vxr_rtspsession_t s;
            qz_vxr_unpack_rtspsession(r.payload.data(), &s);
            if (r.no == VXR_IPC_ADD_RTSPSESSION)
                qz_rtsp_add_rtspsession(server, s.u64Id, s.as8Ip, sizeof(s.as8Ip));
            else
                qz_rtsp_del_rtspsession(server, s.u64Id, s.as8Ip, sizeof(s.as8Ip));
        });
    }
    // A new engine process in the old one's place, with nothing: its
    // allow-list is in place before it reads.
    void new_engine() {
        engine = std::make_unique<qz::test::FakeEngine>(EM_MODULE_APP, QZ_IPC_APP_PORT, EM_MODULE_MANAGER,
                                                        QZ_IPC_MANAGER_PORT, true);
        attach();
        engine->pause(false);
    }

    Phone& phone_logs_in(int i) {
        phones[i] = std::make_unique<Phone>(phone_ip(i), QZ_PHONE_CTRL_PORT);
        EXPECT_EQ(phones[i]->login(), 0) << phone_ip(i);
        return *phones[i];
    }
    void phone_logs_out(int i) {
        const int before = qz_sysmngnet_get_app_conncount();
        phones.erase(i);
        EXPECT_TRUE(eventually([&] { return qz_sysmngnet_get_app_conncount() == before - 1; }, 5000));
    }
    void media(int i, bool start) {
        const QZ_U8 cmd = start ? VXR_APP_START_MEDIA : VXR_APP_STOP_MEDIA;
        phones[i]->send_frame(cmd, Bytes{0});
        EXPECT_EQ(phones[i]->reply_byte(cmd), 0) << phone_ip(i);
    }
    void receiver(int i, bool in) {
        rxIn[i] = in;
        if (!in) {
            EXPECT_EQ(qz_netcomm_cb(rx_session(i), EM_NETCOMM_CTRL_LOGOUT, nullptr, 0, rec()), 0);
            return;
        }
        qz_netcomm_logininfo_t r{};
        qz_wifi_set_text(r.au8DevMac, kRx[i]);
        qz_wifi_set_text(r.au8RelMac, kTxId);
        qz_wifi_set_text(r.au8DevIp, rx_ip(i));
        r.u8Suc = 1;
        EXPECT_EQ(qz_netcomm_cb(rx_session(i), EM_NETCOMM_CTRL_LOGIN, &r, sizeof(r), rec()), 0);
        EXPECT_EQ(r.u8Suc, 0) << kRx[i];
    }

    // While the engine is away: a phone stops its media and leaves, a new
    // one comes and starts, another starts, a receiver leaves and one comes.
    void what_changes_meanwhile() {
        media(0, false);
        phone_logs_out(0);
        phone_logs_in(2);
        media(2, true);
        media(1, true);
        receiver(0, false);
        receiver(1, true);
    }

    // The engine's state by address (its admissions named by the address
    // their 96 carried).
    Held held() {
        const qz::test::EngineView v = engine->view();
        std::map<QZ_U64, std::string> ipOf;
        for (auto& r : engine->got()) {
            if (r.no != VXR_IPC_ADD_RTSPSESSION || r.payload.size() != sizeof(qz_vxr_rtspsession_t)) continue;
            qz_vxr_rtspsession_t s;
            qz_vxr_unpack_rtspsession(r.payload.data(), &s);
            ipOf[s.u64Id] = s.as8Ip;
        }
        Held h;
        for (QZ_U64 id : v.rtsp) h.admitted.insert(ipOf[id]);
        for (auto& [ip, ch] : v.udp) h.streams[ip] = ch;
        return h;
    }
    // Within 1 s the engine holds exactly `want`.
    ::testing::AssertionResult holds_within_a_second(const Held& want) {
        if (eventually([&] { return held() == want; }, 1000)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the engine holds " << held() << ", the system manager " << want;
    }
    // The engine stops reading, and the socket to it fills (with reports it
    // does not act on, sent straight to it): what the system manager tells
    // it from here on waits.
    void engine_stops_reading() {
        engine->pause(true);
        QZ_U8 filler[4] = {};
        ASSERT_EQ(qz_sysmngipc_send(EM_MODULE_APP, VXR_IPC_UDPTRANS_INFO, filler, sizeof(filler)), 0);
        ASSERT_TRUE(eventually([&] { return engine->holding(); }, 3000));
        int sent = 0;
        while (sent < 1000 && qz_sysmngipc_send(EM_MODULE_APP, VXR_IPC_UDPTRANS_INFO, filler, sizeof(filler)) == 0)
            sent++;
        ASSERT_LT(sent, 1000) << "the engine's socket never filled";
    }

    std::map<int, std::unique_ptr<Phone>> phones;
    bool rxIn[2] = {false, false};
    QZ_HANDLE rtsp_ = nullptr;
};

// Before: phones 0 and 1 admitted, phone 0 watching, receiver 0 linked.
// While the engine reads nothing: phone 0 stops its media and logs out,
// phone 2 logs in and starts media, phone 1 starts media, receiver 0 leaves
// and receiver 1 joins; every phone is answered meanwhile. The engine then
// reads again (or a new one starts) and ends up with the system manager's
// admissions and streams: the phone gone is refused RTSP, the phones
// admitted are served, no stream goes to phone 0 or receiver 0.
const Held kBefore{{on_air(30), on_air(31)}, {{on_air(30), 2}, {on_air(20), 1}}};
const Held kAfter{{on_air(31), on_air(32)}, {{on_air(31), 2}, {on_air(32), 2}, {on_air(21), 1}}};

TEST_F(EngineState, AnEngineThatReadsAgainHasWhatTheSystemManagerHas) {
    phone_logs_in(0);
    phone_logs_in(1);
    media(0, true);
    receiver(0, true);
    ASSERT_TRUE(holds_within_a_second(kBefore));

    engine_stops_reading();
    what_changes_meanwhile();
    EXPECT_GT(qz_sysmngipc_engine_pending(), 0);

    engine->pause(false);
    EXPECT_TRUE(holds_within_a_second(kAfter));
    EXPECT_EQ(engine->view().repeats, 0);
    EXPECT_TRUE(eventually([] { return rtsp_options(phone_ip(0)).empty(); }, 5000));
    EXPECT_TRUE(eventually([] { return rtsp_options(phone_ip(1)) == "RTSP/1.0 200 OK"; }, 5000));
    EXPECT_TRUE(eventually([] { return rtsp_options(phone_ip(2)) == "RTSP/1.0 200 OK"; }, 5000));
}

TEST_F(EngineState, ANewEngineHasWhatTheSystemManagerHas) {
    for (const bool stoppedFirst : {false, true}) {
        SCOPED_TRACE(stoppedFirst ? "stopped, then replaced" : "replaced");
        phone_logs_in(0);
        phone_logs_in(1);
        media(0, true);
        receiver(0, true);
        ASSERT_TRUE(holds_within_a_second(kBefore));

        // The old engine goes with what it was sent (and, stopped, with
        // what still waited in its socket); the new one starts once the
        // changes are made.
        if (stoppedFirst) engine_stops_reading();
        engine.reset();
        what_changes_meanwhile();
        new_engine();
        EXPECT_TRUE(holds_within_a_second(kAfter));
        EXPECT_EQ(engine->view().repeats, 0);
        EXPECT_TRUE(eventually([] { return rtsp_options(phone_ip(0)).empty(); }, 5000));
        EXPECT_TRUE(eventually([] { return rtsp_options(phone_ip(1)) == "RTSP/1.0 200 OK"; }, 5000));

        // Back to the start for the next round.
        phones.clear();
        receiver(1, false);
        ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 0; }, 5000));
        ASSERT_TRUE(holds_within_a_second(Held{}));
    }
}

// The engine's reports resuming after a pause, or coming from another
// process, make the system manager look at the engine: an engine that
// missed nothing is told nothing again, and a new one only what it lacks.
TEST_F(EngineState, ReportsAfterAPauseRepeatNothing) {
    phone_logs_in(0);
    media(0, true);
    receiver(0, true);
    ASSERT_TRUE(holds_within_a_second(Held{{on_air(30)}, {{on_air(30), 2}, {on_air(20), 1}}}));
    const QZ_U64 t0 = 50000000;
    qz_sysmngnet_engine_report(rec(), t0);
    qz_sysmngnet_engine_report(rec(), t0 + 5000);
    qz_sysmngnet_engine_new(rec());
    // Anything those sent came before the next change's message.
    phone_logs_in(1);
    ASSERT_TRUE(holds_within_a_second(Held{{on_air(30), on_air(31)}, {{on_air(30), 2}, {on_air(20), 1}}}));
    EXPECT_EQ(engine->view().repeats, 0);
    EXPECT_EQ(to_engine(VXR_IPC_ADD_RTSPSESSION).size(), 2u);
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION).size(), 2u);
}

// Nothing the phones and receivers do waits on an engine that reads
// nothing, nor on one that is gone: once the engine is known to take
// nothing, logins are answered at once (none is held for the engine's
// word), and so are starts and stops of media and the receivers' logins,
// while the changes pile up for the engine.
TEST_F(EngineState, NoPhoneOrReceiverWaitsOnTheEngine) {
    qz::test::LogCapture log("sys.sysmng_net");
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "engine gone" : "engine stopped");
        if (gone)
            engine.reset();
        else
            engine_stops_reading();
        // The bridge finds out once it has something to send: an input
        // state, which then waits for the engine as long as it is away.
        const Bytes in = input_bytes(1920, 1080, 60 - gone);
        ASSERT_TRUE(eventually(
            [&] { return qz_sysmngipc_engine_input(VXR_IPC_REALTIME_INPUT_INFO, in.data(), int(in.size())) == 1; },
            3000));
        for (int round = 0; round < 3; round++) {
            Phone& p = phone_logs_in(0);
            EXPECT_EQ(log.count("login answered"), 0) << "a login waited on the engine";
            // A sender that waited on the engine would wait for good: these
            // are answered while it reads nothing.
            for (int k = 0; k < 5; k++) {
                media(0, true);
                media(0, false);
            }
            receiver(0, true);
            receiver(0, false);
            p.keepalive();
            EXPECT_GE(p.reply_byte(VXR_APP_KEEPALIVE), 0);
            phone_logs_out(0);
        }
        if (gone)
            new_engine();
        else
            engine->pause(false);
        EXPECT_TRUE(holds_within_a_second(Held{}));
        EXPECT_EQ(engine->view().repeats, 0);
    }
}

// The input, a Wi-Fi channel switch and a video-settings switch while the
// engine reads nothing: once it reads again it gets the input information
// as it stands, the switch only if it is still under way, and the video
// switch, in the order they last changed, each once. A new engine process
// then gets the input again (it starts with none) and a switch under way,
// but not the video switch (the engine before it stored it).
using Told = std::vector<std::pair<QZ_U16, Bytes>>;

void input(const Bytes& b) {
    qz_vxr_inputinfo_t i;
    qz_vxr_unpack_inputinfo(b.data(), &i);
    ASSERT_EQ(qz_sysmngipc_send_inputinfo(&i), 0);
}

std::string show(const Told& t) {
    std::ostringstream os;
    os << "{";
    for (auto& [no, p] : t) {
        os << " " << no;
        if (no == VXR_IPC_REALTIME_INPUT_INFO && p.size() >= 12) {
            qz_vxr_inputinfo_t i;
            qz_vxr_unpack_inputinfo(p.data(), &i);
            os << ":" << i.s32Width << "x" << i.s32Height << "@" << i.s32Framerate;
        } else if (no == VXR_IPC_SWITCH_VIDEOINFO && p.size() == 12) {
            os << ":bitrate " << int(p[9]);
        }
    }
    os << " }";
    return os.str();
}

Bytes video_switch(const qz_switch_videoinfo_t& sw) {
    Bytes b(sizeof(sw));
    qz_vxr_pack_switchvideo(b.data(), &sw);
    return b;
}

TEST_F(EngineState, AnEngineThatReadsAgainHasTheInputAndTheSwitchesAsTheyStand) {
    const Bytes inA = input_bytes(1920, 1080, 60), inB = input_bytes(1280, 720, 50), inC = input_bytes(1280, 720, 60);
    struct Row {
        const char* what;
        bool switchEnds;
        QZ_U8 bitRate;
    };
    const Row rows[] = {{"switch began and ended", true, 2}, {"switch still under way", false, 1}};
    // What the engine was told of these states from message `from` on.
    auto told = [&](size_t from) {
        Told t;
        const auto g = engine->got();
        for (size_t k = from; k < g.size(); k++)
            if (g[k].no == VXR_IPC_REALTIME_INPUT_INFO || g[k].no == VXR_IPC_SWITCH_WIFICHNL_BEGIN ||
                g[k].no == VXR_IPC_SWITCH_WIFICHNL_END || g[k].no == VXR_IPC_SWITCH_VIDEOINFO)
                t.emplace_back(g[k].no, g[k].payload);
        return t;
    };
    // The engine was told exactly `want`, and then a video switch that asks
    // for nothing (a new one each time): it goes out after all that waited
    // before it, so a message repeated or left over shows.
    int barriers = 0;
    auto barrier = [&] {
        qz_switch_videoinfo_t sw{};
        sw.nLostFrameMode = ++barriers;
        sw.stVideoInfo.u8EncMode = 1;
        EXPECT_EQ(qz_sysmngipc_switch_videoinfo(&sw, sizeof(sw)), 0);
        return std::make_pair(QZ_U16(VXR_IPC_SWITCH_VIDEOINFO), video_switch(sw));
    };
    auto told_exactly = [&](size_t from, Told want) {
        want.push_back(barrier());
        if (eventually([&] { return told(from) == want; }, 3000)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "told " << show(told(from)) << ", not " << show(want);
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The engine has input A and no switch under way.
        size_t mark = engine->got().size();
        input(inA);
        ASSERT_EQ(qz_sysmngipc_start_switchchannel(), 0);
        ASSERT_EQ(qz_sysmngipc_stop_switchchannel(), 0);
        const auto last = barrier();
        ASSERT_TRUE(eventually([&] { return !told(mark).empty() && told(mark).back() == last; }, 3000));

        mark = engine->got().size();
        engine_stops_reading();
        input(inB);
        input(inC);
        ASSERT_EQ(qz_sysmngipc_start_switchchannel(), 0);
        if (r.switchEnds) {
            ASSERT_EQ(qz_sysmngipc_stop_switchchannel(), 0);
        }
        qz_switch_videoinfo_t sw{};
        sw.nLostFrameMode = 2;
        sw.stVideoInfo.u8BitRate = r.bitRate;
        ASSERT_EQ(qz_sysmngipc_switch_videoinfo(&sw, sizeof(sw)), 0);
        EXPECT_GT(qz_sysmngipc_engine_pending(), 0);

        engine->pause(false);
        Told want{{VXR_IPC_REALTIME_INPUT_INFO, inC}};
        if (!r.switchEnds) want.emplace_back(VXR_IPC_SWITCH_WIFICHNL_BEGIN, Bytes{});
        want.emplace_back(VXR_IPC_SWITCH_VIDEOINFO, video_switch(sw));
        EXPECT_TRUE(told_exactly(mark, want)) << "after the pause";

        // A new engine process, with nothing.
        engine.reset();
        new_engine();
        want = {{VXR_IPC_REALTIME_INPUT_INFO, inC}};
        if (!r.switchEnds) want.emplace_back(VXR_IPC_SWITCH_WIFICHNL_BEGIN, Bytes{});
        EXPECT_TRUE(told_exactly(0, want)) << "a new engine";
        mark = engine->got().size();
        input(inA);
        ASSERT_EQ(qz_sysmngipc_stop_switchchannel(), 0);
        want = {{VXR_IPC_REALTIME_INPUT_INFO, inA}};
        if (!r.switchEnds) want.emplace_back(VXR_IPC_SWITCH_WIFICHNL_END, Bytes{});
        EXPECT_TRUE(told_exactly(mark, want)) << "a new engine, later";
    }
}

}  // namespace

// A stop that comes just as its start has gone to the engine goes to the
// engine too: the engine does not keep a stream the system manager has
// ended.
TEST_F(EngineState, AStopWhileItsStartIsOnItsWayIsSentToo) {
    static std::atomic<int> adds{0};
    adds = 0;
    qz_sysmngipc_engine_set_sent_seam([](QZ_U16 no) {
        if (no == VXR_IPC_ADD_UDPSESSION && adds++ == 0) qz_sysmngipc_engine_udp(rx_ip(0).c_str(), 0, 0);
    });
    EXPECT_GE(qz_sysmngipc_engine_udp(rx_ip(0).c_str(), 1, 1), 0);
    const bool ended = engine_got(VXR_IPC_DEL_UDPSESSION, 1);
    qz_sysmngipc_engine_set_sent_seam(nullptr);
    EXPECT_TRUE(ended) << "the engine keeps a stream the system manager ended";
    EXPECT_EQ(to_engine(VXR_IPC_ADD_UDPSESSION).size(), 1u);
    EXPECT_EQ(qz_sysmngipc_engine_pending(), 0);
}
