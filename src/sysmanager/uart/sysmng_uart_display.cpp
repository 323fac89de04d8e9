/*
 * Holds the latest display values in static storage and passes pairing and radio-error notices
 * straight on to the MCU. The single-byte values are atomics, so setters and getters need no lock.
 * The encoder status and its time share one mutex because they are written and copied as a pair.
 */
#include "sysmanager/uart/sysmng_uart_display.h"

#include <atomic>
#include <mutex>

#include "sys/uart/qz_uart_service.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"

namespace {

const char* const kLog = "sys.sysmng_uart";

// Written by the input monitor, the IPC worker and the UART reader, read by
// the reporters: each a single field.
std::atomic<QZ_U8> s_u8Resolution{0};
std::atomic<QZ_U8> s_u8UsbStatus{0};
// Stays 0 until qz_uart_mng_setmenuinfo stores 1.
std::atomic<QZ_U8> s_u8MenuReplay{0};

// Status and time belong together: a reader must never see a new status with
// the time of the one before.
std::mutex s_decodeLock;
QZ_U32 s_u32Decodestatus = 0;
qz_display_codetime_t s_stCodetime{};

}  // namespace

int qz_sysmnguart_set_vimode(QZ_U8 u8ViMode) {
    s_u8Resolution.store(u8ViMode);
    return 0;
}

int qz_sysmnguart_set_usbstatus(QZ_U8 u8Status) {
    s_u8UsbStatus.store(u8Status);
    return 0;
}

int qz_sysmnguart_set_decodestatus(QZ_U32 u32Status) {
    // The clock is read once, before the lock, so both time fields carry the same value.
    const QZ_U64 now = qz_gettimeofsystem();
    std::lock_guard<std::mutex> g(s_decodeLock);
    s_u32Decodestatus = u32Status;
    s_stCodetime.u64CuTime = now;
    s_stCodetime.u64LastTime = now;
    return 0;
}

int qz_sysmnguart_get_decodestatus(QZ_U32* pu32Status, qz_display_codetime_t* pstTime) {
    std::lock_guard<std::mutex> g(s_decodeLock);
    if (pu32Status != nullptr) *pu32Status = s_u32Decodestatus;
    if (pstTime != nullptr) *pstTime = s_stCodetime;
    return 0;
}

int qz_sysmnguart_set_pairstatus(QZ_U8 u8Status) {
    if (qz_uart_srv_notify(TYPE_UART_MCU, SET_PIAR_STATUS_CMD, &u8Status, 1) < 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "SET_PIAR_STATUS_CMD(%u) not sent", u8Status);
    // A failed send is only logged; the caller gets 0 either way.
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
    // Two separate atomic loads: each value is whole, but a setter may run between them.
    pstInfo->resolution = s_u8Resolution.load();
    pstInfo->usb_status = s_u8UsbStatus.load();
    return 0;
}

void qz_sysmnguart_set_menureplay(QZ_U8 u8Replay) { s_u8MenuReplay.store(u8Replay); }

QZ_U8 qz_sysmnguart_get_menureplay(void) { return s_u8MenuReplay.load(); }

int qz_wifi_signal_level(int nRssi, QZ_U8* pu8Level) {
    if (pu8Level == nullptr) return -1;
    // Tested from the strongest level down, so each branch needs only its lower bound: -34 gives
    // 4, -35 gives 3, -55 gives 2 and -70 gives 1. Zero and positive values also give 4.
    if (nRssi >= -34)
        *pu8Level = 4;
    else if (nRssi >= -54)
        *pu8Level = 3;
    else if (nRssi >= -69)
        *pu8Level = 2;
    else
        *pu8Level = 1;
    return 0;
}
