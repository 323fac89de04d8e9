// Readers of the radio tools' output (iwlist, iwconfig, wpa_cli,
// /proc/net/wireless, the spectral tool) and the channel ranking. Pure code:
// text in, records out, nothing run; every reader is bounded by the text it
// is given and by the record it fills.
#pragma once

#include <cstddef>

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_wifi.h"

// Weights of a scanned network by its signal level (dBm without the sign):
// the stronger, the heavier.
#define QZ_SCAN_WEIGHT_STRONG 21  // up to 65
#define QZ_SCAN_WEIGHT_MEDIUM 11  // 66 to 75
#define QZ_SCAN_WEIGHT_WEAK 7     // above 75
// A channel whose score is above this is bad.
#define QZ_RANK_BAD_SCORE 20

// The first line of a text (without its newline), at most size - 1 bytes.
void qz_parse_first_line(const char* szText, char* pOut, size_t size);

// "... Current Frequency:5.745 GHz (Channel 149)": the number after
// "Channel ". 0, or -1 (out = 0) when there is none.
int qz_parse_current_channel(const char* szText, QZ_U32* pu32Channel);

// The text between the first two double quotes of the first line, cut to
// size - 1 bytes. 0, or -1 (out empty) without a closed pair.
int qz_parse_quoted(const char* szText, char* pOut, size_t size);

// The ath0 line of /proc/net/wireless ("ath0: 0001   70.  -40.  -95. ..."):
// status, link, level and noise. 0, or -1 when a field is missing.
int qz_parse_wireless(const char* szText, int* pnStatus, qz_vxr_connect_info_t* pstInfo);

// wpa_cli status filtered for the state: true when the first line starts
// with wpa_state=COMPLETED.
bool qz_parse_wpa_completed(const char* szText);

// Weight of a network seen at -level dBm.
int qz_scan_weight(int nLevel);

// "iwlist ath0 scan | grep Channel": one entry a network, the channel in
// nChannel and its weight in nSignalLevel, at most 32. 0, or -1 when there
// is no "Channel" at all ("scan Channel fail!") or a network line lacks its
// ')' or " dBm" ("parse scan info error").
int qz_parse_iwlist_scan(const char* szText, qz_vxr_apinfo_list_t* pstList);

// "iwlist ath0 scan | grep ESSID": every text between double quotes is an
// SSID (at most 32, 31 bytes each). 0 (an empty list without "ESSID"), or
// -1 with a quote not closed.
int qz_parse_essid_scan(const char* szText, qz_vxr_apinfo_list_t* pstList);

// The load under which the station counts a channel, by its current RSSI
// (dBm): 50000 from -40 up, 55000 from -55, 60000 from -70, else none (0).
QZ_U32 qz_chload_limit(int nRssi);

// Spectral tool lines "channel:%d channel_load:%d": every channel whose load
// is below u32Limit becomes an entry {channel, 21}, at most 24; reading
// stops after the line of channel 165. Always 0.
int qz_parse_chload(const char* szText, QZ_U32 u32Limit, qz_vxr_rc_scan_result_t* pstOut);

// The channel-load scan's result: {channel, load} for every line and every
// position of the channel list holding that channel, at most 24. Always 0.
int qz_parse_rc_loads(const char* szText, const qz_vxr_channel_info_t* pstChannels, qz_vxr_rc_scan_result_t* pstOut);

// 1-based position of a channel in the list, 0 when it is not listed.
int qz_channel_position(const qz_vxr_channel_info_t* pstChannels, QZ_S64 s64Channel);

// The ranking: 24 entries {position, bad, score}; every scanned network and
// every load entry adds its weight to the score of its channel's position
// (channels not in the list count nowhere). Scores stop at 255 instead of
// wrapping: thirteen strong networks must not add up to a good channel.
void qz_rank_channels(const qz_vxr_channel_info_t* pstChannels, const qz_vxr_apinfo_list_t* pstScan,
                      const qz_vxr_rc_scan_result_t* pstLoad, qz_vxr_chnlinfo_t astRanking[QZ_VXR_CHNL_MAX]);
