#include "core/mediatrans/rtsp/rtp_packetiser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "util/qz_nal.h"
#include "util/log/qz_log.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "core.rtp";

// Local RTP/RTCP port pairs in use. Ports go back to the pool when their
// stream is freed, so a long-running unit never walks up to the media
// transfer port.
std::mutex s_poolLock;
std::set<QZ_U16> s_usedPorts;

int open_udp_at(QZ_U16 port) {
    int fd = qz_socket(EM_UDP_SOCK);
    if (fd < 0) return -1;
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_to(int fd, const char* ip, QZ_U32 port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<QZ_U16>(port));
    if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] connect %s:%u failure, errno = %d", ip, port, errno);
        return -1;
    }
    return 0;
}

QZ_U16 bound_port(int fd) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// Binds the lowest free pair of the pool; when the pool has none, lets the
// kernel choose (port 0).
int bind_pair(qz_rtp_stream_t* s) {
    std::lock_guard<std::mutex> g(s_poolLock);
    for (QZ_U32 p = QZ_RTP_BASE_PORT; p + 1 < QZ_RTP_PORT_LIMIT; p += 2) {
        if (s_usedPorts.count(static_cast<QZ_U16>(p)) != 0) continue;
        int a = open_udp_at(static_cast<QZ_U16>(p));
        if (a < 0) continue;
        int b = open_udp_at(static_cast<QZ_U16>(p + 1));
        if (b < 0) {
            close(a);
            continue;
        }
        s->hSock[0] = a;
        s->hSock[1] = b;
        s->bPoolPorts = true;
        s_usedPorts.insert(static_cast<QZ_U16>(p));
        return 0;
    }
    int a = open_udp_at(0);
    int b = a >= 0 ? open_udp_at(0) : -1;
    if (b < 0) {
        if (a >= 0) close(a);
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bind failure!!\n");
        return -1;
    }
    s->hSock[0] = a;
    s->hSock[1] = b;
    s->bPoolPorts = false;
    return 0;
}

void release_pair(qz_rtp_stream_t* s) {
    if (s->bPoolPorts) {
        std::lock_guard<std::mutex> g(s_poolLock);
        s_usedPorts.erase(s->u16HostPort[0]);
    }
    for (int& fd : s->hSock) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int _qz_rtp_senddata(qz_rtp_stream_t* s, const QZ_U8* buf, QZ_U32 len) {
    if (s == nullptr || buf == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!\n");
        return -1;
    }
    if (s->emTransport == EM_RTP_TRANSPORT_UDP) {
        // The socket is connected to the client's RTP port: no address to
        // parse per packet. A refused port (client gone or not yet open)
        // is not a send failure: the RTSP time-out ends such a session.
        for (int tries = 0;; ++tries) {
            ssize_t n = send(s->hSock[0], buf, len, MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(len)) return static_cast<int>(len);
            if (n < 0 && errno == ECONNREFUSED) return static_cast<int>(len);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && tries < 100) {
                pollfd p{s->hSock[0], POLLOUT, 0};
                poll(&p, 1, 20);
                continue;
            }
            QZ_LOG(kLog, QZ_LOG_ERROR, "udp send failure, errno = %d!", errno);
            return -1;
        }
    }
    if (s->pfnTcpSend != nullptr) return s->pfnTcpSend(s->pTcpSendCtx, buf, len);
    return qz_tcp_noblock_send(s->hTcpSock, buf, len);
}

QZ_U32 prefix_len(const qz_rtp_stream_t* s) {
    return s->emTransport == EM_RTP_TRANSPORT_TCP ? QZ_RTP_TCP_PREFIX_LEN : 0;
}

// Writes prefix and RTP header; returns where the payload goes.
QZ_U8* packet_buf(qz_rtp_stream_t* s) {
    return s->pu8Batch != nullptr ? s->pu8Batch + s->u32BatchCnt * QZ_RTP_MAX_PACKET : s->pu8MsgBuf;
}

QZ_U8* build_header(qz_rtp_stream_t* s, QZ_U8 pt, bool marker, QZ_U32 payloadLen) {
    QZ_U8* p = packet_buf(s);
    if (s->emTransport == EM_RTP_TRANSPORT_TCP) {
        QZ_U32 rtpLen = QZ_RTP_HDR_LEN + payloadLen;
        p[0] = '$';
        p[1] = static_cast<QZ_U8>(s->u32Interleaved[0]);
        p[2] = static_cast<QZ_U8>(rtpLen >> 8);
        p[3] = static_cast<QZ_U8>(rtpLen);
        p += QZ_RTP_TCP_PREFIX_LEN;
    }
    QZ_U32 seq = ++s->u32SeqNo;
    QZ_U32 ts = s->u32LastSndPts;
    p[0] = 0x80;
    p[1] = static_cast<QZ_U8>((marker ? 0x80 : 0) | (pt & 0x7f));
    p[2] = static_cast<QZ_U8>(seq >> 8);
    p[3] = static_cast<QZ_U8>(seq);
    p[4] = static_cast<QZ_U8>(ts >> 24);
    p[5] = static_cast<QZ_U8>(ts >> 16);
    p[6] = static_cast<QZ_U8>(ts >> 8);
    p[7] = static_cast<QZ_U8>(ts);
    p[8] = static_cast<QZ_U8>(s->u32SSRC >> 24);
    p[9] = static_cast<QZ_U8>(s->u32SSRC >> 16);
    p[10] = static_cast<QZ_U8>(s->u32SSRC >> 8);
    p[11] = static_cast<QZ_U8>(s->u32SSRC);
    return p + QZ_RTP_HDR_LEN;
}

// Sends the gathered packets; a refused port drops them (see above).
int flush_batch(qz_rtp_stream_t* s) {
    QZ_U32 done = 0;
    int tries = 0;
    while (done < s->u32BatchCnt) {
        mmsghdr msgs[QZ_RTP_BATCH];
        iovec iov[QZ_RTP_BATCH];
        QZ_U32 n = s->u32BatchCnt - done;
        for (QZ_U32 i = 0; i < n; ++i) {
            iov[i] = {s->pu8Batch + (done + i) * QZ_RTP_MAX_PACKET, s->au32BatchLen[done + i]};
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int r = sendmmsg(s->hSock[0], msgs, n, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<QZ_U32>(r);
            continue;
        }
        if (r < 0 && errno == ECONNREFUSED) break;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && ++tries < 100) {
            pollfd p{s->hSock[0], POLLOUT, 0};
            poll(&p, 1, 20);
            continue;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] send data err!!!");
        s->u32BatchCnt = 0;
        return -1;
    }
    s->u32BatchCnt = 0;
    return 0;
}

int send_packet(qz_rtp_stream_t* s, QZ_U32 payloadLen) {
    QZ_U32 total = prefix_len(s) + QZ_RTP_HDR_LEN + payloadLen;
    if (s->pu8Batch != nullptr) {
        s->au32BatchLen[s->u32BatchCnt++] = total;
        return s->u32BatchCnt == QZ_RTP_BATCH ? flush_batch(s) : 0;
    }
    if (_qz_rtp_senddata(s, s->pu8MsgBuf, total) != static_cast<int>(total)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] send data err!!!");
        return -1;
    }
    return 0;
}

int _qz_rtp_h264_sendnal(qz_rtp_stream_t* s, const QZ_U8* nal, QZ_U32 len, bool lastOfFrame) {
    if (nal == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP h264] bad parameter!!!");
        return -1;
    }
    QZ_U32 room = QZ_RTP_MAX_PACKET - prefix_len(s) - QZ_RTP_HDR_LEN;
    if (len <= room) {
        QZ_U8* p = build_header(s, 96, lastOfFrame, len);
        memcpy(p, nal, len);
        return send_packet(s, len) == 0 ? static_cast<int>(len) : -1;
    }
    QZ_U32 frag = room - 2;
    QZ_U8 indicator = static_cast<QZ_U8>((nal[0] & 0xE0) | 28);
    QZ_U8 type = nal[0] & 0x1F;
    const QZ_U8* p = nal + 1;
    QZ_U32 left = len - 1;
    bool first = true;
    while (left > 0) {
        bool last = left <= frag;
        QZ_U32 n = last ? left : frag;
        QZ_U8* d = build_header(s, 96, last && lastOfFrame, n + 2);
        d[0] = indicator;
        d[1] = static_cast<QZ_U8>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        memcpy(d + 2, p, n);
        if (send_packet(s, n + 2) != 0) return -1;
        p += n;
        left -= n;
        first = false;
    }
    return static_cast<int>(len);
}

int _kiv_rtp_h265_sendnal(qz_rtp_stream_t* s, const QZ_U8* nal, QZ_U32 len, bool lastOfFrame) {
    if (nal == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP h264] bad parameter!!!");
        return -1;
    }
    QZ_U32 room = QZ_RTP_MAX_PACKET - prefix_len(s) - QZ_RTP_HDR_LEN;
    if (len <= room || len < 3) {
        QZ_U8* p = build_header(s, 96, lastOfFrame, len);
        memcpy(p, nal, len);
        return send_packet(s, len) == 0 ? static_cast<int>(len) : -1;
    }
    QZ_U32 frag = room - 3;
    // The FU payload header keeps the NAL unit's own F bit, layer and TID.
    QZ_U8 h0 = static_cast<QZ_U8>((nal[0] & 0x81) | (49 << 1));
    QZ_U8 h1 = nal[1];
    QZ_U8 type = (nal[0] >> 1) & 0x3F;
    const QZ_U8* p = nal + 2;
    QZ_U32 left = len - 2;
    bool first = true;
    while (left > 0) {
        bool last = left <= frag;
        QZ_U32 n = last ? left : frag;
        QZ_U8* d = build_header(s, 96, last && lastOfFrame, n + 3);
        d[0] = h0;
        d[1] = h1;
        d[2] = static_cast<QZ_U8>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        memcpy(d + 3, p, n);
        if (send_packet(s, n + 3) != 0) return -1;
        p += n;
        left -= n;
        first = false;
    }
    return static_cast<int>(len);
}

int send_video(qz_rtp_stream_t* s, bool h265, const QZ_U8* frame, QZ_U32 len, QZ_U64 pts) {
    int n = qz_nal_for_each(frame, len, [&](const QZ_U8* nal, QZ_U32 nlen, bool last) {
        int r = h265 ? _kiv_rtp_h265_sendnal(s, nal, nlen, last) : _qz_rtp_h264_sendnal(s, nal, nlen, last);
        return r == static_cast<int>(nlen) ? 0 : -1;
    });
    if (n < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] send nal failure!!!");
        return -1;
    }
    if (n == 0) QZ_LOG(kLog, QZ_LOG_WARN, "frame without start code dropped, len:%u", len);
    s->u64LastSndTs = pts;
    return static_cast<int>(len);
}

int _qz_rtp_sendh264(qz_rtp_stream_t* s, const QZ_U8* frame, QZ_U32 len, QZ_U64 pts) {
    s->u32LastSndPts = static_cast<QZ_U32>(pts * 9 / 100);
    return send_video(s, false, frame, len, pts);
}

QZ_U32 advance_ts(qz_rtp_stream_t* s, QZ_U64 pts, QZ_U64 rate) {
    if (s->u64LastSndTs != 0 && pts >= s->u64LastSndTs) {
        return static_cast<QZ_U32>(s->u32LastSndPts + (pts - s->u64LastSndTs) * rate / 1000000);
    }
    return 0;
}

int _qz_rtp_sendh265(qz_rtp_stream_t* s, const QZ_U8* frame, QZ_U32 len, QZ_U64 pts) {
    if (frame == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    s->u32LastSndPts = advance_ts(s, pts, 90000);
    return send_video(s, true, frame, len, pts);
}

// One access unit, fragmented when it does not fit one packet; every
// fragment carries the whole AU's size, the marker is on the last one.
int qz_rtp_aac_senddata(qz_rtp_stream_t* s, const QZ_U8* au, QZ_U32 len) {
    if (au == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP h264] bad parameter!!!");
        return -1;
    }
    QZ_U32 room = QZ_RTP_MAX_PACKET - prefix_len(s) - QZ_RTP_HDR_LEN - 4;
    QZ_U32 off = 0;
    while (off < len) {
        QZ_U32 n = len - off > room ? room : len - off;
        bool last = off + n == len;
        QZ_U8* d = build_header(s, 97, last, n + 4);
        d[0] = 0x00;
        d[1] = 0x10;
        d[2] = static_cast<QZ_U8>(len >> 5);
        d[3] = static_cast<QZ_U8>((len << 3) & 0xFF);
        memcpy(d + 4, au + off, n);
        if (send_packet(s, n + 4) != 0) return -1;
        off += n;
    }
    return static_cast<int>(len);
}

int _qz_rtp_sendaac(qz_rtp_stream_t* s, const QZ_U8* frame, QZ_U32 len, QZ_U32 rate, QZ_U64 pts) {
    if (frame == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    qz_adts_info_t adts;
    // The clock is the stream's own rate, as announced in the SDP.
    if (qz_rtp_parse_adts(frame, len, &adts) == 0) rate = adts.u32SampleRate;
    s->u32LastSndPts = static_cast<QZ_U32>(pts * rate / 1000000);
    QZ_U32 off = 0;
    while (off < len) {
        const QZ_U8* p = frame + off;
        QZ_U32 left = len - off;
        QZ_U32 hdr = 0, au = left;
        if (qz_rtp_parse_adts(p, left, &adts) == 0) {
            hdr = adts.u32HeaderLen;
            au = (adts.u32FrameLen <= left ? adts.u32FrameLen : left) - hdr;
        }
        if (au > 0 && qz_rtp_aac_senddata(s, p + hdr, au) != static_cast<int>(au)) return -1;
        off += hdr + au;
    }
    s->u64LastSndTs = pts;
    return static_cast<int>(len);
}

int _kiv_rtp_g7xx_senddata(qz_rtp_stream_t* s, QZ_U8 pt, const QZ_U8* data, QZ_U32 len) {
    if (data == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP h264] bad parameter!!!");
        return -1;
    }
    QZ_U32 room = QZ_RTP_MAX_PACKET - prefix_len(s) - QZ_RTP_HDR_LEN;
    QZ_U32 off = 0;
    while (off < len) {
        QZ_U32 n = len - off > room ? room : len - off;
        QZ_U8* d = build_header(s, pt, off + n == len, n);
        memcpy(d, data + off, n);
        if (send_packet(s, n) != 0) return -1;
        off += n;
    }
    return static_cast<int>(len);
}

int _qz_rtp_sendg7xx(qz_rtp_stream_t* s, QZ_U8 pt, const QZ_U8* frame, QZ_U32 len, QZ_U32 rate, QZ_U64 pts) {
    s->u32LastSndPts = advance_ts(s, pts, rate);
    if (_kiv_rtp_g7xx_senddata(s, pt, frame, len) != static_cast<int>(len)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] g7xx send failure!!!\n");
        return -1;
    }
    s->u64LastSndTs = pts;
    return static_cast<int>(len);
}

}  // namespace

int qz_rtp_newavstream(const char* szDstIp, const QZ_U32 au32DstPort[2], qz_rtp_transport_e emTransport, int hTcpSock,
                       const QZ_U32 au32Interleaved[2], QZ_HANDLE* phStream) {
    if (phStream == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    auto* s = new (std::nothrow) qz_rtp_stream_t();
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] malloc failure!!!");
        return -1;
    }
    s->hTcpSock = -1;
    s->hSock[0] = s->hSock[1] = -1;
    s->emTransport = emTransport;
    s->u32SSRC = static_cast<QZ_U32>(random());
    bool ok = true;
    if (emTransport == EM_RTP_TRANSPORT_TCP) {
        s->hTcpSock = hTcpSock;
        if (au32Interleaved != nullptr) {
            s->u32Interleaved[0] = au32Interleaved[0];
            s->u32Interleaved[1] = au32Interleaved[1];
        }
    } else if (emTransport == EM_RTP_TRANSPORT_UDP) {
        if (szDstIp == nullptr || au32DstPort == nullptr) {
            ok = false;
        } else {
            snprintf(s->s8DstIp, sizeof(s->s8DstIp), "%s", szDstIp);
            s->u32DstPort[0] = au32DstPort[0];
            s->u32DstPort[1] = au32DstPort[1];
            if (bind_pair(s) != 0) {
                ok = false;
            } else {
                s->u16HostPort[0] = bound_port(s->hSock[0]);
                s->u16HostPort[1] = bound_port(s->hSock[1]);
                if (connect_to(s->hSock[0], szDstIp, au32DstPort[0]) != 0 ||
                    connect_to(s->hSock[1], szDstIp, au32DstPort[1]) != 0) {
                    ok = false;
                }
                qz_set_socknoblock(s->hSock[0], 1);
                qz_set_socknoblock(s->hSock[1], 1);
            }
        }
    } else {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad transport type !!!");
        ok = false;
    }
    if (ok) {
        s->pu8MsgBuf = new (std::nothrow) QZ_U8[2048];
        if (emTransport == EM_RTP_TRANSPORT_UDP) s->pu8Batch = new (std::nothrow) QZ_U8[QZ_RTP_BATCH * QZ_RTP_MAX_PACKET];
        if (s->pu8MsgBuf == nullptr || (emTransport == EM_RTP_TRANSPORT_UDP && s->pu8Batch == nullptr)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] malloc failure!!!");
            ok = false;
        }
    }
    if (!ok) {
        release_pair(s);
        delete[] s->pu8MsgBuf;
        delete[] s->pu8Batch;
        delete s;
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] new av stream failure!!!");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTP Stream] new av stream successed %p!!!", static_cast<void*>(s));
    *phStream = s;
    return 0;
}

int qz_rtp_freeavstream(QZ_HANDLE hStream) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!");
        return -1;
    }
    release_pair(s);
    delete[] s->pu8MsgBuf;
    delete[] s->pu8Batch;
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTP Stream] free rtp stream successed %p!!", hStream);
    delete s;
    return 0;
}

int qz_rtp_get_rtprtcpport(QZ_HANDLE hStream, QZ_U16 au16Port[2]) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    if (s == nullptr || au16Port == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    au16Port[0] = s->u16HostPort[0];
    au16Port[1] = s->u16HostPort[1];
    return 0;
}

int qz_rtp_set_tcp_sender(QZ_HANDLE hStream, int (*pfnSend)(void* pCtx, const QZ_U8* pu8Buf, QZ_U32 u32Len),
                          void* pCtx) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    s->pfnTcpSend = pfnSend;
    s->pTcpSendCtx = pCtx;
    return 0;
}

int qz_rtp_drain_rtcp(QZ_HANDLE hStream) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    if (s == nullptr || s->emTransport != EM_RTP_TRANSPORT_UDP) return 0;
    int count = 0;
    QZ_U8 buf[1500];
    for (int fd : s->hSock) {
        if (fd < 0) continue;
        // Bounded: a flood cannot hold the media thread here.
        for (int i = 0; i < 16 && recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0; ++i) ++count;
    }
    return count;
}

int qz_rtp_senddata(QZ_HANDLE hStream, qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame, QZ_U32 u32Len,
                    QZ_U32 u32SampleRate, QZ_U64 u64Pts) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    if (s == nullptr || pu8Frame == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    int rc;
    switch (emType) {
    case EM_RTP_STREAM_H264: rc = _qz_rtp_sendh264(s, pu8Frame, u32Len, u64Pts); break;
    case EM_RTP_STREAM_H265: rc = _qz_rtp_sendh265(s, pu8Frame, u32Len, u64Pts); break;
    case EM_RTP_STREAM_AAC: rc = _qz_rtp_sendaac(s, pu8Frame, u32Len, u32SampleRate, u64Pts); break;
    case EM_RTP_STREAM_G711A: rc = _qz_rtp_sendg7xx(s, 8, pu8Frame, u32Len, u32SampleRate, u64Pts); break;
    case EM_RTP_STREAM_G711U: rc = _qz_rtp_sendg7xx(s, 0, pu8Frame, u32Len, u32SampleRate, u64Pts); break;
    default:
        QZ_LOG(kLog, QZ_LOG_ERROR, "not support!");
        return -1;
    }
    if (s->pu8Batch != nullptr && s->u32BatchCnt > 0) {
        if (flush_batch(s) != 0) return -1;
    }
    s->u32BatchCnt = 0;
    return rc;
}

int qz_rtp_parse_adts(const QZ_U8* p, QZ_U32 len, qz_adts_info_t* info) {
    static const QZ_U32 kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    if (p == nullptr || info == nullptr || len < 7) return -1;
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return -1;
    QZ_U32 hdr = (p[1] & 0x01) ? 7 : 9;
    QZ_U32 profile = (p[2] >> 6) & 0x3;
    QZ_U32 idx = (p[2] >> 2) & 0xF;
    QZ_U32 ch = ((p[2] & 0x1) << 2) | (p[3] >> 6);
    QZ_U32 flen = ((p[3] & 0x3) << 11) | (p[4] << 3) | (p[5] >> 5);
    if (idx >= 13 || flen < hdr || len < hdr) return -1;
    info->u32HeaderLen = hdr;
    info->u32FrameLen = flen;
    info->u32SampleRate = kRates[idx];
    info->u32Channels = ch;
    info->u16Config = static_cast<QZ_U16>(((profile + 1) << 11) | (idx << 7) | (ch << 3));
    return 0;
}

bool qz_rtp_is_keyframe(qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame, QZ_U32 u32Len) {
    if (pu8Frame == nullptr || (emType != EM_RTP_STREAM_H264 && emType != EM_RTP_STREAM_H265)) return false;
    bool key = false;
    qz_nal_for_each(pu8Frame, u32Len, [&](const QZ_U8* nal, QZ_U32, bool) {
        if (emType == EM_RTP_STREAM_H264) {
            if (qz_nal_type(false, nal[0]) == 5) key = true;
        } else {
            QZ_U8 t = qz_nal_type(true, nal[0]);
            if (t >= 16 && t <= 21) key = true;
        }
        return 0;
    });
    return key;
}
