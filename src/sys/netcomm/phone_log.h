// Log fetch over the phone upgrade channel (TCP 60008): a phone frame with
// command 54 asks for the unit's log directory; an upload thread packs
// "/tmp/cfgfs/log" into "/tmp/cfgfs/rx_log.tgz" and sends it in 1417-byte
// chunks, each the payload of one phone frame. One log upload at a time per
// unit.
#pragma once

#include "sys/netcomm/phone_frame.h"

#define QZ_PHONE_LOG_ARCHIVE "/tmp/cfgfs/rx_log.tgz"
#define QZ_VXRGET_LOG_DATA_LEN 1400

typedef enum {
    SEND_LOG_FILE_START = 0,
    SEND_LOG_FILE_CONTINUE = 1,
    SEND_LOG_FILE_COMPLETE = 2,
} SEND_LOG_FILE_T;

// One chunk (wire image, little-endian; only pack/unpack read the bytes).
typedef struct __attribute__((packed)) _vxr_vxrget_log {
    QZ_U8 devID[12];  // not set by the unit
    QZ_U8 cmd;        // SEND_LOG_FILE_T
    QZ_U16 len;       // valid bytes of data, 1-1400
    QZ_U16 seq;       // chunk number from 1
    QZ_U8 data[QZ_VXRGET_LOG_DATA_LEN];
} vxr_vxrget_log_t;
static_assert(sizeof(vxr_vxrget_log_t) == 1417, "log chunk is 1417 bytes");

// 1417, or -1 for a NULL argument or a short output.
int vxr_vxrget_log_pack(const vxr_vxrget_log_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
// 0, or -1 for a NULL argument or fewer than 1417 bytes.
int vxr_vxrget_log_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, vxr_vxrget_log_t* pstRec);

// A log request (the whole phone frame, pu8Frame) from a session of the
// upgrade channel: the owner is asked (UPGRADE_REQUEST with the command
// byte); when it agrees and no log upload runs, the upload thread starts.
// Session layer's thread. 0 when started, -1 when refused or ignored.
int qz_phone_getlog_proc(qz_netcomm_ctrl_t* pstCtrl, qz_netphone_session_t* pstSession, const QZ_U8* pu8Frame,
                         QZ_U32 u32FrameLen);
// The session closed: when the upload is for it, no chunk is written after
// this returns (the thread then ends on its own).
void qz_phone_getlog_session_closed(qz_net_session_t* pHandle);
// True while a log upload runs for that session.
bool qz_phone_getlog_running(qz_net_session_t* pHandle);
// Ends a running upload and joins the thread (the channel is destroyed).
void qz_phone_getlog_stop(void);

// Test seam: builds the archive at the given path (a rooted path) in place
// of tar; NULL restores tar.
void qz_phone_getlog_set_builder(void (*pfnBuild)(const char* ps8Archive));
