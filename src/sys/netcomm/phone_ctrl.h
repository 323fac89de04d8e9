// Phone control channel of the transmitter (TCP 60007, endpoint "phone"):
// one phone frame per request, answered with one frame carrying the same
// command. The channel only frames, parses and replies; every decision goes
// to the owner through the netcomm control callback.
//
// The payload records below are the wire forms of the requests and replies
// (packed, bytes only except the time record); they are shared with phone
// clients, so they exist in both builds. Where a request has the layout of
// the owner's host record (byte fields only), it is that record.
#pragma once

#include "sys/netcomm/phone_frame.h"
// qz_vxr_wifiparam_info_t (7 bytes, request of 49, reply of 50) is the
// radio-module protocol's record.
#include "util/vxr/qz_vxr_wifi.h"

// 51 request, 52 reply.
typedef qz_netcomm_videoinfo_t qz_vxr_app_videoinfo_t;

typedef struct __attribute__((packed)) _qz_vxr_app_keepalive {
    QZ_U8 au8DevID[12];
    QZ_U8 u8Resolution;
    QZ_U8 u8Rssi;
    QZ_U8 u8Chnl;
} qz_vxr_app_keepalive_t;

typedef struct __attribute__((packed)) _qz_vxr_app_version {
    QZ_U8 au8DevID[12];
    QZ_U8 au8Version[12];
} qz_vxr_app_version_t;

// Followed by variable data that nobody reads.
typedef struct __attribute__((packed)) _qz_vxr_app_debug_cmd {
    QZ_U8 au8DevID[12];
    QZ_U8 u8Cmd;
} qz_vxr_app_debug_cmd_t;

// 60 request.
typedef qz_netcomm_applogin_t qz_vxr_app_login_t;

typedef qz_netcomm_chscan_t qz_vxr_scan_chl_info_t;

// Login reply: 0 admitted, 2 connection limit reached, 255 refused.
typedef struct __attribute__((packed)) _qz_vxr_login_scan_info {
    QZ_U8 u8Status;
    QZ_U8 u8support;
    qz_vxr_scan_chl_info_t astScanChlInfo[24];
} qz_vxr_login_scan_info_t;

// 61 reply, 72 request.
typedef qz_netcomm_channelinfo_t qz_vxr_app_channelinfo_t;

typedef struct __attribute__((packed)) _qz_vxr_app_realtime {
    QZ_U8 u8VideoStatus;
    QZ_U8 u8UserStatus;
    QZ_U8 u8UpgradeStatus;
    QZ_U8 u8LowPowerFlag;
    QZ_U8 u8VideoMode;
    QZ_U8 u8Resolution;
    QZ_U8 u8Rssi;
} qz_vxr_app_realtime_t;

// Milliseconds since 1970-01-01 00:00 UTC; little-endian on the wire, so
// only qz_vxr_app_ntptime_pack/unpack touch the bytes.
typedef struct _qz_vxr_app_ntptime {
    QZ_U64 u64Time;
} qz_vxr_app_ntptime_t;
#define QZ_VXR_APP_NTPTIME_LEN 8

typedef struct __attribute__((packed)) _qz_vxr_app_wifipswd {
    QZ_U8 au8Pswd[16];
    QZ_U8 u8Suc;
} qz_vxr_app_wifipswd_t;

static_assert(sizeof(qz_vxr_app_videoinfo_t) == 7);
static_assert(sizeof(qz_vxr_app_keepalive_t) == 15);
static_assert(sizeof(qz_vxr_app_version_t) == 24);
static_assert(sizeof(qz_vxr_app_debug_cmd_t) == 13);
static_assert(sizeof(qz_vxr_app_login_t) == 61);
static_assert(sizeof(qz_vxr_login_scan_info_t) == 74);
static_assert(sizeof(qz_vxr_app_channelinfo_t) == 26);
static_assert(sizeof(qz_vxr_app_realtime_t) == 7);
static_assert(sizeof(qz_vxr_app_wifipswd_t) == 17);
// The radio parameters have the layout of the owner's record.
static_assert(sizeof(qz_vxr_wifiparam_info_t) == sizeof(qz_netcomm_wifiinfo_t));

// 8 bytes; -1 for a NULL argument or a short buffer.
int qz_vxr_app_ntptime_pack(const qz_vxr_app_ntptime_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_vxr_app_ntptime_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxr_app_ntptime_t* pstRec);

#if QZ_BUILD_TX
// Endpoint callback of the "phone" row (pUser: the netcomm control record).
// A negative result makes the session layer close the session.
QZ_S32 qz_phone_callback(qz_net_session_t* pHandle, QZ_U8 u8Type, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser);
// Appends received bytes to the session's buffer and handles every whole
// frame, taking a block longer than the free room piece by piece. 0, or -1
// for an unknown session or a frame that can never fit the buffer (the
// caller closes the session).
int qz_phone_msg_process(const qz_netcomm_ctrl_t* pstCtrl, qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle,
                         const QZ_U8* pu8Data, QZ_U32 u32DataLen);
// Sends the login reply held for this session (the owner answered
// APP_LOGIN with QZ_NETCOMM_LOGIN_HELD) and handles the frames that waited
// behind it. Loop thread only: the owner calls it from a task of the
// session layer, for a session it knows to be the one it held the reply
// for. 0; -1 when the session holds no reply (gone, or released before).
int qz_phone_release_login(qz_net_session_t* pHandle);
// -1 once QZ_PHONE_KEEPALIVE_MS passed without a whole frame, else 0.
int qz_phone_check_keepalive(qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle);
// How a control command is taken: the shortest payload its handler reads
// (a shorter request is dropped without a reply) and whether it is taken
// before login (1) or only after (0). 0, or -1 for a command that is never
// handled (unknown, or known and ignored): it is never answered.
int qz_phone_ctrl_command_shape(QZ_U8 u8Cmd, QZ_U32* pu32MinLen, QZ_S32* ps32Open);
#endif

// Sets the unit's wall clock (milliseconds since 1970). On a host build
// nothing touches the machine's clock: the value goes to
// $QZ_SYSROOT/var/clock as "<seconds> <microseconds>". 0, or -1 when the
// clock cannot be set or the value does not fit time_t.
int qz_phone_set_wallclock(QZ_U64 u64Ms);
