/*
 * Serves the commands that both builds treat alike and holds the reply and field helpers their
 * handlers share. Upgrade commands are passed straight on to the upgrade code; the others act and
 * build their reply here. Replies go through qz_netcomm_reply, and those that are only a flag are
 * packed by qz_netcomm_reply_flag first. The minimum lengths computed here feed the dispatch rows,
 * and a handler may rely on them when it reads the payload.
 */
#include "wifimodule/netcomm/qz_netcomm_common.h"

#include <cstring>

#include "wifimodule/main/qz_version.h"
#include "wifimodule/netcomm/qz_netcomm_upgrade.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/util/qz_wifi_log.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

constexpr int kRebootDelayMs = 3000;

#if defined(QZ_BUILD_AP)
const char* const kVersionWho = "qz_vxrApGetVersion_proc";
#else
const char* const kVersionWho = "qz_vxrStaGetVersion_proc";
#endif

}  // namespace

QZ_U32 qz_netcomm_min_len(QZ_U8 u8Cmd) {
    // The acknowledgement is one byte: 0.
    if (u8Cmd == VXR_WIFI_SET_ERR) return 1;
    const QZ_S32 n = qz_wifimsg_request_len(u8Cmd);
    // A zero or negative length becomes 0, so the dispatcher lets such a command through with any
    // payload, even none.
    return n > 0 ? static_cast<QZ_U32>(n) : 0;
}

bool qz_netcomm_field_text(const void* pField, QZ_U32 u32Size, std::string* pOut) {
    if (pField == nullptr || pOut == nullptr || u32Size == 0) return false;
    const char* f = static_cast<const char*>(pField);
    const size_t n = strnlen(f, u32Size);
    // No NUL was found within the field. In a 32-byte field "abc" gives n = 3 and passes, 32
    // non-zero bytes give n = 32 and fail, and an all-zero field passes as empty text. On failure
    // pOut is left unchanged.
    if (n == u32Size) return false;
    pOut->assign(f, n);
    return true;
}

int qz_netcomm_reply(const char* szWho, int nClient, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32Len) {
    // Fetches the channel handle at each call; it is NULL while the server is stopped, and the
    // reply then fails instead of using an old channel.
    if (qz_vxrCmdTcp_api(qz_netcomm_send_handle(), nClient, pData, u32Len, u8Cmd) < 0) {
        QZ_WLOG("%s packet error\n", szWho ? szWho : "");
        return -1;
    }
    return 0;
}

int qz_netcomm_reply_flag(const char* szWho, int nClient, QZ_U8 u8Cmd, QZ_U32 u32Size, int nFailed) {
    QZ_U8 out[QZ_WIFIMSG_DATA_MAX];
    // Any non-zero nFailed is sent as 1. The packer gets the buffer size, and its failure ends the
    // call before anything is queued.
    if (qz_vxr_wifi_status_pack(nFailed ? 1 : 0, u32Size, out, sizeof(out)) < 0) return -1;
    return qz_netcomm_reply(szWho, nClient, u8Cmd, out, u32Size);
}

int qz_vxrStaUpgradeStart_proc(int nClient, const qz_netcomm_frame_t*) { return qz_upgrade_start(nClient); }

int qz_vxrStaUpgradeFirmware_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    return qz_upgrade_block(nClient, pstFrame);
}

int qz_vxrStaUpgradeEnd_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    return qz_upgrade_end(nClient, pstFrame);
}

// Reboots only if the reply could be queued. The wait runs on the server thread, so no other
// command is handled during those 3 seconds.
int qz_vxrStaReboot_proc(int nClient, const qz_netcomm_frame_t*) {
    QZ_U8 zero[33] = {};
    if (qz_netcomm_reply(__func__, nClient, VXR_WIFI_REBOOT, zero, sizeof(zero)) != 0) return -1;
    // Time for the reply to leave before the module goes down.
    Msleep(kRebootDelayMs);
    QZ_WLOG("reboot wifi system\n");
    CheckSystemFunc("reboot");
    return 0;
}

int qz_vxrStaSetChannelList_proc(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_chnllist_info_t req;
    if (qz_vxr_chnllist_info_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &req) != 0) return -1;
    const int failed = qz_network_set_channel_list(&req.stChnlList) != 0;
    QZ_WLOG("set channel list reply_info.suc: %d\n", failed);
    return qz_netcomm_reply_flag(__func__, nClient, VXR_WIFI_SET_CHANNELLIST, sizeof(qz_vxr_chnllist_info_t), failed);
}

int qz_vxrStaGetVersion_proc(int nClient, const qz_netcomm_frame_t*) {
    qz_vxr_wifiver_info_t rep;
    // Zeroed first, so the bytes after the version text go out as zeros.
    memset(&rep, 0, sizeof(rep));
    char ver[QZ_VERSION_TEXT_LEN] = "";
    qz_version_get_device_version(ver, sizeof(ver));
    qz_wifi_set_text(rep.au8WifiVer, ver);
    QZ_WLOG("%s: %s\n", kVersionWho, ver);
    QZ_U8 out[sizeof(rep)];
    qz_vxr_wifiver_info_pack(&rep, out, sizeof(out));
    return qz_netcomm_reply(__func__, nClient, VXR_WIFI_GET_VERSION, out, sizeof(out));
}

int qz_vxrStaGetSsid_proc(int nClient, const qz_netcomm_frame_t*) {
    qz_vxr_apssid_info_t rep;
    memset(&rep, 0, sizeof(rep));
    char ssid[QZ_WIFI_TEXT_FIELD] = "";
    char pwd[QZ_WIFI_TEXT_FIELD] = "";
    // The && stops at a failed SSID read, so the password is then never read and goes out empty
    // with status 1.
    const bool ok = qz_get_ssid(ssid, sizeof(ssid)) == 0 && qz_get_passwd(pwd, sizeof(pwd)) == 0;
    rep.u8Status = ok ? 0 : 1;
    qz_wifi_set_text(rep.as8Ssid, ssid);
    qz_wifi_set_text(rep.as8Pwd, pwd);
    QZ_WLOG("get %s:%s reply_info.suc: %d\n", ssid, "***", rep.u8Status);
    QZ_U8 out[sizeof(rep)];
    qz_vxr_apssid_info_pack(&rep, out, sizeof(out));
    return qz_netcomm_reply(__func__, nClient, VXR_WIFI_GET_SSID, out, sizeof(out));
}

int qz_vxrStaSetWifiErr_response(int, const qz_netcomm_frame_t* pstFrame) {
    // Reading the first byte is covered by the one-byte minimum in this command's row. Any value
    // but 0 is ignored, and no reply is sent either way.
    if (pstFrame->pu8Data[0] == 0) {
        qz_set_send_system_error_flag(1);
        QZ_WLOG("send_system_error success\n");
    }
    return 0;
}
