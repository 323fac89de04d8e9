/*
 * Runs the receiver's end of the link to its transmitter. A login reply passes through
 * qz_sysmngnet_login to login_success, which records the session, completes a running pairing,
 * stores the network name and has the engine start reception; keepalives then keep mode, channel
 * and panel in step until logout undoes the link. The link itself lives in the record's rx_mng,
 * and its session handle is used only under s_txLinkLock, taken before the table lock. Settings
 * from the transmitter are checked, written to the parameter store under qz_param_edit_lock, and
 * handed on to the radio, front panel or media engine.
 */
#include "sysmanager/net/sysmng_net_rx.h"

#if QZ_BUILD_RX

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "param/qz_param.h"
#include "sys/input/qz_input_mode.h"
#include "sys/netcfg/qz_netcfg.h"
#include "sys/netcomm/netcomm_rx.h"
#include "sys/pair/qz_pair.h"
#include "sysmanager/gui/sysmng_gui.h"
#include "sysmanager/ipc/sysmng_engine.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#include "sysmanager/uart/sysmng_uart_rx_notice.h"
#include "util/log/qz_log.h"
#include "util/vxr/qz_vxr_wifi.h"

namespace {

const char* const kLog = "sys.sysmng_net";

using EditLock = std::lock_guard<std::recursive_mutex>;

// The link mutex: tx_handle is set, used for a write and cleared only
// under it. Taken before the table lock; never held across a wait.
std::mutex s_txLinkLock;

// The front panel was told that this receiver is not paired (the
// transmitter refused it as such) since its last accepted login or
// pairing: told once, not at every refused login.
std::atomic<bool> s_bNotPairedShown{false};

// Nothing ties type to T, so the caller must name the record that belongs to the group. On failure
// the text in what is logged, and callers that go on regardless rely on having zeroed rec first.
template <class T>
bool get_group(QZ_PARAM_CMDTYPE_T type, T* rec, const char* what) {
    int len = 0;
    if (qz_param_get(type, rec, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", what);
        return false;
    }
    return true;
}

// Writes the whole record, so a caller that changes a few fields must hold qz_param_edit_lock()
// from its get_group through to this call. Otherwise an edit made by another thread in between
// would be overwritten with old values.
template <class T>
bool set_group(QZ_PARAM_CMDTYPE_T type, const T& rec, const char* what) {
    if (qz_param_set(type, &rec, sizeof(rec)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", what);
        return false;
    }
    return true;
}

// The length is taken by value so that call sites can pass sizeof directly; a length written back
// by qz_netcfg_ctrl ends in this copy and is dropped.
int netcfg(QZ_S32 type, void* data, QZ_U32 len) { return qz_netcfg_ctrl(type, data, &len); }

// Must pass before data is cast to a record of need bytes. A longer buffer is accepted and its
// tail ignored.
bool has(const void* data, QZ_U32 len, QZ_U32 need) {
    if (data == nullptr || len < need) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return false;
    }
    return true;
}

// The result of the query is not looked at: PAIR_STATUS_OFF stands if it writes nothing, so
// callers then act as if no pairing runs.
int pair_status() {
    int status = PAIR_STATUS_OFF;
    qz_get_pair_status(&status);
    return status;
}

// Walks the whole array rather than the first u32NetNum entries, so an unused row must have a null
// ps8ProtName. Returns null when no row is named "rx", which callers have to check.
qz_netinfo_t* rx_row(qz_net_svr_t* rec) {
    for (QZ_U32 i = 0; i < QZ_SYSMNG_NETINFO_MAX; i++) {
        qz_netinfo_t* r = &rec->astNetInfo[i];
        if (r->ps8ProtName != nullptr && strcmp(r->ps8ProtName, "rx") == 0) return r;
    }
    return nullptr;
}

// The SSID a login reply names: its own, or "ZEZ_" and the serial number
// when it is 10 characters or shorter.
std::string reply_ssid(const qz_netcomm_logininfo_t& r) {
    // With serial "AB12", an SSID of 10 characters is replaced by "ZEZ_AB12" while one of 11 is
    // kept. store_reply_ssid applies the same limit to the name it finds in the store.
    const std::string ssid = qz_wifi_text(r.stApInfo.au8Ssid);
    return ssid.size() <= 10 ? "ZEZ_" + qz_wifi_text(r.au8TxSn) : ssid;
}

// What a login reply would store: it becomes the radio's SSID and
// password and the unit's own serial number.
bool reply_texts_ok(const qz_netcomm_logininfo_t& r) {
    const std::string sn = qz_wifi_text(r.au8TxSn);
    std::string pwd = qz_wifi_text(r.stApInfo.au8Passwd);
    // The name built from the serial is checked even when the reply's own SSID is long enough to
    // be used, because save_pairinformation stores the serial as this unit's own.
    const bool ok = !sn.empty() && qz_wifi_ssid_valid("ZEZ_" + sn) && qz_wifi_ssid_valid(reply_ssid(r)) &&
                    qz_wifi_password_valid(pwd);
    // explicit_bzero, because a plain memset on a string about to be destroyed may be dropped by
    // the optimizer and leave the password in memory.
    explicit_bzero(pwd.data(), pwd.size());
    return ok;
}

// Only whether the mode can be translated matters; the translated input info is thrown away.
bool known_mode(QZ_U32 mode) {
    qz_inputinfo_t info{};
    return qz_input_vimode2viinfo(mode, &info) == 0;
}

// Mode, MCS, HDMI status and channel are the transmitter's figures from the keepalive, while the
// signal level is this unit's own reading. It starts at -100, which is what the panel gets if the
// query writes nothing.
void set_osd_wifiinfo(const qz_netcomm_keepalive_info_t& k) {
    const QZ_S32 mode = static_cast<QZ_S32>(k.u32SceneMode);
    const QZ_S32 mcs = static_cast<QZ_S32>(k.u32Mcs);
    const QZ_S32 hdmi = static_cast<QZ_S32>(k.u32HdmiStatus);
    const QZ_U32 ch = k.u32Channel;
    QZ_S32 signal = -100;
    netcfg(EM_NETCFG_GET_SIGNAL_LEVEL, &signal, sizeof(signal));
    qz_sysmnggui_set_guiinfo(QZ_RX_LOSS_FRAME_MODE, &mode);
    qz_sysmnggui_set_guiinfo(QZ_WIFI_MCS, &mcs);
    qz_sysmnggui_set_guiinfo(QZ_TX_HDMI_STATUS, &hdmi);
    qz_sysmnggui_set_guiinfo(QZ_WIFI_CHANNEL, &ch);
    qz_sysmnggui_set_guiinfo(QZ_WIFI_SIGNAL, &signal);
}

// The radio link's channel follows the transmitter's.
void follow_channel(QZ_S32 channel) {
    // The whole link record is read first and written back with one field changed, so the other
    // link settings survive the channel change.
    qz_netcfg_connect_info_t link{};
    if (netcfg(EM_NETCFG_GET_WIFI_INFO, &link, sizeof(link)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_GET_WIFI_INFO error");
        return;
    }
    // Each keepalive comes through here, so without this return the radio would be configured
    // again every time although nothing changed.
    if (link.s32Channel == channel) return;
    link.s32Channel = channel;
    if (netcfg(EM_NETCFG_SET_WIFI_INFO, &link, sizeof(link)) < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_INFO error");
}

// The transmitter that answered becomes the paired one: relation, own
// serial number, SSID and password; then pairing has succeeded.
int save_pairinformation(const qz_netcomm_logininfo_t& r) {
    {
        // The lock spans reading and writing the relation and is released before the serial number
        // and the radio are handled.
        EditLock edit(qz_param_edit_lock());
        qz_param_connected_relation_t rel{};
        if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel, "EM_CONNECT_RELATION_PARAM_INFO error ")) return -1;
        rel.nConnectMode = 1;
        // One transmitter at most: the count is set to 1 and entry 0 overwritten, so a new pairing
        // replaces the former one instead of adding to it.
        rel.nMaxConnectCount = 1;
        rel.nConnectCount = 1;
        qz_wifi_set_text(rel.stConnectInfo[0].szDevId, qz_wifi_text(r.au8DevMac));
        if (!set_group(EM_CONNECT_RELATION_PARAM_INFO, rel, "EM_CONNECT_RELATION_PARAM_INFO set error")) return -1;
    }
    QZ_U8 sn[8] = {0};
    qz_wifi_set_text(sn, qz_wifi_text(r.au8TxSn));
    if (qz_param_set_sn(sn, sizeof(sn)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_param_set_sn error");
        return -1;
    }
    // The radio gets the name the login stores (an empty or short one is
    // "ZEZ_" and the serial number), never an empty name.
    qz_netcomm_apssid_t ap = r.stApInfo;
    qz_wifi_set_text(ap.au8Ssid, reply_ssid(r));
    // The result is kept until the local copy, which holds the password, has been wiped; returning
    // at once would skip that on failure.
    const int rc = qz_sysmngnet_set_wifiinfo(&ap, sizeof(ap));
    explicit_bzero(&ap, sizeof(ap));
    if (rc != 0) return -1;
    follow_channel(r.u8Channel);
    // Comes last, so that pairing is reported as successful only after the relation, serial number
    // and Wi-Fi settings were stored.
    qz_set_pair_status(PAIR_STATUS_SUCCESS);
    return 0;
}

// The SSID of the login reply, stored with its password unless the store
// already holds it.
int store_reply_ssid(const qz_netcomm_logininfo_t& r, bool textsOk) {
    // Returns 0 also when textsOk is false: nothing is stored then, but the login goes on with
    // what the unit already has. Only a failed read or write of the store gives -1.
    EditLock edit(qz_param_edit_lock());
    qz_param_ssidinfo_t ssid{};
    if (!get_group(EM_SSID_PARAM_INFO, &ssid, "EM_SSID_PARAM_INFO get error")) return -1;
    const std::string stored = qz_wifi_text(ssid.szSSID);
    const std::string name = reply_ssid(r);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_param_get tx_sn:%s, login tx_sn:%s --- ap_sn: %s", stored.c_str(),
           qz_wifi_text(r.au8TxSn).c_str(), name.c_str());
    bool ok = true;
    // The comparison is by name. After save_pairinformation the store already holds the same name,
    // so one longer than 10 characters is not written twice; a stored name of 10 or fewer is
    // written again even when equal.
    if (textsOk && (stored != name || stored.size() <= 10)) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "---set ssid ap_sn: %s", name.c_str());
        qz_wifi_set_text(ssid.szSSID, name);
        qz_wifi_set_text(ssid.szPassword, qz_wifi_text(r.stApInfo.au8Passwd));
        ok = set_group(EM_SSID_PARAM_INFO, ssid, "EM_SSID_PARAM_INFO get error");
    }
    // The record holds the stored password whether or not it was changed, so it is wiped on both
    // paths.
    explicit_bzero(&ssid, sizeof(ssid));
    return ok ? 0 : -1;
}

// Records the link first, then handles pairing and stored settings, and asks for the stream last.
// A failure after the link was recorded returns -1 with connect_status still 1;
// qz_sysmngnet_logout is what clears it.
int login_success(qz_net_session_t* h, qz_net_svr_t* rec, const qz_netcomm_logininfo_t& r) {
    s_bNotPairedShown = false;
    // Reception is asked from the connection's own address, never from what
    // the reply claims.
    char ip[32] = {0};
    if (qz_net_session_get_dst_ip(h, ip, sizeof(ip)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "no peer address for the transmitter session");
        return -1;
    }
    // The valid slots are 0 and 1. A reply naming slot 3, for example, is logged and stored as 0,
    // so rx_devNum stays within the two slots a transmitter has.
    const int slot = r.u8DevNum <= 1 ? r.u8DevNum : 0;
    if (slot != r.u8DevNum) QZ_LOG(kLog, QZ_LOG_ERROR, "slot %u from the transmitter, taken as 0", r.u8DevNum);
    {
        // Both locks are needed: the link lock keeps a write on the old handle from overlapping
        // the change, and the table lock lets readers such as qz_sysmngnet_get_connstatus see the
        // four fields change together.
        std::lock_guard<std::mutex> link(s_txLinkLock);
        std::lock_guard<std::mutex> table(qz_sysmngnet_table_lock());
        qz_wifi_set_text(rec->rx_mng.tx_ip, ip);
        rec->rx_mng.connect_status = 1;
        rec->rx_mng.rx_devNum = slot;
        rec->rx_mng.tx_handle = h;
    }
    const int pair = pair_status();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_CONNECT_RELATION_PARAM_INFO pairstatue:%d  ", pair);
    qz_param_connected_relation_t rel{};
    if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel, "EM_CONNECT_RELATION_PARAM_INFO error ")) return -1;
    const bool textsOk = reply_texts_ok(r);
    if (!textsOk) QZ_LOG(kLog, QZ_LOG_ERROR, "login reply with a bad SSID, password or serial: not stored");
    // A reply received while pairing is always to be saved. Outside pairing it is saved only while
    // the relation still holds the default device id, that is, when no transmitter has been stored
    // yet.
    bool save = pair == PAIR_STATUS_ING;
    if (!save) {
        // The cast only serves the shared void* signature; the function reads the list and does
        // not change it.
        qz_sysmngnet_renew_scan_channel(const_cast<qz_netcomm_chscan_t*>(r.stScanChlInfo), sizeof(r.stScanChlInfo));
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_CONNECTED_SUCCESS);
        save = qz_wifi_text(rel.stConnectInfo[0].szDevId) == QZ_PARAM_DEF_DEVID;
    }
    // Bad texts end a running pairing as failed, yet the login itself continues: the code below
    // still sets up the link and requests the stream, just without storing the SSID, password or
    // serial.
    if (save && !textsOk && pair == PAIR_STATUS_ING) qz_set_pair_status(PAIR_STATUS_FAIL);
    if (save && textsOk && save_pairinformation(r) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmngnet_save_pairinformation error ");
        return -1;
    }
    if (store_reply_ssid(r, textsOk) != 0) return -1;
    qz_uart_mng_set_loginstatus(1);
    // A copy, because the reply is const and the setter takes a plain void*.
    qz_netcomm_channellist_t list = r.stChnlList;
    qz_sysmngnet_set_channellist(&list, sizeof(list));
    qz_sysmngnet_check_hdmi_status(r.u32HdmiStatus, r.u32ViMode);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "start receive tx's(ip:%s id:%s) stream...", ip, qz_wifi_text(r.au8DevMac).c_str());
    // Through the engine's record: a busy or stopped engine gets it once it
    // reads again, instead of losing it.
    if (qz_sysmngipc_engine_udp(ip, 1, 1) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---qz_ipc_set_video_status");
        return -1;
    }
    // The radio configuration hears of the login only after the engine accepted the stream
    // request; the error returns above leave it untold.
    QZ_U32 one = 1;
    netcfg(EM_NETCFG_SET_RX_LOGINSTATUS, &one, sizeof(one));
    return 0;
}

}  // namespace

// One byte is written, so any non-zero length is enough. The load is atomic because
// qz_netcfg_set_status may store a new value from another thread.
int qz_sysmngnet_get_wifistatus(qz_net_session_t*, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (pData == nullptr || u32Len == 0 || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    *static_cast<QZ_U8*>(pData) = std::atomic_ref<QZ_U8>(pstNetSvr->u8WifiStatus).load();
    return 0;
}

// Without an "rx" row the call still returns 0 and leaves *pData untouched, so the caller should
// preset it.
int qz_sysmngnet_get_reconnect_flag(qz_net_session_t*, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (pData == nullptr || u32Len == 0 || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    if (qz_netinfo_t* row = rx_row(pstNetSvr))
        *static_cast<QZ_U8*>(pData) = std::atomic_ref<QZ_U8>(row->u8ReConnect).load();
    return 0;
}

// Fills in what this receiver says about itself when it logs in: type, address, own device id, the
// id of the transmitter it is paired with, and the pairing state. A failed read of the relation
// does not stop the login; rel starts zeroed for that case.
int qz_sysmngnet_get_loginparam(qz_net_session_t*, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (!has(pData, u32Len, sizeof(qz_netcomm_logininfo_t)) || pstNetSvr == nullptr) return -1;
    auto* info = static_cast<qz_netcomm_logininfo_t*>(pData);
    qz_param_connected_relation_t rel{};
    get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel, "EM_CONNECT_RELATION_PARAM_INFO error ");
    info->u8DevType = QZ_SYSMNG_DEVTYPE;
    char ip[16] = {0};
    netcfg(EM_NETCFG_GET_LOCAL_IP, ip, sizeof(ip));
    qz_wifi_set_text(info->au8DevIp, qz_wifi_text(ip));
    qz_wifi_set_text(info->au8DevMac, qz_wifi_text(pstNetSvr->stDevInfo.devMac));
    qz_wifi_set_text(info->au8RelMac, qz_wifi_text(rel.stConnectInfo[0].szDevId));
    // Read once, so that the state sent to the transmitter and the choice made for the panel below
    // agree even if pairing starts or ends meanwhile.
    const int pair = pair_status();
    info->u32RxPairStatus = static_cast<QZ_U32>(pair);
    if (pair == PAIR_STATUS_OFF)
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_SEARCH_TX);
    else
        s_bNotPairedShown = false;  // the panel shows the running pairing
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_rx_get_login_param END");
    return 0;
}

// Handles the transmitter's answer, accepted or refused. u8Suc is 0 for an accepted login and a
// reason code otherwise; a refusal always returns -1.
int qz_sysmngnet_login(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr) {
    if (pHandle == nullptr || pstNetSvr == nullptr || !has(pData, u32Len, sizeof(qz_netcomm_logininfo_t))) return -1;
    const auto* r = static_cast<const qz_netcomm_logininfo_t*>(pData);
    char ip[32] = {0};
    qz_net_session_get_dst_ip(pHandle, ip, sizeof(ip));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "rx_login num:%02x tx_ip:%s tx_id:%s tx_sn:%s", r->u8DevNum, ip,
           qz_wifi_text(r->au8DevMac).c_str(), qz_wifi_text(r->au8TxSn).c_str());
    if (r->u8Suc == 0) return login_success(pHandle, pstNetSvr, *r) == 0 ? 0 : -1;
    QZ_LOG(kLog, QZ_LOG_ERROR, "login tx fail");
    // A refusal during pairing means the pairing failed, and the not-paired notice below is
    // skipped. In that notice the exchange runs only for the not-paired code, so a refusal for
    // another reason does not use up the single showing.
    if (pair_status() == PAIR_STATUS_ING) {
        qz_set_pair_status(PAIR_STATUS_FAIL);
    } else if (r->u8Suc == QZ_NETCOMM_LOGIN_NOT_PAIRED && !s_bNotPairedShown.exchange(true)) {
        // Its pairing was taken back (or names another transmitter): the
        // panels no longer show the last pairing's success, so the user
        // knows to pair it.
        QZ_LOG(kLog, QZ_LOG_WARN, "the transmitter takes this rx for not paired with it");
        qz_sysmnguart_set_pairstatus(3);
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_PAIR_FAIL);
    }
    qz_uart_mng_set_loginstatus(0);
    return -1;
}

// Undoes login_success: forgets the handle, stops the stream, then resets input, panel and login
// states. Clearing the handle under the link lock waits for a write in progress and keeps later
// ones off this session.
int qz_sysmngnet_logout(qz_net_session_t* pHandle, void*, QZ_U32, qz_net_svr_t* pstNetSvr) {
    if (pHandle == nullptr || pstNetSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    QZ_U8 ip[32] = {0};
    {
        std::lock_guard<std::mutex> link(s_txLinkLock);
        std::lock_guard<std::mutex> table(qz_sysmngnet_table_lock());
        // An empty address means that no login was ever recorded, so there is no stream to stop.
        // This is not an error.
        if (pstNetSvr->rx_mng.tx_ip[0] == '\0') {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "--- NO tx_ip");
            return 0;
        }
        // The address is kept: the next login names it again.
        pstNetSvr->rx_mng.connect_status = 0;
        pstNetSvr->rx_mng.tx_handle = nullptr;
        // The address is copied out so that the engine call below runs with neither lock held.
        memcpy(ip, pstNetSvr->rx_mng.tx_ip, sizeof(ip));
        ip[sizeof(ip) - 1] = 0;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "stop receive tx's(ip:%s) stream...", reinterpret_cast<char*>(ip));
    if (qz_sysmngipc_engine_udp(reinterpret_cast<char*>(ip), 1, 0) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- qz_ipc_set_video_status");
        return -1;
    }
    // Makes the next login count as a change. If the transmitter then reports status 1 with the
    // same video mode as before, 1 differs from the stored 0 and qz_sysmngnet_check_hdmi_status
    // passes the input on again.
    qz_sysmngnet_set_hdmistatus(0);
    // During pairing the input status and the panel are left alone, so the search reminder does
    // not cover the pairing display.
    if (pair_status() != PAIR_STATUS_ING) {
        qz_sysmngipc_set_inputstatus(0);
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_SEARCH_TX);
    }
    qz_uart_mng_set_loginstatus(0);
    QZ_U32 zero = 0;
    netcfg(EM_NETCFG_SET_RX_LOGINSTATUS, &zero, sizeof(zero));
    return 0;
}

// Brings this unit in line with the transmitter's current state. Past the length check the result
// is 0 whatever the single steps return; their failures do not fail the keepalive.
int qz_sysmngnet_keepalive(qz_net_session_t*, void* pData, QZ_U32 u32Len, qz_net_svr_t*) {
    if (!has(pData, u32Len, sizeof(qz_netcomm_keepalive_info_t))) return -1;
    const auto* k = static_cast<const qz_netcomm_keepalive_info_t*>(pData);
    qz_sysmngnet_check_hdmi_status(k->u32HdmiStatus, k->u32VideoMode);
    {
        // The block releases the edit lock before the radio and panel calls. The store is written
        // only if the mode differs, not at every keepalive.
        EditLock edit(qz_param_edit_lock());
        qz_param_debug_info_t dbg{};
        if (get_group(EM_DEBUG_PARAM_INFO, &dbg, "---EM_DEBUG_PARAM_INFO") &&
            dbg.nLostFrameMode != static_cast<QZ_S32>(k->u32SceneMode)) {
            QZ_LOG(kLog, QZ_LOG_WARN, "---EM_DEBUG_PARAM_INFO---mode:%d  mode:%d", dbg.nLostFrameMode,
                   static_cast<int>(k->u32SceneMode));
            dbg.nLostFrameMode = static_cast<QZ_S32>(k->u32SceneMode);
            set_group(EM_DEBUG_PARAM_INFO, dbg, "---EM_DEBUG_PARAM_INFO");
        }
    }
    QZ_U32 mcs = k->u32Mcs;
    netcfg(EM_NETCFG_SET_MCS, &mcs, sizeof(mcs));
    follow_channel(static_cast<QZ_S32>(k->u32Channel));
    set_osd_wifiinfo(*k);
    qz_netcomm_channellist_t list = k->stChnlList;
    qz_sysmngnet_set_channellist(&list, sizeof(list));
    return 0;
}

int qz_sysmngnet_connect_failure(qz_net_session_t*, void*, QZ_U32, qz_net_svr_t*) { return 0; }

// Both the login reply and each keepalive bring the list here. A new list goes to the store first,
// then to the front panel's controller and the radio; if storing fails, neither of them gets it.
int qz_sysmngnet_set_channellist(void* pData, QZ_U32 u32Len) {
    if (!has(pData, u32Len, sizeof(qz_netcomm_channellist_t))) return -1;
    const auto* in = static_cast<const qz_netcomm_channellist_t*>(pData);
    const std::string country = qz_wifi_text(in->au8Country, 3);
    // The list reaches the radio's configuration and the front panel.
    if (!qz_wifi_country_valid(country) || !qz_wifi_chnl_count_valid(in->u32ChannelNum)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error: channel list refused (%u channels)", in->u32ChannelNum);
        return -1;
    }
    // The memcmp below compares the stored record with the received one byte for byte, so the two
    // types must keep the same layout as well as the same size.
    static_assert(sizeof(qz_param_chnlinfo_t) == sizeof(qz_netcomm_channellist_t));
    qz_param_chnlinfo_t stored{};
    qz_netcfg_channel_info_t radio{};
    {
        EditLock edit(qz_param_edit_lock());
        if (!get_group(EM_CHANNEL_PARAM_INFO, &stored, "EM_CHANNEL_PARAM_INFO get error")) return -1;
        // The usual case: an unchanged list ends here, without a store write or a new radio
        // configuration.
        if (memcmp(&stored, in, sizeof(stored)) == 0) return 0;
        // The count bounds the loops over both arrays, so it must have passed
        // qz_wifi_chnl_count_valid above before it is used here.
        const int n = static_cast<int>(in->u32ChannelNum);
        stored.nChannelNum = n;
        radio.channel_num = n;
        for (int i = 0; i < n; i++) {
            stored.anChannellist[i] = static_cast<QZ_S32>(in->au32ChannelList[i]);
            radio.channel_list[i] = static_cast<QZ_S32>(in->au32ChannelList[i]);
        }
        // Clears what a longer former list left behind: with 3 new channels, entries 3 to 23
        // become 0. With a count of 0 the old entries stay in place behind nChannelNum 0.
        if (n > 0)
            for (int i = n; i < 24; i++) stored.anChannellist[i] = 0;
        qz_wifi_set_text(stored.szCountry, country);
        qz_wifi_set_text(radio.country, country);
        if (!set_group(EM_CHANNEL_PARAM_INFO, stored, "EM_CHANNEL_PARAM_INFO set error")) return -1;
    }
    // Both records are local copies, so they can be passed on after the edit lock is released.
    qz_uart_set_mcu_chnList(&stored, sizeof(stored));
    return netcfg(EM_NETCFG_SET_CHANNELLIST, &radio, sizeof(radio));
}

// Stores SSID and password, then gives them to the radio. A refused text or a failed store returns
// -1 before the radio is touched; the results of the two radio calls are not part of the return
// value.
int qz_sysmngnet_set_wifiinfo(void* pData, QZ_U32 u32Len) {
    if (!has(pData, u32Len, sizeof(qz_netcomm_apssid_t))) return -1;
    const auto* ap = static_cast<const qz_netcomm_apssid_t*>(pData);
    const std::string ssid = qz_wifi_text(ap->au8Ssid);
    std::string pwd = qz_wifi_text(ap->au8Passwd);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "set ssid[%s]", ssid.c_str());
    // Only the length is logged, never the password itself.
    QZ_LOG(kLog, QZ_LOG_DEBUG, "set pwd [(%zu characters)]", pwd.size());
    if (!qz_wifi_ssid_valid(ssid) || !qz_wifi_password_valid(pwd)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error: bad ssid or password");
        explicit_bzero(pwd.data(), pwd.size());
        return -1;
    }
    {
        EditLock edit(qz_param_edit_lock());
        qz_param_ssidinfo_t rec{};
        bool ok = get_group(EM_SSID_PARAM_INFO, &rec, "EM_SSID_PARAM_INFO error ");
        if (ok) {
            qz_wifi_set_text(rec.szSSID, ssid);
            qz_wifi_set_text(rec.szPassword, pwd);
            ok = set_group(EM_SSID_PARAM_INFO, rec, "EM_SSID_PARAM_INFO error ");
        }
        explicit_bzero(&rec, sizeof(rec));
        if (!ok) {
            explicit_bzero(pwd.data(), pwd.size());
            return -1;
        }
    }
    // The copies rely on the checks above to keep each text short enough for 32 bytes with its
    // terminator. The length passed counts the terminator: "ZEZ_AB12" has 8 characters and goes
    // out as 9.
    char name[32] = {0};
    memcpy(name, ssid.data(), ssid.size());
    netcfg(EM_NETCFG_SET_WIFI_SSID, name, static_cast<QZ_U32>(ssid.size() + 1));
    char secret[32] = {0};
    memcpy(secret, pwd.data(), pwd.size());
    netcfg(EM_NETCFG_SET_WIFI_PASSWD, secret, static_cast<QZ_U32>(pwd.size() + 1));
    explicit_bzero(secret, sizeof(secret));
    explicit_bzero(pwd.data(), pwd.size());
    return 0;
}

int qz_sysmngnet_set_lostframemode(void* pData, QZ_U32 u32Len) {
    if (!has(pData, u32Len, 4)) return -1;
    // Copied rather than read through a cast pointer, since pData need not be aligned for a 32-bit
    // value.
    QZ_S32 mode;
    memcpy(&mode, pData, sizeof(mode));
    EditLock edit(qz_param_edit_lock());
    qz_param_debug_info_t dbg{};
    if (!get_group(EM_DEBUG_PARAM_INFO, &dbg, "EM_DEBUG_PARAM_INFO error ")) return -1;
    // The store is left alone when the mode is already the stored one.
    if (dbg.nLostFrameMode == mode) return 0;
    dbg.nLostFrameMode = mode;
    return set_group(EM_DEBUG_PARAM_INFO, dbg, "EM_DEBUG_PARAM_INFO error ") ? 0 : -1;
}

// Switches the media engine to new video settings and then stores them. In the stored settings a
// bit rate or coding type of 0 means "keep the present one".
int qz_sysmngnet_set_videoinfo(void* pData, QZ_U32 u32Len) {
    if (!has(pData, u32Len, sizeof(qz_netcomm_videoinfo_t))) return -1;
    const auto* v = static_cast<const qz_netcomm_videoinfo_t*>(pData);
    // Only the two coding types the decoder knows.
    if (v->u8EncType != 0 && v->u8EncType != EM_PARAM_H264 && v->u8EncType != EM_PARAM_H265) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error: coding type %u", v->u8EncType);
        return -1;
    }
    qz_switch_videoinfo_t sw{};
    sw.stVideoInfo = *v;
    {
        std::lock_guard<std::mutex> table(qz_sysmngnet_table_lock());
        qz_sysmngnet_record()->stSwitchVideoInfo = sw;
    }
    // Comes before the store is edited, so settings the engine did not take are not kept for
    // later. The table lock is released by then, as the call must not run under it.
    if (qz_sysmngipc_switch_videoinfo(&sw, sizeof(sw)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---qz_sysmngipc_switch_videoinfo");
        return -1;
    }
    EditLock edit(qz_param_edit_lock());
    qz_param_avcodec_info_t codec{};
    if (!get_group(EM_AVCODEC_INFO, &codec, "param get failure!!!")) return -1;
    // The rate the media engine switched to, not the switch's code.
    if (v->u8BitRate != 0) codec.astVideoParam[0].nBitRate = qz_vxr_switch_bitrate_kbps(v->u8BitRate);
    if (v->u8EncType != 0) codec.astVideoParam[0].emEncType = static_cast<QZ_PARAM_VIDEO_ENCTYPE_T>(v->u8EncType);
    return set_group(EM_AVCODEC_INFO, codec, "param get failure!!!") ? 0 : -1;
}

// Writes exactly 4 bytes through the packing helper, so pData needs no alignment.
int qz_sysmngnet_get_default_language(void* pData, QZ_U32 u32Len) {
    if (!has(pData, u32Len, 4)) return -1;
    qz_param_userinfo_t user{};
    if (!get_group(EM_USER_PARAM_INFO, &user, "EM_USER_PARAM_INFO error ")) return -1;
    qz_vxr_pack_u32(static_cast<QZ_U8*>(pData), static_cast<QZ_U32>(user.nDefLanguage));
    return 0;
}

// On failure pData is left unwritten; the -100 start value never reaches the caller through an
// error return.
int qz_sysmngnet_get_signal(void* pData, QZ_U32 u32Len) {
    if (!has(pData, u32Len, 4)) return -1;
    QZ_S32 level = -100;
    if (netcfg(EM_NETCFG_GET_SIGNAL_LEVEL, &level, sizeof(level)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_GET_SIGNAL_LEVEL error");
        return -1;
    }
    memcpy(pData, &level, sizeof(level));
    return 0;
}

// All 16 bytes must be present because the whole field is copied.
int qz_sysmngnet_change_localip(void* pData, QZ_U32 u32Len) {
    if (!has(pData, u32Len, 16)) return -1;
    char ip[16];
    memcpy(ip, pData, sizeof(ip));
    // The received text may fill the field without a terminator. Dotted IPv4 text has at most 15
    // characters, so the last byte is free for one.
    ip[15] = '\0';
    if (netcfg(EM_NETCFG_CHANGE_LOCALIP, ip, sizeof(ip)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_CHANGE_LOCALIP error");
        return -1;
    }
    return 0;
}

// Keeps the reported status and derives the reconnect flag from it: status 2 sets the flag to 1,
// any other value sets it to 0.
int qz_netcfg_set_status(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const QZ_U8 status = *static_cast<const QZ_U8*>(pData);
    std::atomic_ref<QZ_U8>(qz_sysmngnet_record()->u8WifiStatus).store(status);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[netcfg] status: %d", status);
    return qz_sysmngnet_set_reconnect(status == 2 ? 1 : 0);
}

// Returns 0 also when there is no "rx" row to set. The store is atomic because the flag is read
// without the table lock.
int qz_sysmngnet_set_reconnect(QZ_U8 u8Flag) {
    if (qz_netinfo_t* row = rx_row(qz_sysmngnet_record())) std::atomic_ref<QZ_U8>(row->u8ReConnect).store(u8Flag);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed: %d", u8Flag);
    return 0;
}

// The slot from the last accepted login. Logout does not reset it, so ask
// qz_sysmngnet_get_connstatus whether the link is up.
int qz_sysmngnet_get_deviceidx(void) {
    std::lock_guard<std::mutex> table(qz_sysmngnet_table_lock());
    return qz_sysmngnet_record()->rx_mng.rx_devNum;
}

int qz_sysmngnet_get_connstatus(void) {
    std::lock_guard<std::mutex> table(qz_sysmngnet_table_lock());
    return qz_sysmngnet_record()->rx_mng.connect_status == 1 ? 1 : 0;
}

// Acts on changes only. With 1 and mode 5 stored, a report of 1 and 5 does nothing, while 0 and 5
// switches the input off and stores the 0. An unknown mode counts only while the status is
// non-zero; it returns 0 without storing anything, so the same report is examined again next time.
int qz_sysmngnet_check_hdmi_status(QZ_U32 u32Status, QZ_U32 u32ViMode) {
    QZ_U32 status = 0, mode = 0;
    qz_sysmngnet_get_hdmistatus(&status);
    qz_sysmngnet_get_videomode(&mode);
    if (u32Status != status || u32ViMode != mode) {
        // A mode the media engine has no format for is never passed on.
        if (u32Status != 0 && !known_mode(u32ViMode)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "unknown video mode %u from the transmitter, ignored", u32ViMode);
            return 0;
        }
        QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_set_keep_alive_info :hdmi:%d vimode:%d ", static_cast<int>(u32Status),
               static_cast<int>(u32ViMode));
        if (u32Status != 0) {
            qz_sysmngipc_set_inputinfo(1, u32ViMode);
            qz_sysmnggui_set_status(QZ_OSD_REMINDER_NONE);
        } else {
            qz_sysmngipc_set_inputstatus(0);
        }
        // Stored after the engine was told; these values are what the next report is compared
        // with.
        qz_sysmngnet_set_hdmistatus(u32Status);
        qz_sysmngnet_set_videomode(u32ViMode);
        qz_sysmnguart_set_vimode(static_cast<QZ_U8>(u32ViMode));
    }
    // Outside the change test, so the reminder is set again at every report without a source, for
    // example after another message replaced it.
    if (u32Status == 0) qz_sysmnggui_set_status(QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE);
    return 0;
}

// Merges the transmitter's scan result into this unit's own. The buffer must hold all 24 entries
// even when fewer channels are in use. The channel list is read before the table lock is taken, so
// the lock is not held across the store access.
int qz_sysmngnet_renew_scan_channel(void* pData, QZ_U32 u32Len) {
    if (!has(pData, u32Len, QZ_SYSMNG_SCAN_MAX * sizeof(qz_netcomm_chscan_t))) return -1;
    qz_param_chnlinfo_t list{};
    if (!get_group(EM_CHANNEL_PARAM_INFO, &list, "--- EM_CHANNEL_PARAM_INFO error")) return -1;
    const auto* in = static_cast<const qz_netcomm_chscan_t*>(pData);
    // Limits the stored count to the size of both arrays: a negative count gives 0 and 30 gives
    // 24.
    const int n = std::clamp(list.nChannelNum, 0, QZ_SYSMNG_SCAN_MAX);
    std::lock_guard<std::mutex> table(qz_sysmngnet_table_lock());
    qz_netcomm_chscan_t* stored = qz_sysmngnet_record()->stScanChlInfo;
    for (int i = 0; i < n; i++) {
        // Entries are matched by position, not searched for: index i counts only if both lists
        // name the same non-zero channel there.
        if (in[i].u8Channel == 0 || in[i].u8Channel != stored[i].u8Channel) continue;
        // The lower level wins and brings its u8Bad along. Stored 40 and received 30 gives 30; a
        // received 50 changes nothing.
        if (in[i].u8SignalLevel < stored[i].u8SignalLevel) {
            stored[i].u8SignalLevel = in[i].u8SignalLevel;
            stored[i].u8Bad = in[i].u8Bad;
        }
    }
    return 0;
}

// The link lock is held through the write so that logout cannot clear the handle meanwhile, while
// the table lock covers only the copying of it. Without a connected transmitter nothing is sent
// and the result is 0.
int qz_sysmngnet_rx_set_wifichnl(QZ_U32 u32Chnl) {
    std::lock_guard<std::mutex> link(s_txLinkLock);
    qz_net_session_t* h = nullptr;
    {
        std::lock_guard<std::mutex> table(qz_sysmngnet_table_lock());
        const qz_txconn_status_t& m = qz_sysmngnet_record()->rx_mng;
        if (m.connect_status == 1) h = m.tx_handle;
    }
    return h != nullptr ? qz_netcomm_set_wifichnl(h, u32Chnl) : 0;
}

// Follows the same locking as qz_sysmngnet_rx_set_wifichnl, and also returns 0 without sending
// when no transmitter is connected.
int qz_sysmngnet_rx_set_appasswd(QZ_S8* ps8Passwd, QZ_U32 u32Len) {
    std::lock_guard<std::mutex> link(s_txLinkLock);
    qz_net_session_t* h = nullptr;
    {
        std::lock_guard<std::mutex> table(qz_sysmngnet_table_lock());
        const qz_txconn_status_t& m = qz_sysmngnet_record()->rx_mng;
        if (m.connect_status == 1) h = m.tx_handle;
    }
    return h != nullptr ? qz_netcomm_set_appasswd(h, ps8Passwd, u32Len) : 0;
}

// Holds the lock across both calls so that no outside caller gets in between stop and start.
// Uninit and init take the same lock, which their guards skip on a thread that already holds it.
// Call this from outside the network part: uninit joins the part's own threads. The result is that
// of init.
int qz_sysmngnet_restart(void) {
    // Every outside caller of the network part waits meanwhile.
    qz::sysmng::NetPartExclusive lock;
    qz_sysmngnet_uninit();
    return qz_sysmngnet_init();
}

#endif
