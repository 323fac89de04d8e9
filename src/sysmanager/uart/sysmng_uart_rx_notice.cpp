/*
 * Two atomic bytes carry display state between threads, and three senders each turn the caller's
 * data into one frame for the UART service. The channel list and the scan result go to the MCU
 * port, the pairing verdict to the USB port. A failed send makes the channel list return -1, while
 * the other two log it and still return 0.
 */
#include "sysmanager/uart/sysmng_uart_rx_notice.h"

#if QZ_BUILD_RX

#include <atomic>
#include <cstring>

#include "sys/uart/qz_uart_service.h"
#include "sysmanager/uart/uart_records.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "sys.sysmng_uart";

// Written by the session loop and network configuration, read by the
// display reporter.
std::atomic<QZ_U8> s_u8LoginStatus{0};
std::atomic<QZ_U8> s_u8Br0Status{0};

}  // namespace

void qz_uart_mng_set_loginstatus(QZ_U8 u8Value) { s_u8LoginStatus.store(u8Value); }
QZ_U8 qz_uart_mng_get_loginstatus(void) { return s_u8LoginStatus.load(); }
void qz_uart_mng_set_br0status(QZ_U8 u8Value) { s_u8Br0Status.store(u8Value); }
QZ_U8 qz_uart_mng_get_br0status(void) { return s_u8Br0Status.load(); }

int qz_uart_set_mcu_chnList(const void* pstChnList, QZ_U32 u32Len) {
    if (pstChnList == nullptr || u32Len < QZ_CHNNELINFO_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error!");
        return -1;
    }
    // The stored record is the line's layout with host-order integers.
    qz_chnnelinfo_t list;
    // The local copy gives the packer an aligned record wherever the caller's bytes lie; anything
    // past the first 104 bytes is ignored.
    memcpy(&list, pstChnList, sizeof(list));
    QZ_U8 out[QZ_CHNNELINFO_LEN];
    qz_chnnelinfo_pack(&list, out, sizeof(out));
    if (qz_uart_srv_notify(TYPE_UART_MCU, SET_CHANNEL_LIST_CMD, out, sizeof(out)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_uart_srv_notify set chlist to mcu error !");
        return -1;
    }
    return 0;
}

int qz_sysmnguart_set_chnscan(const void* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_sysmnguart_set_chnscan");
    if (qz_uart_srv_notify(TYPE_UART_MCU, GET_CHANNEL_SCAN_CMD, static_cast<const QZ_U8*>(pData), u32Len) < 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "GET_CHANNEL_SCAN_CMD not sent");
    return 0;
}

int qz_sysmnguart_pc_pair_res(int nStatus) {
    // Only the low byte travels: 1 goes out as 1, -1 as 255.
    const QZ_U8 b = static_cast<QZ_U8>(nStatus);
    if (qz_uart_srv_notify(TYPE_UART_USB2PC, PC_PAIR_CMD, &b, 1) < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "PC_PAIR_CMD not sent");
    return 0;
}

#endif
