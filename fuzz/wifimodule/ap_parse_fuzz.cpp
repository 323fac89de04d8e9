// The access point's readers of tool output (spectral tool rates, iwpriv
// MCS) over arbitrary text. Checks: never more than five nodes, and every
// node's MAC is the 12 characters of a line that named it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wifimodule/network/qz_network_ap.h"
#include "wifimodule/util/qz_wifi_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        qz_wifi_log_set_sink([](const char*, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    qz_vxr_wifirate_info_t r;
    qz_parse_node_rates(text.c_str(), &r);
    if (r.s32Node_num < 0 || r.s32Node_num > QZ_VXR_WIFIRATE_NODES) abort();
    for (int i = 0; i < r.s32Node_num; i++) {
        const std::string mac(reinterpret_cast<const char*>(r.node[i].u8DevMac), 12);
        if (text.find(mac.c_str()) == std::string::npos) abort();
    }
    QZ_U32 mcs = 0;
    qz_parse_mcs(text.c_str(), &mcs);
    return 0;
}
