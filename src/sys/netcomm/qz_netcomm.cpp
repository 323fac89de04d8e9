/*
 * Holds the module's single control record and its table of TCP endpoints, and links both to the
 * owner. Initialisation stores the owner's callback, derives the device id and returns the table;
 * each endpoint row carries the record as user pointer, so a session callback can find the owner
 * through it. Requests to the owner pass through qz_netcomm_ctrl, while the message senders pack a
 * record and give it to the peer-link writer. Initialisation has to come first, because until then
 * the record has no callback.
 */
#include "sys/netcomm/qz_netcomm.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <string_view>

#include "sys/netcomm/netcomm_peer.h"
#include "sys/netcomm/phone_upgrade.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#if QZ_BUILD_TX
#include "sys/netcomm/netcomm_tx.h"
#include "sys/netcomm/phone_ctrl.h"
#else
#include "sys/netcomm/netcomm_rx.h"
#endif

namespace {

const char* const kLog = "sys.netcomm";

// Static, so the table rows can hold its address before initialisation has filled it.
qz_netcomm_ctrl_t s_stNetCommCtrl;
QZ_U8 s_u8Init = 0;
// Null selects the system clock. Atomic, because the clock may be swapped while another thread
// reads the time.
std::atomic<QZ_U64 (*)(void)> s_pfnNow{nullptr};

// Every endpoint row: TCP, no interface name, the system's buffer sizes and
// the control record as user pointer.
qz_netinfo_t listener_row(const char* name, QZ_U16 port, qz_netinfo_callback cb) {
    // Zeroed first: the address and destination port stay empty for a listener, and client_row
    // fills them in.
    qz_netinfo_t row{};
    row.ps8ProtName = name;
    row.u16BindPort = port;
    row.u8Type = EM_TCP;
    row.u8Listener = 1;
    row.pfnCallBack = cb;
    row.pUser = &s_stNetCommCtrl;
    return row;
}

// Starts as a listener row with bind port 0, which leaves the local port to the system, then turns
// it into a connecting one. An address longer than the field is cut. Only the receiver's table
// uses it, hence maybe_unused.
[[maybe_unused]] qz_netinfo_t client_row(const char* name, const char* addr, QZ_U16 port, qz_netinfo_callback cb) {
    qz_netinfo_t row = listener_row(name, 0, cb);
    row.u8Listener = 0;
    snprintf(row.as8Addr, sizeof(row.as8Addr), "%s", addr);
    row.u16DstPort = port;
    return row;
}

// The build's endpoints, in the order the session layer opens them.
qz_netinfo_t s_astNetInfo[] = {
#if QZ_BUILD_TX
    // Phone control ("phone", 60007) and phone upgrade ("phone upgrade",
    // 60008) listeners come first.
    listener_row("phone", QZ_PHONE_CTRL_PORT, qz_phone_callback),
    listener_row("phone upgrade", QZ_PHONE_UPGRADE_PORT, qz_phoneupgrade_callback),
    listener_row("tx", QZ_NETCOMM_PEER_PORT, qz_nettx_callback),
#else
    // The peer-link client, then the phone upgrade listener ("phone
    // upgrade", 60008). The client's reconnect flag starts at 0: the link
    // manager sets it while the radio link is up.
    client_row("rx", QZ_NETCOMM_TX_ADDR, QZ_NETCOMM_PEER_PORT, qz_netrx_callback),
    listener_row("phone upgrade", QZ_PHONE_UPGRADE_PORT, qz_phoneupgrade_callback),
#endif
    qz_netinfo_t{},  // terminator: no protocol name
};

// Record fields may fill their whole width without a terminator, so the search stops at the width.
// Null counts as empty.
size_t field_len(const QZ_S8* s, QZ_U32 width) { return s == nullptr ? 0 : strnlen(s, width); }

}  // namespace

qz_netinfo_t* qz_netcomm_init(qz_netcomm_callback pfnCtrlCallBack, void* pUser) {
    // A second call changes nothing: the first owner's callback and pointer stay registered.
    if (s_u8Init == 1) {
        QZ_LOG(kLog, QZ_LOG_WARN, "netcomm already init!");
        return nullptr;
    }
    // Also drops upload state and the owner left from an earlier run, since uninit does not clear
    // the record.
    memset(&s_stNetCommCtrl, 0, sizeof(s_stNetCommCtrl));
#if QZ_BUILD_RX
    qz_netrx_reset();
#endif
    s_stNetCommCtrl.pfnCtrlCallBack = pfnCtrlCallBack;
    s_stNetCommCtrl.pUser = pUser;

    // Zeroed because the callback's result is not examined: with no owner, or one that fills
    // nothing, serial and factory id read as empty and the device id becomes "ZEZ_14".
    qz_netcomm_debuginfo_t dbg{};
    if (pfnCtrlCallBack != nullptr) pfnCtrlCallBack(nullptr, EM_NETCOMM_CTRL_GET_DEBUG, &dbg, sizeof(dbg), pUser);
    qz_netcomm_build_devid(reinterpret_cast<QZ_S8*>(s_stNetCommCtrl.au8DevId), sizeof(s_stNetCommCtrl.au8DevId),
                           reinterpret_cast<const QZ_S8*>(dbg.au8TxSn), sizeof(dbg.au8TxSn),
                           reinterpret_cast<const QZ_S8*>(dbg.au8DevId), sizeof(dbg.au8DevId), 0);

    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_netcomm_init: callback%p, pUser:%p", reinterpret_cast<void*>(pfnCtrlCallBack),
           pUser);
    // The walk ends at the row without a name, so a new endpoint must go before that terminator.
    for (const qz_netinfo_t* row = s_astNetInfo; row->ps8ProtName != nullptr; row++)
        QZ_LOG(kLog, QZ_LOG_DEBUG, "Name:%s,pUser:%p", row->ps8ProtName, row->pUser);
    s_u8Init = 1;
    return s_astNetInfo;
}

int qz_netcomm_start(void) { return 0; }

int qz_netcomm_stop(void) { return 0; }

// Only allows another initialisation. The record keeps its callback and device id until then, so
// requests still reach the old owner.
int qz_netcomm_uninit(void) {
    s_u8Init = 0;
    return 0;
}

// Valid at any time, but before initialisation its callback is null and qz_netcomm_ctrl answers
// -1.
qz_netcomm_ctrl_t* qz_netcomm_get_ctrl(void) { return &s_stNetCommCtrl; }

int qz_netcomm_ctrl(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_NETCOMM_PARAM_T emType, void* pData,
                    QZ_U32 u32DataLen) {
    if (pstCtrl == nullptr || pstCtrl->pfnCtrlCallBack == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "no control callback for type %d!", static_cast<int>(emType));
        return -1;
    }
    return pstCtrl->pfnCtrlCallBack(pHandle, emType, pData, u32DataLen, pstCtrl->pUser);
}

int qz_netcomm_set_established(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, bool bEstablished) {
    // Without an owner there is no session layer to tell.
    if (pstCtrl == nullptr || pstCtrl->pfnCtrlCallBack == nullptr) return 0;
    // Lives on this stack frame, so the owner must read it during the call.
    QZ_U8 flag = bEstablished ? 1 : 0;
    return qz_netcomm_ctrl(pstCtrl, pHandle, EM_NETCOMM_CTRL_SET_ESTABLISHED, &flag, sizeof(flag));
}

// Prefers the serial, else uses product number and factory id tail. With factory id "0123456789AB"
// the tail is "6789AB": the hexadecimal form gives "ZEZ_E6789AB", exactly 11 characters, while the
// decimal form needs 12 and is cut to "ZEZ_146789A". The two forms therefore differ in more than
// the product number.
int qz_netcomm_build_devid(QZ_S8* ps8Out, QZ_U32 u32OutLen, const QZ_S8* ps8Sn, QZ_U32 u32SnLen,
                           const QZ_S8* ps8FactoryId, QZ_U32 u32IdLen, int bHexProduct) {
    if (ps8Out == nullptr || u32OutLen == 0) return -1;
    // 11 characters and the terminator, whatever the caller's buffer.
    const size_t outLen = u32OutLen < 12 ? u32OutLen : 12;
    const size_t snLen = field_len(ps8Sn, u32SnLen);
    // Lengths are compared too, so a real serial that merely begins with the placeholder is still
    // used.
    const bool placeholder =
        snLen == strlen(QZ_PARAM_DEF_SN) && memcmp(ps8Sn, QZ_PARAM_DEF_SN, snLen) == 0;
    // The length test must come first: it keeps a null or empty serial from being read.
    if (snLen > 0 && ps8Sn[0] != ' ' && !placeholder) {
        // The prefix leaves room for seven serial characters: "AB12345678" becomes "ZEZ_AB12345".
        // The precision keeps the read inside an unterminated field.
        snprintf(ps8Out, outLen, "ZEZ_%.*s", static_cast<int>(snLen), ps8Sn);
        return 0;
    }
    const size_t idLen = field_len(ps8FactoryId, u32IdLen);
    // The factory id is the unit's MAC text; its tail tells units apart.
    const QZ_S8* tail = idLen > 6 ? ps8FactoryId + 6 : "";
    const int tailLen = idLen > 6 ? static_cast<int>(idLen - 6) : 0;
    snprintf(ps8Out, outLen, bHexProduct ? "ZEZ_%X%.*s" : "ZEZ_%d%.*s", PRODUCT_M47F, tailLen, tail);
    return 0;
}

// The senders build one record on their own stack and hand it to the
// peer-link writer.
#if QZ_BUILD_TX
int qz_netcomm_set_rx_videoinfo(void* pHandle, const qz_netcomm_videoinfo_t* pstVideoInfo) {
    if (pHandle == nullptr || pstVideoInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter failure!!!");
        return -1;
    }
    // A buffer per call lets several threads send at once without sharing state.
    QZ_U8 rec[sizeof(qz_netcomm_videoinfo_t)];
    qz_netcomm_videoinfo_pack(pstVideoInfo, rec, sizeof(rec));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_netcomm_set_rx_videoinfo:u8EncType[%d]", pstVideoInfo->u8EncType);
    int rc = qz_netcomm_peer_write(&s_stNetCommCtrl, pHandle, VXR_NET_SET_VIDEOINFO, rec, sizeof(rec));
    if (rc != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_tx_write_callback failure!");
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed!");
    return rc;
}

int qz_netcomm_set_ssidpswd(void* pHandle, const qz_netcomm_apssid_t* pstApSsid) {
    if (pHandle == nullptr || pstApSsid == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter failure!!!");
        return -1;
    }
    qz_vxr_apssid_info_t rec{};
    qz_wifi_set_text(rec.as8Ssid, qz_wifi_text(pstApSsid->au8Ssid));
    // Receivers always get the unit's default password with the SSID.
    qz_wifi_set_text(rec.as8Pwd, QZ_PARAM_DEF_SSID_PASSWORD);
    QZ_U8 out[sizeof(rec)];
    qz_vxr_apssid_info_pack(&rec, out, sizeof(out), QZ_WIFI_ORDER_LE);
    int rc = qz_netcomm_peer_write(&s_stNetCommCtrl, pHandle, VXR_NET_SET_SSID, out, sizeof(out));
    if (rc != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_tx_write_callback failure!");
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed!");
    return rc;
}
#endif

int qz_netcomm_set_appasswd(void* pHandle, const QZ_S8* ps8Passwd, QZ_U32 u32PasswdLen) {
    if (pHandle == nullptr || ps8Passwd == nullptr || u32PasswdLen == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter failure!!!");
        return -1;
    }
    qz_vxr_ap_passwd_t rec{};
    // A text terminated within its field: at most 31 characters go out.
    std::string_view pwd(ps8Passwd, strnlen(ps8Passwd, u32PasswdLen));
    qz_wifi_set_text(rec.au8Passwd, pwd);
    // Logs the length sent, never the password itself: 40 characters are reported as 31.
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_tx_set_ap_passwd pwd: (%zu characters)", pwd.size() < 32 ? pwd.size() : 31);
    QZ_U8 out[sizeof(rec)];
    qz_vxr_ap_passwd_pack(&rec, out, sizeof(out), QZ_WIFI_ORDER_LE);
    int rc = qz_netcomm_peer_write(&s_stNetCommCtrl, pHandle, VXR_NET_SET_PASSWD, out, sizeof(out));
    // Clears both local copies of the password; this has to follow the write, which reads from
    // out.
    memset(&rec, 0, sizeof(rec));
    memset(out, 0, sizeof(out));
    if (rc != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_tx_write_callback failure!");
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed!");
    return rc;
}

void qz_netcomm_set_clock(QZ_U64 (*pfnNow)(void)) { s_pfnNow.store(pfnNow); }

QZ_U64 qz_netcomm_now(void) {
    // Loaded once, so the pointer tested is the one called even if another thread restores null in
    // between.
    QZ_U64 (*now)(void) = s_pfnNow.load();
    return now != nullptr ? now() : qz_gettimeofsystem();
}
