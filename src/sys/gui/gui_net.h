// The receiver's GUI socket: the messages the system manager sends the
// display process at 127.0.0.1:60006 (an 8-byte header and a payload,
// little-endian), their records with one pack and one unpack each, and the
// connection itself.
#pragma once

#include <atomic>
#include <cstddef>

#include "util/qz_types.h"

#define QZ_GUI_HOST "127.0.0.1"
#define QZ_GUI_PORT 60006
#define QZ_GUI_MAGIC 0x24
#define QZ_GUI_HEAD_LEN 8
// Every message is built in one buffer of this size.
#define QZ_GUI_MSG_MAX 512
#define QZ_GUI_PAYLOAD_MAX (QZ_GUI_MSG_MAX - QZ_GUI_HEAD_LEN)
// A send the display does not take within this time fails, and so does a
// connect it does not accept (the reminder thread must stay stoppable).
#define QZ_GUI_SEND_TIMEOUT_MS 1000

typedef enum {
    QT_EVEN_INIT = 0,
    QT_EVEN_UP = 1,
    QT_EVEN_DOWN = 2,
    QT_EVEN_LEFT = 3,
    QT_EVEN_RIGHT = 4,
    QT_EVEN_ENTER = 5,
    QT_EVEN_BACK = 6,
    QT_EVEN_MENU = 7,
    QT_EVEN_REQUEST_TX_PAGE = 8,
    QT_EVEN_ANSWER_TX_PAGE = 9,
    QT_EVEN_REQUEST_RX_PAGE = 10,
    QT_EVEN_ANSWER_RX_PAGE = 11,
    QT_EVEN_REQUEST_NETWORK_PAGE = 12,
    QT_EVEN_ANSWER_NETWORK_PAGE = 13,
    QT_EVEN_ANSWER_WIFIINFO_PAGE = 14,
    QT_EVEN_REQUEST_DEVICE_PAGE = 15,
    QT_EVEN_ANSWER_DEVICE_PAGE = 16,
    QT_EVEN_OPEN_SEARCH_PAGE = 17,
    QT_EVEN_CLOSE_SEARCH_PAGE = 18,
    QT_EVEN_SET_TX_PAGE = 19,
    QT_EVEN_SET_RX_PAGE = 20,
    QT_EVEN_SET_NETWORK_PAGE = 21,
    QT_EVEN_SET_DEVICE_PAGE = 22,
    QT_EVEN_SHOW_DEVICE_INFO_PAGE = 23,
    QT_EVEN_CLOSE_DEVICE_INFO_PAGE = 24,
    QT_EVEN_SHOW_DEVICE_INFO_PAGE2 = 25,
    QT_EVEN_CLOSE_DEVICE_INFO_PAGE2 = 26,
    QT_EVEN_SHOW_SWITCH_CHANNEL_PAGE = 27,
    QT_EVEN_CLOSE_SWITCH_CHANNEL_PAGE = 28,
} tag_qt_EvenType_em;

typedef enum {
    OSD_STATUS_SHOW = 0,
    OSD_STATUS_CLOSE = 1,
    OSD_REMIND_SHOW = 2,
    OSD_REMIND_CLOSE = 3,
} tag_cmdType_em;

typedef enum {
    LOGO_HIDE = 0,
    LOGO_SHOW = 1,
} tag_logoStatus_em;

// Message header: '$', 0, payload length, event type.
typedef struct _qtSocketHead {
    QZ_U8 Magic;
    QZ_U8 Reserved;
    QZ_U16 Length;
    QZ_U32 Type;
} qtSocketHead_t;
static_assert(sizeof(qtSocketHead_t) == QZ_GUI_HEAD_LEN, "GUI header is 8 bytes");

// Payload of 17 and 18: a reminder or status line.
typedef struct _osd_Info {
    QZ_U32 cmd;        // tag_cmdType_em
    QZ_U32 logo_flag;  // tag_logoStatus_em
    QZ_S8 text[128];   // terminated, the rest zero
} osd_Info_t;
static_assert(sizeof(osd_Info_t) == 136, "reminder record is 136 bytes");

// Payload of 25: the device information page.
typedef struct _device_info {
    QZ_U32 wifiChannel;
    QZ_S32 wifiSignal;
    QZ_S32 wifiMcs;
    QZ_FLOAT lostRate;
    QZ_U32 lostPkg;
    QZ_U32 lostFrame;
    QZ_S8 ssid[32];
    QZ_S8 version[32];  // "RX:%s TX:%s"
} device_info_t;
static_assert(sizeof(device_info_t) == 88, "device information record is 88 bytes");

// Wire images; pack returns the bytes written (0 when the buffer is short),
// unpack 0 or -1 (short input). Unpacked texts are terminated.
size_t qz_gui_head_pack(const qtSocketHead_t* pstHead, QZ_U8* pu8Out, size_t outLen);
int qz_gui_head_unpack(const QZ_U8* pu8In, size_t inLen, qtSocketHead_t* pstHead);
size_t qz_gui_osdinfo_pack(const osd_Info_t* pstInfo, QZ_U8* pu8Out, size_t outLen);
int qz_gui_osdinfo_unpack(const QZ_U8* pu8In, size_t inLen, osd_Info_t* pstInfo);
size_t qz_gui_devinfo_pack(const device_info_t* pstInfo, QZ_U8* pu8Out, size_t outLen);
int qz_gui_devinfo_unpack(const QZ_U8* pu8In, size_t inLen, device_info_t* pstInfo);

// One message: header and the payload bytes as given (already packed).
// Types other than 17, 18, 25 and 26 go out as type 0. The bytes sent, or
// -1 (no socket, a payload over QZ_GUI_PAYLOAD_MAX, a failed send).
int qz_send_to_qt(int nSocket, int nType, const void* pPayload, int nLength);

// Connects to the display process. Creating the socket is retried every
// 5 ms while *pnRunFlag is 1 (NULL: once). The socket gets the send timer
// before the connect. The socket, or -1.
int qz_socket_open(const std::atomic<int>* pnRunFlag);
