// The link manager: the unit's device id, the endpoints it serves and
// connects, the glue's guard on the connect address, start and stop (also
// after a failed start, and while pairing waits for a module that is not
// there), discovery on UDP 60006, and the switch-channel refusal on the
// session loop.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "support/log_capture.h"
#include "sys/netcfg/qz_netcfg.h"
#include "sys/pair/qz_pair.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#include "sysmanager/net/sysmng_rxslot.h"
#include "util/net/qz_addr_guard.h"

using namespace sysmng_test;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

#if QZ_BUILD_TX
const char* const kGoldenJson =
    "{\"strFwType\":\"ZEZ_E_TX_H120\",\"u8DevType\":0,\"u8MasterCtrl\":1,\"u8RxFlag\":0,\"strDevID\":\"ZEZ_7654321\","
    "\"strDevIP\":\"192.168.218.10\",\"strDevVersion\":\"v1.0.0.0\"}";
const QZ_U8 kDevType = 0;
#else
const char* const kGoldenJson =
    "{\"strFwType\":\"ZEZ_E_RX_H120\",\"u8DevType\":1,\"u8MasterCtrl\":0,\"u8RxFlag\":0,\"strDevID\":\"ZEZ_7654321\","
    "\"strDevIP\":\"192.168.218.20\",\"strDevVersion\":\"v0.0.0.1\"}";
const QZ_U8 kDevType = 1;
#endif

bool tcp_connects(int port) {
    Phone p("127.0.0.1", port);
    return p.ok();
}

// The probe reply's JSON, parsed.
std::string json_field(const std::string& text, const char* key) {
    json_object* o = json_tokener_parse(text.c_str());
    if (o == nullptr) return "<not json>";
    json_object* v = nullptr;
    std::string out = json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "<missing>";
    json_object_put(o);
    return out;
}

}  // namespace

class DeviceId : public UnitRoot {};

TEST_F(DeviceId, SerialNumberOrFactoryIdNamesTheUnit) {
    struct Row {
        const char* sn;
        const char* want;
    } rows[] = {
        {"7654321", "ZEZ_7654321"},
        {QZ_PARAM_DEF_SN, "ZEZ_ED3E4F5"},  // placeholder: "E" + factory id from its 7th character
        {" 7654321", "ZEZ_ED3E4F5"},
        {"", "ZEZ_ED3E4F5"},
        {"123456789012", "ZEZ_1234567"},  // 11 characters at most
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sn);
        set_factory(r.sn, "A0B1C2D3E4F5");
        qz_sysmng_devinfo_t d;
        memset(&d, 0x5A, sizeof(d));
        ASSERT_EQ(qz_sysmngnet_param_init(&d), 0);
        EXPECT_STREQ(d.devID, r.want);
        EXPECT_STREQ(d.devMac, "A0B1C2D3E4F5");
        EXPECT_STREQ(d.version, kTx ? "v1.0.0.0" : "v0.0.0.1");
        EXPECT_EQ(d.devType, 14);
    }
}

class Glue : public NetPart {};

TEST_F(Glue, ServesAndConnectsTheUnitsEndpoints) {
    up();
    EXPECT_TRUE(tcp_connects(QZ_PHONE_UPGRADE_PORT));
#if QZ_BUILD_TX
    EXPECT_EQ(qz_sysmngnet_record()->u32NetNum, 4u);
    EXPECT_TRUE(tcp_connects(QZ_PHONE_CTRL_PORT));
    EXPECT_TRUE(tcp_connects(QZ_NETCOMM_PEER_PORT));
#else
    EXPECT_FALSE(tcp_connects(QZ_PHONE_CTRL_PORT));
    EXPECT_FALSE(tcp_connects(QZ_NETCOMM_PEER_PORT));
#endif
    // The module link is up and kept alive.
    EXPECT_TRUE(eventually([&] { return radio->count(VXR_WIFI_KEEP_ALIVE) >= 2; }, 5000));
    EXPECT_EQ(radio->connections(), 1);
}

TEST_F(Glue, AnEndpointThatCannotOpenLeavesTheOthersRunning) {
    // Something else holds the upgrade channel's port.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(QZ_PHONE_UPGRADE_PORT);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    qz::test::LogCapture log("sys.sysmng_net");
    up();
    EXPECT_EQ(log.count("server phone upgrade on port 60008 not created!"), 1) << log.text();
#if QZ_BUILD_TX
    EXPECT_TRUE(tcp_connects(QZ_PHONE_CTRL_PORT));
#endif
    close(holder);
}

TEST_F(Glue, EachListenerHoldsAFewSessionsMoreThanItAdmits) {
    struct Row {
        int port;
        int cap;
    } rows[] = {
        {QZ_PHONE_UPGRADE_PORT, QZ_SYSMNG_PHONE_SESSIONS_MAX},
#if QZ_BUILD_TX
        {QZ_PHONE_CTRL_PORT, QZ_SYSMNG_PHONE_SESSIONS_MAX},
        {QZ_NETCOMM_PEER_PORT, QZ_SYSMNG_PEER_SESSIONS_MAX},
#endif
    };
    ASSERT_TRUE(unit_network_local());
    up();
    // Closed by the unit (end of stream or reset), as against nothing heard.
    auto closed = [](int fd) {
        const int ms = 300 * qz::test::time_scale();
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char b;
        ssize_t n = recv(fd, &b, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.port);
        std::vector<std::unique_ptr<Phone>> held;
        for (int i = 0; i < r.cap; i++) {
            held.push_back(std::make_unique<Phone>(on_air(61), r.port));
            ASSERT_TRUE(held.back()->ok());
        }
        Phone over(on_air(61), r.port);
        ASSERT_TRUE(over.ok());
        EXPECT_TRUE(closed(over.fd()));
        EXPECT_FALSE(closed(held.front()->fd()));
    }
}

TEST_F(Glue, UninitTwiceAndAfterAFailedInit) {
    // No descriptor left: the session layer's context cannot be created.
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int rc = qz_sysmngnet_init();
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(rc, -1);

    EXPECT_EQ(qz_sysmngnet_uninit(), 0);
    EXPECT_EQ(qz_sysmngnet_uninit(), 0);
    // The failed start left nothing behind.
    up();
    EXPECT_EQ(qz_sysmngnet_uninit(), 0);
    EXPECT_EQ(qz_sysmngnet_uninit(), 0);
    EXPECT_FALSE(tcp_connects(QZ_PHONE_UPGRADE_PORT));
}

TEST_F(Glue, EveryEndpointHearsItsProtocolEndOncePerStop) {
    // The session layer raises a protocol's end on a session of no host:
    // the phone channels free their session lists (and join a log upload)
    // only when the glue still routes it to them.
    qz::test::LogCapture comm("sys.netcomm", true);
    qz::test::LogCapture glue("sys.sysmng_net", true);
    ASSERT_TRUE(unit_network_local());
    for (int cycle = 1; cycle <= 2; cycle++) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(qz_sysmngnet_init(), 0);
        {
            Phone p(on_air(61), QZ_PHONE_UPGRADE_PORT);
            ASSERT_TRUE(p.ok());
            ASSERT_EQ(qz_sysmngnet_uninit(), 0);
        }
        EXPECT_EQ(comm.count("free phone mng, type:1,"), cycle) << comm.text();
        EXPECT_EQ(comm.count("free phone mng, type:0,"), kTx ? cycle : 0);
        EXPECT_EQ(glue.count("EM_CALLBACK_PROTOCOL_DESTROY:phone upgrade"), cycle);
        // Every row, the module client's too, once.
        EXPECT_EQ(glue.count("EM_CALLBACK_PROTOCOL_DESTROY:"),
                  cycle * static_cast<int>(qz_sysmngnet_record()->u32NetNum));
    }
}

TEST_F(Glue, StopsWithinASecondWhilePairingWaitsForTheModule) {
    radio.reset();  // the module link stays down
    qz::test::LogCapture log("sys.sysmng_net", true);
    ASSERT_EQ(qz_sysmngnet_init(), 0);
    ASSERT_EQ(qz_set_pair_status(PAIR_STATUS_ON), 0);
    // The pairing thread is inside the WPS request, which waits up to 20 s
    // for the module link.
    ASSERT_TRUE(eventually([&] { return log.count("pairing start requested") > 0; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_sysmngnet_uninit(), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Within a second on a quiet host, later on a loaded one; a stop that
    // waited for the WPS request would take its 20 s.
    EXPECT_LT(took, std::chrono::milliseconds(10000));
    RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(Glue, ForcedSerialSsidIsWhatTheModuleAndTheStoreKeep) {
    radio->set_stored_ssid("lab-link", "lab-pass1");
    up();
#if QZ_BUILD_TX
    // The module reported another SSID: it is told the unit's own, and the
    // store keeps what the module now uses.
    EXPECT_TRUE(eventually([&] { return radio->ssid() == "ZEZ_7654321"; }, 5000)) << radio->ssid();
    EXPECT_TRUE(eventually(
        [&] { return std::string(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID) == "ZEZ_7654321"; }, 3000));
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szPassword, QZ_PARAM_DEF_SSID_PASSWORD);
#else
    EXPECT_TRUE(eventually(
        [&] { return std::string(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szSSID) == "lab-link"; }, 5000));
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szPassword, "lab-pass1");
#endif
}

// The phone channels serve the unit's network only, as discovery does: a
// connection from elsewhere is reset at once (and logged at most once a
// second, with a count); a phone of the network is served.
TEST_F(Glue, PhoneChannelsServeOnlyTheUnitsNetwork) {
    ASSERT_TRUE(unit_network_local());
    up();
    qz::test::LogCapture log("util.net");
    std::vector<int> ports = {QZ_PHONE_UPGRADE_PORT};
    if (kTx) ports.push_back(QZ_PHONE_CTRL_PORT);
    for (int port : ports) {
        SCOPED_TRACE(port);
        for (int i = 0; i < 20; i++) {
            // Reset at once: on a slow machine, before connect() returns.
            Phone outsider("127.0.0.5", port);
            EXPECT_TRUE(!outsider.ok() || outsider.closed(5000)) << i;
        }
        // The network's own and broadcast addresses are no phone's, though
        // the kernel takes them as sources.
        for (int host : {0, 255}) {
            Phone outsider(on_air(host), port);
            EXPECT_TRUE(!outsider.ok() || outsider.closed(5000)) << host;
        }
        Phone phone(on_air(5), port);
        ASSERT_TRUE(phone.ok());
        if (port == QZ_PHONE_UPGRADE_PORT) {
            // The receiver lets any phone of its network upload; the
            // transmitter only one it admitted, and answers the others.
            EXPECT_EQ(phone.upload_start(), kTx ? 0 : 1);
        } else {
            EXPECT_EQ(phone.login(), 0);
        }
    }
    EXPECT_GE(log.count("serves its own network only, latest from 127.0.0.5"), 1);
}

// Phones on the unit's network: the whole 192.168.218.0/24 is local in the
// test's namespace, and the unit answers it from 127.0.0.1, where the
// phones' sockets are connected.
// Bytes waiting in the receive queue of the unit's UDP port; -1 while no
// socket is bound to it.
long udp_queued(int port) {
    FILE* f = fopen("/proc/net/udp", "re");
    if (f == nullptr) return -1;
    char line[512];
    long queued = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned lport = 0;
        unsigned long tx = 0, rx = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %*x %lx:%lx", &lport, &tx, &rx) == 3 && static_cast<int>(lport) == port)
            queued = std::max(queued, 0L) + static_cast<long>(rx);
    }
    fclose(f);
    return queued;
}

class Discovery : public NetPart {
protected:
    void SetUp() override {
        NetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(system("ip route add local 192.168.218.0/24 dev lo src 127.0.0.1 2>/dev/null; true"), 0);
    }
    // The probe socket is opened by the discovery thread, after up() has
    // returned: a probe sent before is lost, and on a busy machine that
    // can be the test's first.
    void up_listening() {
        up();
        ASSERT_TRUE(eventually([] { return udp_queued(QZ_PHONE_PROBE_PORT) >= 0; }, 5000));
    }
    // A reply is waited for long: the bound only ends a hung test.
    static constexpr int kReplyMs = 20000;
};

TEST_F(Discovery, ProbeIsAnsweredWithTheUnitsDescription) {
    up_listening();
    Phone phone("192.168.218.51", QZ_PHONE_PROBE_PORT, true);
    ASSERT_TRUE(phone.ok());
    // Only the command byte counts; anything else is ignored.
    phone.send({0x02, 0x31});
    Bytes reply;
    EXPECT_FALSE(phone.datagram(&reply, 300));
    phone.send({0x02, 0x30});
    ASSERT_TRUE(phone.datagram(&reply, kReplyMs));

    const std::string json(kGoldenJson);
    ASSERT_EQ(reply.size(), 19 + json.size());
    const Bytes head = {0x02, 0x30, static_cast<QZ_U8>(json.size()), static_cast<QZ_U8>(json.size() >> 8), 0, 0,
                        kDevType, '7', '6', '5', '4', '3', '2', '1', 0, 0x01, 0, 0, 0};
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 19), head);
    EXPECT_EQ(std::string(reply.begin() + 19, reply.end()), json);

    phone.send({0x02, 0x30});
    EXPECT_TRUE(phone.datagram(&reply, kReplyMs));
}

// A flood of probes from one address gets a few replies a second (on the
// seam clock); the rest are dropped and counted in one log line, and
// another address is still answered.
std::atomic<QZ_U64> g_probeNow{5000};
QZ_U64 probe_now() { return g_probeNow.load(); }

TEST_F(Discovery, ProbesAreAnsweredAFewTimesASecondPerAddress) {
    struct RestoreClock {
        ~RestoreClock() { qz_netcomm_set_clock(nullptr); }
    } restore;
    qz_netcomm_set_clock(probe_now);
    up_listening();
    qz::test::LogCapture log("sys.sysmng_net");
    Phone flood("192.168.218.51", QZ_PHONE_PROBE_PORT, true), other("192.168.218.52", QZ_PHONE_PROBE_PORT, true);
    ASSERT_TRUE(flood.ok() && other.ok());
    auto replies_after_flood = [&] {
        for (int i = 0; i < 50; i++) flood.send({0x02, 0x30});
        // Datagrams are taken in order: once the other's reply is back,
        // the flood has been handled.
        other.send({0x02, 0x30});
        Bytes r;
        EXPECT_TRUE(other.datagram(&r, kReplyMs));
        int n = 0;
        while (flood.datagram(&r, 0)) n++;
        return n;
    };
    EXPECT_EQ(replies_after_flood(), qz::net::ReplyBudget::kBurst);
    EXPECT_EQ(log.count("over the reply budget dropped"), 1);
    g_probeNow += 999;
    EXPECT_EQ(replies_after_flood(), 0);
    g_probeNow += 1;
    EXPECT_EQ(replies_after_flood(), qz::net::ReplyBudget::kBurst);
    EXPECT_EQ(log.count("over the reply budget dropped"), 2);
}

// Every other address of the unit's network floods, eight probes a second
// each (2024 a second in all, on the seam clock), while a phone probes once
// a second: the phone is answered every time, and so is each flooding
// address a few times a second. A probe from outside the unit's network is
// not answered at all. The flood is sent in small parts, each taken off the
// port's queue before the next, so that no probe is lost to the queue.
TEST_F(Discovery, APhoneIsAnsweredWhileTheWholeNetworkFloods) {
    struct RestoreClock {
        ~RestoreClock() { qz_netcomm_set_clock(nullptr); }
    } restore;
    qz_netcomm_set_clock(probe_now);
    up_listening();
    Phone phone("192.168.218.50", QZ_PHONE_PROBE_PORT, true), outsider("127.0.0.5", QZ_PHONE_PROBE_PORT, true);
    ASSERT_TRUE(phone.ok() && outsider.ok());
    std::vector<std::unique_ptr<Phone>> flood;
    for (int i = 1; i < 255; i++) {
        if (i == 50) continue;
        flood.push_back(std::make_unique<Phone>("192.168.218." + std::to_string(i), QZ_PHONE_PROBE_PORT, true));
        ASSERT_TRUE(flood.back()->ok()) << i;
    }
    Bytes r;
    // Probes are taken in order: once the phone's reply is back, the
    // outsider's probe has been handled.
    outsider.send({0x02, 0x30});
    phone.send({0x02, 0x30});
    ASSERT_TRUE(phone.datagram(&r, kReplyMs));
    EXPECT_FALSE(outsider.datagram(&r, 0));
    g_probeNow += 1000;
    for (int second = 0; second < 3; second++) {
        SCOPED_TRACE(second);
        int sent = 0;
        for (int round = 0; round < 8; round++) {
            for (auto& f : flood) {
                f->send({0x02, 0x30});
                if (++sent % 32 == 0) {
                    ASSERT_TRUE(eventually([] { return udp_queued(QZ_PHONE_PROBE_PORT) == 0; }, 5000));
                }
            }
        }
        phone.send({0x02, 0x30});
        EXPECT_TRUE(phone.datagram(&r, kReplyMs));
        int answered = 0;
        while (flood[0]->datagram(&r, 0)) answered++;
        EXPECT_EQ(answered, qz::net::ReplyBudget::kBurst);
        g_probeNow += 1000;
    }
}

class ProbeRecord : public UnitRoot {
protected:
    void TearDown() override { qz_sysmngnet_phoneapp_mng_uninit(&qz_sysmngnet_record()->app_mng); }
    std::string json() {
        qz_net_svr_t* rec = qz_sysmngnet_record();
        EXPECT_EQ(qz_sysmngnet_phoneapp_mng_init(rec, &rec->app_mng), 0);
        QZ_U8 out[19 + QZ_PHONE_PROBE_JSON_MAX];
        int n = qz_sysmngnet_phoneapp_probe_build(rec, out, sizeof(out));
        qz_sysmngnet_phoneapp_mng_uninit(&rec->app_mng);
        return n < 19 ? "" : std::string(out + 19, out + n);
    }
};

TEST_F(ProbeRecord, HardwareIdIsCarriedAsJsonText) {
    root.write("/var/fw_env", "hardid=H\"1,\\x\n");
    std::string text = json();
    EXPECT_EQ(json_field(text, "strFwType"), std::string(kTx ? "ZEZ_E_TX" : "ZEZ_E_RX") + "_H\"1,\\x") << text;
    // An id that does not fit its 10 bytes is not cut into another id.
    root.write("/var/fw_env", "hardid=H123456789\n");
    EXPECT_EQ(json_field(json(), "strFwType"), std::string(kTx ? "ZEZ_E_TX" : "ZEZ_E_RX") + "_");
}

#if QZ_BUILD_RX
TEST_F(ProbeRecord, ReceiverNamesItsPlaceAtTheTransmitter) {
    EXPECT_EQ(json_field(json(), "u8RxFlag"), "0");
    {
        std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
        qz_sysmngnet_record()->rx_mng.connect_status = 1;
        qz_sysmngnet_record()->rx_mng.rx_devNum = 1;
    }
    EXPECT_EQ(json_field(json(), "u8RxFlag"), "2");
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    qz_sysmngnet_record()->rx_mng.connect_status = 0;
}
#endif

// The glue over a record of the test's own, with one client row whose
// callback the test chooses.
class OwnRows : public UnitRoot {
protected:
    void SetUp() override {
        UnitRoot::SetUp();
        lsn_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof(a);
        ASSERT_EQ(bind(lsn_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(lsn_, 4), 0);
        getsockname(lsn_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        qz_sysmngnet_inter_stop(&rec_);
        qz_sysmngnet_inter_uninit(&rec_);
        for (int fd : peers_) close(fd);
        close(lsn_);
    }
    // A client row to the test's listener.
    static qz_netinfo_t row_to(int port, qz_netinfo_callback cb) {
        qz_netinfo_t row{};
        row.ps8ProtName = "own";
        snprintf(row.as8Addr, sizeof(row.as8Addr), "127.0.0.1");
        row.u16DstPort = static_cast<QZ_U16>(port);
        row.u8ReConnect = 1;
        row.pfnCallBack = cb;
        return row;
    }
    void start(qz_netinfo_callback cb, const std::function<void()>& beforeStart = {}, int rows = 1) {
        for (int i = 0; i < rows; i++) rec_.astNetInfo[i] = row_to(port_, cb);
        rec_.u32NetNum = static_cast<QZ_U32>(rows);
        ASSERT_EQ(qz_sysmngnet_inter_init(&rec_), 0);
        if (beforeStart) beforeStart();
        ASSERT_EQ(qz_sysmngnet_inter_start(&rec_), 0);
    }
    // Accepts one connection of the unit; its socket, or -1.
    int accepted(int ms) {
        pollfd p{lsn_, POLLIN, 0};
        if (poll(&p, 1, scaled(ms)) <= 0) return -1;
        int fd = accept(lsn_, nullptr, nullptr);
        if (fd >= 0) peers_.push_back(fd);
        return fd;
    }
    qz_net_svr_t rec_{};
    int lsn_ = -1;
    int port_ = 0;
    std::vector<int> peers_;
};

namespace {
std::atomic<int> g_switchResult{1};

QZ_S32 moves_the_peer(qz_net_session_t*, QZ_U8 ev, QZ_U8* data, QZ_U32 len, void*) {
    if (ev == EM_CALLBACK_CLIENT_CONNECTING && len == sizeof(qz_netinfo_peer_t)) {
        auto* peer = reinterpret_cast<qz_netinfo_peer_t*>(data);
        snprintf(peer->s8Addr, sizeof(peer->s8Addr), "127.0.0.9");
        peer->u16Port = static_cast<QZ_U16>(peer->u16Port + 1);
    }
    return 0;
}

std::mutex g_sessionsLock;
std::vector<qz_net_session_t*> g_sessions;

QZ_S32 keeps_sessions(qz_net_session_t* s, QZ_U8 ev, QZ_U8*, QZ_U32, void*) {
    std::lock_guard<std::mutex> g(g_sessionsLock);
    if (ev == EM_CALLBACK_CLIENT_CONNECT) g_sessions.push_back(s);
    return 0;
}

QZ_S32 switches_on_connect(qz_net_session_t*, QZ_U8 ev, QZ_U8*, QZ_U32, void*) {
    if (ev == EM_CALLBACK_CLIENT_CONNECT)
        g_switchResult = qz_netcfg_cb(nullptr, EM_NETCFG_SWITCHCHANNEL_BEGIN, nullptr, 0, qz_sysmngnet_record());
    return 0;
}
}  // namespace

TEST_F(OwnRows, AnEndpointCannotMoveWhereItConnects) {
    start(moves_the_peer);
    EXPECT_GE(accepted(3000), 0);
}

TEST_F(OwnRows, ChannelSwitchFromTheSessionLoopIsRefused) {
    ASSERT_EQ(qz_sysmngipc_init(), 0);
    qz::test::FakeEngine engine;
    // The switch stops the unit's own context: the unit's record points at
    // this one for the call.
    start(switches_on_connect, [&] { qz_sysmngnet_record()->pstNetCtx = rec_.pstNetCtx; });
    ASSERT_GE(accepted(3000), 0);
    ASSERT_TRUE(eventually([] { return g_switchResult.load() != 1; }, 3000));
    qz_sysmngnet_record()->pstNetCtx = nullptr;
    EXPECT_EQ(g_switchResult.load(), -1);
    ASSERT_TRUE(engine.wait(1));
    EXPECT_EQ(engine.got()[0].no, VXR_IPC_SWITCH_WIFICHNL_BEGIN);
    // The loop still runs: it stops from here.
    EXPECT_EQ(qz_sysmngnet_inter_stop(&rec_), 0);
    qz_sysmngipc_uninit();
}

TEST_F(OwnRows, ChannelSwitchFromOutsideTheLoopEndsAndRestoresEverySession) {
    ASSERT_EQ(qz_sysmngipc_init(), 0);
    qz::test::FakeEngine engine;
    // The unit's record with one endpoint and no session layer yet: the
    // end of a switch builds it.
    qz_net_svr_t* rec = qz_sysmngnet_record();
    rec->pstNetCtx = nullptr;
    rec->astNetInfo[0] = row_to(port_, keeps_sessions);
    rec->u32NetNum = 1;
    ASSERT_EQ(qz_netcfg_cb(nullptr, EM_NETCFG_SWITCHCHANNEL_END, nullptr, 0, rec), 0);
    // The engine is told whether a switch is under way: the end reaches it
    // before the next begin replaces it.
    ASSERT_TRUE(engine.wait(1));
    int peer = accepted(3000);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(qz_netcfg_cb(nullptr, EM_NETCFG_SWITCHCHANNEL_BEGIN, nullptr, 0, rec), 0);
    EXPECT_EQ(rec->pstNetCtx, nullptr);
    // The unit's end of the connection is gone.
    pollfd p{peer, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, scaled(3000)), 0);
    char b;
    EXPECT_EQ(recv(peer, &b, 1, 0), 0);
    ASSERT_TRUE(engine.wait(2));
    EXPECT_EQ(engine.got()[0].no, VXR_IPC_SWITCH_WIFICHNL_END);
    EXPECT_EQ(engine.got()[1].no, VXR_IPC_SWITCH_WIFICHNL_BEGIN);
    rec->u32NetNum = 0;
    qz_sysmngipc_uninit();
}

#if QZ_BUILD_TX
TEST_F(OwnRows, VideoSettingsReachEveryConnectedReceiver) {
    qz_netcomm_videoinfo_t vi{};
    vi.u8EncType = 2;
    // No receiver took them.
    EXPECT_EQ(qz_sysmngnet_set_rx_videoinfo(&vi), -1);
    ASSERT_NE(qz_netcomm_init(qz_netcomm_cb, qz_sysmngnet_record()), nullptr);
    {
        std::lock_guard<std::mutex> g(g_sessionsLock);
        g_sessions.clear();
    }
    start(keeps_sessions, {}, 2);
    int peer[2] = {accepted(3000), accepted(3000)};
    ASSERT_GE(peer[0], 0);
    ASSERT_GE(peer[1], 0);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> g(g_sessionsLock);
        return g_sessions.size() == 2;
    }, 3000));
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(qz_sysmngnet_add_connect(qz_sysmngnet_record(), g_sessions[i], i, "127.0.0.1", "RX"), i);
    EXPECT_EQ(qz_sysmngnet_set_rx_videoinfo(&vi), 0);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        QZ_U8 buf[64];
        size_t got = 0;
        while (got < 32 + sizeof(vi)) {
            pollfd p{peer[i], POLLIN, 0};
            ASSERT_GT(poll(&p, 1, scaled(3000)), 0);
            ssize_t n = recv(peer[i], buf + got, sizeof(buf) - got, 0);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        qz_vxr_msghdr_t h;
        ASSERT_EQ(qz_vxr_msg_decode(buf, static_cast<int>(got), &h), 0);
        EXPECT_EQ(h.u16MsgNo, VXR_NET_SET_VIDEOINFO);
        EXPECT_EQ(buf[32 + 1], 2);
    }
    for (int i = 0; i < 2; i++) qz_sysmngnet_del_connect(qz_sysmngnet_record(), g_sessions[i], nullptr);
    qz_netcomm_uninit();
}
#endif
