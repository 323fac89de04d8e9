/*
 * Serves the station's commands: the dispatch table pairs each command with its handler and the
 * length from qz_netcomm_min_len, and the handlers call the station network code. Settings are
 * answered in the handler with a flag, while scans, connecting and WPS matching are handed over
 * with the client number and answered here only when the hand-over fails. A payload that does not
 * unpack gives -1 without a reply. The start stores the module MAC before the server runs; the
 * stop ends the server before waiting for an installation.
 */
#include "wifimodule/netcomm/qz_netcomm_sta.h"

#include <cstring>
#include <mutex>
#include <string>

#include "wifimodule/main/qz_version.h"
#include "wifimodule/netcomm/qz_netcomm_common.h"
#include "wifimodule/netcomm/qz_netcomm_upgrade.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_sta.h"
#include "wifimodule/util/qz_wifi_log.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

constexpr int kSetIpDelayMs = 500;

std::mutex g_mac_lock;
char g_mac[QZ_WIFI_MAC_TEXT_LEN] = "";  // guarded by g_mac_lock

#define QZ_ROW(cmd, handler) {cmd, qz_netcomm_min_len(cmd), handler}

// A command may stand here only once, the common rows included: qz_netcomm_dispatch_init refuses a
// table that lists one twice.
const qz_netcomm_cmd_t kTable[] = {
    QZ_ROW(VXR_WIFI_SET_CHANNEL, qz_vxrStaSetWifi_response),
    QZ_ROW(VXR_WIFI_KEEP_ALIVE, qz_StaKeepAlive_response),
    QZ_ROW(VXR_WIFI_SCAN_AP, qz_vxrStaScanAp_response),
    QZ_ROW(VXR_WIFI_CONNECT_AP, qz_vxrStaConnectAp_response),
    QZ_ROW(VXR_WIFI_SCAN_CHANNEL, qz_vxrStaScanChannel_response),
    QZ_ROW(VXR_WIFI_SET_SSID, qz_vxrStaSetApSsid_proc),
    QZ_ROW(VXR_WIFI_SET_STAIP, qz_vxrStaSetIP_proc),
    QZ_ROW(VXR_WIFI_WPS_MATCH, qz_vxrStaWpsMatch_proc),
    QZ_ROW(VXR_WIFI_SET_PASSWD, qz_vxrStaSetApPasswd_proc),
    QZ_ROW(VXR_WIFI_RC_SCAN, qz_vxrStaRcScan_proc),
    QZ_NETCOMM_COMMON_ROWS,
};

#undef QZ_ROW

}  // namespace

int qz_vxrStaSetWifi_response(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_wifi_channel_t req;
    if (qz_vxr_wifi_channel_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    // Despite the "suc" in the log text, 0 means the channel was set and 1 that it was not.
    const int failed = qz_sta_set_channel(req.u32Channel) != 0;
    QZ_WLOG("set channel %u reply_info.suc: %d\n", req.u32Channel, failed);
    return qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_SET_CHANNEL, sizeof(qz_vxr_wifi_channel_t), failed);
}

int qz_StaKeepAlive_response(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_wifi_keep_alive_t req;
    if (qz_vxr_wifi_keep_alive_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    // Only after the unpack, so a malformed frame does not reach the connected mark.
    qz_netcomm_set_connected();
    qz_vxr_wifi_keep_alive_t rep;
    memset(&rep, 0, sizeof(rep));
    rep.u8DevType = qz_vxr_get_devtype();
    QZ_U32 channel = 0;
    qz_get_wifi_status(&channel);
    rep.u32Chnl = channel;
    memcpy(rep.au8DevIp, req.au8DevIp, sizeof(rep.au8DevIp));
    {
        std::lock_guard<std::mutex> g(g_mac_lock);
        // The full field is copied, not just the text, so g_mac must be at least as long as
        // au8DevMac. The setter's zero fill covers the bytes after the text.
        memcpy(rep.au8DevMac, g_mac, sizeof(rep.au8DevMac));
    }
    qz_get_wireless_info(&rep.stWirelessInfo);
    QZ_U8 out[sizeof(rep)];
    qz_vxr_wifi_keep_alive_pack(&rep, out, sizeof(out));
    if (qz_netcomm_reply("qz_ApKeepAlive_response", nClient, VXR_WIFI_KEEP_ALIVE, out, sizeof(out)) != 0) return -1;
    qz_check_system_error(nClient);
    return 0;
}

int qz_vxrStaScanAp_response(int nClient, const qz_netcomm_frame_t*) {
    QZ_WLOG("GOTO scanning ap...\n");
    // Zero means the scan was taken on and nothing is answered here; otherwise the client gets a
    // result without a list at once and is not left waiting.
    if (qz_set_scan_ap_ctx(nClient) == 0) return 0;
    return qz_send_scan_ap_result(nClient, nullptr);
}

int qz_vxrStaConnectAp_response(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_connect_req_t req;
    if (qz_vxr_connect_req_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    std::string ssid;
    // An SSID without room for its terminator is answered as a failed connect; cut short, it could
    // name another network.
    if (!qz_netcomm_field_text(req.as8Ssid, &ssid)) {
        QZ_WLOG("connect refused: ssid fills its field\n");
        return qz_send_connect_ap_result(nClient, 0);
    }
    // No SSID: back to the stored pairing network; nothing is answered.
    if (ssid.empty()) return qz_sta_reconnect();
    // The password field is 8 characters, not terminated.
    const std::string pwd = qz_wifi_text(req.as8Pwd);
    QZ_WLOG("GOTO connect ssid: %s\n", ssid.c_str());
    if (qz_set_connect_ap_ctx(nClient, req.u8SecType, ssid.c_str(), pwd.c_str()) == 0) return 0;
    return qz_send_connect_ap_result(nClient, 0);
}

int qz_vxrStaScanChannel_response(int nClient, const qz_netcomm_frame_t*) {
    QZ_WLOG("GOTO scanning channel...\n");
    if (qz_set_scan_channel_ctx(nClient) == 0) return 0;
    return qz_send_scan_channel_result(nClient, nullptr);
}

int qz_vxrStaSetApSsid_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_apssid_info_t req;
    if (qz_vxr_apssid_info_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    std::string ssid, pwd;
    // Starts as failed: when either text fills its field, the && stops before qz_sta_set_ssid, and
    // the reply still goes out with flag 1.
    int failed = 1;
    if (qz_netcomm_field_text(req.as8Ssid, &ssid) && qz_netcomm_field_text(req.as8Pwd, &pwd))
        failed = qz_sta_set_ssid(ssid.c_str(), pwd.c_str()) != 0;
    QZ_WLOG("set %s:%s reply_info.suc: %d\n", ssid.c_str(), "***", failed);
    return qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_SET_SSID, sizeof(qz_vxr_apssid_info_t), failed);
}

int qz_vxrStaSetIP_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_staip_t req;
    if (qz_vxr_staip_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    std::string ip;
    const bool valid = qz_netcomm_field_text(req.au8StaIp, &ip) && qz_sta_ip_valid(ip.c_str());
    QZ_WLOG("set ip %s reply_info.suc: %d\n", valid ? ip.c_str() : "(refused)", valid ? 0 : 1);
    // The reply leaves first: the SoC must get it on the old address.
    if (qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_SET_STAIP, sizeof(qz_vxr_staip_t), valid ? 0 : 1) != 0)
        return -1;
    // A refused address ends here, after its failure reply and with the current address untouched.
    if (!valid) return 0;
    Msleep(kSetIpDelayMs);
    return qz_sta_set_ip(ip.c_str());
}

int qz_vxrStaWpsMatch_proc(int nClient, const qz_netcomm_frame_t*) {
    QZ_WLOG("GOTO WPS MATCH...\n");
    if (qz_set_wps_match_ctx(nClient) == 0) return 0;
    return qz_send_wps_match_ap_result(nClient, 0);
}

int qz_vxrStaSetApPasswd_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_ap_passwd_t req;
    if (qz_vxr_ap_passwd_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    std::string pwd;
    int failed = 1;
    if (qz_netcomm_field_text(req.au8Passwd, &pwd)) failed = qz_sta_set_passwd(pwd.c_str()) != 0;
    QZ_WLOG("set passwd %s reply_info.suc: %d\n", "***", failed);
    return qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_SET_PASSWD, sizeof(qz_vxr_ap_passwd_t), failed);
}

int qz_vxrStaRcScan_proc(int nClient, const qz_netcomm_frame_t*) { return qz_rc_scan_channel(nClient); }

const qz_netcomm_cmd_t* qz_netcomm_sta_table(int* pnLen) {
    if (pnLen) *pnLen = static_cast<int>(sizeof(kTable) / sizeof(kTable[0]));
    return kTable;
}

void qz_netcomm_sta_set_mac(const char* szMac) {
    std::lock_guard<std::mutex> g(g_mac_lock);
    // Cleared whole, so a shorter text leaves no tail of the old one, and copying one byte less
    // than the size keeps the terminator. NULL leaves the MAC empty.
    memset(g_mac, 0, sizeof(g_mac));
    if (szMac) strncpy(g_mac, szMac, sizeof(g_mac) - 1);
}

int qz_netcomm_manager(void) {
    char mac[QZ_WIFI_MAC_TEXT_LEN] = "";
    get_dev_mac(mac, sizeof(mac));
    // Stored before the server starts, so the first keep-alive reply already carries it.
    qz_netcomm_sta_set_mac(mac);
    int n = 0;
    const qz_netcomm_cmd_t* table = qz_netcomm_sta_table(&n);
    return qz_wifiSta_init(table, n);
}

int qz_netcomm_exit(void) {
    // The server goes first: an end command served after the wait could start another installation
    // that nobody joins.
    qz_wifiSta_deinit();
    qz_upgrade_exit();
    return 0;
}
