/*
 * Serves the receivers connected to the transmitter, driven by events that the session layer
 * delivers to one callback. The events share a session list that exists from protocol init to
 * destroy. Received bytes are pushed into the session's stream; each whole message taken from it
 * is looked up in a route table, checked for login and length, and handed to a handler that turns
 * it into a control call to the owner and, for some messages, a reply. An event that returns -1
 * ends its session, as after a channel request, a bad stream, long silence or a missed login.
 */
#include "sys/netcomm/netcomm_tx.h"

#if QZ_BUILD_TX

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sys/netcomm/netcomm_peer.h"
#include "util/log/qz_log.h"
#include "util/vxr/qz_vxr_stream.h"

namespace {

const char* const kLog = "sys.netcomm";

// Period of the per-session check, and so the delay with which a limit is noticed: a receiver
// whose silence reaches 6000 ms just after one check is closed about a second later, at the next.
constexpr QZ_S64 kTimerMs = 1000;
// A receiver silent for longer than this is dropped (it sends every second).
constexpr QZ_U64 kSilenceMs = 5999;
// A connection not logged in by then is closed (a receiver logs in at once).
constexpr QZ_U64 kLoginMs = 5000;

// One connected receiver.
struct qz_nettx_session_t {
    // Key that find_session compares. The handle belongs to the session layer and is not freed
    // here.
    qz_net_session_t* pHandle = nullptr;
    // Starts as the connect time, so a session that has sent nothing still has a time to be
    // measured from.
    QZ_U64 u64LastTime = 0;  // last whole message received since login
    // Start of the login deadline. Nothing received moves it.
    QZ_U64 u64ConnectTime = 0;
    // Keeps bytes between receive events, so that a message split over several of them is still
    // put together.
    qz_vxr_stream_t stStream{};
    QZ_U32 set_chlist_status = 0;
    // Set by a login the owner accepted: before it only a login is handled,
    // so an unknown peer can change no setting and learn no paired id.
    bool bLoggedIn = false;
    // Replaced by a newer session of the same receiver: closed at its timer.
    bool bDrop = false;
};

// Session list of the "tx" endpoint, from protocol init to destroy. Only the
// session layer's thread touches it.
struct qz_nettx_ctrl_t {
    // Held by pointer so that a session keeps its address when the vector grows or another entry
    // is erased: handlers hold a Session* across calls to the owner.
    std::vector<std::unique_ptr<qz_nettx_session_t>> sessions;
};

// Null before init, after destroy, and when the allocation at init failed, so code that needs the
// list tests it first.
std::unique_ptr<qz_nettx_ctrl_t> s_pstTxCtrl;
// Set from the UART thread, taken by the session layer's thread.
std::atomic<QZ_U32> s_u32SwitchChannelFlag{0};

using Session = qz_nettx_session_t;
using Ctrl = qz_netcomm_ctrl_t;

// The result is borrowed from the list and stays valid until the session's closed event or the
// protocol's destroy. Without a list the answer is the same as for an unknown handle.
Session* find_session(qz_net_session_t* h) {
    if (!s_pstTxCtrl) return nullptr;
    for (auto& s : s_pstTxCtrl->sessions)
        if (s->pHandle == h) return s.get();
    return nullptr;
}

// Values in use here: kTimerMs for the next regular check, 0 for a check at once, -1 to stop the
// timer when the session closes.
int set_timer(const Ctrl* ctrl, qz_net_session_t* h, QZ_S64 ms) {
    return qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_SET_TIMER, &ms, sizeof(ms));
}

std::string text(const void* field, QZ_U32 size) { return qz_wifi_text(field, size); }

// Copies a text field into another, cut so that its terminator fits.
template <class D, size_t N, class S, size_t M>
void copy_text(D (&dst)[N], const S (&src)[M]) {
    // For example, 40 characters copied into a 32-byte field leave the first 31 and the
    // terminator.
    qz_wifi_set_text(dst, N, text(src, M));
}

// A payload may be shorter than its record where only a prefix is read: the
// record is unpacked from a zero-filled copy.
template <class T>
void unpack_padded(const QZ_U8* payload, QZ_U16 len, T* rec, int (*unpack)(const QZ_U8*, QZ_U32, T*, qz_wifi_order_t)) {
    // The copy handles both mismatches: a shorter payload leaves zeros at the end, a longer one is
    // cut at sizeof(T). The unpacker therefore gets exactly the size it expects, whatever len was.
    QZ_U8 buf[sizeof(T)] = {0};
    memcpy(buf, payload, std::min<size_t>(len, sizeof(T)));
    unpack(buf, sizeof(T), rec, QZ_WIFI_ORDER_LE);
}

void fill_chnl(qz_vxr_channel_info_t* out, const qz_netcomm_channellist_t& in) {
    // The keep-alive reply passes a list that was just unpacked from the receiver's request.
    // Without the clearing, entries behind the new count would go back with the receiver's old
    // values.
    memset(out, 0, sizeof(*out));
    copy_text(out->as8Country, in.au8Country);
    // The count comes from the owner and is cut to the wire record's capacity. If it reports three
    // channels too many, the first QZ_VXR_CHNL_MAX are sent and the count says so.
    QZ_U32 n = std::min<QZ_U32>(in.u32ChannelNum, QZ_VXR_CHNL_MAX);
    out->s32ChannelNum = static_cast<QZ_S32>(n);
    for (QZ_U32 i = 0; i < n; i++) out->as32Channellist[i] = static_cast<QZ_S32>(in.au32ChannelList[i]);
}

int write_msg(const Ctrl* ctrl, Session* s, int cmd, const void* data, int len) {
    return qz_netcomm_peer_write(ctrl, s->pHandle, cmd, data, len);
}

// Tells the access-point module which receivers are linked now.
int qz_tx_send_macinfo(const Ctrl* ctrl, Session* s, const std::string& rxDevId) {
    // Fetches the two paired entries and the number of linked receivers from the owner, merges
    // them into one record and hands that back for the access-point module. A failure at either
    // query sends nothing.
    qz_param_connected_relation_t rel{};
    if (qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_GET_TXCONNECTINFO, &rel, sizeof(rel)) < 0) return -1;
    QZ_U32 dummy = 0;
    // The number of linked receivers is the call's return value; dummy just gives the call a
    // buffer.
    int connected = qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMMOM_CTRL_GET_RXCONNECTCOUNT, &dummy, sizeof(dummy));
    if (connected < 0) return -1;
    set_ap_mac_info_t mac{};
    mac.rx_num = static_cast<QZ_U8>(rel.nMaxConnectCount);
    // With two receivers linked both entries get status 1. With one linked, the entry whose id
    // equals rxDevId gets it and the other stays 0: if the id matches entry 1, the statuses are 0
    // and 1.
    for (int i = 0; i < 2; i++) {
        memcpy(mac.sta_info[i].mac, rel.stConnectInfo[i].szDevId, sizeof(mac.sta_info[i].mac));
        // Ids compared as texts within their fields: neither side need be
        // terminated.
        if (connected == 2 || text(rel.stConnectInfo[i].szDevId, sizeof(rel.stConnectInfo[i].szDevId)) == rxDevId)
            mac.sta_info[i].status = 1;
    }
    if (qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_SEND_MAC_TO_WIFI, &mac, sizeof(mac)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SEND_RXMAC_INFO failure!");
        return -1;
    }
    return 0;
}

// The request is copied into the owner's record, the owner decides, and the reply is built from
// what the owner left in that record. A refusal is answered too, so that the receiver learns it
// from u8Suc.
int qz_tx_login_proc(const Ctrl* ctrl, Session* s, QZ_U8* payload, QZ_U16) {
    qz_vxr_logininfo_t req;
    // Unpacked into a separate record first, because the reply is later packed over the same
    // payload bytes. The length was checked by dispatch against the route's minimum.
    qz_vxr_logininfo_unpack(payload, sizeof(req), &req);

    qz_netcomm_logininfo_t rec{};
    // Refused unless an owner that accepts says otherwise: a failing owner
    // must not let the request's own 0 go back as "accepted".
    rec.u8Suc = 1;
    rec.u8DevType = req.u8DevType;
    rec.u8DevNum = req.u8DevNum;
    // The owner sends video to this address: it is the connection's own,
    // never what the peer claims.
    char peer[32] = {0};
    if (qz_net_session_get_dst_ip(s->pHandle, peer, sizeof(peer)) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "no peer address for handle:%p", static_cast<void*>(s->pHandle));
    std::string claim = text(req.au8DevIp, sizeof(req.au8DevIp));
    if (claim != peer) QZ_LOG(kLog, QZ_LOG_WARN, "login from %s claims address %s", peer, claim.c_str());
    qz_wifi_set_text(rec.au8DevIp, peer);
    copy_text(rec.au8DevMac, req.au8DevMac);
    copy_text(rec.au8RelMac, req.au8RelMac);
    copy_text(rec.au8TxSn, req.au8TxSn);
    rec.u32RxPairStatus = req.u32RxPairStatus;
    // Taken before the owner sees the record, so the id matched against the paired entries is the
    // one the receiver sent, even if the owner rewrites the field.
    const std::string rxDevId = text(rec.au8DevMac, sizeof(rec.au8DevMac));

    int rc = qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_LOGIN, &rec, sizeof(rec));
    if (rc < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_LOGIN failure!");
        rec.u8Suc = 1;
    } else if (qz_tx_send_macinfo(ctrl, s, rxDevId) != 0) {
        // The login stands all the same: a failure to inform the access-point module is logged and
        // does not change the answer.
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_tx_send_macinfo failure!");
    }
    // Both conditions count: the call must succeed and the owner must have written 0. A refused
    // repeat login takes a logged-in session back to the state before login, and since the
    // deadline runs from the connect time, the next timer may then close it.
    s->bLoggedIn = rc >= 0 && rec.u8Suc == 0;
    qz_netcomm_set_established(ctrl, s->pHandle, s->bLoggedIn);

    // Starts from zeros instead of the request, so a field not set below does not echo what the
    // receiver sent.
    qz_vxr_logininfo_t rep{};
    rep.u8Suc = rec.u8Suc;
    rep.u8DevType = rec.u8DevType;
    rep.u8DevNum = rec.u8DevNum;
    copy_text(rep.au8DevIp, rec.au8DevIp);
    copy_text(rep.au8DevMac, rec.au8DevMac);
    copy_text(rep.au8RelMac, rec.au8RelMac);
    copy_text(rep.au8TxSn, rec.au8TxSn);
    copy_text(rep.as8Ssid, rec.stApInfo.au8Ssid);
    copy_text(rep.as8Pwd, rec.stApInfo.au8Passwd);
    fill_chnl(&rep.stChnlList, rec.stChnlList);
    rep.u32HdmiStatus = rec.u32HdmiStatus;
    rep.u32ViMode = rec.u32ViMode;
    // The reply has the same record type as the request, so it takes the same sizeof bytes the
    // request was unpacked from.
    qz_vxr_logininfo_pack(&rep, payload, sizeof(rep));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_login_tx_response------");
    if (write_msg(ctrl, s, VXR_NET_LOGIN, payload, sizeof(rep)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "VXR_LOGIN_CMD failure!");
        return -1;
    }
    return 0;
}

// Answers with the receiver's own record after overwriting its status fields. If the owner fails,
// no reply goes out, but the message still counts as a sign of life in qz_tx_msg_process.
int qz_tx_keep_alive_proc(const Ctrl* ctrl, Session* s, QZ_U8* payload, QZ_U16) {
    qz_vxr_keepalive_info_t req;
    qz_vxr_keepalive_info_unpack(payload, sizeof(req), &req);
    // Of the request, the Wi-Fi signal alone is passed to the owner; the other fields of info are
    // there for its answer.
    qz_netcomm_keepalive_info_t info{};
    info.stQosInfo.s32WifiSignal = req.stQosInfo.s32WifiSignal;
    if (qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_KEELALIVE, &info, sizeof(info)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_KEELALIVE failure!");
        return -1;
    }
    // The QoS block and the reserved bytes go back as the receiver sent them.
    req.u32HdmiStatus = info.u32HdmiStatus;
    req.u32Channel = info.u32Channel;
    req.u32SceneMode = info.u32SceneMode;
    req.u32VideoMode = info.u32VideoMode;
    req.u32Mcs = info.u32Mcs;
    fill_chnl(&req.stChnlList, info.stChnlList);
    qz_vxr_keepalive_info_pack(&req, payload, sizeof(req));
    if (write_msg(ctrl, s, VXR_NET_KEEPALIVE, payload, sizeof(req)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "VXR_NET_KEEPALIVE failure!");
        return -1;
    }
    return 0;
}

// Sets a new access-point password. The receiver gets no reply, whether the owner takes it or not.
int qz_tx_set_ap_passwd_proc(const Ctrl* ctrl, Session* s, QZ_U8* payload, QZ_U16 len) {
    qz_vxr_ap_passwd_t rec;
    unpack_padded(payload, len, &rec, qz_vxr_ap_passwd_unpack);
    // Holds 31 characters and the terminator; a longer password is cut to that.
    QZ_U8 pwd[32] = {0};
    copy_text(pwd, rec.au8Passwd);
    int rc = qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_SET_PASSWD, pwd, sizeof(pwd));
    memset(pwd, 0, sizeof(pwd));
    if (rc < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_PASSWD failure!");
        return -1;
    }
    return 0;
}

// Name and password go to the owner in one record, so both are set by a single control call. No
// reply is sent.
int qz_tx_set_ap_ssid_proc(const Ctrl* ctrl, Session* s, QZ_U8* payload, QZ_U16 len) {
    qz_vxr_apssid_info_t rec;
    unpack_padded(payload, len, &rec, qz_vxr_apssid_info_unpack);
    qz_netcomm_apssid_t ap{};
    copy_text(ap.au8Ssid, rec.as8Ssid);
    copy_text(ap.au8Passwd, rec.as8Pwd);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---tx ap_ssid: %s", text(ap.au8Ssid, sizeof(ap.au8Ssid)).c_str());
    // The length is logged in place of the password, which keeps it out of the log.
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---tx ap_passwd: (%zu characters)", text(ap.au8Passwd, sizeof(ap.au8Passwd)).size());
    int rc = qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_SET_SSID, &ap, sizeof(ap));
    memset(&ap, 0, sizeof(ap));
    if (rc < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_SSID error");
        return -1;
    }
    return 0;
}

// Sends no reply: dispatch ends the link after this message, whatever this handler returns.
int qz_tx_set_wifi_channel_proc(const Ctrl* ctrl, Session* s, QZ_U8* payload, QZ_U16) {
    qz_vxr_wifi_channel_t rec;
    qz_vxr_wifi_channel_unpack(payload, sizeof(rec), &rec, QZ_WIFI_ORDER_LE);
    QZ_U32 chnl = rec.u32Channel;
    if (qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, &chnl, sizeof(chnl)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_WIFI_CHANNEL failure!");
        return -1;
    }
    return 0;
}

// The message needs no payload. The session handle passed with the control call is what tells the
// owner which receiver is meant.
int qz_tx_pair_proc(const Ctrl* ctrl, Session* s, QZ_U8*, QZ_U16) {
    if (qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_SET_PAIR_STATUS, nullptr, 0) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_PAIR_STATUS failure!");
        return -1;
    }
    return 0;
}

// Replies if the owner took the language: the request record goes back with u8Suc set to 0. After
// a failure the receiver hears nothing.
int qz_tx_set_default_language_proc(const Ctrl* ctrl, Session* s, QZ_U8* payload, QZ_U16) {
    qz_vxr_default_language_t rec;
    qz_vxr_default_language_unpack(payload, sizeof(rec), &rec);
    QZ_U32 lang = rec.u32DefaultLanguage;
    if (qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE, &lang, sizeof(lang)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE failure!");
        return -1;
    }
    rec.u8Suc = 0;
    qz_vxr_default_language_pack(&rec, payload, sizeof(rec));
    if (write_msg(ctrl, s, VXR_NET_SET_LANGUAGE, payload, sizeof(rec)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "VXR_NET_SET_LANGUAGE failure!");
        return -1;
    }
    return 0;
}

// Converts the owner's pairing record into the wire record field by field. The answer names paired
// devices, which is why the route asks for a login.
int qz_tx_get_connectinfo_proc(const Ctrl* ctrl, Session* s, QZ_U8*, QZ_U16) {
    qz_param_connected_relation_t rel{};
    if (qz_netcomm_ctrl(ctrl, s->pHandle, EM_NETCOMM_CTRL_GET_TXCONNECTINFO, &rel, sizeof(rel)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_GET_TXCONNECTINFO failure!");
        return -1;
    }
    qz_vxr_connect_relation_t wire{};
    wire.nConnectMode = rel.nConnectMode;
    wire.nMaxConnectCount = rel.nMaxConnectCount;
    wire.nConnectCount = rel.nConnectCount;
    for (int i = 0; i < 2; i++) {
        const qz_param_connectinfo_t& e = rel.stConnectInfo[i];
        // The texts are copied as whole fixed-size fields, so they need no terminator on either
        // side.
        memcpy(wire.stConnectInfo[i].szDevModel, e.szDevModel, 32);
        memcpy(wire.stConnectInfo[i].szDevId, e.szDevId, 32);
        memcpy(wire.stConnectInfo[i].szIpAddr, e.szIpAddr, 16);
        wire.stConnectInfo[i].nPort = e.nPort;
    }
    // The reply needs its own buffer: the route accepts an empty payload, so the request may have
    // no room to pack into.
    QZ_U8 out[sizeof(wire)];
    qz_vxr_connect_relation_pack(&wire, out, sizeof(out));
    if (write_msg(ctrl, s, VXR_NET_GET_TXCONNECTINFO, out, sizeof(out)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "VXR_NET_GET_TXCONNECTINFO failure!");
        return -1;
    }
    return 0;
}

// The protocol, one row per message the transmitter handles: the smallest
// payload the handler reads and whether the receiver must be logged in.
struct Route {
    QZ_U16 no;
    // Gets the payload behind the header and its length, and may overwrite the payload with its
    // reply.
    int (*fn)(const Ctrl*, Session*, QZ_U8*, QZ_U16);
    // Handlers that unpack a full record rely on this check and do not look at the length
    // themselves, so it must grow with what they read.
    QZ_U16 minLen;
    bool needsLogin;
    // Log text for a payload that is too short. It is empty where minLen is 0, since an unsigned
    // length cannot fall below that.
    const char* shortMsg;
};
// A new message needs a row here and a handler; its number must not appear twice, because dispatch
// would then use the later row.
const Route kRoutes[] = {
    {VXR_NET_SET_CHANNEL, qz_tx_set_wifi_channel_proc, 37, true, "bad parameter!"},
    {VXR_NET_SET_SSID, qz_tx_set_ap_ssid_proc, 65, true, "bad parameter!"},
    {VXR_NET_SET_PASSWD, qz_tx_set_ap_passwd_proc, 65, true, "bad parameter failure!!!"},
    {VXR_NET_LOGIN, qz_tx_login_proc, 291, false, "bad parameter!"},
    {VXR_NET_KEEPALIVE, qz_tx_keep_alive_proc, 220, true, "bad parameter!"},
    {VXR_NET_PAIR_ACK, qz_tx_pair_proc, 0, true, ""},
    {VXR_NET_SET_LANGUAGE, qz_tx_set_default_language_proc, 37, true, "bad parameter!"},
    {VXR_NET_GET_TXCONNECTINFO, qz_tx_get_connectinfo_proc, 0, true, ""},
};

// Handles one whole message; false when the link must end after it.
bool dispatch(const Ctrl* ctrl, Session* s, const qz_vxr_msghdr_t& hdr, QZ_U8* payload) {
    const Route* r = nullptr;
    for (const Route& e : kRoutes)
        if (e.no == hdr.u16MsgNo) r = &e;
    if (r == nullptr) {
        QZ_LOG(kLog, QZ_LOG_WARN, "--- unknown vxr commad(%#X)", hdr.u16MsgNo);
        return true;
    }
    // Tested before the length and before the channel rule below: a channel request from a session
    // that is not logged in is ignored and leaves the link open.
    if (r->needsLogin && !s->bLoggedIn) {
        QZ_LOG(kLog, QZ_LOG_WARN, "--- vxr command(%#X) before login, ignored", hdr.u16MsgNo);
        return true;
    }
    // After a channel request the link ends, whatever became of it: the
    // receiver reconnects once the channel has changed.
    const bool keep = hdr.u16MsgNo != VXR_NET_SET_CHANNEL;
    if (hdr.u16MsgLen < r->minLen) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s (command %#X, %u bytes)", r->shortMsg, hdr.u16MsgNo, hdr.u16MsgLen);
        return keep;
    }
    // The handler's result is not used. A failed request has been logged by the handler and does
    // not end the link.
    r->fn(ctrl, s, payload, hdr.u16MsgLen);
    return keep;
}

// Returns 0 when the stream needs more bytes and -1 when the session is to be closed.
int qz_tx_msg_process(const Ctrl* ctrl, qz_net_session_t* h, const QZ_U8* data, QZ_U32 len) {
    if (data == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    Session* s = find_session(h);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not found session, handle:%p", static_cast<void*>(h));
        return -1;
    }
    // Bytes that find no room would leave a gap in the stream, and message boundaries after it
    // could not be trusted, so the session ends.
    if (qz_vxr_stream_push(&s->stStream, data, len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "buffer is full!!!");
        return -1;
    }
    // One event may carry several messages or part of one. If one and a half arrive, the first is
    // handled here and the half stays in the stream until the next event completes it.
    for (;;) {
        qz_vxr_msghdr_t hdr;
        QZ_U8* msg = nullptr;
        int rc = qz_vxr_stream_next(&s->stStream, &hdr, &msg);
        if (rc == QZ_VXR_STREAM_MORE) return 0;
        if (rc == QZ_VXR_STREAM_BAD) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg");
            return -1;
        }
        // Heard when it arrived, not once its reply has gone out.
        const QZ_U64 now = qz_netcomm_now();
        // msg points at the header, so the payload starts QZ_VXR_HDR_LEN bytes further on.
        const bool keep = dispatch(ctrl, s, hdr, msg + QZ_VXR_HDR_LEN);
        // After login every whole message counts as a sign of life, handled
        // or not; before it nothing does: the login deadline holds.
        if (s->bLoggedIn) s->u64LastTime = now;
        // Messages still waiting behind a channel request are not handled.
        if (!keep) return -1;
    }
}

// Connected at 10000 and not logged in, a session is closed by a check at 15000. With the last
// message at 20000, a check at 25999 keeps it and one at 26000 closes it.
int qz_tx_check_keepalive(Session* s) {
    QZ_U64 now = qz_netcomm_now();
    // Connections that never log in would hold the listener's places.
    if (!s->bLoggedIn && now - s->u64ConnectTime >= kLoginMs) {
        QZ_LOG(kLog, QZ_LOG_WARN, "session:%p, handle:%p, no login, connected at:%llu, curtime:%llu!",
               static_cast<void*>(s), static_cast<void*>(s->pHandle),
               static_cast<unsigned long long>(s->u64ConnectTime), static_cast<unsigned long long>(now));
        return -1;
    }
    QZ_U32 one = 1;
    // Test and clear are one atomic step, so one request closes one session and not each that is
    // checked afterwards. Exactly 1 matches. A session that missed its login returned above
    // without taking the flag, which is left for another.
    bool switching = s_u32SwitchChannelFlag.compare_exchange_strong(one, 0);
    if (now - s->u64LastTime > kSilenceMs || switching) {
        QZ_LOG(kLog, QZ_LOG_WARN, "session:%p, handle:%p, timeout, last time:%llu, curtime:%llu!",
               static_cast<void*>(s), static_cast<void*>(s->pHandle),
               static_cast<unsigned long long>(s->u64LastTime), static_cast<unsigned long long>(now));
        s_u32SwitchChannelFlag.store(0);
        return -1;
    }
    return 0;
}

int on_established(const Ctrl* ctrl, qz_net_session_t* h) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_ESTABLISHED!");
    // Init returns 0 even if the list could not be allocated; this is where that shows, by
    // refusing the connection.
    if (!s_pstTxCtrl) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_tx_add_session failure!");
        return -1;
    }
    std::unique_ptr<Session> s(new (std::nothrow) Session());
    if (!s) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_tx_add_session failure!");
        return -1;
    }
    s->pHandle = h;
    // One clock reading for both, so silence and the login deadline start at the same moment.
    s->u64LastTime = s->u64ConnectTime = qz_netcomm_now();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "add session:%p, handle:%p!", static_cast<void*>(s.get()), static_cast<void*>(h));
    s_pstTxCtrl->sessions.push_back(std::move(s));
    if (set_timer(ctrl, h, kTimerMs) < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_TIMER failure!");
    return 0;
}

// The timer and the logout do not need the list, so a close that arrives after destroy still does
// both.
int on_closed(const Ctrl* ctrl, qz_net_session_t* h) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_CLOSED!");
    QZ_LOG(kLog, QZ_LOG_DEBUG, "stop timer:%p", static_cast<void*>(h));
    set_timer(ctrl, h, -1);
    // Told before the entry is erased, so the owner can still look the session up while it handles
    // the logout. It is sent for connections that did not log in as well.
    qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_LOGOUT, nullptr, 0);
    if (!s_pstTxCtrl) return 0;
    auto& v = s_pstTxCtrl->sessions;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if ((*it)->pHandle == h) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "delete session:%p, handle:%p!", static_cast<void*>(it->get()),
                   static_cast<void*>(h));
            v.erase(it);
            break;
        }
    }
    return 0;
}

}  // namespace

QZ_S32 qz_nettx_callback(qz_net_session_t* pHandle, QZ_U8 u8Type, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser) {
    const Ctrl* ctrl = static_cast<const Ctrl*>(pUser);
    switch (u8Type) {
    case EM_NETINFO_PROTOCOL_INIT:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_PROTOCOL_INIT!");
        // A repeated init keeps the existing list and its sessions.
        if (!s_pstTxCtrl) {
            s_pstTxCtrl.reset(new (std::nothrow) qz_nettx_ctrl_t());
            if (!s_pstTxCtrl) QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        }
        return 0;
    case EM_NETINFO_PROTOCOL_DESTROY:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_PROTOCOL_DESTROY!");
        // Frees the sessions still listed; from here on, find_session returns null.
        s_pstTxCtrl.reset();
        return 0;
    case EM_NETINFO_ESTABLISHED:
        return on_established(ctrl, pHandle);
    case EM_NETINFO_CLOSED:
        return on_closed(ctrl, pHandle);
    case EM_NETINFO_RECEIVE:
        return qz_tx_msg_process(ctrl, pHandle, pu8Data, u32DataLen) < 0 ? -1 : 0;
    case EM_NETINFO_TIMER: {
        // Armed again on each timer event before the checks, so a session that passes them gets
        // its next look. If one fails, the closed event stops the timer.
        set_timer(ctrl, pHandle, kTimerMs);
        Session* s = find_session(pHandle);
        if (s != nullptr && s->bDrop) {
            QZ_LOG(kLog, QZ_LOG_WARN, "session:%p replaced by a new login, closed", static_cast<void*>(pHandle));
            return -1;
        }
        return s == nullptr ? 0 : qz_tx_check_keepalive(s);
    }
    default:
        return 0;
    }
}

// Goes straight to the peer writer and leaves the session list alone, which belongs to the session
// layer's thread.
int qz_tx_write_callback(qz_netcomm_ctrl_t* pstCtrl, void* handle, int nCmd, void* pData, int nLen) {
    return qz_netcomm_peer_write(pstCtrl, handle, nCmd, pData, nLen);
}

void qz_tx_drop_session(qz_net_session_t* pHandle) {
    Session* s = find_session(pHandle);
    if (s == nullptr) return;
    // The session is marked, not erased: its entry stays in the list until the closed event, so
    // pointers to it in calls still running remain valid.
    s->bLoggedIn = false;
    // Stays set for good. Even if a login were accepted on the old connection before its timer
    // runs, the timer still closes it.
    s->bDrop = true;
    qz_netcomm_set_established(qz_netcomm_get_ctrl(), pHandle, false);
    // The timer event sees bDrop and returns -1, which closes the session the usual way.
    set_timer(qz_netcomm_get_ctrl(), pHandle, 0);
}

// Uses the limit of the keep-alive check: 5999 ms of silence is still live, 6000 is not. A silent
// session thus stops being live at once, even if its timer has yet to close it.
bool qz_tx_session_live(qz_net_session_t* pHandle) {
    Session* s = find_session(pHandle);
    return s != nullptr && !s->bDrop && qz_netcomm_now() - s->u64LastTime <= kSilenceMs;
}

// Storing 1 asks for a drop, storing 0 withdraws one not yet taken. The check does not act on
// other values.
void qz_tx_set_SwitchChannelFlag(QZ_U32 nVal) { s_u32SwitchChannelFlag.store(nVal); }

QZ_U32 qz_tx_get_SwitchChannelFlag(void) { return s_u32SwitchChannelFlag.load(); }

#endif
