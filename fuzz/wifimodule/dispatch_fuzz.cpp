// The command server's receive side: stream bytes cut into arbitrary reads
// through reassembly and the dispatch table (every command served, each
// handler unpacking its request record), and the same bytes as a probe
// datagram. Input: two bytes choosing the cuts, then the stream. Checks: a
// handler never sees a payload shorter than its row asks; the cuts never
// change what is dispatched or the framing verdict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/vxr/qz_vxr_wifi.h"
#include "wifimodule/netcomm/qz_netcomm_dispatch.h"
#include "wifimodule/util/qz_wifi_log.h"

namespace {

std::vector<std::pair<QZ_U8, QZ_U32>>* g_seen = nullptr;

template <class T>
void unpack(int (*fn)(const QZ_U8*, QZ_U32, T*, qz_wifi_order_t), const qz_netcomm_frame_t* f) {
    T rec;
    if (fn(f->pu8Data, f->stHdr.u32Len, &rec, QZ_WIFI_ORDER_BE) != 0) abort();  // the row checked the size
}

int handler(int, const qz_netcomm_frame_t* f) {
    const QZ_S32 need = qz_wifimsg_request_len(f->stHdr.u8Cmd);
    if (need > 0 && f->stHdr.u32Len < static_cast<QZ_U32>(need)) abort();
    if (f->pu8Frame + QZ_WIFIMSG_HDR_LEN != f->pu8Data) abort();
    g_seen->push_back({f->stHdr.u8Cmd, f->stHdr.u32Len});
    switch (f->stHdr.u8Cmd) {
    case VXR_WIFI_SET_CHANNEL: unpack(qz_vxr_wifi_channel_unpack, f); break;
    case VXR_WIFI_KEEP_ALIVE: unpack(qz_vxr_wifi_keep_alive_unpack, f); break;
    case VXR_WIFI_CONNECT_AP: unpack(qz_vxr_connect_req_unpack, f); break;
    case VXR_WIFI_UPGRADE_FIRMWARE: unpack(qz_vxr_upgrade_firmware_unpack, f); break;
    case VXR_WIFI_UPGRADE_END: unpack(qz_vxr_upgrade_endinfo_unpack, f); break;
    case VXR_WIFI_TEST_POWER: unpack(qz_vxr_test_power_info_unpack, f); break;
    case VXR_WIFI_SET_SSID: unpack(qz_vxr_apssid_info_unpack, f); break;
    case VXR_WIFI_SET_STAIP: unpack(qz_vxr_staip_unpack, f); break;
    case VXR_WIFI_SET_CHANNELLIST: unpack(qz_vxr_chnllist_info_unpack, f); break;
    case VXR_WIFI_SET_PARAM: unpack(qz_vxr_wifiparam_info_unpack, f); break;
    case VXR_WIFI_SET_PASSWD: unpack(qz_vxr_ap_passwd_unpack, f); break;
    case VXR_WIFI_SET_MAC: unpack(set_ap_mac_info_unpack, f); break;
    default: break;
    }
    return 0;
}

struct Table {
    std::vector<qz_netcomm_cmd_t> rows;
    qz_netcomm_dispatch_t disp;
    Table() {
        for (int c = 0; c <= QZ_WIFI_CMD_MAX; c++) {
            const QZ_S32 need = qz_wifimsg_request_len(static_cast<QZ_U8>(c));
            rows.push_back({static_cast<QZ_U8>(c), need > 0 ? static_cast<QZ_U32>(need) : 0u, handler});
        }
        if (qz_netcomm_dispatch_init(&disp, rows.data(), static_cast<int>(rows.size())) != 0) abort();
    }
};

void quiet(const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Table table;
    qz_wifi_log_set_sink(quiet, nullptr);
    if (size < 2 || size > 16384) return 0;
    const size_t step = 1 + data[0] % 64;
    const size_t jitter = data[1];
    const QZ_U8* s = data + 2;
    const size_t n = size - 2;

    std::vector<std::pair<QZ_U8, QZ_U32>> whole, cut;
    qz_wifimsg_asm_t a, b;
    qz_wifimsg_asm_init(&a, QZ_WIFI_ORDER_LE);
    qz_wifimsg_asm_init(&b, QZ_WIFI_ORDER_LE);
    g_seen = &whole;
    const int ra = qz_netcomm_dispatch_feed(&table.disp, &a, 1, s, static_cast<QZ_U32>(n), nullptr);
    g_seen = &cut;
    int rb = 0;
    for (size_t at = 0, k = 0; at < n && rb == 0; k++) {
        const size_t len = std::min(n - at, step + (k * jitter) % 97);
        rb = qz_netcomm_dispatch_feed(&table.disp, &b, 1, s + at, static_cast<QZ_U32>(len), nullptr);
        at += len;
    }
    if (ra != rb || whole != cut) abort();

    const int kind = qz_netcomm_udp_classify(s, static_cast<QZ_U32>(n));
    if (kind == 0 && (n != QZ_WIFIMSG_HDR_LEN + (QZ_U32{s[2]} << 24 | QZ_U32{s[3]} << 16 | QZ_U32{s[4]} << 8 | s[5]) ||
                      s[1] != VXR_WIFI_PROBE_STAIP))
        abort();
    return 0;
}
