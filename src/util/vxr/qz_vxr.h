// The 32-byte vxr header in front of every local IPC and peer-link message,
// and the one numbering of message and command numbers of the system.
#pragma once

#include "util/qz_types.h"

// Also the offset of the payload in every message, so buffer sizes are this plus the payload
// length.
#define QZ_VXR_HDR_LEN 32
// The caller's extra bytes fill offsets 14 to 29, the first 16 of the 18 in u8Rsv.
#define QZ_VXR_EXT_LEN 16
// The two magic bytes are compared one at a time, this one first, so they have no byte order.
#define QZ_VXR_MAGIC0 0x44
#define QZ_VXR_MAGIC1 0x55
// Unpacking refuses any other value, so raising it cuts off every peer that still uses the old
// number.
#define QZ_VXR_VERSION 1

// Flag byte bits.
#define QZ_VXR_FLAG_DEBUG 0x20
#define QZ_VXR_FLAG_RESPONSE 0x40
#define QZ_VXR_FLAG_REQUEST 0x80

// Wire layout, little-endian; packed and unpacked field by field by the
// functions below, never through this record's in-memory image.
typedef struct _qz_vxr_msghdr {
    QZ_U8 u8Magic[2];
    QZ_U8 u8Version;
    // The raw flag byte as received; qz_vxr_msg_decode does not turn it into a request or response
    // value.
    QZ_U8 stFlag;
    // The packing program's module number, taken from the last qz_vxr_msg_init.
    QZ_U16 u16MsgSrc;
    QZ_U16 u16MsgDst;
    QZ_U16 u16MsgNo;
    // One counter per program, shared by all destinations, so one receiver may see gaps.
    QZ_U16 u16MsgSeq;
    // Payload bytes only, header not counted: a message of 132 bytes carries 100 here.
    QZ_U16 u16MsgLen;
    // qz_vxr_msg_decode copies all 18 bytes, the extra data and the two bytes after it.
    QZ_U8 u8Rsv[18];
} __attribute__((packed)) qz_vxr_msghdr_t;
// 2 + 1 + 1 + five 16-bit fields + 18 = 32. The packed attribute rules out padding, and a field
// added here must come out of u8Rsv.
static_assert(sizeof(qz_vxr_msghdr_t) == QZ_VXR_HDR_LEN, "vxr header is 32 bytes");

// These values travel in the source field as 16-bit numbers, so they must be the same in every
// program that exchanges messages.
typedef enum {
    EM_MODULE_UPGRADE = 0,
    EM_MODULE_APP = 1,
    EM_MODULE_MANAGER = 2,
    EM_MODULE_BULT = 3,
} EM_MODULE_NAME_T;

// The numbers travel in the message number field, so an existing one must not be changed or
// reused. Values are written out because the ranges have gaps; a new command needs a number that
// no other entry has.
typedef enum {
    // The Wi-Fi numbers are also row indexes of the payload length table in qz_vxr_wifi.cpp.
    VXR_WIFI_SET_CHANNEL = 0,
    VXR_WIFI_KEEP_ALIVE = 1,
    VXR_WIFI_SCAN_AP = 2,
    VXR_WIFI_CONNECT_AP = 3,
    // Number 4 is skipped; its row in the length table holds -1 for both directions.
    VXR_WIFI_UPGRADE_START = 5,
    VXR_WIFI_UPGRADE_FIRMWARE = 6,
    VXR_WIFI_UPGRADE_END = 7,
    VXR_WIFI_TEST_POWER = 8,
    VXR_WIFI_REBOOT = 9,
    VXR_WIFI_SCAN_CHANNEL = 10,
    VXR_WIFI_SET_SSID = 11,
    VXR_WIFI_SET_STAIP = 12,
    VXR_WIFI_SET_CHANNELLIST = 13,
    VXR_WIFI_SET_PARAM = 14,
    VXR_WIFI_GET_PARAM = 15,
    VXR_WIFI_WPS_MATCH = 16,
    VXR_WIFI_GET_VERSION = 17,
    VXR_WIFI_GET_SSID = 18,
    VXR_WIFI_SET_ERR = 19,
    VXR_WIFI_PROBE_STAIP = 20,
    VXR_WIFI_SET_PASSWD = 21,
    VXR_WIFI_SET_MAC = 22,
    // 23 is the station module's channel-load scan, VXR_WIFI_RC_SCAN of
    // util/vxr/qz_vxr_wifi.h; no SoC program sends it.

    VXR_NET_SET_CHANNEL = 24,
    VXR_NET_SET_SSID = 25,
    // The numbering jumps from 25 to 32 here.
    VXR_NET_SET_PASSWD = 32,
    VXR_NET_LOGIN = 33,
    VXR_NET_KEEPALIVE = 34,
    VXR_NET_SCENE_MODE = 35,
    VXR_NET_PAIR_ACK = 36,
    VXR_NET_SET_LANGUAGE = 37,
    VXR_NET_GET_TXCONNECTINFO = 40,
    VXR_NET_SET_VIDEOINFO = 41,

    VXR_APP_PROBE_CMD = 48,
    VXR_APP_SET_WIFI_PARAM = 49,
    VXR_APP_GET_WIFI_PARAM = 50,
    VXR_APP_SET_VIDEO_PARAM = 51,
    VXR_APP_GET_VIDEO_PARAM = 52,
    VXR_APP_KEEPALIVE = 53,
    VXR_APP_GET_LOG = 54,
    VXR_APP_GET_VERSION = 55,
    VXR_APP_UPGRADE_REQUEST = 56,
    VXR_APP_UPGRADE_FILE_SEND = 57,
    VXR_APP_UPGRADE_COMPLETE = 58,
    VXR_APP_DEBUG = 59,
    VXR_APP_LOGIN = 60,
    VXR_APP_GET_CHANNEL_PARAM = 61,
    VXR_APP_SET_CHANNEL_PARAM = 62,
    VXR_APP_REALTIME = 63,
    VXR_APP_GET_NTPTIME = 64,
    VXR_APP_START_MEDIA = 65,
    VXR_APP_STOP_MEDIA = 66,
    VXR_APP_PASSTHROUCH = 67,
    VXR_APP_LOG_DISPLAY = 68,
    VXR_APP_SET_VIDEOMODE = 69,
    VXR_APP_SET_WIFI_PASSWD = 70,
    VXR_APP_GET_WIFI_PASSWD = 71,
    VXR_APP_SET_CHANNELLIST = 72,
    VXR_CCU_IS_SUPPORT = 73,
    VXR_APP_SET_CHANNEL_SCAN = 74,

    VXR_IPC_UPGARDE_APP = 80,
    // Carries a _qz_addudp_info_t of 33 bytes, packed by qz_vxr_pack_addudp.
    VXR_IPC_ADD_UDPSESSION = 81,
    VXR_IPC_DEL_UDPSESSION = 82,
    VXR_IPC_SET_INPUT_STATUS = 85,
    // Carries a qz_vxr_inputinfo_t of 52 bytes.
    VXR_IPC_REALTIME_INPUT_INFO = 87,
    VXR_IPC_REALTIME_USB_STATUS = 88,
    VXR_IPC_UDPTRANS_INFO = 89,
    // Adding and deleting share one payload record, qz_vxr_rtspsession_t, so the number alone
    // tells them apart.
    VXR_IPC_ADD_RTSPSESSION = 96,
    VXR_IPC_DEL_RTSPSESSION = 97,
    VXR_IPC_SWITCH_WIFICHNL_BEGIN = 98,
    VXR_IPC_SWITCH_WIFICHNL_END = 99,

    VXR_CCU_LOGIN = 100,
    VXR_KEEP_CCU_ALIVE = 101,
    VXR_RECORDING_CMD = 102,
    VXR_PHOTOGRAPH_CMD = 103,
    VXR_GET_PHOTOGRAPH_OR_RECORDING = 104,
    VXR_GETRECORDINGSTATUS_CMD = 105,
    VXR_GET_CAMERA_PARAM = 106,
    VXR_GET_APERTURE_PARAM = 107,
    VXR_SET_APERTURE_PARAM = 108,
    VXR_GET_ISO_PARAM = 109,
    VXR_SET_ISO_PARAM = 110,
    VXR_GET_SHUTTER_PARAM = 111,
    VXR_SET_SHUTTER_PARAM = 112,
    VXR_GET_WHITE_BALANCE_PARAM = 113,
    VXR_SET_WHITE_BALANCE_PARAM = 114,
    VXR_GET_IMAGEFORMAT_PARAM = 115,
    VXR_SET_IMAGEFORMAT_PARAM = 116,
    VXR_SET_ELECTRONIC_FOCUS_PARAM = 117,
    VXR_GET_ELECTRONIC_FOCUS_MODE = 118,
    VXR_SET_ELECTRONIC_FOCUS_MODE = 119,
    VXR_GET_CAMERA_PARAM_LIST = 120,
    VXR_GET_CAMERA_WHITE_BALANCE_LIST = 121,
    VXR_GET_CAMERA_APERTURE_LIST = 122,
    VXR_GET_CAMERA_ISO_LIST = 123,
    VXR_GET_CAMERA_SHUTTER_LIST = 124,
    VXR_GET_IMAGEFORMAT_LIST = 125,
    VXR_GET_ELECTRONIC_FOCUS_MODE_LIST = 126,
    VXR_GET_CAMERA_INIT = 127,
    VXR_GET_CAMERA_MANUFACTURER = 128,
    VXR_GET_CAMERA_RESOLVING_POWER = 129,
    VXR_GET_CAMERA_EXPOSUREMODE = 130,
    VXR_GET_CAMERA_SUPPORT_CMD = 131,
    VXR_GET_CAMERA_MODEL = 132,
    VXR_GET_CAMERA_CONNECTSTATUS = 133,
    VXR_GET_CAMERA_FILELIST = 134,
    VXR_BROWSE_CAMERA_FILE = 135,
    VXR_DOWNLOAD_CAMERA_FILE = 136,
    VXR_DOWNLOAD_START_OR_STOP = 137,
    VXR_SEND_PRIVIEW_TO_APP = 138,
    VXR_GET_CAMERA_PRIVIEW = 139,
    VXR_GET_CONTROLLING_THE_OWNER = 140,
    VXR_SET_CONTROL_POWER = 141,
    VXR_IS_AGREE_CHANGE_MASTER = 142,
    VXR_DELETE_CAMERA_FILE = 143,

    VXR_DECODE_STATUS_CMD = 144,
    // Carries a qz_switch_videoinfo_t of 12 bytes, whose last byte is always packed as 0.
    VXR_IPC_SWITCH_VIDEOINFO = 145,
    VXR_IPC_HANDLE_GS2972 = 146,
} VXR_CMD;

int qz_vxr_msg_init(EM_MODULE_NAME_T emModuleName);
int qz_vxr_msg_hdrlen(void);
// Returns the header length, or -1 with the buffer untouched when it is null or shorter than the
// header.
int qz_vxr_msg_pack_hdr(QZ_U8* u8Buf, QZ_U16 u16BufLen, QZ_U16 u16Dst, QZ_U8 u8Req, QZ_U16 u16MsgNo,
                        const QZ_U8* u8ExtData);
// Returns the payload length, without the header; the bytes to send are that plus QZ_VXR_HDR_LEN.
int qz_vxr_msg_pack_data(QZ_U8* u8Buf, QZ_U16 u16BufLen, const QZ_U8* u8MsgData, QZ_U16 u16MsgLen);
// Each output pointer may be null when its value is not wanted; on -1 none of them is written.
int qz_vxr_msg_unpack_hdr(const QZ_U8* pu8Buf, QZ_U16 u16BufLen, QZ_U16* u16Dst, QZ_U8* u8Req, QZ_U16* u16MsgNo,
                          QZ_U8* u8ExtData);
// The result points into pu8Buf, nothing is copied. Magic and version are not looked at, so call
// qz_vxr_msg_unpack_hdr first.
QZ_U8* qz_vxr_msg_unpack_data(QZ_U8* pu8Buf, QZ_U16 u16BufLen, QZ_U16* u16MsgLen);

// Decodes every header field (for tools and tests); -1 as qz_vxr_msg_unpack_hdr.
int qz_vxr_msg_decode(const QZ_U8* pu8Buf, QZ_U16 u16BufLen, qz_vxr_msghdr_t* pstHdr);
// As qz_vxr_msg_decode, and -1 unless the buffer holds exactly the header and
// the payload it announces (a datagram receiver takes only whole messages).
int qz_vxr_msg_decode_whole(const QZ_U8* pu8Buf, int nLen, qz_vxr_msghdr_t* pstHdr);
