// The control callbacks the link manager registers with the protocol
// modules: network configuration and the radio-module client
// (qz_netcfg_cb), netcomm (qz_netcomm_cb) and pairing (qz_pair_ctrl_cb).
// Each is one table of control type -> handler; the handlers of network
// configuration live here, the phone handlers in sysmng_phoneapp.
#pragma once

#include "sys/netcfg/qz_netcfg.h"
#include "sys/netcomm/qz_netcomm.h"
#include "sysmanager/net/sysmng_net.h"

// A handler of one control type: session (or NULL), data, length, the
// link-state record. 0 or more on success, -1 on failure.
typedef int (*qz_sysmng_ctrl_fn)(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);

// Who may raise a netcomm control type.
typedef enum {
    QZ_SYSMNG_GATE_ANY = 0,
    // Only a session holding an admitted phone-app slot: a connection that
    // never logged in must not change the radio or start media.
    QZ_SYSMNG_GATE_APP = 1,
} QZ_SYSMNG_GATE_T;

typedef struct _qz_sysmng_ctrl_row {
    QZ_S32 s32Type;
    qz_sysmng_ctrl_fn pfnHandler;  // NULL: known, no handler (0)
    QZ_U8 u8Gate;                  // QZ_SYSMNG_GATE_T
} qz_sysmng_ctrl_row_t;

// The owner callbacks. pUser is the link-state record.
QZ_S32 qz_netcfg_cb(qz_net_session_t* pstSession, QZ_S32 s32Type, void* pData, QZ_U32 u32Len, void* pUser);
int qz_netcomm_cb(void* pHandle, QZ_NETCOMM_PARAM_T emType, void* pData, QZ_U32 u32DataLen, void* pUser);
int qz_pair_ctrl_cb(int status, void* pUser);

// Network-configuration handlers (data, length); 0 or -1.
int qz_netcfg_reset_wifi(void* pData, QZ_U32 u32Len);
// Fills the leading 112 bytes shared by qz_netcfg_debugparam_t and
// qz_netcomm_debuginfo_t; the channel field and the rest stay as they are.
int qz_sysmngnet_get_debugparam(void* pData, QZ_U32 u32Len);
int qz_netcfg_get_wirelessinfo(void* pData, QZ_U32 u32Len);
int qz_netcfg_set_wirelessinfo(void* pData, QZ_U32 u32Len);
int qz_netcfg_set_localipaddr(void* pData, QZ_U32 u32Len);
int qz_netcfg_get_channellist(void* pData, QZ_U32 u32Len);
int qz_netcfg_get_devfactory_mac(void* pData, QZ_U32 u32Len);
int qz_netcfg_set_ap_ssid_result(void* pData, QZ_U32 u32Len);
int qz_netcfg_set_wifi_version(void* pData, QZ_U32 u32Len);
int qz_netcfg_scan_channel(void* pData, QZ_U32 u32Len);
// Around a Wi-Fi channel switch of the module: every session of the unit
// ends, and comes back afterwards.
int qz_netcfg_start_switchchannel(void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_netcfg_stop_switchchannel(void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);

// Pairing status setters: the radio modules' pairing mode and the MCU.
int qz_pair_set_status_on(void);
int qz_pair_set_status_success(void);
int qz_pair_set_status_fail(void);
int qz_pair_set_status_timeout(void);
