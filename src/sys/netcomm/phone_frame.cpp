/*
 * Encodes and measures the frames exchanged with phone apps and keeps the sessions they arrive on.
 * Received bytes pass through qz_phone_session_feed into a session's buffer and on to the
 * channel's parser, which can size the frame at the front with qz_vxrnet_check and drop it with
 * qz_phone_session_consume. Replies go the other way: qz_phone_write_callback builds a frame and
 * hands it to the owner's control callback. The session lists have no lock, while the sequence
 * counter is atomic because frames are also written from other threads.
 */
#include "sys/netcomm/phone_frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "util/log/qz_log.h"

namespace {

const char* const kLog = "sys.netcomm";

std::atomic<QZ_S32> s_s32Seq{0};

// The two channels' lists, from their protocol init to their destroy.
std::unique_ptr<qz_netphone_ctrl_t> s_apstList[2];

}  // namespace

// Each field goes to a fixed offset (0, 1, 2, 6, 7, 15) instead of copying the struct, so the byte
// order does not depend on the host.
int qz_vxrnet_pack_hdr(const qz_vxrnet_frame_t* pstHdr, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstHdr == nullptr || pu8Out == nullptr || u32OutLen < QZ_VXRNET_HDR_LEN) return -1;
    pu8Out[0] = pstHdr->version;
    pu8Out[1] = pstHdr->command;
    qz_put_le32(pu8Out + 2, pstHdr->length);
    pu8Out[6] = pstHdr->dev_type;
    memcpy(pu8Out + 7, pstHdr->dev_id, QZ_VXRNET_DEVID_LEN);
    qz_put_le32(pu8Out + 15, static_cast<QZ_U32>(pstHdr->seq));
    return QZ_VXRNET_HDR_LEN;
}

int qz_vxrnet_unpack_hdr(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxrnet_frame_t* pstHdr) {
    if (pu8In == nullptr || pstHdr == nullptr || u32Len < QZ_VXRNET_HDR_LEN) return -1;
    pstHdr->version = pu8In[0];
    pstHdr->command = pu8In[1];
    pstHdr->length = qz_get_le32(pu8In + 2);
    pstHdr->dev_type = pu8In[6];
    memcpy(pstHdr->dev_id, pu8In + 7, QZ_VXRNET_DEVID_LEN);
    pstHdr->seq = static_cast<QZ_S32>(qz_get_le32(pu8In + 15));
    return 0;
}

int qz_vxrnet_build(QZ_U8* pu8Out, QZ_U32 u32OutLen, QZ_U8 u8Version, QZ_U8 u8Command, QZ_U8 u8DevType,
                    const QZ_U8* pu8DevId, QZ_S32 s32Seq, const void* pData, QZ_U32 u32DataLen) {
    if (pu8Out == nullptr || (pData == nullptr && u32DataLen > 0)) return -1;
    // Added in 64 bits: with u32DataLen 0xFFFFFFFF a 32-bit sum would wrap to 18 and pass. Passing
    // also proves room for the header, so the pack result below needs no test.
    if (static_cast<QZ_U64>(QZ_VXRNET_HDR_LEN) + u32DataLen > u32OutLen) return -1;
    qz_vxrnet_frame_t hdr{};
    hdr.version = u8Version;
    hdr.command = u8Command;
    hdr.length = u32DataLen;
    hdr.dev_type = u8DevType;
    if (pu8DevId != nullptr) memcpy(hdr.dev_id, pu8DevId, QZ_VXRNET_DEVID_LEN);
    hdr.seq = s32Seq;
    qz_vxrnet_pack_hdr(&hdr, pu8Out, u32OutLen);
    if (u32DataLen > 0) memcpy(pu8Out + QZ_VXRNET_HDR_LEN, pData, u32DataLen);
    return static_cast<int>(QZ_VXRNET_HDR_LEN + u32DataLen);
}

QZ_VXRNET_CHECK_T qz_vxrnet_check(const QZ_U8* pu8Buf, QZ_U32 u32Held, QZ_U32 u32BufCap, QZ_U32* pu32FrameLen) {
    if (pu8Buf == nullptr || u32Held < QZ_VXRNET_HDR_LEN) return QZ_VXRNET_MORE;
    // A length of 100 makes a frame of 119 bytes: with 118 held the answer is MORE, with 119
    // WHOLE. In an 8192-byte buffer 8173 is the largest length accepted.
    const QZ_U64 frame = QZ_U64{QZ_VXRNET_HDR_LEN} + qz_get_le32(pu8Buf + 2);
    if (frame > u32BufCap) return QZ_VXRNET_TOO_LONG;
    if (pu32FrameLen != nullptr) *pu32FrameLen = static_cast<QZ_U32>(frame);
    return u32Held >= frame ? QZ_VXRNET_WHOLE : QZ_VXRNET_MORE;
}

// Returns the value before the increment, so threads writing at once get different numbers.
QZ_S32 qz_vxrnet_next_seq(void) { return s_s32Seq.fetch_add(1); }

qz_netphone_ctrl_t* qz_phone_mng_get(int nType) {
    if (nType != QZ_PHONE_LIST_CTRL && nType != QZ_PHONE_LIST_UPGRADE) return nullptr;
    // After a failed allocation the slot stays empty and the next call tries again.
    if (!s_apstList[nType]) {
        s_apstList[nType].reset(new (std::nothrow) qz_netphone_ctrl_t);
        if (!s_apstList[nType]) QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
    }
    return s_apstList[nType].get();
}

int qz_phone_mng_free(int nType) {
    if (nType != QZ_PHONE_LIST_CTRL && nType != QZ_PHONE_LIST_UPGRADE) return 0;
    s_apstList[nType].reset();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "free phone mng, type:%d,successed!", nType);
    return 0;
}

int qz_phone_add_session(const qz_netcomm_ctrl_t* pstCtrl, qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle) {
    if (pstCtrl == nullptr || pstList == nullptr || pHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    // The session joins the list only once both allocations worked; until then the unique_ptr
    // frees it on an early return.
    std::unique_ptr<qz_netphone_session_t> s(new (std::nothrow) qz_netphone_session_t);
    if (s) s->pu8Buffer.reset(new (std::nothrow) QZ_U8[QZ_PHONE_BUF_LEN]);
    if (!s || !s->pu8Buffer) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!");
        return -1;
    }
    s->pHandle = pHandle;
    s->u32BufferLen = QZ_PHONE_BUF_LEN;
    s->u64LastTime = s->u64ConnectTime = qz_netcomm_now();
    pstList->sessions.push_back(std::move(s));
    return 0;
}

int qz_phone_del_session(qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle) {
    if (pstList == nullptr || pHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter failure!!!");
        return -1;
    }
    auto& v = pstList->sessions;
    // Frees the sessions with their buffers, so a pointer from qz_phone_get_session is dead
    // afterwards. Finding no match still counts as success.
    v.erase(std::remove_if(v.begin(), v.end(), [pHandle](const auto& s) { return s->pHandle == pHandle; }), v.end());
    return 0;
}

qz_netphone_session_t* qz_phone_get_session(qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle) {
    if (pstList == nullptr || pHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return nullptr;
    }
    for (auto& s : pstList->sessions)
        if (s->pHandle == pHandle) return s.get();
    QZ_LOG(kLog, QZ_LOG_WARN, "not found session, handle:%p!", static_cast<void*>(pHandle));
    return nullptr;
}

int qz_phone_session_feed(qz_netphone_session_t* pstSession, const QZ_U8* pu8Data, QZ_U32 u32DataLen,
                          qz_phone_parse_fn pfnParse, void* pCtx) {
    QZ_U32 off = 0;
    while (off < u32DataLen) {
        // With 8000 of 8192 bytes held and a block of 500, 192 go in first; the other 308 follow
        // as the parser frees room.
        const QZ_U32 take = std::min(u32DataLen - off, pstSession->u32BufferLen - pstSession->u32RealLen);
        // The parser has already seen a full buffer and removed nothing, so another round could
        // not progress.
        if (take == 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "buffer is full!!!");
            return -1;
        }
        memcpy(pstSession->pu8Buffer.get() + pstSession->u32RealLen, pu8Data + off, take);
        pstSession->u32RealLen += take;
        off += take;
        if (pfnParse(pCtx, pstSession) != 0) return -1;
    }
    return 0;
}

void qz_phone_session_consume(qz_netphone_session_t* pstSession, QZ_U32 u32Len) {
    if (u32Len > pstSession->u32RealLen) u32Len = pstSession->u32RealLen;
    pstSession->u32RealLen -= u32Len;
    // The ranges may overlap, hence memmove: with 150 held and 119 consumed, the last 31 bytes
    // move to the front.
    memmove(pstSession->pu8Buffer.get(), pstSession->pu8Buffer.get() + u32Len, pstSession->u32RealLen);
}

int qz_phone_write_callback(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_U8 u8Command, const void* pData,
                            QZ_U32 u32DataLen) {
    if (pstCtrl == nullptr || pHandle == nullptr || u32DataLen > QZ_VXRNET_PAYLOAD_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data! cmd:%d len:%u", u8Command, u32DataLen);
        return -1;
    }
    QZ_U8 frame[QZ_VXRNET_FRAME_MAX];
    // A sequence number is used up even when the build fails or no callback is set, so numbers may
    // have gaps.
    const int n = qz_vxrnet_build(frame, sizeof(frame), QZ_VXRNET_VERSION, u8Command, 0, pstCtrl->au8DevId,
                                  qz_vxrnet_next_seq(), pData, u32DataLen);
    if (n < 0) return -1;
    // Without an owner callback the frame is discarded and reported as sent.
    if (pstCtrl->pfnCtrlCallBack == nullptr) return 0;
    return qz_netcomm_ctrl(pstCtrl, pHandle, EM_NETCOMM_CTRL_WRITE_DATA, frame, static_cast<QZ_U32>(n)) < 0 ? -1 : 0;
}

int qz_phone_set_timer(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_S64 s64Ms) {
    return qz_netcomm_ctrl(pstCtrl, pHandle, EM_NETCOMM_CTRL_SET_TIMER, &s64Ms, sizeof(s64Ms));
}
