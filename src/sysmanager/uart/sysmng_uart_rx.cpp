/*
 * Handles the receiver's side of the UART commands: a channel scan, the on-screen status toggle,
 * pairing from the PC tool and the display report for the panel. A pairing request is checked in
 * full, then stored under the parameter edit lock, then applied to the radio and answered. The
 * display report combines link, login and stored state, and blanks the connection fields while the
 * receiver is not logged in. The first report that finds it both logged in and linked changes how
 * later reports show the slot number.
 */
#include "sysmanager/uart/sysmng_uart_rx.h"

#if QZ_BUILD_RX

#include <cstring>
#include <string>

#include "sysmanager/gui/sysmng_gui.h"
#include "sysmanager/net/sysmng_net_rx.h"
#include "sysmanager/uart/sysmng_uart_pc.h"
#include "sysmanager/uart/sysmng_uart_rx_notice.h"
#include "sysmanager/uart/sysmng_uart_util.h"
#include "sysmanager/uart/uart_records.h"

using namespace qz::sysmng::uart;

namespace {

// 1 until a report found the receiver logged in and linked: before that the
// panel shows no slot number.
int s_first_connect_tx = 1;

// The name field is 32 bytes from offset 16 and may fill them without a NUL, so the length is
// bounded. The caller must have checked that the payload reaches that far.
std::string name_of(const QZ_U8* pData) {
    return std::string(reinterpret_cast<const char*>(pData + 16), strnlen(reinterpret_cast<const char*>(pData + 16), 32));
}

// 1-based position of the radio's channel in the stored list (the last
// matching entry), 0 when none.
QZ_U8 channel_position() {
    qz_netcfg_connect_info_t link{};
    if (netcfg(EM_NETCFG_GET_WIFI_INFO, &link, sizeof(link)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_NETCFG_GET_WIFI_INFO");
        return 0;
    }
    qz_param_chnlinfo_t list{};
    if (!get_group(EM_CHANNEL_PARAM_INFO, &list, "---EM_CHANNEL_PARAM_INFO")) return 0;
    QZ_U8 pos = 0;
    // Scans on after a match, so a duplicate gives the later position: with 36, 40, 36 stored,
    // channel 36 gives 3. The bound of 24 holds whatever count is stored.
    for (int i = 0; i < 24 && i < list.nChannelNum; i++)
        if (list.anChannellist[i] == link.s32Channel) pos = static_cast<QZ_U8>(i + 1);
    return pos;
}

}  // namespace

int qz_uart_mng_channelscan(void) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "get_channel_scan_handle");
    return netcfg(EM_NETCFG_SET_SCAN_CHANNEL, nullptr, 0);
}

int qz_uart_mng_setosdstatus(void) {
    // Preset to "none", so if the query leaves it untouched the toggle turns the information on. A
    // different reminder on display is likewise replaced by it.
    osd_reminder_status_em st = QZ_OSD_REMINDER_NONE;
    qz_sysmnggui_get_status(&st);
    if (st == QZ_OSD_REMINDER_WIFIINFO) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "osd status info off!!!");
        return qz_sysmnggui_set_status(QZ_OSD_REMINDER_NONE);
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "osd status info on!!!");
    return qz_sysmnggui_set_status(QZ_OSD_REMINDER_WIFIINFO);
}

bool qz_uart_mng_pcrxpair_valid(const QZ_U8* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < QZ_PCRXPAIR_LEN) return false;
    // The id follows the PC tool's rule for pairing lists (an empty second
    // entry is allowed there); the receiver's one entry must name someone.
    QZ_U8 list[sizeof(qz_devIdInfo_t)] = {0};
    // Only the first id is copied; the second stays zero, which the list check accepts as empty.
    // That check would accept an empty first id too, hence the separate test of the first byte.
    memcpy(list, pData, 16);
    if (!qz_uart_mng_pairlist_valid(list, sizeof(list)) || pData[0] == '\0') return false;
    // A NUL within the 32 bytes limits the name to 31 characters, which the fixed buffer in
    // qz_uart_mng_pcrxpair depends on.
    if (memchr(pData + 16, 0, 32) == nullptr) return false;
    return qz_wifi_ssid_valid(name_of(pData));
}

int qz_uart_mng_pcrxpair(const QZ_U8* pData, QZ_U32 u32Len, QZ_U8 u8Type) {
    if (pData == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error!");
        return -1;
    }
    if (!qz_uart_mng_pcrxpair_valid(pData, u32Len)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error! pairing refused");
        // A refused payload is answered with a single zero byte; a null pointer above returns
        // without sending.
        const QZ_U8 zero = 0;
        send(u8Type, PC_PAIR_CMD, &zero, 1);
        return -1;
    }
    const std::string id(reinterpret_cast<const char*>(pData), strnlen(reinterpret_cast<const char*>(pData), 16));
    const std::string name = name_of(pData);
    {
        // Held from the first read to the last write, so an edit by another holder of this lock
        // cannot fall in between and be overwritten. Both groups are read before either is
        // written, so a failed read changes nothing.
        EditLock edit(qz_param_edit_lock());
        qz_param_connected_relation_t rel{};
        qz_param_ssidinfo_t ssid{};
        if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel, "qz_param_get error !") ||
            !get_group(EM_SSID_PARAM_INFO, &ssid, "qz_param_get error !")) {
            explicit_bzero(&ssid, sizeof(ssid));
            return -1;
        }
        rel.nConnectMode = 1;
        // The receiver keeps one partner, so the first entry is overwritten and the count set to
        // 1, whatever was stored before.
        rel.nConnectCount = 1;
        qz_wifi_set_text(rel.stConnectInfo[0].szDevId, id);
        if (!set_group(EM_CONNECT_RELATION_PARAM_INFO, rel, "qz_param_set error !")) {
            explicit_bzero(&ssid, sizeof(ssid));
            return -1;
        }
        qz_wifi_set_text(ssid.szSSID, name);
        const bool ok = set_group(EM_SSID_PARAM_INFO, ssid, "qz_param_set error !");
        explicit_bzero(&ssid, sizeof(ssid));
        if (!ok) return -1;
    }
    char text[32] = {0};
    // Validation left at most 31 characters, so the zeroed buffer keeps its terminator. The radio
    // gets the name after it is stored; a failed store returns earlier and leaves the radio alone.
    memcpy(text, name.data(), name.size());
    netcfg(EM_NETCFG_SET_WIFI_SSID, text, sizeof(text));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_uart_mng_pcrxpair res!");
    return answer_one(u8Type, PC_PAIR_CMD);
}

int qz_uart_mng_update_displayinfo_rx(const qz_display_info_t* pstInfo) {
    if (pstInfo == nullptr) return -1;
    qz_report_display_info_t disp{};
    QZ_U32 state = 0;
    netcfg(EM_NETCFG_GET_CONNECT_STATE, &state, sizeof(state));
    const bool up = state == NETWORK_CONNECT_UP;
    const bool linked = qz_sysmngnet_get_connstatus() == 1;
    if (up && linked) {
        disp.connect_status[0] = 2;
        // Sent on as the level when the query below does not fill it in.
        QZ_S32 level = -100;
        netcfg(EM_NETCFG_GET_SIGNAL_LEVEL, &level, sizeof(level));
        qz_wifi_signal_level(level, &disp.signal[0]);
    }
    QZ_U32 hdmi = 0;
    qz_sysmngnet_get_hdmistatus(&hdmi);
    disp.resolution = hdmi == 1 && up && linked ? pstInfo->resolution : 0;
    if (up) disp.channel = channel_position();
    disp.usb_plugIn = pstInfo->usb_status;
    // The index counts from 0 and the panel from 1: index 0 shows as 1. Before the first logged-in
    // link an unlinked receiver leaves the field at 0; afterwards the number stays shown when the
    // link drops.
    if (linked || s_first_connect_tx != 1) disp.devNum = static_cast<QZ_U8>(qz_sysmngnet_get_deviceidx() + 1);
    display_common(&disp);
    // Stands after display_common so that the name is cleared whatever that call filled in. Slot
    // number and resolution are not touched here.
    if (qz_uart_mng_get_loginstatus() != 1) {
        disp.channel = 0;
        memset(disp.ssid, 0, sizeof(disp.ssid));
        disp.connect_status[0] = 0;
        disp.signal[0] = 0;
    } else if (linked && s_first_connect_tx == 1) {
        s_first_connect_tx = 0;
    }
    disp.br0status = qz_uart_mng_get_br0status() == 1 ? 1 : 0;
    return send_display(disp);
}

#endif
