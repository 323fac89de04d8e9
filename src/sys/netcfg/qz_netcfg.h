// Network configuration of the system manager: the unit-link interface
// towards the radio module (transmitter usb0, receiver bridge br0), the
// wired port bridged into it, the local-address monitor, and the control
// entry through which the rest of the system manager reads and changes the
// radio settings. Requests that must reach the radio module go to the
// module command client (qz_netcfg_radio); results come back through the
// owner's callback. Built once per role (qz_netcfg_tx / qz_netcfg_rx).
#pragma once

#include "util/netmng/qz_netmng.h"
#include "util/qz_types.h"
#include "util/vxr/qz_vxr_wifi.h"

#if defined(QZ_BUILD_TX) == defined(QZ_BUILD_RX)
#error "network configuration differs per role: build with exactly one of QZ_BUILD_TX or QZ_BUILD_RX"
#endif

// One numbering for the owner-callback types (raised by this module) and the
// control types of qz_netcfg_ctrl.
enum {
    EM_NETCFG_CTRL_WRITE_DATA = 0,       // callback: write a frame to the module session
    EM_NETCFG_CTRL_SET_TIMER = 1,        // callback: arm the session timer, QZ_S64 ms
    EM_NETCFG_STATUS = 2,                // callback: setup status changed, 1 byte
    EM_NETCFG_RESET_WIFI = 3,            // owner's table only
    EM_NETCFG_GET_DEBUGPARAM = 4,        // callback: fill qz_netcfg_debugparam_t
    EM_NETCFG_SET_DEBUGPARAM = 5,        // owner's table only
    EM_NETCFG_GET_WIRELESSINFO = 6,      // callback: fill qz_netcfg_wireless_info_t
    EM_NETCFG_SET_WIRELESSINFO = 7,      // callback: store the fields carried
    EM_NETCFG_GET_CHANNELLIST = 8,       // callback: fill qz_netcfg_channel_info_t
    EM_NETCFG_SET_CHANNELLIST = 9,       // control
    EM_NETCFG_GET_DEVFACTORY_MAC = 10,   // callback (receiver)
    EM_NETCFG_SET_AP_SSID_RESULT = 11,   // callback: 4-byte result, 1 success
    EM_NETCFG_GET_WIFI_VERSION = 12,     // callback: 16-byte version text
    EM_NETCFG_SET_WIFI_ERROR = 13,       // callback: module reported an error
    EM_NETCFG_SCAN_CHANNEL = 14,         // callback: 72-byte scan result
    EM_NETCFG_GET_LOCAL_IP = 15,
    EM_NETCFG_SET_WIFI_MAC = 16,
    EM_NETCFG_GET_WIFI_MAC = 17,
    EM_NETCFG_SET_WIFI_CHNL = 18,        // control; callback (receiver)
    EM_NETCFG_GET_WIFI_SSID = 19,
    EM_NETCFG_SET_WIFI_SSID = 20,
    EM_NETCFG_SET_STA_IP = 21,           // declared
    EM_NETCFG_CHECK_WIFI_CHANNEL = 23,
    EM_NETCFG_SET_WIFI_INFO = 24,
    EM_NETCFG_GET_WIFI_INFO = 25,
    EM_NETCFG_SET_WIFI_PASSWD = 26,
    EM_NETCFG_TEST_WIFI_POWER = 27,
    EM_NETCFG_SET_SCAN_CHANNEL = 28,
    EM_NETCFG_SET_SCENE_MODE = 29,       // declared
    EM_NETCFG_SET_PAIR_START = 30,
    EM_NETCFG_SET_PAIR_STOP = 31,        // declared
    EM_NETCFG_SET_MCS = 32,
    EM_NETCFG_GET_MCS = 33,
    EM_NETCFG_START_AUTO_CONNECT = 34,
    EM_NETCFG_START_MANUAL_CONNECT = 35,
    EM_NETCFG_STOP_CONNECT = 36,
    EM_NETCFG_GET_WIRE_STATE = 37,
    EM_NETCFG_GET_CONNECT_STATE = 38,
    EM_NETCFG_SET_CONNECT_STATE = 39,
    EM_NETCFG_GET_CONNECT_SSIDINFO = 40,
    EM_NETCFG_SET_APLIST_INFO = 41,
    EM_NETCFG_GET_APINFO_COUNT = 42,
    EM_NETCFG_GET_SIGNAL_LEVEL = 43,
    EM_NETCFG_SWITCHCHANNEL_BEGIN = 44,  // owner's table only
    EM_NETCFG_SWITCHCHANNEL_END = 45,    // owner's table only
    EM_NETCFG_CHANGE_LOCALIP = 46,       // control, receiver
    EM_NETCFG_SEND_RXMAC_INFO = 47,      // control, transmitter
    EM_NETCFG_SET_LOCALIP = 48,          // callback (receiver)
    EM_NETCFG_CHECK_USB0_EXIST = 49,     // control, receiver
    EM_NETCFG_SET_RX_LOGINSTATUS = 50,   // control, receiver
    EM_NETCFG_SET_BR0_STATUS = 51,       // owner's table only (receiver)
    EM_NETCFG_SETCHANNELFLAG_STATUS = 52,  // declared
    EM_NETCFG_SET_WIFICHANNEL = 53,      // declared
};

// Setup status of the link interface.
typedef enum _qz_netcfg_connectstate {
    NETWORK_CONNECT_DOWN = 0,
    NETWORK_CONNECT_ING = 1,  // interface configured
    NETWORK_CONNECT_UP = 2,   // receiver: address verified by the monitor
} qz_netcfg_connectstate_t;

// Records shared with the system manager and the parameter store; texts
// NUL-terminated inside their fields.
typedef struct _qz_netcfg_ssidinfo {
    QZ_U8 u8AutoMode;    // 0 automatic, 1 manual connect
    QZ_U8 u8EcryptType;  // security type
    char szSSID[32];
    char szWifiPassword[32];
} qz_netcfg_ssidinfo_t;

typedef struct _qz_netcfg_staticip {
    char u8IpAddr[32];
    char u8SubnetMask[32];
    char u8DefaultGateway[32];
    char u8PrimaryDns[32];
    char u8AlternateDns[32];
} qz_netcfg_staticip_t;

typedef struct _qz_netcfg_wireless_info {
    QZ_U8 u8ConnectMode;
    QZ_U8 u8IpMode;
    qz_netcfg_ssidinfo_t stSsid;
    qz_netcfg_staticip_t stStaticIp;  // u8IpAddr: the unit's own link address
    char u8WifiIp[32];                // the radio module's address
    char szCountry[4];
    QZ_U32 u32WifiChnl;  // the unit's Wi-Fi channel
    QZ_U8 u8Rsv[32];
} qz_netcfg_wireless_info_t;

// The channel list; its wire form is qz_vxr_channel_info_t.
typedef struct _qz_netcfg_channel_info {
    char country[4];
    QZ_S32 channel_num;  // 0-24
    QZ_S32 channel_list[24];
} qz_netcfg_channel_info_t;

// Radio link information.
typedef struct _qz_netcfg_connect_info {
    QZ_S32 s32ConnectStatus;
    QZ_S32 s32Link;
    QZ_S32 s32Level;
    QZ_S32 s32Noise;
    QZ_S32 s32Channel;
} qz_netcfg_connect_info_t;

typedef struct _qz_netcfg_debugparam {
    QZ_U32 u32Channel;
    QZ_U32 u32NetMode;
    char u8DevMode[32];
    char u8DevId[32];
    char u8TXSN[32];
    QZ_U32 u32LostFrameMode;
    QZ_U32 u32ClearLastFrame;
    QZ_U8 u8Rsv[32];
} qz_netcfg_debugparam_t;

// One channel's scan score, as the module reports it.
typedef qz_vxr_chnlinfo_t qz_netcfg_chnlinfo_t;

typedef struct _qz_netcfg_scanwireless_info {
    QZ_U32 u32ChannelNum;
    QZ_U32 u32optimalch;
    qz_netcfg_chnlinfo_t astScanChlInfo[24];
} qz_netcfg_scanwireless_info_t;

// Radio parameters (type, mode, MCS, RSSI, channel, country, bandwidth).
typedef qz_vxr_wifiparam_info_t qz_netcfg_wifiparam_info_t;

static_assert(sizeof(qz_netcfg_ssidinfo_t) == 66, "qz_netcfg_ssidinfo_t is 66 bytes");
static_assert(sizeof(qz_netcfg_staticip_t) == 160, "qz_netcfg_staticip_t is 160 bytes");
static_assert(sizeof(qz_netcfg_wireless_info_t) == 300, "qz_netcfg_wireless_info_t is 300 bytes");
static_assert(sizeof(qz_netcfg_channel_info_t) == 104, "qz_netcfg_channel_info_t is 104 bytes");
static_assert(sizeof(qz_netcfg_connect_info_t) == 20, "qz_netcfg_connect_info_t is 20 bytes");
static_assert(sizeof(qz_netcfg_debugparam_t) == 144, "qz_netcfg_debugparam_t is 144 bytes");
static_assert(sizeof(qz_netcfg_chnlinfo_t) == 3, "qz_netcfg_chnlinfo_t is 3 bytes");
static_assert(sizeof(qz_netcfg_scanwireless_info_t) == 80, "qz_netcfg_scanwireless_info_t is 80 bytes");
static_assert(sizeof(qz_netcfg_wifiparam_info_t) == 7, "qz_netcfg_wifiparam_info_t is 7 bytes");

// Owner callback: session handle (types 0 and 1 only, else NULL), type,
// data, length, the owner's user pointer. May be called from the session
// layer's thread, the monitor thread and every caller of qz_netcfg_ctrl.
typedef QZ_S32 (*qz_netcfg_callback)(qz_net_session_t* pstSession, QZ_S32 s32Type, void* pData, QZ_U32 u32Len,
                                     void* pUser);

// Loads the settings through the callback and returns the endpoint table of
// the module link (one row and a zero terminator) for the owner to register
// with the session layer; NULL when already initialised or out of memory.
qz_netinfo_t* qz_netcfg_init(qz_netcfg_callback pfnCallBack, void* pUser);
// Configures the link interface and starts the monitor thread.
int qz_netcfg_start(void);
// Ends any WPS wait, joins the monitor and takes the interface down.
int qz_netcfg_stop(void);
int qz_netcfg_uninit(void);
// The control entry (types above). pData and pu32Len as each type needs;
// buffers that receive data must be at least as large as what is written.
int qz_netcfg_ctrl(QZ_S32 s32Type, void* pData, QZ_U32* pu32Len);

// Ends a WPS request waiting for the module link (within 100 ms) and makes
// further waits return at once until the next start. The link manager calls
// it before joining anything at shutdown; qz_netcfg_stop calls it too.
void qz_netcfg_cancel_wait(void);

// Clock of the link time-outs (monotonic milliseconds); NULL restores it.
void qz_netcfg_set_clock(QZ_U64 (*pfnNow)(void));

// Own device type (transmitter 1, receiver 0) and id ("TX_123" / "RX_123"
// into an 8-byte field; NULL buffer: NULL).
int qz_netcfg_get_devtype(void);
char* qz_netcfg_get_devid(char* ps8DevId);
