/*
 * Drives the receiver's end of the link as a small state machine fed by session events through
 * qz_netrx_callback. A connect clears the old state, arms the timer and sends the login; received
 * bytes pass through one reassembly buffer, and each whole message goes through the kRoutes table
 * to a handler that turns the wire record into a host record for the owner. The shared
 * login_status goes from UNCONNECTED over ESTABLISH to CONNECTED, and decides both which messages
 * are let in and what a timer tick does. Ticks either send a keep-alive or return -1, which ends
 * the session. The state and the buffer have no lock and belong to the session layer's thread,
 * while the channel-switch flag is atomic because another thread sets it.
 */
#include "sys/netcomm/netcomm_rx.h"

#if QZ_BUILD_RX

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "sys/netcomm/netcomm_peer.h"
#include "util/log/qz_log.h"
#include "util/vxr/qz_vxr_stream.h"

namespace {

// Log tag shared by the calls below.
const char* const kLog = "sys.netcomm";

using Ctrl = qz_netcomm_ctrl_t;

// Zeroed at start, which reads as UNCONNECTED with no attempts counted. There is one record, so
// the code serves one connection at a time.
qz_netrx_mng_t s_netRx_mng{};
// The one connection's reassembly buffer: a reply may arrive in pieces.
qz_vxr_stream_t s_stStream{};
// Set from the UART thread, taken by the session layer's thread.
std::atomic<QZ_U32> s_u32SwitchChannelFlag{0};

// An unchecked cast: the endpoint must be registered with the netcomm control record as its user
// pointer.
Ctrl* ctrl_of(void* pUser) { return static_cast<Ctrl*>(pUser); }

// The time travels by address as a 64-bit value, so the owner has to read it at that width.
// on_closed passes -1 to stop the timer.
int set_timer(Ctrl* ctrl, void* h, QZ_S64 ms) {
    return qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_SET_TIMER, &ms, sizeof(ms));
}

// Bounds the read by the field's width, so callers pass the size of the field itself.
std::string text(const void* field, QZ_U32 size) { return qz_wifi_text(field, size); }

// Both widths are deduced from the array types, so a plain pointer in either place does not
// compile and a changed field width is followed without touching the callers.
template <class D, size_t N, class S, size_t M>
void copy_text(D (&dst)[N], const S (&src)[M]) {
    qz_wifi_set_text(dst, N, text(src, M));
}

// Clearing the count starts a new round of attempts, so a transmitter that stays away is reported
// once per round and not on each further attempt.
void connect_fail(Ctrl* ctrl, void* h) {
    qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_CONNECT_FAIL, nullptr, 0);
    s_netRx_mng.reconnect_count = 0;
}

// Sends the owner's default language to the transmitter. qz_rx_login_proc calls it first, and
// qz_rx_set_default_language_proc calls it again when the transmitter answers that it could not
// store the value.
int qz_rx_set_default_language_request(Ctrl* ctrl, void* h) {
    QZ_U32 lang = 0;
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_GET_DEFAULT_LANGUAGE, &lang, sizeof(lang)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_GET_DEFAULT_LANGUAGE error");
        return -1;
    }
    qz_vxr_default_language_t rec{};
    rec.u32DefaultLanguage = lang;
    QZ_U8 out[sizeof(rec)];
    // The pack result is not looked at here or in the other senders: packing fails for a null
    // argument or a short output, and out has exactly the record's size.
    qz_vxr_default_language_pack(&rec, out, sizeof(out));
    if (qz_rx_write_callback(ctrl, h, VXR_NET_SET_LANGUAGE, out, sizeof(out)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "RX VXR_NET_SET_LANGUAGE error");
        return -1;
    }
    return 0;
}

// Builds the login from the owner's parameters. The reply fields (SSID, password, channel list)
// stay zero, since the transmitter is the one to fill them.
int qz_rx_login_request(Ctrl* ctrl, void* h) {
    qz_netcomm_logininfo_t info{};
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_GET_LOGIN_PARAM, &info, sizeof(info)) < 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_GET_LOGIN_PARAM error");
    qz_vxr_logininfo_t rec{};
    rec.u8DevType = info.u8DevType;
    rec.u8DevNum = info.u8DevNum;
    copy_text(rec.au8DevIp, info.au8DevIp);
    copy_text(rec.au8DevMac, info.au8DevMac);
    copy_text(rec.au8RelMac, info.au8RelMac);
    copy_text(rec.au8TxSn, info.au8TxSn);
    rec.u32RxPairStatus = info.u32RxPairStatus;
    QZ_U8 out[sizeof(rec)];
    qz_vxr_logininfo_pack(&rec, out, sizeof(out));
    if (qz_rx_write_callback(ctrl, h, VXR_NET_LOGIN, out, sizeof(out)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rx_login_request failure!");
        return -1;
    }
    // Set after the write has succeeded: a failed write leaves UNCONNECTED, and on_timer then
    // closes the session. The reply is handled on this same thread, so it cannot be dispatched
    // before this line has run.
    s_netRx_mng.login_status = ESTABLISH;
    return 0;
}

// The wire's channel list into the host record: country cut to three
// characters, count to what the record holds.
void take_chnl(qz_netcomm_channellist_t* out, const qz_vxr_channel_info_t& in) {
    // Clears the whole list first, so entries past the count read as zero.
    memset(out, 0, sizeof(*out));
    copy_text(out->au8Country, in.as8Country);
    // A copy first: the wire record is packed, and clamp takes references.
    const QZ_S32 num = in.s32ChannelNum;
    // The count comes from the wire and bounds the loop below: -1 becomes 0 and copies nothing,
    // and QZ_VXR_CHNL_MAX + 5 becomes QZ_VXR_CHNL_MAX.
    QZ_S32 n = std::clamp<QZ_S32>(num, 0, QZ_VXR_CHNL_MAX);
    out->u32ChannelNum = static_cast<QZ_U32>(n);
    for (QZ_S32 i = 0; i < n; i++) out->au32ChannelList[i] = static_cast<QZ_U32>(in.as32Channellist[i]);
}

// Reached in state ESTABLISH alone. The owner gets the reply whether it accepts or refuses and
// tells the two apart by u8Suc. Unpacking with the record's full size is sound because dispatch
// has already compared the message length with this record's size; the other handlers rely on the
// same check.
int qz_rx_login_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    qz_vxr_logininfo_t rep;
    qz_vxr_logininfo_unpack(payload, sizeof(rep), &rep);
    if (rep.u8Suc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "RX login failure");
    } else {
        // From here on dispatch lets the pushed settings in, and a second login reply is ignored.
        s_netRx_mng.login_status = CONNECTED;
    }
    qz_netcomm_logininfo_t info{};
    info.u8Suc = rep.u8Suc;
    info.u8DevNum = rep.u8DevNum;
    info.u8DevType = rep.u8DevType;
    copy_text(info.au8DevIp, rep.au8DevIp);
    copy_text(info.au8DevMac, rep.au8DevMac);
    copy_text(info.au8RelMac, rep.au8RelMac);
    copy_text(info.au8TxSn, rep.au8TxSn);
    copy_text(info.stApInfo.au8Ssid, rep.as8Ssid);
    copy_text(info.stApInfo.au8Passwd, rep.as8Pwd);
    take_chnl(&info.stChnlList, rep.stChnlList);
    info.u32HdmiStatus = rep.u32HdmiStatus;
    info.u32ViMode = rep.u32ViMode;
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_LOGIN, &info, sizeof(info)) < 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_RX_LOGIN_RES error");
    memset(&info.stApInfo, 0, sizeof(info.stApInfo));
    // The answer comes back later as VXR_NET_SET_LANGUAGE. A failure to send is logged and leaves
    // the link up.
    if (qz_rx_set_default_language_request(ctrl, h) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rx_set_default_language_request error");
    return 0;
}

// Passes on the transmitter's five state values and its channel list; the reply's QoS block is not
// handed over. The silence clock was already renewed in qz_rx_msg_process.
int qz_rx_keep_alive_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    qz_vxr_keepalive_info_t rep;
    qz_vxr_keepalive_info_unpack(payload, sizeof(rep), &rep);
    qz_netcomm_keepalive_info_t info{};
    info.u32HdmiStatus = rep.u32HdmiStatus;
    info.u32Channel = rep.u32Channel;
    info.u32SceneMode = rep.u32SceneMode;
    info.u32VideoMode = rep.u32VideoMode;
    info.u32Mcs = rep.u32Mcs;
    take_chnl(&info.stChnlList, rep.stChnlList);
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_KEELALIVE, &info, sizeof(info)) < 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_KEELALIVE error");
    return 0;
}

// Texts the transmitter pushes end up in the radio's configuration: they
// pass the shared checks before anything is raised.
int qz_rx_set_ap_ssid_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    qz_vxr_apssid_info_t rec;
    qz_vxr_apssid_info_unpack(payload, sizeof(rec), &rec, QZ_WIFI_ORDER_LE);
    qz_netcomm_apssid_t ap{};
    copy_text(ap.au8Ssid, rec.as8Ssid);
    copy_text(ap.au8Passwd, rec.as8Pwd);
    // The checks run on the texts already cut to the host record's width, so what is checked is
    // exactly what the owner receives.
    const std::string ssid = text(ap.au8Ssid, sizeof(ap.au8Ssid));
    const std::string pwd = text(ap.au8Passwd, sizeof(ap.au8Passwd));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- ap_ssid: %s", ssid.c_str());
    // Logs the length alone, which keeps the password out of the log.
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- ap_passwd: (%zu characters)", pwd.size());
    // The branches below set rc instead of returning, so that refusal, owner failure and success
    // all reach the clearing at the end.
    int rc = 0;
    if (!qz_wifi_ssid_valid(ssid) || !qz_wifi_password_valid(pwd)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- SSID or password refused");
        rc = -1;
    } else if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_SET_SSID, &ap, sizeof(ap)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_SSID error");
        rc = -1;
    }
    memset(&ap, 0, sizeof(ap));
    memset(&rec, 0, sizeof(rec));
    return rc;
}

int qz_rx_set_ap_passwd_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    qz_vxr_ap_passwd_t rec;
    qz_vxr_ap_passwd_unpack(payload, sizeof(rec), &rec, QZ_WIFI_ORDER_LE);
    // The owner gets a fixed 32-byte field, terminator included. The check below reads this copy
    // and not the wider wire field.
    QZ_U8 pwd[32] = {0};
    copy_text(pwd, rec.au8Passwd);
    int rc = 0;
    if (!qz_wifi_password_valid(text(pwd, sizeof(pwd)))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- password refused");
        rc = -1;
    } else if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_SET_PASSWD, pwd, sizeof(pwd)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_PASSWD error");
        rc = -1;
    }
    memset(pwd, 0, sizeof(pwd));
    memset(&rec, 0, sizeof(rec));
    return rc;
}

// 35 and 24 carry one 32-bit value after the status byte.
QZ_U32 value_at_1(const QZ_U8* payload) { return qz_vxr_unpack_u32(payload + 1); }

// Reads the value straight from the payload, at bytes 1 to 4. The 37-byte minimum in kRoutes is
// what keeps that read within the message.
int qz_rx_set_scene_mode_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    QZ_U32 mode = value_at_1(payload);
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_SET_SCENE_MODE, &mode, sizeof(mode)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_SCENE_MODE error");
        return -1;
    }
    return 0;
}

// Applies a channel the transmitter pushed. The request in the other direction, with the same
// message number, is qz_netcomm_set_wifichnl.
int qz_rx_set_channel_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    QZ_U32 chnl = value_at_1(payload);
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_SET_WIFI_CHANNEL, &chnl, sizeof(chnl)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_WIFI_CHANNEL error");
        return -1;
    }
    return 0;
}

// Handles the transmitter's answer to the language request; a status other than 0 sends the
// request again with the value the owner holds by then.
int qz_rx_set_default_language_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    qz_vxr_default_language_t rec;
    qz_vxr_default_language_unpack(payload, sizeof(rec), &rec);
    if (rec.u8Suc == 0) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "--- rx set default pstLanguage to tx success");
        // Marks the language as stored for this connection; on_closed clears it, as the next login
        // sends the language again.
        s_netRx_mng.set_defaultlang_status = 1;
        return 0;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "--- rx set default pstLanguage to tx fail");
    if (qz_rx_set_default_language_request(ctrl, h) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rx_set_default_language_request error");
        return -1;
    }
    return 0;
}

// The IPv4 text of a relation entry, or "" when the field holds none.
std::string entry_ip(const qz_vxr_connectinfo_t& e) {
    std::string ip = text(e.szIpAddr, sizeof(e.szIpAddr));
    in_addr a;
    // inet_pton returns 1 for a well-formed dotted address and 0 for other text, so an empty or
    // garbled field becomes "" and cannot count as a duplicate in the caller.
    return inet_pton(AF_INET, ip.c_str(), &a) == 1 ? ip : std::string();
}

int qz_rx_get_txconnectinfo_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    qz_vxr_connect_relation_t rel;
    qz_vxr_connect_relation_unpack(payload, sizeof(rel), &rel);
    const std::string ip1 = entry_ip(rel.stConnectInfo[0]);
    const std::string ip2 = entry_ip(rel.stConnectInfo[1]);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "szIpAddr1 = %s, szIpAddr2 = %s\n", ip1.c_str(), ip2.c_str());
    // Two receivers hold one address: this one must change its own.
    if (ip1.empty() || ip1 != ip2) return 0;
    // Sixteen bytes hold the longest dotted IPv4 text, 15 characters, and its terminator.
    QZ_S8 ip[16] = {0};
    qz_wifi_set_text(ip, ip1);
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_CHANGE_LOCAL_IP, ip, sizeof(ip)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_CHANGE_LOCAL_IP error");
        return -1;
    }
    return 0;
}

// The unpacked record is in host order, and the owner takes it whole.
int qz_rx_set_videoinfo_proc(Ctrl* ctrl, void* h, const QZ_U8* payload, QZ_U16) {
    qz_netcomm_videoinfo_t rec;
    qz_netcomm_videoinfo_unpack(payload, sizeof(rec), &rec);
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_SET_VIDEOINFO, &rec, sizeof(rec)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_SET_VIDEOINFO error");
        return -1;
    }
    return 0;
}

// The protocol, one row per message the receiver handles: the smallest
// payload the handler reads and the link state it needs. The login reply
// counts only while one is awaited; everything else only on an accepted
// link, so nothing a transmitter pushes before it accepted changes a
// setting.
struct Route {
    QZ_U16 no;
    int (*fn)(Ctrl*, void*, const QZ_U8*, QZ_U16);
    // Counts payload bytes without the header. It must be at least the size of the record the
    // handler unpacks, as the handlers do not look at the length themselves.
    QZ_U16 minLen;
    int state;
};
// A new message needs a row here, with its own wire record's size and the state it may arrive in;
// a number without a row is logged and dropped.
const Route kRoutes[] = {
    {VXR_NET_SET_CHANNEL, qz_rx_set_channel_proc, sizeof(qz_vxr_wifi_channel_t), CONNECTED},
    {VXR_NET_SET_SSID, qz_rx_set_ap_ssid_proc, sizeof(qz_vxr_apssid_info_t), CONNECTED},
    {VXR_NET_SET_PASSWD, qz_rx_set_ap_passwd_proc, sizeof(qz_vxr_ap_passwd_t), CONNECTED},
    {VXR_NET_LOGIN, qz_rx_login_proc, sizeof(qz_vxr_logininfo_t), ESTABLISH},
    {VXR_NET_KEEPALIVE, qz_rx_keep_alive_proc, sizeof(qz_vxr_keepalive_info_t), CONNECTED},
    {VXR_NET_SCENE_MODE, qz_rx_set_scene_mode_proc, sizeof(qz_vxr_scenemodeinfo_t), CONNECTED},
    {VXR_NET_SET_LANGUAGE, qz_rx_set_default_language_proc, sizeof(qz_vxr_default_language_t), CONNECTED},
    {VXR_NET_GET_TXCONNECTINFO, qz_rx_get_txconnectinfo_proc, sizeof(qz_vxr_connect_relation_t), CONNECTED},
    {VXR_NET_SET_VIDEOINFO, qz_rx_set_videoinfo_proc, sizeof(qz_netcomm_videoinfo_t), CONNECTED},
};

// Passes a message through three gates in turn: known number, matching link state, sufficient
// length. A message stopped at one of them is logged and skipped, and the link stays up.
void dispatch(Ctrl* ctrl, void* h, const qz_vxr_msghdr_t& hdr, const QZ_U8* payload) {
    const Route* r = nullptr;
    for (const Route& e : kRoutes)
        if (e.no == hdr.u16MsgNo) r = &e;
    if (r == nullptr) {
        QZ_LOG(kLog, QZ_LOG_WARN, "--- unknown vxr commad(%#X)", hdr.u16MsgNo);
        return;
    }
    // The match is exact, not "at least": a login reply on a CONNECTED link is ignored just like a
    // setting that arrives during ESTABLISH.
    if (s_netRx_mng.login_status != r->state) {
        QZ_LOG(kLog, QZ_LOG_WARN, "--- vxr command(%#X) in link state %d, ignored", hdr.u16MsgNo,
               s_netRx_mng.login_status);
        return;
    }
    // A longer payload passes, and the handlers leave the bytes after their record unread.
    if (hdr.u16MsgLen < r->minLen) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter failure!!! (command %#X, %u bytes)", hdr.u16MsgNo, hdr.u16MsgLen);
        return;
    }
    // The handler's result is dropped, so a setting the owner rejects does not end the link.
    r->fn(ctrl, h, payload, hdr.u16MsgLen);
}

// Takes every whole message the chunk completes, in order. A chunk longer
// than the buffer's free room is taken in pieces, so no read size of the
// session layer can overflow it. A bad header drops what is held; the link
// itself stays (only the timer, a failed login and the session layer end
// it).
void qz_rx_msg_process(Ctrl* ctrl, void* h, const QZ_U8* data, QZ_U32 len) {
    while (len > 0) {
        // The outer loop moves on only while there is room, so the stream must not be left full
        // once qz_vxr_stream_next has asked for more. With 3 bytes free, a 10-byte chunk gives 3
        // first, and the rest follows after the whole messages have been taken out.
        QZ_U32 room = QZ_VXR_STREAM_BUF - qz_vxr_stream_pending(&s_stStream);
        QZ_U32 n = std::min(len, room);
        qz_vxr_stream_push(&s_stStream, data, n);
        data += n;
        len -= n;
        // Takes out what is complete before the next push, which makes room for the remaining
        // bytes and keeps the messages in order.
        for (;;) {
            qz_vxr_msghdr_t hdr;
            QZ_U8* msg = nullptr;
            int rc = qz_vxr_stream_next(&s_stStream, &hdr, &msg);
            if (rc == QZ_VXR_STREAM_MORE) break;
            if (rc == QZ_VXR_STREAM_BAD) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg");
                // Leaves the inner loop alone: bytes of the chunk not yet pushed are still taken,
                // as the start of new data.
                break;
            }
            // Stamped before dispatch, so a message that is then ignored still counts as a sign of
            // life. The login reply sets it too, which gives the first keep-alive tick a fresh
            // time to measure from.
            s_netRx_mng.u64LastTime = qz_netcomm_now();
            dispatch(ctrl, h, hdr, msg + QZ_VXR_HDR_LEN);
        }
    }
}

// Checks the Wi-Fi, then silence and the switch request, and sends the signal level last. Each -1
// goes back through on_timer to the session layer, which closes the session.
int qz_rx_timer_keepalive(Ctrl* ctrl, void* h) {
    QZ_U8 wifi = 0;
    // The result is not checked: wifi starts at 0, so an owner that fills in nothing is treated as
    // not connected.
    qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_GET_WIFISTATUS, &wifi, sizeof(wifi));
    if (wifi != 2) {  // NETWORK_CONNECT_UP
        QZ_LOG(kLog, QZ_LOG_ERROR, "WIFI is not connected!!!!");
        return -1;
    }
    QZ_U64 now = qz_netcomm_now();
    QZ_U32 one = 1;
    // Tests and clears in one step, so a request set by another thread is used once. The exchange
    // takes the value 1 and no other.
    const bool switching = s_u32SwitchChannelFlag.compare_exchange_strong(one, 0);
    // With a last message at 10000, a tick at 15999 gives 5999 and keeps the link, and one at
    // 16000 gives 6000 and drops it.
    if (now - s_netRx_mng.u64LastTime > QZ_NETRX_SILENCE_MS || switching) {
        QZ_LOG(kLog, QZ_LOG_WARN, " timeout, last time:%llu, curtime:%llu!",
               static_cast<unsigned long long>(s_netRx_mng.u64LastTime), static_cast<unsigned long long>(now));
        // Also clears a request that came in after the exchange above, since this link is ending
        // anyway and the request should not end the next one.
        s_u32SwitchChannelFlag.store(0);
        return -1;
    }
    QZ_S32 signal = 0;
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_GET_WIFI_SIGNAL, &signal, sizeof(signal)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCOMM_CTRL_GET_WIFI_SIGNAL error");
        return -1;
    }
    qz_vxr_keepalive_info_t rec{};
    rec.stQosInfo.s32WifiSignal = signal;
    QZ_U8 out[sizeof(rec)];
    qz_vxr_keepalive_info_pack(&rec, out, sizeof(out));
    if (qz_rx_write_callback(ctrl, h, VXR_NET_KEEPALIVE, out, sizeof(out)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "VXR_NET_KEEPALIVE error");
        return -1;
    }
    return 0;
}

// Acts on the link state at each tick. The first tick comes 2000 ms after the connect, the later
// ones 1000 ms apart.
int on_timer(Ctrl* ctrl, void* h) {
    switch (s_netRx_mng.login_status) {
    case CONNECTED:
        // Replaces the longer login wait with the keep-alive period, before the checks that may
        // end the link.
        set_timer(ctrl, h, QZ_NETRX_KEEPALIVE_MS);
        return qz_rx_timer_keepalive(ctrl, h);
    // A refused login ends here as well, because qz_rx_login_proc leaves the state at ESTABLISH
    // when the reply is not 0.
    case ESTABLISH:
        // No accepted login within the wait.
        connect_fail(ctrl, h);
        return -1;
    default:
        // Connected, but the login never went out (its write failed, and the
        // session layer does not act on the connect callback's result).
        QZ_LOG(kLog, QZ_LOG_ERROR, "no login sent on this connection, closing");
        return -1;
    }
}

// Puts the link back to its unconnected state for both closing events. The time of the last
// message stays, as the next login reply renews it before a keep-alive reads it.
void on_closed(Ctrl* ctrl, void* h, QZ_U8 emType) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_CLOSED or EM_NETINFO_CLIENT_DISCONNECT:%d!", emType);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "stop timer:%p", h);
    set_timer(ctrl, h, -1);
    qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_LOGOUT, nullptr, 0);
    s_netRx_mng.login_status = UNCONNECTED;
    s_netRx_mng.set_defaultlang_status = 0;
    s_netRx_mng.reconnect_count = 0;
    // Drops a half-received message, so its bytes are not joined to the next connection's data.
    qz_vxr_stream_reset(&s_stStream);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETCOMM_CTRL_LOGOUT close connect");
}

}  // namespace

// The meaning of pu8Data depends on the event: received bytes for EM_NETINFO_RECEIVE, an output
// byte for EM_NETINFO_CLIENT_GET_RECONNECT. Results other than 0 come from the login request and
// the timer.
QZ_S32 qz_netrx_callback(qz_net_session_t* pHandle, QZ_U8 emType, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser) {
    Ctrl* ctrl = ctrl_of(pUser);
    void* h = pHandle;
    switch (emType) {
    case EM_NETINFO_CLIENT_CONNECTING:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_CLIENT_CONNECTING!");
        // Attempts 1 to 11 just count; the twelfth makes 12 > 11, tells the owner and sets the
        // count back to 0.
        if (++s_netRx_mng.reconnect_count > QZ_NETRX_CONNECT_TRIES) connect_fail(ctrl, h);
        return 0;
    case EM_NETINFO_CLIENT_CONNECT:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_CLIENT_CONNECT!");
        s_netRx_mng.reconnect_count = 0;
        // Must come before the login request, which raises the state to ESTABLISH when its write
        // succeeds.
        s_netRx_mng.login_status = UNCONNECTED;
        qz_vxr_stream_reset(&s_stStream);
        // Armed before the login is sent, so a tick follows and closes the session even when the
        // write fails.
        set_timer(ctrl, h, QZ_NETRX_LOGIN_WAIT_MS);
        return qz_rx_login_request(ctrl, h);
    case EM_NETINFO_RECEIVE:
        // Even a piece shorter than a header is kept: the rest may follow.
        if (pu8Data != nullptr) qz_rx_msg_process(ctrl, h, pu8Data, u32DataLen);
        return 0;
    case EM_NETINFO_TIMER:
        return on_timer(ctrl, h);
    case EM_NETINFO_NETSESSION_DESTROY:
    case EM_NETINFO_CLIENT_DISCONNECT:
        on_closed(ctrl, h, emType);
        return 0;
    // Asks the owner whether to reconnect. A yes restarts the attempt count, so failures are
    // counted from the latest such answer.
    case EM_NETINFO_CLIENT_GET_RECONNECT: {
        QZ_U8 status = 0;
        qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_GET_RECONNECT, &status, sizeof(status));
        // The session layer hands its one-byte answer with length 0.
        if (status != 0) s_netRx_mng.reconnect_count = 0;
        // Whatever non-zero value the owner gave, the session layer receives 1.
        if (pu8Data != nullptr) *pu8Data = status != 0 ? 1 : 0;
        QZ_LOG(kLog, QZ_LOG_TRACE, "EM_NETINFO_CLIENT_GET_RECONNECT:%d!", status);
        return 0;
    }
    default:
        return 0;
    }
}

int qz_rx_write_callback(qz_netcomm_ctrl_t* pstCtrl, void* handle, int nCmd, void* pData, int nLen) {
    // The limit is the frame less its header: 2048 - 32 = 2016 bytes pass, 2017 are refused.
    if (nLen < 0 || nLen > QZ_PEER_PAYLOAD_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data!");
        return -1;
    }
    if (qz_netcomm_peer_write(pstCtrl, handle, nCmd, pData, nLen) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "send data failure!!");
        return -1;
    }
    return 0;
}

// Just stores the request; the link ends at the next keep-alive tick, on the session layer's
// thread.
void qz_rx_set_SwitchChannelFlag(QZ_U32 nVal) { s_u32SwitchChannelFlag.store(nVal); }

// Can be called outside the session callback, so it fetches the control record itself. It does not
// look at the link state, and 0 means the request was written, not that the transmitter changed
// its channel.
int qz_netcomm_set_wifichnl(void* pHandle, QZ_U32 u32Chnl) {
    if (pHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter failure!!!");
        return -1;
    }
    qz_vxr_wifi_channel_t rec{};
    rec.u32Channel = u32Chnl;
    QZ_U8 out[sizeof(rec)];
    qz_vxr_wifi_channel_pack(&rec, out, sizeof(out), QZ_WIFI_ORDER_LE);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_netcomm_set_wifichnl ch:[%d]", static_cast<int>(u32Chnl));
    int rc = qz_rx_write_callback(qz_netcomm_get_ctrl(), pHandle, VXR_NET_SET_CHANNEL, out, sizeof(out));
    if (rc != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rx_write_callback failure!");
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed!");
    return rc;
}

// Clears the state, the partial message and a pending switch request together. It does not stop a
// timer or close a session.
void qz_netrx_reset(void) {
    s_netRx_mng = qz_netrx_mng_t{};
    qz_vxr_stream_reset(&s_stStream);
    s_u32SwitchChannelFlag.store(0);
}

// The copy is made without a lock, so it is consistent as long as the session layer's thread is
// not changing the state meanwhile.
qz_netrx_mng_t qz_netrx_state(void) { return s_netRx_mng; }

#endif
