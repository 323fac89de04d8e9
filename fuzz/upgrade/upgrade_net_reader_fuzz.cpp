// Bytes from the radio module through the upgrade service's reply reader:
// the first byte picks the caller's room, the rest is cut into chunks by its
// own bytes. Whole frames come out one at a time and fit the room; a framing
// error ends the connection's use; every reply record is read within its
// payload.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "upgrade/qz_upgrade_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    qz_upgrade_wifi_t w{};
    w.s32Fd = -1;
    w.emErr = EM_WIFI_OK;
    qz_wifimsg_asm_init(&w.stAsm, QZ_WIFI_ORDER_LE);
    const QZ_U32 room = 1 + (static_cast<QZ_U32>(data[0]) * QZ_WIFIMSG_DATA_MAX) / 255;
    for (size_t pos = 1; pos < size && w.emErr == EM_WIFI_OK;) {
        const size_t n = std::min<size_t>(1 + data[pos] % 200, size - pos);
        qz_upgrade_wifiapp_feed(&w, data + pos, static_cast<QZ_U32>(n));
        pos += n;
        // Exactly sized: a read past the payload is a heap overflow.
        std::vector<QZ_U8> buf(room);
        QZ_U8 cmd;
        QZ_U32 len;
        while (!w.frames.empty() && w.emErr == EM_WIFI_OK) {
            if (qz_upgrade_wifiapp_take(&w, buf.data(), room, &cmd, &len) == nullptr) break;
            if (len > room) __builtin_trap();
            std::vector<QZ_U8> exact(buf.begin(), buf.begin() + len);
            QZ_U32 seq;
            QZ_U8 suc;
            qz_upgrade_wifiapp_reply(exact.data(), len, &seq, &suc);
        }
    }
    return 0;
}
