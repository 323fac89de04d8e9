// Bytes from the MCU line through the upgrade service's reader: the first
// byte picks the caller's room (16..2047), the rest is cut into chunks by its
// own bytes, the way reads split a stream, and arrives 0..255 ms apart (so
// partial frames also go stale). Every frame taken fits the room; what is
// held never exceeds the line's buffer.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "upgrade/qz_upgrade_uart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    qz::uart::FrameAssembler as(QZ_UART_TAG_PEER, QZ_UPGRADE_UART_BUF);
    const QZ_U32 room = 16 + (static_cast<QZ_U32>(data[0]) << 3);
    std::vector<QZ_U8> buf(room);
    QZ_U64 now = 0;
    for (size_t pos = 1; pos < size;) {
        const size_t n = std::min<size_t>(1 + data[pos] % 128, size - pos);
        now += data[pos];
        as.arrived(now);
        for (size_t off = 0; off < n;) {
            off += as.append(data + pos + off, n - off);
            QZ_U8 cmd;
            QZ_U16 len;
            int r;
            while ((r = qz_upgrade_uart_take(&as, buf.data(), room, &cmd, &len)) != 0) {
                if (r == 1 && len > room) __builtin_trap();
            }
            if (as.held() == as.capacity()) __builtin_trap();  // a full buffer would stall the line
        }
        pos += n;
    }
    return 0;
}
