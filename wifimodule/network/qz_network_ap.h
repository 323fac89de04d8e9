// The access point's radio layer (the transmitter's radio module): hostapd
// on ath0 bridged into br0, its configuration file and the configuration
// store, the default SSID and passphrase, channel, channel list, country,
// receive-signal limit, MCS and per-station rates, and the scan-channel
// worker with the access point's channel-load refresh.
//
// Locking: the radio mutex serialises the scan (the 8 s refresh included);
// the command handlers never take it, so keep-alives and set-channel
// requests are served during a scan. A set-channel during the refresh
// becomes the kept channel the refresh restores.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_wifi.h"

#define QZ_AP_CONF_FILE "/etc/wpa2/WSC_ath0.conf"
#define QZ_AP_ENTROPY_FILE "/etc/wpa2/entropy"
// Present once the SoC set an SSID: the default never comes back.
#define QZ_AP_SSID_MARKER "/etc/pcSetSsid"
#define QZ_AP_COUNTRY_FILE "/etc/qz_info/country_code"
#define QZ_AP_DFS_MARKER "/etc/qz_info/dfs_enable"
#define QZ_AP_CHANNEL_LIST_FILE "/etc/channelList"
// Settings (first line) holding the factory passphrase and the WPS
// access-point PIN; a missing or unusable one gives the default.
#define QZ_AP_DEFAULT_PASSWD_SETTING "/etc/qz_info/ap_default_passwd"
#define QZ_AP_WPS_PIN_SETTING "/etc/qz_info/ap_wps_pin"
#define QZ_AP_DEFAULT_PASSWD "40617293"
#define QZ_AP_DEFAULT_WPS_PIN "90826139"
// Channels the access point accepts.
#define QZ_AP_CHANNEL_MIN 36
#define QZ_AP_CHANNEL_MAX 165
// The channel-load refresh: automatic channel for this long.
#define QZ_AP_CHLOAD_REFRESH_MS 8000
// Loads under which the access point counts a channel, whatever the RSSI.
#define QZ_AP_CHLOAD_LIMIT 55000

// The 39 lines of the hostapd file for this SSID and passphrase (both
// checked by the caller).
std::vector<std::string> qz_ap_conf_lines(const char* szSsid, const char* szPasswd);
// Writes the hostapd file (mode 0600, atomically). -1 for a text that fails
// the shared checks or a failed write ("qz_set_Wireless_network_AP_conf is
// error!!!"); the old file stays.
int qz_set_Wireless_network_AP_conf(const char* szSsid, const char* szPasswd);
// The factory SSID ("ZEZ_B" and the last six hex digits of the ath0 MAC)
// and passphrase (setting). 0, or -1 when the MAC cannot be read.
int qz_generate_ssidAndPasswd(char* pSsid, size_t ssidSize, char* pPasswd, size_t passwdSize);
// 0 when the SoC set the SSID or the running SSID is the factory one.
int qz_network_checkSsid(void);
// Restarts the access point with the factory SSID and passphrase. 0 or -1.
int qz_network_ap_start(void);

// Set SSID and passphrase / the passphrase alone: checked, then file,
// configuration store, hostapd restarted; the SSID marker only after all of
// it worked. 0 or -1.
int qz_ap_set_ssid(const char* szSsid, const char* szPasswd);
int qz_ap_set_passwd(const char* szPasswd);
// From the hostapd file: the SSID / passphrase (bounded). 0 or -1.
int qz_ap_get_ssid(char* pBuf, size_t size);
int qz_ap_get_passwd(char* pBuf, size_t size);

// 36-165 only; 0 when the radio is on that channel afterwards.
int qz_ap_set_channel(QZ_U32 u32Channel);
// The SoC's set-channel: as qz_ap_set_channel, and during a channel-load
// refresh the channel the refresh restores.
int qz_ap_request_channel(QZ_U32 u32Channel);
// 1-24 channels and a valid country, checked before anything changes;
// country files, the stored list and "/etc/channelList" (the channels joined
// by commas, then a 0 byte). 0 or -1.
int qz_ap_set_channel_list(const qz_vxr_channel_info_t* pstList);
// Country files: the DFS marker for JP only, "country_code=XX". Two
// upper-case letters only. 0 or -1.
int qz_network_ap_set_country_info(const char* szCountry);
// "iwpriv ath0 set_limit_rssi N" for 0-100 (else logged, nothing run); 0.
int qz_network_ap_set_limit_rssi(int nLimit);
// The limit of a channel's band (12 or 20); other channels leave it.
void qz_network_ap_limit_rssi_by_channel(QZ_U32 u32Channel);
// "test_txpower.sh N": 0 when it succeeded.
int qz_ap_test_power(QZ_U32 u32Value);
// "iwpriv ath0 get_mcs": 0, or -1 with *pu32Mcs = 0.
int qz_get_wifi_mcs(QZ_U32* pu32Mcs);
// The stations' rates from the spectral tool (at most 5). 0 or -1.
int qz_get_node_rate_info(qz_vxr_wifirate_info_t* pstRate);

// Parsers of the tools' output (pure code).
// ": N" in the first line; 0, or -1 (out 0).
int qz_parse_mcs(const char* szText, QZ_U32* pu32Mcs);
// "rx_num:%d mac:%s rate:%d per:%d" lines; the record is cleared first and
// takes at most 5 nodes. Always 0.
int qz_parse_node_rates(const char* szText, qz_vxr_wifirate_info_t* pstRate);

// The scan-channel worker: a request for client nClient (replaces a waiting
// one; -1 when the worker is not running).
int qz_set_ap_scan_channel_ctx(int nClient);
// Starts / stops (joins) the worker; a stop ends the refresh's wait at once.
int qz_ap_scan_worker_start(void);
int qz_ap_scan_worker_stop(void);

// Start-up of the radio: factory settings when the SSID check fails,
// addresses, the interface cycled, udhcpd. 0. Stop does nothing.
int qz_network_ap_init(void);
int qz_network_ap_deinit(void);
