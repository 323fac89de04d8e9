/*
 * Talks to the MCU over the serial handle in the control structure, both to report progress and
 * status and to send new firmware. A firmware run goes through reset, start, size, numbered blocks
 * and a closing version record; from start to the last block, each step must be answered before
 * the next begins. Start and progress reports are resent until a frame of their own command comes
 * back, while status, size and blocks each make one send-and-receive call. stVersion is shared:
 * the progress report changes its percent, and the closing record sends it as it then stands.
 */
#include "upgrade/qz_upgrade_mcu.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/platform/common/qz_reg.h"
#include "sys/uart/qz_uart_cmd.h"
#include "upgrade/qz_misc.h"
#include "upgrade/qz_upgrade_image.h"
#include "upgrade/qz_upgrade_timing.h"
#include "upgrade/qz_upgrade_uart.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "upgrade.main";

constexpr int kStartTries = 31;
constexpr int kVersionTries = 16;

void nap_ms(QZ_U32 ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// 167 without waiting for an answer.
int send_version(qz_upgrade_ctrl_t* c) {
    QZ_U8 rec[sizeof(qz_upgrade_version_t)];
    qz_upgrade_version_pack(&c->stVersion, rec, sizeof(rec));
    QZ_U8 buf[QZ_UPGRADE_UART_BUF];
    return qz_upgrade_uart_send(c->hMcuHandle, buf, sizeof(buf), MCU_UPGRADE_VERSION_CMD, rec, sizeof(rec)) < 0 ? -1
                                                                                                                : 0;
}

// Sends cmd without waiting in the send, then takes one frame within waitMs
// into room bytes, up to `tries` times, until a frame of cmd comes back.
int until_answered(qz_upgrade_ctrl_t* c, QZ_U8 cmd, const QZ_U8* data, QZ_U16 len, int tries, QZ_U32 waitMs,
                   QZ_U32 room) {
    std::vector<QZ_U8> buf(room);
    for (int i = 0; i < tries; ++i) {
        // Reply command 0 and wait 0 leave the receiving to the call below. A failed send uses up
        // a try and goes straight to the next one.
        if (qz_upgrade_uart_sndrcv(c->hMcuHandle, cmd, 0, data, len, nullptr, nullptr, 0) != 0) continue;
        QZ_U8 got = 0;
        QZ_U16 n = 0;
        // One frame is taken per try, so a frame of another command also costs a try and cmd is
        // sent again.
        if (qz_upgrade_uart_recv(c->hMcuHandle, buf.data(), room, &got, &n, waitMs) != nullptr && got == cmd) return 0;
    }
    return -1;
}

}  // namespace

int qz_upgrade_version_pack(const qz_upgrade_version_t* pstVer, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    // The record is 16 bytes of old version, 16 of new version and the percent at offset 32, which
    // makes 33 bytes; a smaller output buffer is refused before anything is written.
    if (pstVer == nullptr || pu8Out == nullptr || u32OutLen < sizeof(qz_upgrade_version_t)) return -1;
    memcpy(pu8Out, pstVer->old_version, sizeof(pstVer->old_version));
    memcpy(pu8Out + 16, pstVer->new_version, sizeof(pstVer->new_version));
    pu8Out[32] = pstVer->percent;
    return static_cast<int>(sizeof(qz_upgrade_version_t));
}

void _qz_upgrade_mcu_reset(void) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "start rest mcu!");
    qz_gpio_set(0, 0x4, 0);
    // The line has to stay low for the configured time before it is released, so the two writes
    // cannot be joined.
    nap_ms(qz_upgrade_timing()->u32McuResetMs);
    qz_gpio_set(0, 0x4, 0x4);
}

int _qz_upgrade_mcu_status(qz_upgrade_ctrl_t* pstCtrl, QZ_U8 u8Status) {
    if (pstCtrl == nullptr) return -1;
    int r = qz_upgrade_uart_sndrcv(pstCtrl->hMcuHandle, MCU_UPGRADE_STATUS_CMD, MCU_UPGRADE_STATUS_CMD, &u8Status, 1,
                                   nullptr, nullptr, qz_upgrade_timing()->u32McuReplyMs);
    if (r == -1) QZ_LOG(kLog, QZ_LOG_ERROR, "mcu status send failure:%d", u8Status);
    return r;
}

int _qz_upgrade_percent(qz_upgrade_ctrl_t* pstCtrl) {
    if (pstCtrl == nullptr) return -1;
    // The step is added before the report goes out, so progress moves on even when the MCU does
    // not answer: percent 10 with u8Index 5 is sent as 15 and stays 15.
    pstCtrl->stVersion.percent = static_cast<QZ_U8>(pstCtrl->stVersion.percent + pstCtrl->u8Index);
    // The precision of 16 stops the print at the end of each version field, which may have no
    // terminator.
    QZ_LOG(kLog, QZ_LOG_DEBUG, "old:%.16s new:%.16s per:%d ", pstCtrl->stVersion.old_version,
           pstCtrl->stVersion.new_version, pstCtrl->stVersion.percent);
    QZ_U8 rec[sizeof(qz_upgrade_version_t)];
    qz_upgrade_version_pack(&pstCtrl->stVersion, rec, sizeof(rec));
    const int r = until_answered(pstCtrl, MCU_UPGRADE_VERSION_CMD, rec, sizeof(rec), kVersionTries,
                                 qz_upgrade_timing()->u32McuReplyMs, QZ_UPGRADE_UART_BUF);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "send mcu upgrade vresion, ret :%d!!!", r);
    return r;
}

int _qz_upgrade_mcu_start(qz_upgrade_ctrl_t* pstCtrl) {
    if (pstCtrl == nullptr) return -1;
    const QZ_U8 tag = QZ_UPGRADE_MCU_TAG;
    const int r =
        until_answered(pstCtrl, MCU_UPGRADE_START, &tag, 1, kStartTries, qz_upgrade_timing()->u32McuStartMs, 1024);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "send mcu upgrade start, ret :%d!!!", r);
    return r;
}

int _qz_upgrade_mcu_size(qz_upgrade_ctrl_t* pstCtrl, QZ_U32 u32Len) {
    if (pstCtrl == nullptr) return -1;
    // Tag, then the length with its high byte first: 70000 (0x00011170) goes out as 33 00 01 11 70
    // in hex.
    const QZ_U8 p[5] = {QZ_UPGRADE_MCU_TAG, static_cast<QZ_U8>(u32Len >> 24), static_cast<QZ_U8>(u32Len >> 16),
                        static_cast<QZ_U8>(u32Len >> 8), static_cast<QZ_U8>(u32Len)};
    if (qz_upgrade_uart_sndrcv(pstCtrl->hMcuHandle, MCU_UPGRADE_SIZE, MCU_UPGRADE_SIZE, p, sizeof(p), nullptr, nullptr,
                               qz_upgrade_timing()->u32McuReplyMs) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "MCU_UPGRADE_SIZE failure!");
        return -1;
    }
    return 0;
}

int _qz_upgrade_mcu_do(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem) {
    // The size test also protects the subtraction below: an item shorter than its header would
    // wrap to a huge length.
    if (pstCtrl == nullptr || pstItem == nullptr || pstItem->size < QZ_IH_LEN) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "_qz_upgrade_mcu_do");
    if (_qz_upgrade_mcu_start(pstCtrl) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "mcu start failure!!!");
        return -1;
    }
    // Only the bytes the scan checked leave the package: size is 64 + ih_size.
    const QZ_U32 total = static_cast<QZ_U32>(pstItem->size - QZ_IH_LEN);
    if (_qz_upgrade_mcu_size(pstCtrl, total) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "MCU_UPGRADE_SIZE failure!");
        return -1;
    }
    // The MCU gets the payload without the 64-byte image header: for an item at offset 4096,
    // reading starts at 4160.
    const off_t base = static_cast<off_t>(pstItem->offset) + QZ_IH_LEN;
    QZ_U8 block[2 + QZ_UPGRADE_MCU_BLOCK];
    QZ_U32 done = 0;
    // Numbers start at 1 and travel in one byte, so block 256 carries 0. With 1024-byte blocks,
    // 2500 bytes go out as 1024, 1024 and 452, the last followed by 572 bytes of 0xFF.
    for (QZ_U32 no = 1; done < total; ++no) {
        const QZ_U32 n = total - done < QZ_UPGRADE_MCU_BLOCK ? total - done : QZ_UPGRADE_MCU_BLOCK;
        block[0] = QZ_UPGRADE_MCU_TAG;
        block[1] = static_cast<QZ_U8>(no);
        memset(block + 2, 0xFF, QZ_UPGRADE_MCU_BLOCK);
        // A short read would send 0xFF in place of firmware: the item fails.
        const long got = full_pread(pstItem->checkver, block + 2, n, base + done);
        if (got != static_cast<long>(n)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "read file failure! %ld of %u bytes", got, n);
            return -1;
        }
        // The full block is sent even when n is smaller, and the next one waits for this answer. A
        // block is not repeated here: one failure ends the transfer.
        if (qz_upgrade_uart_sndrcv(pstCtrl->hMcuHandle, MCU_UPGRADE_FIRMWARE, MCU_UPGRADE_FIRMWARE, block,
                                   sizeof(block), nullptr, nullptr, qz_upgrade_timing()->u32McuReplyMs) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "send data failure!");
            return -1;
        }
        done += n;
    }
    nap_ms(qz_upgrade_timing()->u32McuSettleMs);
    // All blocks have been answered by now, so a failure to send this record is logged but does
    // not change the result.
    if (send_version(pstCtrl) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "send stVersion failure!");
    else
        QZ_LOG(kLog, QZ_LOG_DEBUG, "==============================MCU SUCCESS!!!!");
    return 0;
}

int _qz_upgrade_mcu(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem) {
    if (pstItem == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // The reset comes first because it puts the MCU into the boot loader that answers the start
    // command. A null item is turned away above, before the running MCU is disturbed.
    _qz_upgrade_mcu_reset();
    return _qz_upgrade_mcu_do(pstCtrl, pstItem);
}
