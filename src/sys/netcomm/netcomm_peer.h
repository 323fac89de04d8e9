// Peer link between the transmitter's and the receivers' system managers
// (TCP 11114): the payload records of messages 24-41 and the one writer that
// frames a message and hands it to the owner.
//
// Every message is a 32-byte vxr header (destination EM_MODULE_BULT, request
// flag) and one payload record. Records are packed, integers little-endian;
// in memory each record below holds its integers in host order, and only its
// pack/unpack function reads or writes wire bytes. Text fields are terminated
// within their width: whoever fills one writes at most width - 1 characters.
// The channel record (104), the channel (37), SSID (97) and password (65)
// records are those of the radio-module protocol, here little-endian.
#pragma once

#include "sys/netcomm/qz_netcomm.h"
#include "util/vxr/qz_vxr_wifi.h"

// Longest payload the writer frames (one 2048-byte frame).
#define QZ_PEER_FRAME_MAX 2048
#define QZ_PEER_PAYLOAD_MAX (QZ_PEER_FRAME_MAX - QZ_VXR_HDR_LEN)

// 33: login request (receiver) and reply (transmitter).
typedef struct __attribute__((packed)) _qz_vxr_logininfo {
    QZ_U8 u8Suc;        // reply: 0 accepted, 1 refused, 2 refused as not paired
    QZ_U8 u8DevType;    // PRODUCT_M47F
    QZ_U8 u8DevNum;     // reply: the receiver's slot
    QZ_U8 au8DevIp[32];   // sender's IP address text
    QZ_U8 au8DevMac[16];  // sender's device id
    QZ_U8 au8RelMac[16];  // request: device id of the paired transmitter
    QZ_U8 au8TxSn[8];     // reply: transmitter's serial number
    QZ_U8 as8Ssid[32];    // reply
    QZ_U8 as8Pwd[32];     // reply
    QZ_U32 u32HdmiStatus;
    QZ_U32 u32ViMode;
    QZ_U32 u32RxPairStatus;  // request: the receiver's QZ_PAIR_STATUS_T
    QZ_U32 u32StartStreamFlag;
    qz_vxr_channel_info_t stChnlList;  // reply
    QZ_U8 au8Rsv[32];
} qz_vxr_logininfo_t;
static_assert(sizeof(qz_vxr_logininfo_t) == 291, "login record is 291 bytes");

// The QoS block has the host record's fields and layout (no padding).
typedef qz_netcomm_mediaqos_t qz_vxr_mediaqos_t;
static_assert(sizeof(qz_vxr_mediaqos_t) == 64, "QoS record is 64 bytes");

// 34: keep-alive request (receiver: its signal level in the QoS block) and
// reply (the transmitter's state in bytes 0-123, the rest as received).
typedef struct __attribute__((packed)) _qz_vxr_keepalive_info {
    QZ_U32 u32HdmiStatus;
    QZ_U32 u32Channel;
    QZ_U32 u32SceneMode;  // 1 high bit stream, 2 balance, 3 low delay
    QZ_U32 u32VideoMode;
    QZ_U32 u32Mcs;
    qz_vxr_channel_info_t stChnlList;
    qz_vxr_mediaqos_t stQosInfo;
    QZ_U8 au8Rsv[32];
} qz_vxr_keepalive_info_t;
static_assert(sizeof(qz_vxr_keepalive_info_t) == 220, "keep-alive record is 220 bytes");
#define QZ_VXR_KEEPALIVE_QOS_OFFSET 124
#define QZ_VXR_KEEPALIVE_SIGNAL_OFFSET 176

// 35: scene (lost-frame) mode, transmitter to receiver.
typedef struct __attribute__((packed)) _qz_vxr_scenemodeinfo {
    QZ_U8 u8Suc;
    QZ_U32 u32SceneMode;
    QZ_U8 au8Rsv[32];
} qz_vxr_scenemodeinfo_t;
static_assert(sizeof(qz_vxr_scenemodeinfo_t) == 37, "scene record is 37 bytes");

// 37: default language request and reply (u8Suc 0 when stored).
typedef struct __attribute__((packed)) _qz_vxr_default_language {
    QZ_U8 u8Suc;
    QZ_U32 u32DefaultLanguage;
    QZ_U8 au8Rsv[32];
} qz_vxr_default_language_t;
static_assert(sizeof(qz_vxr_default_language_t) == 37, "language record is 37 bytes");

typedef struct __attribute__((packed)) _qz_vxr_connectinfo {
    QZ_U8 szDevModel[32];
    QZ_U8 szDevId[32];  // the paired receiver's device id
    QZ_U8 szIpAddr[16];
    QZ_S32 nPort;
} qz_vxr_connectinfo_t;
static_assert(sizeof(qz_vxr_connectinfo_t) == 84, "relation entry is 84 bytes");

// 40 reply: the transmitter's pairing relation as stored.
typedef struct __attribute__((packed)) _qz_vxr_connect_relation {
    QZ_S32 nConnectMode;
    QZ_S32 nMaxConnectCount;
    QZ_S32 nConnectCount;
    qz_vxr_connectinfo_t stConnectInfo[2];
} qz_vxr_connect_relation_t;
static_assert(sizeof(qz_vxr_connect_relation_t) == 180, "relation record is 180 bytes");

// Pack writes the record's wire bytes and returns its size, -1 for a null
// argument or a shorter output; unpack returns 0, or -1 for a null argument
// or fewer bytes than the record.
#define QZ_PEER_RECORD(rec)                                                  \
    int rec##_pack(const rec##_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen); \
    int rec##_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, rec##_t* pstRec)

QZ_PEER_RECORD(qz_vxr_logininfo);
QZ_PEER_RECORD(qz_vxr_mediaqos);
QZ_PEER_RECORD(qz_vxr_keepalive_info);
QZ_PEER_RECORD(qz_vxr_scenemodeinfo);
QZ_PEER_RECORD(qz_vxr_default_language);
QZ_PEER_RECORD(qz_vxr_connect_relation);
QZ_PEER_RECORD(qz_netcomm_videoinfo);  // 41, 7 bytes

#undef QZ_PEER_RECORD

// Frames one message (header and nLen payload bytes) in a 2048-byte buffer
// and asks the owner to write it to the session (EM_NETCOMM_CTRL_WRITE_DATA).
// 0; -1 with "bad msg data!" when the payload does not fit, -1 when the
// owner's write fails. Any thread.
int qz_netcomm_peer_write(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, int nCmd, const void* pData, int nLen);
