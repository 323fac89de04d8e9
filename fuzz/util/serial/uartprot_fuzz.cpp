// Arbitrary bytes through the UART frame unpacker, and the payload it finds
// packed again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/serial/qz_uartprot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    std::vector<QZ_U8> buf(data, data + size);
    const QZ_U16 n = static_cast<QZ_U16>(size);
    QZ_U8 cmd = 0;
    QZ_U16 len = 0;
    qz_uart_prot_checktag(buf.data(), n);
    QZ_U8* p = qz_uart_prot_unpack(buf.data(), n, &cmd, &len);
    if (p == nullptr) return 0;
    // The header must lie inside the buffer; the payload only when the
    // buffer holds the whole frame, as the callers check.
    if (p != buf.data() + QZ_UART_FRAME_HDR_LEN || size < QZ_UART_FRAME_HDR_LEN) __builtin_trap();
    if (static_cast<size_t>(len) + QZ_UART_FRAME_OVERHEAD > size) return 0;
    std::vector<QZ_U8> out(static_cast<size_t>(len) + QZ_UART_FRAME_OVERHEAD);
    QZ_U16 m = qz_uart_prot_pack(out.data(), static_cast<QZ_U16>(out.size()), cmd, p, len);
    if (m == QZ_UART_PACK_FAILED) return 0;
    if (m != out.size() || uart_checksum(out.data(), m) != 0) __builtin_trap();
    return 0;
}
