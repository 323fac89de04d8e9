/*
 * Exchanges framed upgrade messages with a peer over a non-blocking TCP socket. Sending builds a
 * frame with this unit's device type and id and a running sequence number. Receiving passes raw
 * chunks to the assembler, whose callback queues complete frames on the connection, and these are
 * handed out in order of arrival. The send-and-receive call joins both halves and turns the reply
 * into success or failure. A closed peer or a protocol error is kept in emErr, and from then on
 * the receive and wait calls give up at once.
 */
#include "upgrade/qz_upgrade_net.h"

#include <atomic>
#include <cstring>
#include <new>

#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "upgrade.net";

// One counter serves all connections of the process; being atomic, it gives concurrent senders
// different numbers.
std::atomic<QZ_U32> s_u32Seq{0};

const char* own_id() { return qz_wifi_devid(static_cast<QZ_U8>(qz_upgrade_get_devtype())); }

// Assembler callback, run from within feed. It copies the payload, so a queued frame does not
// depend on the receive buffer it came from.
int on_frame(const qz_wifimsg_hdr_t* h, const QZ_U8* d, void* u) {
    auto* w = static_cast<qz_upgrade_wifi_t*>(u);
    w->frames.push_back({h->u8Cmd, std::vector<QZ_U8>(d, d + h->u32Len)});
    return 0;
}

}  // namespace

// Returns the frame length, or a negative value on refusal. pu8Frame must have room for
// QZ_WIFIMSG_MAX_LEN bytes, since that size is what the builder is told.
int qz_vxr_makehdr(QZ_U8* pu8Frame, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32DataLen, QZ_U8 u8DevType,
                   const char* ps8DevId) {
    if (pu8Frame == nullptr || ps8DevId == nullptr) return -1;
    // A refused frame takes no number.
    if (u32DataLen > QZ_WIFIMSG_DATA_MAX || (pData == nullptr && u32DataLen != 0)) return -1;
    return qz_wifimsg_build(pu8Frame, QZ_WIFIMSG_MAX_LEN, u8Cmd, pData, u32DataLen, u8DevType, ps8DevId,
                            s_u32Seq.fetch_add(1), QZ_WIFI_ORDER_LE);
}

int qz_upgrade_get_devtype(void) {
#if QZ_BUILD_RX
    return DEV_M47F_RX;
#else
    return DEV_M47F_TX;
#endif
}

// On success the connection owns fd and closes it later; on a null return fd still belongs to the
// caller.
qz_upgrade_wifi_t* qz_upgrade_wifiapp_wrap(int fd) {
    if (fd < 0) return nullptr;
    auto* w = new (std::nothrow) qz_upgrade_wifi_t{};
    if (w == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        return nullptr;
    }
    w->s32Fd = fd;
    w->emErr = EM_WIFI_OK;
    // Incoming headers are read as big-endian although outgoing ones are built little-endian, so
    // the two order constants must not be made equal.
    qz_wifimsg_asm_init(&w->stAsm, QZ_WIFI_ORDER_BE);
    if (qz_set_socknoblock(fd, 1) != 0) QZ_LOG(kLog, QZ_LOG_NOTICE, "qz_set_socknoblock failure!");
    return w;
}

qz_upgrade_wifi_t* qz_upgrade_wifiapp_open(const char* szAddr, QZ_U16 u16Port, QZ_U32 u32ConnectMs) {
    if (szAddr == nullptr || u16Port == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    const int fd = qz_socket(EM_TCP_SOCK);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create socket failure!");
        return nullptr;
    }
    // Set before connecting so that the attempt can be limited to u32ConnectMs.
    if (qz_set_socknoblock(fd, 1) != 0) QZ_LOG(kLog, QZ_LOG_NOTICE, "qz_set_socknoblock failure!");
    if (qz_noblock_connect(fd, szAddr, u16Port, u32ConnectMs) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "connect failure!");
        qz_close(fd);
        return nullptr;
    }
    qz_upgrade_wifi_t* w = qz_upgrade_wifiapp_wrap(fd);
    // The wrapper did not take the socket, so it has to be closed here or it would leak.
    if (w == nullptr) qz_close(fd);
    return w;
}

int qz_upgrade_wifiapp_close(qz_upgrade_wifi_t* pstWifi) {
    if (pstWifi == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    qz_close(pstWifi->s32Fd);
    delete pstWifi;
    return 0;
}

int qz_upgrade_wifiapp_send(qz_upgrade_wifi_t* pstWifi, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32DataLen) {
    if (pstWifi == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    QZ_U8 frame[QZ_WIFIMSG_MAX_LEN];
    const int n = qz_vxr_makehdr(frame, u8Cmd, pData, u32DataLen, static_cast<QZ_U8>(qz_upgrade_get_devtype()),
                                 own_id());
    if (n < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    const int sent = qz_tcp_noblock_send(pstWifi->s32Fd, frame, static_cast<QZ_U32>(n));
    // A partial send counts as a failure, because the peer would be left with an incomplete frame.
    if (sent != n) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "send failure, %d", sent);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "send successed, msgnod:%d datalen:%u, totallen:%d", u8Cmd, u32DataLen, n);
    return sent;
}

int qz_upgrade_wifiapp_feed(qz_upgrade_wifi_t* pstWifi, const QZ_U8* pu8Data, QZ_U32 u32Len) {
    if (pstWifi == nullptr) return -1;
    if (qz_wifimsg_asm_feed(&pstWifi->stAsm, pu8Data, u32Len, on_frame, pstWifi) != 0) {
        // A header announcing more than a frame can hold: the stream cannot
        // be trusted any more.
        QZ_LOG(kLog, QZ_LOG_ERROR, "reply longer than %d bytes: protocol error", QZ_WIFIMSG_DATA_MAX);
        // The error is recorded on the connection, which stops later receive calls from reading on
        // at an unknown position in the stream.
        pstWifi->emErr = EM_WIFI_PROTOCOL;
        return -1;
    }
    return 0;
}

// Looks only at the queue, not at the socket or emErr. The output pointers are used unchecked, so
// a direct caller must pass valid ones.
QZ_U8* qz_upgrade_wifiapp_take(qz_upgrade_wifi_t* pstWifi, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8* pu8Cmd,
                               QZ_U32* pu32Len) {
    if (pstWifi == nullptr || pstWifi->frames.empty()) return nullptr;
    qz_upgrade_wifi_frame_t f = std::move(pstWifi->frames.front());
    // The frame leaves the queue before its size is checked: one that does not fit is lost, and
    // the connection is marked as failed.
    pstWifi->frames.pop_front();
    if (f.data.size() > u32BufLen) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "reply %d of %zu bytes does not fit %u", f.u8Cmd, f.data.size(), u32BufLen);
        pstWifi->emErr = EM_WIFI_PROTOCOL;
        return nullptr;
    }
    // An empty frame is valid: nothing is copied, the length is 0 and pu8Buf is still returned, so
    // null means that no frame was delivered.
    if (!f.data.empty()) memcpy(pu8Buf, f.data.data(), f.data.size());
    *pu8Cmd = f.u8Cmd;
    *pu32Len = static_cast<QZ_U32>(f.data.size());
    return pu8Buf;
}

QZ_U8* qz_upgrade_wifiapp_recv(qz_upgrade_wifi_t* pstWifi, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8* pu8Cmd,
                               QZ_U32* pu32Len, QZ_U32 u32WaitMs) {
    if (pstWifi == nullptr || pu8Buf == nullptr || pu8Cmd == nullptr || pu32Len == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    const QZ_U64 deadline = qz_gettimeofsystem() + u32WaitMs;
    while (pstWifi->emErr == EM_WIFI_OK) {
        // The queue comes before the clock, so a frame that is already waiting is returned even
        // with u32WaitMs 0. One chunk may hold several frames; the rest stay queued for later
        // calls.
        if (!pstWifi->frames.empty()) return qz_upgrade_wifiapp_take(pstWifi, pu8Buf, u32BufLen, pu8Cmd, pu32Len);
        const QZ_U64 now = qz_gettimeofsystem();
        if (now >= deadline) return nullptr;
        QZ_U8 chunk[QZ_WIFIMSG_MAX_LEN];
        // A wait of 0 would mean "for ever" to the socket helper.
        const QZ_U32 wait = static_cast<QZ_U32>(deadline - now);
        const int n = qz_tcp_noblock_recv_timeout(pstWifi->s32Fd, chunk, sizeof(chunk), 0, wait > 0 ? wait : 1);
        if (n == 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "recv data failure!");
            // Zero bytes means the peer closed the connection, unlike a negative result, which
            // leads to another round until the deadline.
            pstWifi->emErr = EM_WIFI_CLOSED;
            return nullptr;
        }
        if (n < 0) continue;  // nothing within the wait: the loop sees the deadline
        if (qz_upgrade_wifiapp_feed(pstWifi, chunk, static_cast<QZ_U32>(n)) != 0) return nullptr;
        // Bytes of an unfinished frame stay in stAsm, so a timeout in the middle of a frame loses
        // nothing and the next call carries on from there.
        if (pstWifi->frames.empty())
            QZ_LOG(kLog, QZ_LOG_TRACE, "--- recv data error datalen:%u", pstWifi->stAsm.u32Have);
    }
    return nullptr;
}

int qz_upgrade_wifiapp_reply(const QZ_U8* pu8Data, QZ_U32 u32Len, QZ_U32* pu32Seq, QZ_U8* pu8Suc) {
    // The reserved tail may be missing, but everything before it must be there. A shorter reply is
    // filled up with zeros to the full struct for unpacking, and bytes beyond the struct are
    // ignored.
    if (pu8Data == nullptr || u32Len < offsetof(qz_vxr_upgrade_reply_t, aucRsv)) return -1;
    QZ_U8 whole[sizeof(qz_vxr_upgrade_reply_t)] = {};
    memcpy(whole, pu8Data, u32Len < sizeof(whole) ? u32Len : sizeof(whole));
    qz_vxr_upgrade_reply_t r;
    qz_vxr_upgrade_reply_unpack(whole, sizeof(whole), &r);
    if (pu32Seq) *pu32Seq = r.seq;
    if (pu8Suc) *pu8Suc = r.suc;
    return 0;
}

// Returns 0 once a reply of u8Cmd is parsed, -1 on timeout or a failed connection, and -2 when the
// right command came but was too short to hold a result.
int qz_upgrade_wifiapp_wait(qz_upgrade_wifi_t* pstWifi, QZ_U8 u8Cmd, QZ_U32 u32WaitMs, QZ_U32* pu32Seq,
                            QZ_U8* pu8Suc) {
    if (pstWifi == nullptr) return -1;
    const QZ_U64 deadline = qz_gettimeofsystem() + u32WaitMs;
    for (;;) {
        const QZ_U64 now = qz_gettimeofsystem();
        // The clock is checked first here, so a wait of 0 fails even if a matching frame is
        // queued.
        if (now >= deadline || pstWifi->emErr != EM_WIFI_OK) return -1;
        QZ_U8 buf[QZ_WIFIMSG_DATA_MAX];
        QZ_U8 cmd = 0;
        QZ_U32 len = 0;
        // Frames of other commands are dropped without extending the wait: if one arrives after
        // 1000 of 3000 ms, the next receive gets the remaining 2000.
        if (qz_upgrade_wifiapp_recv(pstWifi, buf, sizeof(buf), &cmd, &len, static_cast<QZ_U32>(deadline - now)) ==
                nullptr ||
            cmd != u8Cmd)
            continue;
        if (qz_upgrade_wifiapp_reply(buf, len, pu32Seq, pu8Suc) == 0) return 0;
        QZ_LOG(kLog, QZ_LOG_ERROR, "reply %d of %u bytes carries no result", cmd, len);
        return -2;
    }
}

int qz_upgrade_wifiapp_sndrcv(qz_upgrade_wifi_t* pstWifi, QZ_U8 u8SendCmd, QZ_U8 u8ReplyCmd, const void* pData,
                              QZ_U32 u32DataLen, QZ_U32 u32WaitMs) {
    if (pstWifi == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    if (qz_upgrade_wifiapp_send(pstWifi, u8SendCmd, pData, u32DataLen) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "wifi upgrade send failure!");
        return -1;
    }
    // Reply command 0 means that no answer is expected, and success then only says the frame was
    // sent.
    if (u8ReplyCmd == 0) return 0;
    QZ_U32 seq = 0;
    // Starts as a failure value, since 0 is what the peer sends for success.
    QZ_U8 suc = 1;
    const int r = qz_upgrade_wifiapp_wait(pstWifi, u8ReplyCmd, u32WaitMs, &seq, &suc);
    // Only -1 is logged here because the wait has already logged -2; the caller gets -1 for both.
    if (r == -1) QZ_LOG(kLog, QZ_LOG_ERROR, "WiFi upgrade failure!");
    if (r != 0) return -1;
    if (suc == 0) return 0;
    QZ_LOG(kLog, QZ_LOG_ERROR, "response failure, seq:%u!!!!!!!!!!!", seq);
    return -1;
}
