// Arbitrary MCU and PC-tool requests through the command manager's tables
// (with the radio link and the UART service down), and the request checks
// against what they promise: a serial number of 1-27 allowed characters, two
// terminated ids of allowed characters, a channel list of 1-24 channels of
// 1-196 with nothing behind the count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../fuzz_unit_root.h"
#include "sys/uart/qz_uart_service.h"
#include "sysmanager/uart/sysmng_uart_pc.h"
#include "sysmanager/uart/uart_records.h"

namespace {

bool allowed(const std::string& s, const char* extra) {
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && strchr(extra, c) == nullptr) return false;
    return true;
}

void check_serial(const QZ_U8* p, QZ_U32 n) {
    if (!qz_uart_mng_serial_valid(p, n)) return;
    const std::string sn(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
    if (sn.empty() || sn.size() > 27 || !allowed(sn, "-")) abort();
}

void check_pairlist(const QZ_U8* p, QZ_U32 n) {
    if (!qz_uart_mng_pairlist_valid(p, n)) return;
    qz_devIdInfo_t ids;
    if (qz_devIdInfo_unpack(p, n, &ids) != 0) abort();
    for (auto& id : ids.devId) {
        if (memchr(id, 0, sizeof(id)) == nullptr) abort();
        const std::string s(id);
        if (s == QZ_PARAM_DEF_DEVID || !allowed(s, ":-")) abort();
    }
}

void check_chlist(const QZ_U8* p, QZ_U32 n) {
    if (!qz_uart_mng_chlist_valid(p, n)) return;
    qz_chnnelinfo_t l;
    if (n != QZ_CHNNELINFO_LEN || qz_chnnelinfo_unpack(p, n, &l) != 0) abort();
    if (l.s32ChannelNum < 1 || l.s32ChannelNum > 24) abort();
    for (int i = 0; i < 24; i++)
        if (i < l.s32ChannelNum ? (l.as32Channellist[i] < 1 || l.as32Channellist[i] > 196) : l.as32Channellist[i] != 0)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qz_fuzz_unit_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const QZ_U8 line = data[0] & 1 ? TYPE_UART_USB2PC : TYPE_UART_MCU;
    const QZ_U8 cmd = data[1];
    const QZ_U8* p = data + 2;
    const QZ_U32 n = static_cast<QZ_U32>(size - 2);
    check_serial(p, n);
    check_pairlist(p, n);
    check_chlist(p, n);
    // Requests that start boot-environment tools or wait on the radio
    // module's link are left to the unit tests.
    if (line != TYPE_UART_MCU && (cmd == SET_AP_SSID || cmd == SET_HARDWARE_VERSION_TYPE || cmd == SET_logo_TYPE))
        return 0;
    qz_uart_mng_srv(line, static_cast<QZ_UART_CMD_T>(cmd), n ? p : nullptr, n, nullptr);
    return 0;
}
