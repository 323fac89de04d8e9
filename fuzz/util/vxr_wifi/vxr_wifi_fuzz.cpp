// Radio-module stream bytes through the frame assembler and every record
// unpacker. Input: two bytes choosing how the stream is cut into reads, then
// the stream. Checks: cutting never changes the frames handed on or the
// framing verdict, and every record that unpacks packs back to its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/vxr/qz_vxr_wifi.h"

namespace {

// Holds its own copy of one delivered frame, so the results of two assembler runs can be compared
// after both have finished.
struct Frame {
    QZ_U8 cmd;
    std::vector<QZ_U8> data;
    bool operator==(const Frame& o) const { return cmd == o.cmd && data == o.data; }
};

// Frame callback for both assemblers. The user pointer must be the vector of frames given to the
// feed call, because it is cast back without a check.
int collect(const qz_wifimsg_hdr_t* h, const QZ_U8* d, void* u) {
    static_cast<std::vector<Frame>*>(u)->push_back({h->u8Cmd, std::vector<QZ_U8>(d, d + h->u32Len)});
    return 0;
}

// Unpacking must succeed exactly when the input holds at least sizeof(T) bytes. For an 8-byte
// record, 7 bytes must fail while 8 or 20 must pass, and the bytes after the record are ignored.
template <class T>
void roundtrip(int (*unpack)(const QZ_U8*, QZ_U32, T*, qz_wifi_order_t),
               int (*pack)(const T*, QZ_U8*, QZ_U32, qz_wifi_order_t), const std::vector<QZ_U8>& in) {
    for (qz_wifi_order_t o : {QZ_WIFI_ORDER_BE, QZ_WIFI_ORDER_LE}) {
        T rec;
        const int rc = unpack(in.data(), in.size(), &rec, o);
        if ((rc == 0) != (in.size() >= sizeof(T))) abort();
        if (rc != 0) continue;
        QZ_U8 out[sizeof(T)];
        if (pack(&rec, out, sizeof(out), o) != static_cast<int>(sizeof(T))) abort();
        // Comparing raw bytes rather than fields also catches a reserved byte that unpack drops or
        // pack fills in.
        if (memcmp(out, in.data(), sizeof(T)) != 0) abort();
    }
}

// Relies on the record naming pattern and on a local named d: RT(qz_vxr_staip) calls
// roundtrip<qz_vxr_staip_t> with qz_vxr_staip_unpack and qz_vxr_staip_pack.
#define RT(rec) roundtrip<rec##_t>(rec##_unpack, rec##_pack, d)

// The frame's command is ignored on purpose: one payload of any length exercises the size check of
// each record listed here.
void records(const std::vector<QZ_U8>& d) {
    RT(qz_vxr_wifi_channel);
    RT(qz_vxr_test_power_info);
    RT(qz_vxr_upgrade_reply);
    RT(qz_vxr_connect_info);
    RT(qz_vxr_node_info);
    RT(qz_vxr_wifirate_info);
    RT(qz_vxr_wifi_keep_alive);
    RT(qz_vxr_apinfo);
    RT(qz_vxr_apinfo_list);
    RT(qz_vxr_scanapinfo);
    RT(qz_vxr_connect_req);
    RT(qz_vxr_connect_reply);
    RT(qz_vxr_chnlinfo);
    RT(qz_vxr_scan_chnlinfo);
    RT(qz_vxr_apssid_info);
    RT(qz_vxr_staip);
    RT(qz_vxr_channel_info);
    RT(qz_vxr_chnllist_info);
    RT(qz_vxr_wifiparam_info);
    RT(qz_vxr_ap_passwd);
    RT(qz_vxr_wifiver_info);
    RT(qz_vxr_upgrade_firmware);
    RT(qz_vxr_upgrade_endinfo);
    RT(connect_sta_info);
    RT(set_ap_mac_info);
    RT(qz_vxr_rc_chnl_load);
    RT(qz_vxr_rc_scan_result);
    // Text fields read out of arbitrary bytes go through the shared checks.
    if (d.size() >= 33) {
        // Reading 32 bytes from offset 1 is why the payload must have at least 33.
        const std::string ssid = qz_wifi_text(d.data() + 1, 32);
        if (qz_wifi_ssid_valid(ssid) && (ssid.empty() || ssid.size() > 31)) abort();
        qz_wifi_password_valid(ssid);
        qz_wifi_country_valid(std::string_view(ssid).substr(0, 4));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 16384) return 0;
    const size_t step = 1 + data[0] % 64;
    const size_t jitter = data[1];
    const QZ_U8* s = data + 2;
    const size_t n = size - 2;

    qz_wifimsg_asm_t whole, cut;
    qz_wifimsg_asm_init(&whole, QZ_WIFI_ORDER_BE);
    qz_wifimsg_asm_init(&cut, QZ_WIFI_ORDER_BE);
    std::vector<Frame> a, b;
    const int ra = qz_wifimsg_asm_feed(&whole, s, n, collect, &a);
    int rb = 0;
    for (size_t at = 0, k = 0; at < n && rb == 0; k++) {
        // With step 5 and jitter 10 the reads are 5, 15, 25 bytes and so on; at k = 10 the
        // remainder of 100 by 97 gives 8. Since step is at least 1, each pass moves forward.
        const size_t len = std::min(n - at, step + (k * jitter) % 97);
        rb = qz_wifimsg_asm_feed(&cut, s + at, len, collect, &b);
        at += len;
    }
    if (ra != rb || a != b) abort();
    // Bytes still waiting for the rest of a frame must also agree, or the two assemblers would
    // part ways on the next read.
    if (whole.u32Have > QZ_WIFIMSG_MAX_LEN || whole.u32Have != cut.u32Have) abort();

    for (const Frame& f : a) {
        if (f.data.size() > QZ_WIFIMSG_DATA_MAX) abort();
        records(f.data);
    }
    qz_wifimsg_hdr_t h;
    const QZ_U8* payload = nullptr;
    // A successful whole decode means that header and payload fill the input exactly, with nothing
    // left over.
    if (qz_wifimsg_decode_whole(s, n, &h, &payload, QZ_WIFI_ORDER_LE) == 0 && payload + h.u32Len != s + n) abort();
    return 0;
}
