/*
 * Carries out the SoC's commands on the access point and answers them. The server thread calls a
 * handler through the table; most unpack the record, call the network layer and queue a reply
 * whose status is 0 for success. A channel scan is only started here and answered later, and the
 * receiver record gets no reply. The MAC text sits under a lock; two flags remember which radio
 * limits were already applied. The start path reads the MAC, then starts the scan worker, then the
 * server; the stop path takes the server down before the worker.
 */
#include "wifimodule/netcomm/qz_netcomm_ap.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "wifimodule/main/qz_version.h"
#include "wifimodule/netcomm/qz_netcomm_common.h"
#include "wifimodule/netcomm/qz_netcomm_upgrade.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_ap.h"
#include "wifimodule/util/qz_wifi_conf.h"
#include "wifimodule/util/qz_wifi_log.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

const char* const kMacInfoFile = "/tmp/dev_mac_info";
// Bounds the index into sta_info, so it must not exceed that array's length.
constexpr int kMaxReceivers = 2;

// The setter runs on the starting thread and the keep-alive handler on the server thread, so both
// copy the text under this lock.
std::mutex g_mac_lock;
char g_mac[QZ_WIFI_MAC_TEXT_LEN] = "";  // guarded by g_mac_lock

// Set once the first keep-alive applied the RSSI limit of its channel.
std::atomic<int> g_rssi_limited{0};
// Handlers run on the server thread only.
int g_mcs_limited = 0;

// Derives the minimum payload from the command itself, so a row cannot pair a command with another
// one's length.
#define QZ_ROW(cmd, handler) {cmd, qz_netcomm_min_len(cmd), handler}

// A command may have one row only, the common rows included: the dispatcher refuses a table with
// duplicates and the server then does not start. The lengths come from function calls, so code
// that runs before main must not rely on this table.
const qz_netcomm_cmd_t kTable[] = {
    QZ_ROW(VXR_WIFI_SET_CHANNEL, qz_vxrApSetWifi_response),
    QZ_ROW(VXR_WIFI_KEEP_ALIVE, qz_ApKeepAlive_response),
    QZ_ROW(VXR_WIFI_TEST_POWER, qz_vxrApTestPower_proc),
    QZ_ROW(VXR_WIFI_SCAN_CHANNEL, qz_vxrApScanChannel_response),
    QZ_ROW(VXR_WIFI_SET_SSID, qz_vxrApSetSsid_proc),
    QZ_ROW(VXR_WIFI_WPS_MATCH, qz_vxrApWpsMatch_proc),
    QZ_ROW(VXR_WIFI_SET_PASSWD, qz_vxrApSetPasswd_proc),
    QZ_ROW(VXR_WIFI_SET_MAC, qz_vxrApSetMac_proc),
    QZ_NETCOMM_COMMON_ROWS,
};

#undef QZ_ROW

// Takes bare digits in either case: "a1B2c3D4e5F6" passes, while "a1:b2:c3:d4:e5:f6" fails on its
// 17 characters.
bool hex12(const std::string& s) {
    if (s.size() != 12) return false;
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The file's lines for the present receivers; false for a MAC that is not
// 12 hex digits (the platform parses the file).
bool mac_info_lines(const set_ap_mac_info_t* pstInfo, std::vector<std::string>* pLines) {
    if (pstInfo == nullptr) return false;
    // On a refusal the list may still hold the lines of an earlier receiver, so callers must drop
    // it when the result is false.
    pLines->clear();
    for (int i = 0; i < kMaxReceivers; i++) {
        const connect_sta_info_t& s = pstInfo->sta_info[i];
        // An absent receiver's MAC is not checked. The others keep their index: with only the
        // second present, the lines are dev_type1 and dev_mac1.
        if (s.status == 0) continue;
        const std::string mac = qz_wifi_text(s.mac);
        if (!hex12(mac)) {
            QZ_WLOG("receiver %d: mac refused, 12 hex digits expected\n", i);
            return false;
        }
        std::string pairs;
        // Each step takes two digits, with a colon before all but the first pair: "a1b2c3d4e5f6"
        // gives "a1", then ":b2", and ends as "a1:b2:c3:d4:e5:f6".
        for (size_t k = 0; k < 12; k += 2) pairs += (k ? ":" : "") + mac.substr(k, 2);
        pLines->push_back("dev_type" + std::to_string(i) + "=RX");
        pLines->push_back("dev_mac" + std::to_string(i) + "=" + pairs);
    }
    return true;
}

int run_limit_mcs(const char* szOn) {
    const char* const argv[] = {"spectraltool", "-i", "wifi0", "set_limit_mcs", szOn, "12", nullptr};
    return CheckSystemArgv(argv, 0);
}

}  // namespace

// The reply names the channel only when the request was accepted; on a refusal it stays 0 with
// status 1. The RSSI limit depends on the channel, so it is applied again after each accepted
// change.
int qz_vxrApSetWifi_response(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_wifi_channel_t req;
    if (qz_vxr_wifi_channel_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    qz_vxr_wifi_channel_t rep;
    memset(&rep, 0, sizeof(rep));
    if (qz_ap_request_channel(req.u32Channel) == 0) {
        qz_network_ap_limit_rssi_by_channel(req.u32Channel);
        rep.u32Channel = req.u32Channel;
    } else {
        rep.u8Status = 1;
    }
    QZ_WLOG("set channel %u reply_info.suc: %d\n", req.u32Channel, rep.u8Status);
    QZ_U8 out[sizeof(rep)];
    qz_vxr_wifi_channel_pack(&rep, out, sizeof(out));
    return qz_netcomm_reply(__func__, nClient, VXR_WIFI_SET_CHANNEL, out, sizeof(out));
}

// Marks the client connected, gathers the radio's present state into one reply and then looks for
// a system fault to report.
int qz_ApKeepAlive_response(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_wifi_keep_alive_t req;
    if (qz_vxr_wifi_keep_alive_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) {
        QZ_WLOG("vxr_len: %u\n", pstFrame->stHdr.u32Len);
        return -1;
    }
    // Set only after the record unpacked, so a malformed keep-alive does not count as a
    // connection.
    qz_netcomm_set_connected();
    qz_vxr_wifi_keep_alive_t rep;
    memset(&rep, 0, sizeof(rep));
    qz_get_node_rate_info(&rep.stRateInfo);
    QZ_U32 mcs = 0;
    qz_get_wifi_mcs(&mcs);
    rep.u32Mcs = mcs;
    rep.u8DevType = qz_vxr_get_devtype();
    memcpy(rep.au8DevIp, req.au8DevIp, sizeof(rep.au8DevIp));
    {
        std::lock_guard<std::mutex> g(g_mac_lock);
        // Copies the reply field's full size, so g_mac must be at least that long. The setter
        // zeroes the tail, so no bytes of an older text go out.
        memcpy(rep.au8DevMac, g_mac, sizeof(rep.au8DevMac));
    }
    // During the channel-load refresh the radio sits on a channel of its own
    // choice: the SoC is told the channel it will return to.
    QZ_U32 channel = 0;
    if (qz_get_scan_status() == 1) {
        channel = static_cast<QZ_U32>(qz_keep_channel_status());
    } else {
        qz_get_wifi_status(&channel);
    }
    rep.u32Chnl = channel;
    // exchange returns the old value: the first keep-alive sees 0 and applies the limit, later
    // ones see 1 and skip it. A channel change applies its own limit.
    if (g_rssi_limited.exchange(1) == 0) qz_network_ap_limit_rssi_by_channel(channel);
    QZ_U8 out[sizeof(rep)];
    qz_vxr_wifi_keep_alive_pack(&rep, out, sizeof(out));
    if (qz_netcomm_reply(__func__, nClient, VXR_WIFI_KEEP_ALIVE, out, sizeof(out)) != 0) return -1;
    // Reached only when the reply was queued; a client that cannot be answered gets no fault
    // check.
    qz_check_system_error(nClient);
    return 0;
}

int qz_vxrApTestPower_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_test_power_info_t req;
    if (qz_vxr_test_power_info_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    const int failed = qz_ap_test_power(req.u32Channel) != 0;
    QZ_WLOG("test power %u reply_info.suc: %d\n", req.u32Channel, failed);
    return qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_TEST_POWER, sizeof(qz_vxr_test_power_info_t), failed);
}

// Returns at once when the scan request is taken; the result goes to nClient later. If it is not
// taken, a NULL ranking tells the client now that the scan failed.
int qz_vxrApScanChannel_response(int nClient, const qz_netcomm_frame_t*) {
    QZ_WLOG("GOTO scanning channel...\n");
    if (qz_set_ap_scan_channel_ctx(nClient) == 0) return 0;
    return qz_ap_send_scan_channel_result(nClient, nullptr);
}

int qz_vxrApSetSsid_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_apssid_info_t req;
    if (qz_vxr_apssid_info_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    std::string ssid, pwd;
    // Starts as failed, so a field without a terminating NUL leaves the network settings alone and
    // is still answered, with the fail flag.
    int failed = 1;
    if (qz_netcomm_field_text(req.as8Ssid, &ssid) && qz_netcomm_field_text(req.as8Pwd, &pwd))
        failed = qz_ap_set_ssid(ssid.c_str(), pwd.c_str()) != 0;
    // The password is masked on purpose; keep it out of the log.
    QZ_WLOG("set %s:%s reply_info.suc: %d\n", ssid.c_str(), "***", failed);
    return qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_SET_SSID, sizeof(qz_vxr_apssid_info_t), failed);
}

int qz_vxrApWpsMatch_proc(int nClient, const qz_netcomm_frame_t*) {
    const int failed = qz_wps_push_button() != 0;
    QZ_WLOG("Wps Match reply_info.suc: %d\n", failed);
    // The request has no record struct to size the reply by, so the length comes from the
    // protocol's reply table.
    return qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_WPS_MATCH, qz_wifimsg_reply_len(VXR_WIFI_WPS_MATCH),
                                 failed);
}

int qz_vxrApSetPasswd_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_ap_passwd_t req;
    if (qz_vxr_ap_passwd_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    std::string pwd;
    int failed = 1;
    if (qz_netcomm_field_text(req.au8Passwd, &pwd)) failed = qz_ap_set_passwd(pwd.c_str()) != 0;
    QZ_WLOG("set passwd %s reply_info.suc: %d\n", "***", failed);
    return qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_SET_PASSWD, sizeof(qz_vxr_ap_passwd_t), failed);
}

// Builds all lines before touching the file, so a bad MAC leaves the previous contents in place.
// With no receiver present it writes an empty list.
int qz_set_ap_mac_info(const set_ap_mac_info_t* pstInfo) {
    std::vector<std::string> lines;
    if (!mac_info_lines(pstInfo, &lines)) return -1;
    if (qz_wifi_write_conf(kMacInfoFile, lines) != 0) {
        QZ_WLOG("qz_set_ap_mac_info file is error!!!\n");
        return -1;
    }
    return 0;
}

int qz_vxrApSetMac_proc(int, const qz_netcomm_frame_t* pstFrame) {
    set_ap_mac_info_t req;
    if (set_ap_mac_info_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    // A record with a bad MAC changes nothing.
    std::vector<std::string> lines;
    if (!mac_info_lines(&req, &lines)) return -1;
    // Runs the tool only on a change: for rx_num 1, 2, 2, 1 the limit goes on at the first 2, is
    // left alone at the second and comes off at the last 1.
    if (req.rx_num == 2 && g_mcs_limited == 0) {
        run_limit_mcs("1");
        g_mcs_limited = 1;
    } else if (req.rx_num != 2 && g_mcs_limited == 1) {
        run_limit_mcs("0");
        g_mcs_limited = 0;
    }
    // With rx_num 3 or more the file stays as it was, but set_mac below still runs. That command
    // carries no address, so the file has to be written before it.
    if (req.rx_num < 3) qz_set_ap_mac_info(&req);
    const char* const argv[] = {"spectraltool", "-i", "wifi0", "set_mac", nullptr};
    CheckSystemArgv(argv, 0);
    return 0;
}

// The rows are static and stay valid for the life of the program; pnLen may be NULL.
const qz_netcomm_cmd_t* qz_netcomm_ap_table(int* pnLen) {
    if (pnLen) *pnLen = static_cast<int>(sizeof(kTable) / sizeof(kTable[0]));
    return kTable;
}

void qz_netcomm_ap_set_mac(const char* szMac) {
    std::lock_guard<std::mutex> g(g_mac_lock);
    memset(g_mac, 0, sizeof(g_mac));
    // Copies at most size - 1 characters over the zeroed buffer, so a long text is cut but still
    // terminated. NULL leaves the MAC empty.
    if (szMac) strncpy(g_mac, szMac, sizeof(g_mac) - 1);
}

// Clears the flags only and undoes no radio setting. g_mcs_limited is a plain int used by the
// server thread, so call this while the server is stopped.
void qz_netcomm_ap_reset(void) {
    g_rssi_limited = 0;
    g_mcs_limited = 0;
}

int qz_wifiAp_init(const qz_netcomm_cmd_t* pstTable, int nTableLen) {
    qz_netcomm_cfg_t cfg{pstTable, nTableLen, QZ_WIFI_CMD_PORT, 0, 0};
    // A second start must not take the running server's worker down.
    if (qz_netcomm_send_handle() != nullptr) {
        QZ_WLOG("access point server already started\n");
        // A repeated start counts as success and leaves the running table unchanged.
        return 0;
    }
    // The worker comes first, so a scan command arriving as soon as the port opens finds it
    // running.
    if (qz_ap_scan_worker_start() != 0) return -1;
    if (qz_netcomm_start(&cfg) != 0) {
        QZ_WLOG("master tcp create server error\n");
        // Undoes the first step, so a failed start leaves no worker behind.
        qz_ap_scan_worker_stop();
        return -1;
    }
    return 0;
}

int qz_wifiAp_deinit(void) {
    // Joins the server thread first, so no handler can hand a scan to a worker that has stopped.
    qz_netcomm_stop();
    qz_ap_scan_worker_stop();
    return 0;
}

int qz_netcomm_manager(void) {
    char mac[QZ_WIFI_MAC_TEXT_LEN] = "";
    get_dev_mac(mac, sizeof(mac));
    // Stored before the server starts, so even the first keep-alive reply carries it.
    qz_netcomm_ap_set_mac(mac);
    int n = 0;
    const qz_netcomm_cmd_t* table = qz_netcomm_ap_table(&n);
    return qz_wifiAp_init(table, n);
}

int qz_netcomm_exit(void) {
    // With the server down no new upgrade command can arrive while the next call waits for a
    // running installation.
    qz_wifiAp_deinit();
    qz_upgrade_exit();
    return 0;
}
