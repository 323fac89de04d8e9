// What the radio module and phones can make the link manager handle: every
// network-configuration row with arbitrary data (the module reports
// wireless settings, versions, scans and addresses), the phone requests the
// control channel passes on, and discovery datagrams. Texts arrive
// unterminated and records short or long; nothing may read or write past
// them. The first byte picks the row, the second whether the data is cut or
// padded to the record the row expects.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_root.h"
#include "param/qz_param.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "sysmanager/net/sysmng_phoneapp.h"

namespace {

struct Row {
    QZ_S32 type;  // netcfg type, or -1 - phone request
    QZ_U32 size;  // the record the row expects
};

// Sessions, timers and the channel switch need a running session layer;
// they are exercised by the tests.
const Row kRows[] = {
    {EM_NETCFG_STATUS, 1},
    {EM_NETCFG_GET_DEBUGPARAM, sizeof(qz_netcfg_debugparam_t)},
    {EM_NETCFG_GET_WIRELESSINFO, sizeof(qz_netcfg_wireless_info_t)},
    {EM_NETCFG_SET_WIRELESSINFO, sizeof(qz_netcfg_wireless_info_t)},
    {EM_NETCFG_GET_CHANNELLIST, sizeof(qz_netcfg_channel_info_t)},
    {EM_NETCFG_GET_DEVFACTORY_MAC, 32},
    {EM_NETCFG_SET_AP_SSID_RESULT, 4},
    {EM_NETCFG_GET_WIFI_VERSION, 16},
    {EM_NETCFG_SCAN_CHANNEL, 72},
    {EM_NETCFG_SET_WIFI_CHNL, 4},
    {EM_NETCFG_SET_LOCALIP, sizeof(qz_netcfg_wireless_info_t)},
    {EM_NETCFG_SET_BR0_STATUS, 4},
    {99, 4},
    {-EM_NETCOMM_CTRL_GET_VERSION_INFO, sizeof(qz_netcomm_version_info_t)},
    {-EM_NETCOMM_CTRL_GET_WIRELESS_INFO, sizeof(qz_netcomm_wirelessinfo_t)},
    {-EM_NETCOMM_CTRL_GET_WIFI_CHANNEL_INFO, sizeof(qz_netcomm_channelinfo_t)},
    {-EM_NETCOMM_CTRL_SET_WIFI_CHANNEL_INFO, sizeof(qz_netcomm_channelinfo_t)},
    {-EM_NETCOMM_CTRL_SET_WIFI_PASSWD, sizeof(qz_netcomm_wifipasswd_t)},
    {-EM_NETCOMM_CTRL_GET_WIFI_PASSWD, sizeof(qz_netcomm_wifipasswd_t)},
    {-EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST, sizeof(qz_netcomm_channelinfo_t)},
    {-EM_NETCOMM_CTRL_APP_GET_SCAN_INFO, 72},
    {-EM_NETCOMM_CTRL_UPGRADE_COMPLETE, 24},
    {-1000, 0},  // a discovery datagram
};

int phone(QZ_S32 type, void* d, QZ_U32 n) {
    qz_net_svr_t* rec = qz_sysmngnet_record();
    switch (type) {
        case EM_NETCOMM_CTRL_GET_VERSION_INFO: return qz_sysmngnet_phoneapp_get_versioninfo(nullptr, d, n, rec);
        case EM_NETCOMM_CTRL_GET_WIRELESS_INFO: return qz_sysmngnet_phoneapp_get_wirelessinfo(nullptr, d, n, rec);
        case EM_NETCOMM_CTRL_GET_WIFI_CHANNEL_INFO:
            return qz_sysmngnet_phoneapp_get_wifi_channelinfo(nullptr, d, n, rec);
        case EM_NETCOMM_CTRL_SET_WIFI_CHANNEL_INFO:
            return qz_sysmngnet_phoneapp_set_wifi_channelinfo(nullptr, d, n, rec);
        case EM_NETCOMM_CTRL_SET_WIFI_PASSWD: return qz_sysmngnet_phoneapp_set_wifipasswd(nullptr, d, n, rec);
        case EM_NETCOMM_CTRL_GET_WIFI_PASSWD: return qz_sysmngnet_phoneapp_get_wifipasswd(nullptr, d, n, rec);
        case EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST: return qz_sysmngnet_phoneapp_set_channellist(nullptr, d, n, rec);
        case EM_NETCOMM_CTRL_APP_GET_SCAN_INFO: return _qz_sysmngnet_phoneapp_get_chlscan_info(nullptr, d, n, rec);
        case EM_NETCOMM_CTRL_UPGRADE_COMPLETE: return _qz_sysmng_appupgrade_finish(nullptr, d, n, rec);
        default: return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qz_fuzz::make_root("sysmng");
    qz_param_init(EM_DEVICE_FILE_PARAM);
    qz_param_init(EM_FACTORY_FILE_PARAM);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const Row& row = kRows[data[0] % (sizeof(kRows) / sizeof(kRows[0]))];
    // Exactly as given (a heap block of that size), or cut / zero-padded
    // to the record.
    std::vector<QZ_U8> buf(data + 2, data + size);
    if (data[1] & 1) buf.resize(row.size);
    void* d = buf.empty() ? nullptr : buf.data();
    const QZ_U32 n = static_cast<QZ_U32>(buf.size());
    if (row.type == -1000) {
        qz_sysmngnet_phoneapp_msgproc(qz_sysmngnet_record(), -1, buf.data(), n, "192.168.218.5", 9);
    } else if (row.type < 0) {
        phone(-row.type, d, n);
    } else {
        qz_netcfg_cb(nullptr, row.type, d, n, qz_sysmngnet_record());
    }
    return 0;
}
