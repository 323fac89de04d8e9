// Test support for the phone channels: a fake owner of the netcomm control
// callback, the channels driven directly through their endpoint callbacks
// (PhoneDirect), or served on real TCP ports by the session layer
// (PhoneServer), a small TCP phone client, and a runner for the qz_phone
// tool.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_partition.h"
#include "support/emulation.h"
#include "util/netmng/netmng_fixture.h"
#include "sys/netcomm/phone_ctrl.h"
#include "sys/netcomm/phone_frame.h"
#include "sys/netcomm/phone_log.h"
#include "sys/netcomm/phone_upgrade.h"
#include "sys/netcomm/qz_netcomm.h"
#include "util/netmng/qz_netmng.h"
#include "util/vxr/qz_vxr.h"

extern char** environ;

namespace qz::test {

using Bytes = std::vector<QZ_U8>;

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A frame the unit sent: a phone frame, or an upgrade frame.
struct UnitFrame {
    bool upgrade = false;
    QZ_U8 cmd = 0;
    Bytes data;    // payload
    Bytes whole;   // header and payload
};

// Splits a stream the unit wrote into its frames.
inline std::vector<UnitFrame> split_frames(const Bytes& b) {
    std::vector<UnitFrame> out;
    size_t off = 0;
    while (off < b.size()) {
        UnitFrame f;
        size_t n;
        if (qz_upgrade_data_checktag(b.data() + off, static_cast<QZ_U32>(b.size() - off)) == 1) {
            qz_vxrupgrade_frame_t h;
            if (qz_vxrupgrade_unpack_hdr(b.data() + off, static_cast<QZ_U32>(b.size() - off), &h) != 0) break;
            f.upgrade = true;
            f.cmd = h.u8Cmd;
            n = QZ_VXRUPGRADE_HDR_LEN + h.u16len;
            if (off + n > b.size()) break;
            f.data.assign(b.begin() + off + QZ_VXRUPGRADE_HDR_LEN, b.begin() + off + n);
        } else {
            qz_vxrnet_frame_t h;
            if (qz_vxrnet_unpack_hdr(b.data() + off, static_cast<QZ_U32>(b.size() - off), &h) != 0) break;
            f.cmd = h.command;
            n = QZ_VXRNET_HDR_LEN + h.length;
            if (off + n > b.size()) break;
            f.data.assign(b.begin() + off + QZ_VXRNET_HDR_LEN, b.begin() + off + n);
        }
        f.whole.assign(b.begin() + off, b.begin() + off + n);
        out.push_back(f);
        off += n;
    }
    return out;
}

// A phone's request frames.
inline Bytes phone_frame(QZ_U8 cmd, const Bytes& payload) {
    Bytes f(QZ_VXRNET_HDR_LEN + payload.size());
    const QZ_U8 id[8] = {'P', 'H', 'O', 'N', 'E', 0, 0, 0};
    qz_vxrnet_build(f.data(), static_cast<QZ_U32>(f.size()), 1, cmd, 0, id, 7, payload.data(),
                    static_cast<QZ_U32>(payload.size()));
    return f;
}

inline Bytes upgrade_frame(QZ_U8 cmd, const Bytes& payload, bool goodCheck = true) {
    Bytes f(QZ_VXRUPGRADE_HDR_LEN + payload.size());
    const QZ_U8 id[6] = {'P', 'H', 'O', 'N', 'E', 0};
    qz_vxrupgrade_build(f.data(), static_cast<QZ_U32>(f.size()), cmd, id, sizeof(id), payload.data(),
                        static_cast<QZ_U16>(payload.size()), true);
    if (!goodCheck) f[QZ_VXRUPGRADE_HDR_LEN - 1] ^= 0x5A;
    return f;
}

inline Bytes start_payload(QZ_U32 total, QZ_U32 packs) {
    qz_upgrade_start_info_t s{};
    s.u8upgradestatus = 1;
    s.u32totallen = total;
    s.u32packnum = packs;
    Bytes b(sizeof(s));
    qz_upgrade_start_info_pack(&s, b.data(), static_cast<QZ_U32>(b.size()));
    return b;
}

// announced: the s32buflen to claim, if not the data's size.
inline Bytes pack_payload(QZ_S32 seq, const Bytes& data, std::optional<QZ_S32> announced = std::nullopt) {
    qz_upgrade_data_info_t h{};
    h.s32buflen = announced.value_or(static_cast<QZ_S32>(data.size()));
    h.s32seq = seq;
    Bytes b(sizeof(h));
    qz_upgrade_data_info_pack(&h, b.data(), static_cast<QZ_U32>(b.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes finish_payload() { return Bytes(sizeof(qz_upgrade_status_t), 0); }

// One owner request as the channels made it.
struct OwnerCall {
    void* handle;
    QZ_NETCOMM_PARAM_T type;
    Bytes data;
};

// The channels' owner: records every request, answers the "out" requests
// with the values set here, and writes frames either into per-handle
// streams (direct) or to the session layer (tcp). Thread-safe: the log
// upload thread writes too.
struct FakeOwner {
    bool tcp = false;
    // Answers.
    std::string sn = "7654321";  // device id "ZEZ_7654321"
    int loginResult = 0;
    int upgradeRequestResult = 0;
    bool uploadAdmitted = true;  // UPGRADE_ADMITTED
    int setResult = 0;  // SET_WIFI_CHANNEL_INFO, SET_WIFI_PASSWD, START_MEDIA, APP_SET_CHANNEL_LIST
    QZ_U8 appStatus = 1;
    QZ_U32 videoStatus = 1, videoMode = 40, voltage = 3;
    std::vector<qz_netcomm_chscan_t> scan;  // empty: no scan stored yet

    std::mutex m;
    std::condition_variable cv;
    std::vector<OwnerCall> calls;
    std::map<void*, Bytes> out;

    static int cb(void* h, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len, void* user) {
        return static_cast<FakeOwner*>(user)->handle(h, type, data, len);
    }

    int handle(void* h, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len) {
        const QZ_U8* p = static_cast<const QZ_U8*>(data);
        int rc = 0;
        if (type == EM_NETCOMM_CTRL_WRITE_DATA && tcp)
            rc = qz_net_session_write(static_cast<qz_net_session_t*>(h), data, len) < 0 ? -1 : 0;
        if (type == EM_NETCOMM_CTRL_SET_TIMER && tcp) {
            QZ_S64 ms;
            memcpy(&ms, data, sizeof(ms));
            rc = qz_net_session_set_timer(static_cast<qz_net_session_t*>(h), ms);
        }
        if (type == EM_NETCOMM_CTRL_SET_ESTABLISHED && tcp)
            rc = qz_net_session_set_established(static_cast<qz_net_session_t*>(h), p[0]);
        std::lock_guard<std::mutex> g(m);
        switch (type) {
        case EM_NETCOMM_CTRL_GET_DEBUG: {
            auto* d = static_cast<qz_netcomm_debuginfo_t*>(data);
            memcpy(d->au8TxSn, sn.data(), std::min(sn.size(), sizeof(d->au8TxSn)));
            break;
        }
        case EM_NETCOMM_CTRL_WRITE_DATA:
            if (!tcp) out[h].insert(out[h].end(), p, p + len);
            break;
        case EM_NETCOMM_CTRL_GET_WIFI_INFO:
            for (QZ_U32 i = 0; i < len; i++) static_cast<QZ_U8*>(data)[i] = static_cast<QZ_U8>(i + 1);
            break;
        case EM_NETCOMM_CTRL_GET_VIDEO_INFO:
            for (QZ_U32 i = 1; i < len; i++) static_cast<QZ_U8*>(data)[i] = static_cast<QZ_U8>(0xA0 + i);
            break;
        case EM_NETCOMM_CTRL_GET_WIRELESS_INFO:
            static_cast<qz_netcomm_wirelessinfo_t*>(data)->s32WifiChnl = 0x0124;
            memcpy(static_cast<qz_netcomm_wirelessinfo_t*>(data)->stSsid.szWifiPsw, "Wl4nSecret", 10);
            break;
        case EM_NETCOMM_CTRL_GET_VIDEO_STATUS:
            memcpy(data, &videoStatus, 4);
            break;
        case EM_NETCOMM_CTRL_GET_VIDEO_MODE:
            memcpy(data, &videoMode, 4);
            break;
        case EM_NETCOMM_CTRL_GET_VOLTAGE_STATUS:
            memcpy(data, &voltage, 4);
            break;
        case EM_NETCOMM_CTRL_GET_VERSION_INFO:
            memcpy(static_cast<qz_netcomm_version_info_t*>(data)->as8DevVersion, "V1.2.3", 6);
            break;
        case EM_NETCOMM_CTRL_GET_WIFI_CHANNEL_INFO: {
            auto* c = static_cast<qz_netcomm_channelinfo_t*>(data);
            c->u8CurChnl = 36;
            c->u8TotalCnt = 30;  // more than the record holds
            for (int i = 0; i < 24; i++) c->au8ChnlList[i] = static_cast<QZ_U8>(i + 1);
            break;
        }
        case EM_NETCOMM_CTRL_GET_WIFI_PASSWD:
            memcpy(static_cast<qz_netcomm_wifipasswd_t*>(data)->au8Passwd, "12345678901234567890", 20);
            break;
        case EM_NETCOMM_CTRL_APP_GET_SCAN_INFO:
            if (!scan.empty()) memcpy(data, scan.data(), std::min<size_t>(len, scan.size() * sizeof(qz_netcomm_chscan_t)));
            break;
        case EM_NETCOMM_CTRL_APP_STATUS:
            static_cast<QZ_U8*>(data)[0] = appStatus;
            break;
        case EM_NETCOMM_CTRL_APP_LOGIN:
            rc = loginResult;
            break;
        case EM_NETCOMM_CTRL_UPGRADE_REQUEST:
            rc = upgradeRequestResult;
            break;
        case EM_NETCOMM_CTRL_UPGRADE_ADMITTED:
            rc = uploadAdmitted ? 0 : -1;
            break;
        case EM_NETCOMM_CTRL_SET_WIFI_CHANNEL_INFO:
        case EM_NETCOMM_CTRL_SET_WIFI_PASSWD:
        case EM_NETCOMM_CTRL_START_MEDIA:
        case EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST:
            rc = setResult;
            break;
        default:
            break;
        }
        calls.push_back({h, type, p != nullptr ? Bytes(p, p + len) : Bytes()});
        cv.notify_all();
        return rc;
    }

    // Requests other than the session layer's (writes, timers, established
    // marks) and the running upload's admission check, which its 2 s timer
    // makes as often as the upload lasts, in order.
    std::vector<OwnerCall> requests(void* h = nullptr) {
        std::lock_guard<std::mutex> g(m);
        std::vector<OwnerCall> r;
        for (auto& c : calls)
            if (c.type != EM_NETCOMM_CTRL_WRITE_DATA && c.type != EM_NETCOMM_CTRL_SET_TIMER &&
                c.type != EM_NETCOMM_CTRL_SET_ESTABLISHED && c.type != EM_NETCOMM_CTRL_UPGRADE_ADMITTED &&
                (h == nullptr || c.handle == h))
                r.push_back(c);
        return r;
    }
    std::vector<QZ_NETCOMM_PARAM_T> types(void* h = nullptr) {
        std::vector<QZ_NETCOMM_PARAM_T> t;
        for (auto& c : requests(h)) t.push_back(c.type);
        return t;
    }
    int count(QZ_NETCOMM_PARAM_T type) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& c : calls) n += c.type == type;
        return n;
    }
    std::vector<UnitFrame> frames(void* h) {
        std::lock_guard<std::mutex> g(m);
        return split_frames(out[h]);
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        calls.clear();
        out.clear();
    }
    // Waits until pred() holds (checked under the lock); false after ms.
    bool wait(const std::function<bool()>& pred, int ms = 10000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms * time_scale()), pred);
    }
};

// The seam clock of the phone channels.
inline std::atomic<QZ_U64> g_now{0};
inline QZ_U64 fake_now() { return g_now.load(); }
inline void set_now(QZ_U64 t) { g_now.store(t); }

// The channels driven through their endpoint callbacks, with fake session
// handles: exact chunking, no sockets.
class PhoneDirect {
public:
    FakeOwner owner;
    qz_netcomm_ctrl_t* ctrl = nullptr;

    void start() {
        set_now(1000);
        ASSERT_TRUE(make_app_partition());
        qz_netcomm_set_clock(fake_now);
        ASSERT_NE(qz_netcomm_init(FakeOwner::cb, &owner), nullptr);
        ctrl = qz_netcomm_get_ctrl();
#if QZ_BUILD_TX
        ASSERT_EQ(qz_phone_callback(nullptr, EM_NETINFO_PROTOCOL_INIT, nullptr, 0, ctrl), 0);
#endif
        ASSERT_EQ(qz_phoneupgrade_callback(nullptr, EM_NETINFO_PROTOCOL_INIT, nullptr, 0, ctrl), 0);
        owner.clear();
    }
    void stop() {
        if (ctrl == nullptr) return;
#if QZ_BUILD_TX
        qz_phone_callback(nullptr, EM_NETINFO_PROTOCOL_DESTROY, nullptr, 0, ctrl);
#endif
        qz_phoneupgrade_callback(nullptr, EM_NETINFO_PROTOCOL_DESTROY, nullptr, 0, ctrl);
        qz_netcomm_uninit();
        qz_netcomm_set_clock(nullptr);
        ctrl = nullptr;
    }

    // A new fake session handle (never dereferenced by the channels).
    qz_net_session_t* handle() { return reinterpret_cast<qz_net_session_t*>(&slots_[next_++]); }

    using Cb = QZ_S32 (*)(qz_net_session_t*, QZ_U8, QZ_U8*, QZ_U32, void*);
    static Cb ctrl_cb() {
#if QZ_BUILD_TX
        return qz_phone_callback;
#else
        return nullptr;
#endif
    }
    static Cb upgrade_cb() { return qz_phoneupgrade_callback; }

    qz_net_session_t* connect(Cb cb) {
        qz_net_session_t* h = handle();
        EXPECT_EQ(cb(h, EM_NETINFO_ESTABLISHED, nullptr, 4, ctrl), 0);
        return h;
    }
    int feed(Cb cb, qz_net_session_t* h, const Bytes& b) {
        return cb(h, EM_NETINFO_RECEIVE, const_cast<QZ_U8*>(b.data()), static_cast<QZ_U32>(b.size()), ctrl);
    }
    int timer(Cb cb, qz_net_session_t* h) { return cb(h, EM_NETINFO_TIMER, nullptr, 0, ctrl); }
    int close(Cb cb, qz_net_session_t* h) { return cb(h, EM_NETINFO_CLOSED, nullptr, 4, ctrl); }

private:
    char slots_[256] = {};
    int next_ = 0;
};

// The channels on real TCP ports, run by the session layer the way the
// system manager's glue runs them: one server per endpoint row.
class PhoneServer {
public:
    FakeOwner owner;
    qz_netcomm_ctrl_t* ctrl = nullptr;
    std::map<std::string, int> ports;

    // fixedPorts: the rows' own ports; else free ones picked here.
    bool start(bool fixedPorts) {
        owner.tcp = true;
        set_now(1000);
        if (!make_app_partition()) return false;
        qz_netcomm_set_clock(fake_now);
        qz_netinfo_t* table = qz_netcomm_init(FakeOwner::cb, &owner);
        if (table == nullptr) return false;
        ctrl = qz_netcomm_get_ctrl();
        owner.clear();
        for (qz_netinfo_t* r = table; r->ps8ProtName != nullptr; r++)
            if (std::string(r->ps8ProtName).rfind("phone", 0) == 0) rows_.push_back(*r);
        qz_create_context_info_t ci{};
        ci.u32ServBufSize = 4096;
        ctx_ = qz_net_create_context(&ci);
        if (ctx_ == nullptr) return false;
        s_self = this;
        protos_.resize(rows_.size());
        for (size_t i = 0; i < rows_.size(); i++) {
            protos_[i][0] = {rows_[i].ps8ProtName, glue, 0};
            protos_[i][1] = {nullptr, nullptr, 0};
            qz_server_info_t si{};
            si.s32Port = fixedPorts ? rows_[i].u16BindPort : netmng_test::free_port();
            si.s32MaxFd = 32;
            si.pstProtocols = protos_[i].data();
            si.pUser = &rows_[i];
            if (qz_net_create_server(ctx_, &si) == nullptr) return false;
            ports[rows_[i].ps8ProtName] = si.s32Port;
        }
        return qz_net_start(ctx_, 0) == 0;
    }
    void stop() {
        if (ctx_ != nullptr) {
            qz_net_stop(ctx_);
            qz_net_destroy_context(ctx_);
            ctx_ = nullptr;
        }
        if (ctrl != nullptr) qz_netcomm_uninit();
        ctrl = nullptr;
        qz_netcomm_set_clock(nullptr);
        s_self = nullptr;
    }
    int ctrl_port() { return ports["phone"]; }
    int upgrade_port() { return ports["phone upgrade"]; }

private:
    // Routes a session layer event to its row; protocol init and destroy
    // carry no session of the host, only the protocol's name.
    static int glue(qz_net_session_t* s, EM_CALLBACK_EVENT_T ev, void*, QZ_S8* data, QZ_U32 len) {
        PhoneServer* self = s_self;
        qz_netinfo_t* row = nullptr;
        if (ev == EM_CALLBACK_PROTOCOL_INIT || ev == EM_CALLBACK_PROTOCOL_DESTROY) {
            for (auto& r : self->rows_)
                if (strcmp(r.ps8ProtName, reinterpret_cast<const char*>(data)) == 0) row = &r;
        } else if (qz_net_host_t* h = qz_net_session_get_host(s)) {
            row = static_cast<qz_netinfo_t*>(qz_net_get_server_user(h));
        }
        if (row == nullptr) return 0;
        return row->pfnCallBack(s, static_cast<QZ_U8>(ev), reinterpret_cast<QZ_U8*>(data), len, row->pUser);
    }
    static inline PhoneServer* s_self = nullptr;
    qz_net_context_t* ctx_ = nullptr;
    std::vector<qz_netinfo_t> rows_;
    std::vector<std::array<qz_net_protocol_t, 2>> protos_;
};

// A phone on a TCP connection, reading the unit's frames.
class PhoneClient {
public:
    explicit PhoneClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~PhoneClient() { ::close(fd_); }
    bool ok() const { return ok_; }
    void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
    // The next frame; an empty optional-like flag when none came in time.
    bool next(UnitFrame* f, int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms * time_scale());
        for (;;) {
            auto fr = split_frames(buf_);
            if (!fr.empty()) {
                *f = fr[0];
                buf_.erase(buf_.begin(), buf_.begin() + f->whole.size());
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            QZ_U8 tmp[8192];
            ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
            if (n <= 0) return false;
            buf_.insert(buf_.end(), tmp, tmp + n);
        }
    }
    // Sends a request and returns the reply's payload (empty on none).
    Bytes ask(const Bytes& req) {
        send(req);
        UnitFrame f;
        return next(&f) ? f.data : Bytes();
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    Bytes buf_;
};

// Runs the qz_phone tool; its exit status and standard output.
struct ToolRun {
    int status = -1;
    std::string out;
};

class PhoneTool {
public:
    // Starts qz_phone with args, its output going to a file. A reply is
    // waited for as long as a busy machine's unit needs (the tool's own 3 s
    // raced it), unless args set the wait: a case that expects none does.
    explicit PhoneTool(const std::vector<std::string>& args, const std::string& outFile) : outFile_(outFile) {
        std::vector<const char*> argv{QZ_PHONE_BIN};
        if (std::find(args.begin(), args.end(), "--timeout") == args.end()) {
            argv.push_back("--timeout");
            argv.push_back(kReplyWait.c_str());
        }
        for (auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, QZ_PHONE_BIN, &fa, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~PhoneTool() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const {
        FILE* f = fopen(outFile_.c_str(), "r");
        std::string s;
        if (f == nullptr) return s;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof(b), f)) > 0) s.append(b, n);
        fclose(f);
        return s;
    }
    // Waits for the tool to end (no bound: ctest's time-out is the bound).
    ToolRun wait() {
        ToolRun r;
        int st = 0;
        if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        r.out = output();
        return r;
    }
    // Waits until its output holds text; false once it ended without it.
    bool wait_output(const std::string& text) {
        for (;;) {
            if (output().find(text) != std::string::npos) return true;
            if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return output().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    inline static const std::string kReplyWait = std::to_string(10000 * time_scale());
    pid_t pid_ = -1;
    std::string outFile_;
};

inline ToolRun run_phone(const std::vector<std::string>& args, const std::string& outFile) {
    return PhoneTool(args, outFile).wait();
}

}  // namespace qz::test
