/*
 * Owns the link-state record and brings the unit's network part up and down. Init gathers the
 * endpoint rows of the network-configuration and netcomm modules into the record, opens a server
 * or client per row, then starts the phone part, the network and pairing; uninit takes them down
 * again. The endpoints share one protocol callback, which finds the row behind a session and
 * passes the event to that row's own callback. Init and uninit hold the network-part lock
 * exclusively, the getters and setters at the end hold it shared, and a callback only marks its
 * thread as inside.
 */
#include "sysmanager/net/sysmng_net.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "param/qz_param.h"
#include "sys/netcfg/qz_netcfg.h"
#include "sys/netcomm/phone_frame.h"
#include "sys/pair/qz_pair.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#if QZ_BUILD_TX
#include "sysmanager/net/sysmng_rxslot.h"
#else
#include "sysmanager/net/sysmng_net_rx.h"
#endif
#include "util/log/qz_log.h"
#include "util/net/qz_addr_guard.h"
#include "util/vxr/qz_vxr_wifi.h"

namespace {

const char* const kLog = "sys.sysmng_net";

// The address of this record, and of the rows in it, is handed to the session layer and the
// modules as their user pointer. It must therefore stay in place; a new init replaces its
// contents, not the object.
qz_net_svr_t s_stNetSvr;
// Init takes the network-part lock first and this one second, in reset_record. Code that holds
// this mutex must not then wait for the network-part lock, or the two can deadlock.
std::mutex s_tableLock;
// Guards the life of the network part rather than single fields: exclusive for init and uninit,
// shared for calls that need it to stay as it is meanwhile.
std::shared_mutex s_netPartLock;
// How deep the calling thread is inside the network part: in one of its
// callbacks, or holding its lock.
thread_local int t_netPartDepth = 0;
bool s_bInit = false;  // written under the exclusive lock only
// Rows whose protocol start reached them and whose end has not yet. The
// session layer ends a protocol with a session of no host, so the end
// cannot be routed the way every other event is (see route_protocol_end).
std::atomic<bool> s_abProtoUp[QZ_SYSMNG_NETINFO_MAX];

// Servers and clients alike get this table, so their events arrive at the same function and are
// told apart by the row set as user pointer. The null entry ends the table.
const qz_net_protocol_t s_stSysMngProt[] = {
    {"sysmng_net", qz_sysmngnet_callback, 0},
    {nullptr, nullptr, 0},
};

// Indexed by the event value, so the order must follow the enum. The assertion below checks only
// the count: two swapped names would still build and log the wrong event.
const char* const kEventNames[] = {
    "EM_CALLBACK_PROTOCOL_INIT",
    "EM_CALLBACK_PROTOCOL_DESTROY",
    "EM_CALLBACK_NETSESSION_CREATE",
    "EM_CALLBACK_NETSESSION_DESTROY",
    "EM_CALLBACK_ESTABLISHED",
    "EM_CALLBACK_CLOSED",
    "EM_CALLBACK_RECEIVE",
    "EM_CALLBACK_WRITE",
    "EM_CALLBACK_TIMER",
    "EM_CALLBACK_CLIENT_CONNECTING",
    "EM_CALLBACK_CLIENT_CONNECT",
    "EM_CALLBACK_CLIENT_DISCONNECT",
    "EM_CALLBACK_CLIENT_GET_RECONNECT",
};
static_assert(sizeof(kEventNames) / sizeof(kEventNames[0]) == EM_CALLBACK_NUM, "one name per event");

// The record starts from nothing at every init. The discovery thread has
// been joined by then (uninit, or the unwinding of a failed init).
void reset_record() {
    std::thread& discovery = s_stNetSvr.app_mng.udpThread.udpServerPthread;
    // Assigning over a std::thread that is still joinable ends the process through std::terminate,
    // so the join has to come before the record is replaced. It also comes before s_tableLock is
    // taken, so a thread that needs that lock to finish can still get it.
    if (discovery.joinable()) discovery.join();
    std::lock_guard<std::mutex> g(s_tableLock);
    s_stNetSvr = qz_net_svr_t{};
    // Descriptor 0 is a valid one, so a zeroed record would not read as having no socket; -1 does.
    s_stNetSvr.app_mng.udpThread.fd = -1;
    for (auto& up : s_abProtoUp) up = false;
}

// Rows of a protocol module's table into the record, up to its terminator.
void collect_rows(const qz_netinfo_t* rows, bool onlyFirst) {
    for (const qz_netinfo_t* r = rows; r != nullptr && r->ps8ProtName != nullptr; r++) {
        if (s_stNetSvr.u32NetNum >= QZ_SYSMNG_NETINFO_MAX) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "endpoint %s dropped: %d endpoints at most", r->ps8ProtName,
                   QZ_SYSMNG_NETINFO_MAX);
            return;
        }
        // The row is copied by value, but the strings it points to are not, so the module's names
        // must outlive the record's use of them.
        s_stNetSvr.astNetInfo[s_stNetSvr.u32NetNum++] = *r;
        if (onlyFirst) return;
    }
}

// Index of a row of the record, or -1.
int row_index(const qz_netinfo_t* row) {
    // Gives the position in s_abProtoUp that belongs to a row. A pointer to the third element of
    // astNetInfo gives 2; a row held elsewhere gives -1 and has no up flag.
    const qz_netinfo_t* first = s_stNetSvr.astNetInfo;
    if (row < first || row >= first + QZ_SYSMNG_NETINFO_MAX) return -1;
    return static_cast<int>(row - first);
}

// Every endpoint shares the protocol "sysmng_net", and its end is raised
// once per endpoint on a dummy session: the first one ends every row that
// was started, the later ones find none left. The phone channels free their
// session lists and join the log thread there.
int route_protocol_end(qz_net_session_t* pstSession, QZ_S8* ps8Data, QZ_U32 u32Len) {
    for (int i = 0; i < QZ_SYSMNG_NETINFO_MAX; i++) {
        // Testing and clearing in one step means that two ends arriving together cannot both claim
        // the same row.
        if (!s_abProtoUp[i].exchange(false)) continue;
        qz_netinfo_t* row = &s_stNetSvr.astNetInfo[i];
        if (row->pfnCallBack == nullptr) continue;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "%s:%s", kEventNames[EM_CALLBACK_PROTOCOL_DESTROY], row->ps8ProtName);
        row->pfnCallBack(pstSession, static_cast<QZ_U8>(EM_CALLBACK_PROTOCOL_DESTROY),
                         reinterpret_cast<QZ_U8*>(ps8Data), u32Len, row->pUser);
    }
    return 0;
}

}  // namespace

namespace qz::sysmng {

// Only the outermost guard of a thread locks; a nested one just raises the depth, because a thread
// must not lock a std::shared_mutex it already holds. The depth belongs to the thread, so a guard
// has to be destroyed on the thread that made it.
NetPartShared::NetPartShared() : locked_(t_netPartDepth == 0) {
    if (locked_) s_netPartLock.lock_shared();
    t_netPartDepth++;
}
NetPartShared::~NetPartShared() {
    t_netPartDepth--;
    if (locked_) s_netPartLock.unlock_shared();
}

// Follows the same nesting rule: with a depth above 0 no lock is taken, so the outermost guard
// decides the mode and a shared hold is not turned into an exclusive one.
NetPartExclusive::NetPartExclusive() : locked_(t_netPartDepth == 0) {
    if (locked_) s_netPartLock.lock();
    t_netPartDepth++;
}
NetPartExclusive::~NetPartExclusive() {
    t_netPartDepth--;
    if (locked_) s_netPartLock.unlock();
}

// Takes no lock, only raises the depth, so guards created further down in a callback do not lock
// either. Otherwise a callback could wait for the lock that uninit holds while uninit waits for
// the callback to end.
NetPartInside::NetPartInside() { t_netPartDepth++; }
NetPartInside::~NetPartInside() { t_netPartDepth--; }

}  // namespace qz::sysmng

// Hands out the record without any lock; the caller needs its own guard for the time it uses the
// pointer.
qz_net_svr_t* qz_sysmngnet_record(void) { return &s_stNetSvr; }

std::mutex& qz_sysmngnet_table_lock(void) { return s_tableLock; }

// Fills the device information from the factory and version parameters. Both are read before the
// output is cleared, so a failed read returns -1 and leaves the caller's record untouched.
int qz_sysmngnet_param_init(qz_sysmng_devinfo_t* pstDevInfo) {
    if (pstDevInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    qz_param_factory_info_t fac{};
    qz_param_versioninfo_t ver{};
    int len = 0;
    if (qz_param_get(EM_FACTORY_DEV_PARAM_INFO, &fac, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_FACTORY_DEV_PARAM_INFO error");
        return -1;
    }
    if (qz_param_get(EM_VERSION_PARAM_INFO, &ver, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_VERSION_PARAM_INFO error");
        return -1;
    }
    memset(pstDevInfo, 0, sizeof(*pstDevInfo));
    QZ_S8 id[sizeof(pstDevInfo->devID)];
    // The identifier is built from the serial number and the factory device id; that same device
    // id also becomes devMac below.
    qz_netcomm_build_devid(id, sizeof(id), fac.szSn, sizeof(fac.szSn), fac.szDevId, sizeof(fac.szDevId), 1);
    memcpy(pstDevInfo->devID, id, sizeof(id));
    qz_wifi_set_text(pstDevInfo->devMac, qz_wifi_text(fac.szDevId));
    qz_wifi_set_text(pstDevInfo->version, qz_wifi_text(ver.szDevVersion));
    pstDevInfo->devType = QZ_SYSMNG_DEVTYPE;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---devId:%s version:%s", id, pstDevInfo->version);
    return 0;
}

namespace {

// The figure is set on each server by itself, so the control and the upgrade port each get the
// full phone limit instead of sharing one. Ports not named here pass 0.
int session_cap(QZ_U16 u16Port) {
    switch (u16Port) {
    case QZ_PHONE_CTRL_PORT:
    case QZ_PHONE_UPGRADE_PORT: return QZ_SYSMNG_PHONE_SESSIONS_MAX;
    case QZ_NETCOMM_PEER_PORT: return QZ_SYSMNG_PEER_SESSIONS_MAX;
    default: return 0;
    }
}

// The phone channels serve phones, which are on the unit's network (as
// discovery answers only there): a source outside it is refused at once,
// so it can neither hold a place nor a line of the login guard's table.
bool (*peer_filter(QZ_U16 u16Port))(const char*) {
    return u16Port == QZ_PHONE_CTRL_PORT || u16Port == QZ_PHONE_UPGRADE_PORT ? qz::net::own_network : nullptr;
}

}  // namespace

// Creates the context and one server or client per row, without starting them. A second call with
// a context in place does nothing and returns 0. Only a missing record or context gives -1; an
// endpoint that fails to open is just logged.
int qz_sysmngnet_inter_init(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    if (pstNetSvr->pstNetCtx != nullptr) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already init!!!");
        return 0;
    }
    qz_create_context_info_t ci{QZ_SYSMNG_SERVBUF, pstNetSvr};
    pstNetSvr->pstNetCtx = qz_net_create_context(&ci);
    if (pstNetSvr->pstNetCtx == nullptr) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "qz_net_create_context failure!!!");
        return -1;
    }
    for (QZ_U32 i = 0; i < pstNetSvr->u32NetNum && i < QZ_SYSMNG_NETINFO_MAX; i++) {
        qz_netinfo_t* row = &pstNetSvr->astNetInfo[i];
        // Only the value 1 makes a listener; a row with another value becomes a client.
        if (row->u8Listener == 1) {
            qz_server_info_t si{};
            si.s32Port = row->u16BindPort;
            if (row->ps8FaceName != nullptr) snprintf(si.as8FaceName, sizeof(si.as8FaceName), "%s", row->ps8FaceName);
            si.s32SndBufSize = row->s32SndBuf;
            si.s32RcvBufSize = row->s32RcvBuf;
            si.s32MaxFd = 32;
            si.s32MaxSessions = session_cap(row->u16BindPort);
            si.pfnPeerOk = peer_filter(row->u16BindPort);
            si.pstProtocols = s_stSysMngProt;
            // The callback gets this pointer back from the host and so finds the row, which is why
            // the rows must not move while the context exists.
            si.pUser = row;
            qz_net_host_t* host = qz_net_create_server(pstNetSvr->pstNetCtx, &si);
            QZ_LOG(kLog, QZ_LOG_DEBUG, "server init:%p", static_cast<void*>(host));
            // One endpoint that cannot be opened must not take the others
            // down with it; the unit stays reachable on the rest.
            if (host == nullptr)
                QZ_LOG(kLog, QZ_LOG_ERROR, "server %s on port %u not created!", row->ps8ProtName, row->u16BindPort);
        } else {
            qz_connect_info_t ci2{};
            if (row->ps8FaceName != nullptr)
                snprintf(ci2.as8FaceName, sizeof(ci2.as8FaceName), "%s", row->ps8FaceName);
            // At most 31 characters are taken from the row's address, whatever the size of the
            // target.
            snprintf(ci2.as8Addr, sizeof(ci2.as8Addr), "%.31s", row->as8Addr);
            ci2.u16Port = row->u16DstPort;
            ci2.u16BindPort = row->u16BindPort;
            ci2.u8AuoReconnect = row->u8ReConnect;
            ci2.s32SndBufSize = row->s32SndBuf;
            ci2.s32RcvBufSize = row->s32RcvBuf;
            ci2.pstProtocols = s_stSysMngProt;
            ci2.pUser = row;
            qz_net_client_t* cli = qz_net_create_client(pstNetSvr->pstNetCtx, &ci2);
            QZ_LOG(kLog, QZ_LOG_DEBUG, "client init:%p", static_cast<void*>(cli));
            if (cli == nullptr)
                QZ_LOG(kLog, QZ_LOG_ERROR, "client %s to %s:%u not created!", row->ps8ProtName, ci2.as8Addr,
                       row->u16DstPort);
        }
    }
    return 0;
}

// Without a context there is nothing to start and the result is 0; otherwise the session layer's
// own result is returned.
int qz_sysmngnet_inter_start(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "enter");
    int rc = 0;
    if (pstNetSvr->pstNetCtx != nullptr) rc = qz_net_start(pstNetSvr->pstNetCtx, 0);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed");
    return rc;
}

int qz_sysmngnet_inter_stop(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "enter");
    int rc = 0;
    if (pstNetSvr->pstNetCtx != nullptr) rc = qz_net_stop(pstNetSvr->pstNetCtx);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed");
    return rc;
}

int qz_sysmngnet_inter_uninit(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "enter");
    int rc = 0;
    if (pstNetSvr->pstNetCtx != nullptr) {
        rc = qz_net_destroy_context(pstNetSvr->pstNetCtx);
        // A context still running is not destroyed; keep it reachable.
        if (rc == 0) pstNetSvr->pstNetCtx = nullptr;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed");
    return rc;
}

// Entry point for the events of all endpoints. The row comes from the host for a server session
// and from the client for an outgoing one. An event without a row or handler is dropped with 0,
// except the protocol end, which is shared out over the rows; otherwise the handler's result goes
// back unchanged.
int qz_sysmngnet_callback(qz_net_session_t* pstSession, EM_CALLBACK_EVENT_T emEvent, void* pUserSpace, QZ_S8* ps8Data,
                          QZ_U32 u32Len) {
    (void)pUserSpace;
    qz::sysmng::NetPartInside inside;
    qz_netinfo_t* row = nullptr;
    if (qz_net_host_t* host = qz_net_session_get_host(pstSession))
        row = static_cast<qz_netinfo_t*>(qz_net_get_server_user(host));
    else if (qz_net_client_t* cli = qz_net_session_get_client(pstSession))
        row = static_cast<qz_netinfo_t*>(qz_net_get_client_user(cli));
    const int ev = static_cast<int>(emEvent);
    if (ev == EM_CALLBACK_PROTOCOL_DESTROY && row == nullptr) return route_protocol_end(pstSession, ps8Data, u32Len);
    if (row == nullptr || row->pfnCallBack == nullptr) return 0;
    if (ev == EM_CALLBACK_PROTOCOL_INIT || ev == EM_CALLBACK_PROTOCOL_DESTROY) {
        // The exchange stores true on a start and false on an end and yields the previous state.
        // An end for a row already down stops here, while a repeated start is still passed on. A
        // row outside the record has index -1, so its start passes but its end does not.
        const int idx = row_index(row);
        // A row ends once, however its end arrives.
        const bool wasUp = idx >= 0 && s_abProtoUp[idx].exchange(ev == EM_CALLBACK_PROTOCOL_INIT);
        if (ev == EM_CALLBACK_PROTOCOL_DESTROY && !wasUp) return 0;
    }

    qz_netinfo_peer_t saved{};
    bool restore = false;
    switch (ev) {
        case EM_CALLBACK_RECEIVE:
        case EM_CALLBACK_TIMER:
            break;
        case EM_CALLBACK_CLIENT_CONNECTING:
            QZ_LOG(kLog, QZ_LOG_DEBUG, "%s:%s", kEventNames[ev], row->ps8ProtName);
            qz_netcfg_ctrl(EM_NETCFG_CHECK_USB0_EXIST, nullptr, nullptr);
            // The address and port the session layer connects to are not
            // the endpoint's to change.
            if (ps8Data != nullptr && u32Len == sizeof(qz_netinfo_peer_t)) {
                memcpy(&saved, ps8Data, sizeof(saved));
                restore = true;
            }
            break;
        default:
            // The range check must precede the name lookup below, which would otherwise read past
            // kEventNames. EM_CALLBACK_WRITE is in range and has a name, but is refused here too,
            // so no row handler sees it.
            if (ev < 0 || ev >= EM_CALLBACK_NUM || ev == EM_CALLBACK_WRITE) {
                QZ_LOG(kLog, QZ_LOG_WARN, "unknown event type:%d, %s!", ev, row->ps8ProtName);
                return 0;
            }
            QZ_LOG(kLog, QZ_LOG_DEBUG, "%s:%s", kEventNames[ev], row->ps8ProtName);
            break;
    }
    int rc = row->pfnCallBack(pstSession, static_cast<QZ_U8>(ev), reinterpret_cast<QZ_U8*>(ps8Data), u32Len,
                              row->pUser);
    if (restore) {
        // Only the address and port are put back; whatever else the handler wrote into the buffer
        // stays.
        auto* peer = reinterpret_cast<qz_netinfo_peer_t*>(ps8Data);
        memcpy(peer->s8Addr, saved.s8Addr, sizeof(saved.s8Addr));
        peer->u16Port = saved.u16Port;
    }
    return rc;
}

// Runs under the exclusive lock, so guarded calls from other threads wait until the network part
// is either complete or unwound. Returns 0 if it is already up.
int qz_sysmngnet_init(void) {
    qz::sysmng::NetPartExclusive lock;
    if (s_bInit) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already init!!!");
        return 0;
    }
    qz_net_svr_t* rec = &s_stNetSvr;
    reset_record();
    // The modules come first because their tables supply the rows that qz_sysmngnet_inter_init
    // opens. Of the network-configuration table only the first row is used, of the netcomm table
    // all that fit.
    collect_rows(qz_netcfg_init(qz_netcfg_cb, rec), true);
    collect_rows(qz_netcomm_init(qz_netcomm_cb, rec), false);

    // Each value means that the step before it succeeded. If the phone part fails to start, stage
    // is 7: netcomm and network configuration are stopped and the context is destroyed, but
    // neither the phone part nor the network is stopped.
    int stage = 0;  // steps done, for the unwinding
    do {
        if (qz_sysmngnet_inter_init(rec) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmngnet_inter_init failure!");
            break;
        }
        stage = 4;
        if (qz_netcfg_start() != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_netcfg_start failure!");
            break;
        }
        stage = 5;
        if (qz_netcomm_start() != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_netcomm_start failure!");
            break;
        }
        stage = 6;
        if (qz_sysmngnet_param_init(&rec->stDevInfo) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmngnet_param_init failure!");
            break;
        }
        stage = 7;
        if (qz_sysmngnet_phoneapp_mng_init(rec, &rec->app_mng) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmngnet_phoneapp_mng_init failure!");
            break;
        }
        stage = 8;
        if (qz_sysmngnet_inter_start(rec) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_netmng_start error ");
            break;
        }
        stage = 9;
        if (qz_pair_init(qz_pair_ctrl_cb, nullptr) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_pair_init error ");
            break;
        }
        s_bInit = true;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "successed");
        return 0;
    } while (false);

    // The phone part is tested twice so that the network stop falls between its stop and its
    // uninit, the same order as in qz_sysmngnet_uninit.
    if (stage >= 8) qz_sysmngnet_phoneapp_mng_stop(&rec->app_mng);
    if (stage >= 9) qz_sysmngnet_inter_stop(rec);
    if (stage >= 8) qz_sysmngnet_phoneapp_mng_uninit(&rec->app_mng);
    if (stage >= 6) qz_netcomm_stop();
    if (stage >= 5) qz_netcfg_stop();
    if (stage >= 4) qz_sysmngnet_inter_uninit(rec);
    qz_netcomm_uninit();
    qz_netcfg_uninit();
    return -1;
}

// Counterpart of init, also under the exclusive lock; calling it when nothing is up returns 0. The
// results of the single steps are not looked at, so one that fails does not keep the later ones
// from running.
int qz_sysmngnet_uninit(void) {
    qz::sysmng::NetPartExclusive lock;
    if (!s_bInit) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already uninit!!!");
        return 0;
    }
    qz_net_svr_t* rec = &s_stNetSvr;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "enter");
    // Every thread is told to stop before any is joined: a pairing thread
    // waiting for the module link (WPS) or a discovery wait would otherwise
    // add its own time-out to the stop.
    qz_sysmngnet_phoneapp_mng_stop(&rec->app_mng);
    qz_netcfg_cancel_wait();
    qz_pair_uninit();
    qz_sysmngnet_inter_stop(rec);
    qz_sysmngnet_phoneapp_mng_uninit(&rec->app_mng);
    qz_netcomm_stop();
    qz_netcfg_stop();
    qz_sysmngnet_inter_uninit(rec);
    qz_netcomm_uninit();
    qz_netcfg_uninit();
    s_bInit = false;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed!");
    return 0;
}

// ---- accessors

int qz_sysmngnet_get_hdmistatus(QZ_U32* pu32Status) {
    if (pu32Status == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    // The shared lock keeps init from resetting the record meanwhile, but lets readers and writers
    // in together. That is why the plain field is read and written through an atomic_ref.
    qz::sysmng::NetPartShared lock;
    *pu32Status = std::atomic_ref<QZ_U32>(s_stNetSvr.u32HdmiStatus).load();
    return 0;
}

int qz_sysmngnet_set_hdmistatus(QZ_U32 u32Status) {
    qz::sysmng::NetPartShared lock;
    std::atomic_ref<QZ_U32>(s_stNetSvr.u32HdmiStatus).store(u32Status);
    return 0;
}

int qz_sysmngnet_get_videomode(QZ_U32* pu32Mode) {
    if (pu32Mode == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    qz::sysmng::NetPartShared lock;
    *pu32Mode = std::atomic_ref<QZ_U32>(s_stNetSvr.u32ViMode).load();
    return 0;
}

int qz_sysmngnet_set_videomode(QZ_U32 u32Mode) {
    qz::sysmng::NetPartShared lock;
    std::atomic_ref<QZ_U32>(s_stNetSvr.u32ViMode).store(u32Mode);
    return 0;
}

// On entry *pu32Len is the size of the buffer, on success the length of the text without its
// terminator. On failure the length is left as it was, though the buffer may have been written.
int qz_sysmngnet_get_wifimac(QZ_S8* ps8Mac, QZ_U32* pu32Len) {
    if (ps8Mac == nullptr || pu32Len == nullptr || *pu32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    qz::sysmng::NetPartShared lock;
    const QZ_U32 cap = *pu32Len;
    QZ_U32 len = cap;
    int rc = qz_netcfg_ctrl(EM_NETCFG_GET_WIFI_MAC, ps8Mac, &len);
    // The module MAC comes without a terminator.
    if (rc >= 0 && len < cap) ps8Mac[len] = '\0';
    // The text must leave room for its terminator. With 17 characters a buffer of 18 succeeds and
    // returns 17, while a buffer of 17 fails because len equals cap.
    if (rc < 0 || len == 0 || len >= cap || ps8Mac[0] == '\0') {
        QZ_LOG(kLog, QZ_LOG_WARN, "EM_NETCFG_GET_WIFI_MAC failure");
        return -1;
    }
    *pu32Len = len;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETCFG_GET_WIFI_MAC:%s", ps8Mac);
    return 0;
}

#if QZ_BUILD_TX
int qz_sysmngnet_set_rx_videoinfo(qz_netcomm_videoinfo_t* pstVideoInfo) {
    if (pstVideoInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    qz::sysmng::NetPartShared lock;
    qz_net_session_t* h[QZ_SYSMNG_RX_MAX];
    const int n = qz_sysmngnet_rx_handles(&s_stNetSvr, h);
    // Every connected receiver decodes what the transmitter encodes, not
    // only the one in the first slot.
    int sent = 0;
    for (int i = 0; i < n; i++)
        if (qz_netcomm_set_rx_videoinfo(h[i], pstVideoInfo) == 0) sent++;
    // One receiver that takes the data is enough: with two connected and one refusing, sent is 1
    // and the result 0. With none connected the result is -1.
    return sent > 0 ? 0 : -1;
}

// Sets the name on the own module first and then passes it to the connected receivers. A failure
// on the module is only logged; the receivers are told all the same.
int qz_sysmngnet_set_wifissid(QZ_S8* ps8Ssid, QZ_U32 u32Len) {
    if (ps8Ssid == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    qz::sysmng::NetPartShared lock;
    QZ_U32 len = u32Len;
    if (qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_SSID, ps8Ssid, &len) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_SSID failure");
    // The guard above stays in place during this pause, so an init or uninit on another thread may
    // have to wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    qz_netcomm_apssid_t ap{};
    // The name need not be terminated within u32Len. It is cut to one byte less than the field,
    // and since ap starts zeroed the last byte stays 0, which the %s in the log line below relies
    // on.
    size_t n = strnlen(ps8Ssid, u32Len);
    if (n > sizeof(ap.au8Ssid) - 1) n = sizeof(ap.au8Ssid) - 1;
    memcpy(ap.au8Ssid, ps8Ssid, n);
    // Nothing clips this copy, so the constant must not be longer than au8Passwd.
    memcpy(ap.au8Passwd, QZ_PARAM_DEF_SSID_PASSWORD, strlen(QZ_PARAM_DEF_SSID_PASSWORD));
    qz_net_session_t* h[QZ_SYSMNG_RX_MAX];
    const int k = qz_sysmngnet_rx_handles(&s_stNetSvr, h);
    for (int i = 0; i < k; i++) qz_netcomm_set_ssidpswd(h[i], &ap);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETCFG_SET_WIFI_SSID:%s", reinterpret_cast<const char*>(ap.au8Ssid));
    return 0;
}
#endif

int qz_sysmngnet_set_wifichnl(QZ_U32 u32Chnl) {
#if QZ_BUILD_RX
    // A receiver asks its transmitter through the peer link.
    qz::sysmng::NetPartShared lock;
    return qz_sysmngnet_rx_set_wifichnl(u32Chnl);
#else
    (void)u32Chnl;
    // The transmitter's module switches channel itself.
    return 0;
#endif
}

// Passes the password on over the peer link: to each connected receiver on a transmitter, through
// the receiver's own call otherwise. The results of the sends are not looked at, so 0 says only
// that the arguments were usable, not that the other side took the password.
int qz_sysmngnet_set_wifiappswd(QZ_S8* ps8Passwd, QZ_U32 u32Len) {
    if (ps8Passwd == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    qz::sysmng::NetPartShared lock;
#if QZ_BUILD_TX
    qz_net_session_t* h[QZ_SYSMNG_RX_MAX];
    const int n = qz_sysmngnet_rx_handles(&s_stNetSvr, h);
    for (int i = 0; i < n; i++) qz_netcomm_set_appasswd(h[i], ps8Passwd, u32Len);
#else
    qz_sysmngnet_rx_set_appasswd(ps8Passwd, u32Len);
#endif
    return 0;
}
