// The access-point build's command handlers and dispatch table, and the
// start and stop of its command server (no UDP probe) with the scan-channel
// worker.
#pragma once

#include "wifimodule/netcomm/qz_netcomm.h"

int qz_vxrApSetWifi_response(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_ApKeepAlive_response(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrApTestPower_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrApScanChannel_response(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrApSetSsid_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrApWpsMatch_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrApSetPasswd_proc(int nClient, const qz_netcomm_frame_t* pstFrame);
int qz_vxrApSetMac_proc(int nClient, const qz_netcomm_frame_t* pstFrame);

// The access point's table: every command it serves with the payload it
// needs.
const qz_netcomm_cmd_t* qz_netcomm_ap_table(int* pnLen);
// The module MAC text of the keep-alive replies (read from ath0 at start).
void qz_netcomm_ap_set_mac(const char* szMac);
// Back to the state of a fresh start: RSSI-limit and MCS-limit flags 0.
void qz_netcomm_ap_reset(void);

// "/tmp/dev_mac_info" for the linked receivers: "dev_type<i>=RX" and
// "dev_mac<i>=aa:bb:cc:dd:ee:ff" for each present one; a MAC that is not
// 12 hex digits refuses the record. 0 or -1.
int qz_set_ap_mac_info(const set_ap_mac_info_t* pstInfo);

// Server (TCP 11112) and scan-channel worker; 0 or -1. Deinit stops both.
int qz_wifiAp_init(const qz_netcomm_cmd_t* pstTable, int nTableLen);
int qz_wifiAp_deinit(void);

// Reads the module MAC and starts the access point's command server. 0 or -1.
int qz_netcomm_manager(void);
// Stops the server (and waits for a running installation). 0.
int qz_netcomm_exit(void);
