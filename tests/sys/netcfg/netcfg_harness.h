// Test harness of the network configuration: an owner standing in for the
// link manager (settings, every callback recorded, frames written and timers
// armed on a real session-layer context), the glue that runs an endpoint
// row as a session-layer client, and a clock the tests can move.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/emulation.h"
#include "support/fake_radio/fake_radio.h"
#include "sys/netcfg/qz_netcfg.h"
#include "util/misc/qz_time.h"
#include "util/netmng/qz_netmng.h"

namespace netcfg_test {

#if defined(QZ_BUILD_TX)
constexpr QZ_U8 kModuleType = DEV_AR9342_AP;
constexpr QZ_U8 kOwnType = DEV_M47F_TX;
constexpr QZ_U8 kOtherModule = DEV_AR9342_STA;
constexpr const char* kStoredAddr = "192.168.218.10";
constexpr const char* kLinkIf = "usb0";
#else
constexpr QZ_U8 kModuleType = DEV_AR9342_STA;
constexpr QZ_U8 kOwnType = DEV_M47F_RX;
constexpr QZ_U8 kOtherModule = DEV_AR9342_AP;
constexpr const char* kStoredAddr = "192.168.218.20";
constexpr const char* kLinkIf = "br0";
#endif

// The module link's timer runs this many times faster than asked: the cases
// wait on keep-alive counts, and a real one-second cadence made them take
// most of a minute. The period asked for is kept (Owner::timerMs).
constexpr QZ_S64 kTickSpeedUp = 4;

// The link clock: real time plus an offset the test moves forward, or a
// frozen value when g_frozen is set.
inline std::atomic<QZ_S64> g_clockOffset{0};
inline std::atomic<QZ_U64> g_frozen{0};
inline QZ_U64 test_now() {
    const QZ_U64 f = g_frozen.load();
    return f != 0 ? f : qz_gettimeofsystem() + g_clockOffset.load();
}

struct Call {
    QZ_S32 type;
    std::vector<QZ_U8> data;
};

// The link manager's side of the callback.
struct Owner {
    qz_netcfg_wireless_info_t wireless{};
    qz_netcfg_channel_info_t list{};
    qz_netcfg_debugparam_t debug{};
    std::atomic<bool> failWrites{false};
    std::atomic<QZ_S64> timerMs{0};  // the last period asked for

    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;

    Owner() {
        strcpy(wireless.u8WifiIp, "127.0.0.1");
        strcpy(wireless.stStaticIp.u8IpAddr, kStoredAddr);
        strcpy(wireless.stSsid.szSSID, "lab-link");
        strcpy(wireless.stSsid.szWifiPassword, "Stored-pass7");
        wireless.u32WifiChnl = 149;
        strcpy(list.country, "US");
        list.channel_num = 3;
        list.channel_list[0] = 36;
        list.channel_list[1] = 149;
        list.channel_list[2] = 161;
    }
    static QZ_S32 cb(qz_net_session_t* s, QZ_S32 type, void* data, QZ_U32 len, void* user) {
        auto* o = static_cast<Owner*>(user);
        switch (type) {
        case EM_NETCFG_CTRL_WRITE_DATA:
            if (o->failWrites) return -1;
            return qz_net_session_write(s, data, len) == static_cast<int>(len) ? 0 : -1;
        case EM_NETCFG_CTRL_SET_TIMER: {
            QZ_S64 ms;
            memcpy(&ms, data, sizeof(ms));
            o->timerMs = ms;
            return qz_net_session_set_timer(s, ms > 0 ? std::max<QZ_S64>(1, ms / kTickSpeedUp) : ms);
        }
        case EM_NETCFG_GET_DEBUGPARAM: memcpy(data, &o->debug, len); return 0;
        case EM_NETCFG_GET_WIRELESSINFO: memcpy(data, &o->wireless, len); return 0;
        case EM_NETCFG_GET_CHANNELLIST: memcpy(data, &o->list, len); return 0;
        default: break;
        }
        std::lock_guard<std::mutex> g(o->m);
        const QZ_U8* p = static_cast<const QZ_U8*>(data);
        o->calls.push_back({type, p == nullptr ? std::vector<QZ_U8>() : std::vector<QZ_U8>(p, p + len)});
        o->cv.notify_all();
        return 0;
    }
    std::vector<Call> of(QZ_S32 type) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Call> out;
        for (auto& c : calls)
            if (c.type == type) out.push_back(c);
        return out;
    }
    bool wait(QZ_S32 type, size_t n, int ms) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            size_t k = 0;
            for (auto& c : calls) k += c.type == type;
            return k >= n;
        });
    }
};

// Runs endpoint rows as session-layer clients, as the link manager does.
inline QZ_S32 glue_cb(qz_net_session_t* s, EM_CALLBACK_EVENT_T ev, void*, QZ_S8* data, QZ_U32 len) {
    if (ev == EM_CALLBACK_PROTOCOL_INIT || ev == EM_CALLBACK_PROTOCOL_DESTROY) return 0;
    qz_net_client_t* c = qz_net_session_get_client(s);
    if (c == nullptr) return 0;
    auto* row = static_cast<qz_netinfo_t*>(qz_net_get_client_user(c));
    return row->pfnCallBack(s, static_cast<QZ_U8>(ev), reinterpret_cast<QZ_U8*>(data), len, row->pUser);
}
inline const qz_net_protocol_t kGlueProtocols[] = {{"netcfg", glue_cb, 0}, {nullptr, nullptr, 0}};

struct Link {
    qz_net_context_t* ctx = nullptr;
    qz_netinfo_t row{};
    bool start(const qz_netinfo_t* info, int port) {
        row = *info;
        qz_create_context_info_t ci{0, nullptr};
        ctx = qz_net_create_context(&ci);
        if (ctx == nullptr) return false;
        qz_connect_info_t cc{};
        snprintf(cc.as8Addr, sizeof(cc.as8Addr), "%s", row.as8Addr);
        cc.u16Port = static_cast<QZ_U16>(port);
        cc.u8AuoReconnect = row.u8ReConnect;
        cc.pstProtocols = kGlueProtocols;
        cc.pUser = &row;
        return qz_net_create_client(ctx, &cc) != nullptr && qz_net_start(ctx, 0) == 0;
    }
    void stop() {
        if (ctx == nullptr) return;
        qz_net_stop(ctx);
        qz_net_destroy_context(ctx);
        ctx = nullptr;
    }
    ~Link() { stop(); }
};

inline int connect_state() {
    QZ_U32 state = 99, len = 4;
    qz_netcfg_ctrl(EM_NETCFG_GET_CONNECT_STATE, &state, &len);
    return static_cast<int>(state);
}

// Polls a condition (state without a notification): the monitor and the
// stand-ins it runs may be starved of CPU on a busy machine, so the wait
// follows progress (qz::test::wait_patiently), ms the bound.
inline bool eventually(const std::function<bool()>& pred, int ms) {
    return qz::test::wait_patiently(pred, std::chrono::milliseconds(ms));
}

// netcfg initialised with an owner and a fake module of this build's type,
// connected over loopback through a real session-layer context.
class RadioFixture : public ::testing::Test {
protected:
    Owner owner;
    std::unique_ptr<qz::test::FakeRadio> radio;
    Link link;
    qz_netinfo_t* info = nullptr;

    void SetUp() override {
        g_clockOffset = 0;
        g_frozen = 0;
        qz_netcfg_set_clock(test_now);
        radio = std::make_unique<qz::test::FakeRadio>(kModuleType);
        ASSERT_TRUE(radio->listening());
        info = qz_netcfg_init(Owner::cb, &owner);
        ASSERT_NE(info, nullptr);
    }
    void TearDown() override {
        link.stop();
        qz_netcfg_uninit();
        qz_netcfg_set_clock(nullptr);
    }
    // Connects and waits for the first keep-alive.
    void connect() {
        ASSERT_TRUE(link.start(info, radio->port()));
        ASSERT_TRUE(radio->wait_count(VXR_WIFI_KEEP_ALIVE, 1, 3000));
    }
    int scaled(int ms) const { return ms * qz::test::time_scale(); }
};

}  // namespace netcfg_test
