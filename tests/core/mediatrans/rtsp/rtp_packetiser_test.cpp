/*
 * Sends H.264, H.265 and AAC frames through the packetiser over real loopback sockets and socket
 * pairs, then takes the received bytes apart to check sizes, headers, time stamps and numbering.
 * Small builders make frames with known contents, and the expected packet sizes follow from a
 * limit of 1472 bytes, which over TCP includes the 4-byte interleaving prefix. The later tests
 * cover port reuse, one cut shared by several viewers, and staged frames sent by one flush. A
 * stream is created first, used, and freed before its socket is closed.
 */
#include "core/mediatrans/rtsp/rtp_packetiser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using Packet = std::vector<QZ_U8>;

struct Rtp {
    bool marker;
    int pt;
    QZ_U16 seq;
    QZ_U32 ts;
    std::vector<QZ_U8> payload;
};

// Expects the fixed 12-byte RTP header with no extension or contributing sources, and a packet at
// least that long; what follows is taken as payload.
Rtp parse(const Packet& p) {
    Rtp r;
    r.marker = p[1] & 0x80;
    r.pt = p[1] & 0x7f;
    r.seq = static_cast<QZ_U16>((p[2] << 8) | p[3]);
    // The top byte is widened before the shift, because an int shifted by 24 could run into its
    // sign bit.
    r.ts = (QZ_U32(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    r.payload.assign(p.begin() + 12, p.end());
    return r;
}

// A UDP client on loopback and the stream that sends to it.
struct UdpPeer {
    // Binding to port 0 lets the system choose a free port, and getsockname then tells which one.
    // The RTCP port is given as the next number, though nothing is bound to it here.
    UdpPeer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        QZ_U32 ports[2] = {ntohs(sa.sin_port), ntohs(sa.sin_port) + 1u};
        EXPECT_EQ(qz_rtp_newavstream("127.0.0.1", ports, EM_RTP_TRANSPORT_UDP, -1, nullptr, &stream), 0);
    }
    ~UdpPeer() {
        qz_rtp_freeavstream(stream);
        close(fd);
    }
    // The end of a burst is recognised by 100 ms of silence, so each call costs at least that
    // long. This also makes it usable to prove that nothing was sent.
    std::vector<Packet> recv_all() {
        std::vector<Packet> out;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) break;
            // Larger than the 1472-byte limit, so an oversized packet would show its real size up
            // to 2048 instead of being cut to the expected one.
            Packet b(2048);
            ssize_t n = recv(fd, b.data(), b.size(), 0);
            if (n <= 0) break;
            b.resize(static_cast<size_t>(n));
            out.push_back(b);
        }
        return out;
    }
    int fd;
    QZ_HANDLE stream = nullptr;
};

// The length must be at least 1, since the header byte is written at index 0. The filler 0xAB
// cannot form a start code.
std::vector<QZ_U8> nal(size_t len, QZ_U8 header) {
    std::vector<QZ_U8> v(len, 0xAB);
    v[0] = header;
    return v;
}

std::vector<QZ_U8> annexb(std::initializer_list<std::vector<QZ_U8>> nals) {
    std::vector<QZ_U8> f;
    for (const auto& n : nals) {
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), n.begin(), n.end());
    }
    return f;
}

TEST(RtpPacketiser, H264SingleVersusFuaBoundary) {
    // A unit of 1460 bytes plus the 12-byte header just fits 1472. At 1461 it is fragmented: the
    // header byte is dropped, and the 1460 left are sent as 1458 and 2, each behind two FU bytes.
    // For 3000 bytes, 2999 split into 1458, 1458 and 83.
    struct { size_t len; std::vector<size_t> sizes; } rows[] = {
        {1460, {1472}},
        {1461, {1472, 12 + 2 + 2}},
        {3000, {12 + 2 + 1458, 12 + 2 + 1458, 12 + 2 + 83}},
    };
    for (const auto& r : rows) {
        // A new stream for each row, so the numbering starts again at 1 as checked below.
        UdpPeer peer;
        auto f = annexb({nal(r.len, 0x65)});
        ASSERT_EQ(qz_rtp_senddata(peer.stream, EM_RTP_STREAM_H264, f.data(), f.size(), 48000, 1000000), (int)f.size());
        auto pk = peer.recv_all();
        ASSERT_EQ(pk.size(), r.sizes.size()) << r.len;
        for (size_t i = 0; i < pk.size(); ++i) {
            EXPECT_EQ(pk[i].size(), r.sizes[i]);
            Rtp p = parse(pk[i]);
            EXPECT_EQ(p.pt, 96);
            EXPECT_EQ(p.seq, i + 1);
            // One second in microseconds becomes 90000 ticks of the 90 kHz video clock.
            EXPECT_EQ(p.ts, 90000u);
            EXPECT_EQ(p.marker, i + 1 == pk.size());
            if (pk.size() > 1) {
                // The indicator keeps the top three bits of the original header and puts in type
                // 28: 0x65 gives 0x7C. The next byte carries the start flag, the end flag and the
                // original type 5, from which a receiver rebuilds the dropped header.
                EXPECT_EQ(p.payload[0], (0x65 & 0xE0) | 28);
                EXPECT_EQ(p.payload[1] & 0x80, i == 0 ? 0x80 : 0);
                EXPECT_EQ(p.payload[1] & 0x40, i + 1 == pk.size() ? 0x40 : 0);
                EXPECT_EQ(p.payload[1] & 0x1F, 5);
            }
        }
    }
}

TEST(RtpPacketiser, H264EveryNalOwnPacketMarkerOnLast) {
    UdpPeer peer;
    auto f = annexb({nal(20, 0x67), nal(5, 0x68), nal(2000, 0x65)});
    ASSERT_EQ(qz_rtp_senddata(peer.stream, EM_RTP_STREAM_H264, f.data(), f.size(), 48000, 40000), (int)f.size());
    auto pk = peer.recv_all();
    // One packet for each of the two small units and two for the 2000-byte slice: without its
    // header byte, 1999 bytes split into 1458 and 541.
    ASSERT_EQ(pk.size(), 4u);
    EXPECT_EQ(parse(pk[0]).payload, nal(20, 0x67));
    EXPECT_EQ(parse(pk[1]).payload, nal(5, 0x68));
    EXPECT_FALSE(parse(pk[0]).marker);
    EXPECT_FALSE(parse(pk[1]).marker);
    EXPECT_FALSE(parse(pk[2]).marker);
    EXPECT_TRUE(parse(pk[3]).marker);
    for (const auto& p : pk) EXPECT_EQ(parse(p).ts, 3600u);
    // A frame without a start code sends nothing and is not a failure.
    std::vector<QZ_U8> junk(50, 0xAB);
    // The full length comes back although no packet leaves, so the return value alone does not
    // show that something was sent.
    EXPECT_EQ(qz_rtp_senddata(peer.stream, EM_RTP_STREAM_H264, junk.data(), junk.size(), 48000, 80000), 50);
    EXPECT_TRUE(peer.recv_all().empty());
}

TEST(RtpPacketiser, H265TimestampsAndFu) {
    UdpPeer peer;
    auto f = annexb({nal(10, 0x40), nal(3000, 0x26)});
    // Index 19: start code, the 10-byte first unit, the second start code and one header byte. The
    // value has to survive into the second byte of the fragments.
    f[4 + 10 + 4 + 1] = 0x01;  // second header byte of the slice: TID 1
    ASSERT_EQ(qz_rtp_senddata(peer.stream, EM_RTP_STREAM_H265, f.data(), f.size(), 48000, 1000000), (int)f.size());
    ASSERT_EQ(qz_rtp_senddata(peer.stream, EM_RTP_STREAM_H265, f.data(), f.size(), 48000, 1016667), (int)f.size());
    auto pk = peer.recv_all();
    // Two frames of one small unit and three fragments. An H.265 fragment has three bytes of its
    // own, so the 2998 bytes after the two-byte header split into 1457, 1457 and 84.
    ASSERT_EQ(pk.size(), 2u * (1 + 3));
    // Unlike H.264 above, the stamp counts from the first frame: a time of 1000000 gives 0, and
    // 16667 microseconds later gives 1500.
    EXPECT_EQ(parse(pk[0]).ts, 0u);
    EXPECT_EQ(parse(pk[4]).ts, 1500u);
    Rtp fu = parse(pk[1]);
    // Type 49 sits above the lowest bit: 49 * 2 = 0x62. The original type 19, which is 0x26
    // shifted right by one, moves to the third byte beside the start and end flags.
    EXPECT_EQ(fu.payload[0], 0x62);
    EXPECT_EQ(fu.payload[1], 0x01);
    EXPECT_EQ(fu.payload[2], 0x80 | 19);
    EXPECT_EQ(pk[1].size(), 1472u);
    EXPECT_EQ(parse(pk[3]).payload[2], 0x40 | 19);
    EXPECT_TRUE(parse(pk[3]).marker);
    EXPECT_FALSE(parse(pk[0]).marker);
}

// Builds an ADTS frame of the given access unit size. The 13-bit length includes the header and is
// spread over three bytes: for 100 bytes without CRC it is 107, stored as 0, 13 and 3. The channel
// count 2 also straddles bytes 2 and 3.
std::vector<QZ_U8> adts(size_t au, bool crc) {
    size_t hdr = crc ? 9 : 7;
    size_t len = hdr + au;
    std::vector<QZ_U8> f(len, 0x5A);
    f[0] = 0xFF;
    // The lowest bit set means that no CRC follows, which is why the header is 7 bytes and not 9.
    f[1] = crc ? 0xF0 : 0xF1;
    f[2] = static_cast<QZ_U8>((1 << 6) | (3 << 2) | 0);  // LC, 48000 Hz
    f[3] = static_cast<QZ_U8>((2 << 6) | ((len >> 11) & 3));
    f[4] = static_cast<QZ_U8>(len >> 3);
    f[5] = static_cast<QZ_U8>((len & 7) << 5 | 0x1F);
    f[6] = 0xFC;
    return f;
}

TEST(RtpPacketiser, AacFitsOrFragments) {
    // After 12 bytes of RTP header and 4 of AAC header, 1456 bytes are left for sound. One byte
    // more makes a second packet of 17 bytes, and 3000 leaves 88 for the third.
    struct { size_t au; bool crc; std::vector<size_t> sizes; } rows[] = {
        {1456, false, {1472}},
        {1457, false, {1472, 12 + 4 + 1}},
        {1456, true, {1472}},
        {3000, false, {1472, 1472, 12 + 4 + 3000 - 2 * 1456}},
    };
    for (const auto& r : rows) {
        UdpPeer peer;
        auto f = adts(r.au, r.crc);
        ASSERT_EQ(qz_rtp_senddata(peer.stream, EM_RTP_STREAM_AAC, f.data(), f.size(), 48000, 1000000), (int)f.size());
        auto pk = peer.recv_all();
        ASSERT_EQ(pk.size(), r.sizes.size()) << r.au;
        for (size_t i = 0; i < pk.size(); ++i) {
            Rtp p = parse(pk[i]);
            EXPECT_EQ(pk[i].size(), r.sizes[i]);
            EXPECT_EQ(p.pt, 97);
            EXPECT_EQ(p.ts, 48000u);
            EXPECT_EQ(p.marker, i + 1 == pk.size());
            EXPECT_EQ(p.payload[0], 0x00);
            // The first two bytes give the length of the AU header in bits: 16.
            EXPECT_EQ(p.payload[1], 0x10);
            // The size sits above three index bits and names the whole access unit in each
            // fragment, not the part this packet carries.
            EXPECT_EQ(((p.payload[2] << 8) | p.payload[3]) >> 3, (int)r.au);
            EXPECT_EQ(p.payload[4], 0x5A);  // the header, CRC included, is not sent
        }
    }
    qz_adts_info_t info;
    auto f = adts(100, false);
    ASSERT_EQ(qz_rtp_parse_adts(f.data(), f.size(), &info), 0);
    EXPECT_EQ(info.u32SampleRate, 48000u);
    EXPECT_EQ(info.u32Channels, 2u);
    // Five bits of object type 2, four of rate index 3, four of channel count 2 and three zero
    // bits: 00010 0011 0010 000 is 0x1190.
    EXPECT_EQ(info.u16Config, 0x1190);
}

TEST(RtpPacketiser, InterleavedPrefixAndLimits) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    QZ_U32 chn[2] = {2, 3};
    QZ_HANDLE h = nullptr;
    ASSERT_EQ(qz_rtp_newavstream(nullptr, nullptr, EM_RTP_TRANSPORT_TCP, sv[0], chn, &h), 0);
    auto f = annexb({nal(1457, 0x65)});
    ASSERT_EQ(qz_rtp_senddata(h, EM_RTP_STREAM_H264, f.data(), f.size(), 48000, 0), (int)f.size());
    std::vector<QZ_U8> b(4096);
    // Does not wait: the packets are expected to be in the socket by the time the send call has
    // returned, so missing output fails at once instead of hanging.
    ssize_t n = recv(sv[1], b.data(), b.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    // 1457 bytes do not fit after the 4-byte prefix: two FU-A packets.
    EXPECT_EQ(b[0], '$');
    EXPECT_EQ(b[1], 2);
    size_t first = (b[2] << 8) | b[3];
    // Together with the prefix this is 1472 again. The packet holds 12 + 2 + 1454 bytes, which
    // leaves 2 of the 1456 bytes after the unit's header for the second.
    EXPECT_EQ(first, 1468u);
    EXPECT_EQ(b[4 + 12], 28 | 0x60);
    EXPECT_EQ(static_cast<size_t>(n), 4 + first + 4 + 12 + 2 + 2);
    qz_rtp_freeavstream(h);
    close(sv[0]);
    close(sv[1]);
}

TEST(RtpPacketiser, PortPoolReusedAndReported) {
    QZ_U32 cp[2] = {9, 10};
    QZ_HANDLE a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(qz_rtp_newavstream("127.0.0.1", cp, EM_RTP_TRANSPORT_UDP, -1, nullptr, &a), 0);
    ASSERT_EQ(qz_rtp_newavstream("127.0.0.1", cp, EM_RTP_TRANSPORT_UDP, -1, nullptr, &b), 0);
    QZ_U16 pa[2], pb[2], pc[2];
    qz_rtp_get_rtprtcpport(a, pa);
    qz_rtp_get_rtprtcpport(b, pb);
    EXPECT_GE(pa[0], QZ_RTP_BASE_PORT);
    EXPECT_EQ(pa[1], pa[0] + 1);
    // While a holds its pair, b gets a higher one. After a is freed, c must get a's pair and not a
    // fresh one above b, or a long run of short sessions would use up the range below
    // QZ_RTP_PORT_LIMIT.
    EXPECT_GT(pb[0], pa[0]);
    EXPECT_LT(pb[1], QZ_RTP_PORT_LIMIT);
    qz_rtp_freeavstream(a);
    ASSERT_EQ(qz_rtp_newavstream("127.0.0.1", cp, EM_RTP_TRANSPORT_UDP, -1, nullptr, &c), 0);
    qz_rtp_get_rtprtcpport(c, pc);
    EXPECT_EQ(pc[0], pa[0]);  // freed ports go back to the pool
    qz_rtp_freeavstream(b);
    qz_rtp_freeavstream(c);
}

// Interleaved packets as they arrive on the connection.
std::vector<Packet> read_interleaved(int fd) {
    // Collects all that is waiting before parsing, because a stream socket keeps no packet borders
    // and one read may end inside a packet.
    std::vector<QZ_U8> b;
    for (;;) {
        QZ_U8 tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT);
        if (n <= 0) break;
        b.insert(b.end(), tmp, tmp + n);
    }
    std::vector<Packet> out;
    size_t off = 0;
    while (off + 4 <= b.size() && b[off] == '$') {
        size_t len = (b[off + 2] << 8) | b[off + 3];
        if (off + 4 + len > b.size()) break;
        out.emplace_back(b.begin() + off + 4, b.begin() + off + 4 + len);
        off += 4 + len;
    }
    // Leftover bytes mean a wrong length field, a missing '$' or a packet sent in part.
    EXPECT_EQ(off, b.size());
    return out;
}

QZ_U32 ssrc_of(const Packet& p) { return (QZ_U32(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11]; }

// A frame cut once and sent to several viewers: every viewer gets exactly
// the packets it would get with a cut of its own (payload bytes, marker,
// time stamp), under its own sequence numbers and SSRC; a viewer on the
// connection gets the smaller fragments of its own cut; a frame with the
// same time stamp and length but other bytes is not taken for the cached
// one. The frame mixes small NAL units with a long run of equal fragments,
// so segmentation offload sends have to end where the sizes change.
TEST(RtpPacketiser, SharedCutMatchesPerViewerCut) {
    std::vector<QZ_U8> big = nal(40000, 0x65);
    // Varying bytes reveal fragments that are swapped or repeated, which a constant filler would
    // hide. Neighbours differ by 7, so no start code can appear inside. Index 0 is left alone to
    // keep the unit's type.
    for (size_t i = 1; i < big.size(); ++i) big[i] = static_cast<QZ_U8>(i * 7);
    auto f1 = annexb({nal(20, 0x67), nal(4, 0x68), big, nal(30, 0x06)});
    auto f2 = f1;
    // The changed byte lies inside the large slice. Both frames are sent with time 40000 and equal
    // length, so the contents alone tell them apart.
    f2[f2.size() / 2] ^= 0xFF;
    qz_rtp_cutcache_t cache;
    cache.u32Next = 0;
    UdpPeer ref, a, b;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    QZ_U32 chn[2] = {0, 1};
    // tcp goes through the shared cache and tcpRef cuts for itself, just as a and b are compared
    // with ref.
    QZ_HANDLE tcp = nullptr, tcpRef = nullptr;
    ASSERT_EQ(qz_rtp_newavstream(nullptr, nullptr, EM_RTP_TRANSPORT_TCP, sv[0], chn, &tcp), 0);
    int rv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, rv), 0);
    ASSERT_EQ(qz_rtp_newavstream(nullptr, nullptr, EM_RTP_TRANSPORT_TCP, rv[0], chn, &tcpRef), 0);
    // a advances its counter first: the viewers' numbers differ.
    ASSERT_EQ(qz_rtp_senddata(a.stream, EM_RTP_STREAM_H264, f1.data(), f1.size(), 48000, 1000), (int)f1.size());
    a.recv_all();
    for (const auto* f : {&f1, &f2}) {
        ASSERT_EQ(qz_rtp_senddata(ref.stream, EM_RTP_STREAM_H264, f->data(), f->size(), 48000, 40000), (int)f->size());
        ASSERT_EQ(qz_rtp_senddata(tcpRef, EM_RTP_STREAM_H264, f->data(), f->size(), 48000, 40000), (int)f->size());
        // The TCP stream comes last, when the cache already holds the UDP cut of this frame;
        // reusing that would make its packets too large by the 4-byte prefix.
        for (QZ_HANDLE h : {a.stream, b.stream, tcp}) {
            ASSERT_EQ(qz_rtp_senddata_shared(&cache, h, EM_RTP_STREAM_H264, f->data(), f->size(), 48000, 40000),
                      (int)f->size());
        }
        std::vector<Packet> want = ref.recv_all();
        // The slice leaves 39999 bytes after its header: 27 fragments of 1458 and a last one of
        // 633.
        ASSERT_EQ(want.size(), 31u);  // SPS, PPS, 28 fragments, SEI
        std::vector<Packet> wantTcp = read_interleaved(rv[1]);
        for (auto [got, exp] : {std::pair{a.recv_all(), want}, std::pair{b.recv_all(), want},
                                std::pair{read_interleaved(sv[1]), wantTcp}}) {
            ASSERT_EQ(got.size(), exp.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].size(), exp[i].size()) << i;
                // Version, marker, payload type and time stamp as the
                // viewer's own cut; then the payload byte for byte.
                EXPECT_EQ(got[i][0], exp[i][0]);
                EXPECT_EQ(got[i][1], exp[i][1]);
                // Bytes 4 to 7 are the time stamp. The sequence number in bytes 2 and 3 and the
                // SSRC in 8 to 11 are left out of the comparison, as they belong to the viewer;
                // they are checked within one stream below.
                EXPECT_TRUE(std::equal(got[i].begin() + 4, got[i].begin() + 8, exp[i].begin() + 4));
                EXPECT_TRUE(std::equal(got[i].begin() + 12, got[i].end(), exp[i].begin() + 12)) << i;
                // The cast lets the expected number wrap from 65535 to 0, since the test does not
                // rely on where a stream starts.
                EXPECT_EQ(parse(got[i]).seq, static_cast<QZ_U16>(parse(got[0]).seq + i));
                EXPECT_EQ(ssrc_of(got[i]), ssrc_of(got[0]));
            }
        }
    }
    qz_rtp_freeavstream(tcp);
    qz_rtp_freeavstream(tcpRef);
    for (int fd : {sv[0], sv[1], rv[0], rv[1]}) close(fd);
}

// What the media thread sends on one wake-up: the frames it took, staged on
// their streams and sent together. On one interleaved connection that is
// one gathered write, the frames in the order they were staged whatever the
// order of the streams given; over UDP each stream's frames go in order with
// their own numbers and stamps.
struct CountingConn {
    int fd;
    int writes = 0;
    // Stands in for the connection's gathered write and counts the calls. It returns the number of
    // bytes written, or -1 on failure.
    static int sendv(void* ctx, struct iovec* iov, int cnt) {
        auto* c = static_cast<CountingConn*>(ctx);
        c->writes++;
        ssize_t n = writev(c->fd, iov, cnt);
        return n < 0 ? -1 : static_cast<int>(n);
    }
};

TEST(RtpPacketiser, StagedFramesGoInOneSendPerConnection) {
    auto a1 = adts(200, false), a2 = adts(300, false);
    auto v = annexb({nal(20, 0x67), nal(3000, 0x65)});
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CountingConn conn{sv[0]};
    QZ_U32 vch[2] = {0, 1}, ach[2] = {2, 3};
    QZ_HANDLE video = nullptr, audio = nullptr;
    ASSERT_EQ(qz_rtp_newavstream(nullptr, nullptr, EM_RTP_TRANSPORT_TCP, sv[0], vch, &video), 0);
    ASSERT_EQ(qz_rtp_newavstream(nullptr, nullptr, EM_RTP_TRANSPORT_TCP, sv[0], ach, &audio), 0);
    for (QZ_HANDLE h : {video, audio}) {
        // Both streams get the same connection as context, which is how one counter can see the
        // writes of sound and video together.
        qz_rtp_set_tcp_sender(h, nullptr, &conn);
        qz_rtp_set_tcp_senderv(h, &CountingConn::sendv);
    }
    qz_rtp_cutcache_t cache;
    cache.u32Next = 0;
    // Staging takes a plain pointer, so these owners keep the cuts alive until the flush has sent
    // them.
    std::shared_ptr<const qz_rtp_cut_t> c1, c2, cv;
    ASSERT_EQ(qz_rtp_cut_shared(&cache, audio, EM_RTP_STREAM_AAC, a1.data(), a1.size(), 48000, 1000000, &c1), 0);
    ASSERT_EQ(qz_rtp_cut_shared(&cache, audio, EM_RTP_STREAM_AAC, a2.data(), a2.size(), 48000, 1021333, &c2), 0);
    ASSERT_EQ(qz_rtp_cut_shared(&cache, video, EM_RTP_STREAM_H264, v.data(), v.size(), 48000, 1040000, &cv), 0);
    ASSERT_EQ(qz_rtp_stagecut(audio, c1.get()), (int)a1.size());
    ASSERT_EQ(qz_rtp_stagecut(video, cv.get()), (int)v.size());
    ASSERT_EQ(qz_rtp_stagecut(audio, c2.get()), (int)a2.size());
    // Differs on purpose from the staging order of sound, video, sound. Sending stream by stream
    // would put both sound packets ahead of the video and fail the channel checks below.
    QZ_HANDLE order[2] = {audio, video};
    ASSERT_EQ(qz_rtp_flush(order, 2), 0);
    EXPECT_EQ(conn.writes, 1);
    ASSERT_EQ(qz_rtp_flush(order, 2), 0);
    EXPECT_EQ(conn.writes, 1) << "nothing staged, nothing written";
    std::vector<QZ_U8> b(16384);
    ssize_t n = recv(sv[1], b.data(), b.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::vector<std::pair<int, Rtp>> got;
    for (size_t off = 0; off + 4 <= static_cast<size_t>(n);) {
        ASSERT_EQ(b[off], '$');
        size_t len = (b[off + 2] << 8) | b[off + 3];
        got.push_back({b[off + 1], parse(Packet(b.begin() + off + 4, b.begin() + off + 4 + len))});
        off += 4 + len;
    }
    // A sound packet, SPS and the key frame's three fragments, the second
    // sound packet.
    ASSERT_EQ(got.size(), 6u);
    // Channel 2 is the first of the sound stream's pair and 0 that of the video stream; it is the
    // only mark that tells the two apart on one connection.
    EXPECT_EQ(got[0].first, 2);
    EXPECT_EQ(got[5].first, 2);
    EXPECT_EQ(got[0].second.ts, 48000u);
    // 1021333 microseconds at 48000 Hz is 49023.98, and the fraction is cut off, not rounded.
    EXPECT_EQ(got[5].second.ts, 49023u);
    // Sound numbers follow on directly although four video packets lie between: the count belongs
    // to the stream, not to the connection.
    EXPECT_EQ(got[5].second.seq, static_cast<QZ_U16>(got[0].second.seq + 1));
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(got[i].first, 0);
        EXPECT_EQ(got[i].second.ts, 93600u);
        EXPECT_EQ(got[i].second.seq, static_cast<QZ_U16>(got[1].second.seq + i - 1));
    }
    qz_rtp_freeavstream(video);
    qz_rtp_freeavstream(audio);
    close(sv[0]);
    close(sv[1]);

    UdpPeer peer;
    ASSERT_EQ(qz_rtp_stagecut(peer.stream, nullptr), -1);
    std::shared_ptr<const qz_rtp_cut_t> u1, u2;
    // The same two sound frames are cut again for this stream, since the cuts above were made for
    // a TCP stream.
    ASSERT_EQ(qz_rtp_cut_shared(&cache, peer.stream, EM_RTP_STREAM_AAC, a1.data(), a1.size(), 48000, 1000000, &u1), 0);
    ASSERT_EQ(qz_rtp_cut_shared(&cache, peer.stream, EM_RTP_STREAM_AAC, a2.data(), a2.size(), 48000, 1021333, &u2), 0);
    ASSERT_EQ(qz_rtp_stagecut(peer.stream, u1.get()), (int)a1.size());
    ASSERT_EQ(qz_rtp_stagecut(peer.stream, u2.get()), (int)a2.size());
    ASSERT_EQ(qz_rtp_flush(&peer.stream, 1), 0);
    auto pk = peer.recv_all();
    // One flush, yet two datagrams: over UDP the frames must not be merged, because the datagram
    // border is what ends a packet.
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[0].size(), 12u + 4 + 200);
    EXPECT_EQ(pk[1].size(), 12u + 4 + 300);
    EXPECT_EQ(parse(pk[0]).ts, 48000u);
    EXPECT_EQ(parse(pk[1]).ts, 49023u);
    EXPECT_EQ(parse(pk[1]).seq, static_cast<QZ_U16>(parse(pk[0]).seq + 1));
}

}  // namespace
