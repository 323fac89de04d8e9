// RTP streams of RTSP sessions (UDP pair or interleaved on the RTSP
// connection) and the H.264, H.265, AAC and G.711 packetisers.
#pragma once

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
#define QZ_RTP_BATCH 64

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
    // UDP: the packets of one frame are gathered and handed to the kernel
    // in one call.
    QZ_U8* pu8Batch;
    QZ_U32 u32BatchCnt;
    QZ_U32 au32BatchLen[QZ_RTP_BATCH];
} qz_rtp_stream_t;

int qz_rtp_newavstream(const char* szDstIp, const QZ_U32 au32DstPort[2], qz_rtp_transport_e emTransport, int hTcpSock,
                       const QZ_U32 au32Interleaved[2], QZ_HANDLE* phStream);
int qz_rtp_freeavstream(QZ_HANDLE hStream);
int qz_rtp_get_rtprtcpport(QZ_HANDLE hStream, QZ_U16 au16Port[2]);
// The frame length when all of it was sent, -1 on failure.
int qz_rtp_senddata(QZ_HANDLE hStream, qz_rtp_stream_type_e emType, const QZ_U8* pu8Frame, QZ_U32 u32Len,
                    QZ_U32 u32SampleRate, QZ_U64 u64Pts);
// Interleaved packets go through pfnSend (which returns u32Len when all of
// the packet went out, else -1), so the connection's owner can order them
// with its replies; NULL sends directly.
int qz_rtp_set_tcp_sender(QZ_HANDLE hStream, int (*pfnSend)(void* pCtx, const QZ_U8* pu8Buf, QZ_U32 u32Len),
                          void* pCtx);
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
