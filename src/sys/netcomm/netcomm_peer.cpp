/*
 * Converts the records exchanged with the peer unit to and from little-endian bytes, and sends
 * framed messages through the session layer. Each pack or unpack function checks its pointers and
 * the buffer size once, then walks the fields with an Out or In cursor that does no checking of
 * its own. The order of those calls is the wire format, so a pack function and its unpack twin
 * must change together. qz_netcomm_peer_write takes payload bytes that are already packed, puts
 * the header in front and hands over the whole frame. No mutable state is shared between calls.
 */
#include "sys/netcomm/netcomm_peer.h"

#include <cstring>

#include "util/log/qz_log.h"
#include "util/vxr/qz_vxr.h"

namespace {

const char* const kLog = "sys.netcomm";

// Sequential little-endian writer and reader over one record's bytes.
struct Out {
    // Next byte to write; each call moves it on by what it wrote, so a skipped or swapped call
    // shifts every later field.
    QZ_U8* p;
    void u8(QZ_U8 v) { *p++ = v; }
    void u32(QZ_U32 v) {
        qz_vxr_pack_u32(p, v);
        p += 4;
    }
    void s32(QZ_S32 v) { u32(static_cast<QZ_U32>(v)); }
    // Copies the bit pattern instead of converting the value: 1.0 becomes 0x3F800000 and goes out
    // as 00 00 80 3F.
    void f32(QZ_FLOAT v) {
        QZ_U32 bits;
        memcpy(&bits, &v, 4);
        u32(bits);
    }
    void bytes(const void* b, size_t n) {
        memcpy(p, b, n);
        p += n;
    }
    // The cursor moves by the full record size whatever the packer returns, so the fields after
    // the list keep their offsets.
    void chnl(const qz_vxr_channel_info_t* c) {
        qz_vxr_channel_info_pack(c, p, sizeof(*c), QZ_WIFI_ORDER_LE);
        p += sizeof(*c);
    }
};

struct In {
    const QZ_U8* p;
    QZ_U8 u8() { return *p++; }
    QZ_U32 u32() {
        QZ_U32 v = qz_vxr_unpack_u32(p);
        p += 4;
        return v;
    }
    // The cast restores the sign: 0xFFFFFFFF read from the wire becomes -1, matching the cast in
    // Out::s32.
    QZ_S32 s32() { return static_cast<QZ_S32>(u32()); }
    QZ_FLOAT f32() {
        QZ_U32 bits = u32();
        QZ_FLOAT v;
        memcpy(&v, &bits, 4);
        return v;
    }
    void bytes(void* b, size_t n) {
        memcpy(b, p, n);
        p += n;
    }
    void chnl(qz_vxr_channel_info_t* c) {
        qz_vxr_channel_info_unpack(p, sizeof(*c), c, QZ_WIFI_ORDER_LE);
        p += sizeof(*c);
    }
};

// The only bounds check on the packing side. It compares with sizeof(T), so the record type must
// have no padding if the fields written are to add up to the size returned.
template <class T>
bool pack_ok(const T* rec, const QZ_U8* out, QZ_U32 outLen) {
    return rec != nullptr && out != nullptr && outLen >= sizeof(T);
}

// A longer input is accepted and its tail ignored; a shorter one is refused before any field of
// the record is touched.
template <class T>
bool unpack_ok(const QZ_U8* in, QZ_U32 len, const T* rec) {
    return in != nullptr && rec != nullptr && len >= sizeof(T);
}

// Shared by the stand-alone record and the keep-alive, so both carry the same layout: the address
// bytes, then eight 4-byte values.
void pack_qos(Out& o, const qz_vxr_mediaqos_t& q) {
    o.bytes(q.au8IpRx, sizeof(q.au8IpRx));
    o.u32(q.u32RecvPackNum);
    o.u32(q.u32RecvFrameNum);
    o.u32(q.u32LossPackNum);
    o.u32(q.u32AllLossPackNum);
    o.f32(q.fLossRate);
    o.s32(q.s32WifiSignal);
    o.s32(q.s32Mjitter);
    o.s32(q.s32Mode);
}

void unpack_qos(In& i, qz_vxr_mediaqos_t* q) {
    i.bytes(q->au8IpRx, sizeof(q->au8IpRx));
    q->u32RecvPackNum = i.u32();
    q->u32RecvFrameNum = i.u32();
    q->u32LossPackNum = i.u32();
    q->u32AllLossPackNum = i.u32();
    q->fLossRate = i.f32();
    q->s32WifiSignal = i.s32();
    q->s32Mjitter = i.s32();
    q->s32Mode = i.s32();
}

}  // namespace

// Returns the number of bytes written, or -1 with the output untouched. Three single bytes and 136
// bytes of fixed-width fields come first, so u32HdmiStatus starts at offset 139 and the channel
// list at 155. Nothing is aligned on the wire, which is why the words go through the cursor.
int qz_vxr_logininfo_pack(const qz_vxr_logininfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (!pack_ok(pstRec, pu8Out, u32OutLen)) return -1;
    Out o{pu8Out};
    o.u8(pstRec->u8Suc);
    o.u8(pstRec->u8DevType);
    o.u8(pstRec->u8DevNum);
    o.bytes(pstRec->au8DevIp, 32);
    o.bytes(pstRec->au8DevMac, 16);
    o.bytes(pstRec->au8RelMac, 16);
    o.bytes(pstRec->au8TxSn, 8);
    o.bytes(pstRec->as8Ssid, 32);
    o.bytes(pstRec->as8Pwd, 32);
    o.u32(pstRec->u32HdmiStatus);
    o.u32(pstRec->u32ViMode);
    o.u32(pstRec->u32RxPairStatus);
    o.u32(pstRec->u32StartStreamFlag);
    o.chnl(&pstRec->stChnlList);
    o.bytes(pstRec->au8Rsv, 32);
    return static_cast<int>(sizeof(*pstRec));
}

// Returns 0 on success, not a length as the pack functions do. Text fields are copied at full
// width with no terminator added, so a 32-character SSID arrives without a zero after it.
int qz_vxr_logininfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxr_logininfo_t* pstRec) {
    if (!unpack_ok(pu8In, u32Len, pstRec)) return -1;
    In i{pu8In};
    pstRec->u8Suc = i.u8();
    pstRec->u8DevType = i.u8();
    pstRec->u8DevNum = i.u8();
    i.bytes(pstRec->au8DevIp, 32);
    i.bytes(pstRec->au8DevMac, 16);
    i.bytes(pstRec->au8RelMac, 16);
    i.bytes(pstRec->au8TxSn, 8);
    i.bytes(pstRec->as8Ssid, 32);
    i.bytes(pstRec->as8Pwd, 32);
    pstRec->u32HdmiStatus = i.u32();
    pstRec->u32ViMode = i.u32();
    pstRec->u32RxPairStatus = i.u32();
    pstRec->u32StartStreamFlag = i.u32();
    i.chnl(&pstRec->stChnlList);
    i.bytes(pstRec->au8Rsv, 32);
    return 0;
}

// The quality record on its own; the body is left to pack_qos so that it cannot drift from the
// copy inside the keep-alive.
int qz_vxr_mediaqos_pack(const qz_vxr_mediaqos_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (!pack_ok(pstRec, pu8Out, u32OutLen)) return -1;
    Out o{pu8Out};
    pack_qos(o, *pstRec);
    return static_cast<int>(sizeof(*pstRec));
}

int qz_vxr_mediaqos_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxr_mediaqos_t* pstRec) {
    if (!unpack_ok(pu8In, u32Len, pstRec)) return -1;
    In i{pu8In};
    unpack_qos(i, pstRec);
    return 0;
}

// Five words take the first 20 bytes, then come the channel list, the quality block and the
// reserved bytes.
int qz_vxr_keepalive_info_pack(const qz_vxr_keepalive_info_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (!pack_ok(pstRec, pu8Out, u32OutLen)) return -1;
    Out o{pu8Out};
    o.u32(pstRec->u32HdmiStatus);
    o.u32(pstRec->u32Channel);
    o.u32(pstRec->u32SceneMode);
    o.u32(pstRec->u32VideoMode);
    o.u32(pstRec->u32Mcs);
    o.chnl(&pstRec->stChnlList);
    // pack_qos takes a reference, and the local copy gives it an ordinary aligned object wherever
    // the member lies in the record.
    qz_vxr_mediaqos_t qos = pstRec->stQosInfo;
    pack_qos(o, qos);
    o.bytes(pstRec->au8Rsv, 32);
    return static_cast<int>(sizeof(*pstRec));
}

int qz_vxr_keepalive_info_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxr_keepalive_info_t* pstRec) {
    if (!unpack_ok(pu8In, u32Len, pstRec)) return -1;
    In i{pu8In};
    pstRec->u32HdmiStatus = i.u32();
    pstRec->u32Channel = i.u32();
    pstRec->u32SceneMode = i.u32();
    pstRec->u32VideoMode = i.u32();
    pstRec->u32Mcs = i.u32();
    i.chnl(&pstRec->stChnlList);
    // Filled as an aligned local first and then assigned, for the same reason as the copy on the
    // packing side.
    qz_vxr_mediaqos_t qos;
    unpack_qos(i, &qos);
    pstRec->stQosInfo = qos;
    i.bytes(pstRec->au8Rsv, 32);
    return 0;
}

// Writes 37 bytes: the flag at offset 0, the mode at offset 1 and the reserved bytes from offset
// 5.
int qz_vxr_scenemodeinfo_pack(const qz_vxr_scenemodeinfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (!pack_ok(pstRec, pu8Out, u32OutLen)) return -1;
    Out o{pu8Out};
    o.u8(pstRec->u8Suc);
    o.u32(pstRec->u32SceneMode);
    o.bytes(pstRec->au8Rsv, 32);
    return static_cast<int>(sizeof(*pstRec));
}

int qz_vxr_scenemodeinfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxr_scenemodeinfo_t* pstRec) {
    if (!unpack_ok(pu8In, u32Len, pstRec)) return -1;
    In i{pu8In};
    pstRec->u8Suc = i.u8();
    pstRec->u32SceneMode = i.u32();
    i.bytes(pstRec->au8Rsv, 32);
    return 0;
}

// Same shape as the scene mode record, with the language number as the word at offset 1.
int qz_vxr_default_language_pack(const qz_vxr_default_language_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (!pack_ok(pstRec, pu8Out, u32OutLen)) return -1;
    Out o{pu8Out};
    o.u8(pstRec->u8Suc);
    o.u32(pstRec->u32DefaultLanguage);
    o.bytes(pstRec->au8Rsv, 32);
    return static_cast<int>(sizeof(*pstRec));
}

int qz_vxr_default_language_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxr_default_language_t* pstRec) {
    if (!unpack_ok(pu8In, u32Len, pstRec)) return -1;
    In i{pu8In};
    pstRec->u8Suc = i.u8();
    pstRec->u32DefaultLanguage = i.u32();
    i.bytes(pstRec->au8Rsv, 32);
    return 0;
}

int qz_vxr_connect_relation_pack(const qz_vxr_connect_relation_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (!pack_ok(pstRec, pu8Out, u32OutLen)) return -1;
    Out o{pu8Out};
    o.s32(pstRec->nConnectMode);
    o.s32(pstRec->nMaxConnectCount);
    o.s32(pstRec->nConnectCount);
    // Every row of the fixed array is sent, whatever nConnectCount says, so the record length
    // never varies. A row takes 84 bytes (32 + 32 + 16 + 4) and the first starts at offset 12.
    for (const qz_vxr_connectinfo_t& e : pstRec->stConnectInfo) {
        o.bytes(e.szDevModel, 32);
        o.bytes(e.szDevId, 32);
        o.bytes(e.szIpAddr, 16);
        o.s32(e.nPort);
    }
    return static_cast<int>(sizeof(*pstRec));
}

int qz_vxr_connect_relation_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxr_connect_relation_t* pstRec) {
    if (!unpack_ok(pu8In, u32Len, pstRec)) return -1;
    In i{pu8In};
    pstRec->nConnectMode = i.s32();
    pstRec->nMaxConnectCount = i.s32();
    pstRec->nConnectCount = i.s32();
    // The loop is bounded by the array and not by the count just received, so a large
    // nConnectCount cannot lead it past the last row.
    for (qz_vxr_connectinfo_t& e : pstRec->stConnectInfo) {
        i.bytes(e.szDevModel, 32);
        i.bytes(e.szDevId, 32);
        i.bytes(e.szIpAddr, 16);
        e.nPort = i.s32();
    }
    return 0;
}

// Seven single bytes, so byte order plays no part here; the result is 7 when the record holds just
// these fields.
int qz_netcomm_videoinfo_pack(const qz_netcomm_videoinfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (!pack_ok(pstRec, pu8Out, u32OutLen)) return -1;
    Out o{pu8Out};
    o.u8(pstRec->u8Chnl);
    o.u8(pstRec->u8EncType);
    o.u8(pstRec->u8EncMode);
    o.u8(pstRec->u8Reslution);
    o.u8(pstRec->u8FrameRate);
    o.u8(pstRec->u8BitRate);
    o.u8(pstRec->u8Gop);
    return static_cast<int>(sizeof(*pstRec));
}

int qz_netcomm_videoinfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_netcomm_videoinfo_t* pstRec) {
    if (!unpack_ok(pu8In, u32Len, pstRec)) return -1;
    In i{pu8In};
    pstRec->u8Chnl = i.u8();
    pstRec->u8EncType = i.u8();
    pstRec->u8EncMode = i.u8();
    pstRec->u8Reslution = i.u8();
    pstRec->u8FrameRate = i.u8();
    pstRec->u8BitRate = i.u8();
    pstRec->u8Gop = i.u8();
    return 0;
}

// Returns 0 once the session layer has accepted the frame and -1 otherwise. It blocks no other
// sender here, as it takes no lock and keeps the frame local.
int qz_netcomm_peer_write(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, int nCmd, const void* pData, int nLen) {
    // A null pData is allowed only with length 0, which sends a bare header. The command must fit
    // 16 bits, because the cast below would turn 0x10001 into command 1.
    if (nLen < 0 || nLen > QZ_PEER_PAYLOAD_MAX || (nLen > 0 && pData == nullptr) || nCmd < 0 || nCmd > 0xFFFF) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data!");
        return -1;
    }
    // Built on the caller's stack: senders run on several threads.
    QZ_U8 frame[QZ_PEER_FRAME_MAX] = {0};
    // The header is packed before the payload, and a negative result from either step ends the
    // call before anything is sent.
    if (qz_vxr_msg_pack_hdr(frame, sizeof(frame), EM_MODULE_BULT, 0, static_cast<QZ_U16>(nCmd), nullptr) < 0 ||
        qz_vxr_msg_pack_data(frame, sizeof(frame), static_cast<const QZ_U8*>(pData), static_cast<QZ_U16>(nLen)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data!");
        return -1;
    }
    // The caller learns of a failed write; the session layer takes the whole
    // frame or nothing.
    if (qz_netcomm_ctrl(pstCtrl, pHandle, EM_NETCOMM_CTRL_WRITE_DATA, frame,
                        static_cast<QZ_U32>(QZ_VXR_HDR_LEN + nLen)) < 0)
        return -1;
    return 0;
}
