// The upgrade service's connection to its radio module's command server
// (TCP 11112): frames of the module protocol with this unit's device type and
// id, sent whole, and replies taken one frame at a time through the shared
// stream assembler, every wait bounded on the monotonic clock.
#pragma once

#include <deque>
#include <vector>

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_wifi.h"

// Why a connection can take no more replies.
typedef enum _QZ_UPGRADE_WIFI_ERR {
    EM_WIFI_OK = 0,
    EM_WIFI_CLOSED = 1,    // the module closed it or a receive failed
    EM_WIFI_PROTOCOL = 2,  // a reply announced more than 1460 bytes, or did not fit
} QZ_UPGRADE_WIFI_ERR_T;

typedef struct _qz_upgrade_wifi_frame {
    QZ_U8 u8Cmd;
    std::vector<QZ_U8> data;
} qz_upgrade_wifi_frame_t;

typedef struct _qz_upgrade_wifi {
    int s32Fd;
    qz_wifimsg_asm_t stAsm;
    std::deque<qz_upgrade_wifi_frame_t> frames;  // whole replies not yet taken
    QZ_UPGRADE_WIFI_ERR_T emErr;
} qz_upgrade_wifi_t;

// Fills a whole frame (1479 bytes of room) with the header and the payload;
// the sequence is this process's counter. Payload length + 19, or -1 for a
// NULL frame or id, or a payload over 1460 bytes.
int qz_vxr_makehdr(QZ_U8* pu8Frame, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32DataLen, QZ_U8 u8DevType,
                   const char* ps8DevId);
// DEV_M47F_RX on the receiver, DEV_M47F_TX on the transmitter.
int qz_upgrade_get_devtype(void);

// Connects within u32ConnectMs; NULL on failure.
qz_upgrade_wifi_t* qz_upgrade_wifiapp_open(const char* szAddr, QZ_U16 u16Port, QZ_U32 u32ConnectMs);
// Takes over a connected socket (made non-blocking).
qz_upgrade_wifi_t* qz_upgrade_wifiapp_wrap(int fd);
int qz_upgrade_wifiapp_close(qz_upgrade_wifi_t* pstWifi);
// One frame with this unit's identity, sent whole; the bytes sent or -1.
int qz_upgrade_wifiapp_send(qz_upgrade_wifi_t* pstWifi, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32DataLen);
// The next whole reply frame, waiting at most u32WaitMs for bytes: its
// payload copied to pu8Buf (returned) with command and length. NULL when
// nothing whole came in time or the connection has an error (emErr).
QZ_U8* qz_upgrade_wifiapp_recv(qz_upgrade_wifi_t* pstWifi, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8* pu8Cmd,
                               QZ_U32* pu32Len, QZ_U32 u32WaitMs);
// Waits until u32WaitMs have passed for a whole reply of u8Cmd (other
// frames are passed over) and reads its seq and suc. 0; -1 when none came
// in time or the connection failed; -2 for a reply too short to hold them.
int qz_upgrade_wifiapp_wait(qz_upgrade_wifi_t* pstWifi, QZ_U8 u8Cmd, QZ_U32 u32WaitMs, QZ_U32* pu32Seq,
                            QZ_U8* pu8Suc);
// Sends u8SendCmd and, unless u8ReplyCmd is 0, waits until u32WaitMs have
// passed for a reply of u8ReplyCmd (other frames are passed over): 0 when its
// suc is 0, else -1.
int qz_upgrade_wifiapp_sndrcv(qz_upgrade_wifi_t* pstWifi, QZ_U8 u8SendCmd, QZ_U8 u8ReplyCmd, const void* pData,
                              QZ_U32 u32DataLen, QZ_U32 u32WaitMs);

// The reader's steps, apart from the socket: feed received bytes (-1 and
// EM_WIFI_PROTOCOL on a framing error), then take whole frames.
int qz_upgrade_wifiapp_feed(qz_upgrade_wifi_t* pstWifi, const QZ_U8* pu8Data, QZ_U32 u32Len);
QZ_U8* qz_upgrade_wifiapp_take(qz_upgrade_wifi_t* pstWifi, QZ_U8* pu8Buf, QZ_U32 u32BufLen, QZ_U8* pu8Cmd,
                               QZ_U32* pu32Len);
// seq and suc of a reply to 5, 6 or 7; -1 for a payload under 5 bytes (the
// missing reserved bytes of a shorter one read as zero).
int qz_upgrade_wifiapp_reply(const QZ_U8* pu8Data, QZ_U32 u32Len, QZ_U32* pu32Seq, QZ_U8* pu8Suc);
