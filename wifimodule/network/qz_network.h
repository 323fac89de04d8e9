// Radio control shared by both module builds: the interface MAC, the current
// channel, the running SSID, link quality, the stored channel list, the
// channel scans and the ranking, the WPS button, and the process checks.
// The station (qz_network_sta) and access-point layers build on it.
//
// Every tool runs through the module's command helpers (closed PATH on a
// host build); output is read through a pipe up to a fixed size and only the
// first line or the bytes named here are looked at.
#pragma once

#include <cstddef>
#include <string>

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_wifi.h"

// The radio interface.
#define QZ_WIFI_IFNAME "ath0"
// Module MAC text: 12 upper-case hex digits and a terminator, in a 16-byte field.
#define QZ_WIFI_MAC_TEXT_LEN 16
// SSID and passphrase fields of the command records: 31 characters and a
// terminator.
#define QZ_WIFI_TEXT_FIELD 32

// MAC of ath0 as "%02X" x 6. The size must be at least 16. 0 or -1 (logged).
int get_dev_mac(char* pBuf, int nSize);

// Current channel from "iwlist ath0 channel | grep Current" (63 bytes read).
// 0, or -1 with out = 0 when none is shown.
int qz_get_wifi_status(QZ_U32* pu32Channel);

// The running SSID: the text between the first two double quotes of the
// first line of "iwconfig | grep ESSID". 0 (possibly empty) or -1.
int qz_get_running_ssid(char* pBuf, size_t size);

// Link quality from the ath0 line of /proc/net/wireless (status, link, level,
// noise); a status of 1 makes the level the current RSSI. The connect status
// is 1 when wpa_supplicant reports the state COMPLETED. 0, or -1 (logged)
// when there is no ath0 line.
int qz_get_wireless_info(qz_vxr_connect_info_t* pstInfo);

// The stored channel list (native integers), shared by the command handlers
// and the scan workers; read and replaced whole under its own lock.
void qz_get_wifi_channel_list(qz_vxr_channel_info_t* pstList);
// -1 for a count outside 0-24 (nothing stored).
int qz_set_wifi_channel_list(const qz_vxr_channel_info_t* pstList);

// Scan manager: the current RSSI (dBm), the access point's refresh state and
// the channel it keeps meanwhile. Atomic; cleared at start.
void qz_scan_manager_clear(void);
int qz_get_current_rssi(void);
void qz_set_current_rssi(int nRssi);
int qz_get_scan_status(void);
void qz_set_scan_status(int nStatus);
int qz_keep_channel_status(void);
void qz_set_keep_channel(int nChannel);

// "iwlist ath0 scan | grep Channel" (4096 bytes) into a scan list. 0 or -1.
int qz_iwlist_scan_channel(qz_vxr_apinfo_list_t* pstList);
// "spectraltool -i wifi0 getchaninfo | grep channel" (2048 bytes). 0, or -1
// when the tool failed.
int qz_spectraltool_output(std::string* pOut);
// The ranking over the stored channel list; 0.
int qz_parse_ch(const qz_vxr_apinfo_list_t* pstScan, const qz_vxr_rc_scan_result_t* pstLoad,
                qz_vxr_chnlinfo_t astRanking[QZ_VXR_CHNL_MAX]);

// Pushes the WPS button: writes 1 to "/proc/simple_config/push_button".
// 0 or -1.
int qz_wps_push_button(void);

// Kills every running process of that name when "ps" lists one ("killall
// -kill" with the part after the last '/'). The count ps gave, -1 for a
// missing or unsafe name (only letters, digits, '_', '-', '.', '/').
int CheckPidState(const char* szName);

// Starts wpa_supplicant in the background on ath0, bridged to br0, with the
// configuration file szFile (a fixed path): the command's result.
int qz_start_supplicant(const char* szFile);
// Starts asked for so far: who waits on the daemon can tell whether a
// request started it meanwhile.
QZ_U32 qz_supplicant_starts(void);

// 0 when wpa_supplicant reports the station associated
// (wpa_state=COMPLETED), -1 otherwise.
int CheckWireLessConnectState(void);

// Provided by the build's radio layer (station: qz_network_sta; access
// point: its own): the SSID (running, else the stored one) and passphrase
// as the get-SSID reply shows them, and the channel-list command. 0 or -1.
int qz_get_ssid(char* pBuf, size_t size);
int qz_get_passwd(char* pBuf, size_t size);
int qz_network_set_channel_list(const qz_vxr_channel_info_t* pstList);
