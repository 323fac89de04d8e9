#include "sysmanager/net/sysmng_phoneapp.h"

#include <json-c/json.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "param/qz_param.h"
#include "sys/netcfg/qz_netcfg.h"
#include "sys/netcomm/phone_ctrl.h"
#include "sys/netcomm/phone_frame.h"
#include "sysmanager/ipc/sysmng_engine.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#if QZ_BUILD_TX
#include "sysmanager/net/sysmng_rxslot.h"
#endif
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/net/qz_addr_guard.h"
#include "util/net/qz_socket.h"
#include "util/vxr/qz_vxr_wifi.h"

namespace {

const char* const kLog = "sys.sysmng_net";
const int kProbeRecvMax = 1500;

// Wakes the discovery thread out of its wait when it is told to stop.
std::atomic<int> s_wakeFd{-1};

// Any host on the air can send probes as fast as it likes, each answered
// with eighty times its size: a few replies a second per address of the
// unit's network, the rest dropped and counted in one log line a second.
qz::net::ReplyBudget s_probeBudget;
qz::net::LogEvery s_probeDroppedLog;
qz::net::LogEvery s_probeOutsideLog;
qz::net::LogEvery s_probeUnknownLog;

std::atomic_ref<int> run_flag(qz_app_mng_t* app) { return std::atomic_ref<int>(app->udpThread.thrdRunFlag); }

[[maybe_unused]] bool read_group(QZ_PARAM_CMDTYPE_T type, void* rec, const char* name) {
    int len = 0;
    if (qz_param_get(type, rec, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s get error", name);
        return false;
    }
    return true;
}

int local_ip(char out[16]) {
    memset(out, 0, 16);
    QZ_U32 len = 16;
    int rc = qz_netcfg_ctrl(EM_NETCFG_GET_LOCAL_IP, out, &len);
    out[15] = '\0';
    if (rc != 0) out[0] = '\0';
    return rc;
}

// ---- discovery

void discovery_proc(qz_net_svr_t* rec) {
    qz::sysmng::NetPartInside inside;
    qz_app_mng_t* app = &rec->app_mng;
    qz_udp_threrad_t* t = &app->udpThread;
    int fd = qz_socket(EM_UDP_SOCK);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "creat socket error");
        run_flag(app).store(0);
        return;
    }
    if (qz_bind(fd, EM_SA_INET, nullptr, QZ_PHONE_PROBE_PORT) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bind error");
        qz_close(fd);
        run_flag(app).store(0);
        return;
    }
    std::atomic_ref<int>(t->fd).store(fd);
    QZ_U8 buf[kProbeRecvMax];
    while (run_flag(app).load() == 1) {
        pollfd p[2] = {{fd, POLLIN, 0}, {s_wakeFd.load(), POLLIN, 0}};
        int n = poll(p, p[1].fd >= 0 ? 2 : 1, 1000);
        if (n <= 0 || (p[1].revents & POLLIN) != 0) continue;
        if ((p[0].revents & POLLIN) == 0) continue;
        char addr[sizeof(t->u8Addr)] = {};
        QZ_U16 port = 0;
        int got = qz_udp_recv(fd, buf, sizeof(buf), addr, sizeof(addr), &port, 0);
        if (got <= 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_udp_recv error!");
            continue;
        }
        memcpy(t->u8Addr, addr, sizeof(t->u8Addr));
        t->u16Port = port;
        qz_sysmngnet_phoneapp_msgproc(rec, fd, buf, static_cast<QZ_U32>(got), addr, port);
    }
    qz_close(fd);
    run_flag(app).store(0);
    std::atomic_ref<int>(t->fd).store(-1);
}

#if QZ_BUILD_TX

qz_app_mng_t& apps(qz_net_svr_t* rec) { return rec->app_mng; }

// Whether each slot's app asked for the UDP stream: its logout must stop
// it, or the media engine sends to a phone that is gone.
bool s_abMedia[QZ_SYSMNG_APP_MAX];
// Each slot's admission id (the media engine's allow-list key), under the
// table lock: one per login, never used again, so nothing meant for a
// connection that has gone (a late confirmation, a hand-over's look at the
// table) is taken for a later one, whatever its handle or address.
QZ_U64 s_au64Id[QZ_SYSMNG_APP_MAX];
std::atomic<QZ_U64> s_u64LastId{0};

QZ_U64 next_id() {
    // From the monotonic clock's nanoseconds on: ids of an earlier run of
    // this program, still on a running engine's list, are never met again.
    const QZ_U64 ns = static_cast<QZ_U64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    QZ_U64 last = s_u64LastId.load();
    QZ_U64 id;
    do {
        id = ns > last ? ns : last + 1;
    } while (!s_u64LastId.compare_exchange_weak(last, id));
    return id;
}

// Login replies held until the media engine confirms the phone's RTSP
// entry (it sends the admission back) or QZ_SYSMNG_RTSP_ACK_MS pass: a
// phone that asks for RTSP the moment it is answered must find its entry.
// The network thread never waits for that word; the engine's receive
// thread marks the entry and posts a task to the loop, which sends the
// reply. Entries go with their slot at logout.
struct HeldLogin {
    qz_net_session_t* h;
    QZ_U64 id;
    QZ_U64 u64Due;  // qz_gettimeofsystem time of the reply without a word
    qz_net_context_t* ctx;
    bool confirmed;
};
std::mutex s_heldLock;  // alone, or inside the table lock (login)
std::vector<HeldLogin> s_held;
std::atomic<qz_net_svr_t*> s_heldRec{nullptr};
std::atomic<void (*)(qz_net_session_t*)> s_pfnServeSeam{nullptr};

// A six-digit password falls to a phone that guesses as fast as the unit
// answers: an address that keeps failing is checked once per back-off that
// grows to 10 minutes. Each address waits for its own failures only, so no
// host can lock the owner's phone out from another address.
qz::net::LoginBackoff s_loginBackoff;
qz::net::LogEvery s_loginRefusedLog;

void login_refused(qz_net_session_t* h, const char* ip, const char* why, QZ_U64 now, QZ_U64 backoff) {
    QZ_U32 n = 0;
    if (s_loginRefusedLog.note(now, &n))
        QZ_LOG(kLog, QZ_LOG_ERROR, "login refused: %s, handle:%p, ip:%s, back-off:%llu ms (%u refused since the last line)",
               why, static_cast<void*>(h), ip, static_cast<unsigned long long>(backoff), n);
}

int find_handle_locked(qz_net_svr_t* rec, qz_net_session_t* h) {
    for (int i = 0; i < QZ_SYSMNG_APP_MAX; i++)
        if (apps(rec).app_fd[i] == h) return i;
    return -1;
}

int find_ip_locked(qz_net_svr_t* rec, const char* ip) {
    for (int i = 0; i < QZ_SYSMNG_APP_MAX; i++)
        if (apps(rec).app_fd[i] != nullptr && strncmp(apps(rec).ip[i], ip, sizeof(apps(rec).ip[i])) == 0) return i;
    return -1;
}

int unconnected_idx_locked(qz_net_svr_t* rec) {
    const int rx = rec->tx_mng.rx_connect_count;
    const int n = apps(rec).app_connect_count;
    // Receivers and apps share four places; a receiver takes two.
    if (rx + n >= QZ_SYSMNG_APP_MAX || rx >= QZ_SYSMNG_RX_MAX || (rx == 1 && n >= 2)) return -1;
    for (int i = 0; i < QZ_SYSMNG_APP_MAX; i++)
        if (apps(rec).app_fd[i] == nullptr) return i;
    return -1;
}

// Texts compared within their fields in a time that does not depend on
// where they differ.
bool same_secret(const QZ_U8* a, size_t aCap, const QZ_S8* b, size_t bCap) {
    QZ_U8 x[32] = {}, y[32] = {};
    const size_t la = strnlen(reinterpret_cast<const char*>(a), aCap < 32 ? aCap : 32);
    const size_t lb = strnlen(b, bCap < 32 ? bCap : 32);
    memcpy(x, a, la);
    memcpy(y, b, lb);
    unsigned d = static_cast<unsigned>(la ^ lb);
    for (size_t i = 0; i < sizeof(x); i++) d |= static_cast<unsigned>(x[i] ^ y[i]);
    explicit_bzero(x, sizeof(x));
    explicit_bzero(y, sizeof(y));
    return d == 0;
}

bool credentials_ok(const qz_netcomm_applogin_t* login) {
    qz_param_userinfo_t user{};
    if (!read_group(EM_USER_PARAM_INFO, &user, "EM_USER_PARAM_INFO")) return false;
    const bool nameOk = same_secret(login->au8UserName, sizeof(login->au8UserName), user.szName, sizeof(user.szName));
    const bool pwdOk =
        same_secret(login->au8PassWord, sizeof(login->au8PassWord), user.szPassword, sizeof(user.szPassword));
    explicit_bzero(&user, sizeof(user));
    return nameOk && pwdOk;
}

// Loop thread: sends the replies whose word came or whose time ran out.
// An entry counts only while its slot still holds that login (same
// handle, same id): a phone gone meanwhile is owed nothing.
void serve_held(void*) {
    qz_net_svr_t* rec = s_heldRec.load();
    if (rec == nullptr) return;
    const QZ_U64 now = qz_gettimeofsystem();
    std::vector<HeldLogin> due;
    {
        std::lock_guard<std::mutex> g(s_heldLock);
        for (auto it = s_held.begin(); it != s_held.end();) {
            if (it->confirmed || now >= it->u64Due) {
                due.push_back(*it);
                it = s_held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const HeldLogin& e : due) {
        if (auto* fn = s_pfnServeSeam.load()) fn(e.h);
        bool live;
        {
            std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
            const int idx = find_handle_locked(rec, e.h);
            live = idx >= 0 && s_au64Id[idx] == e.id;
        }
        if (!live) continue;
        if (!e.confirmed)
            QZ_LOG(kLog, QZ_LOG_WARN, "media engine did not confirm rtsp session %llu within %d ms, login answered",
                   static_cast<unsigned long long>(e.id), QZ_SYSMNG_RTSP_ACK_MS);
        qz_phone_release_login(e.h);
    }
}

// IPC receive thread: marks the login, and the loop sends its reply.
void rtsp_confirmed(QZ_U64 u64Id) {
    qz_net_context_t* ctx = nullptr;
    {
        std::lock_guard<std::mutex> g(s_heldLock);
        for (HeldLogin& e : s_held) {
            if (e.id != u64Id) continue;
            e.confirmed = true;
            ctx = e.ctx;
        }
    }
    // A context destroyed meanwhile takes nothing; its sessions are gone.
    if (ctx != nullptr) qz_net_post(ctx, 0, serve_held, nullptr);
}

// Bridge thread: the engine takes no messages, so no word comes soon: the
// held replies go out now.
void engine_stalled() {
    qz_net_context_t* ctx = nullptr;
    {
        std::lock_guard<std::mutex> g(s_heldLock);
        for (HeldLogin& e : s_held) {
            e.u64Due = 0;
            ctx = e.ctx;
        }
    }
    if (ctx != nullptr) qz_net_post(ctx, 0, serve_held, nullptr);
}

void held_drop(qz_net_session_t* h) {
    std::lock_guard<std::mutex> g(s_heldLock);
    for (auto it = s_held.begin(); it != s_held.end();) it = it->h == h ? s_held.erase(it) : it + 1;
}

void peer_ip(qz_net_session_t* h, char ip[32]) {
    memset(ip, 0, 32);
    if (qz_net_session_get_dst_ip(h, ip, 32) != 0) ip[0] = '\0';
}

#endif

}  // namespace

// ---- table lifecycle and discovery

int qz_sysmngnet_phoneapp_mng_init(qz_net_svr_t* pstNetSvr, qz_app_mng_t* pstAppMng) {
    if (pstNetSvr == nullptr || pstAppMng == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
        pstAppMng->app_connect_count = 0;
        for (int i = 0; i < QZ_SYSMNG_APP_MAX; i++) {
            pstAppMng->app_fd[i] = nullptr;
            pstAppMng->app_connect_status[i] = 0;
            memset(pstAppMng->ip[i], 0, sizeof(pstAppMng->ip[i]));
            pstAppMng->u64Time[i] = 0;
            pstAppMng->u8Flag[i] = 0;
#if QZ_BUILD_TX
            s_abMedia[i] = false;
            s_au64Id[i] = 0;
#endif
        }
    }
#if QZ_BUILD_TX
    s_loginBackoff.clear();
    {
        std::lock_guard<std::mutex> g(s_heldLock);
        s_held.clear();
    }
    s_heldRec.store(pstNetSvr);
    qz_sysmngipc_set_rtsp_confirmed(rtsp_confirmed);
    qz_sysmngipc_engine_on_stall(engine_stalled);
#endif
    s_probeBudget.clear();
    // The key is read whole or not at all: a cut hardware id would name
    // another board.
    char hv[sizeof(pstAppMng->u8HardVersion)] = {};
    if (qz_env_param_get("hardid", hv, sizeof(hv)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_env_param_get ENV_HARDID error");
        hv[0] = '\0';
    }
    memcpy(pstAppMng->u8HardVersion, hv, sizeof(hv));
    pstAppMng->pUser = pstNetSvr;
    if (pstAppMng->udpThread.udpServerPthread.joinable()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already init!!!");
        return 0;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_wakeFd.store(wake);
    pstAppMng->udpThread.fd = -1;
    run_flag(pstAppMng).store(1);
    try {
        pstAppMng->udpThread.udpServerPthread = std::thread(discovery_proc, pstNetSvr);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create thread failure!");
        run_flag(pstAppMng).store(0);
        if (wake >= 0) close(wake);
        s_wakeFd.store(-1);
        return -1;
    }
    return 0;
}

void qz_sysmngnet_phoneapp_mng_stop(qz_app_mng_t* pstAppMng) {
    if (pstAppMng == nullptr) return;
    run_flag(pstAppMng).store(0);
    const int wake = s_wakeFd.load();
    if (wake >= 0) {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof(one));
    }
}

int qz_sysmngnet_phoneapp_mng_uninit(qz_app_mng_t* pstAppMng) {
    if (pstAppMng == nullptr) return 0;
    qz_sysmngnet_phoneapp_mng_stop(pstAppMng);
    if (pstAppMng->udpThread.udpServerPthread.joinable()) pstAppMng->udpThread.udpServerPthread.join();
    const int wake = s_wakeFd.exchange(-1);
    if (wake >= 0) close(wake);
    return 0;
}

int qz_sysmngnet_phoneapp_msgproc(qz_net_svr_t* pstNetSvr, int fd, const QZ_U8* pu8Data, QZ_U32 u32Len,
                                  const char* ps8Addr, QZ_U16 u16Port) {
    if (pstNetSvr == nullptr || pu8Data == nullptr || ps8Addr == nullptr) return -1;
    const QZ_U64 now = qz_netcomm_now();
    QZ_U32 n = 0;
    if (u32Len < 2 || pu8Data[1] != VXR_APP_PROBE_CMD) {
        if (s_probeUnknownLog.note(now, &n))
            QZ_LOG(kLog, QZ_LOG_ERROR, "--- unknown vxr commad (%u datagrams since the last line)", n);
        return -1;
    }
    // Phones are on the unit's network; a source outside it is only what
    // the datagram claims, and a reply would go to whoever it names.
    if (!qz::net::own_network(ps8Addr)) {
        if (s_probeOutsideLog.note(now, &n))
            QZ_LOG(kLog, QZ_LOG_WARN,
                   "probe from outside the unit's network dropped, latest from %s:%u (%u since the last line)", ps8Addr,
                   u16Port, n);
        return -1;
    }
    if (!s_probeBudget.take(ps8Addr, now)) {
        if (s_probeDroppedLog.note(now, &n))
            QZ_LOG(kLog, QZ_LOG_WARN, "probes over the reply budget dropped, latest from %s:%u (%u since the last line)",
                   ps8Addr, u16Port, n);
        return -1;
    }
    QZ_U8 out[QZ_VXRNET_HDR_LEN + QZ_PHONE_PROBE_JSON_MAX];
    const int len = qz_sysmngnet_phoneapp_probe_build(pstNetSvr, out, sizeof(out));
    if (len < 0) return -1;
    if (qz_udp_send(fd, out, static_cast<QZ_U32>(len), ps8Addr, u16Port) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, fd:%d!", fd);
        return -1;
    }
    return 0;
}

int qz_sysmngnet_phoneapp_probe_build(qz_net_svr_t* pstNetSvr, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstNetSvr == nullptr || pu8Out == nullptr) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_netcom_udpProc------");
    qz_app_probe_t probe{};
    local_ip(probe.u8devIP);
    qz_param_versioninfo_t ver{};
    int len = 0;
    if (qz_param_get(EM_VERSION_PARAM_INFO, &ver, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_VERSION_PARAM_INFO get error");
        return -1;
    }
#if QZ_BUILD_TX
    probe.u8devType = 0;
    probe.u8masterCtrl = 1;
    probe.u8RxFlag = 0;
#else
    probe.u8devType = 1;
    probe.u8masterCtrl = 0;
    {
        std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
        const qz_txconn_status_t& link = pstNetSvr->rx_mng;
        probe.u8RxFlag = link.connect_status == 1 ? static_cast<QZ_U8>(link.rx_devNum + 1) : 0;
    }
#endif
    qz_wifi_set_text(probe.u8devID, qz_wifi_text(pstNetSvr->stDevInfo.devID));
    qz_wifi_set_text(probe.u8devversion, qz_wifi_text(ver.szDevVersion));
    qz_wifi_set_text(probe.u8handversion, qz_wifi_text(ver.szHardWareVersion));
    char mode[sizeof(ver.szDevMode)];
    qz_wifi_set_text(mode, qz_wifi_text(ver.szDevMode));
    char hard[sizeof(pstNetSvr->app_mng.u8HardVersion)];
    qz_wifi_set_text(hard, qz_wifi_text(pstNetSvr->app_mng.u8HardVersion));
    const std::string fwType = std::string(mode) + "_" + hard;

    // json-c writes the texts escaped, so a quote in the hardware id or the
    // version cannot end a string early.
    json_object* o = json_object_new_object();
    json_object_object_add(o, "strFwType", json_object_new_string(fwType.c_str()));
    json_object_object_add(o, "u8DevType", json_object_new_int(probe.u8devType));
    json_object_object_add(o, "u8MasterCtrl", json_object_new_int(probe.u8masterCtrl));
    json_object_object_add(o, "u8RxFlag", json_object_new_int(probe.u8RxFlag));
    json_object_object_add(o, "strDevID", json_object_new_string(probe.u8devID));
    json_object_object_add(o, "strDevIP", json_object_new_string(probe.u8devIP));
    json_object_object_add(o, "strDevVersion", json_object_new_string(probe.u8devversion));
    const char* text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    const size_t n = strlen(text);
    int rc = -1;
    if (n > QZ_PHONE_PROBE_JSON_MAX || QZ_VXRNET_HDR_LEN + n > u32OutLen) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "probe reply of %zu bytes not sent", n);
    } else {
        qz_vxrnet_frame_t h{};
        h.version = 2;
        h.command = VXR_APP_PROBE_CMD;
        h.length = static_cast<QZ_U32>(n);
        h.dev_type = probe.u8devType;
        // The serial-number part of the id, after "ZEZ_".
        memcpy(h.dev_id, probe.u8devID + 4, sizeof(h.dev_id));
        h.seq = 1;
        qz_vxrnet_pack_hdr(&h, pu8Out, u32OutLen);
        memcpy(pu8Out + QZ_VXRNET_HDR_LEN, text, n);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "s32JsonLen = %d, strJsonData = %s", static_cast<int>(n), text);
        rc = static_cast<int>(QZ_VXRNET_HDR_LEN + n);
    }
    json_object_put(o);
    return rc;
}

int qz_sysmngnet_get_app_conncount(void) {
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    return qz_sysmngnet_record()->app_mng.app_connect_count;
}

// ---- scan list

int qz_sysmngnet_set_scan_channel(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    qz_param_chnlinfo_t ch{};
    int len = 0;
    if (qz_param_get(EM_CHANNEL_PARAM_INFO, &ch, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- EM_CHANNEL_PARAM_INFO error");
        return -1;
    }
    QZ_U32 count = ch.nChannelNum < 0 ? 0 : static_cast<QZ_U32>(ch.nChannelNum);
    if (count > QZ_SYSMNG_SCAN_MAX) count = QZ_SYSMNG_SCAN_MAX;
    QZ_U32 bytes = count * sizeof(qz_netcomm_chscan_t);
    if (bytes > u32Len) bytes = u32Len - u32Len % sizeof(qz_netcomm_chscan_t);
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    memcpy(qz_sysmngnet_record()->stScanChlInfo, pData, bytes);
    return 0;
}

int qz_sysmngnet_get_scan_channel(void* pData) {
    if (pData == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    memcpy(pData, qz_sysmngnet_record()->stScanChlInfo, sizeof(qz_sysmngnet_record()->stScanChlInfo));
    return 0;
}

// ---- upgrade progress (both builds)

namespace {

// Uploads and log fetches are for phones the unit admitted (the receiver:
// peers of the unit's network), not for anyone who reaches the port.
bool upload_allowed(qz_phone_handle_t h, qz_net_svr_t* pstNetSvr, char ip[32]) {
    memset(ip, 0, 32);
    if (h == nullptr || qz_net_session_get_dst_ip(h, ip, 32) != 0) ip[0] = '\0';
#if QZ_BUILD_TX
    return qz_sysmngnet_phone_check(pstNetSvr, ip) == 1;
#else
    (void)pstNetSvr;
    return qz::net::own_network(ip);
#endif
}

}  // namespace

int _qz_sysmng_appupgrade_start(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    std::atomic_ref<QZ_U8> mark(pstNetSvr->u8Appupgradestatus);
    if (pData == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        mark.store(0);
        return -1;
    }
    char ip[32];
    if (!upload_allowed(h, pstNetSvr, ip)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade request refused, ip:%s", ip);
        return -1;
    }
    mark.store(1);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "u8Appupgradestatus:%d", 1);
    return 0;
}

int _qz_sysmng_appupgrade_admitted(qz_phone_handle_t h, void*, QZ_U32, qz_net_svr_t* pstNetSvr) {
    char ip[32];
    return upload_allowed(h, pstNetSvr, ip) ? 0 : -1;
}

int _qz_sysmng_appupgrade_processing(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    (void)h;
    std::atomic_ref<QZ_U8> mark(pstNetSvr->u8Appupgradestatus);
    if (pData == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        mark.store(0);
        return -1;
    }
    mark.store(1);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "u8Appupgradestatus:%d", 1);
    return 0;
}

int _qz_sysmng_appupgrade_finish(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    (void)h;
    std::atomic_ref<QZ_U8>(pstNetSvr->u8Appupgradestatus).store(0);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "u8Appupgradestatus:%d", 0);
    if (pData == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    if (qz_sysmngipc_set_appupgrade(pData, u32Len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmngipc_set_appupgrade failed!");
        return -1;
    }
    return 0;
}

#if QZ_BUILD_TX

// ---- admission

int qz_sysmngnet_phone_unconnected_idx(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    return unconnected_idx_locked(pstNetSvr);
}

int qz_sysmngnet_phone_check(qz_net_svr_t* pstNetSvr, const char* ps8Ip) {
    if (pstNetSvr == nullptr || ps8Ip == nullptr || ps8Ip[0] == '\0') return 0;
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    return find_ip_locked(pstNetSvr, ps8Ip) >= 0 ? 1 : 0;
}

int qz_sysmngnet_phone_admitted(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle) {
    if (pstNetSvr == nullptr || pHandle == nullptr) return 0;
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    return find_handle_locked(pstNetSvr, pHandle) >= 0 ? 1 : 0;
}

int qz_sysmngnet_phoneapp_invalid(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    qz_app_mng_t& a = apps(pstNetSvr);
    const int rx = pstNetSvr->tx_mng.rx_connect_count;
    // Apps already marked stay counted until their session closes; only
    // valid ones count here, so a second receiver login within the 2 s
    // before they close drops no app that is within the limit.
    int valid = 0;
    for (int i = 0; i < QZ_SYSMNG_APP_MAX; i++) valid += a.app_fd[i] != nullptr && a.u8Flag[i] == 1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- RxCnt: %d, AppCnt: %d", rx, valid);
    if (rx >= QZ_SYSMNG_RX_MAX) {
        for (int i = 0; i < QZ_SYSMNG_APP_MAX; i++) {
            a.u8Flag[i] = 0;
            QZ_LOG(kLog, QZ_LOG_DEBUG, "invalid app connection,cause app connection is too much !!!");
        }
    } else if (rx == 1) {
        for (int k = valid - 2; k > 0; k--) {
            int newest = -1;
            for (int i = 0; i < QZ_SYSMNG_APP_MAX; i++) {
                if (a.app_fd[i] == nullptr || a.u8Flag[i] != 1) continue;
                if (newest < 0 || a.u64Time[i] > a.u64Time[newest]) newest = i;
            }
            if (newest < 0) break;
            a.u8Flag[newest] = 0;
            QZ_LOG(kLog, QZ_LOG_DEBUG, "invalid app connection,cause app connection is too much !!!");
        }
    }
    return 0;
}

// ---- phone requests

int qz_sysmngnet_phoneapp_get_versioninfo(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_version_info_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    qz_param_versioninfo_t ver{};
    if (!read_group(EM_VERSION_PARAM_INFO, &ver, "EM_VERSION_PARAM_INFO")) return -1;
    qz_netcomm_version_info_t out{};
    qz_wifi_set_text(out.as8DevMode, qz_wifi_text(ver.szDevMode));
    qz_wifi_set_text(out.as8DevVersion, qz_wifi_text(ver.szDevVersion));
    qz_wifi_set_text(out.as8HiAppVersion, qz_wifi_text(ver.szAppVersion));
    qz_wifi_set_text(out.as8McuVersion, qz_wifi_text(ver.szMcuVersion));
    qz_wifi_set_text(out.as8KernelVersion, qz_wifi_text(ver.szKernelVersion));
    qz_wifi_set_text(out.as8HardWareVersion, qz_wifi_text(ver.szHardWareVersion));
    memcpy(pData, &out, sizeof(out));
    return 0;
}

int qz_sysmngnet_phoneapp_get_wirelessinfo(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_wirelessinfo_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    qz_param_wireless_net_t work{};
    qz_param_ssidinfo_t ssid{};
    qz_param_chnlinfo_t ch{};
    if (!read_group(EM_WIRELESS_WORK_PARAM_INFO, &work, "EM_WIRELESS_WORK_PARAM_INFO") ||
        !read_group(EM_SSID_PARAM_INFO, &ssid, "EM_SSID_PARAM_INFO") ||
        !read_group(EM_CHANNEL_PARAM_INFO, &ch, "EM_CHANNEL_PARAM_INFO"))
        return -1;
    qz_netcomm_wirelessinfo_t out{};
    out.u8IpMode = static_cast<QZ_U8>(work.nIpMode);
    out.stSsid.u8AutoMode = static_cast<QZ_U8>(ssid.nAutoMode);
    out.stSsid.u8EcryptType = static_cast<QZ_U8>(ssid.nEncryptType);
    qz_wifi_set_text(out.stSsid.szSSID, qz_wifi_text(ssid.szSSID));
    qz_wifi_set_text(out.stSsid.szWifiPsw, qz_wifi_text(ssid.szPassword));
    qz_wifi_set_text(out.stIp.szIpAddr, qz_wifi_text(work.stuStaticIp.strIpAddr));
    qz_wifi_set_text(out.stIp.szSubnetMask, qz_wifi_text(work.stuStaticIp.strSubnetMask));
    qz_wifi_set_text(out.stIp.szDefaultGateway, qz_wifi_text(work.stuStaticIp.strDefaultGateway));
    qz_wifi_set_text(out.as8Country, qz_wifi_text(ch.szCountry));
    out.s32WifiChnl = work.nWifiChannel;
    memcpy(pData, &out, sizeof(out));
    explicit_bzero(&out, sizeof(out));
    explicit_bzero(&ssid, sizeof(ssid));
    return 0;
}

namespace {
int not_supported() {
    QZ_LOG(kLog, QZ_LOG_WARN, "not support!");
    return 0;
}
}  // namespace

int qz_sysmngnet_phoneapp_get_wifiinfo(qz_phone_handle_t, void*, QZ_U32, qz_net_svr_t*) { return not_supported(); }
int qz_sysmngnet_phoneapp_set_wifiinfo(qz_phone_handle_t, void*, QZ_U32, qz_net_svr_t*) { return not_supported(); }
int qz_sysmngnet_phoneapp_get_videoinfo(qz_phone_handle_t, void*, QZ_U32, qz_net_svr_t*) { return not_supported(); }
int qz_sysmngnet_phoneapp_set_videoinfo(qz_phone_handle_t, void*, QZ_U32, qz_net_svr_t*) { return not_supported(); }

int qz_sysmngnet_phoneapp_get_wifi_channelinfo(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_channelinfo_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    qz_param_wireless_net_t work{};
    qz_param_chnlinfo_t ch{};
    if (!read_group(EM_WIRELESS_WORK_PARAM_INFO, &work, "EM_WIRELESS_WORK_PARAM_INFO") ||
        !read_group(EM_CHANNEL_PARAM_INFO, &ch, "EM_CHANNEL_PARAM_INFO"))
        return -1;
    qz_netcomm_channelinfo_t out{};
    const int total = ch.nChannelNum < 0 ? 0 : (ch.nChannelNum > 24 ? 24 : ch.nChannelNum);
    out.u8CurChnl = static_cast<QZ_U8>(work.nWifiChannel);
    out.u8TotalCnt = static_cast<QZ_U8>(total);
    for (int i = 0; i < total; i++) out.au8ChnlList[i] = static_cast<QZ_U8>(ch.anChannellist[i]);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---------------ch:%d total:%d", out.u8CurChnl, total);
    memcpy(pData, &out, sizeof(out));
    return 0;
}

int qz_sysmngnet_phoneapp_set_wifi_channelinfo(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_channelinfo_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const QZ_U32 chnl = static_cast<const QZ_U8*>(pData)[0];
    qz_param_chnlinfo_t ch{};
    if (!read_group(EM_CHANNEL_PARAM_INFO, &ch, "EM_CHANNEL_PARAM_INFO")) return -1;
    const int total = ch.nChannelNum < 0 ? 0 : (ch.nChannelNum > 24 ? 24 : ch.nChannelNum);
    bool listed = false;
    for (int i = 0; i < total; i++) listed = listed || static_cast<QZ_U32>(ch.anChannellist[i]) == chnl;
    if (!listed) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_netcom_set_wifi_channel_info ---ch: %d, failure!!", chnl);
        return -1;
    }
    QZ_U32 v = chnl, len = sizeof(v);
    if (qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_CHNL, &v, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_CHNL error");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_netcom_set_wifi_channel_info ---ch: %d, successed", chnl);
    return 0;
}

int qz_sysmngnet_phoneapp_get_videostatus(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (pData == nullptr || u32Len < 4) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const QZ_U32 v = std::atomic_ref<QZ_U32>(pstNetSvr->u32HdmiStatus).load();
    memcpy(pData, &v, 4);
    return 0;
}

int qz_sysmngnet_phoneapp_get_vimode(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (pData == nullptr || u32Len < 4) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const QZ_U32 v = std::atomic_ref<QZ_U32>(pstNetSvr->u32ViMode).load();
    memcpy(pData, &v, 4);
    return 0;
}

int qz_sysmngnet_phoneapp_login(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (h == nullptr || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad handle or pUser ptr!!!");
        return -1;
    }
    char ip[32];
    peer_ip(h, ip);
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_applogin_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const QZ_U64 now = qz_netcomm_now();
    if (const QZ_U64 left = s_loginBackoff.blocked(ip, now); left > 0) {
        login_refused(h, ip, "address in back-off, not checked", now, left);
        return -1;
    }
    // Admission only for the unit's user: without it, anyone on the
    // unit's network takes a place and the RTSP allow-list.
    if (!credentials_ok(static_cast<const qz_netcomm_applogin_t*>(pData))) {
        login_refused(h, ip, "wrong user name or password", now, s_loginBackoff.failed(ip, now));
        return -1;
    }
    s_loginBackoff.succeeded(ip);
    const QZ_U64 id = next_id();
    int engine_rc = 0;
    {
        std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
        if (find_ip_locked(pstNetSvr, ip) >= 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "already connected, handle:%p, ip:%s!!!", static_cast<void*>(h), ip);
            return -1;
        }
        const int idx = unconnected_idx_locked(pstNetSvr);
        if (idx < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "--- the maximum number of connections is exceeded");
            return 2;
        }
        qz_app_mng_t& a = apps(pstNetSvr);
        a.app_connect_status[idx] = 1;
        a.app_fd[idx] = h;
        memcpy(a.ip[idx], ip, sizeof(a.ip[idx]));
        a.u8Flag[idx] = 1;
        a.u64Time[idx] = now;
        a.app_connect_count++;
        s_abMedia[idx] = false;
        s_au64Id[idx] = id;
        // Held before the admission can go out: the engine's word may come
        // at once.
        std::lock_guard<std::mutex> hg(s_heldLock);
        s_held.push_back(HeldLogin{h, id, qz_gettimeofsystem() + QZ_SYSMNG_RTSP_ACK_MS, pstNetSvr->pstNetCtx, false});
        engine_rc = qz_sysmngipc_engine_rtsp(id, ip, 1);
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---qz_netcom_phoneapp_login successed:%p!!!", static_cast<void*>(h));
    s_heldRec.store(pstNetSvr);
    if (engine_rc != 0 || qz_net_post(pstNetSvr->pstNetCtx, QZ_SYSMNG_RTSP_ACK_MS, serve_held, nullptr) != 0) {
        // An engine that takes no messages now confirms nothing soon (or
        // there is no loop to wait on): the admission waits in the
        // engine's record, the phone does not.
        held_drop(h);
        return 0;
    }
    return QZ_NETCOMM_LOGIN_HELD;
}

int qz_sysmngnet_phoneapp_logout(qz_phone_handle_t h, void*, QZ_U32, qz_net_svr_t* pstNetSvr) {
    if (h == nullptr || pstNetSvr == nullptr) return 0;
    char ip[32];
    // A reply held for this connection is owed to nobody now.
    held_drop(h);
    {
        std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
        const int idx = find_handle_locked(pstNetSvr, h);
        if (idx < 0) return 0;
        qz_app_mng_t& a = apps(pstNetSvr);
        memcpy(ip, a.ip[idx], sizeof(ip));
        ip[sizeof(ip) - 1] = '\0';
        a.app_connect_status[idx] = 0;
        a.app_fd[idx] = nullptr;
        a.u64Time[idx] = 0;
        a.u8Flag[idx] = 0;
        a.app_connect_count--;
        // An app that leaves without STOP_MEDIA would keep its UDP stream.
        if (s_abMedia[idx]) qz_sysmngipc_engine_udp(ip, 2, 0);
        qz_sysmngipc_engine_rtsp(s_au64Id[idx], ip, 0);
        s_abMedia[idx] = false;
        s_au64Id[idx] = 0;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---qz_netcom_phoneapp_logout successed:%p, ip:%s!!!", static_cast<void*>(h), ip);
    return 0;
}

int qz_sysmngnet_phoneapp_held(void) {
    std::lock_guard<std::mutex> g(s_heldLock);
    return static_cast<int>(s_held.size());
}

void qz_sysmngnet_phoneapp_set_serve_seam(void (*pfnServing)(qz_net_session_t*)) { s_pfnServeSeam = pfnServing; }

int qz_sysmngnet_phoneapp_start_media(qz_phone_handle_t h, void*, QZ_U32, qz_net_svr_t* pstNetSvr) {
    if (h == nullptr || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad handle or pUser ptr!!!");
        return -1;
    }
    char ip[32];
    peer_ip(h, ip);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_netmng_get_dst_ip is %s", ip);
    if (qz_sysmngnet_phone_check(pstNetSvr, ip) != 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ip is not login, handle:%p, ip:%s!!!", static_cast<void*>(h), ip);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "----qz_netcom_start_media udp---------");
    // The engine's record holds the stream from here on, whether or not the
    // engine takes messages now.
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    const int idx = find_ip_locked(pstNetSvr, ip);
    if (idx < 0 || qz_sysmngipc_engine_udp(ip, 2, 1) < 0) return -1;
    s_abMedia[idx] = true;
    return 0;
}

int qz_sysmngnet_phoneapp_stop_media(qz_phone_handle_t h, void*, QZ_U32, qz_net_svr_t* pstNetSvr) {
    if (h == nullptr || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad handle or pUser ptr!!!");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "----qz_netcom_stop_media udp---------");
    char ip[32];
    peer_ip(h, ip);
    // Answered once the record says the stream ends: the engine ends up
    // with that, whenever it reads.
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    if (ip[0] != '\0') qz_sysmngipc_engine_udp(ip, 2, 0);
    const int idx = find_ip_locked(pstNetSvr, ip);
    if (idx >= 0) s_abMedia[idx] = false;
    return 0;
}

int qz_sysmngnet_phoneapp_set_wifipasswd(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_wifipasswd_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const auto* req = static_cast<const qz_netcomm_wifipasswd_t*>(pData);
    const size_t n = strnlen(reinterpret_cast<const char*>(req->au8Passwd), sizeof(req->au8Passwd));
    // The units keep 8 characters; a longer password cut and reported as
    // set would lock the phone's user out with the one they typed.
    if (n > 8) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "set wifi passwd refused: %zu characters, 8 at most", n);
        return -1;
    }
    // Held from the read to the store: another thread's change to the
    // record in between would be lost.
    std::unique_lock<std::recursive_mutex> edit(qz_param_edit_lock());
    qz_param_ssidinfo_t ssid{};
    int len = 0;
    if (qz_param_get(EM_SSID_PARAM_INFO, &ssid, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CHANNEL_PARAM_INFO get error");
        return -1;
    }
    QZ_S8 pwd[32] = {};
    memcpy(pwd, req->au8Passwd, n);
    memcpy(ssid.szPassword, pwd, sizeof(ssid.szPassword));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "set wifnIndex passwd: (%zu characters)", n);
    qz_param_set(EM_SSID_PARAM_INFO, &ssid, sizeof(ssid));
    edit.unlock();
    explicit_bzero(&ssid, sizeof(ssid));
    int rc = -1;
    if (qz_sysmngnet_set_wifiappswd(pwd, 8) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmngnet_set_wifiappswd error");
    } else {
        // The receivers' message is queued on their links before the
        // module is told; no pause on the network thread would make it
        // arrive sooner.
        QZ_U32 plen = 8;
        rc = qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_PASSWD, pwd, &plen);
    }
    explicit_bzero(pwd, sizeof(pwd));
    return rc;
}

int qz_sysmngnet_phoneapp_get_wifipasswd(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_wifipasswd_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    qz_param_ssidinfo_t ssid{};
    if (!read_group(EM_SSID_PARAM_INFO, &ssid, "EM_SSID_PARAM_INFO")) return -1;
    auto* out = static_cast<qz_netcomm_wifipasswd_t*>(pData);
    memset(out, 0, sizeof(*out));
    memcpy(out->au8Passwd, ssid.szPassword, strnlen(ssid.szPassword, 8));
    out->u8Suc = 1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "get wifnIndex passwd: (%zu characters)", strnlen(ssid.szPassword, 8));
    explicit_bzero(&ssid, sizeof(ssid));
    return 0;
}

int qz_sysmngnet_phoneapp_set_channellist(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_channelinfo_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const QZ_U8* d = static_cast<const QZ_U8*>(pData);
    // The list reaches the radio module: held to what the PC tool may set
    // (the count cut to the record's 24 entries).
    const int count = d[1] > QZ_VXR_CHNL_MAX ? QZ_VXR_CHNL_MAX : d[1];
    bool valid = count >= 1;
    for (int i = 0; valid && i < count; i++) valid = qz_wifi_chnl_valid(d[2 + i]);
    if (!valid) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "channel list refused: count %d, or a channel outside 1-196", count);
        return -1;
    }
    qz_param_chnlinfo_t ch{};
    std::unique_lock<std::recursive_mutex> edit(qz_param_edit_lock());
    if (!read_group(EM_CHANNEL_PARAM_INFO, &ch, "EM_CHANNEL_PARAM_INFO")) return -1;
    ch.nChannelNum = count;
    for (int i = 0; i < count; i++) ch.anChannellist[i] = d[2 + i];
    if (qz_param_set(EM_CHANNEL_PARAM_INFO, &ch, sizeof(ch)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CHANNEL_PARAM_INFO set error");
        return -1;
    }
    edit.unlock();
    qz_netcfg_channel_info_t list{};
    memcpy(list.country, ch.szCountry, sizeof(list.country));
    list.channel_num = count;
    for (int i = 0; i < 24; i++) list.channel_list[i] = ch.anChannellist[i];
    QZ_U32 len = sizeof(list);
    return qz_netcfg_ctrl(EM_NETCFG_SET_CHANNELLIST, &list, &len);
}

int qz_sysmngnet_phoneapp_status(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (pData == nullptr || u32Len != 1 || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
        return -1;
    }
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    const int idx = find_handle_locked(pstNetSvr, h);
    if (idx >= 0) *static_cast<QZ_U8*>(pData) = apps(pstNetSvr).u8Flag[idx];
    return 0;
}

int _qz_sysmngnet_phoneapp_set_channel_scan(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    QZ_U32 len = 1;
    return qz_netcfg_ctrl(EM_NETCFG_SET_SCAN_CHANNEL, pData, &len);
}

int _qz_sysmngnet_phoneapp_get_chlscan_info(qz_phone_handle_t, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (pData == nullptr || u32Len < sizeof(qz_sysmngnet_record()->stScanChlInfo)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    return qz_sysmngnet_get_scan_channel(pData);
}

#endif
