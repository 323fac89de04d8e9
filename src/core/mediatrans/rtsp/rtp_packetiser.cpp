/*
 * Cuts encoded video and audio frames into RTP payloads and sends them to RTSP clients, over a UDP
 * socket pair or interleaved on the RTSP connection. A frame is first cut into payload headers and
 * slices, a result several viewers can share; it is then staged on a stream, which adds that
 * viewer's RTP headers; a flush finally hands the scatter lists to the kernel or to a sender
 * callback. Staging does not copy the frame's bytes, so they must outlive the flush. A stream has
 * no lock of its own; only the port pool and the cut cache have one.
 */
#include "core/mediatrans/rtsp/rtp_packetiser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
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
// Holds just the even (RTP) port of each pair taken from the pool; the odd one is implied. Guarded
// by s_poolLock.
std::set<QZ_U16> s_usedPorts;

// Port 0 lets the kernel pick one. Failure closes the socket and gives -1, which bind_pair takes
// as "try the next pair".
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

// Connecting a UDP socket fixes its peer: sends need no address, datagrams from other senders are
// not received, and a refused port comes back as ECONNREFUSED. On failure the descriptor stays
// open for the caller to release.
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

// Needed because a kernel-chosen port is known only after the bind. Gives 0 when the socket cannot
// be queried.
QZ_U16 bound_port(int fd) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// Binds the lowest free pair of the pool; when the pool has none, lets the
// kernel choose (port 0).
int bind_pair(qz_rtp_stream_t* s) {
    // Held over the whole search, so that two streams being set up at once cannot settle on the
    // same pair.
    std::lock_guard<std::mutex> g(s_poolLock);
    // Steps by 2 from an even base, so RTP gets the even port and RTCP the odd one above it. The
    // last pair tried is 40002/40003, as p + 1 must stay below 40004.
    for (QZ_U32 p = QZ_RTP_BASE_PORT; p + 1 < QZ_RTP_PORT_LIMIT; p += 2) {
        if (s_usedPorts.count(static_cast<QZ_U16>(p)) != 0) continue;
        int a = open_udp_at(static_cast<QZ_U16>(p));
        if (a < 0) continue;
        int b = open_udp_at(static_cast<QZ_U16>(p + 1));
        if (b < 0) {
            // Both ports or neither: a pair whose odd port is taken by someone else is given up
            // and the search goes on.
            close(a);
            continue;
        }
        s->hSock[0] = a;
        s->hSock[1] = b;
        s->bPoolPorts = true;
        s_usedPorts.insert(static_cast<QZ_U16>(p));
        return 0;
    }
    // These two ports need not be adjacent and are not entered in s_usedPorts; bPoolPorts = false
    // tells release_pair to leave the set alone.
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

// Can be called on a stream that is only partly set up: descriptors of -1 are skipped, and each
// one closed is set to -1. The pool entry is found through u16HostPort[0], so that field must be
// filled in before this runs.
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

QZ_U32 prefix_of(qz_rtp_transport_e t) { return t == EM_RTP_TRANSPORT_TCP ? QZ_RTP_TCP_PREFIX_LEN : 0; }

// data must point into the frame at c->pu8Data, because only its offset is kept; hdrLen may be at
// most 4, the size of au8PayHdr. Callers pass slices no longer than a packet, so the length fits
// 16 bits.
void add_pkt(qz_rtp_cut_t* c, QZ_U8 pt, bool marker, const QZ_U8* hdr, QZ_U8 hdrLen, const QZ_U8* data, QZ_U32 len) {
    qz_rtp_cut_pkt_t k;
    k.u32Off = static_cast<QZ_U32>(data - c->pu8Data);
    k.u16Len = static_cast<QZ_U16>(len);
    memset(k.au8PayHdr, 0, sizeof(k.au8PayHdr));
    if (hdrLen > 0) memcpy(k.au8PayHdr, hdr, hdrLen);
    k.u8PayHdrLen = hdrLen;
    k.u8Pt = pt;
    k.bMarker = marker;
    c->pkts.push_back(k);
}

// Single NAL unit packet when it fits, else FU-A (RFC 6184).
int _qz_rtp_h264_sendnal(qz_rtp_cut_t* c, const QZ_U8* nal, QZ_U32 len, bool lastOfFrame) {
    if (nal == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP h264] bad parameter!!!");
        return -1;
    }
    // Room for payload in one packet: 1472 - 12 = 1460 bytes over UDP, 1456 interleaved, where the
    // 4-byte prefix counts too.
    QZ_U32 room = QZ_RTP_MAX_PACKET - c->u32Prefix - QZ_RTP_HDR_LEN;
    if (len <= room) {
        add_pkt(c, 96, lastOfFrame, nullptr, 0, nal, len);
        return static_cast<int>(len);
    }
    QZ_U32 frag = room - 2;
    QZ_U8 fu[2];
    // The FU indicator keeps the NAL unit's F and NRI bits and puts type 28 in place of its own,
    // which moves to the FU header. An IDR slice starting with 0x65 gives indicator 0x7C and FU
    // headers 0x85 (first), 0x05 (middle) and 0x45 (last).
    fu[0] = static_cast<QZ_U8>((nal[0] & 0xE0) | 28);
    QZ_U8 type = nal[0] & 0x1F;
    // The NAL header byte is not sent as payload, since the receiver rebuilds it from the two FU
    // bytes. A 3000-byte unit over UDP leaves 2999 bytes, sent as 1458, 1458 and 83.
    const QZ_U8* p = nal + 1;
    QZ_U32 left = len - 1;
    bool first = true;
    while (left > 0) {
        // First and last never meet in one fragment: a unit gets here only when longer than room,
        // so at least room bytes are left and frag is 2 less than that.
        bool last = left <= frag;
        QZ_U32 n = last ? left : frag;
        fu[1] = static_cast<QZ_U8>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        add_pkt(c, 96, last && lastOfFrame, fu, 2, p, n);
        p += n;
        left -= n;
        first = false;
    }
    return static_cast<int>(len);
}

// Single NAL unit packet when it fits, else FU (RFC 7798).
int _kiv_rtp_h265_sendnal(qz_rtp_cut_t* c, const QZ_U8* nal, QZ_U32 len, bool lastOfFrame) {
    if (nal == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP h264] bad parameter!!!");
        return -1;
    }
    QZ_U32 room = QZ_RTP_MAX_PACKET - c->u32Prefix - QZ_RTP_HDR_LEN;
    if (len <= room || len < 3) {
        add_pkt(c, 96, lastOfFrame, nullptr, 0, nal, len);
        return static_cast<int>(len);
    }
    QZ_U32 frag = room - 3;
    // The FU payload header keeps the NAL unit's own F bit, layer and TID.
    QZ_U8 fu[3];
    // Type 49 marks a fragmentation unit; it sits in bits 1 to 6 of the first byte, hence the
    // shift. A unit starting with 0x26 (type 19) gives 0x62 here, and its FU headers are 0x93,
    // 0x13 and 0x53.
    fu[0] = static_cast<QZ_U8>((nal[0] & 0x81) | (49 << 1));
    fu[1] = nal[1];
    QZ_U8 type = (nal[0] >> 1) & 0x3F;
    // Both NAL header bytes are left out of the payload, as the three FU bytes carry what they
    // held.
    const QZ_U8* p = nal + 2;
    QZ_U32 left = len - 2;
    bool first = true;
    while (left > 0) {
        bool last = left <= frag;
        QZ_U32 n = last ? left : frag;
        fu[2] = static_cast<QZ_U8>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        add_pkt(c, 96, last && lastOfFrame, fu, 3, p, n);
        p += n;
        left -= n;
        first = false;
    }
    return static_cast<int>(len);
}

int cut_video(qz_rtp_cut_t* c, bool h265) {
    // A packetiser returns the unit's length on success, so anything else is turned into -1 for
    // the walker. The walker's "last" flag puts the marker bit on the final packet of the frame.
    int n = qz_nal_for_each(c->pu8Data, c->u32Len, [&](const QZ_U8* nal, QZ_U32 nlen, bool last) {
        int r = h265 ? _kiv_rtp_h265_sendnal(c, nal, nlen, last) : _qz_rtp_h264_sendnal(c, nal, nlen, last);
        return r == static_cast<int>(nlen) ? 0 : -1;
    });
    if (n < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] send nal failure!!!");
        return -1;
    }
    // No units found is still a success: the cut has no packets, and qz_rtp_stagecut logs the
    // drop.
    c->bNoStartCode = n == 0;
    return 0;
}

// One access unit, fragmented when it does not fit one packet; every
// fragment carries the whole AU's size, the marker is on the last one.
int qz_rtp_aac_senddata(qz_rtp_cut_t* c, const QZ_U8* au, QZ_U32 len) {
    if (au == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP h264] bad parameter!!!");
        return -1;
    }
    QZ_U32 room = QZ_RTP_MAX_PACKET - c->u32Prefix - QZ_RTP_HDR_LEN - 4;
    // AU header section: 0x0010 says that 16 bits of AU header follow, then come a 13-bit size and
    // a 3-bit index of 0. An AU of 300 bytes gives 00 10 09 60. The size is that of the whole AU,
    // also in fragments.
    QZ_U8 hdr[4] = {0x00, 0x10, static_cast<QZ_U8>(len >> 5), static_cast<QZ_U8>((len << 3) & 0xFF)};
    QZ_U32 off = 0;
    while (off < len) {
        QZ_U32 n = len - off > room ? room : len - off;
        add_pkt(c, 97, off + n == len, hdr, 4, au + off, n);
        off += n;
    }
    return static_cast<int>(len);
}

int cut_aac(qz_rtp_cut_t* c) {
    qz_adts_info_t adts;
    // The clock is the stream's own rate, as announced in the SDP.
    if (qz_rtp_parse_adts(c->pu8Data, c->u32Len, &adts) == 0) c->u32Rate = adts.u32SampleRate;
    QZ_U32 off = 0;
    // One buffer may hold several ADTS frames; each is sent as its own AU without the ADTS header,
    // since the receiver gets the configuration from the SDP. Two frames of 207 and 307 bytes with
    // 7-byte headers give AUs of 200 and 300 and offsets 0, 207 and 514.
    while (off < c->u32Len) {
        const QZ_U8* p = c->pu8Data + off;
        QZ_U32 left = c->u32Len - off;
        // Without an ADTS header the rest of the buffer is taken as one raw AU.
        QZ_U32 hdr = 0, au = left;
        if (qz_rtp_parse_adts(p, left, &adts) == 0) {
            hdr = adts.u32HeaderLen;
            // A frame length reaching past the buffer is cut down to what is there. The
            // subtraction cannot go below zero, because the parser refuses a frame length or a
            // buffer shorter than the header.
            au = (adts.u32FrameLen <= left ? adts.u32FrameLen : left) - hdr;
        }
        if (au > 0 && qz_rtp_aac_senddata(c, p + hdr, au) != static_cast<int>(au)) return -1;
        off += hdr + au;
    }
    return 0;
}

// G.711 has no payload header, so the samples are just sliced: 3000 bytes over UDP become 1460,
// 1460 and 80, with the marker on the last.
int _kiv_rtp_g7xx_senddata(qz_rtp_cut_t* c, QZ_U8 pt) {
    QZ_U32 room = QZ_RTP_MAX_PACKET - c->u32Prefix - QZ_RTP_HDR_LEN;
    QZ_U32 off = 0;
    while (off < c->u32Len) {
        QZ_U32 n = c->u32Len - off > room ? room : c->u32Len - off;
        add_pkt(c, pt, off + n == c->u32Len, nullptr, 0, c->pu8Data + off, n);
        off += n;
    }
    return 0;
}

QZ_U32 advance_ts(qz_rtp_stream_t* s, QZ_U64 pts, QZ_U64 rate) {
    // Adds the microseconds since the previous frame, converted to clock ticks, to the previous
    // stamp: 40000 us at 90000 Hz adds 3600. A stored time of 0 counts as "no frame yet"; that
    // case and a time going backwards both give stamp 0.
    if (s->u64LastSndTs != 0 && pts >= s->u64LastSndTs) {
        return static_cast<QZ_U32>(s->u32LastSndPts + (pts - s->u64LastSndTs) * rate / 1000000);
    }
    return 0;
}

// The stream's RTP time stamp of a frame: absolute for H.264 and AAC,
// relative to the stream's first frame for H.265 and G.711.
QZ_U32 frame_ts(qz_rtp_stream_t* s, const qz_rtp_cut_t* c) {
    // 9/100 is 90000/1000000 reduced, so 40000 us becomes 3600. The casts keep the low 32 bits,
    // and the stamp wraps as RTP expects.
    switch (c->emType) {
    case EM_RTP_STREAM_H264: return static_cast<QZ_U32>(c->u64Pts * 9 / 100);
    case EM_RTP_STREAM_AAC: return static_cast<QZ_U32>(c->u64Pts * c->u32Rate / 1000000);
    default: return advance_ts(s, c->u64Pts, c->u32Rate);
    }
}

// Writes the fixed 12-byte RTP header in network byte order: version 2, no padding, extension or
// CSRC list. The stream counts packets in 32 bits, but only the low 16 go out, so the number wraps
// after 65535.
void put_header(QZ_U8* p, const qz_rtp_stream_t* s, const qz_rtp_cut_pkt_t& k, QZ_U32 seq, QZ_U32 ts) {
    p[0] = 0x80;
    p[1] = static_cast<QZ_U8>((k.bMarker ? 0x80 : 0) | (k.u8Pt & 0x7f));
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
}

// Length of staged datagram i (header part and payload).
QZ_U32 staged_len(const qz_rtp_stream_t* s, QZ_U32 i) {
    return static_cast<QZ_U32>(s->iov[2 * i].iov_len + s->iov[2 * i + 1].iov_len);
}

// Segments one UDP_SEGMENT send may carry: equal sizes, the last may be
// shorter; the kernel's limits are 64 segments and 64 KiB.
QZ_U32 gso_run(const qz_rtp_stream_t* s, QZ_U32 first) {
    QZ_U32 total = static_cast<QZ_U32>(s->iov.size() / 2);
    QZ_U32 size = staged_len(s, first);
    QZ_U32 n = 1, bytes = size;
    // Example: lengths 1472, 1472, 1472, 97 form one run of 4. With full packets the byte limit
    // comes first: 44 of them make 64768 bytes, and a 45th would pass 65000.
    while (first + n < total && n < 64) {
        QZ_U32 next = staged_len(s, first + n);
        if (next > size || bytes + next > 65000) break;
        ++n;
        bytes += next;
        // A shorter segment may only end a run, because the kernel cuts the gathered bytes at a
        // fixed step.
        if (next < size) break;
    }
    return n;
}

// Groups the staged datagrams into messages (several datagrams per message
// where segmentation offload applies) from packet `from` on; returns the
// packet index where each message starts in starts.
QZ_U32 build_udp_msgs(qz_rtp_stream_t* s, QZ_U32 from, std::vector<QZ_U32>* starts, std::vector<char>* ctrl) {
    QZ_U32 total = static_cast<QZ_U32>(s->iov.size() / 2);
    s->msgs.clear();
    starts->clear();
    // Sized up front for the worst case of one message per packet, so it does not grow in the loop
    // and the msg_control pointers into it stay valid. The messages also point into s->iov, which
    // must not change until they are sent.
    ctrl->assign(static_cast<size_t>(total) * CMSG_SPACE(sizeof(QZ_U16)), 0);
    for (QZ_U32 i = from; i < total;) {
        QZ_U32 n = s->bGsoOff ? 1 : gso_run(s, i);
        mmsghdr m;
        memset(&m, 0, sizeof(m));
        m.msg_hdr.msg_iov = &s->iov[2 * i];
        m.msg_hdr.msg_iovlen = 2 * n;
        // A message with a single datagram carries no control data; send_udp uses this to tell
        // whether a failed send had asked for segmentation.
        if (n > 1) {
            char* cb = ctrl->data() + starts->size() * CMSG_SPACE(sizeof(QZ_U16));
            m.msg_hdr.msg_control = cb;
            m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(QZ_U16));
            cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(QZ_U16));
            // The segment size is the first datagram's length, header included, so the kernel's
            // cuts fall exactly between the staged packets.
            QZ_U16 seg = static_cast<QZ_U16>(staged_len(s, i));
            memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
        }
        s->msgs.push_back(m);
        starts->push_back(i);
        i += n;
    }
    return static_cast<QZ_U32>(s->msgs.size());
}

// The staged datagrams in as few calls as the kernel takes. A refused port
// (client gone or not yet open) is not a send failure: the RTSP time-out
// ends such a session. A full socket is waited for (20 ms at a time, 2 s at
// most) by this viewer's thread alone.
int send_udp(qz_rtp_stream_t* s) {
    thread_local std::vector<QZ_U32> starts;
    thread_local std::vector<char> ctrl;
    QZ_U32 count = build_udp_msgs(s, 0, &starts, &ctrl);
    QZ_U32 done = 0;
    int tries = 0;
    while (done < count) {
        QZ_U32 n = count - done < QZ_RTP_BATCH ? count - done : QZ_RTP_BATCH;
        // May take fewer messages than offered. done counts messages, not packets, and the loop
        // resumes at the first one not taken.
        int r = sendmmsg(s->hSock[0], &s->msgs[done], n, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<QZ_U32>(r);
            continue;
        }
        // What is left of the staged packets is given up, and the call still reports success.
        if (r < 0 && errno == ECONNREFUSED) break;
        // tries is not reset when a send gets through, so the limit holds for the whole call: at
        // most 99 waits of up to 20 ms.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && ++tries < 100) {
            pollfd p{s->hSock[0], POLLOUT, 0};
            poll(&p, 1, 20);
            continue;
        }
        if (r < 0 && !s->bGsoOff && s->msgs[done].msg_hdr.msg_control != nullptr &&
            (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            // No segmentation offload on this path: one datagram per
            // message from here on.
            QZ_LOG(kLog, QZ_LOG_WARN, "[RTP Stream] udp segmentation offload refused (errno %d), not used", errno);
            s->bGsoOff = true;
            // Rebuilds from the first packet of the refused message, so nothing already sent is
            // repeated. If messages start at packets 0, 44 and 88 and the second is refused, the
            // new list begins at packet 44, which is why done goes back to 0.
            count = build_udp_msgs(s, starts[done], &starts, &ctrl);
            done = 0;
            continue;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] send data err!!!");
        return -1;
    }
    return 0;
}

// Interleaved packets of one or more streams of the same connection, in one
// gathered write when the connection's owner takes one.
int send_tcp(qz_rtp_stream_t* s, struct iovec* iov, int cnt) {
    int r;
    if (s->pfnTcpSendv != nullptr) {
        r = s->pfnTcpSendv(s->pTcpSendCtx, iov, cnt);
    } else if (s->pfnTcpSend != nullptr) {
        // A sender of whole packets: each packet gathered into the message
        // buffer.
        r = 0;
        // Entries come in pairs, header then payload. Anything but a full write turns r into -1,
        // which ends the loop, so no later packet follows a broken one onto the connection.
        for (int i = 0; i + 1 < cnt && r >= 0; i += 2) {
            QZ_U32 a = static_cast<QZ_U32>(iov[i].iov_len), b = static_cast<QZ_U32>(iov[i + 1].iov_len);
            memcpy(s->pu8MsgBuf, iov[i].iov_base, a);
            memcpy(s->pu8MsgBuf + a, iov[i + 1].iov_base, b);
            r = s->pfnTcpSend(s->pTcpSendCtx, s->pu8MsgBuf, a + b) == static_cast<int>(a + b) ? r + static_cast<int>(a + b) : -1;
        }
    } else {
        r = qz_tcp_noblock_writev(s->hTcpSock, iov, cnt);
    }
    if (r < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] send data err!!!");
        return -1;
    }
    return 0;
}

// The staged headers live in hdrs, which grows while frames are staged:
// their addresses are filled in just before the send.
void point_headers(qz_rtp_stream_t* s) {
    for (size_t i = 0; i < s->iov.size() / 2; ++i) s->iov[2 * i].iov_base = &s->hdrs[i * QZ_RTP_MAX_HDRS];
}

// The three are cleared together, because the packet indexes in staged refer to iov and hdrs.
void unstage(qz_rtp_stream_t* s) {
    s->iov.clear();
    s->hdrs.clear();
    s->staged.clear();
}

// Stamps the frames staged on any stream, in the order they were staged.
std::atomic<QZ_U64> g_stageSeq{0};

// Besides the socket, the callbacks and their context must match, since the joined write goes
// through the first stream's sender.
bool same_connection(const qz_rtp_stream_t* a, const qz_rtp_stream_t* b) {
    return a->emTransport == EM_RTP_TRANSPORT_TCP && b->emTransport == EM_RTP_TRANSPORT_TCP &&
           a->pfnTcpSendv == b->pfnTcpSendv && a->pfnTcpSend == b->pfnTcpSend && a->pTcpSendCtx == b->pTcpSendCtx &&
           a->hTcpSock == b->hTcpSock;
}

}  // namespace

int qz_rtp_cut(qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame, QZ_U32 u32Len, QZ_U32 u32SampleRate,
               QZ_U64 u64Pts, qz_rtp_transport_e emTransport, qz_rtp_cut_t* pCut) {
    if (pCut == nullptr || pu8Frame == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    qz_rtp_cut_t* c = pCut;
    c->emType = emType;
    c->u32Prefix = prefix_of(emTransport);
    c->u32Rate = u32SampleRate;
    c->u64Pts = u64Pts;
    // Only borrowed. It may point into c->own, as it does for cached cuts, so own must not be
    // reset here.
    c->pu8Data = pu8Frame;
    c->u32Len = u32Len;
    c->bNoStartCode = false;
    c->pkts.clear();
    switch (emType) {
    // Video runs on a 90 kHz clock whatever rate the caller passes; G.711 keeps the caller's, and
    // AAC does so unless an ADTS header names another.
    case EM_RTP_STREAM_H264: c->u32Rate = 90000; return cut_video(c, false);
    case EM_RTP_STREAM_H265: c->u32Rate = 90000; return cut_video(c, true);
    case EM_RTP_STREAM_AAC: return cut_aac(c);
    case EM_RTP_STREAM_G711A: return _kiv_rtp_g7xx_senddata(c, 8);
    case EM_RTP_STREAM_G711U: return _kiv_rtp_g7xx_senddata(c, 0);
    default:
        QZ_LOG(kLog, QZ_LOG_ERROR, "not support!");
        return -1;
    }
}

int qz_rtp_stagecut(QZ_HANDLE hStream, const qz_rtp_cut_t* pCut) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    // A cut made for the other transport is refused: its fragments were sized for a different
    // prefix.
    if (s == nullptr || pCut == nullptr || pCut->u32Prefix != prefix_of(s->emTransport)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    const qz_rtp_cut_t* c = pCut;
    // Must come before u64LastSndTs is updated below, as the relative stamps are worked out from
    // the previous frame's time and stamp. The packets of a frame share this one value.
    s->u32LastSndPts = frame_ts(s, c);
    if (c->bNoStartCode) QZ_LOG(kLog, QZ_LOG_WARN, "frame without start code dropped, len:%u", c->u32Len);
    size_t base = s->iov.size() / 2, n = c->pkts.size();
    // Each packet gets a fixed slot of 20 header bytes (4 + 12 + 4), so slot i can be found
    // without knowing the lengths before it; iov_len says how much of it is used.
    s->hdrs.resize((base + n) * QZ_RTP_MAX_HDRS);
    s->iov.resize(2 * (base + n));
    QZ_U32 pre = c->u32Prefix;
    for (size_t i = 0; i < n; ++i) {
        const qz_rtp_cut_pkt_t& k = c->pkts[i];
        QZ_U8* h = &s->hdrs[(base + i) * QZ_RTP_MAX_HDRS];
        if (pre > 0) {
            // The interleaved length leaves out the 4-byte prefix itself. A full H.264 fragment
            // has 12 + 2 + 1454 = 1468 bytes, written as 05 BC.
            QZ_U32 rtpLen = QZ_RTP_HDR_LEN + k.u8PayHdrLen + k.u16Len;
            h[0] = '$';
            h[1] = static_cast<QZ_U8>(s->u32Interleaved[0]);
            h[2] = static_cast<QZ_U8>(rtpLen >> 8);
            h[3] = static_cast<QZ_U8>(rtpLen);
        }
        put_header(h + pre, s, k, ++s->u32SeqNo, s->u32LastSndPts);
        if (k.u8PayHdrLen > 0) memcpy(h + pre + QZ_RTP_HDR_LEN, k.au8PayHdr, k.u8PayHdrLen);
        // The header's address stays null because a later resize of hdrs could move it;
        // point_headers sets it at flush time.
        s->iov[2 * (base + i)] = {nullptr, pre + QZ_RTP_HDR_LEN + k.u8PayHdrLen};
        s->iov[2 * (base + i) + 1] = {const_cast<QZ_U8*>(c->pu8Data + k.u32Off), k.u16Len};
    }
    // The second value is the index just past this frame's last packet; a frame without packets
    // repeats the previous end. Relaxed order is enough, as only the counter's own sequence
    // matters.
    s->staged.push_back({g_stageSeq.fetch_add(1, std::memory_order_relaxed), base + n});
    s->u64LastSndTs = c->u64Pts;
    return static_cast<int>(c->u32Len);
}

int qz_rtp_flush(QZ_HANDLE* phStreams, int nCount) {
    if (phStreams == nullptr || nCount < 0) return -1;
    int rc = 0;
    for (int i = 0; i < nCount; ++i) {
        auto* s = static_cast<qz_rtp_stream_t*>(phStreams[i]);
        if (s == nullptr) continue;
        // Also reached by a stream that was already sent as part of an earlier stream's write.
        if (s->iov.empty()) {
            unstage(s);  // frames without packets
            continue;
        }
        point_headers(s);
        if (s->emTransport == EM_RTP_TRANSPORT_UDP) {
            if (send_udp(s) != 0) rc = -1;
            unstage(s);
            continue;
        }
        // Every later stream on the same connection joins this write.
        thread_local std::vector<qz_rtp_stream_t*> joined;
        joined.assign(1, s);
        for (int j = i + 1; j < nCount; ++j) {
            auto* o = static_cast<qz_rtp_stream_t*>(phStreams[j]);
            if (o == nullptr || o->iov.empty() || !same_connection(s, o)) continue;
            point_headers(o);
            joined.push_back(o);
        }
        // The frames of all of them in the order they were staged: a viewer
        // sees them on the connection as the source delivered them (the
        // picture that starts a session before the sound taken with it).
        thread_local std::vector<struct iovec> all;
        thread_local std::vector<size_t> next;  // next frame of each joined stream
        all.clear();
        next.assign(joined.size(), 0);
        for (;;) {
            size_t pick = joined.size();
            for (size_t k = 0; k < joined.size(); ++k) {
                if (next[k] == joined[k]->staged.size()) continue;
                // Merges by stage number: among the streams with frames left, the one whose next
                // frame was staged first goes next. Video frames numbered 1 and 4 and audio frames
                // 2 and 3 leave as 1, 2, 3, 4.
                if (pick == joined.size() || joined[k]->staged[next[k]].first < joined[pick]->staged[next[pick]].first)
                    pick = k;
            }
            if (pick == joined.size()) break;
            const qz_rtp_stream_t* o = joined[pick];
            // A frame starts where the previous one of its stream ended. With ends 3 and 5, the
            // second frame is packets 3 and 4, so entries 6 to 9 of iov.
            const size_t from = next[pick] == 0 ? 0 : o->staged[next[pick] - 1].second;
            const size_t to = o->staged[next[pick]].second;
            all.insert(all.end(), o->iov.begin() + static_cast<std::ptrdiff_t>(2 * from),
                       o->iov.begin() + static_cast<std::ptrdiff_t>(2 * to));
            ++next[pick];
        }
        if (send_tcp(s, all.data(), static_cast<int>(all.size())) != 0) rc = -1;
        // Done after a failed write too, so its packets are dropped rather than sent again.
        // Emptying the joined streams also keeps the outer loop from sending them twice.
        for (qz_rtp_stream_t* o : joined) unstage(o);
    }
    return rc;
}

// Also sends whatever was waiting on the stream before. After a failed flush the sequence numbers
// used are not taken back.
int qz_rtp_sendcut(QZ_HANDLE hStream, const qz_rtp_cut_t* pCut) {
    int n = qz_rtp_stagecut(hStream, pCut);
    if (n < 0) return -1;
    return qz_rtp_flush(&hStream, 1) == 0 ? n : -1;
}

int qz_rtp_cut_shared(qz_rtp_cutcache_t* pCache, QZ_HANDLE hStream, qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame,
                      QZ_U32 u32Len, QZ_U32 u32SampleRate, QZ_U64 u64Pts, std::shared_ptr<const qz_rtp_cut_t>* pCut) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    if (pCut == nullptr) return -1;
    pCut->reset();
    // A result of 1 also covers bad arguments; qz_rtp_senddata_shared then calls qz_rtp_senddata,
    // which reports them.
    if (pCache == nullptr || u32Len > QZ_RTP_CUTCACHE_MAX_FRAME || s == nullptr || pu8Frame == nullptr || u32Len == 0) {
        return 1;
    }
    QZ_U32 pre = prefix_of(s->emTransport);
    std::shared_ptr<const qz_rtp_cut_t> found;
    {
        std::lock_guard<std::mutex> g(pCache->hMtx);
        for (const auto& e : pCache->entries) {
            // The rate is compared for G.711 alone, because for other types the cut may hold a
            // rate different from the caller's: an H.264 cut stores 90000 whatever was passed.
            if (e && e->emType == emType && e->u32Prefix == pre && e->u64Pts == u64Pts && e->u32Len == u32Len &&
                (emType != EM_RTP_STREAM_G711A && emType != EM_RTP_STREAM_G711U ? true : e->u32Rate == u32SampleRate)) {
                found = e;
                break;
            }
        }
    }
    // The bytes decide: two sources may share a time stamp. The cut is
    // immutable once in the cache, so it is compared without the lock.
    if (found && memcmp(found->pu8Data, pu8Frame, u32Len) != 0) found.reset();
    // Copying and cutting run without the lock, so other viewers are not held up. Two threads that
    // miss at the same moment each cut the frame and each add an entry.
    if (!found) {
        auto c = std::make_shared<qz_rtp_cut_t>();
        c->own.assign(pu8Frame, pu8Frame + u32Len);
        if (qz_rtp_cut(emType, c->own.data(), u32Len, u32SampleRate, u64Pts, s->emTransport, c.get()) != 0) return -1;
        std::lock_guard<std::mutex> g(pCache->hMtx);
        // Replaces the entries in turn, the oldest first. A viewer still sending a replaced cut
        // keeps it alive through its shared_ptr.
        pCache->entries[pCache->u32Next++ % QZ_RTP_CUTCACHE_ENTRIES] = c;
        found = c;
    }
    *pCut = std::move(found);
    return 0;
}

int qz_rtp_senddata_shared(qz_rtp_cutcache_t* pCache, QZ_HANDLE hStream, qz_rtp_stream_type_e emType,
                           const QZ_U8* pu8Frame, QZ_U32 u32Len, QZ_U32 u32SampleRate, QZ_U64 u64Pts) {
    // This reference keeps the frame's bytes alive until qz_rtp_sendcut has flushed, even if the
    // cache drops the entry meanwhile.
    std::shared_ptr<const qz_rtp_cut_t> cut;
    int rc = qz_rtp_cut_shared(pCache, hStream, emType, pu8Frame, u32Len, u32SampleRate, u64Pts, &cut);
    if (rc < 0) return -1;
    if (rc > 0) return qz_rtp_senddata(hStream, emType, pu8Frame, u32Len, u32SampleRate, u64Pts);
    return qz_rtp_sendcut(hStream, cut.get());
}

int qz_rtp_newavstream(const char* szDstIp, const QZ_U32 au32DstPort[2], qz_rtp_transport_e emTransport, int hTcpSock,
                       const QZ_U32 au32Interleaved[2], QZ_HANDLE* phStream) {
    if (phStream == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    // The empty parentheses zero the plain fields, which the failure path relies on: pu8MsgBuf is
    // null for delete[] and bPoolPorts is false.
    auto* s = new (std::nothrow) qz_rtp_stream_t();
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] malloc failure!!!");
        return -1;
    }
    s->hTcpSock = -1;
    // Set before anything can fail, as release_pair closes any descriptor from 0 up.
    s->hSock[0] = s->hSock[1] = -1;
    s->emTransport = emTransport;
    s->u32SSRC = static_cast<QZ_U32>(random());
    bool ok = true;
    if (emTransport == EM_RTP_TRANSPORT_TCP) {
        // Borrowed from the RTSP connection: freeing the stream does not close it.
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
                // Read back before the connects, since a failed connect leads to release_pair,
                // which needs the port to clear the pool entry.
                s->u16HostPort[0] = bound_port(s->hSock[0]);
                s->u16HostPort[1] = bound_port(s->hSock[1]);
                if (connect_to(s->hSock[0], szDstIp, au32DstPort[0]) != 0 ||
                    connect_to(s->hSock[1], szDstIp, au32DstPort[1]) != 0) {
                    ok = false;
                }
                // send_udp counts on a full socket giving EAGAIN, so that its own bounded wait
                // applies.
                qz_set_socknoblock(s->hSock[0], 1);
                qz_set_socknoblock(s->hSock[1], 1);
            }
        }
    } else {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad transport type !!!");
        ok = false;
    }
    if (ok) {
        // Gathers one interleaved packet for pfnTcpSend; 2048 bytes hold the largest packet of
        // 1472.
        s->pu8MsgBuf = new (std::nothrow) QZ_U8[2048];
        if (s->pu8MsgBuf == nullptr) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] malloc failure!!!");
            ok = false;
        }
    }
    if (!ok) {
        release_pair(s);
        delete[] s->pu8MsgBuf;
        delete s;
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] new av stream failure!!!");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTP Stream] new av stream successed %p!!!", static_cast<void*>(s));
    *phStream = s;
    return 0;
}

// Packets staged but not flushed are lost. No other thread may still be using the handle, and it
// must not be passed to any call afterwards.
int qz_rtp_freeavstream(QZ_HANDLE hStream) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!");
        return -1;
    }
    release_pair(s);
    delete[] s->pu8MsgBuf;
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTP Stream] free rtp stream successed %p!!", hStream);
    delete s;
    return 0;
}

// Both ports are 0 for an interleaved stream, which binds no sockets of its own.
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

// Takes no context of its own: the callback gets the one given to qz_rtp_set_tcp_sender, so that
// call is needed too when a context is wanted. When both callbacks are set, send_tcp uses this
// one.
int qz_rtp_set_tcp_senderv(QZ_HANDLE hStream, int (*pfnSendv)(void* pCtx, struct iovec* pIov, int nIovCnt)) {
    auto* s = static_cast<qz_rtp_stream_t*>(hStream);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTP Stream] bad parameter!!!");
        return -1;
    }
    s->pfnTcpSendv = pfnSendv;
    return 0;
}

// The contents are thrown away; at most 16 datagrams per socket are read, so 32 per call. A
// receive error ends the loop for that socket only.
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
    // Reuses the stream's own cut, so its packet list keeps its memory from frame to frame.
    if (qz_rtp_cut(emType, pu8Frame, u32Len, u32SampleRate, u64Pts, s->emTransport, &s->cut) != 0) return -1;
    int rc = qz_rtp_sendcut(s, &s->cut);
    // The caller's buffer may go away after the return, so no pointer to it is kept.
    s->cut.pu8Data = nullptr;
    return rc;
}

int qz_rtp_parse_adts(const QZ_U8* p, QZ_U32 len, qz_adts_info_t* info) {
    static const QZ_U32 kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    if (p == nullptr || info == nullptr || len < 7) return -1;
    // Checks the 12 sync bits and that the layer is 0. The mask skips the MPEG version bit and the
    // CRC flag, so a second byte of F0, F1, F8 or F9 passes.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return -1;
    QZ_U32 hdr = (p[1] & 0x01) ? 7 : 9;
    QZ_U32 profile = (p[2] >> 6) & 0x3;
    QZ_U32 idx = (p[2] >> 2) & 0xF;
    QZ_U32 ch = ((p[2] & 0x1) << 2) | (p[3] >> 6);
    // A 13-bit length spread over three bytes: 80 19 E0 in p[3] to p[5] gives 0 + 200 + 7 = 207.
    QZ_U32 flen = ((p[3] & 0x3) << 11) | (p[4] << 3) | (p[5] >> 5);
    // Indexes from 13 up have no entry in kRates. The test of len against hdr matters for the
    // 9-byte header, as only 7 bytes were assured above. A frame longer than the buffer is
    // accepted; cut_aac limits it.
    if (idx >= 13 || flen < hdr || len < hdr) return -1;
    info->u32HeaderLen = hdr;
    info->u32FrameLen = flen;
    info->u32SampleRate = kRates[idx];
    info->u32Channels = ch;
    // Packs object type (profile + 1), rate index and channels: AAC LC at 44100 Hz in stereo is (2
    // << 11) | (4 << 7) | (2 << 3) = 0x1210.
    info->u16Config = static_cast<QZ_U16>(((profile + 1) << 11) | (idx << 7) | (ch << 3));
    return 0;
}

bool qz_rtp_is_keyframe(qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame, QZ_U32 u32Len) {
    if (pu8Frame == nullptr || (emType != EM_RTP_STREAM_H264 && emType != EM_RTP_STREAM_H265)) return false;
    bool key = false;
    qz_nal_for_each(pu8Frame, u32Len, [&](const QZ_U8* nal, QZ_U32, bool) {
        if (emType == EM_RTP_STREAM_H264) {
            // Type 5 is a slice of an IDR picture; parameter sets alone do not make a key frame.
            if (qz_nal_type(false, nal[0]) == 5) key = true;
        } else {
            QZ_U8 t = qz_nal_type(true, nal[0]);
            // 16 to 21 are the BLA, IDR and CRA types, the pictures where decoding can start.
            if (t >= 16 && t <= 21) key = true;
        }
        return 0;
    });
    return key;
}
