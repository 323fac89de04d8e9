// Test support for the link manager: a unit root with the unit's identity
// (serial 7654321, hardware id H120, its radio module at 127.0.0.1), the
// IPC bridge with a fake media engine, a fake radio module on the module
// port, and a phone client that connects from a chosen loopback address.
// Fixed ports (60006-60008, 11112, 11114) need a private network namespace:
// binaries that include this enter one before their first test when root.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "param/qz_param.h"
#include "support/app_partition.h"
#include "support/emulation.h"
#include "support/fake_engine.h"
#include "support/fake_radio/fake_radio.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "sys/netcomm/phone_ctrl.h"
#include "sys/netcomm/phone_frame.h"
#include "sys/netcomm/phone_upgrade.h"
#include "sys/netcomm/qz_netcomm.h"
#include "sys/pair/qz_pair.h"
#if QZ_BUILD_RX
#include "sys/netcfg/qz_netcfg_rx.h"
#endif
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/net/sysmng_net.h"
#include "util/misc/qz_time.h"
#include "util/vxr/qz_vxr.h"

namespace sysmng_test {

using Bytes = std::vector<QZ_U8>;

#if QZ_BUILD_TX
constexpr bool kTx = true;
constexpr QZ_U8 kModuleType = DEV_AR9342_AP;
inline const char* module_ip(const qz_param_factory_info_t& f) { return f.szApIp; }
#else
constexpr bool kTx = false;
constexpr QZ_U8 kModuleType = DEV_AR9342_STA;
inline const char* module_ip(const qz_param_factory_info_t& f) { return f.szStaIp; }
#endif

inline int scaled(int ms) { return ms * qz::test::time_scale(); }

// Milliseconds since t0.
inline long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Polls a condition that has no notification: the unit's threads and the
// stand-ins it runs may be starved of CPU on a busy machine, so the wait
// follows the process's progress (qz::test::wait_patiently), ms the bound.
inline bool eventually(const std::function<bool()>& pred, int ms) {
    return qz::test::wait_patiently(pred, std::chrono::milliseconds(ms));
}

// An address of the unit's network, host part n.
inline std::string on_air(int n) { return "192.168.218." + std::to_string(n); }

inline int pair_status() {
    int s = -1;
    qz_get_pair_status(&s);
    return s;
}

// Pairing started as the MCU starts it (the pairing key): running once the
// radio module was told.
inline bool start_pairing() {
    qz_set_pair_status(PAIR_STATUS_ON);
    return eventually([] { return pair_status() == PAIR_STATUS_ING; }, 5000);
}

// Phones are on the unit's network, the only one the phone channels
// serve: the whole 192.168.218.0/24 is made local in the test's namespace,
// and the unit answers it from 127.0.0.1, where the phones connect.
inline bool unit_network_local() {
    static const bool ok = system("ip route add local 192.168.218.0/24 dev lo src 127.0.0.1 2>/dev/null; "
                                  "ip route show table local 192.168.218.0/24 | grep -q .") == 0;
    return ok;
}

// Whether the process entered its own network namespace (root only).
inline bool& in_netns() {
    static bool v = false;
    return v;
}

class NetnsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { in_netns() = qz::test::enter_private_netns(); }
};

#define SYSMNG_NEED_NETNS()                                                                  \
    do {                                                                                     \
        if (!::sysmng_test::in_netns())                                                      \
            GTEST_SKIP() << "needs root: the unit's fixed ports are bound in a private netns"; \
    } while (0)

template <class T>
T group(QZ_PARAM_CMDTYPE_T g) {
    T rec{};
    int len = 0;
    qz_param_get(g, &rec, &len);
    return rec;
}

template <class T>
void put_group(QZ_PARAM_CMDTYPE_T g, const T& rec) {
    qz_param_set(g, &rec, sizeof(rec));
}

inline void set_text(QZ_S8* field, size_t cap, const std::string& text) {
    memset(field, 0, cap);
    memcpy(field, text.data(), std::min(text.size(), cap));
}

// The unit's factory identity; the module address is where the fake radio
// module listens.
inline void set_factory(const std::string& sn, const std::string& devId = QZ_PARAM_DEF_DEVID,
                        const std::string& moduleIp = "127.0.0.1") {
    auto f = group<qz_param_factory_info_t>(EM_FACTORY_DEV_PARAM_INFO);
    set_text(f.szSn, sizeof(f.szSn), sn);
    set_text(f.szDevId, sizeof(f.szDevId), devId);
#if QZ_BUILD_TX
    set_text(f.szApIp, sizeof(f.szApIp), moduleIp);
#else
    set_text(f.szStaIp, sizeof(f.szStaIp), moduleIp);
#endif
    put_group(EM_FACTORY_DEV_PARAM_INFO, f);
}

// A fresh unit root with both parameter stores loaded from it.
class UnitRoot : public qz::test::RootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
        ASSERT_EQ(qz_param_reload(EM_FACTORY_FILE_PARAM), 0);
        root.write("/var/fw_env", "hardid=H120\n");
        ASSERT_TRUE(qz::test::make_app_partition());
        set_factory("7654321");
    }
};

// The whole network part of the unit, with its peers.
class NetPart : public UnitRoot {
protected:
    void SetUp() override {
        SYSMNG_NEED_NETNS();
        UnitRoot::SetUp();
        ASSERT_EQ(qz_sysmngipc_init(), 0);
        engine = std::make_unique<qz::test::FakeEngine>();
        radio = std::make_unique<qz::test::FakeRadio>(kModuleType, "127.0.0.1", QZ_WIFI_CMD_PORT);
        ASSERT_TRUE(radio->listening());
#if QZ_BUILD_RX
        // No radio link to a transmitter unless a test gives one: with one,
        // the receiver moves br0 to DHCP and reconnects the module link.
        radio->set_link({0, 0, -40, -95});
#endif
    }
    void TearDown() override {
        qz_sysmngnet_uninit();
        radio.reset();
        engine.reset();
        qz_sysmngipc_uninit();
#if QZ_BUILD_RX
        qz_netcfg_set_dhcp_poll_ms(0);
#endif
    }
#if QZ_BUILD_RX
    // The radio link to the transmitter comes up, and the receiver's move
    // of br0 to DHCP (no offer; short polls) has run its course: eth0 is
    // back and the module link reconnected and kept alive again.
    void radio_link_up() {
        qz_netcfg_set_dhcp_poll_ms(10);
        const int links = radio->connections();
        radio->set_link({1, 1, -40, -95});
        ASSERT_TRUE(eventually(
            [&] {
                return root.calls().find("ifconfig eth0 192.168.218.25") != std::string::npos &&
                       radio->connections() > links;
            },
            10000));
        const size_t next = radio->count(VXR_WIFI_KEEP_ALIVE) + 1;
        ASSERT_TRUE(eventually([&] { return radio->count(VXR_WIFI_KEEP_ALIVE) >= next; }, 5000));
    }
#endif
    void up() {
        ASSERT_EQ(qz_sysmngnet_init(), 0);
        ASSERT_TRUE(eventually([&] { return radio->count(VXR_WIFI_KEEP_ALIVE) >= 1; }, 5000));
    }
    // Messages of one number the media engine got.
    std::vector<qz::test::Received> to_engine(QZ_U16 no) {
        std::vector<qz::test::Received> out;
        for (auto& r : engine->got())
            if (r.no == no) out.push_back(r);
        return out;
    }
    bool engine_got(QZ_U16 no, size_t n, int ms = 3000) {
        return eventually([&] { return to_engine(no).size() >= n; }, ms);
    }

    std::unique_ptr<qz::test::FakeEngine> engine;
    std::unique_ptr<qz::test::FakeRadio> radio;
};

// The phone channels' and the peer link's clock runs g_ahead ahead of the
// session layer's: silences, login deadlines and a peer's last message pass
// when a test says so.
inline std::atomic<QZ_U64> g_ahead{0};
inline QZ_U64 ahead_now() { return qz_gettimeofsystem() + g_ahead.load(); }

// NetPart on that clock; a test sets what it needs, then calls up().
class ClockedNetPart : public NetPart {
protected:
    void SetUp() override {
        NetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        g_ahead = 0;
        qz_netcomm_set_clock(ahead_now);
    }
    void TearDown() override {
        NetPart::TearDown();
        qz_netcomm_set_clock(nullptr);
    }
};

// An RTSP client at ip asks the unit's port 5554 for OPTIONS: the reply's
// status line, "" when the server closed the connection first.
inline std::string rtsp_options(const std::string& ip) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(5554);
    inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof(d)) != 0) {
        if (fd >= 0) close(fd);
        return "<no connection>";
    }
    const std::string req = "OPTIONS rtsp://127.0.0.1:5554/main RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string got;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        while (got.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, scaled(10000)) <= 0) break;
            char b[1024];
            const ssize_t n = recv(fd, b, sizeof(b), 0);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got.substr(0, got.find("\r\n"));
}

// A TCP or UDP peer bound to a loopback address of its own (127.0.0.x), as
// a phone on the unit's network.
class Phone {
public:
    Phone(const std::string& from, int port, bool udp = false) {
        fd_ = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        sockaddr_in d{};
        d.sin_family = AF_INET;
        d.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&d), sizeof(d)) == 0;
    }
    ~Phone() {
        if (fd_ >= 0) close(fd_);
    }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    bool ok() const { return ok_; }
    bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    void send_frame(QZ_U8 cmd, const Bytes& payload) {
        Bytes f(QZ_VXRNET_HDR_LEN + payload.size());
        const QZ_U8 id[8] = {'P', 'H', 'O', 'N', 'E'};
        qz_vxrnet_build(f.data(), static_cast<QZ_U32>(f.size()), 1, cmd, 0, id, 1, payload.data(),
                        static_cast<QZ_U32>(payload.size()));
        send(f);
    }
    // The next phone frame (19-byte header) within ms.
    bool frame(QZ_U8* cmd, Bytes* payload, int ms = 3000) {
        return next(ms, [&](QZ_U32* n) {
            if (buf_.size() < QZ_VXRNET_HDR_LEN) return false;
            qz_vxrnet_frame_t h;
            qz_vxrnet_unpack_hdr(buf_.data(), static_cast<QZ_U32>(buf_.size()), &h);
            if (buf_.size() < QZ_VXRNET_HDR_LEN + h.length) return false;
            *cmd = h.command;
            payload->assign(buf_.begin() + QZ_VXRNET_HDR_LEN, buf_.begin() + QZ_VXRNET_HDR_LEN + h.length);
            *n = QZ_VXRNET_HDR_LEN + h.length;
            return true;
        });
    }
    // The next upgrade-channel frame (60-byte header) within ms.
    bool upgrade_frame(QZ_U8* cmd, Bytes* payload, int ms = 3000) {
        return next(ms, [&](QZ_U32* n) {
            qz_vxrupgrade_frame_t h;
            if (qz_vxrupgrade_unpack_hdr(buf_.data(), static_cast<QZ_U32>(buf_.size()), &h) != 0) return false;
            if (buf_.size() < QZ_VXRUPGRADE_HDR_LEN + static_cast<size_t>(h.u16len)) return false;
            *cmd = h.u8Cmd;
            payload->assign(buf_.begin() + QZ_VXRUPGRADE_HDR_LEN, buf_.begin() + QZ_VXRUPGRADE_HDR_LEN + h.u16len);
            *n = QZ_VXRUPGRADE_HDR_LEN + h.u16len;
            return true;
        });
    }
    // Sends a login request and does not wait for its reply.
    void send_login(const std::string& user = QZ_PARAM_DEF_USER_NAME,
                    const std::string& pwd = QZ_PARAM_DEF_USER_PASSWORD) {
        Bytes req(sizeof(qz_vxr_app_login_t), 0);
        memcpy(req.data(), "PHONE", 5);
        memcpy(req.data() + 13, user.data(), std::min<size_t>(user.size(), 16));
        memcpy(req.data() + 29, pwd.data(), std::min<size_t>(pwd.size(), 32));
        send_frame(VXR_APP_LOGIN, req);
    }
    // Logs in; the reply's status byte, or -1 without a reply.
    int login(const std::string& user = QZ_PARAM_DEF_USER_NAME, const std::string& pwd = QZ_PARAM_DEF_USER_PASSWORD) {
        send_login(user, pwd);
        return reply_byte(VXR_APP_LOGIN);
    }
    // The first payload byte of the next reply to cmd, or -1.
    int reply_byte(QZ_U8 want, int ms = 3000) {
        QZ_U8 cmd = 0;
        Bytes p;
        while (frame(&cmd, &p, ms))
            if (cmd == want) return p.empty() ? -1 : p[0];
        return -1;
    }
    void keepalive() { send_frame(VXR_APP_KEEPALIVE, Bytes{0}); }
    // Upgrade channel: asks to start an upload; the reply's status (1
    // ready, 0 not started), or -1 without a reply.
    int upload_start() {
        qz_upgrade_start_info_t s{};
        s.u8upgradestatus = 1;
        s.u32totallen = 1000;
        s.u32packnum = 1;
        Bytes payload(sizeof(s));
        qz_upgrade_start_info_pack(&s, payload.data(), static_cast<QZ_U32>(payload.size()));
        Bytes f(QZ_VXRUPGRADE_HDR_LEN + payload.size());
        const QZ_U8 id[6] = {'P', 'H', 'O', 'N', 'E', 0};
        qz_vxrupgrade_build(f.data(), static_cast<QZ_U32>(f.size()), VXR_APP_UPGRADE_REQUEST, id, sizeof(id),
                            payload.data(), static_cast<QZ_U16>(payload.size()), true);
        send(f);
        QZ_U8 cmd = 0;
        Bytes reply;
        return upgrade_frame(&cmd, &reply) && cmd == VXR_APP_UPGRADE_REQUEST && !reply.empty() ? reply[0] : -1;
    }
    // Whether the unit closed the connection within ms (frames before the
    // end are read and dropped).
    bool closed(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled(ms));
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            QZ_U8 b[4096];
            ssize_t n = recv(fd_, b, sizeof(b), 0);
            if (n <= 0) return true;
        }
        return false;
    }
    // UDP: one datagram within ms, and where it came from.
    bool datagram(Bytes* out, int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, scaled(ms)) <= 0) return false;
        QZ_U8 b[2048];
        ssize_t n = recv(fd_, b, sizeof(b), 0);
        if (n < 0) return false;
        out->assign(b, b + n);
        return true;
    }
    int fd() const { return fd_; }

private:
    bool next(int ms, const std::function<bool(QZ_U32*)>& whole) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled(ms));
        for (;;) {
            QZ_U32 n = 0;
            if (whole(&n)) {
                buf_.erase(buf_.begin(), buf_.begin() + n);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            QZ_U8 b[4096];
            ssize_t got = recv(fd_, b, sizeof(b), 0);
            if (got <= 0) return false;
            buf_.insert(buf_.end(), b, b + got);
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    Bytes buf_;
};

}  // namespace sysmng_test
