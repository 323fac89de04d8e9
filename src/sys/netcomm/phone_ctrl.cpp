/*
 * Serves the control connection of the phone app. Session events arrive at qz_phone_callback;
 * received bytes gather in the session's buffer, parse takes whole frames from it, and dispatch
 * finds the command in a table, checks login and length and runs a handler that asks the owner and
 * writes the reply. A login reply can be held back, which stops parsing until
 * qz_phone_release_login sends it and resumes. A timer closes connections that do not log in, fall
 * silent or lose the owner's approval. The time record and the clock setter are built without the
 * transmitter switch too.
 */
#include "sys/netcomm/phone_ctrl.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"
#include "util/vxr/qz_vxr.h"
#include "util/vxr/qz_vxr_wifi.h"

namespace {

const char* const kLog = "sys.netcomm";

}  // namespace

// Returns the number of bytes written, while the unpack below returns 0 for success. The time goes
// out low byte first: 1000 ms starts with E8 03, followed by zeros.
int qz_vxr_app_ntptime_pack(const qz_vxr_app_ntptime_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstRec == nullptr || pu8Out == nullptr || u32OutLen < QZ_VXR_APP_NTPTIME_LEN) return -1;
    qz_put_le64(pu8Out, pstRec->u64Time);
    return QZ_VXR_APP_NTPTIME_LEN;
}

// Leaves the record untouched when it fails, so a caller that ignores the result should start from
// a zeroed one. Bytes behind the record are ignored.
int qz_vxr_app_ntptime_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxr_app_ntptime_t* pstRec) {
    if (pu8In == nullptr || pstRec == nullptr || u32Len < QZ_VXR_APP_NTPTIME_LEN) return -1;
    pstRec->u64Time = qz_get_le64(pu8In);
    return 0;
}

// Splits milliseconds into seconds and microseconds: 1700000000123 becomes 1700000000 s and 123000
// us. Returns 0 once the clock is set and -1 otherwise.
int qz_phone_set_wallclock(QZ_U64 u64Ms) {
    const QZ_U64 sec = u64Ms / 1000;
    // Checked before the cast: with a 32-bit time_t, a second count above 2147483647 would turn
    // into a wrong date.
    if (sec > static_cast<QZ_U64>(std::numeric_limits<time_t>::max())) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "time %llu ms does not fit time_t!", static_cast<unsigned long long>(u64Ms));
        return -1;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>((u64Ms % 1000) * 1000);
#ifdef QZ_HOST_BUILD
    // The machine's clock is never ours to set: the stand-in clock is a file.
    const std::string path = qz_path("/var/clock");
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open %s failure!", path.c_str());
        return -1;
    }
    const bool ok = fprintf(f, "%llu %ld\n", static_cast<unsigned long long>(sec), static_cast<long>(tv.tv_usec)) > 0;
    // fclose comes first in the condition, so the file is closed even when the print failed. Its
    // result matters too, because buffered data may not reach the file until then.
    return (fclose(f) == 0 && ok) ? 0 : -1;
#else
    // Setting the clock needs the matching system privilege; without it the call fails and the
    // phone is told so.
    if (settimeofday(&tv, nullptr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "settimeofday failure!");
        return -1;
    }
    return 0;
#endif
}

#if QZ_BUILD_TX

namespace {

using Ctrl = qz_netcomm_ctrl_t;
using Session = qz_netphone_session_t;

// A handler's result that ends the session once its reply is written.
const int kCloseSession = -2;

// One handler per command: the control record, the session, the frame's
// header and its payload (hdr->length bytes).
typedef int (*Handler)(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data);

// Asks the owner on behalf of this session. Handlers pass zeroed records for answers, so what the
// owner does not fill in reaches the phone as zeros.
int owner(const Ctrl* ctrl, Session* s, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len) {
    return qz_netcomm_ctrl(ctrl, s->pHandle, type, data, len);
}

// Handlers pass the request's own command back, which lets the phone match the answer to its
// question.
int reply(const Ctrl* ctrl, Session* s, QZ_U8 cmd, const void* data, QZ_U32 len) {
    return qz_phone_write_callback(ctrl, s->pHandle, cmd, data, len);
}

int reply_byte(const Ctrl* ctrl, Session* s, QZ_U8 cmd, QZ_U8 value) { return reply(ctrl, s, cmd, &value, 1); }

// The length was checked against the wire type while the copy uses the owner's type, so the two
// records must keep the same size and layout. The reply byte 0 does not carry the owner's result.
int setwifiparam_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    qz_netcomm_wifiinfo_t rec;
    memcpy(&rec, data, sizeof(rec));
    owner(ctrl, s, EM_NETCOMM_CTRL_SET_WIFI_INFO, &rec, sizeof(rec));
    return reply_byte(ctrl, s, hdr->command, 0);
}

int getwifiparam_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    qz_netcomm_wifiinfo_t rec{};
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_WIFI_INFO, &rec, sizeof(rec));
    return reply(ctrl, s, hdr->command, &rec, sizeof(rec));
}

// Like the Wi-Fi setter it copies the wire bytes straight into the owner's record, so both types
// must agree. Its acknowledging byte is 1, not 0.
int setvideoparam_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    qz_netcomm_videoinfo_t rec;
    memcpy(&rec, data, sizeof(rec));
    owner(ctrl, s, EM_NETCOMM_CTRL_SET_VIDEO_INFO, &rec, sizeof(rec));
    return reply_byte(ctrl, s, hdr->command, 1);
}

// The first payload byte selects the video channel. The same record carries the question to the
// owner and the answer to the phone.
int getvideoparam_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    qz_netcomm_videoinfo_t rec{};
    rec.u8Chnl = data[0];
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_VIDEO_INFO, &rec, sizeof(rec));
    return reply(ctrl, s, hdr->command, &rec, sizeof(rec));
}

// Open before login. The handler just reports status: what keeps the session alive is the time
// parse notes for each whole frame.
int keepalive_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    qz_netcomm_wirelessinfo_t wl{};
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_WIRELESS_INFO, &wl, sizeof(wl));
    QZ_U32 status = 0, mode = 0;
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_VIDEO_STATUS, &status, sizeof(status));
    // The mode is asked for when the video status is 1. Otherwise the reply carries 255, so the
    // phone can tell a missing picture from mode 0.
    if (status == 1) owner(ctrl, s, EM_NETCOMM_CTRL_GET_VIDEO_MODE, &mode, sizeof(mode));
    qz_vxr_app_keepalive_t rep{};
    memcpy(rep.au8DevID, ctrl->au8DevId, 11);
    rep.u8Resolution = status == 1 ? static_cast<QZ_U8>(mode) : 255;
    rep.u8Rssi = 120;
    rep.u8Chnl = static_cast<QZ_U8>(wl.s32WifiChnl);
    // The owner's record carries the Wi-Fi password too.
    explicit_bzero(&wl, sizeof(wl));
    return reply(ctrl, s, hdr->command, &rep, sizeof(rep));
}

int getversion_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    qz_netcomm_version_info_t ver{};
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_VERSION_INFO, &ver, sizeof(ver));
    qz_vxr_app_version_t rep{};
    memcpy(rep.au8DevID, ctrl->au8DevId, sizeof(rep.au8DevID));
    memcpy(rep.au8Version, ver.as8DevVersion, sizeof(rep.au8Version));
    return reply(ctrl, s, hdr->command, &rep, sizeof(rep));
}

// Echoes the command byte with the device id and carries nothing out. The byte is read at its
// offset in the wire record, which the minimum length covers.
int debug_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    qz_vxr_app_debug_cmd_t rep{};
    memcpy(rep.au8DevID, ctrl->au8DevId, sizeof(rep.au8DevID));
    rep.u8Cmd = data[offsetof(qz_vxr_app_debug_cmd_t, u8Cmd)];
    return reply(ctrl, s, hdr->command, &rep, sizeof(rep));
}

// The owner's result decides: 0 logs the session in, QZ_NETCOMM_LOGIN_HELD logs it in but holds
// the reply back, and -1 becomes status 255, a refusal that ends the connection after the reply.
int userlogin_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "------------------ vxr commad(VXR_APP_USER_LOGIN)------------------------");
    qz_vxr_app_login_t req;
    memcpy(&req, data, sizeof(req));
    qz_netcomm_applogin_t rec{};
    // The texts are copied through qz_wifi_text and not byte by byte, as the phone's fields and
    // the owner's may differ in size.
    qz_wifi_set_text(rec.au8DevID, qz_wifi_text(req.au8DevID));
    rec.u8DevType = req.u8DevType;
    qz_wifi_set_text(rec.au8UserName, qz_wifi_text(req.au8UserName));
    qz_wifi_set_text(rec.au8PassWord, qz_wifi_text(req.au8PassWord));
    const int rc = owner(ctrl, s, EM_NETCOMM_CTRL_APP_LOGIN, &rec, sizeof(rec));
    // The password lives no longer than the owner's check.
    explicit_bzero(&rec, sizeof(rec));
    explicit_bzero(&req, sizeof(req));

    const bool held = rc == QZ_NETCOMM_LOGIN_HELD;
    qz_vxr_login_scan_info_t rep{};
    // The result is narrowed to the reply's status byte: -1 becomes 255, the value tested at the
    // end. A held login already counts as accepted, so its stored reply says 0.
    rep.u8Status = held ? 0 : static_cast<QZ_U8>(rc);
    owner(ctrl, s, EM_NETCOMM_CTRL_APP_GET_SCAN_INFO, rep.astScanChlInfo, sizeof(rep.astScanChlInfo));
    if (rep.u8Status == 0) {
        // Set for a held login too: the timer then applies the keep-alive rules and not the login
        // deadline while the reply waits.
        s->bLoggedIn = true;
        qz_netcomm_set_established(ctrl, s->pHandle, true);
        qz_phone_set_timer(ctrl, s->pHandle, QZ_PHONE_TIMER_MS);
    }
    // Without scan results, which a zero channel in the first entry shows, the reply is cut to its
    // first two bytes. Otherwise the whole record is sent.
    QZ_U32 len = 2;
    if (rep.astScanChlInfo[0].u8Channel != 0) {
        len = sizeof(rep);
        for (const auto& e : rep.astScanChlInfo)
            QZ_LOG(kLog, QZ_LOG_DEBUG, "----channel:%d----u8Bad:%d----signal_value:%d----", e.u8Channel, e.u8Bad,
                   e.u8SignalLevel);
    }
    if (held) {
        // Written when the owner releases it; the frames behind it wait.
        const QZ_U8* p = reinterpret_cast<const QZ_U8*>(&rep);
        // Copied into the session because rep ends with this call, while the reply may be sent
        // much later.
        s->vHeldReply.assign(p, p + len);
        // Makes parse stop before the next frame. The login frame itself is still consumed after
        // this return, so it is not handled twice.
        s->bReplyHeld = true;
        return 0;
    }
    const int sent = reply(ctrl, s, hdr->command, &rep, len);
    // A refused login ends its connection: guessing takes a new one each
    // time, at the pace of the owner's back-off.
    return rep.u8Status == 255 ? kCloseSession : sent;
}

// Passes on the owner's current channel and channel list.
int getchannelparam_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    qz_netcomm_channelinfo_t info{};
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_WIFI_CHANNEL_INFO, &info, sizeof(info));
    qz_vxr_app_channelinfo_t rep{};
    rep.u8CurChnl = info.u8CurChnl;
    // The reply's list has 24 places, and the cut count also bounds the copy below: if the owner
    // reports 30, the first 24 are sent.
    rep.u8TotalCnt = std::min<QZ_U8>(info.u8TotalCnt, 24);
    memcpy(rep.au8ChnlList, info.au8ChnlList, rep.u8TotalCnt);
    return reply(ctrl, s, hdr->command, &rep, sizeof(rep));
}

// Channel 0 is refused without a reply and the session goes on. For other channels the phone gets
// 0 if the owner returned 0, else 255.
int setchannelparam_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    if (data[0] == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- recv error channel_param channel:%d ", data[0]);
        return -1;
    }
    qz_netcomm_channelinfo_t info{};
    info.u8CurChnl = data[0];
    const int rc = owner(ctrl, s, EM_NETCOMM_CTRL_SET_WIFI_CHANNEL_INFO, &info, sizeof(info));
    return reply_byte(ctrl, s, hdr->command, rc == 0 ? 0 : 255);
}

// Unlike the keep-alive it asks for the mode whatever the video status is, and sends both as they
// come.
int realtime_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    QZ_U32 status = 0, mode = 0, voltage = 0;
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_VIDEO_STATUS, &status, sizeof(status));
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_VIDEO_MODE, &mode, sizeof(mode));
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_VOLTAGE_STATUS, &voltage, sizeof(voltage));
    qz_vxr_app_realtime_t rep{};
    rep.u8VideoStatus = static_cast<QZ_U8>(status);
    rep.u8UserStatus = 1;
    rep.u8UpgradeStatus = 0;
    rep.u8LowPowerFlag = static_cast<QZ_U8>(voltage);
    rep.u8VideoMode = 0;
    rep.u8Resolution = static_cast<QZ_U8>(mode);
    rep.u8Rssi = 90;
    return reply(ctrl, s, hdr->command, &rep, sizeof(rep));
}

// The command's name says get, but the phone sends the time here and the device's clock is set
// from it.
int setntptime_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    qz_vxr_app_ntptime_t t{};
    // The result needs no check: dispatch has made sure of the length, and both pointers are
    // valid.
    qz_vxr_app_ntptime_unpack(data, hdr->length, &t);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "set time: %llu ms", static_cast<unsigned long long>(t.u64Time));
    // A clock that was not set is not reported as set.
    return reply_byte(ctrl, s, hdr->command, qz_phone_set_wallclock(t.u64Time) == 0 ? 0 : 255);
}

// Any owner result that is not negative is reported as 0, a negative one as 255.
int startmedia_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    const int rc = owner(ctrl, s, EM_NETCOMM_CTRL_START_MEDIA, nullptr, 0);
    return reply_byte(ctrl, s, hdr->command, rc < 0 ? 255 : 0);
}

// Stopping is acknowledged with 0 whatever the owner returns.
int stopmedia_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    owner(ctrl, s, EM_NETCOMM_CTRL_STOP_MEDIA, nullptr, 0);
    return reply_byte(ctrl, s, hdr->command, 0);
}

// Two kinds of refusal: a payload under 8 bytes is dropped without a reply, while a password that
// fails the check or that the owner rejects is answered with 255.
int setwifipasswd_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    if (hdr->length < 8) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "set wifi pasddwd error, passwd length:%u", hdr->length);
        return -1;
    }
    qz_netcomm_wifipasswd_t rec{};
    // The payload need not be terminated, so its length bounds the text.
    std::string pwd = qz_wifi_text(data, hdr->length);
    // Cut before the check, so the text that is checked is exactly the text the owner gets.
    if (pwd.size() > sizeof(rec.au8Passwd) - 1) pwd.resize(sizeof(rec.au8Passwd) - 1);
    // The text reaches the radio module's configuration: the shared check
    // refuses what it cannot carry safely.
    int rc = -1;
    if (qz_wifi_password_valid(pwd)) {
        qz_wifi_set_text(rec.au8Passwd, pwd);
        rc = owner(ctrl, s, EM_NETCOMM_CTRL_SET_WIFI_PASSWD, &rec, sizeof(rec));
    } else {
        QZ_LOG(kLog, QZ_LOG_ERROR, "set wifi passwd refused: not a valid password (%zu characters)", pwd.size());
    }
    // The local copies are wiped on both paths, whether the password was taken or refused.
    explicit_bzero(pwd.data(), pwd.size());
    explicit_bzero(&rec, sizeof(rec));
    return reply_byte(ctrl, s, hdr->command, rc == 0 ? 0 : 255);
}

// The password passes through two records here, the owner's and the reply's; both are wiped once
// the reply has been written, which is why its result is kept in rc.
int getwifipasswd_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    qz_netcomm_wifipasswd_t rec{};
    owner(ctrl, s, EM_NETCOMM_CTRL_GET_WIFI_PASSWD, &rec, sizeof(rec));
    qz_vxr_app_wifipswd_t rep{};
    qz_wifi_set_text(rep.au8Pswd, qz_wifi_text(rec.au8Passwd));
    rep.u8Suc = 0;
    const int rc = reply(ctrl, s, hdr->command, &rep, sizeof(rep));
    explicit_bzero(&rec, sizeof(rec));
    explicit_bzero(&rep, sizeof(rep));
    return rc;
}

// Payload: current channel, count, then the list. Success is answered with 1, an empty list or a
// negative owner result with 255.
int setchannellist_proc(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    qz_netcomm_channelinfo_t rec{};
    rec.u8CurChnl = data[0];
    // The count is cut to the list's 24 entries and to what the frame holds.
    const QZ_U32 held = std::min<QZ_U32>(hdr->length - 2, sizeof(rec.au8ChnlList));
    rec.u8TotalCnt = static_cast<QZ_U8>(std::min<QZ_U32>(data[1], held));
    memcpy(rec.au8ChnlList, data + 2, rec.u8TotalCnt);
    int rc = -1;
    if (rec.u8TotalCnt == 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "empty channel list refused!");
    else
        rc = owner(ctrl, s, EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST, &rec, sizeof(rec));
    return reply_byte(ctrl, s, hdr->command, rc < 0 ? 255 : 1);
}

int issupport_ccumodel(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8*) {
    return reply_byte(ctrl, s, hdr->command, 1);
}

// Replies before it tells the owner, so the phone gets its own value back and not the owner's
// result.
int set_channel_scan(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    QZ_U8 scan = data[0];
    const int rc = reply_byte(ctrl, s, hdr->command, scan);
    owner(ctrl, s, EM_NETCOMM_CTRL_APP_SET_CHANNEL_SCAN, &scan, sizeof(scan));
    return rc;
}

// The protocol in one table. minLen: the shortest payload the handler
// reads (0: the length is not examined; shorter requests get no reply).
// open: handled before the session's login was admitted; everything else
// would let any connection read the Wi-Fi password or set the clock.
struct Command {
    // Compared with the command byte of the frame header; each command has one row.
    QZ_U8 cmd;
    Handler fn;  // NULL: known, ignored
    QZ_U32 minLen;
    bool open;
};

// A new command is closed before login unless its last column says otherwise. Handlers trust the
// minimum length, so raise it whenever one reads further into the payload.
const Command kCommands[] = {
    {VXR_APP_SET_WIFI_PARAM, setwifiparam_proc, sizeof(qz_vxr_wifiparam_info_t), false},
    {VXR_APP_GET_WIFI_PARAM, getwifiparam_proc, 1, false},
    {VXR_APP_SET_VIDEO_PARAM, setvideoparam_proc, sizeof(qz_vxr_app_videoinfo_t), false},
    {VXR_APP_GET_VIDEO_PARAM, getvideoparam_proc, 1, false},
    {VXR_APP_KEEPALIVE, keepalive_proc, 1, true},
    {VXR_APP_GET_VERSION, getversion_proc, 1, true},
    {VXR_APP_DEBUG, debug_proc, sizeof(qz_vxr_app_debug_cmd_t), false},
    {VXR_APP_LOGIN, userlogin_proc, sizeof(qz_vxr_app_login_t), true},
    {VXR_APP_GET_CHANNEL_PARAM, getchannelparam_proc, 0, false},
    {VXR_APP_SET_CHANNEL_PARAM, setchannelparam_proc, 1, false},
    {VXR_APP_REALTIME, realtime_proc, 0, false},
    {VXR_APP_GET_NTPTIME, setntptime_proc, QZ_VXR_APP_NTPTIME_LEN, false},
    {VXR_APP_START_MEDIA, startmedia_proc, 1, false},
    {VXR_APP_STOP_MEDIA, stopmedia_proc, 1, false},
    {VXR_APP_SET_VIDEOMODE, nullptr, 0, false},
    // The password handler checks its own length (it names the length).
    {VXR_APP_SET_WIFI_PASSWD, setwifipasswd_proc, 0, false},
    {VXR_APP_GET_WIFI_PASSWD, getwifipasswd_proc, 0, false},
    {VXR_APP_SET_CHANNELLIST, setchannellist_proc, 2, false},
    {VXR_CCU_IS_SUPPORT, issupport_ccumodel, 0, true},
    {VXR_APP_SET_CHANNEL_SCAN, set_channel_scan, 1, false},
};

// The handler's result; kCloseSession ends the session.
int dispatch(const Ctrl* ctrl, Session* s, const qz_vxrnet_frame_t* hdr, const QZ_U8* data) {
    // Runs its checks in a fixed order: known, handled, logged in, long enough. A session that is
    // not logged in thus gets no further than the login check for a closed command. A -1 from here
    // means no reply was sent and the session goes on.
    const Command* c = nullptr;
    for (const Command& k : kCommands)
        if (k.cmd == hdr->command) c = &k;
    if (c == nullptr) {
        QZ_LOG(kLog, QZ_LOG_WARN, "--- unknown vxr commad(%#X)", hdr->command);
        return -1;
    }
    if (c->fn == nullptr) return -1;
    if (!c->open && !s->bLoggedIn) {
        QZ_LOG(kLog, QZ_LOG_WARN, "session:%p not logged in, commad(%d) ignored", static_cast<void*>(s->pHandle),
               hdr->command);
        return -1;
    }
    if (hdr->length < c->minLen) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter! commad(%d) length:%u", hdr->command, hdr->length);
        return -1;
    }
    return c->fn(ctrl, s, hdr, data);
}

// Handles every whole frame held; -1 for a frame that can never fit.
int parse(void* ctx, Session* s) {
    // The context arrives as an untyped pointer because parse is passed to qz_phone_session_feed
    // as a callback; it is the control record.
    const Ctrl* ctrl = static_cast<const Ctrl*>(ctx);
    QZ_U8* buf = s->pu8Buffer.get();
    QZ_U32 frame = 0;
    for (;;) {
        // Behind a held login reply nothing is handled: the phone hears
        // its answers in the order it asked.
        if (s->bReplyHeld) return 0;
        // Given the bytes held and the buffer's full size, it tells a frame that is still
        // incomplete from one that could not be completed, and sets frame to the frame's size.
        const QZ_VXRNET_CHECK_T r = qz_vxrnet_check(buf, s->u32RealLen, s->u32BufferLen, &frame);
        if (r == QZ_VXRNET_TOO_LONG) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "frame length %u never fits the buffer, session:%p closed",
                   qz_get_le32(buf + 2), static_cast<void*>(s->pHandle));
            return -1;
        }
        if (r == QZ_VXRNET_MORE) {
            if (s->u32RealLen >= QZ_VXRNET_HDR_LEN)
                QZ_LOG(kLog, QZ_LOG_WARN, "--- recv data error, datalen:%u, msg reallen:%u", s->u32RealLen, frame);
            // The partial frame stays in the buffer. Parsing starts again at its header when more
            // bytes arrive.
            return 0;
        }
        qz_vxrnet_frame_t hdr;
        qz_vxrnet_unpack_hdr(buf, s->u32RealLen, &hdr);
        // While a phone upgrade arrives on 60008 the stream is kept in step
        // but nothing is handled; the phone was heard all the same, so its
        // session outlasts the upload.
        s->u64LastTime = qz_netcomm_now();
        int rc = 0;
        if (ctrl->u8UpgradeStatus == 0) {
            // The payload is handed over in place, inside the session's buffer, so handlers must
            // copy what they want to keep.
            rc = dispatch(ctrl, s, &hdr, buf + QZ_VXRNET_HDR_LEN);
        } else {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "upgrading, commad(%d) dropped", hdr.command);
        }
        // Follows the handler because it removes the frame whose payload the handler reads. It
        // also runs for frames dropped during an upgrade or refused by dispatch, or the loop would
        // meet them again.
        qz_phone_session_consume(s, frame);
        if (rc == kCloseSession) return -1;
    }
}

// Returns -1 to close the session. The timer is armed again on the paths that keep it, so a path
// that forgets this would leave the session without further checks.
int on_timer(const Ctrl* ctrl, qz_netphone_ctrl_t* list, qz_net_session_t* h) {
    Session* s = qz_phone_get_session(list, h);
    if (s == nullptr || s->bDrop) return -1;
    const QZ_U64 now = qz_netcomm_now();
    if (!s->bLoggedIn) {
        // A connection that never logs in would hold one of the session
        // layer's few descriptors for good.
        if (now - s->u64ConnectTime >= QZ_PHONE_LOGIN_MS) {
            QZ_LOG(kLog, QZ_LOG_WARN, "session:%p, handle:%p, no login, connected at:%llu, curtime:%llu!",
                   static_cast<void*>(s), static_cast<void*>(h), static_cast<unsigned long long>(s->u64ConnectTime),
                   static_cast<unsigned long long>(now));
            return -1;
        }
        qz_phone_set_timer(ctrl, h, QZ_PHONE_TIMER_MS);
        return 0;
    }
    // Starts at 0, so an owner that fails or does not answer ends the session just as one that
    // reports 0.
    QZ_U8 flag = 0;
    qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_APP_STATUS, &flag, sizeof(flag));
    if (flag == 0) return -1;
    qz_phone_set_timer(ctrl, h, QZ_PHONE_TIMER_MS);
    // Approval by the owner is not enough: the phone must also have sent a whole frame within the
    // keep-alive limit.
    return qz_phone_check_keepalive(list, h);
}

}  // namespace

int qz_phone_msg_process(const qz_netcomm_ctrl_t* pstCtrl, qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle,
                         const QZ_U8* pu8Data, QZ_U32 u32DataLen) {
    if (pstCtrl == nullptr || pu8Data == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    Session* s = qz_phone_get_session(pstList, pHandle);
    if (s == nullptr) return -1;
    // The cast removes const to fit the untyped context; parse puts it back and does not write to
    // the record.
    return qz_phone_session_feed(s, pu8Data, u32DataLen, parse, const_cast<Ctrl*>(pstCtrl));
}

// Sends the login reply that userlogin_proc stored and then handles the frames that queued up
// behind it. Returns -1 when there is nothing held for this handle, so a second release does
// nothing.
int qz_phone_release_login(qz_net_session_t* pHandle) {
    const Ctrl* ctrl = qz_netcomm_get_ctrl();
    qz_netphone_ctrl_t* list = qz_phone_mng_get(QZ_PHONE_LIST_CTRL);
    Session* s = list != nullptr && pHandle != nullptr ? qz_phone_get_session(list, pHandle) : nullptr;
    if (ctrl == nullptr || s == nullptr || !s->bReplyHeld) return -1;
    // Cleared before parse runs, which would otherwise return at once and leave the waiting frames
    // where they are.
    s->bReplyHeld = false;
    std::vector<QZ_U8> rep;
    // Moved out before parsing: a frame in the queue may be another login, whose held reply then
    // finds the member empty.
    rep.swap(s->vHeldReply);
    // A connection the phone closed meanwhile takes nothing: the session
    // layer refuses writes to a closed session.
    reply(ctrl, s, VXR_APP_LOGIN, rep.data(), static_cast<QZ_U32>(rep.size()));
    if (parse(const_cast<Ctrl*>(ctrl), s) != 0) {
        // Outside a callback of this session: it ends at its timer.
        s->bDrop = true;
        qz_phone_set_timer(ctrl, pHandle, 0);
    }
    return 0;
}

// Lets a caller read a command's minimum length and whether it is open before login without
// running it. Either output pointer may be null. Unknown commands and those without a handler give
// -1.
int qz_phone_ctrl_command_shape(QZ_U8 u8Cmd, QZ_U32* pu32MinLen, QZ_S32* ps32Open) {
    for (const Command& k : kCommands) {
        if (k.cmd != u8Cmd || k.fn == nullptr) continue;
        if (pu32MinLen != nullptr) *pu32MinLen = k.minLen;
        if (ps32Open != nullptr) *ps32Open = k.open ? 1 : 0;
        return 0;
    }
    return -1;
}

// Silence is counted from the last whole frame, handled or not, and reaching the limit exactly
// already ends the session. An unknown handle gives -1 as well.
int qz_phone_check_keepalive(qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle) {
    Session* s = qz_phone_get_session(pstList, pHandle);
    if (s == nullptr) return -1;
    const QZ_U64 now = qz_netcomm_now();
    if (now - s->u64LastTime >= QZ_PHONE_KEEPALIVE_MS) {
        QZ_LOG(kLog, QZ_LOG_WARN, "session:%p, handle:%p, timeout, last time:%llu, curtime:%llu!",
               static_cast<void*>(s), static_cast<void*>(pHandle), static_cast<unsigned long long>(s->u64LastTime),
               static_cast<unsigned long long>(now));
        return -1;
    }
    return 0;
}

QZ_S32 qz_phone_callback(qz_net_session_t* pHandle, QZ_U8 u8Type, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser) {
    const Ctrl* ctrl = static_cast<const Ctrl*>(pUser);
    switch (u8Type) {
    case EM_NETINFO_PROTOCOL_INIT:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_PROTOCOL_INIT!");
        // A list that cannot be had makes the init itself fail.
        return qz_phone_mng_get(QZ_PHONE_LIST_CTRL) != nullptr ? 0 : -1;
    case EM_NETINFO_PROTOCOL_DESTROY:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_PROTOCOL_DESTROY!");
        return qz_phone_mng_free(QZ_PHONE_LIST_CTRL);
    case EM_NETINFO_ESTABLISHED:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_ESTABLISHED!");
        // If the session cannot be added the connection is refused here, and no timer is armed for
        // it.
        if (qz_phone_add_session(ctrl, qz_phone_mng_get(QZ_PHONE_LIST_CTRL), pHandle) != 0) return -1;
        // Checked before login too: a connection that never logs in is closed.
        qz_phone_set_timer(ctrl, pHandle, QZ_PHONE_TIMER_MS);
        return 0;
    case EM_NETINFO_CLOSED:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_CLOSED!");
        // Comes before the session is deleted, so the owner can still look it up while it handles
        // the logout.
        qz_netcomm_ctrl(ctrl, pHandle, EM_NETCOMM_CTRL_APP_LOGOUT, nullptr, 0);
        return qz_phone_del_session(qz_phone_mng_get(QZ_PHONE_LIST_CTRL), pHandle);
    case EM_NETINFO_RECEIVE:
        return qz_phone_msg_process(ctrl, qz_phone_mng_get(QZ_PHONE_LIST_CTRL), pHandle, pu8Data, u32DataLen);
    case EM_NETINFO_TIMER:
        // Without an owner to ask, the status query in on_timer could not succeed and would end
        // the session, so the event is passed over.
        if (ctrl == nullptr || ctrl->pfnCtrlCallBack == nullptr) return 0;
        return on_timer(ctrl, qz_phone_mng_get(QZ_PHONE_LIST_CTRL), pHandle);
    default:
        return 0;
    }
}

#endif
