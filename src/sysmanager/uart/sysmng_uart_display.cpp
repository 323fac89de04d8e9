#include "sysmanager/uart/sysmng_uart_display.h"

#include <atomic>

#include "sys/uart/qz_uart_service.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "sys.sysmng_uart";

// Written by the input monitor and the IPC worker, read by the reporters.
std::atomic<QZ_U8> s_u8Resolution{0};
std::atomic<QZ_U8> s_u8UsbStatus{0};

}  // namespace

int qz_sysmnguart_set_vimode(QZ_U8 u8ViMode) {
    s_u8Resolution.store(u8ViMode);
    return 0;
}

int qz_sysmnguart_set_pairstatus(QZ_U8 u8Status) {
    if (qz_uart_srv_notify(TYPE_UART_MCU, SET_PIAR_STATUS_CMD, &u8Status, 1) < 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "SET_PIAR_STATUS_CMD(%u) not sent", u8Status);
    return 0;
}

int qz_sysmnguart_set_errno(QZ_U32 u32Errno) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "WIFI_ERR_WARNING_CMD: %u", u32Errno);
    // UART payload numbers are little-endian.
    const QZ_U8 b[4] = {static_cast<QZ_U8>(u32Errno), static_cast<QZ_U8>(u32Errno >> 8),
                        static_cast<QZ_U8>(u32Errno >> 16), static_cast<QZ_U8>(u32Errno >> 24)};
    if (qz_uart_srv_notify(TYPE_UART_MCU, WIFI_ERR_WARNING_CMD, b, sizeof(b)) < 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "WIFI_ERR_WARNING_CMD(%u) not sent", u32Errno);
    return 0;
}

int qz_sysmnguart_get_display(qz_display_info_t* pstInfo) {
    if (pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    pstInfo->resolution = s_u8Resolution.load();
    pstInfo->usb_status = s_u8UsbStatus.load();
    return 0;
}
