/*
 * Keeps the unit's link interface on a valid address and serves as the single command entry for
 * the network and radio settings. Init clears the shared control record, start configures the
 * interfaces and launches the monitor thread, and stop and uninit undo this in reverse. The
 * monitor follows eth0 coming and going and readdresses the link when its address is wrong or
 * unreadable. Commands arrive through qz_netcfg_ctrl, which checks the buffer and then updates the
 * record or passes a request to the radio functions. Status changes and a replaced address go back
 * to the owner through its callback.
 */
#include "sys/netcfg/qz_netcfg.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "param/qz_param.h"
#include "sys/netcfg/qz_netcfg_radio.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "sys.netcfg";

const char* const kMask = "255.255.255.0";
const char* const kGateway = "192.168.218.1";
// Only the existence of this entry is tested, as a sign that eth0 is there; its content is not
// read.
const char* const kEth0State = "/sys/class/net/eth0/operstate";
#if defined(QZ_BUILD_TX)
// The interface whose address the monitor checks and repairs.
const char* const kLinkIf = "usb0";
// Used when the link is first set up; the fallback is used later, when no valid stored address
// exists.
const char* const kSetupAddr = "192.168.218.10";
const char* const kFallbackAddr = "192.168.218.10";
const char* const kBridgeAddr = "192.168.218.15";
#else
const char* const kLinkIf = "br0";
const char* const kSetupAddr = "192.168.218.20";
const char* const kFallbackAddr = "192.168.218.150";
const char* const kEth0Addr = "192.168.218.25";
#endif

constexpr int kPassMs = 200;
// Consecutive failed address reads before the link is readdressed. The first nine each cost one
// pass, so the repair comes after about 9 x 200 ms = 1.8 s.
constexpr int kReadFailures = 10;

// Shared by the monitor and the callers of the API. hStatusLock guards the stored settings, and
// hWaitLock goes with hWaitCond for sleeping and stopping.
qz_netcfg_ctrl_t s_stNetCfgCtrl;
std::atomic<bool> s_inited{false};
std::atomic<bool> s_started{false};
// eth0 as the monitor last saw it (absent at first).
bool s_eth0Seen = false;

// ---- interface commands, always as argument vectors

void run(std::initializer_list<const char*> args) {
    // Room for 11 arguments and the closing null, with no bounds check; the longest command here,
    // the default route, has 7.
    const char* argv[12];
    size_t n = 0;
    for (const char* a : args) argv[n++] = a;
    argv[n] = nullptr;
    // The outcome is not looked at, so a sequence of commands carries on after one that fails.
    qz_run_argv(argv);
}
void if_up(const char* ifc) { run({"ifconfig", ifc, "up"}); }
void if_down(const char* ifc) { run({"ifconfig", ifc, "down"}); }
// The address comes first: the gateway must be reachable through the interface before a route by
// way of it can be added.
void if_static(const char* ifc, const char* addr) {
    run({"ifconfig", ifc, addr, "netmask", kMask});
    run({"route", "add", "default", "gw", kGateway, "dev", ifc});
}

// Only a unit-link address is ever configured: 192.168.218.1-254, parsed,
// never matched as a substring.
bool link_addr_ok(const char* text) {
    in_addr a;
    // inet_pton takes the whole text or nothing, so trailing characters after a good address make
    // it fail.
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    const QZ_U32 v = ntohl(a.s_addr);
    const QZ_U32 host = v & 0xFF;
    // The upper 24 bits must equal the link network and the low byte is the host. Hosts 0 and 255,
    // the network and broadcast addresses, are refused.
    return (v >> 8) == ((192u << 16) | (168u << 8) | 218u) && host >= 1 && host <= 254;
}

// Without a callback this returns 0, the same as a callback that reports success.
QZ_S32 call_owner(QZ_S32 type, void* data, QZ_U32 len) {
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    if (c.pfnCallBack == nullptr) return 0;
    return c.pfnCallBack(nullptr, type, data, len, c.pUser);
}

void set_status(QZ_U8 status) {
    // The exchange returns the old status in one step, so the owner hears of a change once and a
    // repeated status is not reported.
    if (s_stNetCfgCtrl.u8Status.exchange(status) == status) return;
    call_owner(EM_NETCFG_STATUS, &status, 1);
}

// Sleeps up to ms, ending early when the monitor is stopped.
void pause_ms(int ms) {
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    std::unique_lock<std::mutex> lk(c.hWaitLock);
    // The predicate looks at u8CheckFlag alone, so a notify from qz_netcfg_cancel_wait by itself
    // does not shorten this sleep.
    c.hWaitCond.wait_for(lk, std::chrono::milliseconds(ms), [&] { return c.u8CheckFlag.load() == 0; });
}

// The stored own address when it is a valid link address, else none.
std::string stored_addr() {
    // The text is checked and copied under the lock, so the caller can use the result after the
    // lock is gone.
    std::lock_guard<std::mutex> g(s_stNetCfgCtrl.hStatusLock);
    const char* a = s_stNetCfgCtrl.stWirelessInfo.stStaticIp.u8IpAddr;
    return link_addr_ok(a) ? std::string(a) : std::string();
}

// Flag 1 brings the link up, anything else takes it down. Either way nothing is done when the
// status already says so, which makes repeated calls harmless.
void interface_setup(int flag) {
    if (flag == 1) {
        if (s_stNetCfgCtrl.u8Status.load() == NETWORK_CONNECT_ING) return;
#if defined(QZ_BUILD_TX)
        if_up("usb0");
        if_static("usb0", kSetupAddr);
#else
        if_up("usb0");
        // As a bridge port usb0 carries no address of its own; br0 gets it below.
        run({"ifconfig", "usb0", "0.0.0.0", "up"});
        run({"brctl", "addbr", "br0"});
        run({"brctl", "addif", "br0", "eth0"});
        run({"brctl", "addif", "br0", "usb0"});
        if_static("br0", kSetupAddr);
#endif
        set_status(NETWORK_CONNECT_ING);
    } else {
        if (s_stNetCfgCtrl.u8Status.load() == NETWORK_CONNECT_DOWN) return;
        if_down("usb0");
        set_status(NETWORK_CONNECT_DOWN);
    }
}

// Called by the monitor when eth0 appears. The transmitter builds br0 here; the receiver already
// has it from interface_setup and only restarts eth0 and joins it again.
void bridge_add() {
#if defined(QZ_BUILD_TX)
    run({"brctl", "addbr", "br0"});
    if_up("eth0");
    run({"brctl", "addif", "br0", "eth0"});
    run({"brctl", "addif", "br0", "usb0"});
    if_up("br0");
    if_static("br0", kBridgeAddr);
#else
    if_down("eth0");
    // Uses pause_ms rather than a plain sleep, so a stop does not have to wait out the half
    // second.
    pause_ms(500);
    if_up("eth0");
    run({"brctl", "addif", "br0", "eth0"});
    run({"ifconfig", "eth0", "0.0.0.0", "up"});
    if_static("eth0", kEth0Addr);
#endif
}

void bridge_remove() {
#if defined(QZ_BUILD_TX)
    // A bridge has to be down before brctl will delete it.
    if_down("br0");
    run({"brctl", "delif", "br0", "usb0"});
    run({"brctl", "delif", "br0", "eth0"});
    run({"brctl", "delbr", "br0"});
    // usb0 gets its address back: the stored one when valid, else the default.
    const std::string a = stored_addr();
    if_static("usb0", a.empty() ? kFallbackAddr : a.c_str());
#else
    run({"brctl", "delif", "br0", "eth0"});
#endif
}

// Puts the link interface back on a unit-link address: the stored one, or
// the default (stored and reported, password cleared) when the stored text
// is not a valid link address. The stored text is never logged: it may be
// anything.
void readdress() {
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    std::string addr = stored_addr();
    if (addr.empty()) {
        addr = kFallbackAddr;
        qz_netcfg_wireless_info_t report;
        {
            // The new address is stored and the record copied under the lock, but the owner is
            // called after its release. The owner may then call qz_netcfg_ctrl, which takes the
            // same lock.
            std::lock_guard<std::mutex> g(c.hStatusLock);
            qz_wifi_set_text(c.stWirelessInfo.stStaticIp.u8IpAddr, addr);
            report = c.stWirelessInfo;
        }
        // Clears the password in the copy only; the stored one stays.
        memset(report.stSsid.szWifiPassword, 0, sizeof(report.stSsid.szWifiPassword));
        QZ_LOG(kLog, QZ_LOG_NOTICE, "stored link address is not valid, using %s", addr.c_str());
        call_owner(EM_NETCFG_SET_WIRELESSINFO, &report, sizeof(report));
    }
    QZ_LOG(kLog, QZ_LOG_NOTICE, "network--- %s readdressed to %s", kLinkIf, addr.c_str());
    if_static(kLinkIf, addr.c_str());
    set_status(NETWORK_CONNECT_ING);
}

// Receiver: the move of br0 to the transmitter's network once the radio
// link is up hooks in here (address good, radio link state known).
void on_good_address() {}

// Each pass first handles a change of eth0, then checks the link address. A good address ends the
// pass; a bad one is repaired at once, and an unreadable one only after repeated failures.
void monitor() {
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    int failures = 0;
    while (c.u8CheckFlag.load() == 1) {
        const bool eth0 = access(qz_path(kEth0State).c_str(), F_OK) == 0;
        // Acts on changes only. As eth0 counts as absent after init, one that is already there
        // triggers bridge_add on the first pass.
        if (eth0 != s_eth0Seen) {
            s_eth0Seen = eth0;
            if (eth0) {
                QZ_LOG(kLog, QZ_LOG_DEBUG, "network--- eth0 exist, create br");
                bridge_add();
            } else {
                QZ_LOG(kLog, QZ_LOG_DEBUG, "network--- eth0 not exist, remove br");
                bridge_remove();
            }
        }
        char ip[16] = {0};
        if (qz_get_localipaddr(kLinkIf, ip, sizeof(ip)) != 0) {
            // Tolerates a short run of failures, such as while the interface is being
            // reconfigured. A good address or a repair restarts the count.
            if (++failures < kReadFailures) {
                pause_ms(kPassMs);
                continue;
            }
        } else if (link_addr_ok(ip)) {
            failures = 0;
            on_good_address();
            pause_ms(kPassMs);
            continue;
        }
        // Reached with a readable address outside the link network, or on the tenth failed read in
        // a row.
        readdress();
        pause_ms(kPassMs);
#if defined(QZ_BUILD_RX)
        // readdress has just set NETWORK_CONNECT_ING, so the owner sees the status go to that and
        // then to up.
        set_status(NETWORK_CONNECT_UP);
#endif
        failures = 0;
    }
}

bool need(const void* data, const QZ_U32* len) {
    if (data == nullptr || len == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return false;
    }
    return true;
}

// Data written back: the caller's buffer must hold it.
bool need_out(const void* data, const QZ_U32* len, QZ_U32 size) {
    if (!need(data, len)) return false;
    if (*len < size) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter! buffer of %u bytes, needs %u", *len, size);
        return false;
    }
    return true;
}

// Copies instead of casting because the caller's buffer may not be aligned for a 32-bit read.
// Callers must have checked that it holds 4 bytes.
QZ_U32 word(const void* data) {
    QZ_U32 v;
    memcpy(&v, data, sizeof(v));
    return v;
}

// Stops at the first zero byte or at len, so the data need not be terminated.
std::string text_of(const void* data, QZ_U32 len) {
    const char* p = static_cast<const char*>(data);
    return std::string(p, strnlen(p, len));
}

}  // namespace

// Returns null both on failure and when already initialised, so the caller has to keep the pointer
// from the first call.
qz_netinfo_t* qz_netcfg_init(qz_netcfg_callback pfnCallBack, void* pUser) {
    if (s_inited.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already inited!");
        return nullptr;
    }
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    // The record is static and may hold values from an earlier run, so it is cleared before
    // qz_netcfg_inter_init works on it.
    c.u8CheckFlag = 0;
    memset(c.szRepeatIpAddr, 0, sizeof(c.szRepeatIpAddr));
    c.u8ChangIpFlag = 0;
    c.u8RxLoginFlag = 0;
    c.u8Status = NETWORK_CONNECT_DOWN;
    c.u8PairStatus = 0;
    c.stWirelessInfo = {};
    c.stScanChlInfo = {};
    c.stDebugParam = {};
    c.u8CurChnlIdx = 0;
    c.pstNetCfgCtrl = nullptr;
    c.stWifiInfo = {};
    memset(c.s8Ip, 0, sizeof(c.s8Ip));
    memset(c.s8Mac, 0, sizeof(c.s8Mac));
    c.pfnCallBack = pfnCallBack;
    c.pUser = pUser;
    c.bCancel = false;
    c.bChlistRefused = false;
    s_eth0Seen = false;
    // Start, stop and the command entry use pstNetCfgCtrl without a null check, so it has to be
    // set by the time this returns 0. On failure s_inited stays false and init can be called
    // again.
    if (qz_netcfg_inter_init(&c) != 0) return nullptr;

    // The settings were cleared above, so an address found here was put there during
    // qz_netcfg_inter_init. Any IPv4 address will do for the module, not just one in the link
    // network.
    std::string module = c.stWirelessInfo.u8WifiIp;
    in_addr a;
    if (inet_pton(AF_INET, module.c_str(), &a) != 1) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "stored module address is not an IPv4 address, using %s",
               qz_netcfg_default_module_addr());
        module = qz_netcfg_default_module_addr();
    }
    qz_netinfo_t* info = qz_netcfg_endpoint(&c, module.c_str());
    s_inited = true;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return info;
}

int qz_netcfg_start(void) {
    if (!s_inited.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited!");
        return -1;
    }
    if (s_started.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already started!!!");
        return 0;
    }
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    // An earlier stop leaves bCancel set.
    c.bCancel = false;
    // Done before the thread exists, so the monitor's first address read comes after the setup
    // commands.
    interface_setup(1);
    // Must be 1 before the thread starts, or the monitor loop ends at once.
    c.u8CheckFlag = 1;
    try {
        c.pstNetCfgCtrl->hCheckProc = std::thread(monitor);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create thread failure!");
        // Going back to down also lets a later start run interface_setup again, which would skip
        // its work while the status still says connecting.
        set_status(NETWORK_CONNECT_DOWN);
        c.u8CheckFlag = 0;
        return -1;
    }
    s_started = true;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

int qz_netcfg_stop(void) {
    if (!s_inited.load()) return -1;
    if (!s_started.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already stoped!!!");
        return 0;
    }
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    {
        // The flag changes under the lock that pause_ms waits with, so the notify that follows
        // cannot fall between its test and its sleep.
        std::lock_guard<std::mutex> lk(c.hWaitLock);
        c.u8CheckFlag = 0;
    }
    qz_netcfg_cancel_wait();
    // Joined before the interface goes down; a monitor still running could readdress it again. For
    // the same reason as any join, the owner's callback must not call stop from the monitor
    // thread.
    if (c.pstNetCfgCtrl->hCheckProc.joinable()) c.pstNetCfgCtrl->hCheckProc.join();
    interface_setup(0);
    s_started = false;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

int qz_netcfg_uninit(void) {
    if (!s_inited.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already uninited!");
        return 0;
    }
    // The monitor works on the shared record, so it has to end before qz_netcfg_inter_uninit.
    if (s_started.load()) qz_netcfg_stop();
    qz_netcfg_inter_uninit(&s_stNetCfgCtrl);
    s_inited = false;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

// Wakes everything waiting on hWaitCond. bCancel stays set until the next init or start clears it.
void qz_netcfg_cancel_wait(void) {
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    {
        std::lock_guard<std::mutex> lk(c.hWaitLock);
        c.bCancel = true;
    }
    c.hWaitCond.notify_all();
}

// *pu32Len is the size of pData on entry and, for most commands that return data, the bytes
// written on return. Commands that only read a fixed-size value also use need_out, as a check that
// enough bytes were passed.
int qz_netcfg_ctrl(QZ_S32 s32Type, void* pData, QZ_U32* pu32Len) {
    if (!s_inited.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init!");
        return -1;
    }
    qz_netcfg_ctrl_t& c = s_stNetCfgCtrl;
    qz_netcfg_9342_ctrl_t* rec = c.pstNetCfgCtrl;
    switch (s32Type) {
    case EM_NETCFG_SET_CHANNELLIST: {
        if (!need(pData, pu32Len) || *pu32Len != sizeof(qz_netcfg_channel_info_t)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
            return -1;
        }
        qz_netcfg_channel_info_t list;
        // Validation runs on a private copy with the country text terminated, and only a list that
        // passes replaces the stored one.
        memcpy(&list, pData, sizeof(list));
        list.country[3] = '\0';
        if (!qz_netcfg_chnllist_valid(&list)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter! channel list refused (count %d)", list.channel_num);
            return -1;
        }
        {
            std::lock_guard<std::mutex> g(c.hStatusLock);
            rec->stChnlList = list;
        }
        // Cleared before the request, so a value left by an earlier list does not carry over. The
        // status lock is already released here.
        c.bChlistRefused = false;
        if (qz_netcfg_set_channellist_req(&c) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_set_channelList_api_req error");
            return -1;
        }
        return 0;
    }
    case EM_NETCFG_GET_LOCAL_IP: {
        if (!need_out(pData, pu32Len, 16)) return -1;
        // Zeroed first, so the buffer holds an empty text if the address cannot be read. 16 bytes
        // fit the longest dotted address, 15 characters, and its terminator.
        memset(pData, 0, 16);
        *pu32Len = 16;
        return qz_get_localipaddr(kLinkIf, static_cast<char*>(pData), 16);
    }
    case EM_NETCFG_SET_WIFI_MAC: {
        if (!need(pData, pu32Len)) return -1;
        if (*pu32Len == 0) return 0;
        std::lock_guard<std::mutex> g(c.hStatusLock);
        qz_wifi_set_text(c.s8Mac, text_of(pData, *pu32Len));
        return 0;
    }
    case EM_NETCFG_GET_WIFI_MAC: {
        if (!need(pData, pu32Len)) return -1;
        std::lock_guard<std::mutex> g(c.hStatusLock);
        const size_t n = strnlen(c.s8Mac, sizeof(c.s8Mac));
        // n leaves out the terminator and none is written: a 17-character text needs 17 bytes, and
        // the caller must go by the returned length.
        if (*pu32Len < n) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "datalen is short!");
            return -1;
        }
        memcpy(pData, c.s8Mac, n);
        *pu32Len = static_cast<QZ_U32>(n);
        return 0;
    }
    case EM_NETCFG_SET_WIFI_CHNL: {
        if (!need_out(pData, pu32Len, 4)) return -1;
        QZ_U32 ch = word(pData);
#if defined(QZ_BUILD_TX)
        {
            // Both copies of the channel change together and keep the new value even if the
            // request below fails.
            std::lock_guard<std::mutex> g(c.hStatusLock);
            c.stWirelessInfo.u32WifiChnl = ch;
            c.stWifiInfo.s32Channel = static_cast<QZ_S32>(ch);
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_netcfg_set_wifi_channel:%u ------ ", ch);
        if (qz_netcfg_set_wifichnl_req(&c, ch) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vxr_set_wifi_api_req error");
            return -1;
        }
#else
        // The receiver stores nothing here; it hands the channel to the owner and ignores the
        // result.
        if (c.pfnCallBack != nullptr) c.pfnCallBack(nullptr, EM_NETCFG_SET_WIFI_CHNL, &ch, sizeof(ch), c.pUser);
#endif
        return 0;
    }
    case EM_NETCFG_GET_WIFI_SSID: qz_set_get_ap_ssid_status(0); return 0;
    case EM_NETCFG_SET_WIFI_SSID: {
        if (!need(pData, pu32Len)) return -1;
        if (*pu32Len == 0) return 0;
        // Every SSID change goes out with the built-in password.
        const std::string ssid = text_of(pData, *pu32Len);
        return qz_netcfg_set_apssid_req(&c, ssid.c_str(), QZ_PARAM_DEF_SSID_PASSWORD);
    }
    case EM_NETCFG_CHECK_WIFI_CHANNEL:
        if (!need_out(pData, pu32Len, 4)) return -1;
        return qz_netcfg_check_wifi_channel(&c, word(pData));
    case EM_NETCFG_SET_WIFI_INFO: {
        if (!need(pData, pu32Len) || *pu32Len != sizeof(qz_netcfg_connect_info_t)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
            return -1;
        }
        std::lock_guard<std::mutex> g(c.hStatusLock);
        memcpy(&c.stWifiInfo, pData, sizeof(c.stWifiInfo));
        return 0;
    }
    case EM_NETCFG_GET_WIFI_INFO: {
        if (!need_out(pData, pu32Len, sizeof(qz_netcfg_connect_info_t))) return -1;
        std::lock_guard<std::mutex> g(c.hStatusLock);
        memcpy(pData, &c.stWifiInfo, sizeof(c.stWifiInfo));
        *pu32Len = sizeof(c.stWifiInfo);
        return 0;
    }
    case EM_NETCFG_SET_WIFI_PASSWD:
        if (pData == nullptr || pu32Len == nullptr) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
            return -1;
        }
        return qz_netcfg_set_appswd_req(&c, static_cast<const char*>(pData), *pu32Len);
    case EM_NETCFG_TEST_WIFI_POWER: {
        if (!need_out(pData, pu32Len, 1)) return -1;
        const QZ_U8 value = *static_cast<QZ_U8*>(pData);
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_netcfg_test_power:%d ------ ", value);
        return qz_netcfg_test_power_req(&c, value);
    }
    case EM_NETCFG_SET_SCAN_CHANNEL: return qz_netcfg_scan_channel_req(&c);
    case EM_NETCFG_SET_PAIR_START: return qz_netcfg_set_wps_match_req(&c);
    case EM_NETCFG_SET_MCS: {
        if (!need_out(pData, pu32Len, 4)) return -1;
        std::lock_guard<std::mutex> g(c.hStatusLock);
        // Only stored for EM_NETCFG_GET_MCS to read back; no request is sent from here.
        rec->s32Mcs = static_cast<QZ_S32>(word(pData));
        return 0;
    }
    case EM_NETCFG_GET_MCS: {
        if (!need_out(pData, pu32Len, 4)) return -1;
        std::lock_guard<std::mutex> g(c.hStatusLock);
        memcpy(pData, &rec->s32Mcs, 4);
        *pu32Len = 4;
        return 0;
    }
    case EM_NETCFG_START_AUTO_CONNECT: {
        {
            std::lock_guard<std::mutex> g(c.hStatusLock);
            c.stWirelessInfo.stSsid.u8AutoMode = 0;
        }
        QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!");
        return 0;
    }
    case EM_NETCFG_START_MANUAL_CONNECT: {
        if (!need(pData, pu32Len) || *pu32Len != sizeof(qz_netcfg_ssidinfo_t)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
            return -1;
        }
        std::lock_guard<std::mutex> g(c.hStatusLock);
        memcpy(&c.stWirelessInfo.stSsid, pData, sizeof(qz_netcfg_ssidinfo_t));
        // The record comes from the caller as raw bytes, so both texts are cut to at most 31
        // characters. The mode is then set to 1 whatever the caller passed.
        c.stWirelessInfo.stSsid.szSSID[31] = '\0';
        c.stWirelessInfo.stSsid.szWifiPassword[31] = '\0';
        c.stWirelessInfo.stSsid.u8AutoMode = 1;
        return 0;
    }
    case EM_NETCFG_STOP_CONNECT: return qz_netcfg_stop_connect(&c);
    case EM_NETCFG_GET_WIRE_STATE: {
        if (!need_out(pData, pu32Len, 4)) return -1;
        memset(pData, 0, 4);
        *pu32Len = 4;
        return 0;
    }
    case EM_NETCFG_GET_CONNECT_STATE: {
        if (!need_out(pData, pu32Len, 4)) return -1;
        // Widened to 32 bits first, because the stored state is smaller than the 4 bytes copied
        // out.
        const QZ_U32 state = rec->u8ConnectApStaState.load();
        memcpy(pData, &state, 4);
        *pu32Len = 4;
        return 0;
    }
    case EM_NETCFG_SET_CONNECT_STATE:
    case EM_NETCFG_GET_CONNECT_SSIDINFO: return 0;
    case EM_NETCFG_SET_APLIST_INFO:
#if defined(QZ_BUILD_RX)
    {
        if (!need(pData, pu32Len) || *pu32Len != sizeof(qz_vxr_apinfo_list_t)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!!");
            return -1;
        }
        std::lock_guard<std::mutex> g(c.hStatusLock);
        memcpy(&rec->stApList, pData, sizeof(rec->stApList));
        return 0;
    }
#else
        return 0;
#endif
    case EM_NETCFG_GET_APINFO_COUNT: return need(pData, pu32Len) ? 0 : -1;
    case EM_NETCFG_GET_SIGNAL_LEVEL: {
#if defined(QZ_BUILD_TX)
        return need(pData, pu32Len) ? 0 : -1;
#else
        if (!need_out(pData, pu32Len, 4)) return -1;
        QZ_S32 level;
        {
            std::lock_guard<std::mutex> g(c.hStatusLock);
            level = c.stWifiInfo.s32Level;
        }
        // Levels below -95 are reported as -100: -96 becomes -100, while -95 stays.
        if (level < -95) level = -100;
        memcpy(pData, &level, 4);
        *pu32Len = 4;
        return 0;
#endif
    }
#if defined(QZ_BUILD_TX)
    case EM_NETCFG_SEND_RXMAC_INFO: {
        if (!need_out(pData, pu32Len, sizeof(set_ap_mac_info_t))) return -1;
        set_ap_mac_info_t info;
        memcpy(&info, pData, sizeof(info));
        return qz_netcfg_send_rx_macinfo(&c, &info);
    }
#else
    case EM_NETCFG_CHANGE_LOCALIP: c.u8ChangIpFlag = 1; return 0;
    case EM_NETCFG_CHECK_USB0_EXIST:
        // The receiver's usb0 check hooks in here.
        return 0;
    case EM_NETCFG_SET_RX_LOGINSTATUS:
        if (!need_out(pData, pu32Len, 4)) return -1;
        // Keeps the low byte only, so 256 would be stored as 0.
        c.u8RxLoginFlag = static_cast<QZ_U8>(word(pData));
        return 0;
#endif
    default:
        // An unknown command is logged but returns 0, so the result does not tell it from one that
        // was carried out.
        QZ_LOG(kLog, QZ_LOG_NOTICE, "not support cmd: #%02x!", s32Type);
        return 0;
    }
}
