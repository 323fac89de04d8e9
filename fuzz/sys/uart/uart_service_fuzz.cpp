// Bytes of an MCU line through the UART service's port callback, cut into
// chunks by the input's own bytes (a chunk is 1 + its first byte % 128 long),
// the way reads split a stream. Every payload handed to the owner must lie
// inside the port's reassembly buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_root.h"
#include "sys/uart/qz_uart_service.h"

namespace {

qz_uart_info_t* g_port = nullptr;

int owner(QZ_U8, QZ_UART_CMD_T, const QZ_U8* data, QZ_U32 len, void*) {
    const QZ_U8* lo = g_port->stAsm.buffer();
    const QZ_U8* hi = lo + g_port->stAsm.capacity();
    if (data < lo || data > hi || len > static_cast<QZ_U32>(hi - data)) __builtin_trap();
    volatile QZ_U8 sum = 0;
    for (QZ_U32 i = 0; i < len; ++i) sum = sum ^ data[i];
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No serial device in this root: the service runs with its ports closed.
    qz_fuzz::make_root("uart");
    qz_uart_srv_init();
    qz_uart_srv_register_callback(owner, nullptr);
    g_port = qz_uart_srv_port(TYPE_UART_MCU);
    // Before the root goes (exit handlers run in reverse order).
    atexit([] { qz_uart_srv_uninit(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_port == nullptr) return 0;
    g_port->stAsm.reset();
    std::vector<QZ_U8> buf(data, data + size);
    for (size_t pos = 0; pos < size;) {
        const size_t n = std::min<size_t>(1 + buf[pos] % 128, size - pos);
        qz_uart_callback(TYPE_UART_MCU, buf.data() + pos, static_cast<QZ_U32>(n), g_port);
        pos += n;
    }
    if (g_port->stAsm.held() > g_port->stAsm.capacity()) __builtin_trap();
    return 0;
}
