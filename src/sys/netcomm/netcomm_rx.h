// The receiver's side of the peer link: the "rx" client to the transmitter
// (192.168.218.10, TCP 11114). After each connect it logs in, then keeps the
// link alive once a second and drops it after 6 s of silence; it hands the
// transmitter's replies and pushed settings to the owner through the netcomm
// control callback. Runs on the session layer's thread.
#pragma once

#include "sys/netcomm/qz_netcomm.h"

#if QZ_BUILD_RX
// The transmitter the receiver's client connects to.
#define QZ_NETCOMM_TX_ADDR "192.168.218.10"
// First tick after a connect (the login answer must be in by then), then
// the keep-alive period.
#define QZ_NETRX_LOGIN_WAIT_MS 2000
#define QZ_NETRX_KEEPALIVE_MS 1000
// A transmitter silent for longer than this is dropped.
#define QZ_NETRX_SILENCE_MS 5999
// Connection attempts (without a reconnect question between them) after
// which the owner hears of a failure.
#define QZ_NETRX_CONNECT_TRIES 11

typedef enum {
    UNCONNECTED = 0,
    ESTABLISH = 1,  // login request sent
    CONNECTED = 2,  // login accepted
} qz_connect_status;

// The link state; the session layer's thread alone touches it.
typedef struct _qz_netrx_mng {
    int login_status;  // qz_connect_status
    int reconnect_count;
    QZ_U64 u64LastTime;  // last message with a valid header
    int set_defaultlang_status;
} qz_netrx_mng_t;

// Endpoint callback of the "rx" row; pUser is the netcomm control record. A
// negative result makes the session layer close the session.
QZ_S32 qz_netrx_callback(qz_net_session_t* pHandle, QZ_U8 emType, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser);
// Frames one message (destination 3, request) and asks the owner to write
// it: 0, or -1 ("bad msg data!" when it does not fit, "send data
// failure!!" when the write fails). Any thread.
int qz_rx_write_callback(qz_netcomm_ctrl_t* pstCtrl, void* handle, int nCmd, void* pData, int nLen);
// 1 asks the next keep-alive tick to end the link (before a channel
// change); the tick clears it. Any thread.
void qz_rx_set_SwitchChannelFlag(QZ_U32 nVal);
// Channel request (24) to the transmitter session pHandle: the write's
// result, -1 for no session. Any thread (the caller keeps the session
// valid meanwhile).
int qz_netcomm_set_wifichnl(void* pHandle, QZ_U32 u32Chnl);
// Back to the state of a fresh start (netcomm init).
void qz_netrx_reset(void);
// A copy of the link state (tests, reports).
qz_netrx_mng_t qz_netrx_state(void);
#endif
