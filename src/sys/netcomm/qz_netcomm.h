// Netcomm: the system manager's TCP protocols towards other devices (peer
// link, phone channels). The module owns no socket and no thread: it hands
// its owner a table of endpoints that the session layer runs, and asks the
// owner for every write, timer, setting and login through one control
// callback carrying a QZ_NETCOMM_PARAM_T type.
#pragma once

#include "param/qz_param.h"
#include "util/netmng/qz_netmng.h"
#include "util/qz_types.h"
#include "util/vxr/qz_vxr_ipc.h"

// Product number of both units; the device id and login records carry it.
#define PRODUCT_M47F 14
// The transmitter's peer-link listener; receivers connect to it.
#define QZ_NETCOMM_PEER_PORT 11114

// Control types of the owner callback (4 bytes). "out": the owner fills the
// caller's buffer; "in": the data is handed to the owner.
typedef enum _QZ_NETCOMM_PARAM : QZ_S32 {
    EM_NETCOMM_CTRL_WRITE_DATA = 0,              // in: one whole frame
    EM_NETCOMM_CTRL_SET_TIMER = 1,               // in: QZ_S64 ms, -1 cancels
    EM_NETCOMM_CTRL_GET_WIFISTATUS = 2,          // out: 1 byte radio link state
    EM_NETCOMM_CTRL_GET_RECONNECT = 3,           // out: 1 byte
    EM_NETCOMM_CTRL_GET_DEBUG = 4,               // out: qz_netcomm_debuginfo_t
    EM_NETCOMM_CTRL_SET_DEBUG = 5,
    EM_NETCOMM_CTRL_GET_VERSION_INFO = 6,        // out: qz_netcomm_version_info_t
    EM_NETCOMM_CTRL_SET_VERSION_INFO = 7,
    EM_NETCOMM_CTRL_GET_WIRELESS_INFO = 8,       // out: qz_netcomm_wirelessinfo_t
    EM_NETCOMM_CTRL_GET_WIFI_INFO = 9,           // out: qz_netcomm_wifiinfo_t
    EM_NETCOMM_CTRL_SET_WIFI_INFO = 10,          // in: qz_netcomm_wifiinfo_t
    EM_NETCOMM_CTRL_GET_WIFI_CHANNEL_INFO = 11,  // out: qz_netcomm_channelinfo_t
    EM_NETCOMM_CTRL_SET_WIFI_CHANNEL_INFO = 12,  // in: qz_netcomm_channelinfo_t
    EM_NETCOMM_CTRL_GET_VIDEO_STATUS = 13,       // out: QZ_U32
    EM_NETCOMM_CTRL_GET_VIDEO_INFO = 14,         // out: qz_netcomm_videoinfo_t
    EM_NETCOMM_CTRL_SET_VIDEO_INFO = 15,         // in: qz_netcomm_videoinfo_t
    EM_NETCOMM_CTRL_APP_LOGIN = 16,              // in: qz_netcomm_applogin_t; result below
    EM_NETCOMM_CTRL_APP_LOGOUT = 17,
    EM_NETCOMM_CTRL_START_MEDIA = 18,
    EM_NETCOMM_CTRL_STOP_MEDIA = 19,
    EM_NETCOMM_CTRL_GET_VIDEO_MODE = 20,         // out: QZ_U32
    EM_NETCOMM_CTRL_SET_VIDEO_MODE = 21,
    EM_NETCOMM_CTRL_UPGRADE_REQUEST = 22,
    EM_NETCOMM_CTRL_UPGRADE_FILERCV = 23,        // in: QZ_S32 -1
    EM_NETCOMM_CTRL_UPGRADE_COMPLETE = 24,       // in: image path, no terminator
    EM_NETCOMM_CTRL_SET_WIFI_PASSWD = 25,        // in: qz_netcomm_wifipasswd_t
    EM_NETCOMM_CTRL_GET_WIFI_PASSWD = 26,        // out: qz_netcomm_wifipasswd_t
    EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST = 27,   // in: qz_netcomm_channelinfo_t
    EM_NETCOMM_CTRL_APP_STATUS = 28,             // out: 1 byte
    EM_NETCOMM_CTRL_APP_SET_CHANNEL_SCAN = 29,   // in: 1 byte
    EM_NETCOMM_CTRL_APP_GET_SCAN_INFO = 30,      // out: channel scan entries
    EM_NETCOMM_CTRL_GET_VOLTAGE_STATUS = 31,     // out: QZ_U32
    EM_NETCOMM_CTRL_GET_LOGIN_PARAM = 32,        // out: qz_netcomm_logininfo_t
    EM_NETCOMM_CTRL_LOGIN = 33,                  // in/out: qz_netcomm_logininfo_t
    EM_NETCOMM_CTRL_LOGOUT = 34,
    EM_NETCOMM_CTRL_KEELALIVE = 35,              // in/out: qz_netcomm_keepalive_info_t
    EM_NETCOMM_CTRL_CONNECT_FAIL = 36,
    EM_NETCOMM_CTRL_SET_SSID = 37,               // in: qz_netcomm_apssid_t
    EM_NETCOMM_CTRL_SET_PASSWD = 38,             // in: 32 password bytes
    EM_NETCOMM_CTRL_SET_CHANNELLIST = 39,
    EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE = 40,   // in: QZ_U32
    EM_NETCOMM_CTRL_GET_DEFAULT_LANGUAGE = 41,   // out: QZ_U32
    EM_NETCOMM_CTRL_SET_SCENE_MODE = 42,         // in: QZ_U32
    EM_NETCOMM_CTRL_SET_WIFI_CHANNEL = 43,       // in: QZ_U32
    EM_NETCOMM_CTRL_SET_PAIR_STATUS = 44,
    EM_NETCOMM_CTRL_GET_WIFI_SIGNAL = 45,        // out: QZ_S32
    EM_NETCOMM_CTRL_GET_SSID_PASSWD = 46,
    EM_NETCOMM_CTRL_GET_TXCONNECTINFO = 47,      // out: qz_param_connected_relation_t
    EM_NETCOMM_CTRL_CHANGE_LOCAL_IP = 48,        // in: 16-byte address text
    EM_NETCOMM_CTRL_SEND_MAC_TO_WIFI = 49,       // in: set_ap_mac_info_t, 67 bytes
    EM_NETCOMMOM_CTRL_GET_RXCONNECTCOUNT = 50,   // result: receivers connected now
    EM_NETCOMM_CTRL_SET_VIDEOINFO = 51,          // in: qz_netcomm_videoinfo_t
    // Asked for a running phone upload: 0 while the phone that started it
    // may go on (it is still admitted), -1 once it may not.
    EM_NETCOMM_CTRL_UPGRADE_ADMITTED = 52,
    // in: 1 byte, 1 once the session's peer is logged in or its transfer
    // runs (it keeps its place at a full listener), 0 once no longer.
    EM_NETCOMM_CTRL_SET_ESTABLISHED = 53,
} QZ_NETCOMM_PARAM_T;
static_assert(sizeof(QZ_NETCOMM_PARAM_T) == 4, "control type is 4 bytes");

// Host records exchanged through the control callback: in-process, native
// (little-endian) integers, naturally aligned without padding. The peer
// link's wire forms are in netcomm_peer.h.

typedef struct _qz_netcomm_debuginfo {
    QZ_U32 u32Channel;
    QZ_U32 u32NetworkMode;
    QZ_U8 au8DevMode[32];
    QZ_U8 au8DevId[32];  // factory device id
    QZ_U8 au8TxSn[32];   // serial number
    QZ_U32 u32LostFrameMode;
    QZ_U32 u32ClearLastFrame;
} qz_netcomm_debuginfo_t;

typedef struct _qz_netcomm_apssid {
    QZ_U8 au8Ssid[32];
    QZ_U8 au8Passwd[32];
} qz_netcomm_apssid_t;

typedef struct _qz_netcomm_channellist {
    QZ_U8 au8Country[4];
    QZ_U32 u32ChannelNum;
    QZ_U32 au32ChannelList[24];
} qz_netcomm_channellist_t;

typedef struct _qz_netcomm_chscan {
    QZ_U8 u8Channel;
    QZ_U8 u8Bad;
    QZ_U8 u8SignalLevel;
} qz_netcomm_chscan_t;

// A login reply's u8Suc: accepted, refused, or refused because the
// transmitter does not take the receiver for one paired with it (the
// receiver then shows that it is not paired). Receivers take any value but
// 0 for a refusal.
#define QZ_NETCOMM_LOGIN_OK 0
#define QZ_NETCOMM_LOGIN_REFUSED 1
#define QZ_NETCOMM_LOGIN_NOT_PAIRED 2

typedef struct _qz_netcomm_logininfo {
    QZ_U8 u8Suc;  // QZ_NETCOMM_LOGIN_OK, _REFUSED or _NOT_PAIRED
    QZ_U8 u8DevType;
    QZ_U8 u8DevNum;
    QZ_U8 au8DevIp[32];
    QZ_U8 au8DevMac[16];  // device identity text
    QZ_U8 au8RelMac[16];  // identity of the related peer
    QZ_U8 au8TxSn[8];
    QZ_U8 u8Channel;
    QZ_U32 u32HdmiStatus;
    QZ_U32 u32ViMode;
    QZ_U32 u32RxPairStatus;
    qz_netcomm_apssid_t stApInfo;
    qz_netcomm_channellist_t stChnlList;
    qz_netcomm_chscan_t stScanChlInfo[24];
} qz_netcomm_logininfo_t;

typedef struct _qz_netcomm_mediaqos {
    QZ_U8 au8IpRx[32];
    QZ_U32 u32RecvPackNum;
    QZ_U32 u32RecvFrameNum;
    QZ_U32 u32LossPackNum;
    QZ_U32 u32AllLossPackNum;
    QZ_FLOAT fLossRate;
    QZ_S32 s32WifiSignal;
    QZ_S32 s32Mjitter;
    QZ_S32 s32Mode;
} qz_netcomm_mediaqos_t;

typedef struct _qz_netcomm_keepalive_info {
    QZ_U32 u32HdmiStatus;
    QZ_U32 u32Channel;
    QZ_U32 u32SceneMode;
    QZ_U32 u32VideoMode;
    QZ_U32 u32Mcs;
    qz_netcomm_channellist_t stChnlList;
    qz_netcomm_mediaqos_t stQosInfo;
} qz_netcomm_keepalive_info_t;

typedef struct _qz_netcomm_default_language {
    QZ_U32 u32DefaultLanguage;
} qz_netcomm_default_language_t;

typedef struct _qz_netcomm_wifipasswd {
    QZ_U8 au8Passwd[32];
    QZ_U8 u8Suc;
} qz_netcomm_wifipasswd_t;

typedef struct _qz_netcomm_wifiinfo {
    QZ_U8 u8Type;
    QZ_U8 u8Mode;
    QZ_U8 u8Mcs;
    QZ_U8 u8Rssi;
    QZ_U8 u8Chnl;
    QZ_U8 u8Country;
    QZ_U8 u8BandWidth;
} qz_netcomm_wifiinfo_t;

typedef struct _qz_netcomm_channelinfo {
    QZ_U8 u8CurChnl;
    QZ_U8 u8TotalCnt;
    QZ_U8 au8ChnlList[24];
} qz_netcomm_channelinfo_t;

typedef struct _qz_netcomm_applogin {
    QZ_U8 au8DevID[12];
    QZ_U8 u8DevType;
    QZ_U8 au8UserName[16];
    QZ_U8 au8PassWord[32];
} qz_netcomm_applogin_t;

typedef struct _qz_netcomm_version_info {
    QZ_S8 as8DevMode[12];
    QZ_S8 as8DevVersion[12];
    QZ_S8 as8HiAppVersion[12];
    QZ_S8 as8McuVersion[12];
    QZ_S8 as8KernelVersion[12];
    QZ_S8 as8HardWareVersion[12];
} qz_netcomm_version_info_t;

typedef struct _qz_netcomm_ssidinfo {
    QZ_U8 u8AutoMode;
    QZ_U8 u8EcryptType;
    QZ_U8 u8Rsv[2];
    QZ_S8 szSSID[32];
    QZ_S8 szWifiPsw[32];
} qz_netcomm_ssidinfo_t;

typedef struct _qz_netcomm_ipinfo {
    QZ_S8 szIpAddr[32];
    QZ_S8 szSubnetMask[32];
    QZ_S8 szDefaultGateway[32];
    QZ_S8 szPrimaryDns[32];
    QZ_S8 szAlternateDns[32];
} qz_netcomm_ipinfo_t;

typedef struct _qz_netcomm_wirelessinfo {
    QZ_U8 u8IpMode;
    QZ_U8 u8Rsv[3];
    qz_netcomm_ssidinfo_t stSsid;
    qz_netcomm_ipinfo_t stIp;
    QZ_S8 as8Country[4];
    QZ_S32 s32WifiChnl;
} qz_netcomm_wirelessinfo_t;

static_assert(sizeof(qz_netcomm_debuginfo_t) == 112);
static_assert(sizeof(qz_netcomm_logininfo_t) == 328);
static_assert(sizeof(qz_netcomm_keepalive_info_t) == 188);
static_assert(sizeof(qz_netcomm_mediaqos_t) == 64);
static_assert(sizeof(qz_netcomm_channellist_t) == 104);
static_assert(sizeof(qz_netcomm_apssid_t) == 64);
static_assert(sizeof(qz_netcomm_chscan_t) == 3);
static_assert(sizeof(qz_netcomm_default_language_t) == 4);
static_assert(sizeof(qz_netcomm_wifipasswd_t) == 33);
static_assert(sizeof(qz_netcomm_wifiinfo_t) == 7);
static_assert(sizeof(qz_netcomm_channelinfo_t) == 26);
static_assert(sizeof(qz_netcomm_applogin_t) == 61);
static_assert(sizeof(qz_netcomm_version_info_t) == 72);
static_assert(sizeof(qz_netcomm_wirelessinfo_t) == 240);
static_assert(sizeof(qz_netcomm_ssidinfo_t) == 68);
static_assert(sizeof(qz_netcomm_ipinfo_t) == 160);

// Owner control callback: session handle (null for requests made at
// initialisation), control type, data, its length, the owner's pointer.
// A negative result means failure. Data handed in is valid during the call.
typedef int (*qz_netcomm_callback)(void* pHandle, QZ_NETCOMM_PARAM_T emType, void* pData, QZ_U32 u32DataLen,
                                   void* pUser);

// Module control record; the user pointer of every endpoint row.
typedef struct _qz_netcomm_ctrl {
    void* pHandle;  // session of a running phone upgrade
    QZ_U8 au8DevId[12];
    QZ_U8 u8UpgradeStatus;
    QZ_S32 s32UpgradeHandle;
    QZ_U32 u32Seq;
    QZ_U32 u32upgradefilelen;
    QZ_U32 u32writefilelen;
    QZ_U32 u32packnum;
    QZ_U64 u64UpgradeDeadline;  // seam-clock time by which the upload must be done
    qz_netcomm_callback pfnCtrlCallBack;
    void* pUser;
} qz_netcomm_ctrl_t;

// Initialises the module and returns the build's endpoint table (static,
// ended by a row without protocol name; the caller copies the rows it uses).
// Null when already initialised.
qz_netinfo_t* qz_netcomm_init(qz_netcomm_callback pfnCtrlCallBack, void* pUser);
// The endpoints run inside the session layer: nothing to start or stop.
int qz_netcomm_start(void);
int qz_netcomm_stop(void);
int qz_netcomm_uninit(void);

// APP_LOGIN's result beside 0 (admitted), 2 (no place) and -1 (refused):
// admitted, and the reply is held until the owner releases it
// (qz_phone_release_login): frames of that phone wait behind it.
#define QZ_NETCOMM_LOGIN_HELD 1

// Raises a control request to the owner registered in pstCtrl (an endpoint
// callback's user pointer, or qz_netcomm_get_ctrl()); -1 when there is none.
int qz_netcomm_ctrl(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_NETCOMM_PARAM_T emType, void* pData,
                    QZ_U32 u32DataLen);
// The module's control record (the user pointer of every endpoint row).
qz_netcomm_ctrl_t* qz_netcomm_get_ctrl(void);
// Tells the owner whether the session is established (SET_ESTABLISHED).
int qz_netcomm_set_established(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, bool bEstablished);

// Senders of one peer-link message each; any thread, while the session
// layer runs.
#if QZ_BUILD_TX
// Message 41 to a receiver; the writer's result.
int qz_netcomm_set_rx_videoinfo(void* pHandle, const qz_netcomm_videoinfo_t* pstVideoInfo);
// Message 25 to a receiver: the SSID with the unit's default Wi-Fi password
// (the record's password is not sent); the writer's result.
int qz_netcomm_set_ssidpswd(void* pHandle, const qz_netcomm_apssid_t* pstApSsid);
#endif
// Message 32 to the peer: the password cut to 31 characters. -1 for bad
// arguments or a failed write.
int qz_netcomm_set_appasswd(void* pHandle, const QZ_S8* ps8Passwd, QZ_U32 u32PasswdLen);

// The unit's device id text into ps8Out (u32OutLen >= 1; at most 11
// characters and a terminator are written): "ZEZ_" and the serial number,
// or, when the serial is unset (the factory placeholder, empty or starting
// with a blank), "ZEZ_", the product number and the factory device id from
// its seventh character on. The product number is decimal ("14", netcomm)
// or upper-case hexadecimal ("E", the link manager). Fields are read within
// their widths. 0, or -1 for bad arguments.
int qz_netcomm_build_devid(QZ_S8* ps8Out, QZ_U32 u32OutLen, const QZ_S8* ps8Sn, QZ_U32 u32SnLen,
                           const QZ_S8* ps8FactoryId, QZ_U32 u32IdLen, int bHexProduct);

// Monotonic millisecond clock of the netcomm protocols (qz_gettimeofsystem
// unless a test sets another); NULL restores it.
void qz_netcomm_set_clock(QZ_U64 (*pfnNow)(void));
QZ_U64 qz_netcomm_now(void);
