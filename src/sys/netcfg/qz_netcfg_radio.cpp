/*
 * Speaks the command protocol of the radio module over one TCP client session: builds request
 * frames, takes replies apart and keeps the link alive. The session layer enters through
 * qz_netcfg_cb; received bytes go through the assembler to on_frame, which picks a handler by
 * command and checks the length before running it. Outgoing frames are made in
 * qz_netcfg_write_data and leave through the owner's callback, as no socket is held here. Link
 * state and fetched flags sit in s_netcfg_mng, settings in the control record under hStatusLock.
 * qz_netcfg_inter_init has to run first, since events are refused while pstNetCfgCtrl is null.
 */
#include "sys/netcfg/qz_netcfg_radio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "param/qz_param.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"

namespace {

const char* const kLog = "sys.netcfg";

#if defined(QZ_BUILD_TX)
// kOwnType goes out in the frames and keep-alives of this role; a keep-alive reply has to carry
// kModuleType or it is not counted as a sign of life.
constexpr QZ_U8 kOwnType = DEV_M47F_TX;
constexpr QZ_U8 kModuleType = DEV_AR9342_AP;
const char* const kProtName = "tx_ap";
const char* const kDefModuleAddr = "192.168.218.100";
#else
constexpr QZ_U8 kOwnType = DEV_M47F_RX;
constexpr QZ_U8 kModuleType = DEV_AR9342_STA;
const char* const kProtName = "rx_sta";
const char* const kDefModuleAddr = "192.168.218.200";
#endif

// With a tick every 1000 ms, three silent periods end the link: after a last stamp at 10000, a
// tick at 12999 still sends a keep-alive, one at 13000 gives up.
constexpr QZ_U64 kLinkTimeoutMs = 3000;
constexpr QZ_S64 kKeepAliveMs = 1000;

// Atomic because the clock can be exchanged while other threads read it; null selects
// qz_gettimeofsystem.
std::atomic<QZ_U64 (*)(void)> s_pfnNow{nullptr};
// Link state shared by the session-layer thread and the threads that make requests. The flags are
// atomics and are read without a lock; on_get_param stores the multi-byte stWifiInfo under
// hStatusLock.
qz_netcfg_mng_t s_netcfg_mng;
// Row 0 is the module endpoint; row 1 stays zero and ends the table.
qz_netinfo_t s_netcfg_info[2];
// The module connection's partial frame; only the session-layer thread
// (receive, connect and disconnect events) touches it.
qz_wifimsg_asm_t s_asm;

// One sender state serves all outgoing frames. The local static makes its initialisation run once,
// on first use, even when two threads arrive together; the comma expression calls the init
// function and yields true.
qz_wifimsg_sender_t& sender() {
    static qz_wifimsg_sender_t s;
    // The SoC writes its sequence in its own (little-endian) order.
    static const bool ready = (qz_wifimsg_sender_init(&s, kOwnType, nullptr, QZ_WIFI_ORDER_LE), true);
    (void)ready;
    return s;
}

// An owner without a callback counts as success (0), so callers need no test of their own.
QZ_S32 call_owner(qz_netcfg_ctrl_t* ctrl, qz_net_session_t* session, QZ_S32 type, void* data, QZ_U32 len) {
    if (ctrl->pfnCallBack == nullptr) return 0;
    return ctrl->pfnCallBack(session, type, data, len, ctrl->pUser);
}

// Records that the module has just answered; keep_alive_step measures its time-out from here. A
// handler that leaves without stamping lets the link age.
void stamp() { s_netcfg_mng.u64LastTime.store(qz_netcfg_now()); }

// The status is read before the handle. on_connected stores them in the opposite order, so a
// status of 1 seen while a link comes up already has its handle.
bool link_up() { return s_netcfg_mng.u8ConnectStatus.load() == 1 && s_netcfg_mng.pHandle.load() != nullptr; }

// A request goes out only over a live link; otherwise the caller learns it
// was not sent instead of a silent 0.
int send_req(qz_netcfg_ctrl_t* ctrl, QZ_U8 cmd, const void* data, QZ_U32 len, const char* what) {
    // Loaded once, so the pointer tested is the pointer passed on even if a disconnect clears the
    // field in between.
    qz_net_session_t* h = s_netcfg_mng.pHandle.load();
    if (h == nullptr || s_netcfg_mng.u8ConnectStatus.load() != 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "radio link down, %s not sent", what);
        return -1;
    }
    if (qz_netcfg_write_data(ctrl, h, cmd, data, len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_netcfg_write_data failure");
        return -1;
    }
    return 0;
}

// Settings the module keeps (SSID, password) asked for while its link is
// down: the newest of each kind waits, in the order asked, and goes out on
// the first keep-alive reply of the link that comes back (a receiver's login
// stores them whatever the state of its module). One lock orders the direct
// sends and the catch-up, so an older value never lands after a newer one.
struct PendingSetting {
    // The command is also the key: at most one entry per command waits.
    QZ_U8 cmd;
    const char* what;
    // An owned copy, because the requests pack their payload into a buffer on their own stack.
    std::vector<QZ_U8> data;
};
// Held across qz_netcfg_write_data and thus across the owner's write callback. That callback must
// not ask for another SSID or password change, as this mutex cannot be taken twice by one thread.
std::mutex s_settingLock;
std::vector<PendingSetting> s_pendingSettings;

// Returns 0 whether the setting was sent or queued. Example with the link down: SSID A, password
// P, SSID B. B removes A and joins the end, so the queue is P, B and goes out in that order.
int send_setting(qz_netcfg_ctrl_t* ctrl, QZ_U8 cmd, const QZ_U8* data, QZ_U32 len, const char* what) {
    std::lock_guard<std::mutex> g(s_settingLock);
    // Done before the direct send too; otherwise a value left from an earlier outage would follow
    // the new one at the next keep-alive reply.
    std::erase_if(s_pendingSettings, [&](const PendingSetting& p) { return p.cmd == cmd; });
    qz_net_session_t* h = s_netcfg_mng.pHandle.load();
    // A write that fails on a live link falls through to the queue as well, so the setting is
    // retried and not lost.
    if (h != nullptr && s_netcfg_mng.u8ConnectStatus.load() == 1 && qz_netcfg_write_data(ctrl, h, cmd, data, len) == 0)
        return 0;
    s_pendingSettings.push_back({cmd, what, std::vector<QZ_U8>(data, data + len)});
    QZ_LOG(kLog, QZ_LOG_NOTICE, "radio link down, %s sent when it is back", what);
    return 0;
}

// Sends from the front and removes an entry after its write succeeded. The first failure ends the
// run; that entry and those behind it keep their order and wait for the next keep-alive reply.
void send_pending_settings(qz_netcfg_ctrl_t* ctrl, qz_net_session_t* h) {
    std::lock_guard<std::mutex> g(s_settingLock);
    while (!s_pendingSettings.empty()) {
        const PendingSetting& p = s_pendingSettings.front();
        if (qz_netcfg_write_data(ctrl, h, p.cmd, p.data.data(), static_cast<QZ_U32>(p.data.size())) != 0) return;
        QZ_LOG(kLog, QZ_LOG_NOTICE, "radio link back, %s sent", p.what);
        // p refers to the element erased here, so it must not be used after this line.
        s_pendingSettings.erase(s_pendingSettings.begin());
    }
}

// The exchange succeeds just on the step from 0 to 1. With the link already marked up nothing is
// written, so repeated keep-alive replies leave u8ConnectApStaState alone.
void mark_link_up(qz_netcfg_ctrl_t* ctrl) {
    QZ_U8 down = 0;
    if (s_netcfg_mng.u8ConnectStatus.compare_exchange_strong(down, 1)) ctrl->pstNetCfgCtrl->u8ConnectApStaState = 2;
}

// Number of channels to walk in a list: its count when valid, else none.
int list_len(const qz_netcfg_channel_info_t& l) {
    // A count that fails the check gives 0, so loops over the fixed array never run on a bad
    // stored number.
    return qz_wifi_chnl_count_valid(l.channel_num) ? l.channel_num : 0;
}

// ---- reply handlers: each reads only what the dispatch table guarantees.

struct Frame {
    // Both pointers are borrowed for one receive event; the Frame itself lives on the stack of
    // qz_netcfg_cb and must not be kept by a handler.
    qz_netcfg_ctrl_t* ctrl;
    qz_net_session_t* session;
};

#if defined(QZ_BUILD_TX)
// On the transmitter the reply names the channel now in use, which is stored here and handed to
// the owner.
int on_set_channel(const Frame& f, const QZ_U8* d, QZ_U32 n) {
    qz_vxr_wifi_channel_t r;
    qz_vxr_wifi_channel_unpack(d, n, &r);
    // A refusal leaves the time stamp as it was. on_frame discards the -1, so the session is not
    // closed by it directly.
    if (r.u8Status != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "set wifi channel fail!!!!");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "set wifi success ch:%u ", r.u32Channel);
    {
        // The block ends before the owner is called, so hStatusLock is not held while the owner's
        // code runs.
        std::lock_guard<std::mutex> g(f.ctrl->hStatusLock);
        f.ctrl->stWirelessInfo.u32WifiChnl = r.u32Channel;
    }
    // Zeroed apart from the channel: the owner stores the fields carried, and empty ones stand for
    // not carried.
    qz_netcfg_wireless_info_t w{};
    w.u32WifiChnl = r.u32Channel;
    call_owner(f.ctrl, nullptr, EM_NETCFG_SET_WIRELESSINFO, &w, sizeof(w));
    stamp();
    return 0;
}
#else
// The receiver reads just the status byte. Success and failure both stamp, since either answer
// shows that the module is alive.
int on_set_channel(const Frame&, const QZ_U8* d, QZ_U32) {
    if (d[0] == 0)
        QZ_LOG(kLog, QZ_LOG_DEBUG, "set wifi success");
    else
        QZ_LOG(kLog, QZ_LOG_ERROR, "set wifi fail");
    stamp();
    return 0;
}
#endif

// Runs on each accepted keep-alive reply and repeats a request until its flag is set, which makes
// up for lost replies. Waiting settings go first, so a queued SSID is on its way before the module
// is asked for its current one.
void ask_missing(qz_netcfg_ctrl_t* ctrl, qz_net_session_t* session) {
    send_pending_settings(ctrl, session);
    // A refused list is left out, or it would be checked and logged as bad again at each reply.
    if (s_netcfg_mng.u8ChlistStatus.load() == 0 && !ctrl->bChlistRefused.load()) qz_netcfg_set_channellist_req(ctrl);
    if (s_netcfg_mng.u8WifiVersion.load() == 0) qz_netcfg_get_wifiversion_req(ctrl);
    if (s_netcfg_mng.u8ApSsid.load() == 0) qz_netcfg_get_apssid_req(ctrl);
}

// The device type is checked before anything is stored, so a foreign device can neither mark the
// link up nor change the channel, MAC or radio state.
int on_keep_alive(const Frame& f, const QZ_U8* d, QZ_U32 n) {
    qz_vxr_wifi_keep_alive_t r;
    qz_vxr_wifi_keep_alive_unpack(d, n, &r);
    if (r.u8DevType != kModuleType) {
        // Not our module: no time stamp, so the link times out and reconnects.
#if defined(QZ_BUILD_TX)
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- unknown device_type: %d", r.u8DevType);
#endif
        return 0;
    }
    qz_netcfg_ctrl_t* ctrl = f.ctrl;
    // Has to come before ask_missing, whose requests are turned away while the status is not 1.
    mark_link_up(ctrl);
    // The MAC field is 16 bytes: at most 15 characters and a terminator.
    const std::string mac = qz_wifi_text(r.au8DevMac).substr(0, 15);
#if defined(QZ_BUILD_TX)
    // Called outside the locked block below because it takes hStatusLock itself.
    qz_netcfg_check_wifi_channel(ctrl, r.u32Chnl);
    {
        std::lock_guard<std::mutex> g(ctrl->hStatusLock);
        ctrl->pstNetCfgCtrl->s32Mcs = static_cast<QZ_S32>(r.u32Mcs);
        // Stored for this unit's own use too: send_keep_alive puts s8Mac into the next outgoing
        // keep-alive.
        qz_wifi_set_text(ctrl->s8Mac, mac);
    }
#else
    {
        std::lock_guard<std::mutex> g(ctrl->hStatusLock);
        // Four fields are copied; s32Channel is left out because qz_netcfg_check_wifi_channel
        // keeps it in step with the stored channel.
        ctrl->stWifiInfo.s32ConnectStatus = r.stWirelessInfo.s32ConnectStatus;
        ctrl->stWifiInfo.s32Link = r.stWirelessInfo.s32Link;
        ctrl->stWifiInfo.s32Level = r.stWirelessInfo.s32Level;
        ctrl->stWifiInfo.s32Noise = r.stWirelessInfo.s32Noise;
        qz_wifi_set_text(ctrl->s8Mac, mac);
    }
    // The reported channel is adopted just while the module has a connection; without one the last
    // known channel stays.
    if (r.stWirelessInfo.s32ConnectStatus != 0) {
        ctrl->pstNetCfgCtrl->u8ConnectOtherSideStatus = 2;
        qz_netcfg_check_wifi_channel(ctrl, r.u32Chnl);
    } else {
        ctrl->pstNetCfgCtrl->u8ConnectOtherSideStatus = 0;
    }
#endif
    ask_missing(ctrl, f.session);
    stamp();
    return 0;
}

int on_scan_ap(const Frame& f, const QZ_U8* d, QZ_U32 n) {
#if defined(QZ_BUILD_RX)
    qz_vxr_scanapinfo_t r;
    qz_vxr_scanapinfo_unpack(d, n, &r);
    // A failed scan leaves the previous list in place.
    if (r.u8Status == 0) {
        // A copy first: the record is packed, and min takes references.
        const QZ_U32 found = r.stScanInfo.u32ScanNum;
        // The module's count is cut to the size of the array before it drives the loop; a reported
        // count above QZ_VXR_APLIST_MAX yields that many entries.
        const QZ_U32 count = std::min<QZ_U32>(found, QZ_VXR_APLIST_MAX);
        std::lock_guard<std::mutex> g(f.ctrl->hStatusLock);
        qz_vxr_apinfo_list_t& list = f.ctrl->pstNetCfgCtrl->stApList;
        // Entries behind the count keep their older contents, so readers have to stop at
        // u32ScanNum.
        list.u32ScanNum = count;
        for (QZ_U32 i = 0; i < count; i++) {
            const qz_vxr_apinfo_t& src = r.stScanInfo.astApList[i];
            qz_wifi_set_text(list.astApList[i].acSSID, qz_wifi_text(src.acSSID));
            list.astApList[i].nChannel = src.nChannel;
            list.astApList[i].nSignalLevel = src.nSignalLevel;
        }
    }
#else
    (void)f;
    (void)d;
    (void)n;
#endif
    stamp();
    return 0;
}

int on_connect_ap(const Frame& f, const QZ_U8* d, QZ_U32) {
    if (d[0] != 0) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "connect ap fail");
        qz_netcfg_stop_connect(f.ctrl);
    } else {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "connect ap success");
        // The same value a receiver's keep-alive reply sets while connected; the next such reply
        // confirms it or sets it back to 0.
        f.ctrl->pstNetCfgCtrl->u8ConnectOtherSideStatus = 2;
    }
    stamp();
    return 0;
}

// Replies whose only content is the fail flag.
template <const char* const* kTexts>
int on_flag(const Frame&, const QZ_U8* d, QZ_U32) {
    // The text pair is a template argument, so one function fills several table rows. A flag of 0
    // picks the first text, any other value the second: 7 logs the failure.
    QZ_LOG(kLog, QZ_LOG_DEBUG, "%s", kTexts[d[0] == 0 ? 0 : 1]);
    stamp();
    return 0;
}
// Each pair must stay in the order success, fail, because on_flag indexes it.
const char* const kPower[] = {"test power success", "test power fail"};
const char* const kReboot[] = {"reboot wifi success", "reboot wifi fail"};
const char* const kStaIp[] = {"rx set sta ip success", "rx set sta ip fail"};
const char* const kParam[] = {"set wifi param success", "set wifi param fail"};
const char* const kPasswd[] = {"tx set ap passwd success", "tx set ap passwd fail"};

// Passes the scan on to the owner as plain bytes; a failed scan is logged and the owner hears
// nothing.
int on_scan_channel(const Frame& f, const QZ_U8* d, QZ_U32 n) {
    qz_vxr_scan_chnlinfo_t r;
    qz_vxr_scan_chnlinfo_unpack(d, n, &r);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- scan_channel->suc: %d", r.u8Status);
    if (r.u8Status == 0 && f.ctrl->pfnCallBack != nullptr) {
        // Three bytes per channel in the order channel, bad, level, 72 in all. Entry 2 with
        // channel 6, bad 0 and level 80 lands in bytes 6, 7 and 8.
        QZ_U8 out[QZ_VXR_CHNL_MAX * 3];
        for (int i = 0; i < QZ_VXR_CHNL_MAX; i++) {
            const qz_vxr_chnlinfo_t& c = r.astScanChlInfo[i];
            QZ_LOG(kLog, QZ_LOG_DEBUG, "--- channel: %d signalLevel: %d, bBad: %d", c.u8Channel, c.u8SignalLevel,
                   c.u8Bad);
            out[3 * i] = c.u8Channel;
            out[3 * i + 1] = c.u8Bad;
            out[3 * i + 2] = c.u8SignalLevel;
        }
        call_owner(f.ctrl, nullptr, EM_NETCFG_SCAN_CHANNEL, out, sizeof(out));
    }
    stamp();
    return 0;
}

int on_set_ssid(const Frame& f, const QZ_U8* d, QZ_U32) {
    // The meaning turns round here: the module reports 0 for success, the owner expects 1.
    QZ_S32 ok = d[0] == 0 ? 1 : 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "%s", ok ? "--- set ap ssid success" : "---  set ap ssid fail");
    call_owner(f.ctrl, nullptr, EM_NETCFG_SET_AP_SSID_RESULT, &ok, sizeof(ok));
    stamp();
    return 0;
}

int on_set_chnllist(const Frame&, const QZ_U8* d, QZ_U32) {
    if (d[0] == 0) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "set channel list  success");
        // Stops ask_missing from sending the list again. After a failure the flag stays 0 and the
        // list goes out once more at the next keep-alive reply.
        s_netcfg_mng.u8ChlistStatus = 1;
    } else {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "set channel list  fail");
    }
    stamp();
    return 0;
}

int on_get_param(const Frame& f, const QZ_U8* d, QZ_U32 n) {
    qz_vxr_wifiparam_info_t r;
    qz_vxr_wifiparam_info_unpack(d, n, &r);
    {
        // The record is larger than one atomic store, so the lock keeps readers that take it from
        // seeing half of it.
        std::lock_guard<std::mutex> g(f.ctrl->hStatusLock);
        s_netcfg_mng.stWifiInfo = r;
    }
    stamp();
    return 0;
}

int on_wps(const Frame& f, const QZ_U8* d, QZ_U32) {
    const bool ok = d[0] == 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "%s", ok ? "--- wps match ap success" : "--- wps match ap fail");
    f.ctrl->pstNetCfgCtrl->u8ConnectOtherSideStatus = ok ? 2 : 0;
    stamp();
    return 0;
}

int on_version(const Frame& f, const QZ_U8* d, QZ_U32 n) {
    qz_vxr_wifiver_info_t r;
    qz_vxr_wifiver_info_unpack(d, n, &r);
    call_owner(f.ctrl, nullptr, EM_NETCFG_GET_WIFI_VERSION, r.au8WifiVer, sizeof(r.au8WifiVer));
    // Cleared on disconnect, so the version is asked for again on each new connection; the module
    // may have changed in between.
    s_netcfg_mng.u8WifiVersion = 1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- get wifi version(%s) success", qz_wifi_text(r.au8WifiVer).c_str());
    stamp();
    return 0;
}

int on_get_ssid(const Frame& f, const QZ_U8* d, QZ_U32 n) {
    qz_vxr_apssid_info_t r;
    qz_vxr_apssid_info_unpack(d, n, &r);
    // Both texts as the module sent them (at most 31 characters each); the
    // password is never logged.
    const std::string ssid = qz_wifi_text(r.as8Ssid).substr(0, 31);
    const std::string pwd = qz_wifi_text(r.as8Pwd).substr(0, 31);
    QZ_LOG(kLog, QZ_LOG_TRACE, "---  get ap ssid(%s) success", ssid.c_str());
    // Carries just the two texts; the other fields stay zero when the owner stores it.
    qz_netcfg_wireless_info_t w{};
    qz_wifi_set_text(w.stSsid.szSSID, ssid);
    qz_wifi_set_text(w.stSsid.szWifiPassword, pwd);
    {
        std::lock_guard<std::mutex> g(f.ctrl->hStatusLock);
        memcpy(f.ctrl->stWirelessInfo.stSsid.szSSID, w.stSsid.szSSID, sizeof(w.stSsid.szSSID));
        memcpy(f.ctrl->stWirelessInfo.stSsid.szWifiPassword, w.stSsid.szWifiPassword,
               sizeof(w.stSsid.szWifiPassword));
    }
    call_owner(f.ctrl, nullptr, EM_NETCFG_SET_WIRELESSINFO, &w, sizeof(w));
    // Unlike the version flag this one survives a disconnect; qz_set_get_ap_ssid_status(0) makes
    // the next keep-alive reply fetch the SSID again.
    s_netcfg_mng.u8ApSsid = 1;
    stamp();
    return 0;
}

// The module reports its error with an empty frame and repeats it after every
// keep-alive reply until acknowledged, so this one needs no payload.
int on_module_error(const Frame& f, const QZ_U8*, QZ_U32) {
    QZ_LOG(kLog, QZ_LOG_ERROR, "--- WIFI MODULE ERROR!!! NEED TO UPGRADE!!!");
    call_owner(f.ctrl, nullptr, EM_NETCFG_SET_WIFI_ERROR, nullptr, 0);
    // The acknowledgement goes back on the session that brought the error, without the link check
    // of send_req. If it cannot be written, no time stamp is set.
    if (qz_netcfg_set_wifierr_resp(f.ctrl, f.session) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_write_data!");
        return -1;
    }
    stamp();
    return 0;
}

struct Handler {
    QZ_U8 cmd;
    QZ_U32 minLen;  // what the handler reads
    int (*fn)(const Frame&, const QZ_U8*, QZ_U32);
};

// Commands are looked up from the top and the first match is used. minLen has to cover all a
// handler unpacks, because the handlers do not check the length again; a new row that reads a
// whole record needs that record's size here.
const Handler kHandlers[] = {
#if defined(QZ_BUILD_TX)
    {VXR_WIFI_SET_CHANNEL, sizeof(qz_vxr_wifi_channel_t), on_set_channel},
#else
    {VXR_WIFI_SET_CHANNEL, 1, on_set_channel},
#endif
    {VXR_WIFI_KEEP_ALIVE, sizeof(qz_vxr_wifi_keep_alive_t), on_keep_alive},
#if defined(QZ_BUILD_RX)
    {VXR_WIFI_SCAN_AP, sizeof(qz_vxr_scanapinfo_t), on_scan_ap},
#else
    {VXR_WIFI_SCAN_AP, 1, on_scan_ap},
#endif
    {VXR_WIFI_CONNECT_AP, 1, on_connect_ap},
    {VXR_WIFI_TEST_POWER, 1, on_flag<kPower>},
    {VXR_WIFI_REBOOT, 1, on_flag<kReboot>},
    {VXR_WIFI_SCAN_CHANNEL, sizeof(qz_vxr_scan_chnlinfo_t), on_scan_channel},
    {VXR_WIFI_SET_SSID, 1, on_set_ssid},
    {VXR_WIFI_SET_STAIP, 1, on_flag<kStaIp>},
    {VXR_WIFI_SET_CHANNELLIST, 1, on_set_chnllist},
    {VXR_WIFI_SET_PARAM, 1, on_flag<kParam>},
    {VXR_WIFI_GET_PARAM, sizeof(qz_vxr_wifiparam_info_t), on_get_param},
    {VXR_WIFI_WPS_MATCH, 1, on_wps},
    {VXR_WIFI_GET_VERSION, sizeof(qz_vxr_wifiver_info_t), on_version},
    {VXR_WIFI_GET_SSID, sizeof(qz_vxr_apssid_info_t), on_get_ssid},
    {VXR_WIFI_SET_ERR, 0, on_module_error},
    {VXR_WIFI_SET_PASSWD, 1, on_flag<kPasswd>},
};

// Returns 0 in each case, so a short, unknown or failed reply is not reported to the assembler as
// an error.
int on_frame(const qz_wifimsg_hdr_t* hdr, const QZ_U8* data, void* user) {
    const Frame& f = *static_cast<const Frame*>(user);
    for (const Handler& h : kHandlers) {
        if (h.cmd != hdr->u8Cmd) continue;
        if (hdr->u32Len < h.minLen) {
            // A short reply is never read: dropped without a time stamp.
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!! reply %d has %u bytes, needs %u", hdr->u8Cmd, hdr->u32Len,
                   h.minLen);
            return 0;
        }
        h.fn(f, data, hdr->u32Len);
        return 0;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "--- unknown vxr commad(%#X)", hdr->u8Cmd);
    return 0;
}

// The address and MAC are copied under the lock and the frame is sent after its release, so a slow
// write does not hold up other users of hStatusLock.
int send_keep_alive(qz_netcfg_ctrl_t* ctrl, qz_net_session_t* session) {
    qz_vxr_wifi_keep_alive_t ka{};
    ka.u8DevType = kOwnType;
    {
        std::lock_guard<std::mutex> g(ctrl->hStatusLock);
        qz_wifi_set_text(ka.au8DevIp, qz_wifi_text(ctrl->s8Ip));
        qz_wifi_set_text(ka.au8DevMac, qz_wifi_text(ctrl->s8Mac));
    }
    QZ_U8 buf[sizeof(ka)];
    qz_vxr_wifi_keep_alive_pack(&ka, buf, sizeof(buf));
    return qz_netcfg_write_data(ctrl, session, VXR_WIFI_KEEP_ALIVE, buf, sizeof(buf));
}

// One call gives one tick, so qz_netcfg_cb arms it again at each timer event. The owner gets the
// address of a local and has to read the value during the call.
int arm_timer(qz_netcfg_ctrl_t* ctrl, qz_net_session_t* session) {
    QZ_S64 ms = kKeepAliveMs;
    return call_owner(ctrl, session, EM_NETCFG_CTRL_SET_TIMER, &ms, sizeof(ms));
}

// A return of -1 travels through qz_netcfg_cb to the session layer, which then drops the link and
// reconnects.
int keep_alive_step(qz_netcfg_ctrl_t* ctrl, qz_net_session_t* session) {
    if (ctrl == nullptr || session == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " bad param !!!!");
        return -1;
    }
    const QZ_U64 now = qz_netcfg_now();
    const QZ_U64 last = s_netcfg_mng.u64LastTime.load();
    // The test now > last guards the unsigned subtraction: with last 5000 and now 4999 the
    // difference would wrap to a huge number and end a healthy link. A u32UdhcpcStatus of 1 forces
    // the same exit whatever the time.
    if ((now > last && now - last >= kLinkTimeoutMs) || s_netcfg_mng.u32UdhcpcStatus.load() == 1) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, " timeout, last time:%llu, curtime:%llu!", static_cast<unsigned long long>(last),
               static_cast<unsigned long long>(now));
        // Cleared as it is consumed, so one request ends one connection and not the next as well.
        s_netcfg_mng.u32UdhcpcStatus = 0;
        return -1;
    }
    if (send_keep_alive(ctrl, session) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " VXR_WIFI_KEEP_ALIVE failure");
        return -1;
    }
    return 0;
}

// The order matters. The assembler drops the partial frame of the old connection, the handle is
// stored before the status that announces it, and the fresh stamp keeps the first tick from timing
// out on the age of the previous link.
int on_connected(qz_netcfg_ctrl_t* ctrl, qz_net_session_t* session) {
    qz_wifimsg_asm_reset(&s_asm);
    s_netcfg_mng.pHandle = session;
    stamp();
    s_netcfg_mng.u8ConnectStatus = 1;
    ctrl->pstNetCfgCtrl->u8ConnectApStaState = 2;
    arm_timer(ctrl, session);
    if (send_keep_alive(ctrl, session) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_timer_keep_alive!");
        return -1;
    }
    return 0;
}

// The status falls before the handle is cleared, so link_up turns false first. Clearing the list
// and version flags makes the next connection send and fetch them again; queued settings are kept.
void on_disconnected(qz_netcfg_ctrl_t* ctrl) {
    qz_wifimsg_asm_reset(&s_asm);
    s_netcfg_mng.u8ConnectStatus = 0;
    s_netcfg_mng.pHandle = nullptr;
    ctrl->pstNetCfgCtrl->u8ConnectApStaState = 0;
    s_netcfg_mng.u8ChlistStatus = 0;
    s_netcfg_mng.u8WifiVersion = 0;
}

}  // namespace

QZ_U64 qz_netcfg_now(void) {
    auto fn = s_pfnNow.load();
    return fn != nullptr ? fn() : qz_gettimeofsystem();
}

void qz_netcfg_set_clock(QZ_U64 (*pfnNow)(void)) { s_pfnNow = pfnNow; }

int qz_netcfg_get_devtype(void) { return kOwnType; }

char* qz_netcfg_get_devid(char* ps8DevId) {
    if (ps8DevId == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    // The whole field is cleared first, so the shorter id is followed by zeros and ends as a
    // string.
    memset(ps8DevId, 0, QZ_WIFIMSG_DEVID_LEN);
    memcpy(ps8DevId, qz_wifi_devid(kOwnType), strlen(qz_wifi_devid(kOwnType)));
    return ps8DevId;
}

qz_netcfg_mng_t* qz_netcfg_get_mng(void) { return &s_netcfg_mng; }

void qz_set_get_ap_ssid_status(QZ_U8 u8Status) { s_netcfg_mng.u8ApSsid = u8Status; }

const char* qz_netcfg_default_module_addr(void) { return kDefModuleAddr; }

// Fills and returns a static table, so a second call overwrites the first result. pstCtrl comes
// back as pUser with each event and has to outlive the registration.
qz_netinfo_t* qz_netcfg_endpoint(qz_netcfg_ctrl_t* pstCtrl, const char* ps8ModuleAddr) {
    memset(s_netcfg_info, 0, sizeof(s_netcfg_info));
    qz_netinfo_t& e = s_netcfg_info[0];
    e.ps8ProtName = kProtName;
    snprintf(e.as8Addr, sizeof(e.as8Addr), "%s", ps8ModuleAddr);
    e.u16DstPort = QZ_WIFI_CMD_PORT;
    e.u8Type = EM_TCP;
    // The returns of -1 from qz_netcfg_cb rely on this: a dropped session is opened again by the
    // client.
    e.u8ReConnect = 1;
    e.u8Listener = 0;
    e.pfnCallBack = qz_netcfg_cb;
    e.pUser = pstCtrl;
    return s_netcfg_info;
}

// Used when the stored list is loaded and again before each send; both the count and the country
// must pass.
bool qz_netcfg_chnllist_valid(const qz_netcfg_channel_info_t* pstList) {
    return qz_wifi_chnl_count_valid(pstList->channel_num) &&
           qz_wifi_country_valid(qz_wifi_text(pstList->country));
}

// Resets the link state left from an earlier run, then loads the settings through the owner. Fails
// just when memory is short, in which case pstCtrl is left untouched.
int qz_netcfg_inter_init(qz_netcfg_ctrl_t* pstCtrl) {
    auto* rec = new (std::nothrow) qz_netcfg_9342_ctrl_t();
    if (rec == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!!!!");
        return -1;
    }
    pstCtrl->pstNetCfgCtrl = rec;
    s_netcfg_mng.u32UdhcpcStatus = 0;
    s_netcfg_mng.u64LastTime = 0;
    s_netcfg_mng.u8ConnectStatus = 0;
    s_netcfg_mng.u8ChlistStatus = 0;
    s_netcfg_mng.u8WifiVersion = 0;
    s_netcfg_mng.u8ApSsid = 0;
    s_netcfg_mng.stWifiInfo = {};
    s_netcfg_mng.pHandle = nullptr;
    {
        // Settings queued before an earlier uninit must not reach the module in this run.
        std::lock_guard<std::mutex> g(s_settingLock);
        s_pendingSettings.clear();
    }
    qz_wifimsg_asm_init(&s_asm, QZ_WIFI_ORDER_BE);

    if (pstCtrl->pfnCallBack != nullptr) {
        call_owner(pstCtrl, nullptr, EM_NETCFG_GET_DEBUGPARAM, &pstCtrl->stDebugParam, sizeof(pstCtrl->stDebugParam));
        call_owner(pstCtrl, nullptr, EM_NETCFG_GET_WIRELESSINFO, &pstCtrl->stWirelessInfo,
                   sizeof(pstCtrl->stWirelessInfo));
        call_owner(pstCtrl, nullptr, EM_NETCFG_GET_CHANNELLIST, &rec->stChnlList, sizeof(rec->stChnlList));
    }
    // Texts loaded from the owner are terminated inside their fields.
    qz_netcfg_wireless_info_t& w = pstCtrl->stWirelessInfo;
    // These fields are 32 bytes each, so index 31 is the last; a full field loses its final
    // character and stays readable as a string.
    for (char* f : {w.stSsid.szSSID, w.stSsid.szWifiPassword, w.stStaticIp.u8IpAddr, w.stStaticIp.u8SubnetMask,
                    w.stStaticIp.u8DefaultGateway, w.stStaticIp.u8PrimaryDns, w.stStaticIp.u8AlternateDns, w.u8WifiIp})
        f[31] = '\0';
    w.szCountry[3] = '\0';
    rec->stChnlList.country[3] = '\0';
    if (!qz_netcfg_chnllist_valid(&rec->stChnlList)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "stored channel list is invalid (count %d); it is not sent to the module",
               rec->stChnlList.channel_num);
        pstCtrl->bChlistRefused = true;
    }
    // Finds the place of the stored channel: in a list 1, 6, 11 with channel 6 the index becomes
    // 1. Without a match the index is left as it was.
    const int n = list_len(rec->stChnlList);
    for (int i = 0; i < n; i++) {
        if (static_cast<QZ_U32>(rec->stChnlList.channel_list[i]) == w.u32WifiChnl) {
            pstCtrl->u8CurChnlIdx = static_cast<QZ_U8>(i);
            break;
        }
    }
    rec->u8ConnectOtherSideStatus = 0;
    // Both copies of the channel start equal, so the first keep-alive reply with the same channel
    // does not make the owner store it again.
    pstCtrl->stWifiInfo.s32Channel = static_cast<QZ_S32>(w.u32WifiChnl);
    return 0;
}

void qz_netcfg_inter_uninit(qz_netcfg_ctrl_t* pstCtrl) {
    delete pstCtrl->pstNetCfgCtrl;
    // The null makes qz_netcfg_cb refuse later events and lets this function be called twice.
    pstCtrl->pstNetCfgCtrl = nullptr;
}

// The common way out for requests, keep-alives and acknowledgements. Returns 0 on success, also
// without an owner callback, and -1 when the frame cannot be built or the owner reports a negative
// result.
int qz_netcfg_write_data(qz_netcfg_ctrl_t* pstCtrl, qz_net_session_t* pstSession, QZ_U8 u8Cmd, const void* pData,
                         QZ_U32 u32Len) {
    // The frame is on the stack, so the owner's callback has to finish with it or copy it before
    // returning.
    QZ_U8 frame[QZ_WIFIMSG_MAX_LEN];
    // A payload over 1460 bytes is refused whole rather than cut under a
    // header that still announces the long length.
    const int n = qz_wifimsg_make(&sender(), u8Cmd, pData, u32Len, frame, sizeof(frame));
    if (n < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "frame %d refused, payload of %u bytes", u8Cmd, u32Len);
        return -1;
    }
    if (pstCtrl->pfnCallBack == nullptr) return 0;
    if (pstCtrl->pfnCallBack(pstSession, EM_NETCFG_CTRL_WRITE_DATA, frame, static_cast<QZ_U32>(n), pstCtrl->pUser) <
        0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "send data failure!!");
        return -1;
    }
    return 0;
}

// Entry point of the session layer. 0 keeps the session; -1 reports a failure, as for a missing
// control record, a bad frame length or a link that timed out.
QZ_S32 qz_netcfg_cb(qz_net_session_t* pstSession, QZ_U8 u8Event, QZ_U8* pu8Data, QZ_U32 u32Len, void* pUser) {
    auto* ctrl = static_cast<qz_netcfg_ctrl_t*>(pUser);
    if (ctrl == nullptr || ctrl->pstNetCfgCtrl == nullptr) return -1;
    switch (u8Event) {
    case EM_NETINFO_PROTOCOL_INIT: QZ_LOG(kLog, QZ_LOG_TRACE, "EM_NETCOMM_PROTOCOL_INIT!"); break;
    case EM_NETINFO_PROTOCOL_DESTROY: QZ_LOG(kLog, QZ_LOG_TRACE, "EM_NETCOMM_PROTOCOL_UNINIT!"); break;
    case EM_NETINFO_ESTABLISHED: QZ_LOG(kLog, QZ_LOG_TRACE, "EM_NETCOMM_ESTABLISHED!"); break;
    case EM_NETINFO_CLOSED: QZ_LOG(kLog, QZ_LOG_TRACE, "EM_NETCOMM_CLOSED!"); break;
    case EM_NETINFO_CLIENT_CONNECTING: QZ_LOG(kLog, QZ_LOG_TRACE, "EM_NETCOMM_CONNECTING!"); break;
    case EM_NETINFO_CLIENT_CONNECT:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETCFG_CONNECTED!");
        return on_connected(ctrl, pstSession);
    case EM_NETINFO_CLIENT_DISCONNECT:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETCFG_DISCONNECTED!");
        on_disconnected(ctrl);
        break;
    case EM_NETINFO_RECEIVE: {
        Frame f{ctrl, pstSession};
        // A read may end inside a frame; the rest stays in s_asm until the next receive event,
        // which is why connect and disconnect both reset it.
        const int rc = qz_wifimsg_asm_feed(&s_asm, pu8Data, u32Len, on_frame, &f);
        if (rc < 0) {
            // A length over 1460 cannot be resynchronised: drop the session,
            // the client reconnects.
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad frame length from the radio module, closing the link");
            return -1;
        }
        break;
    }
    case EM_NETINFO_TIMER:
        if (s_netcfg_mng.u8ConnectStatus.load() == 1) {
            // Armed before the keep-alive is tried, so the result of the send does not decide
            // whether there is a next tick. Once disconnected it is not armed again and the ticks
            // end until on_connected starts them.
            arm_timer(ctrl, pstSession);
            return keep_alive_step(ctrl, pstSession);
        }
        QZ_LOG(kLog, QZ_LOG_DEBUG, "disconnect !!!!!");
        break;
    default: break;
    }
    return 0;
}

// ---- requests

#if defined(QZ_BUILD_TX)
int qz_netcfg_set_wifichnl_req(qz_netcfg_ctrl_t* pstCtrl, QZ_U32 u32Channel) {
    qz_vxr_wifi_channel_t r{};
    r.u32Channel = u32Channel;
    QZ_U8 buf[sizeof(r)];
    qz_vxr_wifi_channel_pack(&r, buf, sizeof(buf));
    return send_req(pstCtrl, VXR_WIFI_SET_CHANNEL, buf, sizeof(buf), "set channel");
}

// Not queued like the SSID and password: with the link down the caller gets -1 and has to ask
// again.
int qz_netcfg_send_rx_macinfo(qz_netcfg_ctrl_t* pstCtrl, const set_ap_mac_info_t* pstInfo) {
    if (pstCtrl == nullptr || pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    QZ_U8 buf[sizeof(set_ap_mac_info_t)];
    set_ap_mac_info_pack(pstInfo, buf, sizeof(buf));
    if (send_req(pstCtrl, VXR_WIFI_SET_MAC, buf, sizeof(buf), "receiver list") != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_write_data!");
        return -1;
    }
    return 0;
}
#endif

int qz_netcfg_test_power_req(qz_netcfg_ctrl_t* pstCtrl, QZ_U32 u32Value) {
    qz_vxr_test_power_info_t r{};
    r.u32Channel = u32Value;
    QZ_U8 buf[sizeof(r)];
    qz_vxr_test_power_info_pack(&r, buf, sizeof(buf));
    return send_req(pstCtrl, VXR_WIFI_TEST_POWER, buf, sizeof(buf), "power test");
}

// A 0 means the request was sent; the result arrives later in on_scan_channel.
int qz_netcfg_scan_channel_req(qz_netcfg_ctrl_t* pstCtrl) {
    return send_req(pstCtrl, VXR_WIFI_SCAN_CHANNEL, nullptr, 0, "channel scan");
}

// A return of 0 means sent or waiting, not applied; the module's verdict reaches the owner later
// as EM_NETCFG_SET_AP_SSID_RESULT.
int qz_netcfg_set_apssid_req(qz_netcfg_ctrl_t* pstCtrl, const char* ps8Ssid, const char* ps8Pwd) {
    if (pstCtrl == nullptr || ps8Ssid == nullptr || ps8Pwd == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    // The texts end up in the radio's configuration: refused here, before
    // they reach the module.
    if (!qz_wifi_ssid_valid(ps8Ssid) || !qz_wifi_password_valid(ps8Pwd)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ssid or password refused: 1-31 / 8-31 printable characters without \" \\ $ `");
        return -1;
    }
    qz_vxr_apssid_info_t r{};
    qz_wifi_set_text(r.as8Ssid, ps8Ssid);
    qz_wifi_set_text(r.as8Pwd, ps8Pwd);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_netcfg_write_data ssid:%s", ps8Ssid);
    QZ_U8 buf[sizeof(r)];
    qz_vxr_apssid_info_pack(&r, buf, sizeof(buf));
    return send_setting(pstCtrl, VXR_WIFI_SET_SSID, buf, sizeof(buf), "ssid");
}

int qz_netcfg_set_channellist_req(qz_netcfg_ctrl_t* pstCtrl) {
    qz_netcfg_channel_info_t list;
    {
        // Works on a copy, so the lock is not held during logging and sending and the list cannot
        // change between the check and the packing.
        std::lock_guard<std::mutex> g(pstCtrl->hStatusLock);
        list = pstCtrl->pstNetCfgCtrl->stChnlList;
    }
    if (!qz_netcfg_chnllist_valid(&list)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad channel list (count %d), not sent", list.channel_num);
        // Keeps ask_missing from trying the same bad list at each keep-alive reply.
        pstCtrl->bChlistRefused = true;
        return -1;
    }
    std::string chs;
    for (int i = 0; i < list.channel_num; i++) chs += "ch:" + std::to_string(list.channel_list[i]) + " ";
    QZ_LOG(kLog, QZ_LOG_DEBUG, "channel list %s: %s", list.country, chs.c_str());
    // Returning 0 is sound because a disconnect clears u8ChlistStatus, and ask_missing sends the
    // list while that flag is 0.
    if (!link_up()) {
        // Sent by the keep-alive replies once the link is back.
        QZ_LOG(kLog, QZ_LOG_NOTICE, "radio link down, channel list sent when it is back");
        return 0;
    }
    qz_vxr_chnllist_info_t r{};
    memcpy(r.stChnlList.as8Country, list.country, sizeof(list.country));
    r.stChnlList.s32ChannelNum = list.channel_num;
    // All 24 places are copied, used or not; s32ChannelNum tells the module how many count.
    memcpy(r.stChnlList.as32Channellist, list.channel_list, sizeof(list.channel_list));
    QZ_U8 buf[sizeof(r)];
    qz_vxr_chnllist_info_pack(&r, buf, sizeof(buf));
    return send_req(pstCtrl, VXR_WIFI_SET_CHANNELLIST, buf, sizeof(buf), "channel list");
}

int qz_netcfg_get_wifiversion_req(qz_netcfg_ctrl_t* pstCtrl) {
    return send_req(pstCtrl, VXR_WIFI_GET_VERSION, nullptr, 0, "version request");
}

int qz_netcfg_get_apssid_req(qz_netcfg_ctrl_t* pstCtrl) {
    return send_req(pstCtrl, VXR_WIFI_GET_SSID, nullptr, 0, "ssid request");
}

int qz_netcfg_set_appswd_req(qz_netcfg_ctrl_t* pstCtrl, const char* ps8Pwd, QZ_U32 u32Len) {
    if (pstCtrl == nullptr || ps8Pwd == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
        return -1;
    }
    // The buffer need not be terminated: reading stops at the first NUL or after u32Len bytes,
    // whichever comes first.
    std::string pwd(ps8Pwd, strnlen(ps8Pwd, u32Len));
    // A text that is empty despite a non-zero length, such as 32 zero bytes, selects the default
    // password; a length of 0 was refused above. The default passes through the same check as a
    // given one.
    if (pwd.empty()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "stApPswd error");
        pwd = QZ_PARAM_DEF_SSID_PASSWORD;
    }
    if (!qz_wifi_password_valid(pwd)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "password refused: 8-31 printable characters without \" \\ $ `");
        return -1;
    }
    qz_vxr_ap_passwd_t r{};
    qz_wifi_set_text(r.au8Passwd, pwd);
    QZ_U8 buf[sizeof(r)];
    qz_vxr_ap_passwd_pack(&r, buf, sizeof(buf));
    return send_setting(pstCtrl, VXR_WIFI_SET_PASSWD, buf, sizeof(buf), "password");
}

// Waits up to 199 times 100 ms, about 19.9 seconds, for the link. It must not run on the
// session-layer thread, because the connect event that would end the wait is delivered there.
int qz_netcfg_set_wps_match_req(qz_netcfg_ctrl_t* pstCtrl) {
    for (int i = 0; i < 199 && !link_up() && !pstCtrl->bCancel.load(); i++) {
        std::unique_lock<std::mutex> lk(pstCtrl->hWaitLock);
        // A cancel can end the pause early. The link coming up does not signal this condition and
        // is noticed at the next pass, within 100 ms.
        pstCtrl->hWaitCond.wait_for(lk, std::chrono::milliseconds(100), [&] { return pstCtrl->bCancel.load(); });
    }
    // Reached after a time-out, a cancel or a live link; the link alone decides, so a cancel with
    // the link up still sends.
    if (!link_up()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "wps match failure!!!");
        return -1;
    }
    return send_req(pstCtrl, VXR_WIFI_WPS_MATCH, nullptr, 0, "wps match");
}

int qz_netcfg_set_wifierr_resp(qz_netcfg_ctrl_t* pstCtrl, qz_net_session_t* pstSession) {
    const QZ_U8 ack = 0;
    return qz_netcfg_write_data(pstCtrl, pstSession, VXR_WIFI_SET_ERR, &ack, 1);
}

// Brings the stored channel into line with the one the module reports, and tells the owner just
// when it differs.
int qz_netcfg_check_wifi_channel(qz_netcfg_ctrl_t* pstCtrl, QZ_U32 u32Channel) {
    {
        std::lock_guard<std::mutex> g(pstCtrl->hStatusLock);
        // Both copies have to match. This early exit keeps the keep-alive replies, about one a
        // second, from making the owner store the same channel each time.
        if (pstCtrl->stWirelessInfo.u32WifiChnl == u32Channel &&
            static_cast<QZ_U32>(pstCtrl->stWifiInfo.s32Channel) == u32Channel)
            return 0;
        pstCtrl->stWirelessInfo.u32WifiChnl = u32Channel;
        pstCtrl->stWifiInfo.s32Channel = static_cast<QZ_S32>(u32Channel);
    }
    qz_netcfg_wireless_info_t w{};
    w.u32WifiChnl = u32Channel;
    call_owner(pstCtrl, nullptr, EM_NETCFG_SET_WIRELESSINFO, &w, sizeof(w));
    // Taken a second time because the lock was released for the owner's callback. A channel that
    // is not in the list leaves the index unchanged.
    std::lock_guard<std::mutex> g(pstCtrl->hStatusLock);
    const qz_netcfg_channel_info_t& l = pstCtrl->pstNetCfgCtrl->stChnlList;
    const int n = list_len(l);
    for (int i = 0; i < n; i++)
        if (static_cast<QZ_U32>(l.channel_list[i]) == u32Channel) pstCtrl->u8CurChnlIdx = static_cast<QZ_U8>(i);
    return 0;
}

int qz_netcfg_stop_connect(qz_netcfg_ctrl_t* pstCtrl) {
    { std::lock_guard<std::mutex> g(pstCtrl->hStatusLock); }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!");
    return 0;
}
