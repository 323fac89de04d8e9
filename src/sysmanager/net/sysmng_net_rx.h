// The receiver's link handling: the handlers behind its peer-link client
// (login parameters and reply, keep-alive, logout, settings the transmitter
// pushes), the reconnect permission that follows the radio link, the input
// state the transmitter reports, and the senders the rest of the system
// manager uses towards the transmitter. Receiver build only; the netcomm
// handlers run on the session layer's thread.
#pragma once

#include "sysmanager/net/sysmng_net.h"

#if QZ_BUILD_RX

// Netcomm control handlers (session, data, length, link-state record): 0 or
// more on success, -1 on failure. Registered in the receiver's dispatch.
int qz_sysmngnet_get_wifistatus(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_get_reconnect_flag(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_get_loginparam(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
// The transmitter's answer: accepted, the link comes up (pairing, SSID,
// channel list, input state, reception from the transmitter's address);
// refused, -1 and a running pairing fails.
int qz_sysmngnet_login(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_logout(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_keepalive(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);
int qz_sysmngnet_connect_failure(qz_net_session_t* pHandle, void* pData, QZ_U32 u32Len, qz_net_svr_t* pstNetSvr);

// Settings (data, length): 0 or -1.
// A 104-byte qz_netcomm_channellist_t: stored (unless unchanged), sent to
// the MCU and applied to the radio; a list with a bad country is refused.
int qz_sysmngnet_set_channellist(void* pData, QZ_U32 u32Len);
// SSID then password (64 bytes): stored and applied; both must pass the
// radio's text checks.
int qz_sysmngnet_set_wifiinfo(void* pData, QZ_U32 u32Len);
int qz_sysmngnet_set_lostframemode(void* pData, QZ_U32 u32Len);
// The 7-byte video settings: 145 to the media engine, stored.
int qz_sysmngnet_set_videoinfo(void* pData, QZ_U32 u32Len);
int qz_sysmngnet_get_default_language(void* pData, QZ_U32 u32Len);
int qz_sysmngnet_get_signal(void* pData, QZ_U32 u32Len);
int qz_sysmngnet_change_localip(void* pData, QZ_U32 u32Len);

// Station link state from network configuration (1 byte): the peer link
// may reconnect only while it is NETWORK_CONNECT_UP. Any thread.
int qz_netcfg_set_status(void* pData, QZ_U32 u32Len);
// The reconnect flag of the "rx" endpoint; 0.
int qz_sysmngnet_set_reconnect(QZ_U8 u8Flag);
// The slot the transmitter gave this receiver.
int qz_sysmngnet_get_deviceidx(void);
// 1 while logged in to the transmitter, else 0.
int qz_sysmngnet_get_connstatus(void);
// The transmitter's input state: 87 or 85 to the media engine on a change,
// the input check reminder while it has none; 0.
int qz_sysmngnet_check_hdmi_status(QZ_U32 u32Status, QZ_U32 u32ViMode);
// Merges a channel scan (24 entries of 3 bytes) into the record's list.
int qz_sysmngnet_renew_scan_channel(void* pData, QZ_U32 u32Len);

// Senders towards the transmitter (any thread): the session is used and
// cleared under one lock, so no write lands on a session that meanwhile
// carries another connection. 0 when not linked (nothing sent), else the
// write's result.
int qz_sysmngnet_rx_set_wifichnl(QZ_U32 u32Chnl);
int qz_sysmngnet_rx_set_appasswd(QZ_S8* ps8Passwd, QZ_U32 u32Len);

// The network part stopped and built again (the usb0 watcher), holding the
// network part's lock throughout; 0, or -1 when it did not come up.
int qz_sysmngnet_restart(void);

#endif
