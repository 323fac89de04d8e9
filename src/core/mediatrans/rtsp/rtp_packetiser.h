// RTP streams of RTSP sessions (UDP pair or interleaved on the RTSP
// connection) and the H.264, H.265, AAC and G.711 packetisers.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/qz_types.h"

typedef enum {
    EM_RTP_TRANSPORT_TCP = 0,
    EM_RTP_TRANSPORT_UDP = 1,
} qz_rtp_transport_e;

typedef enum {
    EM_RTP_STREAM_H264 = 0,
    EM_RTP_STREAM_H265 = 1,
    EM_RTP_STREAM_G711A = 2,
    EM_RTP_STREAM_G711U = 3,
    EM_RTP_STREAM_AAC = 4,
} qz_rtp_stream_type_e;

// Largest packet on the wire, interleave prefix included.
#define QZ_RTP_MAX_PACKET 1472
#define QZ_RTP_HDR_LEN 12
#define QZ_RTP_TCP_PREFIX_LEN 4
// First local UDP port, and the media transfer port the pool never reaches.
#define QZ_RTP_BASE_PORT 18888
#define QZ_RTP_PORT_LIMIT 40004
// Datagrams handed to the kernel per sendmmsg.
#define QZ_RTP_BATCH 256
// Prefix, RTP header and the largest payload header (AAC's AU section).
#define QZ_RTP_MAX_HDRS (QZ_RTP_TCP_PREFIX_LEN + QZ_RTP_HDR_LEN + 4)

// One packet of a cut frame: its payload header (FU indicator and header,
// AAC AU header section) and a slice of the frame.
typedef struct _qz_rtp_cut_pkt {
    QZ_U32 u32Off;
    QZ_U16 u16Len;
    QZ_U8 au8PayHdr[4];
    QZ_U8 u8PayHdrLen;
    QZ_U8 u8Pt;
    bool bMarker;
} qz_rtp_cut_pkt_t;

// One frame cut into RTP payloads. Everything in it is the same for every
// viewer with the same prefix length (fragment sizes depend on it); a
// viewer adds only its own RTP header fields.
typedef struct _qz_rtp_cut {
    qz_rtp_stream_type_e emType;
    QZ_U32 u32Prefix;  // 0 over UDP, QZ_RTP_TCP_PREFIX_LEN interleaved
    QZ_U32 u32Rate;    // clock of the time stamps
    QZ_U64 u64Pts;
    const QZ_U8* pu8Data;
    QZ_U32 u32Len;
    bool bNoStartCode;  // video frame with nothing to send
    std::vector<qz_rtp_cut_pkt_t> pkts;
    std::vector<QZ_U8> own;  // the frame's bytes when the cut is shared
} qz_rtp_cut_t;

typedef struct _qz_rtp_stream {
    int hTcpSock;
    QZ_U32 u32Interleaved[2];
    int hSock[2];
    QZ_S8 s8DstIp[32];
    QZ_S8 s8HostIp[32];
    QZ_U32 u32DstPort[2];
    QZ_U16 u16HostPort[2];
    qz_rtp_transport_e emTransport;
    QZ_U8* pu8MsgBuf;
    QZ_U32 u32SSRC;
    QZ_U32 u32SeqNo;
    QZ_U32 u32LastSndPts;
    QZ_U64 u64LastSndTs;
    // Writes interleaved packets on the RTSP connection, which the replies
    // share; NULL sends on hTcpSock directly.
    int (*pfnTcpSend)(void* pCtx, const QZ_U8* pu8Buf, QZ_U32 u32Len);
    void* pTcpSendCtx;
    bool bPoolPorts;
    // Writes a whole frame of interleaved packets in one go.
    int (*pfnTcpSendv)(void* pCtx, struct iovec* pIov, int nIovCnt);
    // Packets staged for the next send: this viewer's headers and the
    // scatter lists over the shared payloads; kept between sends so that
    // steady state does not allocate.
    std::vector<QZ_U8> hdrs;
    std::vector<struct iovec> iov;
    // Per staged frame: its place in the order of staging (across streams)
    // and where its packets end in iov, so that the streams of one
    // connection send their frames in the order they were staged.
    std::vector<std::pair<QZ_U64, size_t>> staged;
    std::vector<struct mmsghdr> msgs;
    qz_rtp_cut_t cut;  // for frames sent without a shared cut
    bool bGsoOff;      // the kernel refused UDP segmentation offload once
} qz_rtp_stream_t;

// Frames recently cut for the viewers of one server. The first viewer of a
// frame copies it in and cuts it; the others find it by its bytes.
#define QZ_RTP_CUTCACHE_ENTRIES 16
// Larger frames are cut per viewer, over the viewer's own buffer.
#define QZ_RTP_CUTCACHE_MAX_FRAME (1024 * 1024)
typedef struct _qz_rtp_cutcache {
    std::mutex hMtx;
    std::shared_ptr<const qz_rtp_cut_t> entries[QZ_RTP_CUTCACHE_ENTRIES];
    QZ_U32 u32Next;
} qz_rtp_cutcache_t;

int qz_rtp_newavstream(const char* szDstIp, const QZ_U32 au32DstPort[2], qz_rtp_transport_e emTransport, int hTcpSock,
                       const QZ_U32 au32Interleaved[2], QZ_HANDLE* phStream);
int qz_rtp_freeavstream(QZ_HANDLE hStream);
int qz_rtp_get_rtprtcpport(QZ_HANDLE hStream, QZ_U16 au16Port[2]);
// The frame length when all of it was sent, -1 on failure.
int qz_rtp_senddata(QZ_HANDLE hStream, qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame, QZ_U32 u32Len,
                    QZ_U32 u32SampleRate, QZ_U64 u64Pts);
// Cuts a frame (not copied: the cut points into it) into the packets a
// stream with the given transport sends. 0, or -1 for an unknown type.
int qz_rtp_cut(qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame, QZ_U32 u32Len, QZ_U32 u32SampleRate,
               QZ_U64 u64Pts, qz_rtp_transport_e emTransport, qz_rtp_cut_t* pCut);
// Sends a cut frame with this stream's sequence numbers, time stamps and
// SSRC: one sendmmsg (or segmentation-offload send) per frame over UDP, one
// gathered write over TCP. The frame length, or -1 as qz_rtp_senddata.
int qz_rtp_sendcut(QZ_HANDLE hStream, const qz_rtp_cut_t* pCut);
// Puts a cut frame's packets, with this stream's headers, behind those
// already waiting on the stream, without sending them; the cut's bytes must
// stay until the flush. The frame length, or -1.
int qz_rtp_stagecut(QZ_HANDLE hStream, const qz_rtp_cut_t* pCut);
// Sends what the streams have waiting: over UDP one sendmmsg per stream, in
// the order given; interleaved streams of one connection in one gathered
// write, their frames in the order they were staged. NULL entries are
// skipped. 0, or -1 when a send failed.
int qz_rtp_flush(QZ_HANDLE* phStreams, int nCount);
// The cut of a frame for this stream's transport, shared through the cache
// by every viewer of the same frame (copied in by the first). 0 with the
// cut; 1 when the frame is not for the cache (no cache, too large); -1 when
// it cannot be cut.
int qz_rtp_cut_shared(qz_rtp_cutcache_t* pCache, QZ_HANDLE hStream, qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame,
                      QZ_U32 u32Len, QZ_U32 u32SampleRate, QZ_U64 u64Pts, std::shared_ptr<const qz_rtp_cut_t>* pCut);
// qz_rtp_senddata with the cut shared through the cache by every viewer
// of the same frame.
int qz_rtp_senddata_shared(qz_rtp_cutcache_t* pCache, QZ_HANDLE hStream, qz_rtp_stream_type_e emType,
                           const QZ_U8* pu8Frame, QZ_U32 u32Len, QZ_U32 u32SampleRate, QZ_U64 u64Pts);
// Interleaved packets go through pfnSend (which returns u32Len when all of
// the packet went out, else -1), so the connection's owner can order them
// with its replies; NULL sends directly.
int qz_rtp_set_tcp_sender(QZ_HANDLE hStream, int (*pfnSend)(void* pCtx, const QZ_U8* pu8Buf, QZ_U32 u32Len),
                          void* pCtx);
// The gathered form (returns the byte count, or -1), used for whole frames.
int qz_rtp_set_tcp_senderv(QZ_HANDLE hStream, int (*pfnSendv)(void* pCtx, struct iovec* pIov, int nIovCnt));
// Reads what the client sent to the stream's UDP sockets (RTCP reports, NAT
// openers) without waiting; returns how many datagrams were read.
int qz_rtp_drain_rtcp(QZ_HANDLE hStream);

// ADTS header of one AAC frame.
typedef struct _qz_adts_info {
    QZ_U32 u32HeaderLen;  // 7, or 9 with CRC
    QZ_U32 u32FrameLen;   // header included
    QZ_U32 u32SampleRate;
    QZ_U32 u32Channels;
    QZ_U16 u16Config;     // AudioSpecificConfig
} qz_adts_info_t;
// 0 and the fields when the bytes start with a valid ADTS header, else -1.
int qz_rtp_parse_adts(const QZ_U8* pu8Data, QZ_U32 u32Len, qz_adts_info_t* pInfo);
// True when a video frame holds an IDR (H.264) or IRAP (H.265) NAL unit.
bool qz_rtp_is_keyframe(qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame, QZ_U32 u32Len);
