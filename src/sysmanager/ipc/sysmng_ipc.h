// The system manager's end of the local IPC: its endpoint (module 2, 50001),
// the queue and worker for what the media engine and the upgrade service
// report, and one sender per message it originates.
#pragma once

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_ipc.h"

// Observers of the reports the worker receives (the control tool, the GUI
// socket). The USB stick state (88) and the encoder status (144) reach the
// front-panel display state directly, before any observer. A NULL entry
// ignores the report.
typedef struct _qz_sysmngipc_actions {
    int (*pfnUsbStatus)(QZ_U8 u8Status, void* pUser);       // 88
    int (*pfnLossFrame)(QZ_U32 u32Total, void* pUser);      // 89, receiver build
    int (*pfnDecodeStatus)(QZ_U32 u32Status, void* pUser);  // 144
    // Before the 144 of a sender process other than the one before it: the
    // media engine was restarted.
    int (*pfnEngineNew)(void* pUser);
    void* pUser;
} qz_sysmngipc_actions_t;

// Video mode -> width, height, frame rate, interlace (the input bridge's
// conversion); 0 or -1.
typedef int (*qz_sysmngipc_vimode_fn)(QZ_U32 u32ViMode, qz_vxr_inputinfo_t* pstInfo);

int qz_sysmngipc_init(void);
int qz_sysmngipc_uninit(void);
int qz_sysmngipc_set_actions(const qz_sysmngipc_actions_t* pstActions);
int qz_sysmngipc_set_vimode_converter(qz_sysmngipc_vimode_fn pfn);

// The datagram of a message (header and payload) into pu8Buf: its length,
// or -1 when the arguments are bad or it does not fit.
int qz_sysmngipc_pack(QZ_U8* pu8Buf, int nBufLen, int nDstId, int nCmd, const void* pMsgData, int dataLen);
int qz_sysmngipc_send(int nDstId, int nCmd, void* pMsgData, int dataLen);
int qz_sysmngipc_callback(void* pData, int nDataLen, void* pUser);

int qz_sysmngipc_set_appupgrade(void* pData, QZ_U32 u32DataLen);
int qz_sysmngipc_add_udpsession(QZ_U8* szDstAddr, QZ_U8 u8Chnl, QZ_U16 u16DstLen);
int qz_sysmngipc_del_udpsession(QZ_U8* szDstAddr, QZ_U16 u16DstLen);
#if QZ_BUILD_RX
int qz_sysmngipc_set_inputstatus(QZ_U32 u32InputStatus);
#endif
int qz_sysmngipc_set_inputinfo(QZ_U8 u8InputStatus, QZ_U32 u32ViMode);
// The 87 payload as given (tools and tests that know the format itself).
int qz_sysmngipc_send_inputinfo(const qz_vxr_inputinfo_t* pstInfo);
// Sends the admission and returns at once. The media engine sends it back
// once it has the entry; pfnConfirmed (NULL: nobody) is then told its id, on
// the receive thread, where it must neither wait nor touch sessions. A
// phone's login reply waits for that word, QZ_SYSMNG_RTSP_ACK_MS at most.
#define QZ_SYSMNG_RTSP_ACK_MS 2000
int qz_sysmngipc_add_rtspsession(QZ_U64 u64SessionId, QZ_U8* szDstAddr, QZ_U16 u16DstLen);
void qz_sysmngipc_set_rtsp_confirmed(void (*pfnConfirmed)(QZ_U64 u64SessionId));
int qz_sysmngipc_del_rtspsession(QZ_U64 u64SessionId, QZ_U8* szDstAddr, QZ_U16 u16DstLen);
int qz_sysmngipc_start_switchchannel(void);
int qz_sysmngipc_stop_switchchannel(void);
int qz_sysmngipc_switch_videoinfo(qz_switch_videoinfo_t* pstSwitchVideoInfo, QZ_U16 u16DstLen);
