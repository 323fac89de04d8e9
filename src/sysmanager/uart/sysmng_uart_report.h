// Start and stop of the system manager's UART command manager, and its two
// reporters: the display reporter tells the front-panel MCU, once a second,
// the unit's default configuration until the MCU acknowledges it and the
// display information from then on; the transmitter's FPGA reader turns the
// FPGA's 13-byte records into the input format that input detection uses.
#pragma once

#include <atomic>

#include "sys/uart/qz_uart_cmd.h"
#include "sysmanager/uart/fpga_record.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#include "util/qz_types.h"

// Starts the UART service with the command manager as its owner and the
// reporters; -1 with "already inited!" when started, or when a step fails
// (everything started is undone). The exit flag is not used here.
int qz_sysmnguart_init(std::atomic<QZ_U8>* pu8Exit);
// Wakes and joins the reporters, then stops the UART service; -1 with
// "already uninited!!!" when not started.
int qz_sysmnguart_uninit(void);
// The four register writes that route the UART pins, then a 1 s pause.
void qz_uart_gpio_init(void);

// Builds and sends SET_DEFAULT_CONFIG_CMD; 0 or -1.
int qz_uart_mng_default_displayinfo(void);
// Builds and sends REPORT_DISPLAY_INFO_CMD (transmitter); 0 or -1.
int qz_uart_mng_update_displayinfo(const qz_display_info_t* pstInfo);

#if QZ_BUILD_TX
// The FPGA line's raw chunks (port type 3): records are cut from the byte
// stream whatever the chunking; a format is taken over with the third
// consecutive record that differs from the current one. Always 0.
int qz_fpga_mng(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len);
// The FPGA state: the format taken over, whether any record came yet, and
// (when asked) how many good records came since the start. 0, or -1 for a
// NULL pointer.
int qz_fpga_get_info(qz_fpga_info_t* pstInfo, QZ_U8* pu8InputStatus, QZ_U32* pu32Records = nullptr);
#endif

namespace qz::sysmng {

// One FPGA line's record cutter: keeps a partial record across chunks,
// finds 0x55 0xAA, hands each 13-byte candidate on and steps one byte past a
// candidate that fails its checks. Not thread-safe (one reader thread).
class FpgaRecordReader {
public:
    // onRecord(bytes, unpack result, decoded format) for every candidate.
    template <class F>
    void feed(const QZ_U8* pData, QZ_U32 u32Len, F&& onRecord) {
        for (QZ_U32 off = 0; off < u32Len;) {
            const QZ_U32 room = sizeof(buf_) - len_;
            const QZ_U32 n = u32Len - off < room ? u32Len - off : room;
            for (QZ_U32 i = 0; i < n; i++) buf_[len_ + i] = pData[off + i];
            len_ += n;
            off += n;
            drain(onRecord);
        }
    }
    // Bytes kept for the next chunk.
    QZ_U32 pending() const { return len_; }

private:
    template <class F>
    void drain(F& onRecord) {
        QZ_U32 at = 0;
        for (;;) {
            while (at + 1 < len_ && !(buf_[at] == 0x55 && buf_[at + 1] == 0xAA)) at++;
            if (at + 1 >= len_) {
                // A lone 0x55 at the end may start the next record.
                if (at < len_ && buf_[at] != 0x55) at = len_;
                break;
            }
            if (len_ - at < QZ_FPGA_RECORD_LEN) break;
            qz_fpga_info_t info{};
            const int rc = qz_fpga_record_unpack(buf_ + at, QZ_FPGA_RECORD_LEN, &info);
            onRecord(buf_ + at, rc, info);
            at += rc == QZ_FPGA_REC_OK ? QZ_FPGA_RECORD_LEN : 1;
        }
        for (QZ_U32 i = at; i < len_; i++) buf_[i - at] = buf_[i];
        len_ -= at;
    }

    QZ_U8 buf_[4 * QZ_FPGA_RECORD_LEN] = {};
    QZ_U32 len_ = 0;
};

}  // namespace qz::sysmng

// Test seams: the clock of the FPGA silence (monotonic ms; NULL restores
// it); the pause after the register writes (1000 ms) and the periods of the
// display and FPGA reporters (0: the specified 1000 and 200 ms).
void qz_sysmnguart_set_clock(QZ_U64 (*pfnNow)(void));
void qz_sysmnguart_set_timing(QZ_U32 u32GpioWaitMs, QZ_U32 u32DisplayMs, QZ_U32 u32FpgaMs);
