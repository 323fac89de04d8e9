// Assembler of vxr messages arriving over a TCP stream (the peer link):
// keeps partial messages across reads in one fixed buffer and yields whole
// messages only.
#pragma once

#include "util/qz_types.h"
#include "util/vxr/qz_vxr.h"

#define QZ_VXR_STREAM_BUF 2048
// The longest payload that fits the buffer behind its header.
#define QZ_VXR_STREAM_MAX_PAYLOAD (QZ_VXR_STREAM_BUF - QZ_VXR_HDR_LEN)

typedef struct _qz_vxr_stream {
    QZ_U8 au8Buf[QZ_VXR_STREAM_BUF];
    QZ_U32 u32Head;  // start of the first message not yet handed out
    QZ_U32 u32Len;   // bytes held, from the buffer start
} qz_vxr_stream_t;

typedef enum {
    QZ_VXR_STREAM_BAD = -1,  // not a vxr header, or a length that can never fit
    QZ_VXR_STREAM_MORE = 0,  // no whole message held
    QZ_VXR_STREAM_MSG = 1,   // one whole message handed out
} QZ_VXR_STREAM_RESULT_T;

void qz_vxr_stream_reset(qz_vxr_stream_t* pstStream);
// Appends one received chunk. -1, nothing appended, when the chunk is longer
// than the free room (the peer sent more than one buffer's worth that does
// not make whole messages).
int qz_vxr_stream_push(qz_vxr_stream_t* pstStream, const QZ_U8* pu8Data, QZ_U32 u32Len);
// Takes the next whole message: its decoded header into *pstHdr and its bytes
// (header, then u16MsgLen payload bytes) at *ppu8Msg, valid and writable
// until the next push or reset. A bad header or a length over
// QZ_VXR_STREAM_MAX_PAYLOAD drops every held byte and gives
// QZ_VXR_STREAM_BAD.
int qz_vxr_stream_next(qz_vxr_stream_t* pstStream, qz_vxr_msghdr_t* pstHdr, QZ_U8** ppu8Msg);
// Bytes held that were not handed out.
QZ_U32 qz_vxr_stream_pending(const qz_vxr_stream_t* pstStream);
