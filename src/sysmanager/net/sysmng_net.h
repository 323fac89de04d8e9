// The link manager of the system manager: the link-state record that holds
// the unit's identity, the endpoint rows of the protocol modules, the phone
// app table, the peer table and the input state; the glue that runs the
// endpoint rows as servers and clients of the session layer; start and stop
// of the whole network part; and the accessors other parts of the system
// manager use. Built once per role (qz_sysmng_net_tx / qz_sysmng_net_rx).
#pragma once

#include <mutex>
#include <thread>

#include "util/netmng/qz_netmng.h"
#include "util/qz_types.h"
#include "util/vxr/qz_vxr_ipc.h"
#include "sys/netcomm/qz_netcomm.h"

#if defined(QZ_BUILD_TX) == defined(QZ_BUILD_RX)
#error "the link-state record differs per role: build with exactly one of QZ_BUILD_TX or QZ_BUILD_RX"
#endif

// Product code of both units.
#define QZ_SYSMNG_DEVTYPE 14
#define QZ_SYSMNG_NETINFO_MAX 6
#define QZ_SYSMNG_APP_MAX 4
#define QZ_SYSMNG_RX_MAX 2
#define QZ_SYSMNG_SCAN_MAX 24
// Sessions a listener holds at once, a few above what is admitted so that a
// reconnect may overlap the session it replaces. At the cap a newcomer takes
// the place of a session that has not logged in (or started its transfer)
// from an address holding more places than the newcomer's; the rest of a
// flood is reset on arrival instead of taking every descriptor of the
// process.
#define QZ_SYSMNG_PHONE_SESSIONS_MAX (QZ_SYSMNG_APP_MAX + 4)
#define QZ_SYSMNG_PEER_SESSIONS_MAX (QZ_SYSMNG_RX_MAX + 2)
// Receive buffer of the session layer's servers.
#define QZ_SYSMNG_SERVBUF 4096

// The unit's own description.
typedef struct __attribute__((packed)) _qz_sysmng_devinfo {
    QZ_U8 devType;     // always QZ_SYSMNG_DEVTYPE
    QZ_S8 devID[12];   // "ZEZ_" + serial number, terminated
    QZ_S8 devMac[16];  // first 16 characters of the factory device id
    QZ_S8 version[12];
} qz_sysmng_devinfo_t;
static_assert(sizeof(qz_sysmng_devinfo_t) == 41, "device description is 41 bytes");

// The phone discovery thread.
typedef struct _qz_udp_threrad {
    int thrdRunFlag;      // 1 while the thread may run (read through std::atomic_ref)
    int fd;               // its UDP socket, -1 once the thread ended
    QZ_S8 u8Addr[32];     // sender of the last datagram
    QZ_U16 u16Port;
    std::thread udpServerPthread;
} qz_udp_threrad_t;

// The phone app table; a slot is in use while its app_fd holds a session.
typedef struct _qz_app_mng {
    qz_udp_threrad_t udpThread;
    int app_connect_count;
    qz_net_session_t* app_fd[QZ_SYSMNG_APP_MAX];
    int app_connect_status[QZ_SYSMNG_APP_MAX];
    QZ_S8 ip[QZ_SYSMNG_APP_MAX][32];
    QZ_U64 u64Time[QZ_SYSMNG_APP_MAX];  // login time, monotonic ms
    QZ_U8 u8Flag[QZ_SYSMNG_APP_MAX];    // 1 valid, 0 to be dropped at its next status check
    QZ_S8 u8HardVersion[10];             // boot-environment "hardid"
    void* pUser;
} qz_app_mng_t;

// The transmitter's two receiver slots.
typedef struct _qz_conn_status {
    int rx_connect_count;
    qz_net_session_t* rx_handle[QZ_SYSMNG_RX_MAX];
    int rx_connect_status[QZ_SYSMNG_RX_MAX];  // 1 connected
    QZ_S8 rx_ip[QZ_SYSMNG_RX_MAX][32];
    QZ_S8 rx_mac[QZ_SYSMNG_RX_MAX][32];  // the receiver's device id
    int wifiSignal[QZ_SYSMNG_RX_MAX];
} qz_conn_status_t;

// The receiver's link to its transmitter.
typedef struct _qz_txconn_status {
    qz_net_session_t* tx_handle;
    int connect_status;  // 1 connected
    int rx_devNum;       // the slot the transmitter gave this receiver
    QZ_S8 tx_ip[32];
} qz_txconn_status_t;

// The link-state record, one per process; in memory only. Fields shared
// between threads: the app and slot tables (and the scan list) under
// qz_sysmngnet_table_lock(); 32-bit and byte fields of one writer through
// std::atomic_ref.
typedef struct _qz_net_svr {
    qz_sysmng_devinfo_t stDevInfo;
    qz_net_context_t* pstNetCtx;
    qz_netinfo_t astNetInfo[QZ_SYSMNG_NETINFO_MAX];
    QZ_U32 u32NetNum;
    qz_app_mng_t app_mng;
    qz_switch_videoinfo_t stSwitchVideoInfo;
#if QZ_BUILD_TX
    qz_conn_status_t tx_mng;
#else
    qz_txconn_status_t rx_mng;
#endif
    QZ_U32 u32HdmiStatus;
    QZ_U32 u32ViMode;
    QZ_U8 u8WifiStatus;
    QZ_U8 u8Appupgradestatus;
    qz_netcomm_chscan_t stScanChlInfo[QZ_SYSMNG_SCAN_MAX];
} qz_net_svr_t;

#if QZ_TARGET_32
#if QZ_BUILD_TX
static_assert(sizeof(qz_net_svr_t) == 968, "link-state record is 968 bytes on the transmitter");
#else
static_assert(sizeof(qz_net_svr_t) == 856, "link-state record is 856 bytes on the receiver");
#endif
#endif

// Start and stop of the whole network part: network configuration and the
// radio-module client, netcomm, the session layer, phone discovery, pairing.
// init: 0, or -1 after a full unwind. uninit: always 0, also after a failed
// or partial init and when called twice.
int qz_sysmngnet_init(void);
int qz_sysmngnet_uninit(void);

// Session glue over the record's endpoint rows.
int qz_sysmngnet_inter_init(qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_inter_start(qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_inter_stop(qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_inter_uninit(qz_net_svr_t* pstNetSvr);
// The "sysmng_net" protocol callback: hands every event to the endpoint
// row's callback and returns its result.
int qz_sysmngnet_callback(qz_net_session_t* pstSession, EM_CALLBACK_EVENT_T emEvent, void* pUserSpace, QZ_S8* ps8Data,
                          QZ_U32 u32Len);
// The unit's description from the factory and version records.
int qz_sysmngnet_param_init(qz_sysmng_devinfo_t* pstDevInfo);

// Accessors (any thread).
int qz_sysmngnet_get_hdmistatus(QZ_U32* pu32Status);
int qz_sysmngnet_set_hdmistatus(QZ_U32 u32Status);
int qz_sysmngnet_get_videomode(QZ_U32* pu32Mode);
int qz_sysmngnet_set_videomode(QZ_U32 u32Mode);
// The radio module's MAC text; *pu32Len: buffer size in, text length out.
int qz_sysmngnet_get_wifimac(QZ_S8* ps8Mac, QZ_U32* pu32Len);
#if QZ_BUILD_TX
// Video settings to every connected receiver; -1 only when none took them.
int qz_sysmngnet_set_rx_videoinfo(qz_netcomm_videoinfo_t* pstVideoInfo);
// New SSID to the radio module, then (200 ms later) to every receiver.
int qz_sysmngnet_set_wifissid(QZ_S8* ps8Ssid, QZ_U32 u32Len);
#endif
int qz_sysmngnet_set_wifichnl(QZ_U32 u32Chnl);
int qz_sysmngnet_set_wifiappswd(QZ_S8* ps8Passwd, QZ_U32 u32Len);

// The record itself (handlers of the protocol modules get it as their user
// pointer; tests read it).
qz_net_svr_t* qz_sysmngnet_record(void);
// Guards the app table, the receiver slots (or the receiver's link) and the
// scan list. Hold it only to copy values in or out: never across a write, a
// callback or a wait.
std::mutex& qz_sysmngnet_table_lock(void);

namespace qz::sysmng {

// The network part's lock. Init and uninit (and the receiver's restart of
// the network part) hold it exclusively; every caller from outside the
// network part (UART threads, IPC worker, input monitor) holds it shared
// around what it asks of the link manager or network configuration, so a
// restart never pulls sessions or records from under it. The network
// part's own threads (session loop, pairing, monitor, discovery), which
// uninit joins, never take it: the glue marks them, and the guards below
// take nothing on a marked thread or on a thread that already holds it.
class NetPartShared {
public:
    NetPartShared();
    ~NetPartShared();
    NetPartShared(const NetPartShared&) = delete;
    NetPartShared& operator=(const NetPartShared&) = delete;

private:
    bool locked_;
};

class NetPartExclusive {
public:
    NetPartExclusive();
    ~NetPartExclusive();
    NetPartExclusive(const NetPartExclusive&) = delete;
    NetPartExclusive& operator=(const NetPartExclusive&) = delete;

private:
    bool locked_;
};

// Marks the calling thread as running inside the network part for its
// lifetime (callbacks from the session loop, pairing, the monitor, and the
// discovery thread).
class NetPartInside {
public:
    NetPartInside();
    ~NetPartInside();
    NetPartInside(const NetPartInside&) = delete;
    NetPartInside& operator=(const NetPartInside&) = delete;
};

}  // namespace qz::sysmng
