#include "sysmanager/net/sysmng_peerlink.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "param/qz_param.h"
#include "sys/netcfg/qz_netcfg.h"
#include "sys/pair/qz_pair.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "util/log/qz_log.h"
#if QZ_BUILD_TX
#include "sys/netcomm/netcomm_tx.h"
#include "sysmanager/ipc/sysmng_engine.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#include "sysmanager/net/sysmng_rxslot.h"
#endif

// The channel list read-out is the same 104-byte record as network
// configuration's.
static_assert(sizeof(qz_netcomm_channellist_t) == sizeof(qz_netcfg_channel_info_t));

namespace {

const char* const kLog = "sys.sysmng_net";

using EditLock = std::lock_guard<std::recursive_mutex>;

template <class T>
bool get_group(QZ_PARAM_CMDTYPE_T type, T* rec) {
    int len = 0;
    return qz_param_get(type, rec, &len) == 0;
}

template <class T>
bool set_group(QZ_PARAM_CMDTYPE_T type, const T& rec) {
    return qz_param_set(type, &rec, sizeof(rec)) == 0;
}

template <class C, size_t N>
std::string text(const C (&field)[N]) {
    return qz_wifi_text(field);
}

int netcfg(QZ_S32 type, void* data, QZ_U32 len) { return qz_netcfg_ctrl(type, data, &len); }

}  // namespace

#if QZ_BUILD_TX

namespace {

// An id that names no receiver: an entry holding it is free.
bool free_id(const std::string& id) { return id.empty() || id == QZ_PARAM_DEF_DEVID; }

// The relation and the request carry two entries at most, whatever count
// the file holds.
int entries(const qz_param_connected_relation_t& rel) {
    return std::clamp(rel.nMaxConnectCount, 0, QZ_PARAM_CONNECT_PEERS);
}

// A receiver's address: dotted IPv4, at most 15 characters.
bool valid_ip(const std::string& ip) {
    in_addr a;
    return ip.size() <= 15 && inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

int pair_status() {
    int status = PAIR_STATUS_OFF;
    qz_get_pair_status(&status);
    return status;
}

// Encoder reports come once a second while the engine encodes; a pause
// this long means it was stopped, stuck or restarted. Its record is looked
// at then: a false alarm costs nothing.
constexpr QZ_U64 kEnginePauseMs = 1500;
// Monotonic time of the last encoder report; 0 before the first and after
// a hand-over.
std::atomic<QZ_U64> s_u64LastReportMs{0};

// Who holds a slot now: its session and device id.
struct SlotHolder {
    qz_net_session_t* h = nullptr;
    std::string id;
    std::string ip;
};

SlotHolder holder(qz_net_svr_t* rec, int idx) {
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    const qz_conn_status_t& t = rec->tx_mng;
    return {t.rx_handle[idx], qz_wifi_text(t.rx_mac[idx]), qz_wifi_text(t.rx_ip[idx])};
}

// The slot another session of this receiver still holds, -1 if none.
int stale_slot(qz_net_svr_t* rec, qz_net_session_t* h, const std::string& id) {
    for (int i = 0; i < QZ_SYSMNG_RX_MAX; i++) {
        SlotHolder s = holder(rec, i);
        if (s.h != nullptr && s.h != h && s.id == id) return i;
    }
    return -1;
}

int del_udpsession(const std::string& ip) {
    if (qz_sysmngipc_engine_udp(ip.c_str(), 1, 0) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---qz_ipc_set_video_status");
        return -1;
    }
    return 0;
}

// A receiver that logs in again on a new connection while its old session
// still holds the slot: the old session ends and the media engine stops
// sending to it before the new session takes over, so no slot is counted
// twice and the old session's later logout frees nothing.
void release_stale(qz_net_svr_t* rec, int idx) {
    SlotHolder s = holder(rec, idx);
    char ip[32] = {0};
    if (s.h == nullptr || qz_sysmngnet_del_connect(rec, s.h, ip) != idx) return;
    QZ_LOG(kLog, QZ_LOG_WARN, "[%p]--- rx:%d(id:%s) logged in again, old session closed", static_cast<void*>(s.h),
           idx, s.id.c_str());
    qz_tx_drop_session(s.h);
    del_udpsession(ip);
}

// The accepted login's reply.
void fill_reply(qz_net_svr_t* rec, qz_netcomm_logininfo_t* rep, int slot) {
    rep->u8Suc = 0;
    rep->u8DevType = QZ_SYSMNG_DEVTYPE;
    rep->u8DevNum = static_cast<QZ_U8>(slot);
    qz_wifi_set_text(rep->au8DevMac, text(rec->stDevInfo.devMac));
    char local[16] = {0};
    if (netcfg(EM_NETCFG_GET_LOCAL_IP, local, sizeof(local)) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_GET_LOCAL_IP error");
    qz_wifi_set_text(rep->au8DevIp, qz_wifi_text(local));
    qz_param_factory_info_t fac{};
    if (get_group(EM_FACTORY_DEV_PARAM_INFO, &fac)) qz_wifi_set_text(rep->au8TxSn, text(fac.szSn));
    qz_sysmngnet_get_wifiinfo(&rep->stApInfo, sizeof(rep->stApInfo));
    qz_param_wireless_net_t work{};
    if (get_group(EM_WIRELESS_WORK_PARAM_INFO, &work)) rep->u8Channel = static_cast<QZ_U8>(work.nWifiChannel);
    qz_sysmngnet_get_scan_channel(rep->stScanChlInfo);
    qz_sysmngnet_get_hdmistatus(&rep->u32HdmiStatus);
    qz_sysmngnet_get_videomode(&rep->u32ViMode);
    qz_sysmngnet_get_channellist(&rep->stChnlList, sizeof(rep->stChnlList));
}

// The engine's record (receivers and phones) knows what the engine lacks:
// one that was stopped gets what it missed, a new one the whole table. The
// engine is looked at now rather than at its next round; 1.
int hand_to_engine(qz_net_svr_t*, const char* ps8Why) {
    QZ_LOG(kLog, QZ_LOG_NOTICE, "media engine %s: %d changes wait for it", ps8Why, qz_sysmngipc_engine_pending());
    qz_sysmngipc_engine_check();
    return 1;
}

// An entry's address that names a receiver's: not empty, not the factory
// file's placeholder (which the PC tool's pairing list leaves in place).
bool known_ip(const std::string& ip) { return !ip.empty() && ip != QZ_PARAM_DEF_PEER_IP; }

// What one pairing window did: the first receiver that asked to pair in
// it and the address it asked from (a clean window has no other asker),
// and the relation entries it wrote, with what they held before, so that a
// window that fails can take them back. Guarded by s_windowMtx; logins run
// on the session layer's thread, tests call in from theirs.
struct PairWindow {
    QZ_U32 window = 0;  // qz_pair_window() it belongs to
    struct Asker {
        std::string id;
        std::string ip;
    };
    std::optional<Asker> asker;
    struct Written {
        int idx;
        qz_param_connectinfo_t before;
    };
    std::vector<Written> written;
    int countBefore = 0;
    bool failed = false;  // a second asker, or its asker refused: nothing of it stays
    std::vector<SlotHolder> admitted;  // sessions its asker was admitted on
    std::vector<SlotHolder> drop;      // sessions to close: their pairing was taken back
};
std::mutex s_windowMtx;
PairWindow s_window;

// s_windowMtx held: the state of the window, fresh when it is new.
PairWindow& window_locked(QZ_U32 window, const qz_param_connected_relation_t& rel) {
    if (s_window.window != window) {
        s_window = PairWindow{};
        s_window.window = window;
        s_window.countBefore = rel.nConnectCount;
    }
    return s_window;
}

// s_windowMtx held: the window fails. What it wrote is taken back in *rel
// (true: the caller saves it), and the sessions its asker was admitted on
// are to be closed (drop_taken_back).
bool fail_window_locked(PairWindow& w, qz_param_connected_relation_t* rel) {
    w.failed = true;
    for (auto it = w.written.rbegin(); it != w.written.rend(); ++it) rel->stConnectInfo[it->idx] = it->before;
    const bool took = !w.written.empty();
    if (took) rel->nConnectCount = w.countBefore;
    w.written.clear();
    w.drop.insert(w.drop.end(), w.admitted.begin(), w.admitted.end());
    w.admitted.clear();
    return took;
}

// The running window 'window' fails (once), as above.
void fail_window(QZ_U32 window) {
    if (window == 0) return;
    EditLock edit(qz_param_edit_lock());
    qz_param_connected_relation_t rel{};
    if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CONNECT_RELATION_PARAM_INFO error ");
        return;
    }
    std::lock_guard<std::mutex> g(s_windowMtx);
    PairWindow& w = window_locked(window, rel);
    if (w.failed) return;
    if (fail_window_locked(w, &rel) && !set_group(EM_CONNECT_RELATION_PARAM_INFO, rel))
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CONNECT_RELATION_PARAM_INFO error ");
}

bool window_failed(QZ_U32 window) {
    std::lock_guard<std::mutex> g(s_windowMtx);
    return window != 0 && s_window.window == window && s_window.failed;
}

// The address a receiver takes its place back from: the one a clean
// pairing stored for it. None when the relation names no such receiver or
// no address for it, or while the running window has rewritten its entry:
// a pairing that may still fail has stored nothing yet.
std::string home_ip(const std::string& id) {
    qz_param_connected_relation_t rel{};
    if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel)) return {};
    for (int i = 0; i < entries(rel); i++) {
        if (text(rel.stConnectInfo[i].szDevId) != id) continue;
        {
            std::lock_guard<std::mutex> g(s_windowMtx);
            const bool running = s_window.window != 0 && s_window.window == qz_pair_window();
            for (const PairWindow::Written& w : s_window.written)
                if (running && w.idx == i) return {};
        }
        const std::string ip = text(rel.stConnectInfo[i].szIpAddr);
        return known_ip(ip) ? ip : std::string();
    }
    return {};
}

// Closes the sessions a failed window's asker was admitted on: they hold
// a slot of an entry that no longer names them, or by an address that is
// no longer stored.
void drop_taken_back(qz_net_svr_t* rec) {
    std::vector<SlotHolder> gone;
    {
        std::lock_guard<std::mutex> g(s_windowMtx);
        gone.swap(s_window.drop);
    }
    for (const SlotHolder& d : gone)
        for (int i = 0; i < QZ_SYSMNG_RX_MAX; i++) {
            const SlotHolder s = holder(rec, i);
            if (s.h != d.h || s.id != d.id) continue;
            QZ_LOG(kLog, QZ_LOG_WARN, "rx:%d(id:%s) paired in a failed window: its session is closed", i,
                   d.id.c_str());
            release_stale(rec, i);
        }
}

// What the login check found beside the entry.
struct LoginCheck {
    bool notPaired = false;  // refused: the receiver is not paired with this transmitter
    QZ_U32 window = 0;       // the window it asked to pair in (0: it did not ask)
    bool repeat = false;     // that window's asker asking again
};

int check_login(qz_net_svr_t* pstNetSvr, const qz_netcomm_logininfo_t* pstReq, bool full, LoginCheck* chk);

int process_login(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle, const qz_netcomm_logininfo_t* pstReq,
                  LoginCheck* chk) {
    if (pstNetSvr == nullptr || pHandle == nullptr || pstReq == nullptr) return -1;
    const std::string id = text(pstReq->au8DevMac);
    const std::string ip = text(pstReq->au8DevIp);
    // The media engine sends to this address: only a plain IPv4 address of
    // the session's peer is taken.
    if (!valid_ip(ip)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad rx ip:%s", ip.c_str());
        return -1;
    }
    // The stale slot of a receiver logging in again counts as free, and so
    // does the slot of the session the login comes on: a linked receiver
    // that sends its login again is not refused for a full list (and then
    // closed as never logged in).
    const int stale = stale_slot(pstNetSvr, pHandle, id);
    const int own = qz_sysmngnet_connected_idx(pstNetSvr, pHandle);
    const bool full = qz_sysmngnet_unconnected_idx(pstNetSvr) < 0 && stale < 0 && own < 0;
    // Checked with a full list too: a receiver asking to pair then still
    // counts in the pairing window (nothing is written for it).
    const int idx = check_login(pstNetSvr, pstReq, full, chk);
    drop_taken_back(pstNetSvr);
    if (idx < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "login failure!!!");
        return -1;
    }
    if (full) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "connetc list is full!!!");
        return -1;
    }
    const SlotHolder cur = holder(pstNetSvr, idx);
    if (cur.h == pHandle) return idx;  // the same session logged in again: nothing changes
    if (cur.h != nullptr && cur.id != id) {
        // Never on top of another connected receiver.
        QZ_LOG(kLog, QZ_LOG_ERROR, "slot %d is held by rx %s", idx, cur.id.c_str());
        return -1;
    }
    // Anyone on the unit's network can name a receiver's id: a live session
    // gives its place only to the receiver at the address a clean pairing
    // stored for it, and only when it came from another one. So a host that
    // named the id of a receiver away (restarting) holds its place until
    // the receiver is back, and a login from any other address never pushes
    // a live receiver off its slot (and takes its stream): that takes the
    // receiver's address. An entry without a stored address is first come,
    // first served.
    const std::string home = home_ip(id);
    for (int i = 0; i < QZ_SYSMNG_RX_MAX; i++) {
        const SlotHolder s = holder(pstNetSvr, i);
        if (s.h == nullptr || s.h == pHandle || s.id != id || !qz_tx_session_live(s.h)) continue;
        if (!home.empty() && ip == home && s.ip != home) {
            QZ_LOG(kLog, QZ_LOG_WARN, "rx %s is back at %s: the session from %s gives way", id.c_str(), ip.c_str(),
                   s.ip.c_str());
            continue;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "rx %s is linked on a live session, login from %s refused", id.c_str(), ip.c_str());
        return -1;
    }
    if (stale >= 0) release_stale(pstNetSvr, stale);
    if (cur.h != nullptr && stale != idx) release_stale(pstNetSvr, idx);
    // This session may still hold another slot (the relation changed).
    char old[32] = {0};
    if (own >= 0 && qz_sysmngnet_del_connect(pstNetSvr, pHandle, old) >= 0) del_udpsession(qz_wifi_text(old));

    if (qz_sysmngnet_add_connect(pstNetSvr, pHandle, idx, ip.c_str(), id.c_str()) != idx) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[%p]--- start transmit video to rx:%d(id:%s ip:%s)", static_cast<void*>(pHandle), idx,
           id.c_str(), ip.c_str());
    if (qz_sysmngipc_engine_udp(ip.c_str(), 1, 1) < 0) {
        // Refused logins hold no slot: the slot would otherwise count a
        // receiver the media engine does not serve.
        QZ_LOG(kLog, QZ_LOG_ERROR, "---qz_ipc_set_video_status");
        qz_sysmngnet_del_connect(pstNetSvr, pHandle, old);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "login successed!!!");
    return idx;
}

// The login check; with a full slot list nothing is written.
int check_login(qz_net_svr_t* pstNetSvr, const qz_netcomm_logininfo_t* pstReq, bool full, LoginCheck* chk) {
    if (pstNetSvr == nullptr || pstReq == nullptr) return -1;
    EditLock edit(qz_param_edit_lock());
    qz_param_connected_relation_t rel{};
    qz_param_factory_info_t fac{};
    if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CONNECT_RELATION_PARAM_INFO error ");
        return -1;
    }
    if (!get_group(EM_FACTORY_DEV_PARAM_INFO, &fac)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_FACTORY_DEV_PARAM_INFO error ");
        return -1;
    }
    const std::string id = text(pstReq->au8DevMac);
    // The placeholder marks free entries: a receiver naming it (or nothing)
    // would be taken for a paired one.
    if (free_id(id)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad rx id:%s", id.c_str());
        chk->notPaired = true;
        return -1;
    }
    const bool pairing = pair_status() == PAIR_STATUS_ING;
    if (!pairing && text(pstReq->au8RelMac) != text(fac.szDevId)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "the dev_id is not match");
        chk->notPaired = true;
        return -1;
    }
    const int n = entries(rel);
    int known = -1;
    for (int i = 0; i < n && known < 0; i++)
        if (text(rel.stConnectInfo[i].szDevId) == id) known = i;

    // Only a receiver whose pairing key was pressed asks to pair: one that
    // takes itself for paired (its pairing was taken back) logs in on its
    // own and would otherwise ask in every window. A login that does not
    // ask writes nothing.
    if (!pairing || pstReq->u32RxPairStatus != PAIR_STATUS_ING) {
        if (known >= 0) return known;
        QZ_LOG(kLog, QZ_LOG_ERROR, pairing ? "this rx is not paired, can not login (it does not ask to pair)"
                                           : "this rx is not paired, can not login");
        chk->notPaired = true;
        return -1;
    }
    // A pairing window is clean when one receiver at one address asked in
    // it: the same id from a second address, or a second id, is anyone on
    // the network asking beside the user's receiver. The window then fails,
    // and what it stored is taken back. The asker's id and address are
    // stored at once (a known receiver's address is rewritten), but the
    // address takes no place back before the window has ended clean.
    const std::string ip = text(pstReq->au8DevIp);
    const QZ_U32 window = qz_pair_window();
    std::lock_guard<std::mutex> wg(s_windowMtx);
    PairWindow& w = window_locked(window, rel);
    chk->window = window;
    if (w.failed) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pairing failed, rx %s not paired", id.c_str());
        return -1;
    }
    if (w.asker) {
        if (w.asker->id == id && w.asker->ip == ip && known >= 0) {
            chk->repeat = true;
            return known;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "rx %s at %s asks to pair beside rx %s at %s: the pairing fails, nothing of it is stored",
               id.c_str(), ip.c_str(), w.asker->id.c_str(), w.asker->ip.c_str());
        if (fail_window_locked(w, &rel) && !set_group(EM_CONNECT_RELATION_PARAM_INFO, rel))
            QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CONNECT_RELATION_PARAM_INFO error ");
        return -1;
    }
    w.asker = PairWindow::Asker{id, ip};
    if (full) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "connetc list is full!!!");
        return -1;
    }
    int pick = known;
    bool freeEntry = false;
    for (int i = 0; i < n && pick < 0; i++)
        if (free_id(text(rel.stConnectInfo[i].szDevId))) {
            pick = i;
            freeEntry = true;
        }
    for (int i = 0; i < n && pick < 0; i++) {
        const std::string entry = text(rel.stConnectInfo[i].szDevId);
        if (entry != holder(pstNetSvr, 0).id && entry != holder(pstNetSvr, 1).id) pick = i;
    }
    if (pick < 0) {
        // Every entry belongs to a connected receiver: taking one would
        // hand a new receiver the slot of a linked one.
        QZ_LOG(kLog, QZ_LOG_ERROR, "no free pairing entry for rx %s", id.c_str());
        return -1;
    }
    if (!qz_pair_claim(window)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pairing over, rx %s not paired", id.c_str());
        return -1;
    }
    w.written.push_back({pick, rel.stConnectInfo[pick]});
    if (freeEntry) rel.nConnectCount++;
    qz_wifi_set_text(rel.stConnectInfo[pick].szDevId, id);
    qz_wifi_set_text(rel.stConnectInfo[pick].szIpAddr, ip);
    if (!set_group(EM_CONNECT_RELATION_PARAM_INFO, rel)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CONNECT_RELATION_PARAM_INFO error ");
        return -1;
    }
    return pick;
}

}  // namespace

int qz_sysmngnet_login(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_logininfo_t) || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    auto* info = static_cast<qz_netcomm_logininfo_t*>(pData);
    qz_netcomm_logininfo_t req;
    memcpy(&req, info, sizeof(req));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "rx_ip:%s rx_id:%s", text(req.au8DevIp).c_str(), text(req.au8DevMac).c_str());

    const QZ_U32 window = qz_pair_window();
    LoginCheck chk;
    const int slot = process_login(pstNetSvr, pHandle, &req, &chk);
    if (slot < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "login failure!!!!");
    const int txPair = pair_status();
    memset(info, 0, sizeof(*info));
    if (slot < 0) {
        info->u8Suc = chk.notPaired ? QZ_NETCOMM_LOGIN_NOT_PAIRED : QZ_NETCOMM_LOGIN_REFUSED;
        QZ_LOG(kLog, QZ_LOG_ERROR, "failure!!!");
        // A receiver asking to pair that is refused fails the window, and
        // what the window stored is taken back; not so the window's one
        // asker asking again (beside its own session, which still lives).
        if (req.u32RxPairStatus == PAIR_STATUS_ING && !chk.repeat) {
            fail_window(window);
            drop_taken_back(pstNetSvr);
            if (txPair == PAIR_STATUS_ING) qz_set_pair_status(PAIR_STATUS_FAIL);
        }
        // Both receivers of a failed window leave: this one once its reply
        // is out.
        if (window_failed(window)) qz_tx_drop_session(pHandle);
    } else {
        // A receiver paired in this window does not end it: the window runs
        // its time, so that a second one asking makes it fail (and ends as
        // a success at its limit otherwise).
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_CONNECT_RELATION_PARAM_INFO TX pairstatue:%d, RX pairstatue: %d", txPair,
               static_cast<int>(req.u32RxPairStatus));
        if (chk.window != 0) {
            // Its session is closed again should its window fail.
            std::lock_guard<std::mutex> g(s_windowMtx);
            if (s_window.window == chk.window && !s_window.failed)
                s_window.admitted.push_back({pHandle, text(req.au8DevMac), text(req.au8DevIp)});
        }
        fill_reply(pstNetSvr, info, slot);
        qz_sysmngnet_change_scenemode(pstNetSvr);
    }
    qz_sysmngnet_phoneapp_invalid(pstNetSvr);
    return 0;
}

int qz_sysmngnet_process_login(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle,
                               const qz_netcomm_logininfo_t* pstReq) {
    LoginCheck chk;
    return process_login(pstNetSvr, pHandle, pstReq, &chk);
}

int qz_sysmngnet_check_logininfo(qz_net_svr_t* pstNetSvr, const qz_netcomm_logininfo_t* pstReq) {
    LoginCheck chk;
    return check_login(pstNetSvr, pstReq, false, &chk);
}

int qz_sysmngnet_change_scenemode(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    pstNetSvr->stSwitchVideoInfo = qz_switch_videoinfo_t{};
    EditLock edit(qz_param_edit_lock());
    qz_param_debug_info_t dbg{};
    if (!get_group(EM_DEBUG_PARAM_INFO, &dbg)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_DEBUG_PARAM_INFO");
        dbg = qz_param_debug_info_t{};
    }
    if (dbg.nLostFrameMode != 1 || qz_sysmngnet_get_rx_conncount() != 2) return 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "too many rx connect, change code bitrate!!!");
    qz_switch_videoinfo_t& sw = pstNetSvr->stSwitchVideoInfo;
    sw.nLostFrameMode = 2;
    sw.stVideoInfo.u8BitRate = 1;
    if (qz_sysmngipc_switch_videoinfo(&sw, sizeof(sw)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---qz_sysmngipc_switch_videoinfo");
        return -1;
    }
    qz_param_avcodec_info_t codec{};
    if (!get_group(EM_AVCODEC_INFO, &codec)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_AVCODEC_INFO");
        return -1;
    }
    codec.astVideoParam[0].nBitRate = 8000;
    if (!set_group(EM_AVCODEC_INFO, codec)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_AVCODEC_INFO");
        return -1;
    }
    dbg.nLostFrameMode = 2;
    if (!set_group(EM_DEBUG_PARAM_INFO, dbg)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_DEBUG_PARAM_INFO");
        return -1;
    }
    return 0;
}

int qz_sysmngnet_engine_report(qz_net_svr_t* pstNetSvr, QZ_U64 u64NowMs) {
    const QZ_U64 last = s_u64LastReportMs.exchange(u64NowMs);
    // A clock that went back is no pause.
    if (pstNetSvr == nullptr || last == 0 || u64NowMs <= last || u64NowMs - last < kEnginePauseMs) return 0;
    const std::string why = "back after " + std::to_string(u64NowMs - last) + " ms";
    return hand_to_engine(pstNetSvr, why.c_str());
}

int qz_sysmngnet_engine_new(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return 0;
    // Its first report must not count the restart's pause a second time.
    s_u64LastReportMs = 0;
    return hand_to_engine(pstNetSvr, "restarted");
}

int qz_sysmngnet_logout(qz_net_session_t* pHandle, void*, QZ_U32, qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    const int idx = qz_sysmngnet_connected_idx(pstNetSvr, pHandle);
    const std::string id = idx >= 0 ? holder(pstNetSvr, idx).id : std::string();
    char ip[32] = {0};
    if (idx < 0 || qz_sysmngnet_del_connect(pstNetSvr, pHandle, ip) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_del_connect failure");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[%p]--- stop transmit video to rx:%d(id:%s ip:%s)", static_cast<void*>(pHandle), idx,
           id.c_str(), ip);
    return del_udpsession(qz_wifi_text(ip));
}

int qz_sysmngnet_keepalive(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_keepalive_info_t) || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    auto* ka = static_cast<qz_netcomm_keepalive_info_t*>(pData);
    bool found = false;
    {
        std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
        qz_conn_status_t& t = pstNetSvr->tx_mng;
        for (int i = 0; i < QZ_SYSMNG_RX_MAX && pHandle != nullptr; i++)
            if (t.rx_handle[i] == pHandle) {
                t.wifiSignal[i] = ka->stQosInfo.s32WifiSignal;
                found = true;
            }
    }
    if (!found) QZ_LOG(kLog, QZ_LOG_ERROR, "---qz_get_connected_rx_index error");
    qz_sysmngnet_get_hdmistatus(&ka->u32HdmiStatus);
    qz_param_wireless_net_t work{};
    if (get_group(EM_WIRELESS_WORK_PARAM_INFO, &work))
        ka->u32Channel = static_cast<QZ_U32>(work.nWifiChannel);
    else
        QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_WIRELESS_WORK_PARAM_INFO");
    qz_param_debug_info_t dbg{};
    if (get_group(EM_DEBUG_PARAM_INFO, &dbg))
        ka->u32SceneMode = static_cast<QZ_U32>(dbg.nLostFrameMode);
    else
        QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_DEBUG_PARAM_INFO");
    QZ_U32 mcs = 0;
    if (netcfg(EM_NETCFG_GET_MCS, &mcs, sizeof(mcs)) == 0) ka->u32Mcs = mcs;
    qz_sysmngnet_get_videomode(&ka->u32VideoMode);
    qz_sysmngnet_get_channellist(&ka->stChnlList, sizeof(ka->stChnlList));
    return 0;
}

int qz_sysmngnet_set_default_language(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < 4) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    QZ_U32 lang;
    memcpy(&lang, pData, sizeof(lang));
    EditLock edit(qz_param_edit_lock());
    qz_param_userinfo_t user{};
    if (!get_group(EM_USER_PARAM_INFO, &user)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_USER_PARAM_INFO get error");
        return -1;
    }
    if (user.nDefLanguage == static_cast<QZ_S32>(lang)) return 0;
    user.nDefLanguage = static_cast<QZ_S32>(lang);
    if (!set_group(EM_USER_PARAM_INFO, user)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_USER_PARAM_INFO set error");
        return -1;
    }
    return 0;
}

int qz_sysmngnet_set_pairstatus(void) {
    int status = 0;
    if (qz_get_pair_status(&status) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_get_pair_status error");
        return -1;
    }
    // Anyone who logged in can send it: a window that a receiver paired in
    // runs its time to see a second one ask, and ends as a success then.
    if (status == PAIR_STATUS_ING) QZ_LOG(kLog, QZ_LOG_DEBUG, "pair acknowledge: the pairing runs its time");
    return 0;
}

int qz_sysmngnet_get_wifiinfo(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_apssid_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    auto* ap = static_cast<qz_netcomm_apssid_t*>(pData);
    memset(ap, 0, sizeof(*ap));
    qz_param_ssidinfo_t ssid{};
    if (!get_group(EM_SSID_PARAM_INFO, &ssid)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_SSID_PARAM_INFO error ");
        return -1;
    }
    qz_wifi_set_text(ap->au8Ssid, text(ssid.szSSID));
    qz_wifi_set_text(ap->au8Passwd, text(ssid.szPassword));
    explicit_bzero(&ssid, sizeof(ssid));
    return 0;
}

int qz_sysmngnet_get_connectinfo(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < sizeof(qz_param_connected_relation_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    qz_param_connected_relation_t rel{};
    if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CONNECT_RELATION_PARAM_INFO error ");
        return -1;
    }
    qz_param_connected_relation_t out{};
    out.nConnectMode = rel.nConnectMode;
    out.nMaxConnectCount = rel.nMaxConnectCount;
    out.nConnectCount = rel.nConnectCount;
    for (int i = 0; i < QZ_PARAM_CONNECT_PEERS; i++) {
        const qz_param_connectinfo_t& e = rel.stConnectInfo[i];
        out.stConnectInfo[i].nPort = e.nPort;
        qz_wifi_set_text(out.stConnectInfo[i].szDevModel, text(e.szDevModel));
        qz_wifi_set_text(out.stConnectInfo[i].szDevId, text(e.szDevId));
        qz_wifi_set_text(out.stConnectInfo[i].szIpAddr, text(e.szIpAddr));
    }
    memcpy(pData, &out, sizeof(out));
    return 0;
}

int qz_sysmngnet_send_macinfo_to_wifi(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < sizeof(set_ap_mac_info_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    if (netcfg(EM_NETCFG_SEND_RXMAC_INFO, pData, sizeof(set_ap_mac_info_t)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SEND_RXMAC_INFO error");
        return -1;
    }
    return 0;
}

#endif  // QZ_BUILD_TX

int qz_sysmngnet_set_channel(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < 4) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    QZ_U32 ch;
    memcpy(&ch, pData, sizeof(ch));
    qz_param_chnlinfo_t list{};
    if (!get_group(EM_CHANNEL_PARAM_INFO, &list)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CHANNEL_PARAM_INFO get error");
        return -1;
    }
    const int n = std::clamp(list.nChannelNum, 0, 24);
    for (int i = 0; i < n; i++) {
        if (list.anChannellist[i] != static_cast<QZ_S32>(ch)) {
#if QZ_BUILD_RX
            QZ_LOG(kLog, QZ_LOG_DEBUG, "set wifnIndex channel failure:%d", list.anChannellist[i]);
#endif
            continue;
        }
        const int rc = netcfg(EM_NETCFG_SET_WIFI_CHNL, &ch, sizeof(ch));
        if (rc < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_CHNL error");
#if QZ_BUILD_RX
        else
            QZ_LOG(kLog, QZ_LOG_DEBUG, "set wifnIndex channel successed:%d", static_cast<int>(ch));
#endif
        return rc;
    }
    return 0;
}

namespace {

// The seven characters behind "ZEZ_" are the unit's serial number only in
// that form: any other network name must leave the factory serial alone.
bool serial_ssid(const std::string& ssid) {
    if (ssid.size() < 11 || ssid.compare(0, 4, "ZEZ_") != 0) return false;
    return std::all_of(ssid.begin() + 4, ssid.begin() + 11, [](char c) { return isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

int qz_sysmngnet_set_apssid(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_apssid_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const auto* ap = static_cast<const qz_netcomm_apssid_t*>(pData);
    const std::string ssid = text(ap->au8Ssid);
    // The name reaches the radio's configuration.
    if (!qz_wifi_ssid_valid(ssid)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error: bad ssid");
        return -1;
    }
    {
        EditLock edit(qz_param_edit_lock());
        qz_param_ssidinfo_t rec{};
        if (!get_group(EM_SSID_PARAM_INFO, &rec)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "EM_SSID_PARAM_INFO error ");
            return -1;
        }
        qz_wifi_set_text(rec.szSSID, ssid);
        const bool ok = set_group(EM_SSID_PARAM_INFO, rec);
        explicit_bzero(&rec, sizeof(rec));
        if (!ok) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "EM_SSID_PARAM_INFO error ");
            return -1;
        }
        if (serial_ssid(ssid)) {
            qz_param_factory_info_t fac{};
            if (!get_group(EM_FACTORY_DEV_PARAM_INFO, &fac)) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "EM_FACTORY_DEV_PARAM_INFO error ");
                return -1;
            }
            memcpy(fac.szSn, ssid.data() + 4, 7);
            if (!set_group(EM_FACTORY_DEV_PARAM_INFO, fac)) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "EM_FACTORY_DEV_PARAM_INFO error ");
                return -1;
            }
        }
    }
    char name[32] = {0};
    memcpy(name, ssid.data(), ssid.size());
    if (netcfg(EM_NETCFG_SET_WIFI_SSID, name, sizeof(name)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_SSID error ");
        return -1;
    }
    return 0;
}

int qz_sysmngnet_set_appasswd(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < 32) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    char pwd[32] = {0};
    std::string given = qz_wifi_text(pData, 32);
    const bool valid = qz_wifi_password_valid(given);
    memcpy(pwd, given.data(), valid ? given.size() : 0);
    explicit_bzero(given.data(), given.size());
    if (!valid) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error: bad password");
        return -1;
    }
    int rc = 0;
    {
        EditLock edit(qz_param_edit_lock());
        qz_param_ssidinfo_t rec{};
        if (!get_group(EM_SSID_PARAM_INFO, &rec)) {
            rc = -1;
        } else {
            memcpy(rec.szPassword, pwd, sizeof(rec.szPassword));
            if (!set_group(EM_SSID_PARAM_INFO, rec)) rc = -1;
        }
        explicit_bzero(&rec, sizeof(rec));
    }
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_SSID_PARAM_INFO error ");
    } else if (netcfg(EM_NETCFG_SET_WIFI_PASSWD, pwd, sizeof(pwd)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_PASSWD error ");
        rc = -1;
    }
    explicit_bzero(pwd, sizeof(pwd));
    return rc;
}

int qz_sysmngnet_get_channellist(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < sizeof(qz_netcomm_channellist_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    return qz_netcfg_get_channellist(pData, u32Len);
}
