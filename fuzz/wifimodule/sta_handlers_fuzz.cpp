// The station's command handlers on arbitrary payloads, through the real
// dispatch rows (their size checks), over a stub radio layer: no tool runs,
// no daemon starts. The stub checks what the handlers hand on: every text
// ends inside its field, passwords of a connect are at most 8 characters.
// The upgrade end is left out: a matching checksum starts the installation,
// which unpacks and runs a package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_root.h"
#include "util/vxr/qz_vxr_wifi.h"
#include "wifimodule/netcomm/qz_netcomm_dispatch.h"
#include "wifimodule/netcomm/qz_netcomm_sta.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_sta.h"
#include "wifimodule/util/qz_wifi_log.h"

namespace {

void text(const char* s, size_t max) {
    if (s == nullptr || strlen(s) > max) abort();
}

}  // namespace

// ---------------------------------------------------------------------------
// Stub radio layer

int get_dev_mac(char* pBuf, int nSize) { return nSize >= 16 && snprintf(pBuf, 16, "021122334455") > 0 ? 0 : -1; }
int qz_get_wifi_status(QZ_U32* pu32Channel) {
    *pu32Channel = 149;
    return 0;
}
int qz_get_wireless_info(qz_vxr_connect_info_t* pstInfo) {
    memset(pstInfo, 0, sizeof(*pstInfo));
    return 0;
}
int qz_get_ssid(char* pBuf, size_t size) { return snprintf(pBuf, size, "Lab Net") > 0 ? 0 : -1; }
int qz_get_passwd(char* pBuf, size_t size) { return snprintf(pBuf, size, "secret123") > 0 ? 0 : -1; }
int qz_network_set_channel_list(const qz_vxr_channel_info_t* pstList) {
    return qz_wifi_chnl_count_valid(pstList->s32ChannelNum) ? 0 : -1;
}
int CheckPidState(const char*) { return 0; }
int CheckWireLessConnectState(void) { return -1; }
int qz_start_supplicant(const char*) { return 0; }
QZ_U32 qz_supplicant_starts(void) { return 0; }
int qz_sta_set_channel(QZ_U32) { return 0; }
int qz_sta_set_ssid(const char* szSsid, const char* szPasswd) {
    text(szSsid, 31);
    text(szPasswd, 31);
    return qz_wifi_ssid_valid(szSsid) && qz_wifi_password_valid(szPasswd) ? 0 : -1;
}
int qz_sta_set_passwd(const char* szPasswd) {
    text(szPasswd, 31);
    return 0;
}
bool qz_sta_ip_valid(const char* szAddr) {
    text(szAddr, 15);
    return strcmp(szAddr, "192.168.218.201") == 0;
}
int qz_sta_set_ip(const char* szAddr) {
    text(szAddr, 15);
    return 0;
}
int qz_sta_reconnect(void) { return 0; }
int qz_set_wps_match_ctx(int) { return 0; }
int qz_set_connect_ap_ctx(int, QZ_U8, const char* szSsid, const char* szPasswd) {
    text(szSsid, 31);
    text(szPasswd, 8);
    return 0;
}
int qz_set_scan_ap_ctx(int) { return 0; }
int qz_set_scan_channel_ctx(int) { return 0; }
int qz_rc_scan_channel(int) { return 0; }

// ---------------------------------------------------------------------------

namespace {

struct Setup {
    qz_netcomm_dispatch_t disp;
    std::vector<qz_netcomm_cmd_t> rows;
    Setup() {
        // The upgrade handlers write their image: into a root of our own.
        qz_fuzz::make_root("sta", {"tmp"});
        int n = 0;
        const qz_netcomm_cmd_t* table = qz_netcomm_sta_table(&n);
        for (int i = 0; i < n; i++)
            if (table[i].u8Cmd != VXR_WIFI_UPGRADE_END) rows.push_back(table[i]);
        if (qz_netcomm_dispatch_init(&disp, rows.data(), static_cast<int>(rows.size())) != 0) abort();
    }
};

void quiet(const char*, void*) {}

}  // namespace

// Input: a row selector byte, then the payload of one frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    qz_wifi_log_set_sink(quiet, nullptr);
    if (size < 1 || size > 1 + QZ_WIFIMSG_DATA_MAX) return 0;
    const qz_netcomm_cmd_t& row = setup.rows[data[0] % setup.rows.size()];
    std::vector<QZ_U8> frame(QZ_WIFIMSG_MAX_LEN);
    int n = qz_wifimsg_build(frame.data(), static_cast<QZ_U32>(frame.size()), row.u8Cmd, data + 1,
                             static_cast<QZ_U32>(size - 1), DEV_M47F_RX, "RX_123", 0, QZ_WIFI_ORDER_LE);
    if (n < 0) abort();
    qz_wifimsg_asm_t a;
    qz_wifimsg_asm_init(&a, QZ_WIFI_ORDER_LE);
    if (qz_netcomm_dispatch_feed(&setup.disp, &a, 1, frame.data(), static_cast<QZ_U32>(n), nullptr) != 0) abort();
    return 0;
}
