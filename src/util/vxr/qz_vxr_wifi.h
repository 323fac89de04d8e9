// Radio-module command protocol (TCP 11112, the station's probe on UDP
// 11111): the 19-byte frame header, every payload record, the stream frame
// assembler and the text checks shared by everything that hands SSIDs,
// passwords, countries and channel lists to a radio module.
//
// Pure code for both ends of the link: no logging, libc and STL only, so the
// SoC programs, the upgrade service and the radio-module programs all link
// it (library qz_vxr_wifi).
//
// Byte order: every integer of a payload record is big-endian on this wire.
// The frame's sequence field is the exception: each sender writes it in its
// own CPU order (SoC little-endian, radio module big-endian) and no receiver
// relies on it. The peer link between the units carries some of the same
// records with little-endian integers, hence the order parameter of every
// pack/unpack.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/qz_types.h"
#include "util/vxr/qz_vxr.h"

#define QZ_WIFI_CMD_PORT 11112
#define QZ_WIFI_PROBE_PORT 11111

#define QZ_WIFIMSG_VERSION 1
#define QZ_WIFIMSG_HDR_LEN 19
#define QZ_WIFIMSG_DATA_MAX 1460
#define QZ_WIFIMSG_MAX_LEN (QZ_WIFIMSG_HDR_LEN + QZ_WIFIMSG_DATA_MAX)
#define QZ_WIFIMSG_DEVID_LEN 8

// The station module's channel-load scan; it has no enumerator in VXR_CMD
// because no program of the SoC sends it.
constexpr QZ_U8 VXR_WIFI_RC_SCAN = 23;
constexpr QZ_U8 QZ_WIFI_CMD_MAX = 23;

// Device type of a frame's sender (one byte on the wire).
typedef enum {
    DEV_M47F_RX = 0,
    DEV_M47F_TX = 1,
    DEV_AR9342_AP = 2,
    DEV_AR9342_STA = 3,
} DEVICE_TYPE;

typedef enum {
    QZ_WIFI_ORDER_BE = 0,  // this wire's integers; the radio module's CPU
    QZ_WIFI_ORDER_LE = 1,  // the SoC's CPU (sequence field), the peer link
} qz_wifi_order_t;

// ---------------------------------------------------------------------------
// Frame

// Wire image of a whole frame as the SoC keeps it (1479 bytes). Code never
// reads it through its fields: headers go through qz_wifimsg_pack_hdr /
// qz_wifimsg_unpack_hdr.
typedef struct __attribute__((packed)) _qz_netcfg_wifimsg {
    QZ_U8 u8Version;
    QZ_U8 u8Cmd;
    QZ_U32 u32Len;  // big-endian
    QZ_U8 u8DevType;
    QZ_U8 u8DevId[QZ_WIFIMSG_DEVID_LEN];
    QZ_U32 u32Seq;  // sender's CPU order
    QZ_U8 u8Data[QZ_WIFIMSG_DATA_MAX];
} qz_netcfg_wifimsg_t;
static_assert(sizeof(qz_netcfg_wifimsg_t) == QZ_WIFIMSG_MAX_LEN, "radio-module frame is 1479 bytes");

// Host view of a frame header.
typedef struct _qz_wifimsg_hdr {
    QZ_U8 u8Version;
    QZ_U8 u8Cmd;
    QZ_U32 u32Len;  // payload bytes
    QZ_U8 u8DevType;
    char as8DevId[QZ_WIFIMSG_DEVID_LEN + 1];  // always terminated
    QZ_U32 u32Seq;
} qz_wifimsg_hdr_t;

// The id each device type puts into its frames ("TX_123", "RX_123",
// "AP_123", "STA_123"); NULL for an unknown type.
const char* qz_wifi_devid(QZ_U8 u8DevType);

// Writes the 19 header bytes (device id NUL-padded, at most 8 characters;
// version taken from the record). 19, or -1 for a payload length above 1460,
// a NULL argument or an output under 19 bytes.
int qz_wifimsg_pack_hdr(const qz_wifimsg_hdr_t* pstHdr, QZ_U8* pu8Out, QZ_U32 u32OutLen, qz_wifi_order_t emSeqOrder);
// Reads the 19 header bytes without judging them; 0, or -1 under 19 bytes.
int qz_wifimsg_unpack_hdr(const QZ_U8* pu8In, QZ_U32 u32Len, qz_wifimsg_hdr_t* pstHdr, qz_wifi_order_t emSeqOrder);

// Builds a whole frame (version 1) into pu8Out: header and payload. Returns
// 19 + u32DataLen, or -1 when the payload is over 1460 bytes (refused, never
// cut), the output is too small, or data is missing for a non-zero length.
int qz_wifimsg_build(QZ_U8* pu8Out, QZ_U32 u32OutLen, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32DataLen,
                     QZ_U8 u8DevType, const char* ps8DevId, QZ_U32 u32Seq, qz_wifi_order_t emSeqOrder);

// One sending end: its device type and id, the order it writes its sequence
// in, and its frame counter (from 0, +1 per frame built; safe from any
// thread). Initialise with qz_wifimsg_sender_init before use.
typedef struct _qz_wifimsg_sender {
    QZ_U8 u8DevType;
    char as8DevId[QZ_WIFIMSG_DEVID_LEN + 1];
    qz_wifi_order_t emSeqOrder;
    std::atomic<QZ_U32> u32Seq;
} qz_wifimsg_sender_t;

// ps8DevId NULL: the type's own id. Counter back to 0.
void qz_wifimsg_sender_init(qz_wifimsg_sender_t* pstSender, QZ_U8 u8DevType, const char* ps8DevId,
                            qz_wifi_order_t emSeqOrder);
// qz_wifimsg_build with the sender's identity and next sequence number; a
// refused frame takes no number.
int qz_wifimsg_make(qz_wifimsg_sender_t* pstSender, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32DataLen, QZ_U8* pu8Out,
                    QZ_U32 u32OutLen);

// A datagram or buffer holding exactly one frame: 0 with the header and the
// payload pointer, -1 when it is shorter than 19 bytes, announces more than
// 1460 bytes, or its length differs from 19 + the announced length.
int qz_wifimsg_decode_whole(const QZ_U8* pu8In, QZ_U32 u32Len, qz_wifimsg_hdr_t* pstHdr, const QZ_U8** ppu8Data,
                            qz_wifi_order_t emSeqOrder);

// Payload sizes by command, as this protocol defines them: the request a
// module handler reads and the reply a client handler reads. 0 for none,
// -1 for a command without one (or unknown). Handlers may require at least
// this many bytes before reading a record.
QZ_S32 qz_wifimsg_request_len(QZ_U8 u8Cmd);
QZ_S32 qz_wifimsg_reply_len(QZ_U8 u8Cmd);

// ---------------------------------------------------------------------------
// Stream assembler: one per connection. Keeps a partial frame across reads
// (never more than 1479 bytes), checks the announced length before copying
// anything, and hands every whole frame to the callback in stream order.

// hdr: the frame's header; data: its u32Len payload bytes, directly behind
// the 19 header bytes (data - 19 is the whole frame), valid during the call.
// A negative result stops the feed: the rest of the block is dropped and the
// assembler emptied; qz_wifimsg_asm_feed then returns that result.
typedef int (*qz_wifimsg_frame_cb)(const qz_wifimsg_hdr_t* pstHdr, const QZ_U8* pu8Data, void* pUser);

typedef struct _qz_wifimsg_asm {
    QZ_U8 au8Buf[QZ_WIFIMSG_MAX_LEN];
    QZ_U32 u32Have;
    qz_wifi_order_t emSeqOrder;  // the peer's sequence order
} qz_wifimsg_asm_t;

void qz_wifimsg_asm_init(qz_wifimsg_asm_t* pstAsm, qz_wifi_order_t emPeerSeqOrder);
// Drops a partial frame (a new connection starts clean).
void qz_wifimsg_asm_reset(qz_wifimsg_asm_t* pstAsm);
// Feeds one block of received bytes. 0 when every whole frame was handed on
// (a trailing partial frame is kept); -1 on a framing error (a header
// announcing more than 1460 bytes: the stream cannot be resynchronised, the
// caller closes the connection); or the callback's negative result. After a
// negative result the assembler is empty.
int qz_wifimsg_asm_feed(qz_wifimsg_asm_t* pstAsm, const QZ_U8* pu8Data, QZ_U32 u32Len, qz_wifimsg_frame_cb pfnFrame,
                        void* pUser);

// ---------------------------------------------------------------------------
// Payload records. In memory each is packed exactly as on the wire with
// integers in host order; pack writes the record's bytes with integers in
// the given order and returns the record size, or -1 for a NULL argument or
// an output buffer shorter than the record. Unpack returns 0, or -1 for a
// NULL argument or fewer input bytes than the record (a reply that is too
// short is never read). Text fields are NUL-padded and may arrive
// unterminated: read them with qz_wifi_text.

// 37 bytes: set channel (0) request and reply. u8Status: 0 in requests, the
// fail flag in replies (0 success).
typedef struct __attribute__((packed)) _qz_vxr_wifi_channel {
    QZ_U8 u8Status;
    QZ_U32 u32Channel;
    QZ_U8 au8Rsv[32];
} qz_vxr_wifi_channel_t;
static_assert(sizeof(qz_vxr_wifi_channel_t) == 37, "qz_vxr_wifi_channel_t is 37 bytes");

// 37 bytes: power test (8) request; u32Channel carries the power value.
typedef struct __attribute__((packed)) _qz_vxr_test_power_info {
    QZ_U8 u8Status;
    QZ_U32 u32Channel;
    QZ_U8 au8Rsv[32];
} qz_vxr_test_power_info_t;
static_assert(sizeof(qz_vxr_test_power_info_t) == 37, "qz_vxr_test_power_info_t is 37 bytes");

// 37 bytes: reply to upgrade start/block/end (5, 6, 7). seq: the block the
// module expects next (0 for start and end); suc: 0 success.
typedef struct __attribute__((packed)) _qz_vxr_upgrade_reply {
    QZ_U32 seq;
    QZ_U8 suc;
    QZ_U8 aucRsv[32];
} qz_vxr_upgrade_reply_t;
static_assert(sizeof(qz_vxr_upgrade_reply_t) == 37, "qz_vxr_upgrade_reply_t is 37 bytes");

// 16 bytes: radio link quality.
typedef struct __attribute__((packed)) _qz_vxr_connect_info {
    QZ_S32 s32ConnectStatus;  // 1 associated, 0 not
    QZ_S32 s32Link;
    QZ_S32 s32Level;  // dBm
    QZ_S32 s32Noise;  // dBm
} qz_vxr_connect_info_t;
static_assert(sizeof(qz_vxr_connect_info_t) == 16, "qz_vxr_connect_info_t is 16 bytes");

// 20 bytes: one station's rate.
typedef struct __attribute__((packed)) _qz_vxr_node_info {
    QZ_S32 s32Per;
    QZ_S32 s32Rate;
    QZ_U8 u8DevMac[12];  // 12 hex digits, not terminated
} qz_vxr_node_info_t;
static_assert(sizeof(qz_vxr_node_info_t) == 20, "qz_vxr_node_info_t is 20 bytes");

#define QZ_VXR_WIFIRATE_NODES 5
// 104 bytes: per-station rates (access point).
typedef struct __attribute__((packed)) _qz_vxr_wifirate_info {
    QZ_S32 s32Node_num;  // valid nodes, at most 5
    qz_vxr_node_info_t node[QZ_VXR_WIFIRATE_NODES];
} qz_vxr_wifirate_info_t;
static_assert(sizeof(qz_vxr_wifirate_info_t) == 104, "qz_vxr_wifirate_info_t is 104 bytes");

// 193 bytes: keep-alive (1) request and reply.
typedef struct __attribute__((packed)) _qz_vxr_wifi_keep_alive {
    QZ_U8 u8DevType;
    QZ_U32 u32Chnl;
    QZ_U32 u32Mcs;
    QZ_U8 au8DevIp[16];
    QZ_U8 au8DevMac[16];
    qz_vxr_connect_info_t stWirelessInfo;
    qz_vxr_wifirate_info_t stRateInfo;
    QZ_U8 au8Rsv[32];
} qz_vxr_wifi_keep_alive_t;
static_assert(sizeof(qz_vxr_wifi_keep_alive_t) == 193, "qz_vxr_wifi_keep_alive_t is 193 bytes");

// 40 bytes: one scanned access point.
typedef struct __attribute__((packed)) _qz_vxr_apinfo {
    char acSSID[32];
    QZ_S32 nChannel;
    QZ_S32 nSignalLevel;
} qz_vxr_apinfo_t;
static_assert(sizeof(qz_vxr_apinfo_t) == 40, "qz_vxr_apinfo_t is 40 bytes");

#define QZ_VXR_APLIST_MAX 32
// 1284 bytes: scanned access points.
typedef struct __attribute__((packed)) _qz_vxr_apinfo_list {
    QZ_U32 u32ScanNum;  // entries used, at most 32 (check before indexing)
    qz_vxr_apinfo_t astApList[QZ_VXR_APLIST_MAX];
} qz_vxr_apinfo_list_t;
static_assert(sizeof(qz_vxr_apinfo_list_t) == 1284, "qz_vxr_apinfo_list_t is 1284 bytes");

// 1317 bytes: scan-AP (2) reply.
typedef struct __attribute__((packed)) _qz_vxr_scanapinfo {
    QZ_U8 u8Status;
    qz_vxr_apinfo_list_t stScanInfo;
    QZ_U8 au8Rsv[32];
} qz_vxr_scanapinfo_t;
static_assert(sizeof(qz_vxr_scanapinfo_t) == 1317, "qz_vxr_scanapinfo_t is 1317 bytes");

// 42 bytes: connect (3) request. Security type 2 = WPA-PSK; an empty SSID
// asks for a reconnection with the stored pairing; the password field holds
// exactly 8 characters.
typedef struct __attribute__((packed)) _qz_vxr_connect_req {
    QZ_U8 u8Status;
    QZ_U8 u8SecType;
    char as8Ssid[32];
    char as8Pwd[8];
} qz_vxr_connect_req_t;
static_assert(sizeof(qz_vxr_connect_req_t) == 42, "qz_vxr_connect_req_t is 42 bytes");

// 74 bytes: connect (3) reply: fail flag, zeros.
typedef struct __attribute__((packed)) _qz_vxr_connect_reply {
    QZ_U8 u8Status;
    QZ_U8 au8Rsv[73];
} qz_vxr_connect_reply_t;
static_assert(sizeof(qz_vxr_connect_reply_t) == 74, "qz_vxr_connect_reply_t is 74 bytes");

// 3 bytes: one channel's scan score.
typedef struct __attribute__((packed)) _qz_vxr_chnlinfo {
    QZ_U8 u8Channel;  // 1-based position in the module's channel list
    QZ_U8 u8Bad;      // 1 when the score is above 20
    QZ_U8 u8SignalLevel;  // the score
} qz_vxr_chnlinfo_t;
static_assert(sizeof(qz_vxr_chnlinfo_t) == 3, "qz_vxr_chnlinfo_t is 3 bytes");

#define QZ_VXR_CHNL_MAX 24
// 105 bytes: scan-channel (10) reply; entry i is list position i + 1.
typedef struct __attribute__((packed)) _qz_vxr_scan_chnlinfo {
    QZ_U8 u8Status;
    qz_vxr_chnlinfo_t astScanChlInfo[QZ_VXR_CHNL_MAX];
    QZ_U8 au8Rsv[32];
} qz_vxr_scan_chnlinfo_t;
static_assert(sizeof(qz_vxr_scan_chnlinfo_t) == 105, "qz_vxr_scan_chnlinfo_t is 105 bytes");

// 97 bytes: set-SSID (11) request, get-SSID (18) reply.
typedef struct __attribute__((packed)) _qz_vxr_apssid_info {
    QZ_U8 u8Status;
    char as8Ssid[32];
    char as8Pwd[32];
    QZ_U8 au8Rsv[32];
} qz_vxr_apssid_info_t;
static_assert(sizeof(qz_vxr_apssid_info_t) == 97, "qz_vxr_apssid_info_t is 97 bytes");

// 49 bytes: set station IP (12) request.
typedef struct __attribute__((packed)) _qz_vxr_staip {
    QZ_U8 u8Status;
    QZ_U8 au8StaIp[16];  // dotted IPv4 text
    QZ_U8 au8Rsv[32];
} qz_vxr_staip_t;
static_assert(sizeof(qz_vxr_staip_t) == 49, "qz_vxr_staip_t is 49 bytes");

// 104 bytes: the unit's channel list.
typedef struct __attribute__((packed)) _qz_vxr_channel_info {
    char as8Country[4];
    QZ_S32 s32ChannelNum;  // channels used, 0-24 (check before indexing)
    QZ_S32 as32Channellist[QZ_VXR_CHNL_MAX];
} qz_vxr_channel_info_t;
static_assert(sizeof(qz_vxr_channel_info_t) == 104, "qz_vxr_channel_info_t is 104 bytes");

// 137 bytes: set channel list (13) request.
typedef struct __attribute__((packed)) _qz_vxr_chnllist_info {
    QZ_U8 u8Status;
    qz_vxr_channel_info_t stChnlList;
    QZ_U8 au8Rsv[32];
} qz_vxr_chnllist_info_t;
static_assert(sizeof(qz_vxr_chnllist_info_t) == 137, "qz_vxr_chnllist_info_t is 137 bytes");

// 7 bytes: radio parameters (14, 15; reserved).
typedef struct __attribute__((packed)) _qz_vxr_wifiparam_info {
    QZ_U8 u8Type;
    QZ_U8 u8Mode;
    QZ_U8 u8Mcs;
    QZ_U8 u8Rssi;
    QZ_U8 u8Chl;
    QZ_U8 u8Country;
    QZ_U8 u8BandWidth;
} qz_vxr_wifiparam_info_t;
static_assert(sizeof(qz_vxr_wifiparam_info_t) == 7, "qz_vxr_wifiparam_info_t is 7 bytes");

// 65 bytes: set password (21) request.
typedef struct __attribute__((packed)) _qz_vxr_ap_passwd {
    QZ_U8 u8Suc;
    QZ_U8 au8Passwd[32];
    QZ_U8 au8Rsv[32];
} qz_vxr_ap_passwd_t;
static_assert(sizeof(qz_vxr_ap_passwd_t) == 65, "qz_vxr_ap_passwd_t is 65 bytes");

// 48 bytes: get version (17) reply.
typedef struct __attribute__((packed)) _qz_vxr_wifiver_info {
    QZ_U8 au8WifiVer[16];
    QZ_U8 au8Rsv[32];
} qz_vxr_wifiver_info_t;
static_assert(sizeof(qz_vxr_wifiver_info_t) == 48, "qz_vxr_wifiver_info_t is 48 bytes");

#define QZ_VXR_UPGRADE_BLOCK 512
// 552 bytes: one firmware block (6); seq from 1, len at most 512.
typedef struct __attribute__((packed)) _qz_vxr_upgrade_firmware {
    QZ_U32 seq;
    QZ_U32 len;
    QZ_U8 data[QZ_VXR_UPGRADE_BLOCK];
    QZ_U8 aucRsv[32];
} qz_vxr_upgrade_firmware_t;
static_assert(sizeof(qz_vxr_upgrade_firmware_t) == 552, "qz_vxr_upgrade_firmware_t is 552 bytes");

// 33 bytes: upgrade end (7); XOR of every image byte.
typedef struct __attribute__((packed)) _qz_vxr_upgrade_endinfo {
    QZ_U8 checkSum;
    QZ_U8 aucRsv[32];
} qz_vxr_upgrade_endinfo_t;
static_assert(sizeof(qz_vxr_upgrade_endinfo_t) == 33, "qz_vxr_upgrade_endinfo_t is 33 bytes");

// 33 bytes: one linked receiver.
typedef struct __attribute__((packed)) _connect_sta_info {
    QZ_U8 status;  // non-zero: present
    char mac[32];  // 12 hex digits, text
} connect_sta_info_t;
static_assert(sizeof(connect_sta_info_t) == 33, "connect_sta_info_t is 33 bytes");

// 67 bytes: linked receivers (22).
typedef struct __attribute__((packed)) _set_ap_mac_info {
    QZ_U8 rx_num;  // 0-2
    connect_sta_info_t sta_info[2];
} set_ap_mac_info_t;
static_assert(sizeof(set_ap_mac_info_t) == 67, "set_ap_mac_info_t is 67 bytes");

// 8 bytes: one channel's load.
typedef struct __attribute__((packed)) _qz_vxr_rc_chnl_load {
    QZ_U32 u32Channel;
    QZ_U32 u32Load;
} qz_vxr_rc_chnl_load_t;
static_assert(sizeof(qz_vxr_rc_chnl_load_t) == 8, "qz_vxr_rc_chnl_load_t is 8 bytes");

// 196 bytes: channel-load scan (23) reply.
typedef struct __attribute__((packed)) _qz_vxr_rc_scan_result {
    QZ_U32 u32Count;  // entries used, at most 24
    qz_vxr_rc_chnl_load_t astLoad[QZ_VXR_CHNL_MAX];
} qz_vxr_rc_scan_result_t;
static_assert(sizeof(qz_vxr_rc_scan_result_t) == 196, "qz_vxr_rc_scan_result_t is 196 bytes");

#define QZ_VXR_WIFI_RECORD(rec)                                                                                     \
    int rec##_pack(const rec##_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen,                                         \
                   qz_wifi_order_t emOrder = QZ_WIFI_ORDER_BE);                                                    \
    int rec##_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, rec##_t* pstRec, qz_wifi_order_t emOrder = QZ_WIFI_ORDER_BE)

QZ_VXR_WIFI_RECORD(qz_vxr_wifi_channel);
QZ_VXR_WIFI_RECORD(qz_vxr_test_power_info);
QZ_VXR_WIFI_RECORD(qz_vxr_upgrade_reply);
QZ_VXR_WIFI_RECORD(qz_vxr_connect_info);
QZ_VXR_WIFI_RECORD(qz_vxr_node_info);
QZ_VXR_WIFI_RECORD(qz_vxr_wifirate_info);
QZ_VXR_WIFI_RECORD(qz_vxr_wifi_keep_alive);
QZ_VXR_WIFI_RECORD(qz_vxr_apinfo);
QZ_VXR_WIFI_RECORD(qz_vxr_apinfo_list);
QZ_VXR_WIFI_RECORD(qz_vxr_scanapinfo);
QZ_VXR_WIFI_RECORD(qz_vxr_connect_req);
QZ_VXR_WIFI_RECORD(qz_vxr_connect_reply);
QZ_VXR_WIFI_RECORD(qz_vxr_chnlinfo);
QZ_VXR_WIFI_RECORD(qz_vxr_scan_chnlinfo);
QZ_VXR_WIFI_RECORD(qz_vxr_apssid_info);
QZ_VXR_WIFI_RECORD(qz_vxr_staip);
QZ_VXR_WIFI_RECORD(qz_vxr_channel_info);
QZ_VXR_WIFI_RECORD(qz_vxr_chnllist_info);
QZ_VXR_WIFI_RECORD(qz_vxr_wifiparam_info);
QZ_VXR_WIFI_RECORD(qz_vxr_ap_passwd);
QZ_VXR_WIFI_RECORD(qz_vxr_wifiver_info);
QZ_VXR_WIFI_RECORD(qz_vxr_upgrade_firmware);
QZ_VXR_WIFI_RECORD(qz_vxr_upgrade_endinfo);
QZ_VXR_WIFI_RECORD(connect_sta_info);
QZ_VXR_WIFI_RECORD(set_ap_mac_info);
QZ_VXR_WIFI_RECORD(qz_vxr_rc_chnl_load);
QZ_VXR_WIFI_RECORD(qz_vxr_rc_scan_result);

#undef QZ_VXR_WIFI_RECORD

// The replies that are a fail flag followed by zeros (power test 37,
// connect 74, set SSID 97, set station IP 49, channel list 137, WPS 33,
// reboot 33, password 65, set-error acknowledge 1): writes u8Status and
// u32Size - 1 zero bytes. u32Size, or -1 for size 0 or a short output.
int qz_vxr_wifi_status_pack(QZ_U8 u8Status, QZ_U32 u32Size, QZ_U8* pu8Out, QZ_U32 u32OutLen);

// ---------------------------------------------------------------------------
// Text fields and the shared text checks.

// The text of a NUL-padded field of u32Size bytes (up to its first NUL, at
// most u32Size bytes; never reads past the field).
std::string qz_wifi_text(const void* pField, QZ_U32 u32Size);
template <class C, size_t N>
inline std::string qz_wifi_text(const C (&field)[N]) {
    static_assert(sizeof(C) == 1, "byte field");
    return qz_wifi_text(field, N);
}
// Fills a field of u32Size bytes with at most u32Size - 1 characters of the
// text and NUL padding (the field is always terminated).
void qz_wifi_set_text(void* pField, QZ_U32 u32Size, std::string_view sText);
template <class C, size_t N>
inline void qz_wifi_set_text(C (&field)[N], std::string_view sText) {
    static_assert(sizeof(C) == 1, "byte field");
    qz_wifi_set_text(field, N, sText);
}

// Texts that reach the radio's configuration and tools: printable ASCII
// without '"', '\', '$' or '`'. SSID 1-31 bytes, password 8-31 bytes.
bool qz_wifi_ssid_valid(std::string_view sSsid);
bool qz_wifi_password_valid(std::string_view sPassword);
// Country code: exactly two upper-case letters.
bool qz_wifi_country_valid(std::string_view sCountry);
// Channel-list count: 0-24.
bool qz_wifi_chnl_count_valid(QZ_S64 s64Count);
// A channel a list may name: 1-196 (0 and the rest mean nothing to the
// radio module).
bool qz_wifi_chnl_valid(QZ_S64 s64Channel);
