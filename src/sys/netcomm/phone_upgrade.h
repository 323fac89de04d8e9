// Phone upgrade and log channel (TCP 60008, endpoint "phone upgrade", both
// builds). One byte stream carries firmware uploads in 60-byte upgrade
// frames with an XOR check, and log requests as phone frames (command 54,
// phone_log.h). An upload is stored as "/tmp/firmware/ZEZ_TX.img" (receiver:
// "ZEZ_RX.img") and handed to the owner, who passes it to the upgrade
// service.
//
// The records below are the wire forms (packed, little-endian), read and
// written only through their pack/unpack functions; phone clients use them
// too.
#pragma once

#include <sys/types.h>

#include "sys/netcomm/phone_frame.h"

#define QZ_VXRUPGRADE_HDR_LEN 60
#define QZ_VXRUPGRADE_DEVID_LEN 16
#define QZ_VXRUPGRADE_CMD_VERSION 1
// The unit's own frames carry this in place of a check byte.
#define QZ_VXRUPGRADE_UNIT_CRC 0xFF
// No upgrade frame may be longer than a session's receive buffer.
#define QZ_VXRUPGRADE_LEN_MAX (QZ_PHONE_BUF_LEN - QZ_VXRUPGRADE_HDR_LEN)
// An upload holds the control channel of every phone: it must be done
// within this base time plus its announced size at the slowest rate a
// phone on the air may keep.
#define QZ_PHONE_UPLOAD_BASE_MS 60000
#define QZ_PHONE_UPLOAD_MIN_RATE (64 * 1024)

typedef struct __attribute__((packed)) _qz_vxrupgrade_frame {
    QZ_U8 u8Magic[4];  // 'V' 'X' 'R' '.'
    QZ_U8 u8DevID[QZ_VXRUPGRADE_DEVID_LEN];
    QZ_U8 u8Cmd;  // 56 start, 57 file data, 58 complete
    QZ_S32 S32CmdVer;
    QZ_U16 u16len;  // payload bytes, from offset 60
    QZ_U8 u8Rsv[32];
    QZ_U8 u8Crc;  // XOR of bytes 0-58 and the payload
} qz_vxrupgrade_frame_t;
static_assert(sizeof(qz_vxrupgrade_frame_t) == QZ_VXRUPGRADE_HDR_LEN, "upgrade frame header is 60 bytes");

// Parser states of an upgrade-channel session (u8status).
typedef enum {
    PHONE_READ_STATUS_INIT = 0,
    PHONE_READ_STATUS_TAG = 1,
    PHONE_READ_STATUS_HDR = 2,
    PHONE_READ_STATUS_DATA = 3,
    PHONE_READ_STATUS_CRC = 4,
    PHONE_READ_STATUS_FINISH = 5,
} PHONE_READ_STATUS_T;

// 56 request.
typedef struct __attribute__((packed)) _qz_upgrade_start_info {
    QZ_U8 u8upgradestatus;
    QZ_U32 u32totallen;  // package bytes
    QZ_U32 u32packnum;   // data packs to come
    QZ_U8 u8rsv[32];
} qz_upgrade_start_info_t;

// 56 reply (u8status 1 ready, 0 not started, 2 check failed), 58 request
// (content not examined) and 58 reply (2 package complete, 0 failed).
typedef struct __attribute__((packed)) _qz_upgrade_status {
    QZ_U8 u8status;
    QZ_U8 u8rsv[32];
} qz_upgrade_status_t;
typedef qz_upgrade_status_t qz_upgrade_start_ack_t;
typedef qz_upgrade_status_t qz_upgrade_finish_info_t;
typedef qz_upgrade_status_t qz_upgrade_finish_ack_t;

// 57 request head; s32buflen data bytes follow.
typedef struct __attribute__((packed)) _qz_upgrade_data_info {
    QZ_S32 s32buflen;
    QZ_S32 s32seq;
    QZ_U8 rsv[32];
} qz_upgrade_data_info_t;

// 57 reply.
typedef struct __attribute__((packed)) _qz_upgrade_data_ack {
    QZ_S32 s32packseq;
    QZ_S32 s32recvlen;
    QZ_U8 u8packstatus;  // 1 stored, 0 not
    QZ_U8 rsv[32];
} qz_upgrade_data_ack_t;

static_assert(sizeof(qz_upgrade_start_info_t) == 41);
static_assert(sizeof(qz_upgrade_status_t) == 33);
static_assert(sizeof(qz_upgrade_data_info_t) == 40);
static_assert(sizeof(qz_upgrade_data_ack_t) == 41);

// Pack: the record's size, or -1 for a NULL argument or a short output.
// Unpack: 0, or -1 for a NULL argument or fewer bytes than the record.
int qz_vxrupgrade_pack_hdr(const qz_vxrupgrade_frame_t* pstHdr, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_vxrupgrade_unpack_hdr(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxrupgrade_frame_t* pstHdr);
int qz_upgrade_start_info_pack(const qz_upgrade_start_info_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_upgrade_start_info_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_upgrade_start_info_t* pstRec);
int qz_upgrade_status_pack(const qz_upgrade_status_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_upgrade_status_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_upgrade_status_t* pstRec);
int qz_upgrade_data_info_pack(const qz_upgrade_data_info_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_upgrade_data_info_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_upgrade_data_info_t* pstRec);
int qz_upgrade_data_ack_pack(const qz_upgrade_data_ack_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_upgrade_data_ack_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_upgrade_data_ack_t* pstRec);

// 1 when at least 4 bytes start with the magic, else 0.
int qz_upgrade_data_checktag(const QZ_U8* pu8Data, QZ_U32 u32Len);
// The check byte of a frame whose u16PayloadLen payload bytes follow its
// header: XOR of header bytes 0-58 and the payload.
QZ_U8 qz_upgrade_data_crc(const QZ_U8* pu8Frame, QZ_U16 u16PayloadLen);
// A whole upgrade frame into pu8Out: magic, device id (at most 16 bytes of
// pu8DevId, NUL-padded), command, version 1, length, reserved zero, then the
// payload; the check byte is the XOR check when bCheck is set (a phone's
// frames), else 0xFF (the unit's). 60 + length, or -1 when it does not fit
// or data is missing.
int qz_vxrupgrade_build(QZ_U8* pu8Out, QZ_U32 u32OutLen, QZ_U8 u8Cmd, const QZ_U8* pu8DevId, QZ_U32 u32DevIdLen,
                        const void* pData, QZ_U16 u16Len, bool bCheck);

// The image an upload becomes (specified path, before qz_path).
const char* qz_phoneupgrade_image_path(void);

// Endpoint callback of the "phone upgrade" row (pUser: the netcomm control
// record). A negative result makes the session layer close the session.
QZ_S32 qz_phoneupgrade_callback(qz_net_session_t* pHandle, QZ_U8 u8Type, QZ_U8* pu8Data, QZ_U32 u32DataLen,
                                void* pUser);
// Appends received bytes (a block longer than the free room piece by piece)
// and handles every whole frame. 0, or -1 for an unknown session or a frame
// that can never fit the buffer (the caller closes the session).
int qz_phone_upgarde_process(qz_netcomm_ctrl_t* pstCtrl, qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle,
                             const QZ_U8* pu8Data, QZ_U32 u32DataLen);
// Builds one upgrade frame from the unit and hands it to the owner; 0, or -1
// when it does not fit a 2048-byte frame or the write fails.
int qz_phoneupgrade_write_callback(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_U8 u8Cmd, const void* pData,
                                   QZ_U16 u16Len);

// The milliseconds an upload of u32TotalLen bytes may take.
QZ_U64 qz_phoneupgrade_deadline_ms(QZ_U32 u32TotalLen);

// Test seams: how image bytes are written, the free bytes of the image's
// filesystem, and the largest package the unit can install. NULL (or a NULL
// member) restores write(2) / statvfs / qz_upgrade_package_capacity.
typedef struct _qz_phoneupgrade_io {
    ssize_t (*pfnWrite)(int fd, const void* buf, size_t len);
    QZ_U64 (*pfnFreeBytes)(const char* dir);
    QZ_U64 (*pfnMaxPackage)(void);
} qz_phoneupgrade_io_t;
void qz_phoneupgrade_set_io(const qz_phoneupgrade_io_t* pstIo);
