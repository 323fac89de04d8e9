/*
 * Gives usb0 a MAC of the unit's own and moves br0 by DHCP after the radio link comes up, by
 * running network tools and reading their output. The monitor enters through
 * qz_netcfg_ipchange_rule, which decides from the pairing status, the link state and two
 * remembered flags whether qz_netcfg_changeip has to run. That move also renews the usb0 MAC,
 * through the same function the usb0 check uses. The flags have no lock, so the rule must stay on
 * one thread, with the reset before its first pass.
 */
#include "sys/netcfg/qz_netcfg_rx.h"

#if defined(QZ_BUILD_RX)

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "sys/pair/qz_pair.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_cmd.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "sys.netcfg";

// Written by the monitor thread only.
QZ_U8 s_u8WifiFlag = 0;
// Becomes 1 when br0 is moved during a pairing, so a link drop later in that pairing does not ask
// for another move.
QZ_U8 s_u8PairFlag = 0;
std::atomic<int> s_nPollMs{QZ_NETCFG_DHCP_POLL_MS};

bool hex_digits(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// "xx:xx:xx:xx:xx:xx" with hex digits.
bool full_mac(const std::string& m) {
    if (m.size() != 17) return false;
    for (size_t i = 0; i < 17; i++) {
        // Offsets 2, 5, 8, 11 and 14 must hold the colons; the cast keeps a negative char out of
        // isxdigit, where it would be undefined.
        if (i % 3 == 2 ? m[i] != ':' : !isxdigit(static_cast<unsigned char>(m[i]))) return false;
    }
    return true;
}

// The first line of the interface list that names usb0 (at most 63
// characters), as "ifconfig | grep usb0" would give it; "" when none.
std::string usb0_line() {
    const char* argv[] = {"ifconfig", nullptr};
    std::string out;
    qz_run_argv_output(argv, &out, 64 * 1024);
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        // In the classic layout "HWaddr " starts at offset 31 and the address ends at 55, so the
        // cut at 63 keeps it whole.
        if (line.find("usb0") != std::string::npos) return line.substr(0, 63);
        at = end + 1;
    }
    return "";
}

}  // namespace

void qz_netcfg_set_udhcpc_status(QZ_U32 u32Value) { qz_netcfg_get_mng()->u32UdhcpcStatus.store(u32Value); }

int qz_network_change_usb0_mac(qz_netcfg_ctrl_t* pstCtrl) {
    if (pstCtrl == nullptr) return -1;
    // Zeroed, so an owner that writes nothing leaves a length of 0, which the check below refuses.
    char fac[32] = {0};
    qz_netcfg_call_owner(EM_NETCFG_GET_DEVFACTORY_MAC, fac, sizeof(fac));
    // The text goes into a tool's arguments: exactly 12 hex digits or nothing.
    if (strnlen(fac, sizeof(fac)) != 12 || !hex_digits(fac, 12)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "factory MAC is not 12 hex digits, usb0 MAC unchanged");
        return -1;
    }
    char mac[18];
    // The first factory octet is dropped: "001122334455" gives "B2:11:22:33:44:55", 17 characters
    // and the terminator.
    snprintf(mac, sizeof(mac), "B2:%.2s:%.2s:%.2s:%.2s:%.2s", fac + 2, fac + 4, fac + 6, fac + 8, fac + 10);
    // The interface goes down first because many drivers refuse a new hardware address while it is
    // up.
    qz_netcfg_run({"ifconfig", "usb0", "down"});
    qz_netcfg_run({"ifconfig", "usb0", "hw", "ether", mac});
    qz_netcfg_run({"ifconfig", "usb0", "up"});
    return 0;
}

int qz_netcfg_check_usb0_exist(qz_netcfg_ctrl_t* pstCtrl) {
    const std::string buf = usb0_line();
    QZ_LOG(kLog, QZ_LOG_TRACE, "network --- buf: %s\n", buf.c_str());
    if (buf.empty()) {
        qz_network_change_usb0_mac(pstCtrl);
        return 0;
    }
    size_t at = buf.find("HWaddr ");
    if (at == std::string::npos) return 0;
    // 7 is the length of "HWaddr "; near the end of the line substr returns fewer than 17
    // characters, which full_mac refuses.
    const std::string mac = buf.substr(at + 7, 17);
    // Only a whole address is compared; a cut line is left alone.
    if (!full_mac(mac)) return 0;
    QZ_LOG(kLog, QZ_LOG_TRACE, "network --- pStMac:[%s]", mac.c_str());
    QZ_LOG(kLog, QZ_LOG_TRACE, "nowmac:[%s]", mac.c_str());
    // The comparison is case-sensitive. A derived address starts with B2, so it no longer matches
    // and later checks leave it alone.
    if (mac == QZ_NETCFG_USB0_VENDOR_MAC && qz_network_change_usb0_mac(pstCtrl) == 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "-------- qz_network_change_usb0_mac ------ success ----");
    return 0;
}

int qz_netcfg_changeip(qz_netcfg_ctrl_t* pstCtrl) {
    if (pstCtrl == nullptr) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "------------------------start----------------------------");
    qz_netcfg_run({"ifconfig", "eth0", "down"});
    qz_netcfg_report_status(NETWORK_CONNECT_DOWN);
    qz_netcfg_set_udhcpc_status(1);
    qz_network_change_usb0_mac(pstCtrl);

    // A known address goes on br0 before the client starts, so the poll can tell a lease from what
    // was there before.
    qz_netcfg_if_static("br0", QZ_NETCFG_DHCP_WAIT_ADDR);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "------ udhcpc...");
    const char* dhcp[] = {"udhcpc", "-i", "br0", nullptr};
    const int pid = qz_spawn_argv(dhcp);

    char ip[32] = {0};
    bool stopped = false;
    for (int i = 0; i < QZ_NETCFG_DHCP_POLLS; i++) {
        // The pause comes before the read and also reports a stop, so a stop skips the lease
        // handling and the UP report.
        if (!qz_netcfg_pause(s_nPollMs.load())) {
            stopped = true;
            break;
        }
        memset(ip, 0, sizeof(ip));
        qz_get_localipaddr("br0", ip, sizeof(ip));
        if (ip[0] != '\0' && strcmp(ip, QZ_NETCFG_DHCP_WAIT_ADDR) != 0) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "------ break......");
            break;
        }
    }
    // The placeholder is no lease: a poll that ends on it changes nothing.
    if (!stopped && ip[0] != '\0' && strcmp(ip, QZ_NETCFG_DHCP_WAIT_ADDR) != 0) {
        qz_netcfg_wireless_info_t info;
        bool changed = false;
        {
            // The lock covers only the compare, the update and the snapshot; the owner is called
            // with the copy after it is released.
            std::lock_guard<std::mutex> g(pstCtrl->hStatusLock);
            if (strncmp(ip, pstCtrl->stWirelessInfo.stStaticIp.u8IpAddr, 31) != 0) {
                qz_wifi_set_text(pstCtrl->stWirelessInfo.stStaticIp.u8IpAddr, ip);
                changed = true;
            }
            info = pstCtrl->stWirelessInfo;
        }
        if (changed) qz_netcfg_call_owner(EM_NETCFG_SET_LOCALIP, &info, sizeof(info));
        memset(&info, 0, sizeof(info));
    }

    if (!stopped) qz_netcfg_pause(QZ_NETCFG_DHCP_POLL_MS);
    if (!stopped) qz_netcfg_report_status(NETWORK_CONNECT_UP);
    // This clean-up also runs on a stop, ahead of the early return, so the client does not outlive
    // the move.
    qz_netcfg_run({"killall", "udhcpc"});
    // The client started here is ours to reap, whatever the tool ended.
    if (pid > 0) qz_stop_pid(pid, 200);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "------------------------killall udhcpc----------------------------");
    if (stopped) return -1;
    qz_netcfg_pause(QZ_NETCFG_DHCP_POLL_MS);
    qz_netcfg_run({"ifconfig", "eth0", "up"});
    qz_netcfg_run({"brctl", "addif", "br0", "eth0"});
    qz_netcfg_run({"ifconfig", "eth0", "0.0.0.0", "up"});
    qz_netcfg_if_static("eth0", QZ_NETCFG_ETH0_ADDR);
    return 0;
}

void qz_netcfg_ipchange_rule(qz_netcfg_ctrl_t* pstCtrl) {
    if (pstCtrl == nullptr || pstCtrl->pstNetCfgCtrl == nullptr) return;
    int pair = PAIR_STATUS_OFF;
    qz_get_pair_status(&pair);
    const bool pairing = pair >= PAIR_STATUS_ON && pair <= PAIR_STATUS_SUCCESS;
    const QZ_U8 other = pstCtrl->pstNetCfgCtrl->u8ConnectOtherSideStatus.load();
    if (!pairing) {
        s_u8PairFlag = 0;
    } else if (other == 0 && s_u8PairFlag == 0) {
        // Link down during a pairing that has not moved br0 yet: re-arm, so the next link-up moves
        // it even if an earlier one already did.
        s_u8WifiFlag = 0;
    }
    if (s_u8WifiFlag == 0 && other == 2) {
        qz_netcfg_changeip(pstCtrl);
        // Set whatever the move returned, so a move that got no lease is not repeated on every
        // pass.
        s_u8WifiFlag = 1;
        if (pairing) s_u8PairFlag = 1;
    }
}

void qz_netcfg_set_dhcp_poll_ms(int nMs) { s_nPollMs.store(nMs > 0 ? nMs : QZ_NETCFG_DHCP_POLL_MS); }

void qz_netcfg_ipchange_reset(void) {
    s_u8WifiFlag = 0;
    s_u8PairFlag = 0;
}

#endif
