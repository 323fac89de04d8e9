/*
 * Runs a command server for one live TCP client at a time, with an optional UDP probe beside it.
 * Received bytes pass from the poll loop through the frame assembler to the handlers, on the
 * server thread. Replies are framed, queued in a buffer channel together with their connection
 * number, and written by a separate send thread, which drops those whose client has been replaced.
 * A further thread lowers the connected flag after a silence. Start creates sockets and channel
 * before the threads; teardown wakes and joins the threads before it releases what they use.
 */
#include "wifimodule/netcomm/qz_netcomm.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/misc/qz_time.h"
#include "wifimodule/netcomm/qz_netcomm_dispatch.h"
#include "wifimodule/netcomm/qz_netcomm_peer.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_sta.h"
#include "wifimodule/util/qz_socket.h"
#include "wifimodule/util/qz_wifi_bufchan.h"
#include "wifimodule/util/qz_wifi_log.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

const char* const kSendChannel = "send.buffer";
constexpr int kSendChannelSize = 1048576;
constexpr int kRecvBlock = 2048;
constexpr int kSendItemMax = 65534;
// A client that takes no reply bytes for this long is cut off: a reply
// half written would leave the stream out of step.
constexpr int kSendDeadlineMs = 2000;
// Silence after which a connected client is noted as gone (the connection
// itself stays open).
constexpr QZ_U64 kSilenceMs = 3999;
// With the limit above, the flag falls about 4.0 to 4.5 seconds after the last recorded arrival.
constexpr int kCheckPeriodMs = 500;

#if defined(QZ_BUILD_AP)
constexpr QZ_U8 kDevType = DEV_AR9342_AP;
#else
constexpr QZ_U8 kDevType = DEV_AR9342_STA;
#endif

// One counter for every frame this process builds, TCP and UDP alike.
std::atomic<QZ_U32> g_seq{0};

std::atomic<QZ_U64 (*)(void)> g_clock{nullptr};
// Time for the silence check and the probe deadline, replaceable through qz_netcomm_set_clock. The
// send deadline and the log limit read the system clock directly.
QZ_U64 now_ms() {
    QZ_U64 (*fn)(void) = g_clock.load();
    return fn ? fn() : qz_gettimeofsystem();
}

// The one server's state. While the threads run, only the server thread changes client_fd, so it
// may read it without conn_lock; other threads must hold the lock.
struct Server {
    qz_netcomm_dispatch_t disp;
    std::atomic<bool> run{false};
    int wake = -1;  // eventfd: ends the server thread's wait at once
    int listen_fd = -1;
    int udp_fd = -1;
    QZ_U16 tcp_port = 0, udp_port = 0;

    // The live connection; the send thread writes under this lock, so the
    // server thread never closes a descriptor in the middle of a write.
    std::mutex conn_lock;
    int client_fd = -1;
    int client_id = 0;
    int last_id = 0;
    // Keeps the bytes of an unfinished frame between two reads of the same connection.
    qz_wifimsg_asm_t asm_;

    // Guards the channel handles against a stop: senders hold it shared.
    std::shared_mutex chan_lock;
    void* writer = nullptr;
    void* reader = nullptr;

    std::mutex netcomm;  // the connected flag
    std::atomic<int> connected{0};
    std::atomic<QZ_U64> last_rx{0};
    std::atomic<QZ_U64> last_check{0};

    std::mutex stop_lock;
    std::condition_variable stop_cv;

    std::thread tcp, check, send, udp;
};

Server g_srv;
std::mutex g_life;  // start and stop

void touch_rx() { g_srv.last_rx = now_ms(); }

// Takes the netcomm mutex, so it must not be called between qz_netcomm_lock and qz_netcomm_unlock.
void set_connected(int v) {
    std::lock_guard<std::mutex> g(g_srv.netcomm);
    g_srv.connected = v;
}

// Closes the live connection (receive failure, takeover, framing error,
// stop); replies still queued for it are dropped by the send thread.
void drop_client(const char* why) {
    std::lock_guard<std::mutex> g(g_srv.conn_lock);
    // Makes a second call harmless, as when teardown runs after the client has already left.
    if (g_srv.client_fd < 0) return;
    QZ_WLOG("%s, close client %d\n", why, g_srv.client_id);
    close(g_srv.client_fd);
    g_srv.client_fd = -1;
    // 0 matches no queued reply, since connection numbers start at 1.
    g_srv.client_id = 0;
}

// True when a new client replaced (or became) the live connection.
bool on_accept() {
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    // Close-on-exec keeps the connection out of the programs this module starts; a child holding a
    // copy would keep it open after the close here.
    int fd = accept4(g_srv.listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        QZ_WLOG("accept fd error\n");
        return false;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    std::string port = qz_netcomm_soc_port();
    // Checked before the live connection is touched, so a refused host does not displace the
    // current client.
    if (qz_netcomm_peer_allowed(&peer, port.c_str()) != 0) {
        QZ_WLOG("refused client ip: %s, port: %d (not behind %s)\n", ip, ntohs(peer.sin_port), port.c_str());
        close(fd);
        return false;
    }
    QZ_WLOG("accept client ip: %s, port: %d\n", ip, ntohs(peer.sin_port));
    std::lock_guard<std::mutex> g(g_srv.conn_lock);
    if (g_srv.client_fd >= 0) {
        QZ_WLOG("client %d taken over by the new client\n", g_srv.client_id);
        // Closing and replacing happen under one hold of conn_lock, so the send thread sees either
        // the old pair of descriptor and number or the new one.
        close(g_srv.client_fd);
    }
    g_srv.client_fd = fd;
    // Connection numbers stay positive: <= 0 means "no client" to senders.
    if (++g_srv.last_id <= 0) g_srv.last_id = 1;
    g_srv.client_id = g_srv.last_id;
    // Without the reset, half a frame from the old connection would be joined to the first bytes
    // of the new one.
    qz_wifimsg_asm_reset(&g_srv.asm_);
    return true;
}

void on_readable() {
    QZ_U8 buf[kRecvBlock];
    ssize_t n;
    do {
        n = recv(g_srv.client_fd, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    // 0 means the peer closed its side in order; it ends the connection just as an error does.
    if (n <= 0) {
        drop_client("recv error");
        set_connected(0);
        return;
    }
    // Handlers run here, on the server thread, in stream order.
    if (qz_netcomm_dispatch_feed(&g_srv.disp, &g_srv.asm_, g_srv.client_id, buf, static_cast<QZ_U32>(n), touch_rx) != 0) {
        // Once a frame border is lost, the following bytes cannot be told apart, so the client has
        // to connect again.
        drop_client("framing error");
        set_connected(0);
    }
}

void tcp_server() {
    while (g_srv.run) {
        // The client comes last so that a count of 2 leaves it out while nobody is connected.
        pollfd p[3] = {{g_srv.wake, POLLIN, 0}, {g_srv.listen_fd, POLLIN, 0}, {g_srv.client_fd, POLLIN, 0}};
        int n = g_srv.client_fd >= 0 ? 3 : 2;
        // The timeout is only a fallback for noticing a stop, because the eventfd ends the wait at
        // once.
        int rc = poll(p, n, 3000);
        if (rc < 0) {
            // A signal is no reason to stop serving.
            if (errno == EINTR) continue;
            QZ_WLOG("select error\n");
            break;
        }
        if (rc == 0 || !g_srv.run) continue;
        // A new client first: the one it replaces has gone (a system manager
        // reconnects after a silent stretch), and serving what it left
        // queued would hold the new one's first keep-alive behind it.
        const bool replaced = (p[1].revents & POLLIN) && on_accept();
        // After a takeover the third entry describes a descriptor that is already closed, so its
        // events are skipped. A refused or failed accept leaves the old client in place and it is
        // served in the same round.
        if (!replaced && n == 3 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) on_readable();
    }
}

void check_connection() {
    std::unique_lock<std::mutex> lk(g_srv.stop_lock);
    while (g_srv.run) {
        // The wait gives up stop_lock while it sleeps, and the predicate ends it early on a stop.
        g_srv.stop_cv.wait_for(lk, std::chrono::milliseconds(kCheckPeriodMs), [] { return !g_srv.run.load(); });
        if (!g_srv.run) break;
        QZ_U64 now = now_ms();
        std::lock_guard<std::mutex> g(g_srv.netcomm);
        if (g_srv.connected) {
            QZ_U64 last = g_srv.last_rx;
            // The distance is taken in both directions, so a clock set back does not wrap the
            // unsigned value: last 10000 and now 4000 give 6000, which counts as silence.
            QZ_U64 quiet = now >= last ? now - last : last - now;
            if (quiet > kSilenceMs) {
                g_srv.last_rx = now;
                g_srv.last_check = now;
                g_srv.connected = 0;
                // Logged once the flag is down: a reader of the line sees the state it reports.
                QZ_WLOG("timeout: %d\n", static_cast<int>(quiet));
            }
        } else {
            // Keeps the stamp fresh while nobody is connected. Otherwise a flag raised after a
            // long pause would be judged by an old arrival and fall again at the next check.
            g_srv.last_rx = now;
            g_srv.last_check = now;
        }
    }
}

// Writes a whole frame to the live connection within the deadline; a
// connection that cannot take it is shut down (its reader then closes it).
void deliver(int id, const QZ_U8* frame, int len) {
    // Held for the whole write, so a slow client can keep on_accept or drop_client waiting for up
    // to the send deadline.
    std::lock_guard<std::mutex> g(g_srv.conn_lock);
    // A reply queued for connection 4 is discarded once connection 5 has taken over, so it does
    // not reach a client that never asked.
    if (id != g_srv.client_id || g_srv.client_fd < 0) {
        QZ_WLOG("reply %d for client %d dropped: no longer connected\n", len > 1 ? frame[1] : -1, id);
        return;
    }
    QZ_U64 end = qz_gettimeofsystem() + kSendDeadlineMs;
    int sent = 0;
    while (sent < len) {
        // Non-blocking, so that the deadline is kept by the poll below. Without MSG_NOSIGNAL, a
        // peer that has gone could raise SIGPIPE.
        ssize_t n = send(g_srv.client_fd, frame + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        QZ_U64 now = qz_gettimeofsystem();
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < end) {
            pollfd p{g_srv.client_fd, POLLOUT, 0};
            // Waits only for the time that is left: after 1500 ms of the 2000 have passed, at most
            // another 500.
            poll(&p, 1, static_cast<int>(end - now));
            continue;
        }
        QZ_WLOG("reply to client %d not written (%d of %d bytes), cutting it off\n", id, sent, len);
        // Shutdown wakes the server thread's poll, whose recv then ends the connection. Closing
        // here would free a number that thread may still be polling.
        shutdown(g_srv.client_fd, SHUT_RDWR);
        return;
    }
}

void send_packets() {
    std::vector<QZ_U8> frame(kSendItemMax);
    QZ_WLOG("pthread_sendPacket pthread\n");
    while (g_srv.run) {
        QZ_S32 id = 0;
        // Mirrors the layout queue_frame writes: four bytes of connection number, then the frame.
        iovec v[2] = {{&id, sizeof(id)}, {frame.data(), frame.size()}};
        // The 100 ms limit lets the loop see a stop even when no reply is queued.
        int n = BufChan_ReadV(g_srv.reader, v, 2, 100);
        if (n < 0) {
            QZ_WLOG("BufChan_Read error\n");
            break;
        }
        // Four bytes or fewer hold no frame, which includes a wait that ran out. An item of 104
        // bytes passes 100 on to deliver.
        if (n <= static_cast<int>(sizeof(id))) continue;
        deliver(id, frame.data(), n - static_cast<int>(sizeof(id)));
    }
}

#if !defined(QZ_BUILD_AP)
// The supplicant a probe stopped: when the probe's deadline runs out (0:
// none pending) and the start count is unchanged, nobody has brought it back.
std::atomic<QZ_U64> g_probeDeadline{0};
std::atomic<QZ_U32> g_probeStarts{0};

// Datagrams from hosts the probe does not serve: one line a second.
QZ_U64 g_refusedLogAt = 0;
QZ_U32 g_refused = 0;

// Counts each refusal but prints the first at once and then at most one a second: 29 silent ones
// followed by one after the second has passed print 30. The counters are plain variables because
// only the UDP thread comes here.
void probe_refused(const char* ip, const std::string& port) {
    g_refused++;
    QZ_U64 now = qz_gettimeofsystem();
    if (g_refusedLogAt != 0 && now - g_refusedLogAt < 1000) return;
    QZ_WLOG("probe from %s ignored (not behind %s), %u since the last report\n", ip, port.c_str(), g_refused);
    g_refused = 0;
    g_refusedLogAt = now;
}

void probe_reconnect_check() {
    QZ_U64 due = g_probeDeadline.load();
    // Swapping the deadline to 0 makes the check act once for each probe.
    if (due == 0 || now_ms() < due || !g_probeDeadline.compare_exchange_strong(due, 0)) return;
    if (qz_supplicant_starts() != g_probeStarts.load()) {
        QZ_WLOG("supplicant started since the probe, left as it is\n");
        return;
    }
    QZ_WLOG("no connect request since the probe, back to the pairing network\n");
    CheckPidState("wpa_supplicant");
    if (qz_start_supplicant(QZ_STA_PAIRING_FILE) != 0) QZ_WLOG("wpa_supplicant did not start\n");
}
#endif

// The probe answers only a whole frame with command 20 (a runt or a frame
// with trailing bytes is nobody's probe), and only to the SoC side: it takes
// the station off its network, which no host on the air may do.
void udp_message(int fd, const QZ_U8* buf, int len, const sockaddr_in* peer) {
    // 0 is the probe, a negative value means no valid frame, a positive one a frame with another
    // command.
    int kind = qz_netcomm_udp_classify(buf, static_cast<QZ_U32>(len));
    if (kind < 0) {
        QZ_WLOG("udp datagram of %d bytes is no frame, ignored\n", len);
        return;
    }
    if (kind > 0) {
        QZ_WLOG("unknown vxr commad\n");
        return;
    }
#if !defined(QZ_BUILD_AP)
    const std::string port = qz_netcomm_soc_port();
    if (qz_netcomm_peer_allowed(peer, port.c_str()) != 0) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof(ip));
        probe_refused(ip, port);
        return;
    }
#endif
    // The probe asks the station to let go of its network first.
    CheckPidState("wpa_supplicant");
#if !defined(QZ_BUILD_AP)
    // Any later start changes the count, which tells probe_reconnect_check to leave the supplicant
    // alone. A further probe renews both values and so pushes the deadline back.
    g_probeStarts = qz_supplicant_starts();
    g_probeDeadline = now_ms() + QZ_NETCOMM_PROBE_RECONNECT_MS;
#endif
    // Looks up to three times, a second apart, and the reply goes out even if the link is still up
    // after that. Meanwhile this thread takes no other datagram, and a stop may have to wait for
    // the current sleep.
    for (int left = 3; left > 0 && g_srv.run; left--) {
        QZ_WLOG("CountNum: %d\n", left);
        if (CheckWireLessConnectState() != 0) {
            QZ_WLOG("========disconnect ap success========\n");
            break;
        }
        Msleep(1000);
    }
    qz_vxrCmdUdp_api(fd, peer, nullptr, 0, VXR_WIFI_PROBE_STAIP);
}

void udp_recv() {
    QZ_WLOG("udp_recv pthread\n");
    QZ_U8 buf[kRecvBlock];
    while (g_srv.run) {
#if !defined(QZ_BUILD_AP)
        probe_reconnect_check();
#endif
        int len = 0;
        sockaddr_in peer;
        // The short wait also sets how soon the pending reconnect and a stop are noticed.
        int rc = UdpRecv(g_srv.udp_fd, buf, &len, &peer, sizeof(buf), 10);
        if (rc == QZ_SOCK_ETIMEOUT) continue;
        if (rc != QZ_SOCK_OK) {
            QZ_WLOG("udp socket read error\n");
            continue;
        }
        udp_message(g_srv.udp_fd, buf, len, &peer);
    }
}

// Tells which port was really bound when 0 was asked for; 0 as a result means it could not be
// read.
QZ_U16 bound_port(int fd) {
    sockaddr_in a;
    socklen_t l = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    return ntohs(a.sin_port);
}

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Under g_life: undoes a start, whatever part of it ran.
void teardown() {
    // Cleared before the wake-ups, so a thread that wakes finds it false. The eventfd is never
    // read, so its signal stays up for a poll that begins later.
    g_srv.run = false;
    if (g_srv.wake >= 0) {
        uint64_t one = 1;
        ssize_t w = write(g_srv.wake, &one, sizeof(one));
        (void)w;
    }
    {
        // The lock closes the gap between the checker's test of run and its sleep, in which a
        // notification would be lost.
        std::lock_guard<std::mutex> g(g_srv.stop_lock);
        g_srv.stop_cv.notify_all();
    }
    for (std::thread* t : {&g_srv.tcp, &g_srv.check, &g_srv.send, &g_srv.udp}) {
        // A start that failed early has created no threads, and joining one that is not joinable
        // would throw.
        if (t->joinable()) t->join();
    }
    drop_client("server stop");
    set_connected(0);
    {
        // The exclusive lock waits for senders still inside queue_frame; those who come later find
        // null handles and get -1.
        std::unique_lock<std::shared_mutex> g(g_srv.chan_lock);
        if (g_srv.writer) BufChan_Close(g_srv.writer);
        if (g_srv.reader) BufChan_Close(g_srv.reader);
        g_srv.writer = g_srv.reader = nullptr;
    }
    BufChan_UnLink(kSendChannel);
    // Closed only after the joins, so no thread can be left waiting on a number the system has
    // given to something else.
    close_fd(&g_srv.listen_fd);
    close_fd(&g_srv.udp_fd);
    close_fd(&g_srv.wake);
}

// Queues {connection number, frame} in one gathered write.
int queue_frame(int client, const QZ_U8* frame, int len) {
    // Held until the write is done, so that a stop cannot close the channel underneath it.
    std::shared_lock<std::shared_mutex> g(g_srv.chan_lock);
    if (!g_srv.run || g_srv.writer == nullptr) return -1;
    QZ_S32 id = client;
    iovec v[2] = {{&id, sizeof(id)}, {const_cast<QZ_U8*>(frame), static_cast<size_t>(len)}};
    return BufChan_WriteV(g_srv.writer, v, 2);
}

// A 0 means the reply was queued, not that the client got it: deliver can still drop it.
int send_reply(const char* who, int client, QZ_U8 cmd, const void* data, QZ_U32 len) {
    if (qz_vxrCmdTcp_api(qz_netcomm_send_handle(), client, data, len, cmd) < 0) {
        QZ_WLOG("%s packet error\n", who);
        return -1;
    }
    return 0;
}

// Fail flag 0 and the ranking, or fail flag 1 and zeros.
int send_ranking(const char* who, int client, const qz_vxr_chnlinfo_t* ranking) {
    qz_vxr_scan_chnlinfo_t r;
    memset(&r, 0, sizeof(r));
    r.u8Status = ranking ? 0 : 1;
    // Copies the full array, so a non-null ranking must point to as many entries as the message
    // holds.
    if (ranking) memcpy(r.astScanChlInfo, ranking, sizeof(r.astScanChlInfo));
    QZ_U8 out[sizeof(r)];
    qz_vxr_scan_chnlinfo_pack(&r, out, sizeof(out));
    return send_reply(who, client, VXR_WIFI_SCAN_CHANNEL, out, sizeof(out));
}

int send_flag(const char* who, int client, QZ_U8 cmd, QZ_U32 size, int result) {
    QZ_U8 out[QZ_WIFIMSG_DATA_MAX];
    // The reply carries a fail flag, so the sense turns round: result 1 is sent as 0, and result 0
    // as 1. The size must not exceed QZ_WIFIMSG_DATA_MAX, the length of out.
    qz_vxr_wifi_status_pack(result ? 0 : 1, size, out, sizeof(out));
    QZ_WLOG("result = %d\n", result);
    return send_reply(who, client, cmd, out, size);
}

}  // namespace

int qz_netcomm_start(const qz_netcomm_cfg_t* pstCfg) {
    std::lock_guard<std::mutex> life(g_life);
    if (pstCfg == nullptr || g_srv.run) return -1;
    if (qz_netcomm_dispatch_init(&g_srv.disp, pstCfg->pstTable, pstCfg->nTableLen) != 0) {
        QZ_WLOG("bad dispatch table\n");
        return -1;
    }
    // Incoming frames are read in little-endian order, unlike the big-endian sequence this module
    // writes.
    qz_wifimsg_asm_init(&g_srv.asm_, QZ_WIFI_ORDER_LE);
    g_srv.connected = 0;
    g_srv.last_rx = g_srv.last_check = now_ms();
#if !defined(QZ_BUILD_AP)
    g_probeDeadline = 0;
#endif
    g_srv.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // From here on each failure goes through teardown, which copes with a half-built server.
    if (g_srv.wake < 0 || BindTcpSocket(pstCfg->u16TcpPort, &g_srv.listen_fd) != QZ_SOCK_OK) {
        QZ_WLOG("master tcp create server error\n");
        teardown();
        return -1;
    }
    g_srv.tcp_port = bound_port(g_srv.listen_fd);
    if (pstCfg->bUdpProbe) {
        if (BindUdpSocket(pstCfg->u16UdpPort, &g_srv.udp_fd) != QZ_SOCK_OK) {
            teardown();
            return -1;
        }
        g_srv.udp_port = bound_port(g_srv.udp_fd);
    }
    if (BufChan_MkFifo(kSendChannel, kSendChannelSize) != 0) {
        QZ_WLOG("cannot create %s\n", kSendChannel);
        teardown();
        return -1;
    }
    g_srv.writer = BufChan_Open(kSendChannel, QZ_BUFCHAN_WRITE);
    g_srv.reader = BufChan_Open(kSendChannel, QZ_BUFCHAN_READ_LIVE);
    if (g_srv.writer == nullptr || g_srv.reader == nullptr) {
        teardown();
        return -1;
    }
    // Set before the threads exist, because each loop tests it first and would end at once.
    g_srv.run = true;
    g_srv.tcp = std::thread(tcp_server);
    g_srv.check = std::thread(check_connection);
    g_srv.send = std::thread(send_packets);
    if (g_srv.udp_fd >= 0) g_srv.udp = std::thread(udp_recv);
    return 0;
}

// Joins the server thread, so it must not be called from a command handler, which runs on that
// thread. It can be called without a running server.
int qz_netcomm_stop(void) {
    std::lock_guard<std::mutex> life(g_life);
    teardown();
    return 0;
}

// The value is that of the last successful bind; a stop does not reset it.
QZ_U16 qz_netcomm_tcp_port(void) { return g_srv.tcp_port; }

QZ_U16 qz_netcomm_udp_port(void) { return g_srv.udp_port; }

int qz_wifiSta_init(const qz_netcomm_cmd_t* pstTable, int nTableLen) {
    // Lives on the stack, which is enough because start does not keep the pointer to it.
    qz_netcomm_cfg_t cfg{pstTable, nTableLen, QZ_WIFI_CMD_PORT, 1, QZ_WIFI_PROBE_PORT};
    return qz_netcomm_start(&cfg);
}

int qz_wifiSta_deinit(void) { return qz_netcomm_stop(); }

QZ_U8 qz_vxr_get_devtype(void) { return kDevType; }

int qz_vxr_get_devid(QZ_U8 au8DevId[QZ_WIFIMSG_DEVID_LEN]) {
    if (au8DevId == nullptr) return -1;
    memset(au8DevId, 0, QZ_WIFIMSG_DEVID_LEN);
    const char* id = qz_wifi_devid(kDevType);
    // The text must fit into QZ_WIFIMSG_DEVID_LEN bytes. A shorter one is padded with zeros, and
    // one of full length has no terminator.
    memcpy(au8DevId, id, strlen(id));
    return 0;
}

int vxr_makeHead(QZ_U8* pu8Frame, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32Len, QZ_U8 u8DevType,
                 const QZ_U8* pu8DevId) {
    if (pu8Frame == nullptr || pu8DevId == nullptr) return -1;
    // One byte longer than the field, since a device number that fills it brings no terminator of
    // its own.
    char id[QZ_WIFIMSG_DEVID_LEN + 1] = {};
    memcpy(id, pu8DevId, QZ_WIFIMSG_DEVID_LEN);
    // Tested before a sequence number is used, so an oversized payload leaves no gap in the count.
    if (u32Len > QZ_WIFIMSG_DATA_MAX) return -1;
    // The module writes its sequence in its own (big-endian) order.
    int n = qz_wifimsg_build(pu8Frame, QZ_WIFIMSG_MAX_LEN, u8Cmd, pData, u32Len, u8DevType, id, g_seq++,
                             QZ_WIFI_ORDER_BE);
    return n < 0 ? -1 : 0;
}

void* qz_netcomm_send_handle(void) {
    std::shared_lock<std::shared_mutex> g(g_srv.chan_lock);
    // Null without a running server, which qz_vxrCmdTcp_api turns into -1.
    return g_srv.run ? g_srv.writer : nullptr;
}

int qz_vxrCmdTcp_api(void* pChannel, int nClient, const void* pData, QZ_U32 u32Len, QZ_U8 u8Cmd) {
    if (nClient <= 0 || pChannel == nullptr) return -1;
    QZ_U8 id[QZ_WIFIMSG_DEVID_LEN];
    QZ_U8 frame[QZ_WIFIMSG_MAX_LEN];
    qz_vxr_get_devid(id);
    if (vxr_makeHead(frame, u8Cmd, pData, u32Len, kDevType, id) != 0) {
        QZ_WLOG("vxr_makeHead failed\n");
        return -1;
    }
    {
        // The handle must still be this server's: a stop frees it.
        std::shared_lock<std::shared_mutex> g(g_srv.chan_lock);
        if (pChannel != g_srv.writer) return -1;
    }
    // The lock is given up first because queue_frame takes it again, and locking a shared_mutex
    // twice in one thread is undefined. A stop in between is caught there by the test of run and
    // writer.
    return queue_frame(nClient, frame, QZ_WIFIMSG_HDR_LEN + static_cast<int>(u32Len));
}

int qz_vxrCmdUdp_api(int nSocket, const struct sockaddr_in* pstPeer, const void* pData, QZ_U32 u32Len, QZ_U8 u8Cmd) {
    if (pstPeer == nullptr) return -1;
    QZ_U8 id[QZ_WIFIMSG_DEVID_LEN];
    QZ_U8 frame[QZ_WIFIMSG_MAX_LEN];
    qz_vxr_get_devid(id);
    if (vxr_makeHead(frame, u8Cmd, pData, u32Len, kDevType, id) != 0) {
        QZ_WLOG("vxr_makeHead failed");
        return -1;
    }
    ssize_t n = sendto(nSocket, frame, QZ_WIFIMSG_HDR_LEN + u32Len, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(pstPeer), sizeof(*pstPeer));
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &pstPeer->sin_addr, ip, sizeof(ip));
    QZ_WLOG("ip_port %s:%d send:%d\n", ip, ntohs(pstPeer->sin_port), static_cast<int>(n));
    // Compares against the full frame length, so both an error and a short send give -1.
    return n == static_cast<ssize_t>(QZ_WIFIMSG_HDR_LEN + u32Len) ? 0 : -1;
}

// Lets a caller hold the connected flag steady over several steps. The mutex is not recursive:
// calling qz_netcomm_set_connected before the unlock would block for good.
void qz_netcomm_lock(void) { g_srv.netcomm.lock(); }

void qz_netcomm_unlock(void) { g_srv.netcomm.unlock(); }

void qz_netcomm_set_connected(void) {
    std::lock_guard<std::mutex> g(g_srv.netcomm);
    g_srv.connected = 1;
}

// Reads the atomic without the mutex, so it also works between lock and unlock; the answer may be
// outdated by the time it is used.
int qz_netcomm_is_connected(void) { return g_srv.connected; }

// Null brings the system clock back.
void qz_netcomm_set_clock(QZ_U64 (*pfnNowMs)(void)) { g_clock = pfnNowMs; }

int qz_sta_send_system_error(int nClient) {
    return send_reply("qz_sta_send_system_error", nClient, VXR_WIFI_SET_ERR, nullptr, 0);
}

int qz_sta_send_scan_channel_result(int nClient, const qz_vxr_chnlinfo_t* pstRanking) {
    return send_ranking("qz_sta_send_scan_channel_result", nClient, pstRanking);
}

int qz_sta_send_scan_ap_result(int nClient, const qz_vxr_apinfo_list_t* pstList) {
    qz_vxr_scanapinfo_t r;
    memset(&r, 0, sizeof(r));
    // A null list is reported as a failure with an all-zero list, whereas an empty but non-null
    // list counts as a success.
    r.u8Status = pstList ? 0 : 1;
    if (pstList) r.stScanInfo = *pstList;
    QZ_U8 out[sizeof(r)];
    qz_vxr_scanapinfo_pack(&r, out, sizeof(out));
    return send_reply("qz_sta_send_scan_ap_result", nClient, VXR_WIFI_SCAN_AP, out, sizeof(out));
}

int qz_sta_send_connect_ap_result(int nClient, int nResult) {
    return send_flag("qz_sta_send_connect_ap_result", nClient, VXR_WIFI_CONNECT_AP, sizeof(qz_vxr_connect_reply_t),
                     nResult);
}

int qz_sta_send_wps_match_ap_result(int nClient, int nResult) {
    return send_flag("qz_sta_send_wps_match_ap_result", nClient, VXR_WIFI_WPS_MATCH, 33, nResult);
}

int qz_sta_send_rc_scan_result(int nClient, const qz_vxr_rc_scan_result_t* pstResult) {
    qz_vxr_rc_scan_result_t r;
    memset(&r, 0, sizeof(r));
    // This reply sets no fail flag: a null result goes out as zeros.
    if (pstResult) r = *pstResult;
    QZ_U8 out[sizeof(r)];
    qz_vxr_rc_scan_result_pack(&r, out, sizeof(out));
    return send_reply("qz_sta_send_rc_scan_result", nClient, VXR_WIFI_RC_SCAN, out, sizeof(out));
}

int qz_ap_send_system_error(int nClient) {
    return send_reply("qz_ap_send_system_error", nClient, VXR_WIFI_SET_ERR, nullptr, 0);
}

int qz_ap_send_scan_channel_result(int nClient, const qz_vxr_chnlinfo_t* pstRanking) {
    return send_ranking("qz_ap_send_scan_channel_result", nClient, pstRanking);
}

#if defined(QZ_BUILD_AP)
// Shared code such as qz_check_system_error calls these neutral names, and the build binds them to
// its own side. The three stubs below queue nothing and return 0, so a caller sees no error.
int qz_send_system_error(int nClient) { return qz_ap_send_system_error(nClient); }
int qz_send_scan_channel_result(int nClient, const qz_vxr_chnlinfo_t* pstRanking) {
    return qz_ap_send_scan_channel_result(nClient, pstRanking);
}
// The access point neither scans for networks nor joins one.
int qz_send_scan_ap_result(int, const qz_vxr_apinfo_list_t*) { return 0; }
int qz_send_connect_ap_result(int, int) { return 0; }
int qz_send_wps_match_ap_result(int, int) { return 0; }
#else
int qz_send_system_error(int nClient) { return qz_sta_send_system_error(nClient); }
int qz_send_scan_channel_result(int nClient, const qz_vxr_chnlinfo_t* pstRanking) {
    return qz_sta_send_scan_channel_result(nClient, pstRanking);
}
int qz_send_scan_ap_result(int nClient, const qz_vxr_apinfo_list_t* pstList) {
    return qz_sta_send_scan_ap_result(nClient, pstList);
}
int qz_send_connect_ap_result(int nClient, int nResult) { return qz_sta_send_connect_ap_result(nClient, nResult); }
int qz_send_wps_match_ap_result(int nClient, int nResult) {
    return qz_sta_send_wps_match_ap_result(nClient, nResult);
}
#endif
