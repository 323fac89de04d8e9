// Shared helpers of the session-layer tests: an event recorder standing in
// for a protocol module, and plain-socket peers on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "support/loopback.h"
#include "util/misc/qz_time.h"
#include "util/netmng/qz_netmng.h"

namespace netmng_test {

struct Event {
    EM_CALLBACK_EVENT_T ev;
    qz_net_session_t* session;
    QZ_U64 ms;
    std::string data;
    int fd;
};

// Collects every event of the protocol; tests set the answers.
struct Recorder {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<Event> events;
    int establishedResult = 0;
    std::atomic<QZ_U8> reconnectAnswer{1};
    std::function<int(qz_net_session_t*, const char*, QZ_U32)> onReceive;
    std::function<int(qz_net_session_t*)> onTimer;
    std::function<void(qz_net_session_t*)> onConnect;
    std::function<int(qz_net_session_t*)> onEstablished;

    void add(Event e) {
        std::lock_guard<std::mutex> g(mtx);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    size_t count(EM_CALLBACK_EVENT_T ev) {
        std::lock_guard<std::mutex> g(mtx);
        size_t n = 0;
        for (auto& e : events) n += e.ev == ev;
        return n;
    }
    std::vector<Event> of(EM_CALLBACK_EVENT_T ev) {
        std::lock_guard<std::mutex> g(mtx);
        std::vector<Event> out;
        for (auto& e : events)
            if (e.ev == ev) out.push_back(e);
        return out;
    }
    // Waits until at least n events of that kind were seen. The limit is
    // only against a hang: stretched generously, as a loaded machine or a
    // sanitizer can make the service thread late by seconds.
    bool wait(EM_CALLBACK_EVENT_T ev, size_t n, int ms) {
        std::unique_lock<std::mutex> g(mtx);
        return cv.wait_for(g, std::chrono::milliseconds(ms) * 3 * qz::test::time_scale(), [&] {
            size_t c = 0;
            for (auto& e : events) c += e.ev == ev;
            return c >= n;
        });
    }
};

inline Recorder* g_rec = nullptr;

inline int record_cb(qz_net_session_t* s, EM_CALLBACK_EVENT_T ev, void*, QZ_S8* data, QZ_U32 len) {
    Recorder* r = g_rec;
    Event e{ev, s, qz_gettimeofsystem(), {}, -1};
    int rc = 0;
    switch (ev) {
    case EM_CALLBACK_ESTABLISHED:
    case EM_CALLBACK_CLOSED:
        e.fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
        if (ev == EM_CALLBACK_ESTABLISHED) rc = r->onEstablished ? r->onEstablished(s) : r->establishedResult;
        break;
    case EM_CALLBACK_PROTOCOL_INIT:
    case EM_CALLBACK_PROTOCOL_DESTROY:
        e.data = data;
        break;
    case EM_CALLBACK_RECEIVE:
        e.data.assign(data, len);
        break;
    case EM_CALLBACK_CLIENT_GET_RECONNECT:
        *reinterpret_cast<QZ_U8*>(data) = r->reconnectAnswer.load();
        break;
    default: break;
    }
    r->add(e);
    if (ev == EM_CALLBACK_RECEIVE && r->onReceive) rc = r->onReceive(s, data, len);
    if (ev == EM_CALLBACK_TIMER && r->onTimer) rc = r->onTimer(s);
    if (ev == EM_CALLBACK_CLIENT_CONNECT && r->onConnect) r->onConnect(s);
    return rc;
}

inline const qz_net_protocol_t kProtocols[] = {
    {"rec", record_cb, 16},
    {nullptr, nullptr, 0},
};

// A port for the layer's servers, which bind a fixed one.
inline int free_port() { return qz::test::unused_port(SOCK_STREAM); }

// Blocking client socket with a receive time-out.
inline int connect_to(int port, int rcvTimeoutMs = 3000, int rcvBuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvBuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
    timeval tv{rcvTimeoutMs / 1000, (rcvTimeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads exactly n bytes (or less on EOF/error/time-out).
inline std::string read_n(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

inline int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// An outside peer: socat run directly (not through the closed PATH).
struct Socat {
    pid_t pid = -1;
    explicit Socat(std::vector<std::string> args) {
        std::vector<char*> argv;
        std::string prog = "/usr/bin/socat";
        argv.push_back(prog.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Socat() { stop(); }
};

// Waits until someone holds the port (socat starts asynchronously) without
// connecting to it: a single-shot listener would take the probe for its peer.
inline bool wait_bound(int port, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * 3 * qz::test::time_scale();
    while (std::chrono::steady_clock::now() < end) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        close(s);
        if (rc != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A client of the recording protocol in ctx, to port on addr.
inline qz_net_client_t* recorded_client(qz_net_context_t* ctx, int port, QZ_U8 autoReconnect,
                                        const char* addr = "127.0.0.1") {
    qz_connect_info_t ci{};
    snprintf(ci.as8Addr, sizeof(ci.as8Addr), "%s", addr);
    ci.u16Port = static_cast<QZ_U16>(port);
    ci.u8AuoReconnect = autoReconnect;
    ci.pstProtocols = kProtocols;
    return qz_net_create_client(ctx, &ci);
}

// Context with the recorder installed; stops and destroys at the end.
struct NetFixture : ::testing::Test {
    Recorder rec;
    qz_net_context_t* ctx = nullptr;

    void SetUp() override {
        g_rec = &rec;
        qz_create_context_info_t ci{0, nullptr};
        ctx = qz_net_create_context(&ci);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        if (ctx != nullptr) {
            qz_net_stop(ctx);
            EXPECT_EQ(qz_net_destroy_context(ctx), 0);
        }
        g_rec = nullptr;
    }
    qz_net_host_t* server(int port) {
        qz_server_info_t si{};
        si.s32Port = port;
        si.s32MaxFd = 64;
        si.pstProtocols = kProtocols;
        return qz_net_create_server(ctx, &si);
    }
    qz_net_client_t* client(int port, QZ_U8 autoReconnect, const char* addr = "127.0.0.1") {
        return recorded_client(ctx, port, autoReconnect, addr);
    }
    // The accepted sessions: those created after an ESTABLISHED event.
    std::vector<qz_net_session_t*> accepted() {
        std::vector<qz_net_session_t*> out;
        for (auto& e : rec.of(EM_CALLBACK_ESTABLISHED)) out.push_back(e.session);
        return out;
    }
};

}  // namespace netmng_test
