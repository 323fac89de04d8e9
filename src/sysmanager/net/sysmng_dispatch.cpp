/*
 * Takes the control requests that network configuration and netcomm raise, and turns each into a
 * call on the parameter store, the wireless module, the phone-app or peer-link code, the UART
 * display or the media engine. Each callback looks its request type up in its own constant table
 * and runs that row's handler with the session, the data and the network record, so a new request
 * is mostly a new row. Handlers answer through the caller's buffer and a return code. Those that
 * change a stored group read it whole, edit it and write it back under the parameter edit lock.
 * Pairing results take a separate callback, which informs the module first and the displays after
 * it.
 */
#include "sysmanager/net/sysmng_dispatch.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "param/qz_param.h"
#include "sys/pair/qz_pair.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/net/sysmng_peerlink.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#if QZ_BUILD_TX
#include "sysmanager/net/sysmng_rxslot.h"
#else
#include "sysmanager/gui/sysmng_gui.h"
#include "sysmanager/net/sysmng_net_rx.h"
#include "sysmanager/uart/sysmng_uart_rx_notice.h"
#endif
#include "sysmanager/uart/sysmng_uart_display.h"
#include "util/log/qz_log.h"

// The debug request of network configuration and that of netcomm share
// their leading fields; one filler serves both.
static_assert(offsetof(qz_netcfg_debugparam_t, u32ClearLastFrame) ==
              offsetof(qz_netcomm_debuginfo_t, u32ClearLastFrame));
static_assert(offsetof(qz_netcfg_debugparam_t, u8DevId) == offsetof(qz_netcomm_debuginfo_t, au8DevId));

namespace {

const char* const kLog = "sys.sysmng_net";

// What the transmitter's module address field of the factory record is
// called in each build.
#if QZ_BUILD_TX
#define MODULE_IP szApIp
#else
#define MODULE_IP szStaIp
#endif

// The record must be the structure that belongs to the group type: it travels as a bare pointer,
// and the length that comes back is not compared with anything. The name only serves the log line.
bool get_group(QZ_PARAM_CMDTYPE_T type, void* rec, const char* name) {
    int len = 0;
    if (qz_param_get(type, rec, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s get error", name);
        return false;
    }
    return true;
}

// Writes the group as one whole record, so fields the caller did not load first would be
// overwritten with zeros. The callers here therefore get the group, change single fields and set
// it again, holding the edit lock across both calls so that no other change is lost in between.
bool set_group(QZ_PARAM_CMDTYPE_T type, const void* rec, QZ_U32 len, const char* name) {
    if (qz_param_set(type, rec, len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s set error", name);
        return false;
    }
    return true;
}

// The needed length is a minimum, not an exact match: 6 bytes pass where 4 are needed, 3 bytes or
// a null pointer do not. Handlers call this before they read or fill the buffer.
bool has_data(const void* data, QZ_U32 len, QZ_U32 need) {
    if (data == nullptr || len < need) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return false;
    }
    return true;
}

// Reads four bytes in host byte order. The copy is there because a bare data pointer promises no
// alignment for a 32-bit read. The length is not checked here, so has_data with 4 has to come
// first, as the callers do.
QZ_U32 word(const void* data) {
    QZ_U32 v;
    memcpy(&v, data, sizeof(v));
    return v;
}

// ---- rows shared by the tables

int write_data(qz_net_session_t* h, void* data, QZ_U32 len, qz_net_svr_t*) {
    // A short write counts as a failure: if 100 bytes were to go out and the session took 60, the
    // answer is -1, not 60. The caller learns only whether the whole block was accepted.
    if (h == nullptr || data == nullptr) return -1;
    return qz_net_session_write(h, data, len) == static_cast<int>(len) ? 0 : -1;
}

int set_timer(qz_net_session_t* h, void* data, QZ_U32 len, qz_net_svr_t*) {
    // The payload is a 64-bit count, so a caller passing a 32-bit integer with its true size is
    // refused rather than having stray bytes read as the upper half.
    if (h == nullptr || !has_data(data, len, sizeof(QZ_S64))) return -1;
    QZ_S64 ms;
    memcpy(&ms, data, sizeof(ms));
    return qz_net_session_set_timer(h, ms);
}

int set_established(qz_net_session_t* h, void* data, QZ_U32 len, qz_net_svr_t*) {
    // Only the first byte counts, and whatever is not zero is handed on as 1, so the session layer
    // sees just 0 or 1.
    if (h == nullptr || !has_data(data, len, 1)) return -1;
    return qz_net_session_set_established(h, *static_cast<const QZ_U8*>(data) != 0 ? 1 : 0);
}

int debugparam(qz_net_session_t*, void* data, QZ_U32 len, qz_net_svr_t*) {
    return qz_sysmngnet_get_debugparam(data, len);
}

// A linear search in which the first match wins, so a second row for the same type would never be
// reached. Null means the type has no row at all, which differs from a row whose handler is null.
const qz_sysmng_ctrl_row_t* find_row(const qz_sysmng_ctrl_row_t* rows, size_t n, QZ_S32 type) {
    for (size_t i = 0; i < n; i++)
        if (rows[i].s32Type == type) return &rows[i];
    return nullptr;
}

// ---- network configuration's table

#define NETCFG_ROW(type, fn) \
    {type, [](qz_net_session_t*, void* d, QZ_U32 l, qz_net_svr_t*) { return fn(d, l); }, QZ_SYSMNG_GATE_ANY}

// Acknowledges a request with success and leaves the buffer as it was. A caller that expects data
// back must not read the 0 as a sign that something was filled in.
int nothing(qz_net_session_t*, void*, QZ_U32, qz_net_svr_t*) { return 0; }

// A null handler marks a type that is known but has no work in this build: it is answered with 0
// and no log line, whereas a type without a row is logged as an error. Handlers that need only
// data and length go through NETCFG_ROW; those that need the session or the network record are
// written out.
const qz_sysmng_ctrl_row_t kNetCfgRows[] = {
    {EM_NETCFG_CTRL_WRITE_DATA, write_data, QZ_SYSMNG_GATE_ANY},
    {EM_NETCFG_CTRL_SET_TIMER, set_timer, QZ_SYSMNG_GATE_ANY},
    // Station link status: the receiver's link handling.
#if QZ_BUILD_RX
    NETCFG_ROW(EM_NETCFG_STATUS, qz_netcfg_set_status),
#else
    {EM_NETCFG_STATUS, nullptr, QZ_SYSMNG_GATE_ANY},
#endif
    NETCFG_ROW(EM_NETCFG_RESET_WIFI, qz_netcfg_reset_wifi),
    {EM_NETCFG_GET_DEBUGPARAM, debugparam, QZ_SYSMNG_GATE_ANY},
    {EM_NETCFG_SET_DEBUGPARAM, nothing, QZ_SYSMNG_GATE_ANY},
    NETCFG_ROW(EM_NETCFG_GET_WIRELESSINFO, qz_netcfg_get_wirelessinfo),
    NETCFG_ROW(EM_NETCFG_SET_WIRELESSINFO, qz_netcfg_set_wirelessinfo),
    NETCFG_ROW(EM_NETCFG_GET_CHANNELLIST, qz_netcfg_get_channellist),
    NETCFG_ROW(EM_NETCFG_GET_DEVFACTORY_MAC, qz_netcfg_get_devfactory_mac),
    NETCFG_ROW(EM_NETCFG_SET_AP_SSID_RESULT, qz_netcfg_set_ap_ssid_result),
    NETCFG_ROW(EM_NETCFG_GET_WIFI_VERSION, qz_netcfg_set_wifi_version),
    {EM_NETCFG_SET_WIFI_ERROR, [](qz_net_session_t*, void*, QZ_U32, qz_net_svr_t*) { return qz_sysmnguart_set_errno(3); },
     QZ_SYSMNG_GATE_ANY},
    NETCFG_ROW(EM_NETCFG_SCAN_CHANNEL, qz_netcfg_scan_channel),
    {EM_NETCFG_GET_WIFI_MAC, nothing, QZ_SYSMNG_GATE_ANY},
    {EM_NETCFG_SET_WIFI_CHNL,
     [](qz_net_session_t*, void* d, QZ_U32 l, qz_net_svr_t*) {
         return has_data(d, l, 4) ? qz_sysmngnet_set_wifichnl(word(d)) : -1;
     },
     QZ_SYSMNG_GATE_ANY},
    {EM_NETCFG_SWITCHCHANNEL_BEGIN,
     [](qz_net_session_t*, void* d, QZ_U32 l, qz_net_svr_t* r) { return qz_netcfg_start_switchchannel(d, l, r); },
     QZ_SYSMNG_GATE_ANY},
    {EM_NETCFG_SWITCHCHANNEL_END,
     [](qz_net_session_t*, void* d, QZ_U32 l, qz_net_svr_t* r) { return qz_netcfg_stop_switchchannel(d, l, r); },
     QZ_SYSMNG_GATE_ANY},
    {EM_NETCFG_SET_LOCALIP,
     [](qz_net_session_t*, void* d, QZ_U32 l, qz_net_svr_t*) {
         qz_netcfg_set_localipaddr(d, l);
         return 0;
     },
     QZ_SYSMNG_GATE_ANY},
    // br0 status for the receiver's UART reports.
#if QZ_BUILD_RX
    {EM_NETCFG_SET_BR0_STATUS,
     [](qz_net_session_t*, void* d, QZ_U32 l, qz_net_svr_t*) {
         if (!has_data(d, l, 4)) return -1;
         qz_uart_mng_set_br0status(static_cast<QZ_U8>(word(d)));
         return 0;
     },
     QZ_SYSMNG_GATE_ANY},
#else
    {EM_NETCFG_SET_BR0_STATUS, nullptr, QZ_SYSMNG_GATE_ANY},
#endif
};

// ---- netcomm's table

#define PHONE_ROW(type, fn) {type, fn, QZ_SYSMNG_GATE_ANY}
// The gate is only a mark in the table; qz_netcomm_cb enforces it, and only in the transmitter
// build. The receiver's rows do not use it, and a gated row added there would run unchecked.
#define ADMITTED_ROW(type, fn) {type, fn, QZ_SYSMNG_GATE_APP}

// The rows ahead of the first build switch serve both units. After it, the same request type can
// lead to a different function: the SSID and password request reads through
// qz_sysmngnet_get_wifiinfo on the transmitter and goes to qz_sysmngnet_set_wifiinfo on the
// receiver. A change to a row there has to be checked for each build.
const qz_sysmng_ctrl_row_t kNetCommRows[] = {
    {EM_NETCOMM_CTRL_WRITE_DATA, write_data, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_SET_TIMER, set_timer, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_SET_ESTABLISHED, set_established, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_GET_DEBUG, debugparam, QZ_SYSMNG_GATE_ANY},
    PHONE_ROW(EM_NETCOMM_CTRL_UPGRADE_REQUEST, _qz_sysmng_appupgrade_start),
    PHONE_ROW(EM_NETCOMM_CTRL_UPGRADE_FILERCV, _qz_sysmng_appupgrade_processing),
    PHONE_ROW(EM_NETCOMM_CTRL_UPGRADE_COMPLETE, _qz_sysmng_appupgrade_finish),
    PHONE_ROW(EM_NETCOMM_CTRL_UPGRADE_ADMITTED, _qz_sysmng_appupgrade_admitted),
#if QZ_BUILD_TX
    PHONE_ROW(EM_NETCOMM_CTRL_GET_VERSION_INFO, qz_sysmngnet_phoneapp_get_versioninfo),
    PHONE_ROW(EM_NETCOMM_CTRL_GET_WIRELESS_INFO, qz_sysmngnet_phoneapp_get_wirelessinfo),
    PHONE_ROW(EM_NETCOMM_CTRL_GET_WIFI_INFO, qz_sysmngnet_phoneapp_get_wifiinfo),
    PHONE_ROW(EM_NETCOMM_CTRL_SET_WIFI_INFO, qz_sysmngnet_phoneapp_set_wifiinfo),
    PHONE_ROW(EM_NETCOMM_CTRL_GET_WIFI_CHANNEL_INFO, qz_sysmngnet_phoneapp_get_wifi_channelinfo),
    ADMITTED_ROW(EM_NETCOMM_CTRL_SET_WIFI_CHANNEL_INFO, qz_sysmngnet_phoneapp_set_wifi_channelinfo),
    PHONE_ROW(EM_NETCOMM_CTRL_GET_VIDEO_STATUS, qz_sysmngnet_phoneapp_get_videostatus),
    PHONE_ROW(EM_NETCOMM_CTRL_GET_VIDEO_INFO, qz_sysmngnet_phoneapp_get_videoinfo),
    PHONE_ROW(EM_NETCOMM_CTRL_SET_VIDEO_INFO, qz_sysmngnet_phoneapp_set_videoinfo),
    PHONE_ROW(EM_NETCOMM_CTRL_APP_LOGIN, qz_sysmngnet_phoneapp_login),
    PHONE_ROW(EM_NETCOMM_CTRL_APP_LOGOUT, qz_sysmngnet_phoneapp_logout),
    ADMITTED_ROW(EM_NETCOMM_CTRL_START_MEDIA, qz_sysmngnet_phoneapp_start_media),
    ADMITTED_ROW(EM_NETCOMM_CTRL_STOP_MEDIA, qz_sysmngnet_phoneapp_stop_media),
    PHONE_ROW(EM_NETCOMM_CTRL_GET_VIDEO_MODE, qz_sysmngnet_phoneapp_get_vimode),
    ADMITTED_ROW(EM_NETCOMM_CTRL_SET_WIFI_PASSWD, qz_sysmngnet_phoneapp_set_wifipasswd),
    ADMITTED_ROW(EM_NETCOMM_CTRL_GET_WIFI_PASSWD, qz_sysmngnet_phoneapp_get_wifipasswd),
    ADMITTED_ROW(EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST, qz_sysmngnet_phoneapp_set_channellist),
    PHONE_ROW(EM_NETCOMM_CTRL_APP_STATUS, qz_sysmngnet_phoneapp_status),
    ADMITTED_ROW(EM_NETCOMM_CTRL_APP_SET_CHANNEL_SCAN, _qz_sysmngnet_phoneapp_set_channel_scan),
    PHONE_ROW(EM_NETCOMM_CTRL_APP_GET_SCAN_INFO, _qz_sysmngnet_phoneapp_get_chlscan_info),
    // Peer-link rows of the transmitter.
    {EM_NETCOMM_CTRL_LOGIN, qz_sysmngnet_login, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_LOGOUT, qz_sysmngnet_logout, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_KEELALIVE, qz_sysmngnet_keepalive, QZ_SYSMNG_GATE_ANY},
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_SSID, qz_sysmngnet_set_apssid),
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_PASSWD, qz_sysmngnet_set_appasswd),
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE, qz_sysmngnet_set_default_language),
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, qz_sysmngnet_set_channel),
    {EM_NETCOMM_CTRL_SET_PAIR_STATUS,
     [](qz_net_session_t*, void*, QZ_U32, qz_net_svr_t*) { return qz_sysmngnet_set_pairstatus(); }, QZ_SYSMNG_GATE_ANY},
    NETCFG_ROW(EM_NETCOMM_CTRL_GET_SSID_PASSWD, qz_sysmngnet_get_wifiinfo),
    NETCFG_ROW(EM_NETCOMM_CTRL_GET_TXCONNECTINFO, qz_sysmngnet_get_connectinfo),
    NETCFG_ROW(EM_NETCOMM_CTRL_SEND_MAC_TO_WIFI, qz_sysmngnet_send_macinfo_to_wifi),
    {EM_NETCOMMOM_CTRL_GET_RXCONNECTCOUNT,
     [](qz_net_session_t*, void*, QZ_U32, qz_net_svr_t*) { return qz_sysmngnet_get_rx_conncount(); },
     QZ_SYSMNG_GATE_ANY},
#else
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_SSID, qz_sysmngnet_set_apssid),
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_PASSWD, qz_sysmngnet_set_appasswd),
    // The receiver's link handling.
    {EM_NETCOMM_CTRL_GET_WIFISTATUS, qz_sysmngnet_get_wifistatus, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_GET_RECONNECT, qz_sysmngnet_get_reconnect_flag, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_GET_LOGIN_PARAM, qz_sysmngnet_get_loginparam, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_LOGIN, qz_sysmngnet_login, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_LOGOUT, qz_sysmngnet_logout, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_KEELALIVE, qz_sysmngnet_keepalive, QZ_SYSMNG_GATE_ANY},
    {EM_NETCOMM_CTRL_CONNECT_FAIL, qz_sysmngnet_connect_failure, QZ_SYSMNG_GATE_ANY},
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_CHANNELLIST, qz_sysmngnet_set_channellist),
    NETCFG_ROW(EM_NETCOMM_CTRL_GET_DEFAULT_LANGUAGE, qz_sysmngnet_get_default_language),
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_SCENE_MODE, qz_sysmngnet_set_lostframemode),
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, qz_sysmngnet_set_channel),
    NETCFG_ROW(EM_NETCOMM_CTRL_GET_WIFI_SIGNAL, qz_sysmngnet_get_signal),
    NETCFG_ROW(EM_NETCOMM_CTRL_GET_SSID_PASSWD, qz_sysmngnet_set_wifiinfo),
    NETCFG_ROW(EM_NETCOMM_CTRL_CHANGE_LOCAL_IP, qz_sysmngnet_change_localip),
    NETCFG_ROW(EM_NETCOMM_CTRL_SET_VIDEOINFO, qz_sysmngnet_set_videoinfo),
#endif
};

}  // namespace

// ---- the callbacks

QZ_S32 qz_netcfg_cb(qz_net_session_t* pstSession, QZ_S32 s32Type, void* pData, QZ_U32 u32Len, void* pUser) {
    // This object lives until the callback returns, so its scope covers the handler as well as the
    // lookup. It has to stay the first statement and keep its name: an unnamed temporary would end
    // on the same line.
    qz::sysmng::NetPartInside inside;
    // A callback registered without a user pointer works on the global network record, so handlers
    // do not have to deal with a null registration themselves.
    qz_net_svr_t* rec = pUser != nullptr ? static_cast<qz_net_svr_t*>(pUser) : qz_sysmngnet_record();
    // Only the low byte selects the row: 0x105 is looked up as 5. Request types in this table
    // therefore have to stay within 0 to 255, or their rows would never match.
    const QZ_S32 type = static_cast<QZ_U8>(s32Type);
    const qz_sysmng_ctrl_row_t* row = find_row(kNetCfgRows, sizeof(kNetCfgRows) / sizeof(kNetCfgRows[0]), type);
    if (row == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "error emType %d", type);
        return 0;
    }
    return row->pfnHandler != nullptr ? row->pfnHandler(pstSession, pData, u32Len, rec) : 0;
}

// Unlike the network-configuration callback, this one compares the full type value and stays
// silent on one it does not know. The 0 it then returns looks the same to the caller as a handler
// that succeeded.
int qz_netcomm_cb(void* pHandle, QZ_NETCOMM_PARAM_T emType, void* pData, QZ_U32 u32DataLen, void* pUser) {
    qz::sysmng::NetPartInside inside;
    qz_net_svr_t* rec = pUser != nullptr ? static_cast<qz_net_svr_t*>(pUser) : qz_sysmngnet_record();
    auto* h = static_cast<qz_net_session_t*>(pHandle);
    const qz_sysmng_ctrl_row_t* row =
        find_row(kNetCommRows, sizeof(kNetCommRows) / sizeof(kNetCommRows[0]), static_cast<QZ_S32>(emType));
    if (row == nullptr || row->pfnHandler == nullptr) return 0;
#if QZ_BUILD_TX
    // Checked before the handler runs, so a refused request changes nothing. Only an answer of
    // exactly 1 admits the session; zero and negative results are both refusals. Logging in has an
    // ungated row, since a phone could otherwise never become admitted.
    if (row->u8Gate == QZ_SYSMNG_GATE_APP && qz_sysmngnet_phone_admitted(rec, h) != 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "session:%p holds no admitted app, type %d refused", pHandle,
               static_cast<int>(emType));
        return -1;
    }
#endif
    return row->pfnHandler(h, pData, u32DataLen, rec);
}

// Maps a pairing state onto the matching function below. The states for on and in progress both
// start pairing, so a report of either one sends the start request to the module. An unknown state
// is logged and answered with 0.
int qz_pair_ctrl_cb(int status, void* pUser) {
    (void)pUser;
    qz::sysmng::NetPartInside inside;
    switch (status) {
        case PAIR_STATUS_ON:
        case PAIR_STATUS_ING: return qz_pair_set_status_on();
        case PAIR_STATUS_SUCCESS: return qz_pair_set_status_success();
        case PAIR_STATUS_FAIL: return qz_pair_set_status_fail();
        case PAIR_STATUS_TIMEOUT: return qz_pair_set_status_timeout();
        default: QZ_LOG(kLog, QZ_LOG_ERROR, "param u8CmdType[%d]", status); return 0;
    }
}

// ---- pairing

namespace {
// Common end of a pairing, whatever its outcome. The module is told to stop first, and its answer
// is not waited on as a condition: the displays are updated even when that call fails, so they do
// not go on showing a pairing that is over.
int pair_stop_and_tell(QZ_U8 mcuStatus) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "pairing over, status %u", mcuStatus);
    qz_netcfg_ctrl(EM_NETCFG_SET_PAIR_STOP, nullptr, nullptr);
#if QZ_BUILD_RX
    // The receiver's on-screen reminder follows the pairing status.
    static const osd_reminder_status_em kReminder[] = {QZ_OSD_REMINDER_PAIR, QZ_OSD_REMINDER_PAIR,
                                                       QZ_OSD_REMINDER_PAIR_SUCCESS, QZ_OSD_REMINDER_PAIR_FAIL,
                                                       QZ_OSD_REMINDER_PAIR_TIMEOUT};
    // The status is the index into the table: 2 shows success, 3 failure, 4 timeout, while 0 and 1
    // both show pairing in progress. The bound keeps a larger value from reading past the five
    // entries; such a value leaves the reminder unchanged and still goes to the UART.
    if (mcuStatus < 5) qz_sysmnggui_set_status(kReminder[mcuStatus]);
#endif
    return qz_sysmnguart_set_pairstatus(mcuStatus);
}
}  // namespace

int qz_pair_set_status_on(void) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "pairing start requested");
    QZ_U32 len = 0;
    const int rc = qz_netcfg_ctrl(EM_NETCFG_SET_PAIR_START, nullptr, &len);
#if QZ_BUILD_RX
    // The pairing runs (and times out) whatever the module made of it.
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_PAIR);
#endif
    // The UART display is switched to pairing, status 1, only once the module has accepted the
    // start. On a refusal it keeps its previous state and the caller gets -1.
    if (rc != 0) return -1;
    qz_sysmnguart_set_pairstatus(1);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_pair_set_status_on");
    return 0;
}

int qz_pair_set_status_success(void) {
    // The caller gets 0 even if the module or the UART did not take the message; the outcome of
    // the pairing itself is already settled. The failure and timeout functions below behave the
    // same way.
    pair_stop_and_tell(2);
    return 0;
}

int qz_pair_set_status_fail(void) {
    pair_stop_and_tell(3);
    return 0;
}

int qz_pair_set_status_timeout(void) {
    pair_stop_and_tell(4);
    return 0;
}

// ---- network-configuration handlers

int qz_netcfg_reset_wifi(void*, QZ_U32) { return 0; }

// Serves the debug request of both tables, which is why the offsets of the shared fields are
// asserted at compile time. The buffer must be at least as long as netcomm's structure, also when
// the request comes from network configuration.
int qz_sysmngnet_get_debugparam(void* pData, QZ_U32 u32Len) {
    if (!has_data(pData, u32Len, sizeof(qz_netcomm_debuginfo_t))) return -1;
    qz_param_debug_info_t dbg{};
    qz_param_factory_info_t fac{};
    if (!get_group(EM_DEBUG_PARAM_INFO, &dbg, "EM_DEBUG_PARAM_INFO") ||
        !get_group(EM_FACTORY_DEV_PARAM_INFO, &fac, "EM_FACTORY_DEV_PARAM_INFO"))
        return -1;
    // The caller's structure is copied in, changed and copied back, so fields not set here keep
    // the values they came with. Starting from a zeroed structure would wipe them.
    qz_netcomm_debuginfo_t d;
    memcpy(&d, pData, sizeof(d));
    d.u32NetworkMode = static_cast<QZ_U32>(dbg.nNetworkMode);
    qz_wifi_set_text(d.au8DevMode, qz_wifi_text(dbg.szDevMode));
    qz_wifi_set_text(d.au8DevId, qz_wifi_text(fac.szDevId));
    qz_wifi_set_text(d.au8TxSn, qz_wifi_text(fac.szSn));
    d.u32LostFrameMode = static_cast<QZ_U32>(dbg.nLostFrameMode);
    d.u32ClearLastFrame = static_cast<QZ_U32>(dbg.nClearLastFrame);
    memcpy(pData, &d, sizeof(d));
    return 0;
}

int qz_netcfg_get_wirelessinfo(void* pData, QZ_U32 u32Len) {
    if (!has_data(pData, u32Len, sizeof(qz_netcfg_wireless_info_t))) return -1;
    qz_param_connected_relation_t rel{};
    qz_param_wireless_net_t work{};
    qz_param_ssidinfo_t ssid{};
    qz_param_chnlinfo_t ch{};
    qz_param_factory_info_t fac{};
    // The groups are loaded before anything is written to the caller's buffer. If one of them
    // fails, the caller gets -1 and a buffer that is still as it was, never a half-filled one.
    if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel, "EM_CONNECT_RELATION_PARAM_INFO") ||
        !get_group(EM_WIRELESS_WORK_PARAM_INFO, &work, "EM_WIRELESS_WORK_PARAM_INFO") ||
        !get_group(EM_SSID_PARAM_INFO, &ssid, "EM_SSID_PARAM_INFO") ||
        !get_group(EM_CHANNEL_PARAM_INFO, &ch, "EM_CHANNEL_PARAM_INFO") ||
        !get_group(EM_FACTORY_DEV_PARAM_INFO, &fac, "EM_FACTORY_DEV_PARAM_INFO"))
        return -1;
    qz_netcfg_wireless_info_t w{};
    w.u8ConnectMode = static_cast<QZ_U8>(rel.nConnectMode);
    w.u8IpMode = static_cast<QZ_U8>(work.nIpMode);
    qz_wifi_set_text(w.stStaticIp.u8IpAddr, qz_wifi_text(work.stuStaticIp.strIpAddr));
    qz_wifi_set_text(w.stStaticIp.u8SubnetMask, qz_wifi_text(work.stuStaticIp.strSubnetMask));
    qz_wifi_set_text(w.stStaticIp.u8DefaultGateway, qz_wifi_text(work.stuStaticIp.strDefaultGateway));
    w.u32WifiChnl = static_cast<QZ_U32>(work.nWifiChannel);
    w.stSsid.u8AutoMode = static_cast<QZ_U8>(ssid.nAutoMode);
    w.stSsid.u8EcryptType = static_cast<QZ_U8>(ssid.nEncryptType);
    qz_wifi_set_text(w.stSsid.szSSID, qz_wifi_text(ssid.szSSID));
    qz_wifi_set_text(w.stSsid.szWifiPassword, qz_wifi_text(ssid.szPassword));
    qz_wifi_set_text(w.szCountry, qz_wifi_text(ch.szCountry));
    qz_wifi_set_text(w.u8WifiIp, qz_wifi_text(fac.MODULE_IP));
    memcpy(pData, &w, sizeof(w));
    // Both locals held the Wi-Fi password in plain text. A plain memset just before the return
    // could be optimised away as a dead store; explicit_bzero is not. The caller's buffer still
    // holds the password and is the caller's to clear.
    explicit_bzero(&w, sizeof(w));
    explicit_bzero(&ssid, sizeof(ssid));
    return 0;
}

// One call stores one kind of setting, chosen by what is filled in: a channel other than 0 comes
// first, then a module address, and otherwise the SSID and password. A structure with channel 36
// and a new SSID stores channel 36 and leaves the SSID alone, so the caller must zero what it does
// not mean to set. The structure is also an output: the transmitter may rewrite the SSID and
// password in it.
int qz_netcfg_set_wirelessinfo(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len != sizeof(qz_netcfg_wireless_info_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    auto* given = static_cast<qz_netcfg_wireless_info_t*>(pData);
    // Each branch reads, changes and stores a group another thread may be
    // changing too.
    std::unique_lock<std::recursive_mutex> edit(qz_param_edit_lock());
    if (given->u32WifiChnl != 0) {
        qz_param_wireless_net_t work{};
        if (!get_group(EM_WIRELESS_WORK_PARAM_INFO, &work, "EM_WIRELESS_WORK_PARAM_INFO")) return -1;
        work.nWifiChannel = static_cast<QZ_S32>(given->u32WifiChnl);
        return set_group(EM_WIRELESS_WORK_PARAM_INFO, &work, sizeof(work), "EM_WIRELESS_WORK_PARAM_INFO") ? 0 : -1;
    }
    if (strnlen(given->u8WifiIp, sizeof(given->u8WifiIp)) > 0) {
        qz_param_factory_info_t fac{};
        if (!get_group(EM_FACTORY_DEV_PARAM_INFO, &fac, "EM_FACTORY_DEV_PARAM_INFO")) return -1;
        qz_wifi_set_text(fac.MODULE_IP, qz_wifi_text(given->u8WifiIp));
        return set_group(EM_FACTORY_DEV_PARAM_INFO, &fac, sizeof(fac), "EM_FACTORY_DEV_PARAM_INFO") ? 0 : -1;
    }
    qz_param_ssidinfo_t ssid{};
    if (!get_group(EM_SSID_PARAM_INFO, &ssid, "EM_SSID_PARAM_INFO")) return -1;
    char unit[32] = {0};  // the SSID the module is to be told, when any
    // Empty text means keep what is stored, for the SSID and the password separately. The record
    // was loaded just above, so at this point a request with only a password changes only the
    // password.
    if (strnlen(given->stSsid.szSSID, sizeof(given->stSsid.szSSID)) > 0)
        qz_wifi_set_text(ssid.szSSID, qz_wifi_text(given->stSsid.szSSID));
    if (strnlen(given->stSsid.szWifiPassword, sizeof(given->stSsid.szWifiPassword)) > 0)
        qz_wifi_set_text(ssid.szPassword, qz_wifi_text(given->stSsid.szWifiPassword));
#if QZ_BUILD_TX
    qz_param_factory_info_t fac{};
    if (!get_group(EM_FACTORY_DEV_PARAM_INFO, &fac, "EM_FACTORY_DEV_PARAM_INFO")) {
        explicit_bzero(&ssid, sizeof(ssid));
        return -1;
    }
    char sn[sizeof(fac.szSn)];
    qz_wifi_set_text(sn, qz_wifi_text(fac.szSn));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "SSID:%s, passwd: (%zu characters) sn:%s ", ssid.szSSID,
           strnlen(ssid.szPassword, sizeof(ssid.szPassword)), sn);
    // A unit still carrying the default serial number skips the naming below and keeps the SSID it
    // was given.
    if (strcmp(sn, QZ_PARAM_DEF_SN) != 0) {
        // A serial number needs at least 7 characters here. With 6 or fewer the request ends
        // before the store, so the previous SSID and password remain in force.
        if (strlen(sn) <= 6) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "---Error Sn :%s\n", sn);
            explicit_bzero(&ssid, sizeof(ssid));
            return -1;
        }
        // A unit with a serial number is always named after it.
        char named[32];
        // The prefix takes 4 characters and the serial number at most 27, which with the
        // terminator fills the 32 bytes exactly. Serial number 1234567 gives ZEZ_1234567; a longer
        // one is cut at its 27th character.
        snprintf(named, sizeof(named), "ZEZ_%.27s", sn);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "--- SSID:%s\n", named);
        // If the caller already gave the unit's own name, its password is stored as given and the
        // module is not contacted. With another SSID, an empty one included, the unit's name and
        // the default password go into both the caller's structure and the stored record, and the
        // name is kept in unit for the module.
        if (strncmp(given->stSsid.szSSID, named, sizeof(given->stSsid.szSSID)) != 0) {
            memcpy(unit, named, sizeof(unit));
            qz_wifi_set_text(given->stSsid.szSSID, qz_wifi_text(unit));
            qz_wifi_set_text(given->stSsid.szWifiPassword, qz_wifi_text(QZ_PARAM_DEF_SSID_PASSWORD));
            // What is stored is what the module now uses: receivers logging
            // in get this SSID, not the one just replaced.
            qz_wifi_set_text(ssid.szSSID, qz_wifi_text(unit));
            qz_wifi_set_text(ssid.szPassword, qz_wifi_text(QZ_PARAM_DEF_SSID_PASSWORD));
        }
    }
#endif
    QZ_LOG(kLog, QZ_LOG_DEBUG, "SSID:%s, passwd: (%zu characters)\n", ssid.szSSID,
           strnlen(ssid.szPassword, sizeof(ssid.szPassword)));
    // The result is kept instead of returned at once, because the password must be wiped and the
    // lock released on the failure path too.
    const bool ok = set_group(EM_SSID_PARAM_INFO, &ssid, sizeof(ssid), "EM_SSID_PARAM_INFO");
    explicit_bzero(&ssid, sizeof(ssid));
    // The module is told outside the lock: its call may wait on the
    // session loop, whose handlers take the lock too.
    edit.unlock();
    // Filled only when the transmitter replaced the SSID above; on the receiver it stays empty and
    // nothing is sent. The lock is recursive, so the release before this line frees it only if the
    // calling thread did not already hold it: callers must not come in with it locked.
    if (unit[0] != '\0') {
        QZ_U32 len = sizeof(unit);
        qz_netcfg_ctrl(EM_NETCFG_SET_WIFI_SSID, unit, &len);
    }
    return ok ? 0 : -1;
}

int qz_netcfg_set_localipaddr(void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len != sizeof(qz_netcfg_wireless_info_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    const auto* given = static_cast<const qz_netcfg_wireless_info_t*>(pData);
    std::lock_guard<std::recursive_mutex> edit(qz_param_edit_lock());
    qz_param_wireless_net_t work{};
    if (!get_group(EM_WIRELESS_WORK_PARAM_INFO, &work, "EM_WIRELESS_WORK_PARAM_INFO")) return -1;
    // The channel is stored together with the address, even when it is 0. A caller that wants to
    // change only the address has to pass the current channel along. Subnet mask and gateway keep
    // their stored values.
    work.nWifiChannel = static_cast<QZ_S32>(given->u32WifiChnl);
    qz_wifi_set_text(work.stuStaticIp.strIpAddr, qz_wifi_text(given->stStaticIp.u8IpAddr));
    return set_group(EM_WIRELESS_WORK_PARAM_INFO, &work, sizeof(work), "EM_WIRELESS_WORK_PARAM_INFO") ? 0 : -1;
}

int qz_netcfg_get_channellist(void* pData, QZ_U32 u32Len) {
    if (!has_data(pData, u32Len, sizeof(qz_netcfg_channel_info_t))) return -1;
    qz_param_chnlinfo_t ch{};
    if (!get_group(EM_CHANNEL_PARAM_INFO, &ch, "EM_CHANNEL_PARAM_INFO")) return -1;
    qz_netcfg_channel_info_t list{};
    qz_wifi_set_text(list.country, qz_wifi_text(ch.szCountry));
    // The count comes from storage and is limited to 0 to 24 before it steers the copy: -1 becomes
    // 0 and 30 becomes 24. The caller sees the limited count, and entries past it are zero.
    list.channel_num = ch.nChannelNum < 0 ? 0 : (ch.nChannelNum > 24 ? 24 : ch.nChannelNum);
    for (int i = 0; i < list.channel_num; i++) list.channel_list[i] = ch.anChannellist[i];
    memcpy(pData, &list, sizeof(list));
    return 0;
}

int qz_netcfg_get_devfactory_mac(void* pData, QZ_U32 u32Len) {
    // The identifier is written as a 32-byte text field. That size is spelled out in the call
    // below because a bare pointer carries no array size, so the check here and the size there
    // must change together.
    if (!has_data(pData, u32Len, 32)) return -1;
    qz_param_factory_info_t fac{};
    int len = 0;
    if (qz_param_get(EM_FACTORY_DEV_PARAM_INFO, &fac, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_CHANNEL_PARAM_INFO get error");
        return -1;
    }
    qz_wifi_set_text(pData, 32, qz_wifi_text(fac.szDevId));
    return 0;
}

int qz_netcfg_set_ap_ssid_result(void* pData, QZ_U32 u32Len) {
    if (!has_data(pData, u32Len, 4)) return -1;
    // Only the value 1 means success; whatever else the module reports is logged as a failure.
    // Either way the report counts as handled and the answer is 0.
    QZ_LOG(kLog, QZ_LOG_DEBUG, "%s", word(pData) == 1 ? "set ap ssid success" : "set ap ssid fail");
#if QZ_BUILD_RX
    // The PC tool that named the network hears of the success.
    if (word(pData) == 1) qz_sysmnguart_pc_pair_res(1);
#endif
    return 0;
}

int qz_netcfg_set_wifi_version(void* pData, QZ_U32 u32Len) {
    if (!has_data(pData, u32Len, 1)) return -1;
    // The MCU's versions land in the same record from the UART thread.
    std::lock_guard<std::recursive_mutex> edit(qz_param_edit_lock());
    // The record is loaded first so that the other versions in it survive the write. From the
    // report at most 12 bytes are looked at: one of 5 bytes is read for 5, one of 40 bytes for 12,
    // so text without a terminator is not read past its end.
    qz_param_versioninfo_t ver{};
    if (!get_group(EM_VERSION_PARAM_INFO, &ver, "EM_VERSION_PARAM_INFO")) return -1;
    // 11 characters and the terminator, whatever the module reported.
    qz_wifi_set_text(ver.szWifiAppVersion, qz_wifi_text(pData, u32Len < 12 ? u32Len : 12));
    return set_group(EM_VERSION_PARAM_INFO, &ver, sizeof(ver), "EM_VERSION_PARAM_INFO") ? 0 : -1;
}

int qz_netcfg_scan_channel(void* pData, QZ_U32 u32Len) {
    if (!has_data(pData, u32Len, 1)) return -1;
    // The network part gets the scan before the receiver's MCU does. A -1 from the MCU step
    // therefore does not mean that the scan was dropped: the network part has already been handed
    // it.
    qz_sysmngnet_set_scan_channel(pData, u32Len);
#if QZ_BUILD_RX
    // The receiver also passes the scan to its MCU.
    if (qz_sysmnguart_set_chnscan(pData, u32Len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_uart_mng_chnscan_res_apnIndex error");
        return -1;
    }
#endif
    return 0;
}

int qz_netcfg_start_switchchannel(void*, QZ_U32, qz_net_svr_t* pstNetSvr) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "stop the netmng, cause the wifimodule is switching channel!!!");
    // The media engine is told before the network part goes down, so it hears of the switch ahead
    // of the interruption.
    qz_sysmngipc_start_switchchannel();
    // Only possible from outside the session loop: the loop cannot join
    // itself, and the session layer refuses.
    if (qz_sysmngnet_inter_stop(pstNetSvr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "stop netmng failure!!!!!");
        return -1;
    }
    // Reached only after the stop succeeded. A failed stop returns earlier and leaves the record
    // initialised, since the session loop may still be using it.
    qz_sysmngnet_inter_uninit(pstNetSvr);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed!!!");
    return 0;
}

int qz_netcfg_stop_switchchannel(void*, QZ_U32, qz_net_svr_t* pstNetSvr) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "start the netmng, cause the operation of the wifimodule is successed!!!");
    // Reverses the teardown done when the switch began: the record is set up again, then started.
    // It expects that teardown to have completed.
    if (qz_sysmngnet_inter_init(pstNetSvr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_netmng_init failure!!!");
        return -1;
    }
    if (qz_sysmngnet_inter_start(pstNetSvr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "start the netmng failure!!!!");
        return -1;
    }
    // Sent last, once the network part runs again. If the setup or the start fails, the function
    // returns before this point and the media engine is not told that the switch is over.
    qz_sysmngipc_stop_switchchannel();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed!!!");
    return 0;
}
