/*
 * Exchanges framed messages with the MCU over a serial line. Opening sets the line to 115200 8N1
 * and pairs the port with a frame assembler. A request is packed and written in one go; replies
 * are read in chunks, gathered by the assembler and taken out one frame at a time. Bytes held
 * after one frame stay in the handle for the next receive, so a handle serves one exchange at a
 * time, and sending does not clear what was received earlier.
 */
#include "upgrade/qz_upgrade_uart.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/serial/qz_uartprot.h"

namespace {

const char* const kLog = "upgrade.uart";

// Bytes taken from the line per read; the assembler keeps what follows a frame.
constexpr size_t kChunk = 512;

}  // namespace

// The handle owns the port: until it exists each failure closes the port here, afterwards
// qz_upgrade_uart_close releases both.
qz_upgrade_uart_t* qz_upgrade_uart_open(const char* szDev) {
    if (szDev == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    qz_serial_port_t* port = qz_serialport_open(szDev);
    if (port == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "serial open failure:%s", szDev);
        return nullptr;
    }
    if (qz_serialport_setconf(port, 115200, 8, 1, 'N') != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_serialport_setconf failure:%s", szDev);
        qz_serialport_close(port);
        return nullptr;
    }
    auto* uart = new (std::nothrow) qz_upgrade_uart_t{port};
    if (uart == nullptr) {
        qz_serialport_close(port);
        return nullptr;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "open successed:%p", static_cast<void*>(uart));
    return uart;
}

int qz_upgrade_uart_close(qz_upgrade_uart_t* pstUart) {
    if (pstUart == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    qz_serialport_close(pstUart->pstPort);
    delete pstUart;
    return 0;
}

// pu8Buf is the caller's work space for the packed frame, so it must hold the framing as well as
// the u16DataLen payload bytes. Returns the bytes written, or -1.
int qz_upgrade_uart_send(qz_upgrade_uart_t* pstUart, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8 u8Cmd,
                         const QZ_U8* pu8Data, QZ_U16 u16DataLen) {
    // The packer takes a 16-bit buffer size: without the upper bound 65536 would be cut to 0 by
    // the cast below.
    if (pstUart == nullptr || pu8Buf == nullptr || u32BufLen > 0xFFFF ||
        (pu8Data == nullptr && u16DataLen != 0)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    const QZ_U16 n = qz_uart_prot_pack(pu8Buf, static_cast<QZ_U16>(u32BufLen), u8Cmd, pu8Data, u16DataLen);
    if (n == QZ_UART_PACK_FAILED) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    const int w = qz_serialport_write(pstUart->pstPort, pu8Buf, n, n);
    // A partial write counts as a failure too, since the peer would hold only part of a frame.
    if (w != n) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, %d", w);
        return -1;
    }
    return w;
}

// Returns 1 with a frame copied out, 0 when more bytes are needed, and -1 when a frame was
// dropped. The command and length outputs are written only on 1.
int qz_upgrade_uart_take(qz::uart::FrameAssembler* pstAsm, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8* pu8Cmd,
                         QZ_U16* pu16Len) {
    const QZ_U32 oversize = pstAsm->u32Oversize;
    qz::uart::Frame f;
    const bool got = pstAsm->next(&f);
    // A length up to 65535 cannot fit the line's 2048 bytes: the assembler
    // dropped it and searches on; this call is spent.
    if (pstAsm->u32Oversize != oversize) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "frame longer than %u bytes skipped", static_cast<unsigned>(pstAsm->capacity()));
        return -1;
    }
    if (!got) return 0;
    const int r = f.u16MsgLen <= u32BufLen ? 1 : -1;
    if (r == 1) {
        if (f.u16MsgLen > 0) memcpy(pu8Buf, f.pu8Payload, f.u16MsgLen);
        *pu8Cmd = f.u8CmdNo;
        *pu16Len = f.u16MsgLen;
    } else {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "frame %#x of %u bytes skipped: room for %u", f.u8CmdNo,
               static_cast<unsigned>(f.u16MsgLen), u32BufLen);
    }
    // The frame is released only after the copy, because the payload pointer came from the
    // assembler. One too long for the caller is released as well, or it would block those behind
    // it.
    pstAsm->consume();
    return r;
}

// Returns pu8Buf once a frame is in it. nullptr covers a time-out, a skipped frame and a dead line
// alike, so it can come well before u32TimeoutMs has passed.
QZ_U8* qz_upgrade_uart_recv(qz_upgrade_uart_t* pstUart, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8* pu8Cmd,
                            QZ_U16* pu16Len, QZ_U32 u32TimeoutMs) {
    if (pstUart == nullptr || pu8Buf == nullptr || pu8Cmd == nullptr || pu16Len == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    qz::uart::FrameAssembler& as = pstUart->stAsm;
    const int pollMs = u32TimeoutMs <= 200 ? 200 : 500;
    const QZ_U64 deadline = qz_gettimeofsystem() + u32TimeoutMs;
    for (;;) {
        // Held bytes are tried before the clock, so a frame that is already complete is delivered
        // even with a time-out of 0.
        const int t = qz_upgrade_uart_take(&as, pu8Buf, u32BufLen, pu8Cmd, pu16Len);
        if (t == 1) return pu8Buf;
        if (t < 0) return nullptr;
        const QZ_U64 now = qz_gettimeofsystem();
        if (now >= deadline) {
            QZ_LOG(kLog, QZ_LOG_NOTICE, "recv time out!!!");
            return nullptr;
        }
        const QZ_U64 left = deadline - now;
        pollfd p = {pstUart->pstPort->fd, POLLIN, 0};
        // Each wait is the smaller of the period and the time left: with a time-out of 1200 ms and
        // a silent line, about 500, 500 and 200. Interrupted waits recompute it from the fixed
        // deadline, so signals do not extend the call.
        const int r = poll(&p, 1, static_cast<int>(left < static_cast<QZ_U64>(pollMs) ? left : pollMs));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        QZ_U8 chunk[kChunk];
        const size_t room = as.capacity() - as.held();
        // Reading no more than the free room keeps the append below within the assembler's
        // capacity. A failed poll skips the read and is handled as a failed one, with errno still
        // from poll.
        const ssize_t n = r > 0 ? read(p.fd, chunk, room < sizeof(chunk) ? room : sizeof(chunk)) : -1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A hung-up line reads as readable and empty for ever.
        if (n <= 0) {
            // Looking for the tag or reading the header: the call ends.
            if (as.state() < 3) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "serial read failure, exit upgrade!");
                return nullptr;
            }
            // With the header held the frame may still complete: the call
            // waits out its time-out, trying the line once per poll period
            // rather than spinning on a line that stays readable.
            QZ_LOG(kLog, QZ_LOG_ERROR, "serial read failure in a frame, errno = %d", n < 0 ? errno : 0);
            const QZ_U64 at = qz_gettimeofsystem();
            const QZ_U64 rest = at < deadline ? deadline - at : 0;
            // With no descriptors poll is a plain sleep, here cut to the deadline: 300 ms left
            // gives 300, not 500.
            poll(nullptr, 0, static_cast<int>(rest < static_cast<QZ_U64>(pollMs) ? rest : pollMs));
            continue;
        }
        as.arrived(qz_gettimeofsystem());
        as.append(chunk, static_cast<size_t>(n));
    }
}

// Sends the request once and then listens up to QZ_UPGRADE_UART_TRIES times; nothing is resent.
// *pu32ReplyLen is the room in pu8Reply on entry and the reply's length on success, and it stays
// unchanged when no reply arrives.
int qz_upgrade_uart_sndrcv(qz_upgrade_uart_t* pstUart, QZ_U8 u8SendCmd, QZ_U8 u8ReplyCmd, const QZ_U8* pu8Data,
                           QZ_U16 u16DataLen, QZ_U8* pu8Reply, QZ_U32* pu32ReplyLen, QZ_U32 u32TimeoutMs) {
    QZ_U8 buf[QZ_UPGRADE_UART_BUF];
    if (qz_upgrade_uart_send(pstUart, buf, sizeof(buf), u8SendCmd, pu8Data, u16DataLen) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uart mcu send failure!");
        return -1;
    }
    // Command 0 means that no answer is expected, so it cannot be awaited as a reply.
    if (u8ReplyCmd == 0) return 0;
    for (int i = 0; i < QZ_UPGRADE_UART_TRIES; ++i) {
        QZ_U8 cmd = 0;
        QZ_U16 len = 0;
        // Time-outs and skipped frames each spend an attempt, so the longest wait is roughly the
        // number of tries times u32TimeoutMs.
        if (qz_upgrade_uart_recv(pstUart, buf, sizeof(buf), &cmd, &len, u32TimeoutMs) == nullptr) continue;
        if (cmd != u8ReplyCmd) {
            // Another command's frame (the MCU's own traffic) spends an attempt.
            if (len > 0) printf("%#x\n", buf[0]);
            continue;
        }
        if (pu8Reply != nullptr && pu32ReplyLen != nullptr && len > 0) {
            // A matching reply that does not fit ends the exchange at once, as it has already left
            // the assembler and further listening would not bring it back.
            if (len > *pu32ReplyLen) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "u8MsgDataRcv buffer is too small!");
                *pu32ReplyLen = 0;
                return -1;
            }
            memcpy(pu8Reply, buf, len);
            *pu32ReplyLen = len;
        } else if (pu32ReplyLen != nullptr) {
            *pu32ReplyLen = 0;
        }
        return 0;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "mcu upgrade failure!");
    return -1;
}
