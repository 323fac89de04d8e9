/*
 * Runs the station side of the radio on ath0: scans, connecting, push-button pairing, and the
 * stored network and address. A handler puts its request into a slot of g_sta under the ctx lock
 * and returns; the worker thread for that slot copies it out, does the work under the radio mutex
 * and sends the answer to the client. The channel-load scan has a thread of its own and does not
 * take the radio mutex, while the setters run their tools in the caller's thread.
 * qz_network_sta_init has to run before requests are accepted, and qz_network_sta_deinit ends the
 * waits and joins the threads.
 */
#include "wifimodule/network/qz_network_sta.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"
#include "wifimodule/netcomm/qz_netcomm.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_parse.h"
#include "wifimodule/util/qz_wifi_conf.h"
#include "wifimodule/util/qz_wifi_log.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

constexpr size_t kLineOut = 255;
// The checks are a second apart, so these counts are roughly seconds: about 60 for pairing, 20 for
// WPA and 10 for the iwconfig way.
constexpr int kWpsChecks = 60;
constexpr int kConnectChecks = 20;
constexpr int kOpenConnectChecks = 10;
constexpr int kRcScanWaitMs = 5000;
// The connect request carries exactly this many password characters.
constexpr size_t kConnectPwdLen = 8;

// One worker's request: pending from the handler's write until the worker
// takes it, busy while the worker serves it.
struct Job {
    bool pending = false;
    bool busy = false;
    int client = 0;
};

// The texts are copied together with the flags, so a new request can overwrite the slot while the
// worker still uses its own copy.
struct ConnectJob : Job {
    QZ_U8 secType = 0;
    std::string ssid, pwd;
};

// State shared by the handlers and the threads. Workers take ctx while they hold radio (in nap,
// for example), so radio must not be taken with ctx held, or the two could deadlock.
struct Station {
    // The contexts' own lock: held only to copy a request in or out.
    std::mutex ctx;
    std::condition_variable cv;  // a new request, a finished scan-AP, a stop
    Job wps, scanAp, scanCh;
    ConnectJob connect;
    bool run = false;  // guarded by ctx

    // One radio operation at a time.
    std::mutex radio;
    // Changed by init and deinit alone, both under g_life.
    std::vector<std::thread> workers;

    std::mutex rcLock;  // the channel-load scan thread
    std::thread rc;
    // Atomic because the scan thread clears it without rcLock. It cannot take that lock, since
    // deinit holds it while joining the thread.
    std::atomic<bool> rcBusy{false};
};

Station g_sta;
// Serialises start and stop, so a start cannot add workers while a stop is still joining the old
// ones.
std::mutex g_life;

bool running() {
    std::lock_guard<std::mutex> g(g_sta.ctx);
    return g_sta.run;
}

// Waits ms or until the layer stops; false when it stopped.
bool nap(int ms) {
    std::unique_lock<std::mutex> lk(g_sta.ctx);
    // New requests and finished jobs notify the same condition variable; the predicate sends the
    // wait back to sleep for these, so only a stop ends it early.
    g_sta.cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !g_sta.run; });
    return g_sta.run;
}

// Waits for a request of this job (and, for the connect worker, no scan-AP
// pending or running); takes it. False when the layer stops.
template <class J>
bool take(J& job, J* copy, bool afterScanAp = false) {
    std::unique_lock<std::mutex> lk(g_sta.ctx);
    // A stop goes before a pending request, which is then dropped without an answer. The scan-AP
    // flags can be read here because ctx also guards them.
    g_sta.cv.wait(lk, [&] {
        return !g_sta.run || (job.pending && !(afterScanAp && (g_sta.scanAp.pending || g_sta.scanAp.busy)));
    });
    if (!g_sta.run) return false;
    // Both flags change under one hold of the lock, so a waiter never sees a taken request as
    // neither pending nor busy.
    job.pending = false;
    job.busy = true;
    *copy = job;
    return true;
}

void finish(Job& job) {
    std::lock_guard<std::mutex> g(g_sta.ctx);
    // pending is left alone: a request that came in meanwhile is still there for the next take.
    // The notify is needed by the connect worker, which may be waiting for the scan-AP job to end.
    job.busy = false;
    g_sta.cv.notify_all();
}

// Client numbers start at 1. There is one slot per job, so a request not yet taken is replaced and
// its client gets no answer, while one made during the work is served afterwards.
int request(Job& job, int client) {
    if (client <= 0) return -1;
    std::lock_guard<std::mutex> g(g_sta.ctx);
    if (!g_sta.run) {
        QZ_WLOG("radio layer not started\n");
        return -1;
    }
    job.client = client;
    job.pending = true;
    g_sta.cv.notify_all();
    return 0;
}

bool scan_ap_pending() {
    std::lock_guard<std::mutex> g(g_sta.ctx);
    return g_sta.scanAp.pending;
}

std::string first_line_of(const std::string& cmd) {
    std::string out;
    // The command's return value is ignored, so callers have to judge by the text alone.
    qz_system_cmd_output(cmd.c_str(), &out, kLineOut);
    char line[kLineOut + 1];
    qz_parse_first_line(out.c_str(), line, sizeof(line));
    return line;
}

// The quoted value of the first line of "cat FILE | grep KEY".
int stored_value(const char* key, char* buf, size_t size) {
    // The key becomes part of a shell command, so it has to stay a fixed word from this code and
    // never come from a client.
    std::string line = first_line_of("cat " + qz_path(QZ_STA_PAIRING_FILE) + " | grep " + key);
    return qz_parse_quoted(line.c_str(), buf, size);
}

std::string ctrl_interface() { return "ctrl_interface=" + qz_path("/var/run/wpa_supplicant"); }

// The lines both files begin with.
std::vector<std::string> file_head() {
    return {ctrl_interface(), "update_config=1", "device_name=WirelessSta", "manufacturer=Atheros",
            "model_name=kmodel"};
}

// Both texts are written between double quotes in the wpa_supplicant files, where a quote or a
// backslash inside them would change what the line means.
bool texts_ok(const char* ssid, const char* pwd) {
    if (ssid == nullptr || pwd == nullptr || !qz_wifi_ssid_valid(ssid) || !qz_wifi_password_valid(pwd)) {
        QZ_WLOG("ssid or passwd refused: 1-31 and 8-31 printable characters without \" \\ $ `\n");
        return false;
    }
    return true;
}

int start_supplicant(const char* file) { return qz_start_supplicant(file); }

// Writes the pairing file and (re)starts wpa_supplicant with it.
int apply_pairing(const char* ssid, const char* pwd) {
    // The texts are checked before anything is stopped or written, so a refused SSID or passphrase
    // leaves the running connection as it is.
    if (qz_set_wps_config_file(ssid, pwd) != 0) return -1;
    if (start_supplicant(QZ_STA_PAIRING_FILE) != 0) {
        QZ_WLOG("wpa_supplicant did not start\n");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Workers

void scan_ap_worker() {
    Job job;
    while (take(g_sta.scanAp, &job)) {
        {
            std::lock_guard<std::mutex> radio(g_sta.radio);
            // A scan needs the radio free of its network.
            CheckPidState("wpa_supplicant");
            CheckSystemFunc("ifconfig ath0 up");
            std::string out;
            qz_system_cmd_output("iwlist ath0 scan | grep ESSID", &out, 1024);
            qz_vxr_apinfo_list_t list;
            bool ok = qz_parse_essid_scan(out.c_str(), &list) == 0;
            // An empty list is sent as a valid answer; nullptr stands for output that could not be
            // parsed.
            qz_send_scan_ap_result(job.client, ok ? &list : nullptr);
        }
        // Called after the block has released the radio, so a connect worker woken by it does not
        // run straight into a held mutex.
        finish(g_sta.scanAp);
    }
}

// The station variant of the load scan: the load limit follows the RSSI.
void station_loads(qz_vxr_rc_scan_result_t* loads) {
    // The RSSI has to be read first because it sets the limit: at -60 loads below 60000 count, at
    // -75 the limit is 0 and none do.
    int rssi = qz_get_current_rssi();
    QZ_WLOG("------------current rssi = %d\n", rssi);
    std::string out;
    qz_spectraltool_output(&out);
    qz_parse_chload(out.c_str(), qz_chload_limit(rssi), loads);
}

void scan_channel_worker() {
    Job job;
    while (take(g_sta.scanCh, &job)) {
        {
            std::lock_guard<std::mutex> radio(g_sta.radio);
            qz_vxr_apinfo_list_t scan;
            qz_vxr_rc_scan_result_t loads;
            qz_vxr_chnlinfo_t ranking[QZ_VXR_CHNL_MAX];
            // The results of the scan steps are not checked; the client gets a ranking in any
            // case. Scan and loads are taken under one hold of the radio, so no other worker
            // changes it between them.
            qz_iwlist_scan_channel(&scan);
            station_loads(&loads);
            qz_parse_ch(&scan, &loads, ranking);
            qz_send_scan_channel_result(job.client, ranking);
        }
        finish(g_sta.scanCh);
    }
}

// Checks the association once a second, at most n times; gives up when the
// layer stops or (connect) a scan-AP request comes in.
bool wait_associated(int n, bool yieldToScanAp, bool byLinkQuality) {
    // The first check comes at once and a second passes after each miss, so 20 checks take about
    // 20 seconds plus the time of the checks themselves.
    for (int left = n; left > 0; left--) {
        QZ_WLOG("CountNum: %d\n", left);
        bool up;
        if (byLinkQuality) {
            qz_vxr_connect_info_t info;
            up = qz_get_wireless_info(&info) == 0 && info.s32ConnectStatus == 1;
        } else {
            up = CheckWireLessConnectState() == 0;
        }
        if (up) {
            QZ_WLOG("========connect success========\n");
            return true;
        }
        if (yieldToScanAp && scan_ap_pending()) {
            QZ_WLOG("scan ap request pending, connect given up\n");
            return false;
        }
        // A stop ends the wait here, so deinit does not have to sit out the remaining checks.
        if (!nap(1000)) return false;
    }
    return false;
}

bool connect_wpa(const ConnectJob& job) {
    // Uses the connect file and leaves the pairing file as it is, so qz_sta_reconnect can still go
    // back to the paired network.
    if (qz_set_connect_ap_config_file(job.ssid.c_str(), job.pwd.c_str()) != 0) return false;
    if (start_supplicant(QZ_STA_CONNECT_FILE) != 0) {
        QZ_WLOG("wpa_supplicant did not start\n");
        return false;
    }
    return wait_associated(kConnectChecks, true, false);
}

// The link decides, not iwconfig's status: the driver may refuse a setting
// it already holds while the station is (or gets) associated.
bool connect_plain(const ConnectJob& job) {
    int rc;
    if (job.secType != 0) {
        // The "s:" prefix tells iwconfig that the key is text and not hex digits.
        std::string key = "s:" + job.pwd;
        const char* argv[] = {"iwconfig", "ath0", "essid", job.ssid.c_str(), "key", key.c_str(), nullptr};
        // Bit 5 matches argv[5], the key text; an argument added before it would have to move the
        // bit as well.
        rc = CheckSystemArgv(argv, 1u << 5);
    } else {
        const char* argv[] = {"iwconfig", "ath0", "essid", job.ssid.c_str(), nullptr};
        rc = CheckSystemArgv(argv, 0);
    }
    if (rc != 0) QZ_WLOG("iwconfig essid failed (%d), checking the link\n", rc);
    return wait_associated(kOpenConnectChecks, true, true);
}

void connect_worker() {
    ConnectJob job;
    // The last argument holds a connect back until no scan-AP request is pending or being served.
    while (take(g_sta.connect, &job, true)) {
        {
            std::lock_guard<std::mutex> radio(g_sta.radio);
            // QZ_STA_SEC_WPA_PSK goes through wpa_supplicant. Other types use iwconfig, with a key
            // unless the type is 0.
            bool ok = job.secType == QZ_STA_SEC_WPA_PSK ? connect_wpa(job) : connect_plain(job);
            qz_send_connect_ap_result(job.client, ok ? 1 : 0);
        }
        finish(g_sta.connect);
    }
}

void wps_worker() {
    Job job;
    while (take(g_sta.wps, &job)) {
        {
            std::lock_guard<std::mutex> radio(g_sta.radio);
            // If the push-button step fails, the answer goes out at once. Otherwise the radio
            // stays held for up to about a minute, and the other workers wait for it.
            bool ok = qz_wps_push_button() == 0 && wait_associated(kWpsChecks, false, false);
            qz_send_wps_match_ap_result(job.client, ok ? 1 : 0);
        }
        finish(g_sta.wps);
    }
}

void rc_scan(int client) {
    QZ_WLOG("*****rc_scan_pthread*****\n");
    // The scan's own output is not used here; the loads are read from the spectral tool after the
    // wait.
    CheckSystemFunc("iwlist ath0 scan");
    // When the layer stops during the wait, nothing is sent to the client.
    if (nap(kRcScanWaitMs)) {
        std::string out;
        qz_spectraltool_output(&out);
        qz_vxr_channel_info_t list;
        qz_get_wifi_channel_list(&list);
        qz_vxr_rc_scan_result_t result;
        qz_parse_rc_loads(out.c_str(), &list, &result);
        qz_sta_send_rc_scan_result(client, &result);
    }
    // Has to be reached on both paths: left at true, it would make qz_rc_scan_channel refuse all
    // later scans.
    g_sta.rcBusy = false;
}

// Address check at start: the stored WAN address when it lies in a
// x.x.218.x network, else the station's default address and route.
void check_sta_ip() {
    // Starts empty, so without a stored address the check below fails and the default is used.
    char ip[kLineOut + 1] = "";
    std::string line = first_line_of("cfg -e | grep WAN_IPADDR");
    qz_parse_quoted(line.c_str(), ip, sizeof(ip));
    QZ_WLOG("current ip: %s\n", ip);
    CheckSystemFunc("ifconfig br0 down");
    in_addr a;
    // Checked whole, not by its third number alone: the stored text goes to a
    // tool at every start.
    if (qz_sta_ip_valid(ip) && inet_pton(AF_INET, ip, &a) == 1 && ((ntohl(a.s_addr) >> 8) & 0xFF) == 218) {
        const char* argv[] = {"ifconfig", "br0", ip, nullptr};
        CheckSystemArgv(argv, 0);
    } else {
        CheckSystemFunc("ifconfig br0 192.168.218.200 netmask 255.255.255.0; route add default gw 192.168.218.1 dev br0");
    }
    CheckSystemFunc("ifconfig br0 up");
}

}  // namespace

int qz_set_wps_config_file(const char* szSsid, const char* szPasswd) {
    if (!texts_ok(szSsid, szPasswd)) return -1;
    // Comes after the text check, so refused texts do not disturb a running wpa_supplicant.
    CheckPidState("wpa_supplicant");
    std::vector<std::string> lines = file_head();
    // The last entry opens the network block that the "}" further down closes, so the SSID and
    // passphrase lines have to stay between the two lists.
    for (const char* l : {"model_number=123", "serial_number=12345", "device_type=1-0050F204-1", "os_version=01020300",
                          "config_methods=push_button display virtual_display virtual_push_button physical_push_button",
                          "", "network={"})
        lines.emplace_back(l);
    // stored_value reads the SSID back from the first line that contains "ssid", so no line placed
    // above this one may contain that word.
    lines.push_back(std::string("\tssid=\"") + szSsid + "\"");
    lines.push_back(std::string("\tpsk=\"") + szPasswd + "\"");
    for (const char* l : {"\tproto=RSN", "\tkey_mgmt=WPA-PSK", "\tpairwise=CCMP", "\tauth_alg=OPEN", "}"})
        lines.emplace_back(l);
    if (qz_wifi_write_conf(QZ_STA_PAIRING_FILE, lines) != 0) {
        QZ_WLOG("--- open /etc/wpa.conf error!!!\n");
        return -1;
    }
    return 0;
}

int qz_set_connect_ap_config_file(const char* szSsid, const char* szPasswd) {
    if (!texts_ok(szSsid, szPasswd)) return -1;
    CheckPidState("wpa_supplicant");
    std::vector<std::string> lines = file_head();
    lines.emplace_back("");
    lines.emplace_back("network={");
    lines.push_back(std::string("ssid=\"") + szSsid + "\"");
    lines.push_back(std::string("psk=\"") + szPasswd + "\"");
    // scan_ssid=1 makes wpa_supplicant probe for this SSID by name, which also finds networks that
    // hide it.
    for (const char* l : {"scan_ssid=1", "proto=RSN", "key_mgmt=WPA-PSK", "pairwise=CCMP", "auth_alg=OPEN", "}"})
        lines.emplace_back(l);
    if (qz_wifi_write_conf(QZ_STA_CONNECT_FILE, lines) != 0) {
        QZ_WLOG("--- Network_Connect_Ssid is error!!!\n");
        return -1;
    }
    return 0;
}

int qz_sta_set_channel_list(const qz_vxr_channel_info_t* pstList) {
    if (pstList == nullptr || qz_set_wifi_channel_list(pstList) != 0) {
        QZ_WLOG("channel list refused: count out of 0-24\n");
        return -1;
    }
    QZ_WLOG("############ %s start ############\n", __func__);
    QZ_WLOG("country: %s\n", qz_wifi_text(pstList->as8Country).c_str());
    QZ_WLOG("ch_num: %d\n", pstList->s32ChannelNum);
    // Reached only after qz_set_wifi_channel_list has accepted the list, so the count can be used
    // as the loop's bound.
    for (int i = 0; i < pstList->s32ChannelNum; i++) QZ_WLOG("channel[%d] = %d\n", i, pstList->as32Channellist[i]);
    QZ_WLOG("############ %s end ############\n", __func__);
    return 0;
}

int qz_sta_set_ssid(const char* szSsid, const char* szPasswd) { return apply_pairing(szSsid, szPasswd); }

int qz_sta_set_passwd(const char* szPasswd) {
    // Nothing runs for a passphrase that could not be stored anyway.
    if (szPasswd == nullptr || !qz_wifi_password_valid(szPasswd)) {
        QZ_WLOG("passwd refused: 8-31 printable characters without \" \\ $ `\n");
        return -1;
    }
    char ssid[QZ_WIFI_TEXT_FIELD] = "";
    // Prefers the SSID the station is running with to the stored one. If neither exists the text
    // stays empty, and apply_pairing refuses it before anything is stopped or written.
    qz_get_ssid(ssid, sizeof(ssid));
    QZ_WLOG("ssid: %s, passwd: ***\n", ssid);
    return apply_pairing(ssid, szPasswd);
}

// Without a pairing file (or a value in it) the text is empty: a station
// that was never paired answers with empty texts, not a failure.
int qz_sta_get_ssid(char* pBuf, size_t size) {
    if (pBuf == nullptr || size == 0) return -1;
    // The result can be ignored because qz_parse_quoted empties the buffer before it searches, so
    // pBuf is a valid string either way.
    stored_value("ssid", pBuf, size);
    QZ_WLOG("current ssid: %s\n", pBuf);
    return 0;
}

int qz_sta_get_passwd(char* pBuf, size_t size) {
    if (pBuf == nullptr || size == 0) return -1;
    stored_value("psk", pBuf, size);
    QZ_WLOG("current passwd: ***\n");
    return 0;
}

bool qz_sta_ip_valid(const char* szAddr) {
    in_addr a;
    return szAddr != nullptr && strlen(szAddr) < 16 && inet_pton(AF_INET, szAddr, &a) == 1;
}

int qz_sta_set_ip(const char* szAddr) {
    if (!qz_sta_ip_valid(szAddr)) {
        QZ_WLOG("address refused: not a dotted IPv4 address\n");
        return -1;
    }
    const char* ifc[] = {"ifconfig", "br0", szAddr, nullptr};
    // The name has to match the one check_sta_ip looks for, as the address is read back from there
    // at the next start.
    std::string item = std::string("WAN_IPADDR=") + szAddr;
    const char* cfg[] = {"cfg", "-a", item.c_str(), nullptr};
    // The results are joined with |=, so all three commands run even when an earlier one fails,
    // and one failure is enough for -1.
    int rc = CheckSystemArgv(ifc, 0);
    rc |= CheckSystemArgv(cfg, 0);
    rc |= CheckSystemFunc("cfg -c");
    return rc == 0 ? 0 : -1;
}

int qz_sta_set_channel(QZ_U32 u32Channel) {
    std::string ch = std::to_string(u32Channel);
    const char* argv[] = {"wpa_cli", "channel", ch.c_str(), nullptr};
    return CheckSystemArgv(argv, 0);
}

int qz_sta_test_power(QZ_U32) { return 0; }

int qz_sta_reconnect(void) {
    CheckPidState("wpa_supplicant");
    // Uses the pairing file as it was last written; no text is checked or stored again.
    return start_supplicant(QZ_STA_PAIRING_FILE);
}

int qz_get_ssid(char* pBuf, size_t size) {
    if (pBuf == nullptr || size == 0) return -1;
    // An empty text means that no SSID is running, and the stored one is returned instead.
    qz_get_running_ssid(pBuf, size);
    if (pBuf[0] != '\0') return 0;
    return qz_sta_get_ssid(pBuf, size);
}

int qz_get_passwd(char* pBuf, size_t size) { return qz_sta_get_passwd(pBuf, size); }

int qz_network_set_channel_list(const qz_vxr_channel_info_t* pstList) { return qz_sta_set_channel_list(pstList); }

int qz_set_wps_match_ctx(int nClient) { return request(g_sta.wps, nClient); }

int qz_set_connect_ap_ctx(int nClient, QZ_U8 u8SecType, const char* szSsid, const char* szPasswd) {
    // The password pointer must not be null even for an open network, where its text is ignored.
    if (szSsid == nullptr || szPasswd == nullptr || !qz_wifi_ssid_valid(szSsid)) {
        QZ_WLOG("connect refused: bad ssid\n");
        return -1;
    }
    // WPA-PSK and WEP take the password's 8 characters; an open network none.
    if (u8SecType != 0 && (strlen(szPasswd) != kConnectPwdLen || !qz_wifi_password_valid(szPasswd))) {
        QZ_WLOG("connect refused: bad passwd\n");
        return -1;
    }
    if (nClient <= 0) return -1;
    // The fields and pending are set under one hold of the lock, so the worker cannot copy a new
    // SSID with an old password.
    std::lock_guard<std::mutex> g(g_sta.ctx);
    if (!g_sta.run) return -1;
    g_sta.connect.client = nClient;
    g_sta.connect.secType = u8SecType;
    g_sta.connect.ssid = szSsid;
    // For an open network the text is dropped, so a password sent by mistake is not kept.
    g_sta.connect.pwd = u8SecType != 0 ? szPasswd : "";
    g_sta.connect.pending = true;
    g_sta.cv.notify_all();
    return 0;
}

int qz_set_scan_ap_ctx(int nClient) { return request(g_sta.scanAp, nClient); }

int qz_set_scan_channel_ctx(int nClient) { return request(g_sta.scanCh, nClient); }

int qz_rc_scan_channel(int nClient) {
    if (nClient <= 0 || !running()) return -1;
    // Held from the busy test to the start of the thread, so two callers cannot both find the scan
    // idle.
    std::lock_guard<std::mutex> g(g_sta.rcLock);
    if (g_sta.rcBusy) {
        QZ_WLOG("rc scanning......\n");
        return -1;
    }
    // Assigning to a std::thread that is still joinable ends the program, so the finished one is
    // joined first. It cleared rcBusy as its last step, so this hardly waits.
    if (g_sta.rc.joinable()) g_sta.rc.join();  // the last scan, already done
    // Set before the thread starts: set afterwards, it could overwrite the false of a scan that
    // had already ended and stay true.
    g_sta.rcBusy = true;
    g_sta.rc = std::thread(rc_scan, nClient);
    return 0;
}

int qz_network_sta_init(void) {
    std::lock_guard<std::mutex> life(g_life);
    if (running()) {
        QZ_WLOG("station radio already started\n");
        return 0;
    }
    // br0 is taken down and up again before the workers exist, so none of them is at work during
    // it.
    check_sta_ip();
    {
        std::lock_guard<std::mutex> g(g_sta.ctx);
        g_sta.wps = g_sta.scanAp = g_sta.scanCh = Job();
        g_sta.connect = ConnectJob();
        // Has to be true before the threads start, because take returns false when it sees run
        // unset and the worker would end at once.
        g_sta.run = true;
    }
    g_sta.workers.emplace_back(scan_ap_worker);
    g_sta.workers.emplace_back(scan_channel_worker);
    g_sta.workers.emplace_back(connect_worker);
    g_sta.workers.emplace_back(wps_worker);
    return 0;
}

int qz_network_sta_deinit(void) {
    std::lock_guard<std::mutex> life(g_life);
    {
        std::lock_guard<std::mutex> g(g_sta.ctx);
        // Makes a second stop, or a stop without a start, harmless: it returns 0 with nothing to
        // join.
        if (!g_sta.run && g_sta.workers.empty()) {
            QZ_WLOG("station radio already stopped\n");
            return 0;
        }
        g_sta.run = false;
        // Wakes the workers waiting in take and the threads sleeping in nap; both then see run as
        // false and leave.
        g_sta.cv.notify_all();
    }
    // ctx must be free here, since a worker needs it in finish and take before it can end. A tool
    // that is still running is waited for.
    for (auto& t : g_sta.workers) t.join();
    g_sta.workers.clear();
    {
        std::lock_guard<std::mutex> g(g_sta.rcLock);
        // The scan thread leaves its wait early after the stop, so this does not last the full
        // five seconds of kRcScanWaitMs.
        if (g_sta.rc.joinable()) g_sta.rc.join();
    }
    std::lock_guard<std::mutex> g(g_sta.ctx);
    // Clears requests that no worker took, along with the SSID and password of the last connect.
    g_sta.wps = g_sta.scanAp = g_sta.scanCh = Job();
    g_sta.connect = ConnectJob();
    return 0;
}
