/*
 * Carries out the commands that arrive from the front-panel MCU. qz_uart_mng_mcu hands each
 * command to run_row with kMcuRows, whose rows name the handler, its smallest payload and, for
 * some, a check on the payload. Handlers that change settings read a whole parameter group, alter
 * a field and write the group back, mostly under the parameter edit lock. In a transmitter build,
 * changes of scene mode and coding type also go to the media engine through the shared
 * s_stSwitchVideoInfo, which is cleared before each use.
 */
#include "sysmanager/uart/sysmng_uart_mcu.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sys/pair/qz_pair.h"
#include "sysmanager/net/sysmng_net.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#include "sysmanager/uart/sysmng_uart_util.h"
#if QZ_BUILD_TX
#include "sys/netcomm/netcomm_tx.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/net/sysmng_rxslot.h"
#endif

using namespace qz::sysmng::uart;

namespace {

#if QZ_BUILD_TX
// The last switch of scene mode or coding type sent to the media engine;
// only the reader thread writes it.
qz_switch_videoinfo_t s_stSwitchVideoInfo;
#endif

// ---- one handler per command: (port type, payload, length)

int qz_uart_mng_setmenuinfo(QZ_U8, const QZ_U8*, QZ_U32) {
    // The acknowledged MCU is asked for its hardware version next.
    if (send(TYPE_UART_MCU, SET_HARDWARE_VERSION, nullptr, 0) != 0) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "set menu info ok");
    qz_sysmnguart_set_menureplay(1);
    return 0;
}

int qz_uart_mng_setpair(QZ_U8, const QZ_U8*, QZ_U32) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "set_pair_handle");
    // Only switches pairing on; the handler does not wait for its outcome.
    return qz_set_pair_status(PAIR_STATUS_ON);
}

int qz_uart_mng_setchannel(QZ_U8, const QZ_U8* p, QZ_U32) {
    // Channel positions count from 1. The byte can be read because the row in kMcuRows demands a
    // payload of at least one byte.
    const QZ_U8 pos = p[0];
    qz_param_chnlinfo_t list{};
    if (!get_group(EM_CHANNEL_PARAM_INFO, &list, "EM_CHANNEL_PARAM_INFO get failure!!!")) return -1;
    // Position 0 would read entry 255; a position past the list reads
    // channels that are not there.
    if (pos == 0 || pos > std::clamp(list.nChannelNum, 0, 24)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error! channel position %u", pos);
        return -1;
    }
    // Position 3 reads entry 2.
    const QZ_S32 ch = list.anChannellist[pos - 1];
    qz_netcfg_connect_info_t link{};
    if (netcfg(EM_NETCFG_GET_WIFI_INFO, &link, sizeof(link)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_GET_WIFI_INFO failure!!!");
        return -1;
    }
    // The comparison is with the channel the network configuration reports, not with the last
    // position the MCU sent.
    if (link.s32Channel == ch) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "Set Wifi Channel is Same: %d", ch);
        return 0;
    }
    // Receivers are dropped only for a real change: they reconnect on the
    // new channel.
#if QZ_BUILD_TX
    qz_tx_set_SwitchChannelFlag(1);
#else
    // The receiver raises its own peer link's flag here.
#endif
    // The record was filled by the read above, so its other fields go back unchanged.
    link.s32Channel = ch;
    if (netcfg(EM_NETCFG_SET_WIFI_INFO, &link, sizeof(link)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_INFO error");
        return -1;
    }
    qz_sysmngnet_set_wifichnl(static_cast<QZ_U32>(ch));
    // The peer link drops its receivers before the radio moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The new channel is already in the link record and the link manager at this point; this last
    // step moves the radio itself.
    QZ_U32 u32Ch = static_cast<QZ_U32>(ch);
    if (netcfg(EM_NETCFG_SET_WIFI_CHNL, &u32Ch, sizeof(u32Ch)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_CHNL error");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "Set Wifi Channel:%d , %d successed!!!", pos, ch);
    return 0;
}

int qz_uart_mng_setlanguage(QZ_U8, const QZ_U8* p, QZ_U32) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- set language:%02x", p[0]);
    // The lock spans read and write. Without it, another edit of the same group between the two
    // would be overwritten with the old values.
    EditLock edit(qz_param_edit_lock());
    qz_param_userinfo_t user{};
    if (!get_group(EM_USER_PARAM_INFO, &user, "qz_param_get error !")) return -1;
    user.nLanguage = p[0];
    return set_group(EM_USER_PARAM_INFO, user, "qz_param_set error !") ? 0 : -1;
}

#if QZ_BUILD_TX
int send_switch(void) {
    // Sends whatever the static record holds, so the caller must have cleared and filled it first.
    s_stSwitchVideoInfo.stVideoInfo.u8Chnl = 0;
    if (qz_sysmngipc_switch_videoinfo(&s_stSwitchVideoInfo, sizeof(s_stSwitchVideoInfo)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---qz_sysmngipc_switch_videoinfo");
        return -1;
    }
    return 0;
}

// Into or out of high-bit-stream mode the bit rate follows (12000 or 8000
// kbit/s), unless a second receiver keeps the unit in balance.
int qz_uart_mng_change_scenemodeandbitrate(const qz_param_debug_info_t& dbg, QZ_S32 oldMode) {
    // Clearing removes what an earlier switch left, such as a coding type. The caller holds the
    // edit lock, which also covers the codec group changed below.
    s_stSwitchVideoInfo = qz_switch_videoinfo_t{};
    const QZ_S32 mode = dbg.nLostFrameMode;
    // dbg already carries the new mode. From 2 to 3 nothing is sent; from 1 to 2 or from 2 to 1
    // the bit rate changes.
    if (mode != 1 && oldMode != 1) return 0;
    qz_param_avcodec_info_t codec{};
    if (!get_group(EM_AVCODEC_INFO, &codec, "param get failure!!!")) return -1;
    if (mode == 1) {
        // With two receivers connected nothing is sent and the stored bit rate stays. The 0 is no
        // error, and the caller still saves the mode.
        if (qz_sysmngnet_get_rx_conncount() > 1) return 0;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "scene mode is high bitstream mode, change bitrate!!!");
        s_stSwitchVideoInfo.stVideoInfo.u8BitRate = 2;
        s_stSwitchVideoInfo.nLostFrameMode = 1;
    } else {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "scene mode is not high bitstream mode, change bitrate!!!");
        s_stSwitchVideoInfo.stVideoInfo.u8BitRate = 1;
        s_stSwitchVideoInfo.nLostFrameMode = mode;
    }
    if (send_switch() != 0) return -1;
    // Stored only after the media engine took the switch: code 2 is saved as 12000 and code 1 as
    // 8000.
    codec.astVideoParam[0].nBitRate = s_stSwitchVideoInfo.stVideoInfo.u8BitRate == 2 ? 12000 : 8000;
    return set_group(EM_AVCODEC_INFO, codec, "param get failure!!!") ? 0 : -1;
}

int qz_uart_mng_setscenemode(QZ_U8, const QZ_U8* p, QZ_U32) {
    const QZ_U8 mode = p[0];
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- recv scene mode:%02x", mode);
    EditLock edit(qz_param_edit_lock());
    qz_param_debug_info_t dbg{};
    if (!get_group(EM_DEBUG_PARAM_INFO, &dbg, "qz_param_get error !")) return -1;
    // The old mode must be kept before it is overwritten, since the bit rate depends on the change
    // and not on the new mode alone.
    const QZ_S32 oldMode = dbg.nLostFrameMode;
    dbg.nLostFrameMode = mode;
    qz_uart_mng_change_scenemodeandbitrate(dbg, oldMode);
    return set_group(EM_DEBUG_PARAM_INFO, dbg, "qz_param_set error !") ? 0 : -1;
}

int qz_uart_mng_setvenctype(QZ_U8, const QZ_U8* p, QZ_U32) {
    const QZ_U8 type = p[0];
    EditLock edit(qz_param_edit_lock());
    qz_param_avcodec_info_t codec{};
    if (!get_group(EM_AVCODEC_INFO, &codec, "param get failure!!!")) return -1;
    // An unchanged type ends here, so neither the media engine nor the receivers are sent a
    // needless switch.
    if (codec.astVideoParam[0].emEncType == type) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "same emEncType!!!");
        return 0;
    }
    // Starting from zero keeps a bit rate left by a scene change out of this request; of the
    // settings only the coding type is filled in.
    s_stSwitchVideoInfo = qz_switch_videoinfo_t{};
    s_stSwitchVideoInfo.stVideoInfo.u8EncType = type;
    // The media engine comes first: if it refuses, the stored type stays and no receiver is told.
    if (send_switch() != 0) return -1;
    codec.astVideoParam[0].emEncType = static_cast<QZ_PARAM_VIDEO_ENCTYPE_T>(type);
    if (!set_group(EM_AVCODEC_INFO, codec, "param set failure!!!")) return -1;
    // Every connected receiver decodes the new type.
    if (qz_sysmngnet_set_rx_videoinfo(&s_stSwitchVideoInfo.stVideoInfo) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "videoinfo param set failure!!!");
        return -1;
    }
    return 0;
}
#endif

// Resets scene mode, language and Wi-Fi password independently: a failure in one group does not
// hold back the others. Each group is written only if it differs from its default, and the port
// that asked is answered in the end.
int set_factory_default_setting_handle(QZ_U8 type, const QZ_U8*, QZ_U32) {
    EditLock edit(qz_param_edit_lock());
    qz_param_userinfo_t user{};
    qz_param_debug_info_t dbg{};
    qz_param_ssidinfo_t ssid{};
    // A group that could not be read is never written back: its zeroed
    // record would wipe the settings it holds.
    const bool userOk = get_group(EM_USER_PARAM_INFO, &user, "qz_param_get EM_USER_PARAM_INFO error!");
    const bool dbgOk = get_group(EM_DEBUG_PARAM_INFO, &dbg, "qz_param_get EM_DEBUG_PARAM_INFO error!");
    const bool ssidOk = get_group(EM_SSID_PARAM_INFO, &ssid, "qz_param_get EM_SSID_PARAM_INFO error!");
    // 2 is the default scene mode.
    if (dbgOk && dbg.nLostFrameMode != 2) {
        dbg.nLostFrameMode = 2;
        set_group(EM_DEBUG_PARAM_INFO, dbg, "qz_param_set EM_DEBUG_PARAM_INFO error!");
    }
    if (userOk && user.nLanguage != user.nDefLanguage) {
        // The default language is itself a stored setting; qz_uart_mng_set_logo_type changes it.
        user.nLanguage = user.nDefLanguage;
        set_group(EM_USER_PARAM_INFO, user, "qz_param_set EM_USER_PARAM_INFO error!");
    }
    if (ssidOk && qz_wifi_text(ssid.szPassword) != QZ_PARAM_DEF_SSID_PASSWORD) {
        qz_wifi_set_text(ssid.szPassword, QZ_PARAM_DEF_SSID_PASSWORD);
        set_group(EM_SSID_PARAM_INFO, ssid, "qz_param_set EM_SSID_PARAM_INFO error!");
        // The radio gets the whole 32-byte field, padded with zeros, while the link manager gets
        // the text with its length.
        char pwd[32] = {0};
        memcpy(pwd, QZ_PARAM_DEF_SSID_PASSWORD, strlen(QZ_PARAM_DEF_SSID_PASSWORD));
        qz_sysmngnet_set_wifiappswd(pwd, strlen(QZ_PARAM_DEF_SSID_PASSWORD));
        if (netcfg(EM_NETCFG_SET_WIFI_PASSWD, pwd, sizeof(pwd)) != 0)
            QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_WIFI_PASSWD error");
    }
    // explicit_bzero is used because a plain memset of a record not read again may be optimized
    // away.
    explicit_bzero(&ssid, sizeof(ssid));
    const QZ_U8 lang = static_cast<QZ_U8>(user.nLanguage);
    send(type, SET_DEFAULT_CMD, &lang, 1);
    return 0;
}

int qz_uart_mng_setlowpower(QZ_U8, const QZ_U8* p, QZ_U32) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- recv low power:%02x", p[0]);
    return 0;
}

// The MCU's version: at most 11 characters up to a NUL, so the field keeps
// its terminator and nothing of an older, longer text.
std::string version_text(const QZ_U8* p, QZ_U32 len) {
    // strnlen stops at a NUL or at the limit: 14 characters without a NUL give the first 11, and
    // "1.2" followed by a NUL gives three.
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), std::min<QZ_U32>(len, 11)));
}

bool version_valid(const QZ_U8* p, QZ_U32 len) {
    const std::string v = version_text(p, len);
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
    // 0x20, as positive ones above 0x7E. An empty text is refused too, so it cannot replace the
    // stored version.
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

int qz_uart_mng_getversion(QZ_U8, const QZ_U8* p, QZ_U32 len) {
    const std::string v = version_text(p, len);
    EditLock edit(qz_param_edit_lock());
    qz_param_versioninfo_t ver{};
    if (!get_group(EM_VERSION_PARAM_INFO, &ver, "qz_param_get error !")) return -1;
    qz_wifi_set_text(ver.szMcuVersion, v);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- recv mcu version:%s", v.c_str());
    return set_group(EM_VERSION_PARAM_INFO, ver, "qz_param_set error !") ? 0 : -1;
}

int qz_uart_mng_getwifipasswd(QZ_U8 type, const QZ_U8*, QZ_U32) {
    qz_param_ssidinfo_t ssid{};
    if (!get_group(EM_SSID_PARAM_INFO, &ssid, "qz_param_get EM_SSID_PARAM_INFO error !")) return -1;
    // The password is taken out first, so the record can be wiped at once; the string is wiped
    // after sending. The log shows only its length.
    std::string pwd = qz_wifi_text(ssid.szPassword);
    explicit_bzero(&ssid, sizeof(ssid));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "get wifi passwd: (%zu characters)", pwd.size());
    send(type, GET_WIFI_PASSWD_CMD, pwd.data(), static_cast<QZ_U32>(pwd.size()));
    explicit_bzero(pwd.data(), pwd.size());
    return 0;
}

int qz_uart_mng_sethardware_version(QZ_U8, const QZ_U8* p, QZ_U32) {
    // 0 to 3 give the first text, 4 the second, and a higher number stores an empty one.
    const char* text = p[0] <= 3 ? "v1.0.0.1" : (p[0] == 4 ? "v1.0.0.2" : "");
    EditLock edit(qz_param_edit_lock());
    qz_param_versioninfo_t ver{};
    if (!get_group(EM_VERSION_PARAM_INFO, &ver, "param get failure!!!")) return -1;
    qz_wifi_set_text(ver.szHardWareVersion, text);
    return set_group(EM_VERSION_PARAM_INFO, ver, "param get failure!!!") ? 0 : -1;
}

#if QZ_BUILD_TX
bool scene_valid(const QZ_U8* p, QZ_U32) { return p[0] >= 1 && p[0] <= 3; }
// Only these two values pass, so the cast to the enum in qz_uart_mng_setvenctype gets a known
// type.
bool venc_valid(const QZ_U8* p, QZ_U32) { return p[0] == EM_PARAM_H264 || p[0] == EM_PARAM_H265; }
#endif

// A handler that reads p[0] needs at least 1 as its third value; those with 0 ignore the payload.
// The fourth value is the check on the contents, left out where any byte is accepted or the
// handler tests it itself.
const CmdRow kMcuRows[] = {
    {SET_DEFAULT_CONFIG_CMD, qz_uart_mng_setmenuinfo, 0},
    {SET_PAIR_CMD, qz_uart_mng_setpair, 0},
    {SET_CHANNEL_CMD, qz_uart_mng_setchannel, 1},
    {SET_LANGUAGE_CMD, qz_uart_mng_setlanguage, 1},
#if QZ_BUILD_TX
    {SET_SCENE_MODE_CMD, qz_uart_mng_setscenemode, 1, scene_valid},
#endif
    {SET_DEFAULT_CMD, set_factory_default_setting_handle, 0},
    // Receiver: the channel scan (0x59) and the display toggle (0x5A) join here.
    {SET_LOW_POWER_CMD, qz_uart_mng_setlowpower, 1},
    {GET_VERSION_CMD, qz_uart_mng_getversion, 1, version_valid},
    {GET_WIFI_PASSWD_CMD, qz_uart_mng_getwifipasswd, 0},
#if QZ_BUILD_TX
    {SET_VENC_MODE_CMD, qz_uart_mng_setvenctype, 1, venc_valid},
#endif
    {SET_HARDWARE_VERSION, qz_uart_mng_sethardware_version, 1},
};

}  // namespace

int qz_uart_mng_mcu(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len) {
    bool ran = false;
    const int rc = run_row(kMcuRows, u8Type, enCmd, pData, u32Len, &ran);
    // Only the acknowledgement of the default configuration reports failure, and only if its
    // handler ran; other results become 0.
    return ran && enCmd == SET_DEFAULT_CONFIG_CMD && rc != 0 ? -1 : 0;
}
