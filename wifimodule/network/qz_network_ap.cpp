/*
 * Runs ath0 as an access point: settings are checked, written to the hostapd file, copied to the
 * configuration store and put into effect by restarting hostapd. A single worker thread serves
 * channel scans: qz_set_ap_scan_channel_ctx leaves a client number and wakes it, and it scans,
 * measures the channel loads, ranks the channels and sends the result to that client. While loads
 * are measured the radio chooses its own channel, and the kept channel under g_ap.keep says where
 * it returns. Scan requests are refused until qz_ap_scan_worker_start has run.
 */
#include "wifimodule/network/qz_network_ap.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "util/misc/qz_cmd.h"
#include "util/misc/qz_file.h"
#include "util/misc/qz_path.h"
#include "wifimodule/netcomm/qz_netcomm.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_parse.h"
#include "wifimodule/util/qz_wifi_conf.h"
#include "wifimodule/util/qz_wifi_log.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

constexpr size_t kLineOut = 255;
constexpr size_t kRateOut = 2048;
// Upper bound of one wait in take(); a request or a stop normally ends the wait sooner through cv.
constexpr int kWorkerPeriodMs = 100;

// The scan-channel worker's context and the radio mutex.
struct ApRadio {
    // Held only for short looks at the fields below, never during radio work, so a request can be
    // left while a scan is running.
    std::mutex ctx;
    std::condition_variable cv;  // a request, a stop
    bool run = false;            // guarded by ctx
    bool pending = false;        // guarded by ctx
    int client = 0;              // guarded by ctx
    // Assigned and joined only with g_life held.
    std::thread worker;

    // The worker holds this for a whole pass, the refresh wait included.
    std::mutex radio;  // one radio operation at a time

    // The refresh's kept channel: a set-channel during the refresh moves it.
    std::mutex keep;
};

ApRadio g_ap;
// Serialises start and stop, and is taken before ctx. It stays held across the join, so the worker
// must never call either function: it would wait for itself.
std::mutex g_life;

bool running() {
    std::lock_guard<std::mutex> g(g_ap.ctx);
    return g_ap.run;
}

// Waits ms or until the worker stops; false when it stopped.
bool nap(int ms) {
    std::unique_lock<std::mutex> lk(g_ap.ctx);
    // The predicate matters because a new request notifies the same cv: only a stop may cut the
    // wait short, not a second client asking for a scan.
    g_ap.cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !g_ap.run; });
    return g_ap.run;
}

// The first line of a setting file, else the default; a value that fails
// the check is logged and the default used.
std::string setting(const char* szPath, const char* szDefault, bool (*valid)(const std::string&)) {
    std::ifstream in(qz_path(szPath));
    std::string v;
    // A missing or empty file gives the default silently. A file whose first line is blank gets
    // past this test and goes through the check like any other value.
    if (!in || !std::getline(in, v)) return szDefault;
    if (!valid(v)) {
        QZ_WLOG("%s: unusable value, default used\n", szPath);
        return szDefault;
    }
    return v;
}

bool passwd_setting_ok(const std::string& s) { return qz_wifi_password_valid(s); }

bool pin_setting_ok(const std::string& s) {
    if (s.size() != 8) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool texts_ok(const char* ssid, const char* pwd) {
    // The null tests come first, so the validators never receive a null pointer.
    if (ssid == nullptr || pwd == nullptr || !qz_wifi_ssid_valid(ssid) || !qz_wifi_password_valid(pwd)) {
        QZ_WLOG("ssid or passwd refused: 1-31 and 8-31 printable characters without \" \\ $ `\n");
        return false;
    }
    return true;
}

// The configuration store keeps what the platform shows as the AP settings.
int store_settings(const char* ssid, const char* pwd) {
    // Each text travels as one argv element and no shell splits it, so an SSID with a space stays
    // whole.
    const std::string s = std::string("AP_SSID=") + ssid;
    const std::string p = std::string("PSK_KEY=") + pwd;
    const char* const ssidArgv[] = {"cfg", "-a", s.c_str(), nullptr};
    const char* const secArgv[] = {"cfg", "-a", "AP_SECMODE=WPA", nullptr};
    const char* const wpaArgv[] = {"cfg", "-a", "AP_WPA=3", nullptr};
    const char* const pskArgv[] = {"cfg", "-a", p.c_str(), nullptr};
    const char* const cypherArgv[] = {"cfg", "-a", "AP_CYPHER=CCMP", nullptr};
    const char* const commitArgv[] = {"cfg", "-c", nullptr};
    int rc = 0;
    // Results are collected with |= so that every command runs, the commit included, and one
    // failure is enough for -1. If only the second command returns 1, rc ends as 1.
    rc |= CheckSystemArgv(ssidArgv, 0);
    rc |= CheckSystemArgv(secArgv, 0);
    rc |= CheckSystemArgv(wpaArgv, 0);
    // The only call with a non-zero second parameter; bit 2 matches the position of the passphrase
    // in pskArgv.
    rc |= CheckSystemArgv(pskArgv, 1u << 2);
    rc |= CheckSystemArgv(cypherArgv, 0);
    rc |= CheckSystemArgv(commitArgv, 0);
    return rc == 0 ? 0 : -1;
}

// A daemon: "-B" puts it in the background itself, no shell "&".
int start_hostapd(void) {
    // Both paths need named strings: argv keeps pointers into them until the command has run.
    const std::string conf = qz_path(QZ_AP_CONF_FILE);
    const std::string entropy = qz_path(QZ_AP_ENTROPY_FILE);
    const char* const argv[] = {"hostapd", "-B", conf.c_str(), "-e", entropy.c_str(), nullptr};
    if (CheckSystemArgv(argv, 0) != 0) {
        QZ_WLOG("hostapd did not start\n");
        return -1;
    }
    return 0;
}

// File first: a text it refuses changes nothing, and the running access
// point stays up when the write fails.
int apply(const char* ssid, const char* pwd) {
    if (qz_set_Wireless_network_AP_conf(ssid, pwd) != 0) return -1;
    // A failed store is only logged, because hostapd reads the file written above and can still
    // come up with the new texts.
    if (store_settings(ssid, pwd) != 0) QZ_WLOG("configuration store not updated\n");
    // The old daemon has to go before a new one takes ath0. The count is ignored, since finding
    // none running is just as good.
    CheckPidState("hostapd");
    return start_hostapd();
}

// The text after the first '=' of the first line of the hostapd file that
// holds key; bounded by the buffer.
int conf_value(const char* key, char* pBuf, size_t size) {
    if (pBuf == nullptr || size == 0) return -1;
    pBuf[0] = '\0';
    std::ifstream in(qz_path(QZ_AP_CONF_FILE));
    std::string line;
    while (std::getline(in, line)) {
        // The key may stand anywhere in the line and the first hit wins. For "ssid" this relies on
        // qz_ap_conf_lines putting "ssid=" ahead of "ignore_broadcast_ssid=0", which contains the
        // key as well; swapping them would return "0".
        if (line.find(key) == std::string::npos) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return -1;
        // Only the first '=' separates, so "ssid=a=b" yields "a=b". A value longer than the buffer
        // is cut and still terminated.
        snprintf(pBuf, size, "%s", line.c_str() + eq + 1);
        return 0;
    }
    return -1;
}

// The file is empty because its presence alone is what readers such as qz_network_checkSsid test.
int write_marker(const char* szPath) { return qz_file_write_atomic(szPath, "", 0, 0644); }

// ---------------------------------------------------------------------------
// Channel-load scan of the access point

// Refresh: the radio picks its channel for a while, then the kept channel
// returns. Keep-alives meanwhile report the kept channel.
void qz_updata_chload_val(void) {
    QZ_U32 cur = 0;
    qz_get_wifi_status(&cur);
    QZ_WLOG("cur_ch: %u\n", cur);
    {
        std::lock_guard<std::mutex> g(g_ap.keep);
        // The channel is stored before the status turns 1, so a reader of the atomics that takes
        // no lock and sees a refresh under way also finds the channel that belongs to it.
        qz_set_keep_channel(static_cast<int>(cur));
        qz_set_scan_status(1);
    }
    CheckSystemFunc("iwconfig ath0 channel auto");
    // A stop ends the wait early. The result is ignored on purpose of the code below: the kept
    // channel must be restored in that case too, or the radio would stay on auto.
    nap(QZ_AP_CHLOAD_REFRESH_MS);
    // A set-channel that came meanwhile moved the kept channel: set it
    // until the kept one is the one set last.
    int kept;
    {
        std::lock_guard<std::mutex> g(g_ap.keep);
        kept = qz_keep_channel_status();
    }
    for (;;) {
        // Done without the keep lock, since setting a channel runs commands and sleeps. A set that
        // fails is not repeated; only a changed kept channel brings another round.
        qz_ap_set_channel(static_cast<QZ_U32>(kept));
        std::lock_guard<std::mutex> g(g_ap.keep);
        // Comparing and clearing the status share one lock, so the kept channel cannot move
        // between them. Example: kept is 36 and a request moves it to 149 during the set above;
        // 149 differs from 36, the loop sets 149, finds it unchanged and ends the refresh.
        if (qz_keep_channel_status() == kept) {
            qz_set_scan_status(0);
            break;
        }
        kept = qz_keep_channel_status();
    }
}

void ap_loads(qz_vxr_rc_scan_result_t* loads) {
    QZ_WLOG("qz_updata_chload_val...please waite 8s\n");
    // The refresh has to finish first: the load figures are read after the radio has had its time
    // on auto and the kept channel is back.
    qz_updata_chload_val();
    std::string out;
    qz_spectraltool_output(&out);
    qz_parse_chload(out.c_str(), QZ_AP_CHLOAD_LIMIT, loads);
}

bool take(int* client) {
    std::unique_lock<std::mutex> lk(g_ap.ctx);
    while (g_ap.run && !g_ap.pending) g_ap.cv.wait_for(lk, std::chrono::milliseconds(kWorkerPeriodMs));
    // A stop wins over a waiting request, which is then dropped.
    if (!g_ap.run) return false;
    // Cleared before the scan starts, so a request that arrives during the scan causes another
    // pass instead of being lost.
    g_ap.pending = false;
    *client = g_ap.client;
    return true;
}

void pthread_ap_scan_channel() {
    int client = 0;
    while (take(&client)) {
        // Declared inside the loop, so the radio is free again while the worker waits for the next
        // request.
        std::lock_guard<std::mutex> radio(g_ap.radio);
        QZ_WLOG("ap scan start...\n");
        qz_vxr_apinfo_list_t scan;
        qz_vxr_rc_scan_result_t loads;
        qz_vxr_chnlinfo_t ranking[QZ_VXR_CHNL_MAX];
        qz_iwlist_scan_channel(&scan);
        ap_loads(&loads);
        // The refresh can end early because of a stop; its loads are then not worth ranking and
        // the client gets no answer. The channel has already been restored at this point.
        if (!running()) break;
        qz_parse_ch(&scan, &loads, ranking);
        qz_ap_send_scan_channel_result(client, ranking);
    }
}

}  // namespace

// Both texts are pasted in as they stand, so they must be non-null and already checked, as
// qz_set_Wireless_network_AP_conf does. The order of the lines counts for conf_value. The PIN
// setting is read on each call, so a changed file takes effect with the next write.
std::vector<std::string> qz_ap_conf_lines(const char* szSsid, const char* szPasswd) {
    const std::string pin = setting(QZ_AP_WPS_PIN_SETTING, QZ_AP_DEFAULT_WPS_PIN, pin_setting_ok);
    return {"hw_mode=a",
            "interface=ath0",
            "bridge=br0",
            "logger_syslog=-1",
            "logger_syslog_level=2",
            "logger_stdout=-1",
            "logger_stdout_level=2",
            "ctrl_interface=" + qz_path("/var/run/hostapd"),
            "ctrl_interface_group=0",
            std::string("ssid=") + szSsid,
            "dtim_period=2",
            "max_num_sta=255",
            "macaddr_acl=0",
            "auth_algs=1",
            "ignore_broadcast_ssid=0",
            "wme_enabled=0",
            "ieee8021x=0",
            "eapol_version=2",
            "eapol_key_index_workaround=0",
            "eap_server=1",
            "wpa=3",
            std::string("wpa_passphrase=") + szPasswd,
            "wpa_key_mgmt=WPA-PSK",
            "wpa_pairwise=CCMP",
            "wpa_strict_rekey=1",
            "wps_state=2",
            "config_methods=push_button display virtual_display virtual_push_button physical_push_button",
            "manufacturer=Atheros Communications, Inc.",
            "model_name=APxx",
            "model_number=APxx-xxx",
            "serial_number=Serial Number Here",
            "manufacturer_url=",
            "friendly_name=WPS Access Point",
            "model_description=Model description here",
            "model_url=",
            "ap_pin=" + pin,
            "device_type=6-0050F204-1",
            "device_name=AtherosAP",
            "upnp_iface=br0"};
}

int qz_set_Wireless_network_AP_conf(const char* szSsid, const char* szPasswd) {
    // The || order ensures that the lines are built only from texts that passed; a refusal leaves
    // the existing file alone.
    if (!texts_ok(szSsid, szPasswd) || qz_wifi_write_conf(QZ_AP_CONF_FILE, qz_ap_conf_lines(szSsid, szPasswd)) != 0) {
        QZ_WLOG("qz_set_Wireless_network_AP_conf is error!!!\n");
        return -1;
    }
    return 0;
}

int qz_generate_ssidAndPasswd(char* pSsid, size_t ssidSize, char* pPasswd, size_t passwdSize) {
    if (pSsid == nullptr || pPasswd == nullptr || ssidSize == 0 || passwdSize == 0) return -1;
    char mac[QZ_WIFI_MAC_TEXT_LEN] = "";
    if (get_dev_mac(mac, sizeof(mac)) != 0) return -1;
    // 11 prints as "B" and mac + 6 skips the first three bytes of the address. A MAC text of
    // 001122A1B2C3 gives the SSID "ZEZ_BA1B2C3".
    snprintf(pSsid, ssidSize, "ZEZ_%X%s", 11, mac + 6);
    snprintf(pPasswd, passwdSize, "%s",
             setting(QZ_AP_DEFAULT_PASSWD_SETTING, QZ_AP_DEFAULT_PASSWD, passwd_setting_ok).c_str());
    return 0;
}

int qz_network_checkSsid(void) {
    if (access(qz_path(QZ_AP_SSID_MARKER).c_str(), F_OK) == 0) {
        QZ_WLOG("pc set ssid already, no need to check ssid with MAC\n");
        return 0;
    }
    char cur[QZ_WIFI_TEXT_FIELD] = "";
    // If no SSID is running, cur stays empty and differs from the generated one, so the caller
    // goes on to start the access point with the defaults.
    qz_get_running_ssid(cur, sizeof(cur));
    char real[QZ_WIFI_TEXT_FIELD] = "";
    char pwd[QZ_WIFI_TEXT_FIELD] = "";
    if (qz_generate_ssidAndPasswd(real, sizeof(real), pwd, sizeof(pwd)) != 0) return -1;
    QZ_WLOG("real ssid: %s\n", real);
    return strcmp(cur, real) == 0 ? 0 : -1;
}

int qz_network_ap_start(void) {
    // The bridge is down while hostapd is replaced and comes up again at the end on every path,
    // also when no SSID could be generated.
    CheckSystemFunc("ifconfig br0 down");
    CheckPidState("hostapd");
    char ssid[QZ_WIFI_TEXT_FIELD] = "";
    char pwd[QZ_WIFI_TEXT_FIELD] = "";
    int rc = qz_generate_ssidAndPasswd(ssid, sizeof(ssid), pwd, sizeof(pwd));
    if (rc == 0) {
        QZ_WLOG("ssid:%s\n", ssid);
        QZ_WLOG("passwd:%s\n", "***");
        // The result is ignored here as well: the platform's copy of the settings does not decide
        // whether the access point starts.
        store_settings(ssid, pwd);
        rc = qz_set_Wireless_network_AP_conf(ssid, pwd) == 0 ? start_hostapd() : -1;
    }
    CheckSystemFunc("ifconfig br0 up");
    return rc;
}

int qz_ap_set_ssid(const char* szSsid, const char* szPasswd) {
    if (!texts_ok(szSsid, szPasswd)) return -1;
    if (apply(szSsid, szPasswd) != 0) return -1;
    // Only a working SSID keeps the factory default away for good.
    if (write_marker(QZ_AP_SSID_MARKER) != 0) {
        QZ_WLOG("%s not created\n", QZ_AP_SSID_MARKER);
        return -1;
    }
    return 0;
}

int qz_ap_set_passwd(const char* szPasswd) {
    char ssid[QZ_WIFI_TEXT_FIELD] = "";
    // The result needs no check: on failure ssid is empty, and texts_ok refuses an empty SSID. No
    // marker is written in this function, so qz_network_checkSsid keeps comparing the SSID with
    // the one made from the MAC.
    qz_get_ssid(ssid, sizeof(ssid));
    if (!texts_ok(ssid, szPasswd)) return -1;
    QZ_WLOG("ssid: %s, passwd: %s\n", ssid, "***");
    return apply(ssid, szPasswd);
}

int qz_ap_get_ssid(char* pBuf, size_t size) {
    if (conf_value("ssid", pBuf, size) != 0) {
        QZ_WLOG("--- get wifi passwd error\n");
        return -1;
    }
    QZ_WLOG("current ssid: %s\n", pBuf);
    return 0;
}

int qz_ap_get_passwd(char* pBuf, size_t size) {
    if (conf_value("wpa_passphrase", pBuf, size) != 0) return -1;
    QZ_WLOG("current passwd: %s\n", "***");
    return 0;
}

int qz_get_ssid(char* pBuf, size_t size) {
    if (pBuf == nullptr || size == 0) return -1;
    // An empty text counts as no running SSID, for example while hostapd is down, and the one in
    // the hostapd file is used.
    if (qz_get_running_ssid(pBuf, size) == 0 && pBuf[0] != '\0') return 0;
    return qz_ap_get_ssid(pBuf, size);
}

int qz_get_passwd(char* pBuf, size_t size) { return qz_ap_get_passwd(pBuf, size); }

int qz_network_set_channel_list(const qz_vxr_channel_info_t* pstList) { return qz_ap_set_channel_list(pstList); }

int qz_ap_set_channel(QZ_U32 u32Channel) {
    if (u32Channel < QZ_AP_CHANNEL_MIN || u32Channel > QZ_AP_CHANNEL_MAX) {
        QZ_WLOG("qz_ap_set_channel error: channel:%u\n", u32Channel);
        return -1;
    }
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "iwconfig ath0 channel %u", u32Channel);
    if (CheckSystemFunc(cmd) == 0) {
        Msleep(300);
        // Once the command is accepted the interface is taken down and up again; the pauses give
        // the radio time between the steps.
        CheckSystemFunc("ifconfig ath0 down");
        Msleep(50);
        CheckSystemFunc("ifconfig ath0 up");
        return 0;
    }
    // A failed command is not final: the radio is asked which channel it is on. If 149 was
    // requested and 149 is shown, the call still succeeds, without restarting the interface. With
    // no channel shown, cur stays 0.
    Msleep(100);
    QZ_U32 cur = 0;
    qz_get_wifi_status(&cur);
    QZ_WLOG("curCh: %u, channel: %u\n", cur, u32Channel);
    return cur == u32Channel ? 0 : -1;
}

int qz_ap_request_channel(QZ_U32 u32Channel) {
    const int rc = qz_ap_set_channel(u32Channel);
    if (rc == 0) {
        // The SoC's choice outlives the refresh.
        std::lock_guard<std::mutex> g(g_ap.keep);
        // Status 1 means a refresh is under way, and moving the kept channel makes its closing
        // loop end on this one. A channel that could not be set never gets here, so the old one is
        // kept.
        if (qz_get_scan_status() == 1) qz_set_keep_channel(static_cast<int>(u32Channel));
    }
    return rc;
}

int qz_ap_set_channel_list(const qz_vxr_channel_info_t* pstList) {
    if (pstList == nullptr || pstList->s32ChannelNum <= 0) {
        QZ_WLOG("no channel in this channel list\n");
        return -1;
    }
    // Everything checked before anything changes: a count past the list or
    // a country that is no code leaves the files as they were.
    const std::string country = qz_wifi_text(pstList->as8Country);
    if (!qz_wifi_chnl_count_valid(pstList->s32ChannelNum) || !qz_wifi_country_valid(country)) {
        // A country that failed the check is logged as "?", which keeps its raw bytes out of the
        // log.
        QZ_WLOG("channel list refused: %d channels, country \"%s\"\n", pstList->s32ChannelNum,
                qz_wifi_country_valid(country) ? country.c_str() : "?");
        return -1;
    }
    // Runs before the list is stored, so a failure here leaves the stored channel list as it was.
    if (qz_network_ap_set_country_info(country.c_str()) != 0) return -1;
    // The result can be ignored: the same count check passed above.
    qz_set_wifi_channel_list(pstList);
    std::string text;
    for (int i = 0; i < pstList->s32ChannelNum; i++) {
        // The comma goes before every entry but the first: 36, 40 and 44 become "36,40,44", 8
        // characters, written as 9 bytes with the terminator.
        if (i > 0) text += ',';
        text += std::to_string(pstList->as32Channellist[i]);
    }
    QZ_WLOG("channel_str: %s\n", text.c_str());
    // The platform reads the list up to its 0 byte.
    if (qz_file_write_atomic(QZ_AP_CHANNEL_LIST_FILE, text.c_str(), text.size() + 1, 0644) != 0) {
        QZ_WLOG("open /etc/rc.d/channelList error!!!\n");
        return -1;
    }
    return 0;
}

int qz_network_ap_set_country_info(const char* szCountry) {
    if (szCountry == nullptr || !qz_wifi_country_valid(szCountry)) {
        QZ_WLOG("country param error !!!\n");
        return -1;
    }
    QZ_WLOG("*****country:%s******\n", szCountry);
    if (strncmp(szCountry, "JP", 2) == 0) {
        if (write_marker(QZ_AP_DFS_MARKER) != 0) return -1;
    } else if (unlink(qz_path(QZ_AP_DFS_MARKER).c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    const std::string line = std::string("country_code=") + szCountry + "\n";
    return qz_file_write_atomic(QZ_AP_COUNTRY_FILE, line.data(), line.size(), 0644) == 0 ? 0 : -1;
}

// Returns 0 in every case; a limit outside 0-100 runs no command and shows only in the log.
int qz_network_ap_set_limit_rssi(int nLimit) {
    if (nLimit < 0 || nLimit > 100) {
        QZ_WLOG("rssi=%d param error!!\n", nLimit);
        return 0;
    }
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "iwpriv ath0 set_limit_rssi %d", nLimit);
    CheckSystemFunc(cmd);
    return 0;
}

void qz_network_ap_limit_rssi_by_channel(QZ_U32 u32Channel) {
    switch (u32Channel) {
    case 36: case 40: case 44: case 48: case 52: case 56: case 60:
        qz_network_ap_set_limit_rssi(12);
        break;
    case 100: case 104: case 108: case 112: case 116: case 120: case 124: case 128: case 132: case 136: case 140:
    case 149: case 157: case 165:
        qz_network_ap_set_limit_rssi(20);
        break;
    // A channel that is not listed keeps the limit set before.
    default:
        break;
    }
}

int qz_ap_test_power(QZ_U32 u32Value) {
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "test_txpower.sh %u", u32Value);
    return CheckSystemFunc(cmd);
}

int qz_parse_mcs(const char* szText, QZ_U32* pu32Mcs) {
    if (pu32Mcs == nullptr) return -1;
    *pu32Mcs = 0;
    if (szText == nullptr) return -1;
    char line[kLineOut + 1];
    qz_parse_first_line(szText, line, sizeof(line));
    const char* colon = strchr(line, ':');
    unsigned v = 0;
    // Scanning starts at the colon, and the blank in the format accepts any white space or none:
    // both "get_mcs:7" and "get_mcs: 7" give 7. Text without a number after the colon gives -1 and
    // leaves the output at 0.
    if (colon == nullptr || sscanf(colon, ": %u", &v) != 1) return -1;
    *pu32Mcs = v;
    return 0;
}

int qz_get_wifi_mcs(QZ_U32* pu32Mcs) {
    std::string out;
    static const char* const argv[] = {"iwpriv", "ath0", "get_mcs", nullptr};
    qz_run_argv_output(argv, &out, kLineOut);
    return qz_parse_mcs(out.c_str(), pu32Mcs);
}

int qz_parse_node_rates(const char* szText, qz_vxr_wifirate_info_t* pstRate) {
    if (pstRate == nullptr) return -1;
    memset(pstRate, 0, sizeof(*pstRate));
    if (szText == nullptr) return 0;
    const char* p = szText;
    // Lines beyond the size of the node array are left unread.
    while (*p != '\0' && pstRate->s32Node_num < QZ_VXR_WIFIRATE_NODES) {
        const char* end = strchr(p, '\n');
        const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        const std::string line(p, len);
        // The position moves on before the line is examined, so the continue below cannot loop on
        // the same line.
        p = end ? end + 1 : p + len;
        int rx = 0, rate = 0, per = 0;
        // %12s stores 12 characters and a terminator: 13 bytes.
        char mac[13] = "";
        // All four fields must be present. "rx_num:3 mac:0011223344AA rate:866 per:2" adds a node
        // with rate 866 and per 2; a line without per is skipped and takes no slot.
        if (sscanf(line.c_str(), "rx_num:%d mac:%12s rate:%d per:%d", &rx, mac, &rate, &per) != 4) continue;
        QZ_WLOG("rx_num:%d, mac:%s rate:%d per:%d\n", rx, mac, rate, per);
        qz_vxr_node_info_t& n = pstRate->node[pstRate->s32Node_num++];
        n.s32Per = per;
        n.s32Rate = rate;
        // Copies the full size of the field, which must therefore not exceed the 13 bytes of mac.
        // After a shorter address the remaining bytes are zero from the initialisation.
        memcpy(n.u8DevMac, mac, sizeof(n.u8DevMac));
    }
    return 0;
}

int qz_get_node_rate_info(qz_vxr_wifirate_info_t* pstRate) {
    if (pstRate == nullptr) return -1;
    std::string out;
    // "spectraltool -i wifi0 get_dev_rate | grep mac", read at every keep-alive.
    static const char* const argv[] = {"spectraltool", "-i", "wifi0", "get_dev_rate", nullptr};
    qz_run_argv_grep(argv, "mac", &out, kRateOut);
    return qz_parse_node_rates(out.c_str(), pstRate);
}

int qz_set_ap_scan_channel_ctx(int nClient) {
    if (nClient <= 0) return -1;
    std::lock_guard<std::mutex> g(g_ap.ctx);
    if (!g_ap.run) {
        QZ_WLOG("radio layer not started\n");
        return -1;
    }
    // There is one slot, not a queue: a second request made before the worker takes the first
    // replaces its client, and only the later client is answered.
    g_ap.client = nClient;
    g_ap.pending = true;
    g_ap.cv.notify_all();
    return 0;
}

int qz_ap_scan_worker_start(void) {
    std::lock_guard<std::mutex> life(g_life);
    {
        std::lock_guard<std::mutex> g(g_ap.ctx);
        if (g_ap.run) {
            QZ_WLOG("scan worker already started\n");
            return 0;
        }
        // Set before the thread exists, since take() would see a stopped worker and end it at
        // once. Clearing pending keeps a request from before the last stop from being served.
        g_ap.run = true;
        g_ap.pending = false;
    }
    // Assigning to a thread object that is still joinable would terminate the process. Stop joins
    // under g_life, so the object is free here.
    g_ap.worker = std::thread(pthread_ap_scan_channel);
    return 0;
}

int qz_ap_scan_worker_stop(void) {
    std::lock_guard<std::mutex> life(g_life);
    {
        std::lock_guard<std::mutex> g(g_ap.ctx);
        g_ap.run = false;
        g_ap.pending = false;
        g_ap.cv.notify_all();
    }
    // ctx has been released by now, because the worker needs it to notice the stop. A stop during
    // a refresh waits until the kept channel is restored. A second stop finds nothing to join.
    if (g_ap.worker.joinable()) g_ap.worker.join();
    return 0;
}

int qz_network_ap_init(void) {
    // hostapd is restarted only when the running SSID is not the expected one; a failed start does
    // not end the setup, and the function returns 0 regardless.
    if (qz_network_checkSsid() != 0) qz_network_ap_start();
    // The bridge gets its address after the block above, which may have taken it down and up, and
    // before the DHCP server is started.
    CheckSystemFunc("ifconfig br0 192.168.218.100 netmask 255.255.255.0; route add default gw 192.168.218.1 dev br0");
    Msleep(300);
    CheckSystemFunc("ifconfig ath0 down");
    Msleep(50);
    CheckSystemFunc("ifconfig ath0 up");
    // A daemon: it puts itself in the background.
    const std::string conf = qz_path("/etc/udhcpd.conf");
    const char* const argv[] = {"udhcpd", conf.c_str(), nullptr};
    CheckSystemArgv(argv, 0);
    return 0;
}

// Does not end the scan worker; that takes qz_ap_scan_worker_stop.
int qz_network_ap_deinit(void) { return 0; }
