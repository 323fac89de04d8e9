/*
 * Connects the serial port manager with one registered owner callback. Init builds a record per
 * row of the port table and gives its address to the port manager, which returns it with each
 * chunk read. qz_uart_callback then passes FPGA data on raw and lets the record's assembler cut
 * the other lines into frames. In the other direction qz_uart_srv_notify packs one command into a
 * frame and writes it to a port. Init must precede callback registration and start, and sending is
 * refused unless the service is started. s_api orders the life-cycle calls, while cbLock guards
 * the callback and its user pointer.
 */
#include "sys/uart/qz_uart_service.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/serial/qz_uartprot.h"
#include "util/uartmng/qz_uartmng.h"

struct _qz_uart_srv_ctrl {
    // 1 from a successful start until stop or uninit. Atomic because notify reads it without
    // taking s_api.
    std::atomic<QZ_U8> u8Status{0};
    // The callback may be registered while the reader runs; it is copied
    // out under the lock and called without it.
    std::mutex cbLock;
    qz_uart_srv_callback pfnCallBack = nullptr;
    void* pUser = nullptr;
    QZ_U8 u8UartNum = 0;
    // Held by pointer so that a record keeps its address when the vector grows: the port manager
    // is given that raw address as pUser.
    std::vector<std::unique_ptr<qz_uart_info_t>> pstUartInfo;
};

namespace {

const char* const kLog = "sys.uartsrv";
const QZ_U64 kFaultLogMs = 1000;

#define QZ_UART_ROW(path, type, dynamic) {path, 115200, 8, 1, 'N', type, dynamic}

#if QZ_BUILD_TX
// The row with the null path ends the table and must stay last, since init counts rows up to it;
// this table yields three ports.
const uart_mng_info_t s_stUart[4] = {
    QZ_UART_ROW("/dev/ttyAMA1", TYPE_UART_FPGA, 0),
    QZ_UART_ROW("/dev/ttyAMA2", TYPE_UART_MCU, 0),
    QZ_UART_ROW("/dev/ttyUSB0", TYPE_UART_USB2PC, 1),
    {nullptr, 0, 0, 0, 0, 0, 0},
};
#else
const uart_mng_info_t s_stUart[3] = {
    QZ_UART_ROW("/dev/ttyAMA1", TYPE_UART_MCU, 0),
    QZ_UART_ROW("/dev/ttyUSB0", TYPE_UART_USB2PC, 1),
    {nullptr, 0, 0, 0, 0, 0, 0},
};
#endif

_qz_uart_srv_ctrl s_stUartCtrl;
std::atomic<QZ_U8> s_u8Init{0};
// Serialises init, start, stop and uninit.
std::mutex s_api;

// The port manager is given raw pointers to these records, so uninit shuts it down before calling
// this.
void free_ports() {
    s_stUartCtrl.pstUartInfo.clear();
    s_stUartCtrl.u8UartNum = 0;
}

// Logs what the line got wrong since the last report, at most once a second.
void report_faults(qz_uart_info_t& info, QZ_U64 now) {
    const qz::uart::FrameAssembler& a = info.stAsm;
    const QZ_U32 total = a.u32BadCheck + a.u32Oversize + a.u32Stale + a.u32Overflow;
    // u32FaultsLogged moves only when a line is logged, so a fault held back is not lost. With the
    // last log at 5000, a new fault seen at 5400 is skipped (400 < 1000), and the first chunk from
    // 6000 on reports it. A u64LastFaultLog of 0 means nothing was logged yet.
    if (total == info.u32FaultsLogged) return;
    if (info.u64LastFaultLog != 0 && now - info.u64LastFaultLog < kFaultLogMs) return;
    QZ_LOG(kLog, QZ_LOG_WARN, "uart %u: %u wrong check bytes, %u lengths too long, %u stale frames, %u overflows",
           info.u8Type, a.u32BadCheck, a.u32Oversize, a.u32Stale, a.u32Overflow);
    info.u32FaultsLogged = total;
    info.u64LastFaultLog = now;
}

}  // namespace

// The records are built first, then the port manager, then the callbacks that point at the
// records. Each failure empties the record list again, so a repeated init does not add to
// leftovers.
int qz_uart_srv_init(void) {
    std::lock_guard<std::mutex> api(s_api);
    if (s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already init");
        return 0;
    }
    QZ_U8 rows = 0;
    while (s_stUart[rows].u8FileName != nullptr) ++rows;
    if (rows == 0) return 0;
    try {
        for (QZ_U8 j = 0; j < rows; ++j)
            s_stUartCtrl.pstUartInfo.push_back(std::unique_ptr<qz_uart_info_t>(new qz_uart_info_t{
                s_stUart[j].u8Type, qz::uart::FrameAssembler(QZ_UART_TAG_PEER, QZ_UART_SRV_BUFF_LEN), 0, 0,
                &s_stUartCtrl}));
    } catch (const std::bad_alloc&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        free_ports();
        return -1;
    }
    s_stUartCtrl.u8UartNum = rows;
    if (qz_uart_mng_init(s_stUart) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "init failure!");
        free_ports();
        return -1;
    }
    for (auto& info : s_stUartCtrl.pstUartInfo) qz_uart_mng_register_callback(info->u8Type, qz_uart_callback, info.get());
    // Set last: until here notify, callback registration and qz_uart_srv_port turn callers away.
    s_u8Init = 1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uart srv init successed!");
    return 0;
}

// Replaces the earlier callback. Function and user pointer change under one lock, so the reader
// never pairs a new function with an old pointer. With a null callback the lines are still parsed,
// but nothing is delivered.
int qz_uart_srv_register_callback(qz_uart_srv_callback pfnCallBack, void* pUser) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    std::lock_guard<std::mutex> lk(s_stUartCtrl.cbLock);
    s_stUartCtrl.pfnCallBack = pfnCallBack;
    s_stUartCtrl.pUser = pUser;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uart srv register callback successed!");
    return 0;
}

int qz_uart_srv_start(void) {
    std::lock_guard<std::mutex> api(s_api);
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    if (s_stUartCtrl.u8Status.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already started!");
        return 0;
    }
    if (qz_uart_mng_start() != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "start failure!");
        return -1;
    }
    // Set only after the port manager runs, so notify refuses to write before that.
    s_stUartCtrl.u8Status = 1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uart srv start successed!");
    return 0;
}

int qz_uart_srv_stop(void) {
    std::lock_guard<std::mutex> api(s_api);
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return 0;
    }
    if (!s_stUartCtrl.u8Status.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already stoped");
        return 0;
    }
    qz_uart_mng_stop();
    s_stUartCtrl.u8Status = 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uart srv start stoped!");
    return 0;
}

int qz_uart_srv_notify(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    if (!s_stUartCtrl.u8Status.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not started!");
        return -1;
    }
    if (pData == nullptr && u32Len != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // Checked before the length is taken as 16 bits: 65537 bytes would
    // otherwise go out as a frame of 1.
    if (u32Len > QZ_UART_SRV_MSG_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_uart_prot_pack failure! (payload of %u bytes)", u32Len);
        return -1;
    }
    // A payload of 2042 bytes plus the 6 bytes of framing fills these 2048 exactly. The buffer is
    // local, so each call packs its own frame.
    QZ_U8 buf[QZ_UART_SRV_BUFF_LEN] = {};
    const QZ_U16 n =
        qz_uart_prot_pack(buf, sizeof(buf), static_cast<QZ_U8>(enCmd), pData, static_cast<QZ_U16>(u32Len));
    if (n == QZ_UART_PACK_FAILED) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_uart_prot_pack failure!");
        return -1;
    }
    return qz_uart_mng_notify(u8Type, buf, n);
}

// Works with or without a stop before it, because it also clears the started status.
int qz_uart_srv_uninit(void) {
    std::lock_guard<std::mutex> api(s_api);
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already uninit");
        return 0;
    }
    // Stops the reader before the buffers it feeds go away.
    qz_uart_mng_uninit();
    s_stUartCtrl.u8Status = 0;
    free_ports();
    s_u8Init = 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uart srv uninit successed!");
    return 0;
}

int qz_uart_callback(QZ_U8 u8Type, QZ_U8* pData, QZ_U32 u32Len, void* pUser) {
    auto* info = static_cast<qz_uart_info_t*>(pUser);
    if (pData == nullptr || u32Len == 0 || info == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data!");
        return -1;
    }
    _qz_uart_srv_ctrl* ctrl = info->pUartCtrl;
    qz_uart_srv_callback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lk(ctrl->cbLock);
        // One copy serves the whole chunk: a callback registered meanwhile takes effect with the
        // next chunk.
        cb = ctrl->pfnCallBack;
        user = ctrl->pUser;
    }
    // The FPGA sends unframed records: its chunks go on as they were read.
    if (u8Type == TYPE_UART_FPGA) {
        // Raw data has no command number, so 0 is passed. The owner's return value is ignored here
        // and for frames.
        if (cb != nullptr) cb(u8Type, static_cast<QZ_UART_CMD_T>(0), pData, u32Len, user);
        return 0;
    }
    const QZ_U64 now = qz_gettimeofsystem();
    // Unfinished frames stay in the port's own assembler between chunks, so lines do not mix. The
    // same clock reading serves the assembler and the fault log.
    info->stAsm.feed(pData, u32Len, now, [&](const qz::uart::Frame& f) {
        if (cb != nullptr) cb(u8Type, static_cast<QZ_UART_CMD_T>(f.u8CmdNo), f.pu8Payload, f.u16MsgLen, user);
    });
    // Runs after feed so that faults found in this chunk are counted.
    report_faults(*info, now);
    return 0;
}

// The record belongs to the service, and uninit frees it, so the pointer must not be kept beyond
// that.
qz_uart_info_t* qz_uart_srv_port(QZ_U8 u8Type) {
    if (!s_u8Init.load()) return nullptr;
    for (auto& info : s_stUartCtrl.pstUartInfo)
        if (info->u8Type == u8Type) return info.get();
    return nullptr;
}
