// The station's radio layer (the receiver's radio module): the
// wpa_supplicant files, SSID, passphrase, address and channel settings, and
// four workers that run the slow operations (WPS pairing, connecting, the
// two scans) and reply through the command server, plus the channel-load
// scan thread.
//
// Locking: a handler only fills a worker's request context, under the
// contexts' own short lock, and returns at once; the radio mutex serialises
// the operations themselves, so a 60 s WPS wait never holds up the command
// server's receive thread (keep-alives keep being answered).
#pragma once

#include <cstddef>

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_wifi.h"

// The pairing file (the network stored for reconnection and WPS) and the
// connect file (a network the SoC names).
#define QZ_STA_PAIRING_FILE "/etc/wpa.conf"
#define QZ_STA_CONNECT_FILE "/etc/wpa2/wpa_supplicant.conf"
// Security type of a connect request that asks for WPA-PSK.
#define QZ_STA_SEC_WPA_PSK 2

// Writes the pairing / connect file (running wpa_supplicant is killed
// first), mode 0600, atomically. SSID and passphrase must pass the shared
// text checks. 0 or -1 (logged; the old file stays).
int qz_set_wps_config_file(const char* szSsid, const char* szPasswd);
int qz_set_connect_ap_config_file(const char* szSsid, const char* szPasswd);

// Stores and prints the channel list; -1 for a count outside 0-24.
int qz_sta_set_channel_list(const qz_vxr_channel_info_t* pstList);
// Writes the pairing file and starts wpa_supplicant with it. -1 for a text
// that fails the checks, a file not written or a daemon that did not start.
int qz_sta_set_ssid(const char* szSsid, const char* szPasswd);
// The same with the current SSID and a new passphrase.
int qz_sta_set_passwd(const char* szPasswd);
// The SSID / passphrase of the pairing file; empty when there is none. 0
// (-1 for no buffer).
int qz_sta_get_ssid(char* pBuf, size_t size);
int qz_sta_get_passwd(char* pBuf, size_t size);
// True for a dotted IPv4 address the station may take (inet_pton).
bool qz_sta_ip_valid(const char* szAddr);
// "ifconfig br0 ADDR", "cfg -a WAN_IPADDR=ADDR", "cfg -c"; -1 for an
// address that is not one.
int qz_sta_set_ip(const char* szAddr);
// "wpa_cli channel N": the command's result.
int qz_sta_set_channel(QZ_U32 u32Channel);
// The station has no power test: 0.
int qz_sta_test_power(QZ_U32 u32Value);
// Reconnects with the stored pairing network: wpa_supplicant restarted with
// the pairing file. 0 or -1.
int qz_sta_reconnect(void);

// Worker requests for client nClient (a connection number of the command
// server). The connect request is checked first (SSID; passphrase of exactly
// 8 characters for WPA-PSK and WEP): -1 when it fails, nothing queued.
// A request of a kind already waiting replaces it. 0 or -1.
int qz_set_wps_match_ctx(int nClient);
int qz_set_connect_ap_ctx(int nClient, QZ_U8 u8SecType, const char* szSsid, const char* szPasswd);
int qz_set_scan_ap_ctx(int nClient);
int qz_set_scan_channel_ctx(int nClient);
// Starts the channel-load scan for nClient; -1 ("rc scanning......") while
// one runs, or when the radio layer is not started.
int qz_rc_scan_channel(int nClient);

// Start: the stored address applied to br0 (or the default), then the four
// workers. Stop: the workers (and a channel-load scan) end and are joined;
// every wait inside them ends at once. Both 0; a second call logs "already".
int qz_network_sta_init(void);
int qz_network_sta_deinit(void);
