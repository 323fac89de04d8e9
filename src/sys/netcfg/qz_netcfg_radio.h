// The radio-module command client of the system manager: one endpoint of
// the session layer ("tx_ap" / "rx_sta" to the module's port 11112), which
// writes frames and arms its timer through the owner callback, keeps the
// module alive once a second, asks for what it has not learned yet and
// handles the module's replies. Module-private to the network configuration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sys/netcfg/qz_netcfg.h"
#include "util/vxr/qz_vxr_wifi.h"

// Module session record (the radio side of the control record).
typedef struct _qz_netcfg_9342_ctrl {
    std::thread hCheckProc;  // the monitor thread
    std::atomic<QZ_U8> u8ConnectApStaState;       // 2 while the module link is up, else 0
    std::atomic<QZ_U8> u8ConnectOtherSideStatus;  // 2 while the radio link to the other unit is up
    QZ_S32 s32Mcs;                                // under hStatusLock
    qz_netcfg_channel_info_t stChnlList;          // under hStatusLock
#if defined(QZ_BUILD_RX)
    qz_vxr_apinfo_list_t stApList;  // last scanned access points; under hStatusLock
#endif
} qz_netcfg_9342_ctrl_t;
#if defined(QZ_TARGET_32)
#if defined(QZ_BUILD_TX)
static_assert(sizeof(qz_netcfg_9342_ctrl_t) == 116, "module session record is 116 bytes on the target");
#else
static_assert(sizeof(qz_netcfg_9342_ctrl_t) == 1400, "module session record is 1400 bytes on the target");
#endif
#endif

// Control record. hStatusLock guards the settings, the link information, the
// module MAC, the MCS, the channel list and its index, the AP list and the
// connect mode; it is never held across a callback, a write or a wait.
typedef struct _qz_netcfg_ctrl {
    std::atomic<QZ_U8> u8CheckFlag;  // 1 while the monitor runs
    char szRepeatIpAddr[16];
    QZ_U8 u8ChangIpFlag;
    QZ_U8 u8RxLoginFlag;
    std::atomic<QZ_U8> u8Status;  // qz_netcfg_connectstate_t
    QZ_U8 u8PairStatus;
    qz_netcfg_wireless_info_t stWirelessInfo;
    qz_netcfg_scanwireless_info_t stScanChlInfo;
    qz_netcfg_debugparam_t stDebugParam;
    QZ_U8 u8CurChnlIdx;
    std::mutex hStatusLock;
    qz_netcfg_9342_ctrl_t* pstNetCfgCtrl;
    qz_netcfg_connect_info_t stWifiInfo;
    char s8Ip[32];   // link address carried by the keep-alive (never set)
    char s8Mac[32];  // the module's MAC text
    qz_netcfg_callback pfnCallBack;
    void* pUser;

    // Wakes the monitor's pauses and WPS waits on stop or cancel.
    std::mutex hWaitLock;
    std::condition_variable hWaitCond;
    std::atomic<bool> bCancel;
    // A stored channel list that failed the checks is never sent; a new one
    // through control 9 clears it.
    std::atomic<bool> bChlistRefused;
} qz_netcfg_ctrl_t;

// Link state of the module connection.
typedef struct _qz_netcfg_mng {
    std::atomic<QZ_U32> u32UdhcpcStatus;  // 1: the next keep-alive step reports a time-out
    std::atomic<QZ_U64> u64LastTime;      // last accepted reply, ms
    std::atomic<QZ_U8> u8ConnectStatus;
    std::atomic<QZ_U8> u8ChlistStatus;
    std::atomic<QZ_U8> u8WifiVersion;
    std::atomic<QZ_U8> u8ApSsid;
    qz_netcfg_wifiparam_info_t stWifiInfo;  // under hStatusLock
    std::atomic<qz_net_session_t*> pHandle;
} qz_netcfg_mng_t;

// The clock of every link interval (the seam of qz_netcfg_set_clock).
QZ_U64 qz_netcfg_now(void);

// The endpoint table of the module link (one row, zero terminator) for the
// module at ps8ModuleAddr, with the control record as its user pointer.
qz_netinfo_t* qz_netcfg_endpoint(qz_netcfg_ctrl_t* pstCtrl, const char* ps8ModuleAddr);
// The module's default address in this build.
const char* qz_netcfg_default_module_addr(void);

// Session record set-up and release, called by qz_netcfg_init/uninit.
int qz_netcfg_inter_init(qz_netcfg_ctrl_t* pstCtrl);
void qz_netcfg_inter_uninit(qz_netcfg_ctrl_t* pstCtrl);

// The endpoint's event callback (session-layer events; user = control record).
QZ_S32 qz_netcfg_cb(qz_net_session_t* pstSession, QZ_U8 u8Event, QZ_U8* pu8Data, QZ_U32 u32Len, void* pUser);

// Frame writer: 0, or -1 when the payload is refused or the owner's write fails.
int qz_netcfg_write_data(qz_netcfg_ctrl_t* pstCtrl, qz_net_session_t* pstSession, QZ_U8 u8Cmd, const void* pData,
                         QZ_U32 u32Len);

// Requests. 0 when sent; -1 when refused, not sent because the module link
// is down ("radio link down"), or the write failed.
#if defined(QZ_BUILD_TX)
int qz_netcfg_set_wifichnl_req(qz_netcfg_ctrl_t* pstCtrl, QZ_U32 u32Channel);
int qz_netcfg_send_rx_macinfo(qz_netcfg_ctrl_t* pstCtrl, const set_ap_mac_info_t* pstInfo);
#endif
int qz_netcfg_test_power_req(qz_netcfg_ctrl_t* pstCtrl, QZ_U32 u32Value);
int qz_netcfg_scan_channel_req(qz_netcfg_ctrl_t* pstCtrl);
int qz_netcfg_set_apssid_req(qz_netcfg_ctrl_t* pstCtrl, const char* ps8Ssid, const char* ps8Pwd);
// The session record's channel list; with the link down it returns 0: the
// keep-alive replies send it once the link is back.
int qz_netcfg_set_channellist_req(qz_netcfg_ctrl_t* pstCtrl);
int qz_netcfg_get_wifiversion_req(qz_netcfg_ctrl_t* pstCtrl);
int qz_netcfg_get_apssid_req(qz_netcfg_ctrl_t* pstCtrl);
int qz_netcfg_set_appswd_req(qz_netcfg_ctrl_t* pstCtrl, const char* ps8Pwd, QZ_U32 u32Len);
// Waits up to about 20 s for the module link (ended early by
// qz_netcfg_cancel_wait), then asks the module for a WPS match.
int qz_netcfg_set_wps_match_req(qz_netcfg_ctrl_t* pstCtrl);
int qz_netcfg_set_wifierr_resp(qz_netcfg_ctrl_t* pstCtrl, qz_net_session_t* pstSession);

// 0 makes the next keep-alive reply ask for the module's SSID again.
void qz_set_get_ap_ssid_status(QZ_U8 u8Status);
// Link state, for the control entry and the receiver's additions.
qz_netcfg_mng_t* qz_netcfg_get_mng(void);

// Shared by the control entry and the keep-alive replies: the channel check
// (type 23) and the channel-list validity rule.
int qz_netcfg_check_wifi_channel(qz_netcfg_ctrl_t* pstCtrl, QZ_U32 u32Channel);
bool qz_netcfg_chnllist_valid(const qz_netcfg_channel_info_t* pstList);
// Stops a connect in progress (control 36).
int qz_netcfg_stop_connect(qz_netcfg_ctrl_t* pstCtrl);
