// The command handlers both module builds serve alike: module upgrade (5, 6,
// 7), reboot (9), channel list (13), version (17), get SSID (18) and the
// acknowledgement of a fault report (19), and the helpers every handler
// uses. Payload sizes are checked once, by the dispatch rows below; a
// handler reads only its own record.
#pragma once

#include <string>

#include "util/vxr/qz_vxr_wifi.h"
#include "wifimodule/netcomm/qz_netcomm.h"

// Smallest payload of a command as this module reads it: its request record
// (the acknowledgement of 19: one byte; commands without a request: 0).
QZ_U32 qz_netcomm_min_len(QZ_U8 u8Cmd);

// The text of a NUL-padded field that must end inside it: false for a field
// whose bytes run to its end (a 32-byte SSID is no SSID).
bool qz_netcomm_field_text(const void* pField, QZ_U32 u32Size, std::string* pOut);
template <class C, size_t N>
inline bool qz_netcomm_field_text(const C (&field)[N], std::string* pOut) {
    static_assert(sizeof(C) == 1, "byte field");
    return qz_netcomm_field_text(field, N, pOut);
}

// Queues a reply for the client: 0, or -1 after "<who> packet error".
int qz_netcomm_reply(const char* szWho, int nClient, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32Len);
// A reply that is a fail flag and zeros (nFailed: 1 for failure).
int qz_netcomm_reply_flag(const char* szWho, int nClient, QZ_U8 u8Cmd, QZ_U32 u32Size, int nFailed);

int qz_vxrStaUpgradeStart_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaUpgradeFirmware_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaUpgradeEnd_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaReboot_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaSetChannelList_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaGetVersion_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaGetSsid_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaSetWifiErr_response(int nClient, const qz_netcomm_frame_t* pstFrame);

// The rows of these handlers, for a build's dispatch table.
#define QZ_NETCOMM_COMMON_ROWS                                                                                 \
    {VXR_WIFI_UPGRADE_START, qz_netcomm_min_len(VXR_WIFI_UPGRADE_START), qz_vxrStaUpgradeStart_proc},          \
        {VXR_WIFI_UPGRADE_FIRMWARE, qz_netcomm_min_len(VXR_WIFI_UPGRADE_FIRMWARE), qz_vxrStaUpgradeFirmware_proc}, \
        {VXR_WIFI_UPGRADE_END, qz_netcomm_min_len(VXR_WIFI_UPGRADE_END), qz_vxrStaUpgradeEnd_proc},            \
        {VXR_WIFI_REBOOT, qz_netcomm_min_len(VXR_WIFI_REBOOT), qz_vxrStaReboot_proc},                          \
        {VXR_WIFI_SET_CHANNELLIST, qz_netcomm_min_len(VXR_WIFI_SET_CHANNELLIST), qz_vxrStaSetChannelList_proc}, \
        {VXR_WIFI_GET_VERSION, qz_netcomm_min_len(VXR_WIFI_GET_VERSION), qz_vxrStaGetVersion_proc},            \
        {VXR_WIFI_GET_SSID, qz_netcomm_min_len(VXR_WIFI_GET_SSID), qz_vxrStaGetSsid_proc},                     \
    {                                                                                                          \
        VXR_WIFI_SET_ERR, qz_netcomm_min_len(VXR_WIFI_SET_ERR), qz_vxrStaSetWifiErr_response                   \
    }
