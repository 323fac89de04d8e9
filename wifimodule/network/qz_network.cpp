/*
 * Reads and steers the radio through command-line tools: each call runs one, keeps a bounded piece
 * of its output and leaves the text to the qz_parse_* functions. The MAC, which comes from an
 * ioctl, and the WPS button, a write to a proc file, go without a tool. Shared state is the
 * channel list under its mutex and a few atomics, so threads may mix the getters and setters.
 * qz_get_wireless_info refreshes the RSSI that qz_get_current_rssi returns, and qz_parse_ch ranks
 * whatever list was stored last.
 */
#include "wifimodule/network/qz_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"
#include "wifimodule/network/qz_network_parse.h"
#include "wifimodule/util/qz_wifi_log.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

// Most bytes of a tool's output looked at where only its first line counts.
constexpr size_t kLineOut = 255;

std::mutex g_list_lock;
qz_vxr_channel_info_t g_list;  // guarded by g_list_lock

std::atomic<int> g_rssi{0};
std::atomic<int> g_scan_status{0};
std::atomic<int> g_keep_channel{0};

// The name is pasted into a shell line: a fixed program name only.
bool safe_name(const char* s) {
    if (s == nullptr || *s == '\0' || strlen(s) > 64) return false;
    for (; *s; ++s) {
        char c = *s;
        // Spaces, quotes, ';' and '|' all fail here, which keeps the name a single word of the
        // shell line. '/' passes so that a process can be looked up by its path.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// The command's result is dropped, so callers judge by the text alone.
std::string tool_output(const std::string& cmd, size_t limit) {
    std::string out;
    qz_system_cmd_output(cmd.c_str(), &out, limit);
    return out;
}

}  // namespace

int get_dev_mac(char* pBuf, int nSize) {
    if (pBuf == nullptr || nSize < QZ_WIFI_MAC_TEXT_LEN) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QZ_WLOG("network--- get_mac socket error\n");
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // At most IFNAMSIZ - 1 characters are copied into the zeroed record, so the name keeps its
    // terminator.
    strncpy(ifr.ifr_name, QZ_WIFI_IFNAME, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    // Closed before the result is looked at, so both outcomes release the socket.
    close(fd);
    if (rc != 0) {
        QZ_WLOG("network--- get_mac ioctl error\n");
        return -1;
    }
    // The bytes must be unsigned: where char is signed, 0xA4 would be widened to a negative int
    // and print as FFFFFFA4 instead of A4.
    const unsigned char* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    snprintf(pBuf, static_cast<size_t>(nSize), "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

int qz_get_wifi_status(QZ_U32* pu32Channel) {
    if (pu32Channel == nullptr) return -1;
    // "iwlist ath0 channel | grep Current", read at every keep-alive.
    static const char* const argv[] = {"iwlist", "ath0", "channel", nullptr};
    std::string out;
    qz_run_argv_grep(argv, "Current", &out, 63);
    return qz_parse_current_channel(out.c_str(), pu32Channel);
}

int qz_get_running_ssid(char* pBuf, size_t size) {
    if (pBuf == nullptr || size == 0) return -1;
    std::string out = tool_output("iwconfig | grep ESSID", kLineOut);
    char line[kLineOut + 1];
    qz_parse_first_line(out.c_str(), line, sizeof(line));
    qz_parse_quoted(line, pBuf, size);
    QZ_WLOG("current ssid: %s\n", pBuf);
    return 0;
}

int qz_get_wireless_info(qz_vxr_connect_info_t* pstInfo) {
    if (pstInfo == nullptr) return -1;
    memset(pstInfo, 0, sizeof(*pstInfo));
    // "cat /proc/net/wireless | grep ath0", read at every keep-alive.
    const std::string path = qz_path("/proc/net/wireless");
    const char* const argv[] = {"cat", path.c_str(), nullptr};
    std::string out;
    qz_run_argv_grep(argv, "ath0", &out, kLineOut);
    char line[kLineOut + 1];
    qz_parse_first_line(out.c_str(), line, sizeof(line));
    int status = 0;
    if (qz_parse_wireless(line, &status, pstInfo) != 0) {
        // Cleared a second time because the parser was handed the record and may have filled part
        // of it.
        memset(pstInfo, 0, sizeof(*pstInfo));
        QZ_WLOG("--- get wireless info error\n");
        return -1;
    }
    // With any other status the RSSI read earlier stays in force.
    if (status == 1) g_rssi = pstInfo->s32Level;
    // This comes from a separate wpa_cli run, not from the proc line. CheckWireLessConnectState
    // gives 0 for connected, hence the turn to 1.
    pstInfo->s32ConnectStatus = CheckWireLessConnectState() == 0 ? 1 : 0;
    return 0;
}

void qz_get_wifi_channel_list(qz_vxr_channel_info_t* pstList) {
    if (pstList == nullptr) return;
    std::lock_guard<std::mutex> g(g_list_lock);
    *pstList = g_list;
}

int qz_set_wifi_channel_list(const qz_vxr_channel_info_t* pstList) {
    if (pstList == nullptr || !qz_wifi_chnl_count_valid(pstList->s32ChannelNum)) return -1;
    std::lock_guard<std::mutex> g(g_list_lock);
    g_list = *pstList;
    return 0;
}

void qz_scan_manager_clear(void) {
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        memset(&g_list, 0, sizeof(g_list));
    }
    // The atomics are reset one by one outside the lock, so a reader running at the same time may
    // see some cleared and others not yet.
    g_rssi = 0;
    g_scan_status = 0;
    g_keep_channel = 0;
}

int qz_get_current_rssi(void) { return g_rssi; }
void qz_set_current_rssi(int nRssi) { g_rssi = nRssi; }
int qz_get_scan_status(void) { return g_scan_status; }
void qz_set_scan_status(int nStatus) { g_scan_status = nStatus; }
int qz_keep_channel_status(void) { return g_keep_channel; }
void qz_set_keep_channel(int nChannel) { g_keep_channel = nChannel; }

int qz_iwlist_scan_channel(qz_vxr_apinfo_list_t* pstList) {
    if (pstList == nullptr) return -1;
    std::string out = tool_output("iwlist ath0 scan | grep Channel", 4096);
    return qz_parse_iwlist_scan(out.c_str(), pstList);
}

int qz_spectraltool_output(std::string* pOut) {
    if (pOut == nullptr) return -1;
    return qz_system_cmd_output("spectraltool -i wifi0 getchaninfo | grep channel", pOut, 2048) == 0 ? 0 : -1;
}

int qz_parse_ch(const qz_vxr_apinfo_list_t* pstScan, const qz_vxr_rc_scan_result_t* pstLoad,
                qz_vxr_chnlinfo_t astRanking[QZ_VXR_CHNL_MAX]) {
    if (astRanking == nullptr) return -1;
    qz_vxr_channel_info_t list;
    // Ranking works on a copy, so g_list_lock is not held while it runs.
    qz_get_wifi_channel_list(&list);
    qz_rank_channels(&list, pstScan, pstLoad, astRanking);
    return 0;
}

int qz_wps_push_button(void) {
    std::string path = qz_path("/proc/simple_config/push_button");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        QZ_WLOG("open %s error\n", path.c_str());
        return -1;
    }
    bool ok = write(fd, "1\n", 2) == 2;
    // close() stands first in the expression so that the descriptor is released even after a
    // failed write; an error from either call gives -1.
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

int CheckPidState(const char* szName) {
    if (!safe_name(szName)) return -1;
    // "grep -v grep" drops the pipeline's own grep from the list, so an absent process counts as
    // 0.
    std::string out = tool_output(std::string("ps | grep ") + szName + " | grep -v grep | wc -l", 63);
    int count = atoi(out.c_str());
    if (count != 0) {
        const char* base = strrchr(szName, '/');
        // killall gets the bare program name: "/usr/sbin/hostapd" becomes "killall -kill hostapd".
        // The count returned below was taken before the kill.
        std::string kill = std::string("killall -kill ") + (base ? base + 1 : szName);
        CheckSystemFunc(kill.c_str());
    }
    return count;
}

namespace {
std::atomic<QZ_U32> g_supplicantStarts{0};
}  // namespace

int qz_start_supplicant(const char* szFile) {
    // Counted before the command runs, so a start that fails is counted too.
    g_supplicantStarts++;
    // Option and path form one argument, and the string must live until the call because argv only
    // points into it.
    std::string conf = "-c" + qz_path(szFile);
    const char* argv[] = {"wpa_supplicant", "-B", "-iath0", "-bbr0", conf.c_str(), nullptr};
    return CheckSystemArgv(argv, 0);
}

QZ_U32 qz_supplicant_starts(void) { return g_supplicantStarts.load(); }

int CheckWireLessConnectState(void) {
    std::string out = tool_output("wpa_cli -i ath0 status | grep \"wpa_state=COMPLETED\"", 63);
    return qz_parse_wpa_completed(out.c_str()) ? 0 : -1;
}
