// The link manager's side of the phone apps: discovery on UDP 60006 (both
// builds), admission of logins on the control channel against the places
// receivers leave (transmitter), the table of admitted apps, and the phone
// requests the control and upgrade channels hand to the owner.
#pragma once

#include "sysmanager/net/sysmng_net.h"
#include "util/vxr/qz_vxr.h"

#define QZ_PHONE_PROBE_PORT 60006
// The longest JSON text a reply may carry.
#define QZ_PHONE_PROBE_JSON_MAX 1459

// What the discovery reply is built from.
typedef struct _qz_app_probe {
    QZ_U8 u8devType;
    QZ_U8 u8masterCtrl;
    QZ_S8 u8devID[12];
    QZ_S8 u8devIP[16];
    QZ_S8 u8devversion[12];
    QZ_S8 u8handversion[12];
    QZ_U8 u8RxFlag;
    QZ_U8 u8rsv[31];
} qz_app_probe_t;

// Clears the table, reads "hardid" and starts the discovery thread; 0.
int qz_sysmngnet_phoneapp_mng_init(qz_net_svr_t* pstNetSvr, qz_app_mng_t* pstAppMng);
// Stops and joins the discovery thread; 0. qz_sysmngnet_phoneapp_mng_stop
// only raises the stop (uninit raises every stop before joining anything).
int qz_sysmngnet_phoneapp_mng_uninit(qz_app_mng_t* pstAppMng);
void qz_sysmngnet_phoneapp_mng_stop(qz_app_mng_t* pstAppMng);

// Discovery datagram handler: a probe (second byte 48) is answered to its
// sender; anything else is logged and ignored.
int qz_sysmngnet_phoneapp_msgproc(qz_net_svr_t* pstNetSvr, int fd, const QZ_U8* pu8Data, QZ_U32 u32Len,
                                  const char* ps8Addr, QZ_U16 u16Port);
// Builds the whole discovery reply (19-byte header and JSON) into pu8Out;
// its length, or -1 when the version record cannot be read or the JSON
// would be longer than QZ_PHONE_PROBE_JSON_MAX.
int qz_sysmngnet_phoneapp_probe_build(qz_net_svr_t* pstNetSvr, QZ_U8* pu8Out, QZ_U32 u32OutLen);

// Apps admitted and places; both builds keep the table.
int qz_sysmngnet_get_app_conncount(void);
#if QZ_BUILD_TX
// Free slot for one more app, or -1 when receivers and apps leave none.
int qz_sysmngnet_phone_unconnected_idx(qz_net_svr_t* pstNetSvr);
// 1 when an admitted app has this IP text, else 0.
int qz_sysmngnet_phone_check(qz_net_svr_t* pstNetSvr, const char* ps8Ip);
// After a receiver login: marks surplus apps to be dropped, newest first.
int qz_sysmngnet_phoneapp_invalid(qz_net_svr_t* pstNetSvr);
// 1 when the session holds an admitted app's slot.
int qz_sysmngnet_phone_admitted(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle);
#endif

// Latest channel scan of the radio module (24 entries of 3 bytes).
int qz_sysmngnet_set_scan_channel(void* pData, QZ_U32 u32Len);
int qz_sysmngnet_get_scan_channel(void* pData);

// Phone request handlers (netcomm control types, see sysmng_dispatch).
typedef qz_net_session_t* qz_phone_handle_t;
int _qz_sysmng_appupgrade_start(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
// 0 while the phone of a running upload may go on, -1 once it may not.
int _qz_sysmng_appupgrade_admitted(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int _qz_sysmng_appupgrade_processing(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int _qz_sysmng_appupgrade_finish(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
#if QZ_BUILD_TX
int qz_sysmngnet_phoneapp_get_versioninfo(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_get_wirelessinfo(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_get_wifiinfo(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_set_wifiinfo(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_get_wifi_channelinfo(qz_phone_handle_t h, void* pData, QZ_U32 u32Len,
                                               qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_set_wifi_channelinfo(qz_phone_handle_t h, void* pData, QZ_U32 u32Len,
                                               qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_get_videostatus(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_get_videoinfo(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_set_videoinfo(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
// 0 admitted, 2 no place left, -1 refused (255 on the wire).
int qz_sysmngnet_phoneapp_login(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_logout(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
// Login replies held for the engine's word now (a gone phone's go with it).
int qz_sysmngnet_phoneapp_held(void);
// Test seam: run on the loop for each held reply about to be sent, before
// the table is looked at (NULL: nothing).
void qz_sysmngnet_phoneapp_set_serve_seam(void (*pfnServing)(qz_net_session_t*));
int qz_sysmngnet_phoneapp_start_media(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_stop_media(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_get_vimode(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_set_wifipasswd(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_get_wifipasswd(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_set_channellist(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_phoneapp_status(qz_phone_handle_t h, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int _qz_sysmngnet_phoneapp_set_channel_scan(qz_phone_handle_t h, void* pData, QZ_U32 u32Len,
                                            qz_net_svr_t* pstNetSvr);
int _qz_sysmngnet_phoneapp_get_chlscan_info(qz_phone_handle_t h, void* pData, QZ_U32 u32Len,
                                            qz_net_svr_t* pstNetSvr);
#endif
