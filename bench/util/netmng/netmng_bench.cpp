// Echo load on loopback: N sessions, each with one 200-byte framed message in
// flight, against the session layer and against a minimal plain-libuv echo
// server doing the same framing. Reports messages/s and p99 round-trip.
#include <benchmark/benchmark.h>
#include <log4cplus/configurator.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/netmng/qz_netmng.h"

namespace {

constexpr size_t kMsg = 200;  // 2-byte big-endian body length + 198 bytes

using Clock = std::chrono::steady_clock;

// Quiet: the peers hang up with echoes in flight at the end of each run,
// which the layer reports as dead sessions.
const bool kLogSetUp = [] {
    // Runs during static initialisation, so logging is configured before any benchmark starts.
    std::istringstream cfg("log4cplus.rootLogger=FATAL, E\n"
                           "log4cplus.appender.E=log4cplus::ConsoleAppender\n"
                           "log4cplus.appender.E.logToStdErr=true\n");
    log4cplus::PropertyConfigurator(cfg).configure();
    return true;
}();

// Cuts complete frames out of a session's input; returns the bytes to echo.
struct Framer {
    // Holds the unfinished tail between calls. If 300 bytes arrive, take returns the first 200 and
    // keeps 100 until the rest of the second frame comes in.
    std::string in;
    std::string take(const char* d, size_t n) {
        in.append(d, n);
        size_t off = 0;
        while (in.size() - off >= 2) {
            // The casts matter: the length byte 0xC6 (198) would be negative as a signed char and
            // spoil the sum. The 2 for the prefix also means that a zero-length body still
            // advances off, so the loop cannot stall.
            size_t len = 2 + ((static_cast<unsigned char>(in[off]) << 8) | static_cast<unsigned char>(in[off + 1]));
            if (in.size() - off < len) break;
            off += len;
        }
        // Returns all complete frames as one string, so several frames that arrive together are
        // echoed with one write.
        std::string out = in.substr(0, off);
        in.erase(0, off);
        return out;
    }
};

// ---- the session layer's echo server ------------------------------------------

int layer_cb(qz_net_session_t* s, EM_CALLBACK_EVENT_T ev, void* user, QZ_S8* data, QZ_U32 len) {
    // user is the session's own storage, sized by the protocol table to hold one Framer pointer.
    // The callback therefore gets a pointer to that pointer.
    auto** framer = static_cast<Framer**>(user);
    switch (ev) {
    case EM_CALLBACK_NETSESSION_CREATE:
        // The session owns this Framer from here until the destroy event deletes it.
        if (framer != nullptr) *framer = new Framer;
        break;
    case EM_CALLBACK_NETSESSION_DESTROY:
        if (framer != nullptr) delete *framer;
        break;
    case EM_CALLBACK_RECEIVE: {
        std::string out = (*framer)->take(data, len);
        // Nothing is written while a frame is still incomplete. A failed write is passed back to
        // the layer as -1.
        if (!out.empty() && qz_net_session_write(s, out.data(), static_cast<QZ_U32>(out.size())) < 0) return -1;
        break;
    }
    default: break;
    }
    return 0;
}

// The third field must match what layer_cb stores in the session's area, a Framer pointer. The
// null entry ends the table.
const qz_net_protocol_t kEcho[] = {{"echo", layer_cb, sizeof(Framer*)}, {nullptr, nullptr, 0}};

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved and another process may take it
// first.
int pick_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t l = sizeof(sa);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l);
    close(s);
    return ntohs(sa.sin_port);
}

struct LayerServer {
    qz_net_context_t* ctx = nullptr;
    int port = 0;
    LayerServer() {
        qz_create_context_info_t ci{0, nullptr};
        ctx = qz_net_create_context(&ci);
        qz_server_info_t si{};
        si.s32MaxFd = 256;
        si.pstProtocols = kEcho;
        // Retries with a new port because the picked one can be taken before the server binds it.
        // If all five attempts fail, port stays 0.
        for (int i = 0; i < 5 && port == 0; i++) {
            si.s32Port = pick_port();
            if (qz_net_create_server(ctx, &si) != nullptr) port = si.s32Port;
        }
        qz_net_start(ctx, 0);
    }
    ~LayerServer() {
        qz_net_stop(ctx);
        qz_net_destroy_context(ctx);
    }
};

// ---- the plain libuv reference ------------------------------------------------

struct UvConn {
    // libuv keeps using the handle until its close callback has run, so a UvConn is deleted only
    // in on_close.
    uv_tcp_t tcp;
    Framer framer;
};

// The loop and its handles belong to the thread th once it runs. Other threads may only reach it
// through uv_async_send, the one libuv call made for that.
struct UvServer {
    uv_loop_t loop;
    uv_tcp_t listener;
    uv_async_t stop;
    std::thread th;
    int port = 0;

    // A null data pointer marks the listener, which is a member of UvServer and must not be
    // deleted. Connections carry their own UvConn there.
    static void on_close(uv_handle_t* h) {
        if (h->data != nullptr) delete static_cast<UvConn*>(h->data);
    }
    // One buffer can serve all connections because a single loop thread does the reading and
    // on_read copies the bytes into the Framer before the next read.
    static void on_alloc(uv_handle_t*, size_t, uv_buf_t* b) {
        static thread_local char buf[65536];
        *b = uv_buf_init(buf, sizeof(buf));
    }
    static void on_write(uv_write_t* req, int) {
        delete[] static_cast<char*>(req->data);
        delete req;
    }
    static void on_read(uv_stream_t* st, ssize_t n, const uv_buf_t* b) {
        auto* c = static_cast<UvConn*>(st->data);
        if (n < 0) {
            uv_close(reinterpret_cast<uv_handle_t*>(st), on_close);
            return;
        }
        std::string out = c->framer.take(b->base, static_cast<size_t>(n));
        if (out.empty()) return;
        uv_buf_t wb = uv_buf_init(out.data(), static_cast<unsigned>(out.size()));
        // Tries to write at once, which needs no allocation. Whatever is left must be copied,
        // since out dies on return while uv_write needs its data until on_write. If 120 of 200
        // bytes go out, 80 are copied; a negative result copies all 200.
        int w = uv_try_write(st, &wb, 1);
        if (w == static_cast<int>(out.size())) return;
        size_t done = w > 0 ? static_cast<size_t>(w) : 0;
        auto* copy = new char[out.size() - done];
        memcpy(copy, out.data() + done, out.size() - done);
        auto* req = new uv_write_t;
        req->data = copy;
        uv_buf_t rest = uv_buf_init(copy, static_cast<unsigned>(out.size() - done));
        uv_write(req, st, &rest, 1, on_write);
    }
    static void on_conn(uv_stream_t* ls, int status) {
        if (status < 0) return;
        auto* c = new UvConn;
        uv_tcp_init(ls->loop, &c->tcp);
        c->tcp.data = c;
        // Once uv_tcp_init has run, the handle is registered with the loop. Even after a failed
        // accept it must go through uv_close and may not be deleted directly.
        if (uv_accept(ls, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
            uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), on_close);
            return;
        }
        uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), on_alloc, on_read);
    }
    static void on_stop(uv_async_t* a) {
        // uv_run returns only when no active handles remain, so this closes the listener, the
        // connections and the async handle itself. Only TCP handles get on_close, which reads
        // their data pointer.
        uv_walk(a->loop, [](uv_handle_t* h, void*) {
            if (!uv_is_closing(h)) uv_close(h, h->type == UV_TCP ? on_close : nullptr);
        }, nullptr);
    }

    UvServer() {
        uv_loop_init(&loop);
        uv_tcp_init(&loop, &listener);
        listener.data = nullptr;
        sockaddr_in sa{};
        uv_ip4_addr("127.0.0.1", 0, &sa);
        uv_tcp_bind(&listener, reinterpret_cast<sockaddr*>(&sa), 0);
        int len = sizeof(sa);
        uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 256, on_conn);
        uv_async_init(&loop, &stop, on_stop);
        stop.data = nullptr;
        // Started last: the handles are set up without locking, and port must be known to the
        // caller. Clients that connect earlier wait in the listen backlog.
        th = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
    }
    // The order is fixed: the signal makes the loop close its handles, join waits until it has,
    // and only then can uv_loop_close succeed.
    ~UvServer() {
        uv_async_send(&stop);
        th.join();
        uv_loop_close(&loop);
    }
};

// ---- load generator -------------------------------------------------------------

struct Peer {
    // A single timestamp per peer is enough because a new message is sent only after the previous
    // echo is complete.
    int fd;
    std::string got;
    Clock::time_point sent;
};

void send_msg(Peer& p, unsigned seq) {
    char m[kMsg];
    // Big-endian length of the body without the prefix: 198 becomes the bytes 0x00 and 0xC6.
    m[0] = static_cast<char>((kMsg - 2) >> 8);
    m[1] = static_cast<char>((kMsg - 2) & 0xff);
    memset(m + 2, static_cast<int>('a' + seq % 26), kMsg - 2);
    // Taken before the first send, so the time spent in send is part of the round trip.
    p.sent = Clock::now();
    size_t off = 0;
    while (off < kMsg) {
        ssize_t n = send(p.fd, m + off, kMsg - off, MSG_NOSIGNAL);
        // Partial sends continue at off, and interrupted ones are retried. On other errors the
        // message is abandoned, and the missing echo can then surface as a poll timeout.
        if (n > 0) off += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

// Only one of the two servers is created per run. The sockets are closed at the end of the body,
// before the server's destructor runs, so the server is still up when its peers hang up.
void BM_Echo(benchmark::State& state) {
    const bool plain = state.range(0) == 1;
    const int n = static_cast<int>(state.range(1));
    std::unique_ptr<LayerServer> layer;
    std::unique_ptr<UvServer> uv;
    int port;
    if (plain) {
        uv = std::make_unique<UvServer>();
        port = uv->port;
    } else {
        layer = std::make_unique<LayerServer>();
        port = layer->port;
    }
    std::vector<Peer> peers;
    std::vector<pollfd> pfds;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Turns off Nagle's algorithm, which could hold back small messages and distort the
        // round-trip times.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            state.SkipWithError("connect failed");
            return;
        }
        // peers and pfds are filled in step, and the receive loop relies on the same index meaning
        // the same connection in both.
        peers.push_back({fd, {}, {}});
        pfds.push_back({fd, POLLIN, 0});
    }
    // Let the server take every connection before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(plain ? 20 : 60));
    std::vector<double> lat;
    // Room for about a million samples up front, so that growing the vector rarely disturbs the
    // timed loop.
    lat.reserve(1 << 20);
    unsigned seq = 0;
    // Puts one message in flight per session before timing starts. From then on each echo triggers
    // the next send, which keeps that number constant.
    for (auto& p : peers) send_msg(p, seq++);
    for (auto _ : state) {
        int done = 0;
        // Echoes are counted over all sessions together, so a fast session may contribute twice to
        // one iteration while a slow one contributes nothing.
        while (done < n) {
            if (poll(pfds.data(), pfds.size(), 2000) <= 0) {
                state.SkipWithError("echo timed out");
                break;
            }
            for (size_t i = 0; i < pfds.size(); i++) {
                if (!(pfds[i].revents & POLLIN)) continue;
                Peer& p = peers[i];
                char buf[4096];
                ssize_t r = recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (r <= 0) continue;
                p.got.append(buf, static_cast<size_t>(r));
                // Echoes are recognised by length alone, as every message has 200 bytes. A read of
                // 120 bytes waits in got until the other 80 arrive.
                while (p.got.size() >= kMsg) {
                    p.got.erase(0, kMsg);
                    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - p.sent).count());
                    done++;
                    send_msg(p, seq++);
                }
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    if (!lat.empty()) {
        // For 1000 samples k is 990. nth_element puts just that value in its sorted place, which
        // is cheaper than a full sort.
        size_t k = lat.size() * 99 / 100;
        std::nth_element(lat.begin(), lat.begin() + static_cast<long>(k), lat.end());
        state.counters["p99_us"] = lat[k];
    }
    state.SetLabel(plain ? "plain libuv" : "netmng");
    for (auto& p : peers) close(p.fd);
}

// Uses wall time because this thread mostly waits in poll while the server thread works. Its CPU
// time alone would make the rate look too high.
BENCHMARK(BM_Echo)
    ->ArgNames({"plain", "sessions"})
    ->ArgsProduct({{0, 1}, {1, 10, 100}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
