// The PC tool's pairing payload on a receiver, of any content and length,
// through the check that decides whether anything is stored: what passes has
// a terminated, non-empty transmitter id and a terminated network name the
// radio accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sysmanager/uart/sysmng_uart_rx.h"
#include "util/vxr/qz_vxr_wifi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!qz_uart_mng_pcrxpair_valid(data, static_cast<QZ_U32>(size))) return 0;
    if (size < QZ_PCRXPAIR_LEN) abort();
    const char* id = reinterpret_cast<const char*>(data);
    const char* name = reinterpret_cast<const char*>(data) + 16;
    if (memchr(id, 0, 16) == nullptr || id[0] == '\0') abort();
    if (memchr(name, 0, 32) == nullptr) abort();
    if (!qz_wifi_ssid_valid(std::string(name))) abort();
    return 0;
}
