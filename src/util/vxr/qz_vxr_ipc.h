// Payloads of the local IPC messages between the system manager and the
// media engine. Each record has one pack and one unpack function here;
// multi-byte fields are little-endian on the wire, whatever the host.
#pragma once

#include <cstring>

#include "util/qz_types.h"
#include "util/misc/qz_bytes.h"

#define QZ_IPC_ADDR_LEN 32

// 81: receiver or phone app to send to.
typedef struct _qz_addudp_info {
    QZ_U8 u8Chnl;  // 1 main stream (receiver), 2 second stream (phone app)
    QZ_S8 szDstAddr[QZ_IPC_ADDR_LEN];
} __attribute__((packed)) _qz_addudp_info_t;
static_assert(sizeof(_qz_addudp_info_t) == 33, "81 payload is 33 bytes");

// 87: the HDMI input description.
typedef struct _qz_vxr_inputinfo {
    QZ_S32 s32Width;
    QZ_S32 s32Height;
    QZ_S32 s32Framerate;
    QZ_S32 s32Interlaced;
    QZ_S32 s32Status;
    QZ_U8 au8Rsv[32];
} __attribute__((packed)) qz_vxr_inputinfo_t;
static_assert(sizeof(qz_vxr_inputinfo_t) == 52, "87 payload is 52 bytes");

// 96 / 97: a phone app on the RTSP allow-list.
typedef struct _qz_vxr_rtspsession {
    QZ_U64 u64Id;
    QZ_S8 as8Ip[QZ_IPC_ADDR_LEN];
    QZ_U8 au8Rsv[32];
} __attribute__((packed)) qz_vxr_rtspsession_t;
static_assert(sizeof(qz_vxr_rtspsession_t) == 72, "96/97 payload is 72 bytes");

typedef struct _qz_netcomm_videoinfo {
    QZ_U8 u8Chnl;
    QZ_U8 u8EncType;
    QZ_U8 u8EncMode;
    QZ_U8 u8Reslution;
    QZ_U8 u8FrameRate;
    QZ_U8 u8BitRate;
    QZ_U8 u8Gop;
} __attribute__((packed)) qz_netcomm_videoinfo_t;
static_assert(sizeof(qz_netcomm_videoinfo_t) == 7, "video info is 7 bytes");

// 145: switch of bit rate or coding type.
typedef struct _qz_switch_videoinfo {
    QZ_S32 nLostFrameMode;
    qz_netcomm_videoinfo_t stVideoInfo;
    QZ_U8 u8Pad;
} __attribute__((packed)) qz_switch_videoinfo_t;
static_assert(sizeof(qz_switch_videoinfo_t) == 12, "145 payload is 12 bytes");

// The bit rate (kbit/s) a 145 switch's code stands for: 2 the high-bit-stream
// rate, any other non-zero code the balanced one; 0 changes nothing (0).
inline QZ_S32 qz_vxr_switch_bitrate_kbps(QZ_U8 u8Code) { return u8Code == 0 ? 0 : (u8Code == 2 ? 12000 : 8000); }

// Each pack writes exactly sizeof(record) bytes; each unpack reads them.
inline void qz_vxr_pack_u32(QZ_U8* out, QZ_U32 v) { qz_put_le32(out, v); }
inline QZ_U32 qz_vxr_unpack_u32(const QZ_U8* in) { return qz_get_le32(in); }

inline void qz_vxr_pack_addudp(QZ_U8* out, const _qz_addudp_info_t* r) {
    out[0] = r->u8Chnl;
    memcpy(out + 1, r->szDstAddr, QZ_IPC_ADDR_LEN);
}
// The address text comes back terminated (its last byte is forced to 0).
inline void qz_vxr_unpack_addudp(const QZ_U8* in, _qz_addudp_info_t* r) {
    r->u8Chnl = in[0];
    memcpy(r->szDstAddr, in + 1, QZ_IPC_ADDR_LEN);
    r->szDstAddr[QZ_IPC_ADDR_LEN - 1] = '\0';
}

inline void qz_vxr_pack_inputinfo(QZ_U8* out, const qz_vxr_inputinfo_t* r) {
    qz_put_le32(out, static_cast<QZ_U32>(r->s32Width));
    qz_put_le32(out + 4, static_cast<QZ_U32>(r->s32Height));
    qz_put_le32(out + 8, static_cast<QZ_U32>(r->s32Framerate));
    qz_put_le32(out + 12, static_cast<QZ_U32>(r->s32Interlaced));
    qz_put_le32(out + 16, static_cast<QZ_U32>(r->s32Status));
    memcpy(out + 20, r->au8Rsv, sizeof(r->au8Rsv));
}
inline void qz_vxr_unpack_inputinfo(const QZ_U8* in, qz_vxr_inputinfo_t* r) {
    r->s32Width = static_cast<QZ_S32>(qz_get_le32(in));
    r->s32Height = static_cast<QZ_S32>(qz_get_le32(in + 4));
    r->s32Framerate = static_cast<QZ_S32>(qz_get_le32(in + 8));
    r->s32Interlaced = static_cast<QZ_S32>(qz_get_le32(in + 12));
    r->s32Status = static_cast<QZ_S32>(qz_get_le32(in + 16));
    memcpy(r->au8Rsv, in + 20, sizeof(r->au8Rsv));
}

inline void qz_vxr_pack_rtspsession(QZ_U8* out, const qz_vxr_rtspsession_t* r) {
    qz_put_le64(out, r->u64Id);
    memcpy(out + 8, r->as8Ip, QZ_IPC_ADDR_LEN);
    memcpy(out + 40, r->au8Rsv, sizeof(r->au8Rsv));
}
inline void qz_vxr_unpack_rtspsession(const QZ_U8* in, qz_vxr_rtspsession_t* r) {
    r->u64Id = qz_get_le64(in);
    memcpy(r->as8Ip, in + 8, QZ_IPC_ADDR_LEN);
    r->as8Ip[QZ_IPC_ADDR_LEN - 1] = '\0';
    memcpy(r->au8Rsv, in + 40, sizeof(r->au8Rsv));
}

inline void qz_vxr_pack_switchvideo(QZ_U8* out, const qz_switch_videoinfo_t* r) {
    qz_put_le32(out, static_cast<QZ_U32>(r->nLostFrameMode));
    memcpy(out + 4, &r->stVideoInfo, sizeof(r->stVideoInfo));
    out[11] = 0;
}
inline void qz_vxr_unpack_switchvideo(const QZ_U8* in, qz_switch_videoinfo_t* r) {
    r->nLostFrameMode = static_cast<QZ_S32>(qz_get_le32(in));
    memcpy(&r->stVideoInfo, in + 4, sizeof(r->stVideoInfo));
    r->u8Pad = 0;
}
