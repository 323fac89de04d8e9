// The station build's command handlers and dispatch table, and the start
// and stop of its command server.
#pragma once

#include "wifimodule/netcomm/qz_netcomm.h"

int qz_vxrStaSetWifi_response(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_StaKeepAlive_response(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaScanAp_response(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaConnectAp_response(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaScanChannel_response(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaSetApSsid_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaSetIP_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaWpsMatch_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaSetApPasswd_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrStaRcScan_proc(int nClient, const qz_netcomm_frame_t* pstFrame);

// The station's table: every command it serves with the payload it needs.
const qz_netcomm_cmd_t* qz_netcomm_sta_table(int* pnLen);
// The module MAC text of the keep-alive replies (read from ath0 at start).
void qz_netcomm_sta_set_mac(const char* szMac);

// Reads the module MAC and starts the station's command server (TCP 11112,
// probe on UDP 11111). 0 or -1.
int qz_netcomm_manager(void);
// Stops the server (and waits for a running installation). 0.
int qz_netcomm_exit(void);
