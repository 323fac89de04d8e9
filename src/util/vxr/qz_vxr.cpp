/*
 * Builds and reads the vxr header and its payload in buffers the caller owns, byte by byte, so
 * host byte order does not matter. A sender calls qz_vxr_msg_init once, then qz_vxr_msg_pack_hdr
 * and after it qz_vxr_msg_pack_data, because packing the header clears the length that the data
 * step fills in. A receiver checks the header first and then asks for the payload. The only shared
 * state is the module number and the sequence counter.
 */
#include "util/vxr/qz_vxr.h"

#include <atomic>
#include <cstring>

#include "util/log/qz_log.h"
#include "util/misc/qz_bytes.h"

namespace {

const char* const kLog = "util.vxr";

// Plain, not atomic: set it through qz_vxr_msg_init before other threads pack. Until then messages
// carry source 0, the number of EM_MODULE_UPGRADE.
QZ_U16 g_src = 0;
// Every packed header takes the next number; nothing depends on uniqueness,
// but the counter is atomic so concurrent packers never tear it.
std::atomic<QZ_U16> g_seq{0};

bool short_buffer(const QZ_U8* buf, QZ_U16 len) {
    if (buf == nullptr || len < QZ_VXR_HDR_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "buffer is null or buffer length is too short");
        return true;
    }
    return false;
}

}  // namespace

int qz_vxr_msg_init(EM_MODULE_NAME_T emModuleName) {
    g_src = static_cast<QZ_U16>(emModuleName);
    return 0;
}

int qz_vxr_msg_hdrlen(void) {
    return QZ_VXR_HDR_LEN;
}

int qz_vxr_msg_pack_hdr(QZ_U8* u8Buf, QZ_U16 u16BufLen, QZ_U16 u16Dst, QZ_U8 u8Req, QZ_U16 u16MsgNo,
                        const QZ_U8* u8ExtData) {
    if (short_buffer(u8Buf, u16BufLen)) return -1;
    // Without u8ExtData bytes 14 to 29 stay zero; bytes 30 and 31 are zero in every packed header.
    memset(u8Buf, 0, QZ_VXR_HDR_LEN);
    u8Buf[0] = QZ_VXR_MAGIC0;
    u8Buf[1] = QZ_VXR_MAGIC1;
    u8Buf[2] = QZ_VXR_VERSION;
    u8Buf[3] = (u8Req == 1) ? QZ_VXR_FLAG_RESPONSE : QZ_VXR_FLAG_REQUEST;
    qz_put_le16(u8Buf + 4, g_src);
    qz_put_le16(u8Buf + 6, u16Dst);
    qz_put_le16(u8Buf + 8, u16MsgNo);
    // fetch_add gives the old value, so the first header carries 0, and 65535 is followed by 0.
    qz_put_le16(u8Buf + 10, g_seq.fetch_add(1, std::memory_order_relaxed));
    qz_put_le16(u8Buf + 12, 0);
    if (u8ExtData != nullptr) memcpy(u8Buf + 14, u8ExtData, QZ_VXR_EXT_LEN);
    return QZ_VXR_HDR_LEN;
}

int qz_vxr_msg_pack_data(QZ_U8* u8Buf, QZ_U16 u16BufLen, const QZ_U8* u8MsgData, QZ_U16 u16MsgLen) {
    // The sum is taken in 32 bits: 65535 + 32 compares as 65567 instead of wrapping to 31.
    if (u8Buf == nullptr || u16BufLen < QZ_VXR_HDR_LEN ||
        static_cast<QZ_U32>(u16BufLen) < static_cast<QZ_U32>(u16MsgLen) + QZ_VXR_HDR_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "buffer is null or buffer length is too short");
        return -1;
    }
    if (u16MsgLen == 0) return 0;
    // With a null source the payload bytes in the buffer stay as they are, yet the length below
    // still announces them.
    if (u8MsgData != nullptr) memcpy(u8Buf + QZ_VXR_HDR_LEN, u8MsgData, u16MsgLen);
    qz_put_le16(u8Buf + 12, u16MsgLen);
    return u16MsgLen;
}

int qz_vxr_msg_unpack_hdr(const QZ_U8* pu8Buf, QZ_U16 u16BufLen, QZ_U16* u16Dst, QZ_U8* u8Req, QZ_U16* u16MsgNo,
                          QZ_U8* u8ExtData) {
    if (short_buffer(pu8Buf, u16BufLen)) return -1;
    if (pu8Buf[0] != QZ_VXR_MAGIC0 || pu8Buf[1] != QZ_VXR_MAGIC1 || pu8Buf[2] != QZ_VXR_VERSION) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg, not the vxr msg hdr");
        return -1;
    }
    if (u16Dst != nullptr) *u16Dst = qz_get_le16(pu8Buf + 6);
    if (u8Req != nullptr) *u8Req = (pu8Buf[3] & QZ_VXR_FLAG_REQUEST) ? 1 : 0;
    if (u16MsgNo != nullptr) *u16MsgNo = qz_get_le16(pu8Buf + 8);
    if (u8ExtData != nullptr) memcpy(u8ExtData, pu8Buf + 14, QZ_VXR_EXT_LEN);
    return 0;
}

QZ_U8* qz_vxr_msg_unpack_data(QZ_U8* pu8Buf, QZ_U16 u16BufLen, QZ_U16* u16MsgLen) {
    QZ_U16 dummy = 0;
    QZ_U16* out = u16MsgLen ? u16MsgLen : &dummy;
    *out = 0;
    if (short_buffer(pu8Buf, u16BufLen)) return nullptr;
    QZ_U16 len = qz_get_le16(pu8Buf + 12);
    // An empty payload and a cut-off one both give null with length 0. Bytes beyond the announced
    // payload are accepted.
    if (len == 0 || static_cast<QZ_U32>(u16BufLen) < static_cast<QZ_U32>(len) + QZ_VXR_HDR_LEN) return nullptr;
    *out = len;
    return pu8Buf + QZ_VXR_HDR_LEN;
}

int qz_vxr_msg_decode(const QZ_U8* pu8Buf, QZ_U16 u16BufLen, qz_vxr_msghdr_t* pstHdr) {
    if (pstHdr == nullptr || qz_vxr_msg_unpack_hdr(pu8Buf, u16BufLen, nullptr, nullptr, nullptr, nullptr) != 0)
        return -1;
    memcpy(pstHdr->u8Magic, pu8Buf, 2);
    pstHdr->u8Version = pu8Buf[2];
    pstHdr->stFlag = pu8Buf[3];
    pstHdr->u16MsgSrc = qz_get_le16(pu8Buf + 4);
    pstHdr->u16MsgDst = qz_get_le16(pu8Buf + 6);
    pstHdr->u16MsgNo = qz_get_le16(pu8Buf + 8);
    pstHdr->u16MsgSeq = qz_get_le16(pu8Buf + 10);
    pstHdr->u16MsgLen = qz_get_le16(pu8Buf + 12);
    memcpy(pstHdr->u8Rsv, pu8Buf + 14, sizeof(pstHdr->u8Rsv));
    return 0;
}

int qz_vxr_msg_decode_whole(const QZ_U8* pu8Buf, int nLen, qz_vxr_msghdr_t* pstHdr) {
    // The range test comes before the cast, which would turn 65568 into 32. A negative receive
    // result fails here too.
    if (nLen < QZ_VXR_HDR_LEN || nLen > 0xFFFF || qz_vxr_msg_decode(pu8Buf, static_cast<QZ_U16>(nLen), pstHdr) != 0)
        return -1;
    // With u16MsgLen 100 only nLen 132 passes. On a mismatch *pstHdr is already filled.
    return nLen == QZ_VXR_HDR_LEN + pstHdr->u16MsgLen ? 0 : -1;
}
