// The media engine's control IPC: its endpoint (module 1, 50002), the queue
// and control worker that run the system manager's messages, the handlers,
// and the two reports the engine originates (89, 144).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_ipc.h"

typedef struct _qz_app_codectime {
    QZ_U64 u64CuTime;
    QZ_U64 u64LastTime;
} qz_app_codectime_t;

typedef struct _qz_app_ipc_ctrl {
    std::atomic<QZ_U8> u8Flag;
    QZ_HANDLE hIpc;
    QZ_U8 u8IpcStarted;
    QZ_HANDLE hQueue;
    qz_vxr_inputinfo_t stInputInfo;
    std::thread hThread;
    std::atomic<QZ_U32> u32TotalLostCnt;
    QZ_U32 u32RtspTotalCnt;
    // Both encoder stream threads report: the limiter is locked.
    std::mutex hCodecTimeLock;
    qz_app_codectime_t stcodectime;
    // Reports the system manager's queue had no room for (dropped, never
    // waited for), and when that was last logged.
    std::atomic<QZ_U32> u32ReportDrops;
    std::atomic<QZ_U64> u64ReportLogMs;
} qz_app_ipc_ctrl_t;

qz_app_ipc_ctrl_t* qz_app_ctrl(void);
// Zeroes the control record (start of the program; tests).
void qz_app_ctrl_reset(void);

// Sends one message without waiting: the engine's reports come from its
// media threads, which a stalled receiver must never hold up. A message the
// destination has no room for is dropped and counted (u32ReportDrops).
int qz_app_ipc_send(qz_app_ipc_ctrl_t* pstAppCtrl, int nDstId, int nCmd, const void* pMsgData, int dataLen);
int qz_app_ipc_callback(void* pData, int nDataLen, void* pUser);
// Runs one queued message as the control worker does (tests call it
// directly).
int qz_app_ipc_dispatch(qz_app_ipc_ctrl_t* pstAppCtrl, QZ_U8* pu8Msg, QZ_U16 u16Len);

int qz_app_ipc_queue_init(qz_app_ipc_ctrl_t* pstAppCtrl);
int qz_app_ipc_queue_start(qz_app_ipc_ctrl_t* pstAppCtrl);
// Stops receiving, then wakes and joins the control worker.
int qz_app_ipc_queue_stop(qz_app_ipc_ctrl_t* pstAppCtrl);
int qz_app_ipc_queue_uninit(qz_app_ipc_ctrl_t* pstAppCtrl);

int qz_app_bufchan_init(void);
int qz_app_bufchan_uninit(void);
extern char* s_BufChanName[3];

int qz_app_ipc_add_udpsession(const void* pData, int nLen);
int qz_app_ipc_del_udpsession(const void* pData, int nLen);
int qz_app_ipc_set_inputstatus(qz_app_ipc_ctrl_t* pstAppCtrl, const void* pData, int nLen);
int qz_app_ipc_set_inputinfo(qz_app_ipc_ctrl_t* pstAppCtrl, const void* pData, int nLen);
#if QZ_BUILD_TX
int qz_app_ipc_add_rtspsession(qz_app_ipc_ctrl_t* pstAppCtrl, const void* pData, int nLen);
int qz_app_ipc_del_rtspsession(qz_app_ipc_ctrl_t* pstAppCtrl, const void* pData, int nLen);
#endif
// Puts the current input's size, scan and rate back into the codec
// description (after the stored settings were mapped again).
int qz_app_ipc_reapply_inputinfo(void);

int qz_app_avcode_trans_callback(QZ_U32 u32Type, void* pData, QZ_U32 u32Len);
int qz_app_avcode_info_callback(void* pData, QZ_U32 u32Len);
// Clock of the 144 limiter (monotonic milliseconds); NULL restores it.
void qz_app_set_clock(QZ_U64 (*pfnNow)(void));
