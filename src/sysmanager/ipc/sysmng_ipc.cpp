/*
 * Connects the system manager to the other modules' message channel. Incoming messages are checked
 * on the receive thread; RTSP confirmations are handled right there, the rest are queued for a
 * worker that updates the display and calls the registered actions. Outgoing messages are either
 * packed and sent at once without waiting, or, for input, channel switch and video settings, left
 * in the engine record, whose own thread delivers them. Init brings up queue, worker, channel and
 * engine record in that order; uninit stops the senders and the channel before the queue they
 * feed.
 */
#include "sysmanager/ipc/sysmng_ipc.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "sysmanager/ipc/sysmng_engine.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#include "util/dataqueue/qz_dataqueue.h"
#include "util/ipc/qz_ipc.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/vxr/qz_vxr.h"

namespace {

const char* const kLog = "sys.ipc";

typedef struct _qz_sysmngipc_ctrl {
    // The worker runs while this is non-zero. It is atomic because another thread clears it;
    // clearing alone does not wake a waiting worker, destroying the queue does.
    std::atomic<QZ_U8> u8Flag;
    QZ_HANDLE hIpc;
    QZ_HANDLE hQueue;
    std::thread hThread;
} qz_sysmngipc_ctrl_t;

qz_sysmngipc_ctrl_t s_stSysMngIpcCtrl;
// Set only once everything is running, so a failed init can simply be tried again.
std::atomic<QZ_U8> s_u8Init{0};
// Guards s_stActions, which is several fields and must be replaced and copied as a whole.
std::mutex s_actLock;
qz_sysmngipc_actions_t s_stActions{};
std::atomic<qz_sysmngipc_vimode_fn> s_pfnViMode{nullptr};
// The process sending the encoder reports, set on the receive thread; the
// worker learns from the flag that a new one took over.
std::atomic<int> s_nEnginePid{0};
// Raised on the receive thread and taken back by the worker, so the action for a new engine runs
// on the worker like the other actions.
std::atomic<bool> s_bEngineNew{false};

// Told of each RTSP admission (96) the media engine sends back once it has
// the entry. Called on the receive thread, not through the worker's queue:
// a confirmation is never dropped for a full queue, and a phone's login
// reply waits for it.
std::atomic<void (*)(QZ_U64)> s_pfnRtspConfirmed{nullptr};
// Sends that failed: one line a second at most, a stopped engine would
// otherwise get one per message.
std::mutex s_failLock;
// Time of the last line; 0 means none was written yet.
QZ_U64 s_u64FailLogMs = 0;
QZ_U32 s_u32Failed = 0;

// Whether to log a failed send now; *pu32Count: the failures since the
// last line, this one included.
bool fail_log_due(QZ_U32* pu32Count) {
    std::lock_guard<std::mutex> g(s_failLock);
    const QZ_U64 now = qz_gettimeofsystem();
    s_u32Failed++;
    if (s_u64FailLogMs != 0 && now - s_u64FailLogMs < 1000) return false;
    // A clock reading of 0 is stored as 1, because 0 stands for no line yet and would let the next
    // failure through at once.
    s_u64FailLogMs = now != 0 ? now : 1;
    *pu32Count = s_u32Failed;
    s_u32Failed = 0;
    return true;
}

void rtsp_confirmed(const QZ_U8* pData, QZ_U16 u16Len) {
    // The unpacking reads a whole session record, so any other length is dropped before it.
    if (u16Len != sizeof(qz_vxr_rtspsession_t)) return;
    qz_vxr_rtspsession_t r;
    qz_vxr_unpack_rtspsession(pData, &r);
    if (auto* fn = s_pfnRtspConfirmed.load()) fn(r.u64Id);
}

// The first process seen is not reported as new: pids 0 then 70 leave the flag alone, 70 then 81
// raise it. A pid of 0 is ignored, so it cannot hide or fake a change.
void note_engine(int pid) {
    if (pid == 0) return;
    const int before = s_nEnginePid.exchange(pid);
    if (before != 0 && before != pid) s_bEngineNew = true;
}

// Returns a copy so that the actions run without the lock and may themselves call
// qz_sysmngipc_set_actions. An action that was just replaced can therefore still run once from a
// copy taken earlier.
qz_sysmngipc_actions_t actions() {
    std::lock_guard<std::mutex> lk(s_actLock);
    return s_stActions;
}

// Handles one message on the worker thread. A case that returns is done; a break means the payload
// length is wrong and leads to the error line at the end, so a new case must check its length
// before reading pData.
void dispatch(QZ_U16 u16MsgNo, const QZ_U8* pData, QZ_U16 u16Len) {
    qz_sysmngipc_actions_t a = actions();
    switch (u16MsgNo) {
        case VXR_IPC_REALTIME_USB_STATUS:
            if (u16Len != 1) break;
            qz_sysmnguart_set_usbstatus(pData[0]);
            if (a.pfnUsbStatus) a.pfnUsbStatus(pData[0], a.pUser);
            return;
        // Both builds accept this message, but only the receiver passes the value on.
        case VXR_IPC_UDPTRANS_INFO:
            if (u16Len != 4) break;
#if QZ_BUILD_RX
            if (a.pfnLossFrame) a.pfnLossFrame(qz_vxr_unpack_u32(pData), a.pUser);
#endif
            return;
        case VXR_DECODE_STATUS_CMD:
            if (u16Len != 4) break;
            qz_sysmnguart_set_decodestatus(qz_vxr_unpack_u32(pData));
            // The exchange takes the flag back, so one engine change gives one call. It comes
            // before the status action, which then already deals with the new engine. Without an
            // action registered the flag is still used up.
            if (s_bEngineNew.exchange(false) && a.pfnEngineNew) a.pfnEngineNew(a.pUser);
            if (a.pfnDecodeStatus) a.pfnDecodeStatus(qz_vxr_unpack_u32(pData), a.pUser);
            return;
        default:
            QZ_LOG(kLog, QZ_LOG_ERROR, "unknown VxrMsg Command:%0x ", u16MsgNo);
            return;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "bad payload length %u for msg %u", u16Len, u16MsgNo);
}

void worker(qz_sysmngipc_ctrl_t* ctrl) {
    QZ_U8 item[QZ_IPC_MSG_MAX];
    while (ctrl->u8Flag) {
        // Items have one fixed size, so any other result means that no message was received, as
        // when the queue is destroyed, and ends the thread.
        if (qz_dataqueue_receive(ctrl->hQueue, item, sizeof(item), 1) != static_cast<int>(sizeof(item))) break;
        QZ_U16 u16MsgNo = 0;
        if (qz_vxr_msg_unpack_hdr(item, sizeof(item), nullptr, nullptr, &u16MsgNo, nullptr) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg");
            continue;
        }
        QZ_U16 u16Len = 0;
        QZ_U8* pData = qz_vxr_msg_unpack_data(item, sizeof(item), &u16Len);
        // A message without payload reaches dispatch as a valid pointer with length 0, which the
        // length checks there turn away.
        static const QZ_U8 kNone[1] = {0};
        dispatch(u16MsgNo, pData ? pData : kNone, pData ? u16Len : 0);
    }
}

// Starts the receiving side from the inside out: the queue must exist before the worker waits on
// it, and both before the channel starts and its callback begins to queue messages. On failure
// everything started so far is taken down and -1 returned.
int queue_init(qz_sysmngipc_ctrl_t* ctrl) {
    if (qz_dataqueue_create(QZ_IPC_MSG_MAX, 5, &ctrl->hQueue) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_dataqueue_create failure!!!");
        ctrl->hQueue = nullptr;
        return -1;
    }
    ctrl->u8Flag = 1;
    try {
        ctrl->hThread = std::thread(worker, ctrl);
    } catch (...) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "thread create failure!!!");
        goto fail;
    }
    ctrl->hIpc = qz_ipc_create(EM_MODULE_MANAGER, QZ_IPC_MANAGER_PORT);
    if (ctrl->hIpc == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_create failure!");
        goto fail;
    }
    if (qz_ipc_register(ctrl->hIpc, qz_sysmngipc_callback, ctrl) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_register failure!");
        goto fail;
    }
    if (qz_ipc_start(ctrl->hIpc) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_start failure!");
        goto fail;
    }
    return 0;
// Reached from different stages, so each part is tested first. The channel stops first so that no
// callback uses the queue while it is destroyed, and the join comes after the destruction that
// wakes the worker.
fail:
    if (ctrl->hIpc) {
        qz_ipc_stop(ctrl->hIpc);
        qz_ipc_destroy(ctrl->hIpc);
        ctrl->hIpc = nullptr;
    }
    ctrl->u8Flag = 0;
    qz_dataqueue_destroy(ctrl->hQueue);
    ctrl->hQueue = nullptr;
    if (ctrl->hThread.joinable()) ctrl->hThread.join();
    return -1;
}

}  // namespace

int qz_sysmngipc_init(void) {
    if (s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_WARN, "already init!!!");
        return 0;
    }
    s_stSysMngIpcCtrl.u8Flag = 0;
    s_stSysMngIpcCtrl.hIpc = nullptr;
    s_stSysMngIpcCtrl.hQueue = nullptr;
    // Forgotten here so that the first engine heard after a restart of the bridge does not count
    // as a replacement.
    s_nEnginePid = 0;
    s_bEngineNew = false;
    qz_vxr_msg_init(EM_MODULE_MANAGER);
    if (queue_init(&s_stSysMngIpcCtrl) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "init failure!!!!");
        return -1;
    }
    // The engine record sends through hIpc, so it can start only once the channel exists. If its
    // thread cannot be started, the channel, queue and worker are taken down again in the order
    // uninit uses.
    if (qz_sysmngipc_engine_start(s_stSysMngIpcCtrl.hIpc) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "init failure!!!!");
        qz_ipc_stop(s_stSysMngIpcCtrl.hIpc);
        qz_ipc_destroy(s_stSysMngIpcCtrl.hIpc);
        s_stSysMngIpcCtrl.hIpc = nullptr;
        s_stSysMngIpcCtrl.u8Flag = 0;
        qz_dataqueue_destroy(s_stSysMngIpcCtrl.hQueue);
        if (s_stSysMngIpcCtrl.hThread.joinable()) s_stSysMngIpcCtrl.hThread.join();
        s_stSysMngIpcCtrl.hQueue = nullptr;
        return -1;
    }
    s_u8Init = 1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

int qz_sysmngipc_uninit(void) {
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_WARN, "already uninit!!!");
        return 0;
    }
    qz_sysmngipc_ctrl_t* ctrl = &s_stSysMngIpcCtrl;
    // The record's thread sends through hIpc, so it is joined before the channel is destroyed.
    qz_sysmngipc_engine_stop();
    if (qz_ipc_stop(ctrl->hIpc) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_stop failure!");
    if (qz_ipc_destroy(ctrl->hIpc) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_destroy failure!");
    ctrl->hIpc = nullptr;
    ctrl->u8Flag = 0;
    // Destroying the queue wakes the worker's blocking receive.
    qz_dataqueue_destroy(ctrl->hQueue);
    if (ctrl->hThread.joinable()) ctrl->hThread.join();
    ctrl->hQueue = nullptr;
    s_u8Init = 0;
    return 0;
}

// The structure is copied and need not outlive the call, but what pUser points to must stay valid
// while the actions are set. NULL removes them all.
int qz_sysmngipc_set_actions(const qz_sysmngipc_actions_t* pstActions) {
    std::lock_guard<std::mutex> lk(s_actLock);
    if (pstActions)
        s_stActions = *pstActions;
    else
        s_stActions = qz_sysmngipc_actions_t{};
    return 0;
}

int qz_sysmngipc_set_vimode_converter(qz_sysmngipc_vimode_fn pfn) {
    s_pfnViMode = pfn;
    return 0;
}

// Runs on the receive thread. 0 means the message was accepted, not that the worker has handled it
// or that it found room in the queue.
int qz_sysmngipc_callback(void* pData, int nDataLen, void* pUser) {
    qz_sysmngipc_ctrl_t* ctrl = static_cast<qz_sysmngipc_ctrl_t*>(pUser);
    if (pData == nullptr || nDataLen <= 0 || ctrl == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad data!!!!!");
        return -1;
    }
    // Only whole messages: a header and exactly the payload it announces.
    qz_vxr_msghdr_t hdr;
    if (nDataLen > QZ_IPC_MSG_MAX || qz_vxr_msg_decode_whole(static_cast<const QZ_U8*>(pData), nDataLen, &hdr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg of %d bytes", nDataLen);
        return -1;
    }
    // Done before the report is queued, so the worker already sees the flag when it handles the
    // first report of a new engine.
    if (hdr.u16MsgNo == VXR_DECODE_STATUS_CMD) note_engine(qz_ipc_sender_pid());
    if (hdr.u16MsgNo == VXR_IPC_ADD_RTSPSESSION) {
        rtsp_confirmed(static_cast<const QZ_U8*>(pData) + QZ_VXR_HDR_LEN, hdr.u16MsgLen);
        return 0;
    }
    // The queue takes items of one size, so a shorter message is padded with zeros; its header
    // still tells the real payload length.
    QZ_U8 item[QZ_IPC_MSG_MAX] = {};
    memcpy(item, pData, nDataLen);
    qz_dataqueue_send(ctrl->hQueue, item, sizeof(item), 0);
    return 0;
}

// Writes header and payload into pu8Buf and returns their total length, or -1. The command must
// fit 16 bits and the payload must fit behind the header: with a buffer of QZ_IPC_MSG_MAX bytes at
// most QZ_IPC_MSG_MAX - QZ_VXR_HDR_LEN. The engine record uses it as well, for the messages it
// delivers itself.
int qz_sysmngipc_pack(QZ_U8* pu8Buf, int nBufLen, int nDstId, int nCmd, const void* pMsgData, int dataLen) {
    if (pu8Buf == nullptr || nDstId < 0 || nDstId > 3 || nCmd < 0 || nCmd > 65535 || dataLen < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    if (qz_vxr_msg_pack_hdr(pu8Buf, nBufLen, static_cast<QZ_U16>(nDstId), 0, static_cast<QZ_U16>(nCmd), nullptr) < 0 ||
        dataLen > nBufLen - QZ_VXR_HDR_LEN ||
        qz_vxr_msg_pack_data(pu8Buf, nBufLen, static_cast<const QZ_U8*>(pMsgData), static_cast<QZ_U16>(dataLen)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data!");
        return -1;
    }
    return QZ_VXR_HDR_LEN + dataLen;
}

int qz_sysmngipc_send(int nDstId, int nCmd, void* pMsgData, int dataLen) {
    QZ_U8 buf[QZ_IPC_MSG_MAX];
    const int len = qz_sysmngipc_pack(buf, sizeof(buf), nDstId, nCmd, pMsgData, dataLen);
    if (len < 0) return -1;
    // Never waits on the receiver: the senders run on the session loop
    // and the UART threads, and a stopped or stuck engine whose queue is
    // full would hold them all. A message that finds the queue full is
    // lost: every message to the media engine goes through the record of
    // sysmng_engine instead, which keeps what could not be delivered.
    const int n = qz_ipc_notify_nowait(s_stSysMngIpcCtrl.hIpc, qz_ipc_module_port(nDstId), buf, len);
    if (n >= 0) return 0;
    // Saved before the lock, clock and log calls below can change it.
    const int err = errno;
    QZ_U32 dropped = 0;
    if (fail_log_due(&dropped))
        QZ_LOG(kLog, QZ_LOG_ERROR, "message %d to module %d not sent, errno = %d (%u not sent since the last line)", nCmd,
               nDstId, err, dropped);
    return -1;
}

namespace {

bool up() {
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ipc is not init!!!");
        return false;
    }
    return true;
}

// The text names the failed request and is logged for each failure, while the line with errno
// inside the send is limited to one a second.
int send_or_log(int nDst, int nCmd, void* p, int n, const char* what) {
    if (qz_sysmngipc_send(nDst, nCmd, p, n) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", what);
        return -1;
    }
    return 0;
}

// Shared by the add and delete messages, which differ in command and log texts. The text for
// success is a format that must take exactly one string, the address.
int send_rtsp(int nCmd, QZ_U64 u64Id, const QZ_U8* szAddr, QZ_U16 u16Len, const char* fail, const char* ok) {
    if (!up()) return -1;
    if (szAddr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    qz_vxr_rtspsession_t r;
    memset(&r, 0, sizeof(r));
    r.u64Id = u64Id;
    // The address needs no terminator within u16Len. It is cut to 31 of the 32 bytes, so the last
    // byte stays zero and the record can be printed as a string.
    size_t n = strnlen(reinterpret_cast<const char*>(szAddr), u16Len);
    if (n > QZ_IPC_ADDR_LEN - 1) n = QZ_IPC_ADDR_LEN - 1;
    memcpy(r.as8Ip, szAddr, n);
    QZ_U8 buf[sizeof(r)];
    qz_vxr_pack_rtspsession(buf, &r);
    if (send_or_log(EM_MODULE_APP, nCmd, buf, sizeof(buf), fail) != 0) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, ok, r.as8Ip);
    return 0;
}

// What the engine cannot take now waits in the engine record (the last
// input, switch state and video switch win): these never fail for a full
// or missing engine.
int told_or_log(int rc) {
    if (rc < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "send data error!");
        return -1;
    }
    return 0;
}

}  // namespace

int qz_sysmngipc_set_appupgrade(void* pData, QZ_U32 u32DataLen) {
    if (pData == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    return send_or_log(EM_MODULE_UPGRADE, VXR_IPC_UPGARDE_APP, pData, static_cast<int>(u32DataLen),
                       "send appupgrade info failed!");
}

int qz_sysmngipc_add_udpsession(QZ_U8* szDstAddr, QZ_U8 u8Chnl, QZ_U16 u16DstLen) {
    if (!up()) return -1;
    if (szDstAddr == nullptr || u16DstLen > QZ_IPC_ADDR_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    // The record has 32 address bytes: as many as the caller has, the rest
    // zero (a shorter buffer must not be read past its end).
    _qz_addudp_info_t r;
    memset(&r, 0, sizeof(r));
    r.u8Chnl = u8Chnl;
    memcpy(r.szDstAddr, szDstAddr, u16DstLen);
    QZ_U8 buf[sizeof(r)];
    qz_vxr_pack_addudp(buf, &r);
    return send_or_log(EM_MODULE_APP, VXR_IPC_ADD_UDPSESSION, buf, sizeof(buf), "send data error!");
}

// Unlike the add message, the payload is the bare address, as many bytes as the caller gives.
int qz_sysmngipc_del_udpsession(QZ_U8* szDstAddr, QZ_U16 u16DstLen) {
    if (!up()) return -1;
    return send_or_log(EM_MODULE_APP, VXR_IPC_DEL_UDPSESSION, szDstAddr, u16DstLen, "send data error!");
}

#if QZ_BUILD_RX
// Shares one entry in the record with the input information, so whichever of the two was told last
// is what the engine is brought to.
int qz_sysmngipc_set_inputstatus(QZ_U32 u32InputStatus) {
    if (!up()) return -1;
    QZ_U8 buf[4];
    qz_vxr_pack_u32(buf, u32InputStatus);
    return told_or_log(qz_sysmngipc_engine_input(VXR_IPC_SET_INPUT_STATUS, buf, sizeof(buf)));
}
#endif

int qz_sysmngipc_send_inputinfo(const qz_vxr_inputinfo_t* pstInfo) {
    if (!up()) return -1;
    if (pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    QZ_U8 buf[sizeof(qz_vxr_inputinfo_t)];
    qz_vxr_pack_inputinfo(buf, pstInfo);
    return told_or_log(qz_sysmngipc_engine_input(VXR_IPC_REALTIME_INPUT_INFO, buf, sizeof(buf)));
}

// With status 1 the mode is converted into a full record; without a converter, or for a mode it
// refuses, nothing is told and the result is -1. Any other status gives an all-zero record
// whatever the mode, which is also what a new engine is taken to have, so such an engine is sent
// nothing.
int qz_sysmngipc_set_inputinfo(QZ_U8 u8InputStatus, QZ_U32 u32ViMode) {
    if (!up()) return -1;
    qz_vxr_inputinfo_t info;
    memset(&info, 0, sizeof(info));
    if (u8InputStatus == 1) {
        qz_sysmngipc_vimode_fn fn = s_pfnViMode;
        if (fn == nullptr || fn(u32ViMode, &info) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_sysmnginput_vimode2inputinfo failure!!!");
            return -1;
        }
        // Set after the conversion, which fills in only size, rate and interlace.
        info.s32Status = 1;
        memset(info.au8Rsv, 0, sizeof(info.au8Rsv));
    }
    return qz_sysmngipc_send_inputinfo(&info);
}

// Sends at once and keeps nothing for a later try. The engine's confirmation comes back under the
// same message number and reaches the function set below, with the session id.
int qz_sysmngipc_add_rtspsession(QZ_U64 u64SessionId, QZ_U8* szDstAddr, QZ_U16 u16DstLen) {
    return send_rtsp(VXR_IPC_ADD_RTSPSESSION, u64SessionId, szDstAddr, u16DstLen, "send add rtsp session failure!",
                     "add rtsp session:%s");
}

// Called on the receive thread, so a slow function holds up the messages behind it. NULL stops the
// reports.
void qz_sysmngipc_set_rtsp_confirmed(void (*pfnConfirmed)(QZ_U64 u64SessionId)) {
    s_pfnRtspConfirmed.store(pfnConfirmed);
}

int qz_sysmngipc_del_rtspsession(QZ_U64 u64SessionId, QZ_U8* szDstAddr, QZ_U16 u16DstLen) {
    return send_rtsp(VXR_IPC_DEL_RTSPSESSION, u64SessionId, szDstAddr, u16DstLen, "send del rtspsession failure!",
                     "del rtsp session:%s");
}

// Needs no check of its own for a running bridge, because the record refuses with -1 while it is
// stopped.
int qz_sysmngipc_start_switchchannel(void) { return told_or_log(qz_sysmngipc_engine_switching(1)); }

int qz_sysmngipc_stop_switchchannel(void) { return told_or_log(qz_sysmngipc_engine_switching(0)); }

// The length serves only as a check that the caller means the same structure. The settings are
// packed and copied into the record, so the caller may reuse its structure afterwards.
int qz_sysmngipc_switch_videoinfo(qz_switch_videoinfo_t* pstSwitchVideoInfo, QZ_U16 u16DstLen) {
    if (!up()) return -1;
    if (pstSwitchVideoInfo == nullptr || u16DstLen != sizeof(qz_switch_videoinfo_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    return told_or_log(qz_sysmngipc_engine_videoinfo(pstSwitchVideoInfo));
}
