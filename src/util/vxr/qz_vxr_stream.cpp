/*
 * Cuts a byte stream into vxr messages; the bytes between u32Head and u32Len are those still to be
 * handed out. Reset a new stream once, then after each push call next until it stops giving
 * QZ_VXR_STREAM_MSG, which frees room for the next chunk.
 */
#include "util/vxr/qz_vxr_stream.h"

#include <cstring>

void qz_vxr_stream_reset(qz_vxr_stream_t* pstStream) {
    if (pstStream == nullptr) return;
    pstStream->u32Head = 0;
    pstStream->u32Len = 0;
}

QZ_U32 qz_vxr_stream_pending(const qz_vxr_stream_t* pstStream) {
    return pstStream == nullptr ? 0 : pstStream->u32Len - pstStream->u32Head;
}

int qz_vxr_stream_push(qz_vxr_stream_t* pstStream, const QZ_U8* pu8Data, QZ_U32 u32Len) {
    if (pstStream == nullptr || (pu8Data == nullptr && u32Len > 0)) return -1;
    // Messages handed out are gone now: move the rest to the front.
    QZ_U32 held = qz_vxr_stream_pending(pstStream);
    // The two ranges may overlap, hence memmove.
    if (pstStream->u32Head > 0 && held > 0) memmove(pstStream->au8Buf, pstStream->au8Buf + pstStream->u32Head, held);
    pstStream->u32Head = 0;
    pstStream->u32Len = held;
    // Comparing with the free room cannot wrap, as held + u32Len could. With 2000 bytes held, 48
    // fit and 49 are refused.
    if (u32Len > QZ_VXR_STREAM_BUF - held) return -1;
    if (u32Len > 0) memcpy(pstStream->au8Buf + held, pu8Data, u32Len);
    pstStream->u32Len += u32Len;
    return 0;
}

int qz_vxr_stream_next(qz_vxr_stream_t* pstStream, qz_vxr_msghdr_t* pstHdr, QZ_U8** ppu8Msg) {
    if (pstStream == nullptr || pstHdr == nullptr || ppu8Msg == nullptr) return QZ_VXR_STREAM_BAD;
    QZ_U32 held = qz_vxr_stream_pending(pstStream);
    if (held < QZ_VXR_HDR_LEN) return QZ_VXR_STREAM_MORE;
    QZ_U8* msg = pstStream->au8Buf + pstStream->u32Head;
    // A length the buffer can never hold would stall the link for good.
    if (qz_vxr_msg_decode(msg, QZ_VXR_HDR_LEN, pstHdr) != 0 || pstHdr->u16MsgLen > QZ_VXR_STREAM_MAX_PAYLOAD) {
        qz_vxr_stream_reset(pstStream);
        return QZ_VXR_STREAM_BAD;
    }
    QZ_U32 whole = QZ_VXR_HDR_LEN + static_cast<QZ_U32>(pstHdr->u16MsgLen);
    // The head stays, so the same header is decoded again after more bytes arrive.
    if (held < whole) return QZ_VXR_STREAM_MORE;
    *ppu8Msg = msg;
    pstStream->u32Head += whole;
    // Only the indexes go to 0; the bytes at *ppu8Msg stay intact.
    if (pstStream->u32Head == pstStream->u32Len) qz_vxr_stream_reset(pstStream);
    return QZ_VXR_STREAM_MSG;
}
