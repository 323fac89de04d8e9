// The radio module's command server: one TCP client at a time on port 11112
// (the unit's system manager, or its upgrade service), frames reassembled
// per connection and dispatched through the table the build passes; replies
// queued by any thread on the "send.buffer" channel and written by one send
// thread; a check that notes a silent client; and, in the station build, the
// probe on UDP 11111.
//
// Handlers and workers name the client by a connection number, never by a
// descriptor: a reply queued for a connection that has gone is dropped
// instead of reaching whoever got the descriptor number next.
#pragma once

#include <netinet/in.h>

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_wifi.h"

// One received frame, valid during the handler call.
typedef struct _qz_netcomm_frame {
    qz_wifimsg_hdr_t stHdr;   // decoded header (u32Len payload bytes)
    const QZ_U8* pu8Data;     // the payload
    const QZ_U8* pu8Frame;    // the whole frame: 19 header bytes, then the payload
} qz_netcomm_frame_t;

// A command handler: the client's connection number and the frame. Runs on
// the server thread; replies go through qz_vxrCmdTcp_api with nClient.
typedef int (*qz_netcomm_handler_t)(int nClient, const qz_netcomm_frame_t* pstFrame);

// One row of a build's dispatch table. A frame whose payload is shorter than
// u32MinLen never reaches the handler (logged, no reply): the size check
// lives here once instead of in every handler.
typedef struct _qz_netcomm_cmd {
    QZ_U8 u8Cmd;
    QZ_U32 u32MinLen;
    qz_netcomm_handler_t pfnHandler;
} qz_netcomm_cmd_t;

typedef struct _qz_netcomm_cfg {
    const qz_netcomm_cmd_t* pstTable;  // copied at start
    int nTableLen;
    QZ_U16 u16TcpPort;  // 11112; 0: any free port (tests)
    int bUdpProbe;      // station: answer the probe
    QZ_U16 u16UdpPort;  // 11111; 0: any free port (tests)
} qz_netcomm_cfg_t;

// Starts the server with a table of the build (or a test). 0, or -1 when it
// runs already, the table is bad or the send channel cannot be made.
int qz_netcomm_start(const qz_netcomm_cfg_t* pstCfg);
// Stops and joins every thread of the server and removes the send channel.
// Senders called meanwhile or after return -1. Always 0.
int qz_netcomm_stop(void);
// The ports bound (after a start with port 0).
QZ_U16 qz_netcomm_tcp_port(void);
QZ_U16 qz_netcomm_udp_port(void);

// A probe stops the station's supplicant so that the SoC can take the
// station onto another network; when nothing has started it again this long
// after the probe (on the server's clock), the station goes back to its
// stored pairing network rather than stay off the air.
#define QZ_NETCOMM_PROBE_RECONNECT_MS 30000

// The station build's server: TCP 11112 and the UDP 11111 probe (served to
// the SoC side only, as TCP is), with the station's dispatch table.
int qz_wifiSta_init(const qz_netcomm_cmd_t* pstTable, int nTableLen);
int qz_wifiSta_deinit(void);

// The build's identity in every frame: 3 "STA_123" (station), 2 "AP_123"
// (access point). qz_vxr_get_devid writes the 8-byte field; 0 or -1.
QZ_U8 qz_vxr_get_devtype(void);
int qz_vxr_get_devid(QZ_U8 au8DevId[QZ_WIFIMSG_DEVID_LEN]);

// Builds a frame (this process's counter, big-endian sequence) into pu8Frame,
// which holds QZ_WIFIMSG_MAX_LEN bytes. 0, or -1 for a NULL frame or id or a
// payload over 1460 bytes.
int vxr_makeHead(QZ_U8* pu8Frame, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32Len, QZ_U8 u8DevType,
                 const QZ_U8* pu8DevId);

// The send channel's writer handle (NULL while the server is stopped).
void* qz_netcomm_send_handle(void);
// Queues one reply for connection nClient: the item length, or -1 (client
// <= 0, a stale or NULL channel, a stopped server, a bad payload).
int qz_vxrCmdTcp_api(void* pChannel, int nClient, const void* pData, QZ_U32 u32Len, QZ_U8 u8Cmd);
// Sends one frame in one datagram to the peer; 0 or -1.
int qz_vxrCmdUdp_api(int nSocket, const struct sockaddr_in* pstPeer, const void* pData, QZ_U32 u32Len, QZ_U8 u8Cmd);

// The netcomm mutex; it guards the connected flag.
void qz_netcomm_lock(void);
void qz_netcomm_unlock(void);
// The connected flag: set by a keep-alive request, cleared by a receive
// failure or a silent client (each takes the netcomm mutex itself).
void qz_netcomm_set_connected(void);
int qz_netcomm_is_connected(void);
// The time of the last received frame is kept on this clock (monotonic
// milliseconds by default; tests step their own).
void qz_netcomm_set_clock(QZ_U64 (*pfnNowMs)(void));

// Result senders of the radio workers: 0, or -1 ("... packet error").
// pRanking: 24 entries, NULL for a failed scan; pstList: NULL for a failed
// scan; nResult: 1 when connected.
int qz_sta_send_system_error(int nClient);
int qz_sta_send_scan_channel_result(int nClient, const qz_vxr_chnlinfo_t* pstRanking);
int qz_sta_send_scan_ap_result(int nClient, const qz_vxr_apinfo_list_t* pstList);
int qz_sta_send_connect_ap_result(int nClient, int nResult);
int qz_sta_send_wps_match_ap_result(int nClient, int nResult);
int qz_sta_send_rc_scan_result(int nClient, const qz_vxr_rc_scan_result_t* pstResult);
int qz_ap_send_system_error(int nClient);
int qz_ap_send_scan_channel_result(int nClient, const qz_vxr_chnlinfo_t* pstRanking);
// The build's senders: the station's, or the access point's (whose WPS,
// connect and scan-AP results do nothing).
int qz_send_system_error(int nClient);
int qz_send_scan_channel_result(int nClient, const qz_vxr_chnlinfo_t* pstRanking);
int qz_send_scan_ap_result(int nClient, const qz_vxr_apinfo_list_t* pstList);
int qz_send_connect_ap_result(int nClient, int nResult);
int qz_send_wps_match_ap_result(int nClient, int nResult);
