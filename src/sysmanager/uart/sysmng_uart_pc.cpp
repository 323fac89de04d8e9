/*
 * Takes in UART commands and sends them to the FPGA, MCU or PC handling by port type. The PC
 * handlers here read out device data and write the serial number, channel list, pairing list and
 * similar settings. They answer on the port the request came from, so the serial and USB ports to
 * the PC share one table, kPcRows. The validators at the end check payloads by length and content,
 * and the handlers behind them rely on that when they unpack without testing again. A request that
 * fails before its answer is sent gets none.
 */
#include "sysmanager/uart/sysmng_uart_pc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "param/boot_env.h"
#include "sysmanager/net/sysmng_net.h"
#include "sysmanager/uart/sysmng_uart_mcu.h"
#include "sysmanager/uart/sysmng_uart_report.h"
#include "sysmanager/uart/sysmng_uart_util.h"
#include "sysmanager/uart/uart_records.h"
#if QZ_BUILD_RX
#include "sysmanager/uart/sysmng_uart_rx.h"
#endif

using namespace qz::sysmng::uart;

namespace {

// The cast matters: isalnum is undefined for negative values other than EOF, which a plain char
// from 0x80 up can be.
bool id_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '-'; }
bool sn_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// The text of a field that must be terminated inside it; false otherwise.
bool field_text(const QZ_U8* p, size_t size, std::string* out) {
    const size_t n = strnlen(reinterpret_cast<const char*>(p), size);
    // strnlen returns size when it finds no NUL. In a 16-byte field, 15 characters and a NUL pass
    // and 16 characters do not.
    if (n == size) return false;
    out->assign(reinterpret_cast<const char*>(p), n);
    return true;
}

int qz_uart_mng_get_deviceinfo(QZ_U8 type, const QZ_U8*, QZ_U32) {
    qz_param_debug_info_t dbg{};
    qz_param_versioninfo_t ver{};
    // Everything is read before the answer is built, so the tool gets a complete record or no
    // answer at all.
    if (!get_group(EM_DEBUG_PARAM_INFO, &dbg, "EM_DEBUG_PARAM_INFO get error ")) return -1;
    if (!get_group(EM_VERSION_PARAM_INFO, &ver, "EM_VERSION_PARAM_INFO get error ")) return -1;
    QZ_S8 mac[32] = {0};
    QZ_U32 macLen = sizeof(mac);
    if (qz_sysmngnet_get_wifimac(mac, &macLen) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmngnet_get_wifimac failure");
        return -1;
    }
    qz_deviceinfo_t info{};
    qz_wifi_set_text(info.dev_model, qz_wifi_text(dbg.szDevMode));
    qz_wifi_set_text(info.dev_id, qz_wifi_text(mac));
    qz_wifi_set_text(info.dev_version, qz_wifi_text(ver.szDevVersion));
    qz_wifi_set_text(info.wifi_version, qz_wifi_text(ver.szWifiAppVersion));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "dev_model: %s", info.dev_model);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "dev_id: %s", info.dev_id);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "dev_version: %s", info.dev_version);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "wifi_version: %s", info.wifi_version);
    QZ_U8 out[sizeof(info)];
    qz_deviceinfo_pack(&info, out, sizeof(out));
    return send(type, GET_DEV_MSG_CMD, out, sizeof(out));
}

int qz_uart_mng_testpower(QZ_U8 type, const QZ_U8* p, QZ_U32) {
    QZ_U8 ch = p[0];
    QZ_LOG(kLog, QZ_LOG_DEBUG, "chn: %d", ch);
    // The tool waits for its answer whatever the module made of the test.
    netcfg(EM_NETCFG_TEST_WIFI_POWER, &ch, 1);
    return answer_one(type, TEST_POWER_CMD);
}

// Passes one list to three places: the parameter store, the radio and the MCU. A failed store ends
// it at once, a radio error is only logged, and without the MCU the tool gets no answer.
int qz_uart_mng_setcountrych(QZ_U8 type, const QZ_U8* p, QZ_U32 len) {
    qz_chnnelinfo_t list;
    // qz_uart_mng_chlist_valid has already unpacked the same bytes successfully, so the result is
    // not tested here.
    qz_chnnelinfo_unpack(p, len, &list);
    qz_param_chnlinfo_t rec{};
    static_assert(sizeof(rec) == sizeof(list));
    // Copied byte for byte, which the size check above backs. The whole record comes from the
    // payload, so no stored one is read first.
    memcpy(&rec, &list, sizeof(rec));
    if (!set_group(EM_CHANNEL_PARAM_INFO, rec, "qz_param_set error !")) return -1;
    qz_netcfg_channel_info_t radio{};
    memcpy(&radio, &list, sizeof(radio));
    if (netcfg(EM_NETCFG_SET_CHANNELLIST, &radio, sizeof(radio)) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_NETCFG_SET_CHANNELLIST error");
    // The MCU gets the payload as it arrived. The validator demands exactly QZ_CHNNELINFO_LEN
    // bytes, so this length stays inside it.
    if (send(TYPE_UART_MCU, SET_CHANNEL_LIST_CMD, p, QZ_CHNNELINFO_LEN, "qz_uart_srv_notify set chlist to mcu error !") !=
        0)
        return -1;
    return answer_one(type, SET_COUNTRY_CH_CMD);
}

int qz_uart_mng_getcountrych(QZ_U8 type, const QZ_U8*, QZ_U32) {
    qz_param_chnlinfo_t rec{};
    if (!get_group(EM_CHANNEL_PARAM_INFO, &rec, "qz_param_get error !")) return -1;
    qz_chnnelinfo_t list;
    memcpy(&list, &rec, sizeof(list));
    QZ_U8 out[QZ_CHNNELINFO_LEN];
    qz_chnnelinfo_pack(&list, out, sizeof(out));
    return send(type, GET_COUNTRY_CH_CMD, out, sizeof(out));
}

int qz_uart_mng_set_fantype(QZ_U8 type, const QZ_U8* p, QZ_U32) {
    // The tool is answered whether or not the MCU could be reached.
    send(TYPE_UART_MCU, SET_FAN_TYPE, p, 1);
    answer_one(type, SET_FAN_TYPE);
    return 0;
}

int qz_uart_mng_set_hardware_version(QZ_U8 type, const QZ_U8* p, QZ_U32) {
    // Only the value 1 writes the variable; other values change nothing but are answered too.
    if (p[0] == 1 && qz_env_param_set("hardid", "H3B0") != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_env_param_set error !");
    return answer_one(type, SET_HARDWARE_VERSION_TYPE);
}

int qz_uart_mng_set_logo_type(QZ_U8 type, const QZ_U8* p, QZ_U32) {
    struct Logo {
        const char* name;
        QZ_S32 language;
    };
    static const Logo kLogos[] = {{"ruvo", 0}, {"velmorand", 1}, {"black", 1}};
    // Numbers start at 1: 2 picks entry 1 with language 1. Anything outside 1 to 3 leaves the
    // pointer null, which changes nothing below but is still answered.
    const Logo* logo = p[0] >= 1 && p[0] <= 3 ? &kLogos[p[0] - 1] : nullptr;
    {
        // The inner block releases the edit lock before the answer is sent.
        EditLock edit(qz_param_edit_lock());
        qz_param_userinfo_t user{};
        if (get_group(EM_USER_PARAM_INFO, &user, "qz_param_get EM_USER_PARAM_INFO error!") && logo != nullptr) {
            if (qz_env_param_set("logo", logo->name) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_env_param_set error !");
            // Only the default language changes; the current one follows at the next factory
            // reset.
            user.nDefLanguage = logo->language;
            set_group(EM_USER_PARAM_INFO, user, "qz_param_set EM_USER_PARAM_INFO error!");
        }
    }
    return answer_one(type, SET_logo_TYPE);
}

#if QZ_BUILD_TX
int qz_uart_mng_setapssid(QZ_U8 type, const QZ_U8* p, QZ_U32 len) {
    // The serial number ends at a NUL or at the payload's end, so the copy supplies the terminator
    // that the size + 1 below counts in.
    const std::string sn(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), len));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- qz_set_ap_ssid_handle: %s\n", sn.c_str());
    if (qz_param_set_sn(reinterpret_cast<const QZ_U8*>(sn.c_str()), static_cast<QZ_U32>(sn.size() + 1)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_param_set_sn error!");
        return -1;
    }
    char name[32] = {0};
    // Serial A12 gives ZEZ_A12. qz_uart_mng_serial_valid allows at most 27 characters, so the name
    // is never cut here.
    snprintf(name, sizeof(name), "ZEZ_%s", sn.c_str());
    {
        EditLock edit(qz_param_edit_lock());
        qz_param_ssidinfo_t ssid{};
        if (!get_group(EM_SSID_PARAM_INFO, &ssid, "EM_SSID_PARAM_INFO get error!")) return -1;
        qz_wifi_set_text(ssid.szSSID, name);
        const bool ok = set_group(EM_SSID_PARAM_INFO, ssid, "EM_SSID_PARAM_INFO set error!");
        // Wiped before the result is looked at, so the password in the record does not stay in
        // memory on either path.
        explicit_bzero(&ssid, sizeof(ssid));
        if (!ok) return -1;
    }
    // The link manager gets the name only after it was stored, and the tool its answer only after
    // both.
    if (qz_sysmngnet_set_wifissid(name, sizeof(name)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmngnet_set_wifissid error!");
        return -1;
    }
    answer_one(type, SET_AP_SSID);
    return 0;
}

int qz_uart_mng_getapssid(QZ_U8 type, const QZ_U8*, QZ_U32) {
    qz_param_ssidinfo_t ssid{};
    if (!get_group(EM_SSID_PARAM_INFO, &ssid, "qz_param_get error !")) return -1;
    const std::string name = qz_wifi_text(ssid.szSSID);
    // The group also holds the password, so the record is wiped once the name has been taken out.
    explicit_bzero(&ssid, sizeof(ssid));
    QZ_LOG(kLog, QZ_LOG_WARN, "--- qz_get_ap_ssid_handle: %s", name.c_str());
    send(type, GET_AP_SSID, name.data(), static_cast<QZ_U32>(name.size()));
    return 0;
}

// The tool's pairing list into the relation: the two entries, an empty id
// leaving its entry free.
int qz_uart_mng_pctxpair(QZ_U8 type, const qz_devIdInfo_t& ids) {
    {
        EditLock edit(qz_param_edit_lock());
        qz_param_connected_relation_t rel{};
        if (!get_group(EM_CONNECT_RELATION_PARAM_INFO, &rel, "qz_param_get error !")) return -1;
        // Counted afresh, so the number matches the new list. With one id and one empty field, the
        // first entry gets the id, the second the default id, and the count is 1.
        rel.nConnectCount = 0;
        // Entries past the stored maximum are left alone, and the clamp keeps a damaged maximum
        // inside the array.
        const int n = std::clamp(rel.nMaxConnectCount, 0, QZ_PARAM_CONNECT_PEERS);
        for (int i = 0; i < n; i++) {
            const std::string id = qz_wifi_text(ids.devId[i]);
            qz_wifi_set_text(rel.stConnectInfo[i].szDevId, id.empty() ? QZ_PARAM_DEF_DEVID : id);
            if (!id.empty()) rel.nConnectCount++;
            QZ_LOG(kLog, QZ_LOG_DEBUG, "--- rx%d devId: %s", i, rel.stConnectInfo[i].szDevId);
        }
        rel.nConnectMode = 1;
        if (!set_group(EM_CONNECT_RELATION_PARAM_INFO, rel, "qz_param_set error !")) return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_uart_mng_pctxpair res!");
    return answer_one(type, PC_PAIR_CMD);
}

int qz_uart_mng_pcpair(QZ_U8 type, const QZ_U8* p, QZ_U32 len) {
    qz_devIdInfo_t ids;
    // The row's validator has made sure that the payload covers both ids.
    qz_devIdInfo_unpack(p, len, &ids);
    {
        // The password returns to its default before the list is stored; if that fails, the
        // pairing relation stays as it was. The lock is released at the end of the block because
        // qz_uart_mng_pctxpair takes it again.
        EditLock edit(qz_param_edit_lock());
        qz_param_ssidinfo_t ssid{};
        if (!get_group(EM_SSID_PARAM_INFO, &ssid, "qz_param_get error !")) return -1;
        qz_wifi_set_text(ssid.szPassword, QZ_PARAM_DEF_SSID_PASSWORD);
        const bool ok = set_group(EM_SSID_PARAM_INFO, ssid, "qz_param_set error !");
        explicit_bzero(&ssid, sizeof(ssid));
        if (!ok) return -1;
    }
    return qz_uart_mng_pctxpair(type, ids);
}
#endif

// Commands with 1 read at least the first payload byte. Where a validator follows, it sets the
// real minimum, such as the size of the whole pairing list.
const CmdRow kPcRows[] = {
    {GET_DEV_MSG_CMD, qz_uart_mng_get_deviceinfo, 0},
    {TEST_POWER_CMD, qz_uart_mng_testpower, 1},
#if QZ_BUILD_TX
    {SET_AP_SSID, qz_uart_mng_setapssid, 1, qz_uart_mng_serial_valid},
    {PC_PAIR_CMD, qz_uart_mng_pcpair, 1, qz_uart_mng_pairlist_valid},
#else
    // Every payload is answered: a refused pairing with 0.
    {PC_PAIR_CMD, [](QZ_U8 t, const QZ_U8* p, QZ_U32 l) { return qz_uart_mng_pcrxpair(p, l, t); }, 0},
#endif
    {SET_COUNTRY_CH_CMD, qz_uart_mng_setcountrych, 1, qz_uart_mng_chlist_valid},
    {GET_COUNTRY_CH_CMD, qz_uart_mng_getcountrych, 0},
#if QZ_BUILD_TX
    {GET_AP_SSID, qz_uart_mng_getapssid, 0},
#endif
    {SET_FAN_TYPE, qz_uart_mng_set_fantype, 1},
    {SET_HARDWARE_VERSION_TYPE, qz_uart_mng_set_hardware_version, 1},
    {SET_logo_TYPE, qz_uart_mng_set_logo_type, 1},
};

}  // namespace

bool qz_uart_mng_serial_valid(const QZ_U8* pData, QZ_U32 u32Len) {
    if (pData == nullptr) return false;
    const size_t n = strnlen(reinterpret_cast<const char*>(pData), u32Len);
    // "ZEZ_" and the serial number make the SSID: 31 characters at most.
    if (n < 1 || n > 27) return false;
    // Only the text before the NUL is checked; later bytes are ignored, as in
    // qz_uart_mng_setapssid.
    return std::all_of(pData, pData + n, [](QZ_U8 c) { return sn_char(static_cast<char>(c)); });
}

bool qz_uart_mng_pairlist_valid(const QZ_U8* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len < sizeof(qz_devIdInfo_t)) return false;
    for (int i = 0; i < 2; i++) {
        std::string id;
        if (!field_text(pData + 16 * i, 16, &id)) return false;
        // The default id marks a free entry, yet qz_uart_mng_pctxpair would count it as a
        // receiver. A free entry has to be sent empty, and an empty id passes the checks here.
        if (id == QZ_PARAM_DEF_DEVID) return false;
        if (!std::all_of(id.begin(), id.end(), id_char)) return false;
    }
    return true;
}

bool qz_uart_mng_chlist_valid(const QZ_U8* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len != QZ_CHNNELINFO_LEN) return false;
    qz_chnnelinfo_t list;
    if (qz_chnnelinfo_unpack(pData, u32Len, &list) != 0) return false;
    std::string country;
    if (!field_text(pData, sizeof(list.as8Country), &country) || !qz_wifi_country_valid(country)) return false;
    if (pData[3] != 0) return false;
    // The upper bound is the size of the list, so a count that passes can serve as a limit for its
    // entries.
    if (list.s32ChannelNum < 1 || list.s32ChannelNum > 24) return false;
    for (int i = 0; i < 24; i++) {
        const QZ_S32 ch = list.as32Channellist[i];
        // With a count of 3, entries 0 to 2 must be valid channels and entries 3 to 23 must be 0.
        if (i < list.s32ChannelNum ? !qz_wifi_chnl_valid(ch) : ch != 0) return false;
    }
    return true;
}

int qz_uart_mng_pc(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len) {
    bool ran = false;
    run_row(kPcRows, u8Type, enCmd, pData, u32Len, &ran);
    return 0;
}

int qz_uart_mng_srv(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len, void*) {
#if QZ_BUILD_TX
    // The FPGA branch returns before the network lock is taken, so its records do not wait for a
    // network restart.
    if (u8Type == TYPE_UART_FPGA) return qz_fpga_mng(u8Type, enCmd, pData, u32Len);
#endif
    if (u8Type != TYPE_UART_MCU && u8Type != TYPE_UART_PC && u8Type != TYPE_UART_USB2PC) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "illegal type: %02x", u8Type);
        return 0;
    }
    // The handlers ask the link manager and network configuration: a
    // restart of the network part waits until they are done.
    qz::sysmng::NetPartShared net;
    if (u8Type == TYPE_UART_MCU)
        qz_uart_mng_mcu(u8Type, enCmd, pData, u32Len);
    else
        qz_uart_mng_pc(u8Type, enCmd, pData, u32Len);
    return 0;
}
