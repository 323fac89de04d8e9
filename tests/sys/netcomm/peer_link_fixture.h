// The transmitter's peer-link endpoint on a real session-layer context over
// loopback, a recording owner behind the control callback, scripted
// receivers, and a seam clock for the silence checks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/emulation.h"
#include "support/fake_peer_rx/fake_peer_rx.h"
#include "support/log_capture.h"
#include "sys/netcomm/netcomm_peer.h"
#include "sys/netcomm/netcomm_tx.h"
#include "util/netmng/netmng_fixture.h"

namespace peer_test {

using qz::test::Bytes;
using qz::test::FakePeerRx;
using qz::test::LoginReq;
using qz::test::PeerMsg;

inline std::atomic<QZ_U64> g_now{100000};
inline QZ_U64 fake_now() { return g_now.load(); }

inline int wait_ms(int ms) { return ms * qz::test::time_scale(); }

// Waits until the capture holds n lines with the text.
inline bool wait_log(qz::test::LogCapture& log, const std::string& textPart, int n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms(3000));
    while (log.count(textPart) < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Call {
    void* handle;
    QZ_NETCOMM_PARAM_T type;
    Bytes data;
};

// Accept and Refuse as the link manager answers; Fail: -1, record untouched;
// Silent: 0, record untouched; FailAfterFill: the accepted reply, then -1.
enum class LoginAnswer { Accept, Refuse, Fail, Silent, FailAfterFill };

// Plays the link manager: writes and timers go to the real session layer,
// every other request is recorded and answered as configured.
struct Owner {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;
    LoginAnswer login = LoginAnswer::Accept;
    int rxCount = 1;
    qz_param_connected_relation_t relation{};
    int ticks = 0;  // timer re-arms: one per session per tick
    int accepted = 0;

    static int cb(void* h, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len, void* user) {
        return static_cast<Owner*>(user)->handle(static_cast<qz_net_session_t*>(h), type, data, len);
    }

    int handle(qz_net_session_t* h, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len) {
        if (type == EM_NETCOMM_CTRL_WRITE_DATA)
            return qz_net_session_write(h, data, len) == static_cast<int>(len) ? 0 : -1;
        std::lock_guard<std::mutex> g(m);
        const QZ_U8* p = static_cast<const QZ_U8*>(data);
        calls.push_back({h, type, p != nullptr ? Bytes(p, p + len) : Bytes()});
        cv.notify_all();
        switch (type) {
        case EM_NETCOMM_CTRL_SET_TIMER: {
            QZ_S64 ms;
            memcpy(&ms, data, sizeof(ms));
            if (ms == 1000) ticks++;
            return qz_net_session_set_timer(h, ms);
        }
        case EM_NETCOMM_CTRL_SET_ESTABLISHED:
            return qz_net_session_set_established(h, p[0]);
        case EM_NETCOMM_CTRL_LOGIN:
            return answer_login(static_cast<qz_netcomm_logininfo_t*>(data));
        case EM_NETCOMM_CTRL_KEELALIVE: {
            auto* k = static_cast<qz_netcomm_keepalive_info_t*>(data);
            k->u32HdmiStatus = 1;
            k->u32Channel = 149;
            k->u32SceneMode = 2;
            k->u32VideoMode = 57;
            k->u32Mcs = 7;
            memcpy(k->stChnlList.au8Country, "US", 2);
            k->stChnlList.u32ChannelNum = 30;  // more than a record holds
            for (QZ_U32 i = 0; i < 24; i++) k->stChnlList.au32ChannelList[i] = 36 + 4 * i;
            return 0;
        }
        case EM_NETCOMM_CTRL_GET_TXCONNECTINFO:
            memcpy(data, &relation, sizeof(relation));
            return 0;
        case EM_NETCOMMOM_CTRL_GET_RXCONNECTCOUNT:
            return rxCount;
        default:
            return 0;
        }
    }

    // As the link manager answers: the record becomes the reply.
    int answer_login(qz_netcomm_logininfo_t* r) {
        if (login == LoginAnswer::Fail) return -1;
        if (login == LoginAnswer::Silent) return 0;
        memset(r, 0, sizeof(*r));
        if (login == LoginAnswer::Refuse) {
            r->u8Suc = 1;
            return 0;
        }
        r->u8DevType = PRODUCT_M47F;
        r->u8DevNum = static_cast<QZ_U8>(accepted++ % 2);
        memcpy(r->au8DevIp, "192.168.218.10", 14);
        memcpy(r->au8DevMac, "TXDEVICEID0123456", 16);  // fills the field
        memcpy(r->au8TxSn, "76543210", 8);             // fills the field
        memcpy(r->stApInfo.au8Ssid, "ZEZ_7654321", 11);
        memcpy(r->stApInfo.au8Passwd, "40617293", 8);
        r->u8Channel = 149;
        r->u32HdmiStatus = 1;
        r->u32ViMode = 57;
        r->u32RxPairStatus = 5;
        memcpy(r->stChnlList.au8Country, "USA", 4);  // 4 bytes, no terminator
        r->stChnlList.u32ChannelNum = 3;
        r->stChnlList.au32ChannelList[0] = 36;
        r->stChnlList.au32ChannelList[1] = 40;
        r->stChnlList.au32ChannelList[2] = 44;
        r->stScanChlInfo[0] = {1, 1, 30};
        return login == LoginAnswer::FailAfterFill ? -1 : 0;
    }

    std::vector<Call> of(QZ_NETCOMM_PARAM_T type) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Call> out;
        for (auto& c : calls)
            if (c.type == type) out.push_back(c);
        return out;
    }
    size_t count(QZ_NETCOMM_PARAM_T type) { return of(type).size(); }
    bool wait_count(QZ_NETCOMM_PARAM_T type, size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(wait_ms(5000)), [&] {
            size_t c = 0;
            for (auto& e : calls) c += e.type == type;
            return c >= n;
        });
    }
    // Waits for n more one-second ticks of the session timers.
    bool wait_ticks(int n) {
        std::unique_lock<std::mutex> g(m);
        int target = ticks + n;
        return cv.wait_for(g, std::chrono::milliseconds(wait_ms(5000) + 1000 * n), [&] { return ticks >= target; });
    }
    void set_login(LoginAnswer a) {
        std::lock_guard<std::mutex> g(m);
        login = a;
    }
    void set_rx_count(int n) {
        std::lock_guard<std::mutex> g(m);
        rxCount = n;
    }
};

inline qz_netinfo_t* g_row = nullptr;

// The link manager's glue in short: every event goes to the row's callback.
inline int glue(qz_net_session_t* s, EM_CALLBACK_EVENT_T ev, void*, QZ_S8* data, QZ_U32 len) {
    return g_row->pfnCallBack(s, static_cast<QZ_U8>(ev), reinterpret_cast<QZ_U8*>(data), len, g_row->pUser);
}
inline const qz_net_protocol_t kGlue[] = {{"sysmng_net", glue, 0}, {nullptr, nullptr, 0}};

struct PeerLink : ::testing::Test {
    Owner owner;
    qz_netinfo_t row{};
    qz_net_context_t* ctx = nullptr;
    int port = 0;

    void SetUp() override {
        g_now = 100000;
        qz_netcomm_set_clock(fake_now);
        qz_vxr_msg_init(EM_MODULE_MANAGER);
        qz_netinfo_t* t = qz_netcomm_init(Owner::cb, &owner);
        ASSERT_NE(t, nullptr);
        while (t->ps8ProtName != nullptr && strcmp(t->ps8ProtName, "tx") != 0) t++;
        ASSERT_NE(t->ps8ProtName, nullptr);
        row = *t;
        g_row = &row;
        qz_create_context_info_t ci{4096, nullptr};
        ctx = qz_net_create_context(&ci);
        ASSERT_NE(ctx, nullptr);
        port = netmng_test::free_port();
        qz_server_info_t si{};
        si.s32Port = port;
        si.s32MaxFd = 32;
        si.pstProtocols = kGlue;
        ASSERT_NE(qz_net_create_server(ctx, &si), nullptr);
        ASSERT_EQ(qz_net_start(ctx, 0), 0);
    }
    void TearDown() override {
        if (ctx != nullptr) {
            qz_net_stop(ctx);
            qz_net_destroy_context(ctx);
        }
        qz_netcomm_uninit();
        qz_netcomm_set_clock(nullptr);
        g_row = nullptr;
    }

    std::unique_ptr<FakePeerRx> connect(const std::string& from = "") {
        auto rx = std::make_unique<FakePeerRx>();
        EXPECT_TRUE(rx->connect("127.0.0.1", port, from));
        return rx;
    }
    // Logs in and returns the reply's payload.
    Bytes login(FakePeerRx& rx, const LoginReq& req = LoginReq()) {
        EXPECT_TRUE(rx.login(req));
        PeerMsg reply;
        EXPECT_TRUE(rx.recv_msg(&reply, wait_ms(3000)));
        EXPECT_EQ(reply.hdr.u16MsgNo, VXR_NET_LOGIN);
        return reply.payload;
    }
    // A message and its reply: proves the link is open and everything sent
    // before was handled.
    bool still_open(FakePeerRx& rx) {
        PeerMsg m;
        return rx.keepalive(-50) && rx.recv_msg(&m, wait_ms(3000)) && m.hdr.u16MsgNo == VXR_NET_KEEPALIVE;
    }
};

}  // namespace peer_test
