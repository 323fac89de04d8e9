/*
 * Turns messages from the system manager into calls on the codec and transport layer, and sends
 * short reports back the same way. The IPC callback checks each message and copies it into a small
 * queue; one worker thread takes it out and dispatches it, so the handlers started from there run
 * one at a time. One static control block holds the endpoint, the queue, the worker and the last
 * input description, which decides whether the codec must restart. The codec's own callbacks
 * report dropped frames and encoder status through the same block without waiting for the
 * receiver. Init comes before start, and uninit includes stop.
 */
#include "app/engine/app_ipc.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <cstring>

#include "app/engine/avcode_settings.h"
#include "app/engine/avcode_trans.h"
#include "app/engine/avcode_trans_sdi.h"
#include "util/bufchan/qz_bufchan.h"
#include "util/dataqueue/qz_dataqueue.h"
#include "util/ipc/qz_ipc.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/vxr/qz_vxr.h"

// Index 0 is created in both builds, index 1 only by the transmitter. The casts only satisfy the
// non-const type: these are string literals and must not be written through.
char* s_BufChanName[3] = {const_cast<char*>("video_hd_data.cache"), const_cast<char*>("video_sd_data.cache"),
                          const_cast<char*>("")};

namespace {

const char* const kLog = "app.main";

// The codec callbacks at the end have no user pointer, so they reach this instance directly; the
// IPC functions get it passed as ctrl.
qz_app_ipc_ctrl_t s_stAppCtrl;
std::atomic<QZ_U64 (*)(void)> s_pfnNow{nullptr};

// The pointer is loaded once, so the one tested is the one called even if another thread swaps the
// clock in between. With none set, system time is used.
QZ_U64 now_ms() {
    auto fn = s_pfnNow.load();
    return fn ? fn() : qz_gettimeofsystem();
}

// Returns 0 for a module without a port here; the sender's range check on the id does not rule
// that out.
int port_of(int nDstId) {
    switch (nDstId) {
        case EM_MODULE_UPGRADE: return QZ_IPC_UPGRADE_PORT;
        case EM_MODULE_APP: return QZ_IPC_APP_PORT;
        case EM_MODULE_MANAGER: return QZ_IPC_MANAGER_PORT;
        default: return 0;
    }
}

// A dotted IPv4 address of at most 15 characters, terminated within the
// field.
bool ipv4_text(const char* p, size_t max, char out[16]) {
    size_t n = strnlen(p, max);
    if (n == 0 || n > 15) return false;
    memcpy(out, p, n);
    out[n] = '\0';
    in_addr a;
    return inet_pton(AF_INET, out, &a) == 1;
}

// Puts an input description into the codec description; true when a value
// the running codec depends on changed (the transmitter's second stream
// counts only together with the first).
bool apply_input(qz_codec_info_t* ci, const qz_vxr_inputinfo_t& in, bool bLog) {
    // Works on the caller's copy of the description, so the running codec sees nothing until that
    // copy is handed to qz_avcode_trans_setcodecinfo. Each field is compared first, so repeating
    // the same input returns false and needs no restart.
    QZ_PIC_SIZE_E size = static_cast<QZ_PIC_SIZE_E>(0);
    qz_avcode_trans_size2resolution(in.s32Width, in.s32Height, &size);
    bool changed = false;
#if QZ_BUILD_RX
    qz_codec_video_info_t& v = ci->stDecInfo.stVDecInfo.stVideoInfo[0];
    if (v.enSize != size) {
        if (bLog) QZ_LOG(kLog, QZ_LOG_ERROR, "-------------enSize_old:%d, enSize_new:%d", int(v.enSize), int(size));
        v.enSize = size;
        changed = true;
    }
    if (v.u32VideoInterlaced != static_cast<QZ_U32>(in.s32Interlaced)) {
        if (bLog)
            QZ_LOG(kLog, QZ_LOG_ERROR, "-------------videoInterlaced_old:%d, videoInterlaced_new:%d",
                   int(v.u32VideoInterlaced), in.s32Interlaced);
        v.u32VideoInterlaced = in.s32Interlaced;
        changed = true;
    }
    if (v.u32SrcFps != static_cast<QZ_U32>(in.s32Framerate)) {
        if (bLog) QZ_LOG(kLog, QZ_LOG_ERROR, "-------------src_fps:%d, nFrameRate:%d", int(v.u32SrcFps), in.s32Framerate);
        // The decoder shows what it receives, so the target rate follows the source rate without
        // conversion.
        v.u32SrcFps = in.s32Framerate;
        v.u32DstFps = in.s32Framerate;
        changed = true;
    }
#else
    qz_codec_video_info_t& v0 = ci->stEncInfo.stVEncInfo.stVideoInfo[0];
    qz_codec_video_info_t& v1 = ci->stEncInfo.stVEncInfo.stVideoInfo[1];
    if (v0.enSize != size) {
        if (bLog) QZ_LOG(kLog, QZ_LOG_ERROR, "-------------enSize_old:%d, enSize_new:%d", int(v0.enSize), int(size));
        v0.enSize = size;
        v1.enSize = size;
        changed = true;
    }
    if (v0.u32VideoInterlaced != static_cast<QZ_U32>(in.s32Interlaced)) {
        if (bLog)
            QZ_LOG(kLog, QZ_LOG_ERROR, "-------------videoInterlaced_old:%d, videoInterlaced_new:%d",
                   int(v0.u32VideoInterlaced), in.s32Interlaced);
        v0.u32VideoInterlaced = in.s32Interlaced;
        changed = true;
    }
    // An interlaced input is encoded at its frame (not field) rate.
    QZ_U32 fps = in.s32Interlaced == 1 ? in.s32Framerate / 2 : in.s32Framerate;
    if (v0.u32SrcFps != fps) {
        if (bLog) QZ_LOG(kLog, QZ_LOG_ERROR, "-------------src_fps:%d, nFrameRate:%d", int(v0.u32SrcFps), int(fps));
        v0.u32SrcFps = fps;
        v0.u32DstFps = fps;
        // A group as long as the frame rate puts a key frame about once a second. Interlaced input
        // at 60 gives 30 here for source rate, target rate and group alike.
        v0.u32Gop = fps;
        changed = true;
    }
    if (v1.u32SrcFps != fps) {
        v1.u32SrcFps = fps;
        // The second stream is capped at 30 frames a second: a 60 source gives target and group
        // 30, a 25 source keeps 25. The source rate stays uncapped, so the encoder knows what to
        // reduce from.
        v1.u32DstFps = fps < 30 ? fps : 30;
        v1.u32Gop = v1.u32DstFps;
    }
#endif
    return changed;
}

// The queue carries items of one fixed size, so any other receive result, such as that of a
// destroyed queue, ends the thread. The flag is tested only between messages; a handler that has
// begun runs to its end.
void worker(qz_app_ipc_ctrl_t* ctrl) {
    QZ_U8 item[QZ_IPC_MSG_MAX];
    while (ctrl->u8Flag) {
        if (qz_dataqueue_receive(ctrl->hQueue, item, sizeof(item), 1) != static_cast<int>(sizeof(item))) break;
        qz_app_ipc_dispatch(ctrl, item, sizeof(item));
    }
}

}  // namespace

qz_app_ipc_ctrl_t* qz_app_ctrl(void) { return &s_stAppCtrl; }

// Only forgets the handles, it releases nothing, and it leaves the thread object alone. The block
// must therefore already be stopped and uninitialised when this is called.
void qz_app_ctrl_reset(void) {
    qz_app_ipc_ctrl_t* c = &s_stAppCtrl;
    c->u8Flag = 0;
    c->hIpc = nullptr;
    c->u8IpcStarted = 0;
    c->hQueue = nullptr;
    memset(&c->stInputInfo, 0, sizeof(c->stInputInfo));
    c->u32TotalLostCnt = 0;
    c->u32RtspTotalCnt = 0;
    c->stcodectime = qz_app_codectime_t{0, 0};
    c->u32ReportDrops = 0;
    c->u64ReportLogMs = 0;
}

void qz_app_set_clock(QZ_U64 (*pfnNow)(void)) { s_pfnNow = pfnNow; }

// Returns 0 once the message is handed over and -1 otherwise, without waiting for room. Command
// numbers stop at 65535 because the header field has 16 bits.
int qz_app_ipc_send(qz_app_ipc_ctrl_t* pstAppCtrl, int nDstId, int nCmd, const void* pMsgData, int dataLen) {
    if (pstAppCtrl == nullptr || nDstId < 0 || nDstId > 3 || nCmd < 0 || nCmd > 65535 || dataLen < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    QZ_U8 buf[QZ_IPC_MSG_MAX];
    // The length is tested first: it keeps the narrowing to 16 bits below exact and guarantees
    // that header plus payload fit in buf.
    if (dataLen > QZ_IPC_MSG_MAX - QZ_VXR_HDR_LEN ||
        qz_vxr_msg_pack_hdr(buf, sizeof(buf), static_cast<QZ_U16>(nDstId), 0, static_cast<QZ_U16>(nCmd), nullptr) < 0 ||
        qz_vxr_msg_pack_data(buf, sizeof(buf), static_cast<const QZ_U8*>(pMsgData), static_cast<QZ_U16>(dataLen)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data!");
        return -1;
    }
    if (qz_ipc_notify_nowait(pstAppCtrl->hIpc, port_of(nDstId), buf, QZ_VXR_HDR_LEN + dataLen) >= 0) return 0;
    // Saved at once, since later calls, logging included, may overwrite errno.
    int err = errno;
    // Only a full queue counts as a drop; for other errors the log line shows the count so far.
    QZ_U32 drops = err == EAGAIN || err == EWOULDBLOCK ? pstAppCtrl->u32ReportDrops.fetch_add(1) + 1
                                                       : pstAppCtrl->u32ReportDrops.load();
    // Logged at most once a second: a stalled receiver would otherwise get
    // a line per frame.
    QZ_U64 now = now_ms(), last = pstAppCtrl->u64ReportLogMs.load();
    // Of several threads that read the same last time, the exchange lets one through to log. With
    // last at 5000, a failure at 5999 is silent and one at 6000 logs. Zero means never logged, so
    // a clock reading of 0 is stored as 1.
    if ((last == 0 || now - last >= 1000) && pstAppCtrl->u64ReportLogMs.compare_exchange_strong(last, now ? now : 1)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "message %d to module %d not sent, errno = %d (%u dropped for a full queue)", nCmd,
               nDstId, err, drops);
    }
    return -1;
}

// Runs no handler itself; it only validates and queues. The result is 0 as soon as the message is
// queued, so it says nothing about the handler's success, and it is also 0 when a stopping worker
// makes it give up.
int qz_app_ipc_callback(void* pData, int nDataLen, void* pUser) {
    qz_app_ipc_ctrl_t* ctrl = static_cast<qz_app_ipc_ctrl_t*>(pUser);
    if (pData == nullptr || nDataLen <= 0 || ctrl == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad data!!!!!");
        return -1;
    }
    // Only whole messages of the system manager are taken.
    qz_vxr_msghdr_t hdr;
    // The upper bound also protects the copy into the fixed item below.
    if (nDataLen > QZ_IPC_MSG_MAX || qz_vxr_msg_decode_whole(static_cast<const QZ_U8*>(pData), nDataLen, &hdr) != 0 ||
        hdr.u16MsgSrc != EM_MODULE_MANAGER) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "drop msg of %d bytes", nDataLen);
        return -1;
    }
    // Zero-filled because the whole item goes through the queue, not just the nDataLen bytes
    // received.
    QZ_U8 item[QZ_IPC_MSG_MAX] = {};
    memcpy(item, pData, nDataLen);
    // A worker busy with a slow handler (a codec restart, a server stop)
    // leaves the rest in the socket rather than losing it: the system
    // manager keeps what the socket does not take and sends it again once
    // there is room. Only a stopping worker drops.
    while (qz_dataqueue_send(ctrl->hQueue, item, sizeof(item), 0) < 0 && ctrl->u8Flag)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

// u16Len is the size of the padded item, not of the message. The handlers get the payload length
// the unpacker reports, which is what their exact size checks rely on.
int qz_app_ipc_dispatch(qz_app_ipc_ctrl_t* ctrl, QZ_U8* item, QZ_U16 u16Len) {
    QZ_U16 u16MsgNo = 0;
    if (qz_vxr_msg_unpack_hdr(item, u16Len, nullptr, nullptr, &u16MsgNo, nullptr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg");
        return -1;
    }
    QZ_U16 len = 0;
    QZ_U8* p = qz_vxr_msg_unpack_data(item, u16Len, &len);
    switch (u16MsgNo) {
        case VXR_IPC_ADD_UDPSESSION: return qz_app_ipc_add_udpsession(p, len);
        case VXR_IPC_DEL_UDPSESSION: return qz_app_ipc_del_udpsession(p, len);
        case VXR_IPC_SET_INPUT_STATUS: return qz_app_ipc_set_inputstatus(ctrl, p, len);
        case VXR_IPC_REALTIME_INPUT_INFO: return qz_app_ipc_set_inputinfo(ctrl, p, len);
#if QZ_BUILD_TX
        case VXR_IPC_ADD_RTSPSESSION: return qz_app_ipc_add_rtspsession(ctrl, p, len);
        case VXR_IPC_DEL_RTSPSESSION: return qz_app_ipc_del_rtspsession(ctrl, p, len);
#endif
        case VXR_IPC_SWITCH_WIFICHNL_BEGIN:
            QZ_LOG(kLog, QZ_LOG_DEBUG, "VXR_IPC_SWITCH_WIFICHNL_BEGIN");
            return qz_avcode_trans_trans_stop();
        case VXR_IPC_SWITCH_WIFICHNL_END:
            QZ_LOG(kLog, QZ_LOG_DEBUG, "VXR_IPC_SWITCH_WIFICHNL_END");
            return qz_avcode_trans_trans_start();
        case VXR_IPC_SWITCH_VIDEOINFO:
            QZ_LOG(kLog, QZ_LOG_DEBUG, "VXR_IPC_SWITCH_VIDEOINFO");
            // A message without payload is passed on with length 0, whatever len holds.
            return qz_app_codec_switch_vedioinfo(p, p ? len : 0);
        default:
            QZ_LOG(kLog, QZ_LOG_ERROR, "unknown VxrMsg Command:%0x ", u16MsgNo);
            return -1;
    }
}

// Builds in order of dependence: the queue, then the worker that reads it, then the endpoint whose
// callback fills it. On failure everything built so far is undone, so a caller gets either a
// complete setup or -1.
int qz_app_ipc_queue_init(qz_app_ipc_ctrl_t* ctrl) {
    if (qz_dataqueue_create(QZ_IPC_MSG_MAX, 5, &ctrl->hQueue) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_dataqueue_create failure!!!");
        ctrl->hQueue = nullptr;
        return -1;
    }
    qz_vxr_msg_init(EM_MODULE_APP);
    // Set before the thread exists, because the worker tests it on entry and would otherwise leave
    // at once.
    ctrl->u8Flag = 1;
    // The std::thread constructor reports failure by throwing, so it is turned into an error code
    // here.
    try {
        ctrl->hThread = std::thread(worker, ctrl);
    } catch (...) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "thread create failure!!!");
        ctrl->u8Flag = 0;
        qz_dataqueue_destroy(ctrl->hQueue);
        ctrl->hQueue = nullptr;
        return -1;
    }
    ctrl->hIpc = qz_ipc_create(EM_MODULE_APP, QZ_IPC_APP_PORT);
    const char* fail = nullptr;
    if (ctrl->hIpc == nullptr) {
        fail = "qz_ipc_create failure!";
    } else if (qz_ipc_register(ctrl->hIpc, qz_app_ipc_callback, ctrl) != 0) {
        fail = "qz_ipc_register failure!";
    }
    if (fail != nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", fail);
        if (ctrl->hIpc) qz_ipc_destroy(ctrl->hIpc);
        ctrl->hIpc = nullptr;
        // The flag is cleared and the queue destroyed before the join; a worker waiting in receive
        // would otherwise never return and the join would hang.
        ctrl->u8Flag = 0;
        qz_dataqueue_destroy(ctrl->hQueue);
        ctrl->hQueue = nullptr;
        if (ctrl->hThread.joinable()) ctrl->hThread.join();
        return -1;
    }
    return 0;
}

int qz_app_ipc_queue_start(qz_app_ipc_ctrl_t* ctrl) {
    if (ctrl->hIpc == nullptr || qz_ipc_start(ctrl->hIpc) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_start failure!");
        return -1;
    }
    // Remembered so that stop does not stop an endpoint that was created but never started.
    ctrl->u8IpcStarted = 1;
    return 0;
}

// Can be called again, as each step checks whether there is anything left to do. It must not be
// called from a message handler: that runs on the worker, and a thread cannot join itself. The
// endpoint itself remains until uninit.
int qz_app_ipc_queue_stop(qz_app_ipc_ctrl_t* ctrl) {
    // Input ends first, since the callback writes to the queue destroyed below.
    if (ctrl->hIpc != nullptr && ctrl->u8IpcStarted) qz_ipc_stop(ctrl->hIpc);
    ctrl->u8IpcStarted = 0;
    // The worker may be inside a handler: it finishes that message, then
    // the destroyed queue ends it, before the codec goes away.
    ctrl->u8Flag = 0;
    if (ctrl->hQueue != nullptr) {
        qz_dataqueue_destroy(ctrl->hQueue);
        ctrl->hQueue = nullptr;
    }
    if (ctrl->hThread.joinable()) ctrl->hThread.join();
    return 0;
}

int qz_app_ipc_queue_uninit(qz_app_ipc_ctrl_t* ctrl) {
    qz_app_ipc_queue_stop(ctrl);
    if (ctrl->hIpc != nullptr && qz_ipc_destroy(ctrl->hIpc) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_destroy failure!");
    ctrl->hIpc = nullptr;
    return 0;
}

// Sizes are 4 MiB for the first channel and 2 MiB for the transmitter's second one.
int qz_app_bufchan_init(void) {
    qz_bufchan_mkfifo(s_BufChanName[0], 0x400000);
#if QZ_BUILD_TX
    qz_bufchan_mkfifo(s_BufChanName[1], 0x200000);
#endif
    return 0;
}

int qz_app_bufchan_uninit(void) {
    qz_bufchan_unlink(s_BufChanName[0]);
#if QZ_BUILD_TX
    qz_bufchan_unlink(s_BufChanName[1]);
#endif
    return 0;
}

int qz_app_ipc_add_udpsession(const void* pData, int nLen) {
    if (pData == nullptr || nLen != static_cast<int>(sizeof(_qz_addudp_info_t))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " bad param");
        return -1;
    }
    _qz_addudp_info_t r;
    qz_vxr_unpack_addudp(static_cast<const QZ_U8*>(pData), &r);
    char ip[16];
    // The text in ip serves the check and the log; the transport receives the whole unpacked
    // record.
    if (!ipv4_text(r.szDstAddr, sizeof(r.szDstAddr), ip)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad address");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "add udp session dst_ip:%s", ip);
    return qz_avcode_trans_add_udpsession(&r, sizeof(r));
}

int qz_app_ipc_del_udpsession(const void* pData, int nLen) {
    if (pData == nullptr || nLen <= 0 || nLen > QZ_IPC_ADDR_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " bad param");
        return -1;
    }
    // The payload is the bare address and need not be terminated. One extra zeroed byte terminates
    // it even when all QZ_IPC_ADDR_LEN bytes are used.
    char text[QZ_IPC_ADDR_LEN + 1] = {};
    memcpy(text, pData, nLen);
    char ip[16];
    if (!ipv4_text(text, sizeof(text), ip)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad address");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "del udp session dst_ip:%s", ip);
    return qz_avcode_trans_del_udpsession(ip, strlen(ip));
}

int qz_app_ipc_set_inputstatus(qz_app_ipc_ctrl_t* ctrl, const void* pData, int nLen) {
    if (pData == nullptr || nLen != 4) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " bad param");
        return -1;
    }
#if QZ_BUILD_RX
    QZ_U32 status = qz_vxr_unpack_u32(static_cast<const QZ_U8*>(pData));
    // Acts only on the change from present to lost. The block is cleared below, status included,
    // so a repeated loss message ends here and does not restart the decoder again.
    if (!(ctrl->stInputInfo.s32Status == 1 && status == 0)) return 0;
    // The transmitter lost its input: show its 1080p60 no-signal picture.
    qz_avcode_trans_avcodec_stop();
    qz_avcode_trans_gs2972_handle(QZ_GS2972_FLAG_1080P60);
    memset(&ctrl->stInputInfo, 0, sizeof(ctrl->stInputInfo));
    // Recorded as if it were a received description, so qz_app_ipc_reapply_inputinfo keeps the
    // no-signal format. Since the status stays 0, the next description with status 1 differs and
    // is applied.
    ctrl->stInputInfo.s32Width = 1920;
    ctrl->stInputInfo.s32Height = 1080;
    ctrl->stInputInfo.s32Framerate = 60;
    qz_codec_info_t ci;
    if (qz_avcode_trans_getcodecinfo(&ci) != 0) return -1;
    qz_codec_video_info_t& v = ci.stDecInfo.stVDecInfo.stVideoInfo[0];
    v.enSize = QZ_PIC_1080P;
    v.u32VideoInterlaced = 0;
    v.u32SrcFps = 60;
    v.u32DstFps = 60;
    qz_avcode_trans_setcodecinfo(&ci);
    if (qz_avcode_trans_avcodec_start() != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_avcode_trans_avcodec_start failure!");
    qz_avcode_trans_gs2972_handle(QZ_GS2972_FLAG_DECODER);
#else
    (void)ctrl;
#endif
    return 0;
}

int qz_app_ipc_set_inputinfo(qz_app_ipc_ctrl_t* ctrl, const void* pData, int nLen) {
    if (pData == nullptr || nLen != static_cast<int>(sizeof(qz_vxr_inputinfo_t))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " bad param");
        return -1;
    }
    qz_vxr_inputinfo_t in;
    qz_vxr_unpack_inputinfo(static_cast<const QZ_U8*>(pData), &in);
    // A repeated description is dropped here, before it can disturb the running codec.
    if (memcmp(&in, &ctrl->stInputInfo, sizeof(in)) == 0) return 0;
    ctrl->stInputInfo = in;
#if QZ_BUILD_TX
    // Losing the input just stops the encoder. The stored status 0 makes the returning input
    // differ from it, so it passes the comparison above and reaches the start below even in the
    // same format.
    if (in.s32Status == 0) {
        qz_avcode_trans_avcodec_stop();
        return 0;
    }
#endif
    qz_codec_info_t ci;
    if (qz_avcode_trans_getcodecinfo(&ci) != 0) return -1;
    if (apply_input(&ci, in, true)) {
        QZ_PIC_SIZE_E size = static_cast<QZ_PIC_SIZE_E>(0);
        qz_avcode_trans_size2resolution(in.s32Width, in.s32Height, &size);
        QZ_LOG(kLog, QZ_LOG_TRACE, "new ensize:%d width:%d height:%d refq:%d ", int(size), in.s32Width,
               in.s32Height, in.s32Framerate);
        // The codec runs from the description: it stops before it changes.
        qz_avcode_trans_avcodec_stop();
        qz_avcode_trans_setcodecinfo(&ci);
#if QZ_BUILD_RX
        qz_avcode_trans_gs2972_handle(QZ_GS2972_FLAG_1080P60);
#endif
    }
#if QZ_BUILD_RX
    // The dropped-frame total counts from the latest new description, whether or not the format
    // changed.
    ctrl->u32TotalLostCnt = 0;
#endif
    // Reached even when nothing changed, which is how an encoder stopped for a lost input resumes.
    // A failed start is logged but does not change the result.
    if (qz_avcode_trans_avcodec_start() != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_avcode_trans_avcodec_start failure!");
#if QZ_BUILD_RX
    qz_avcode_trans_gs2972_handle(QZ_GS2972_FLAG_DECODER);
#endif
    return 0;
}

// Puts the last known input back into the codec description, for use after that has been replaced.
// It neither stops nor starts the codec, so the caller decides when the values take effect.
int qz_app_ipc_reapply_inputinfo(void) {
    const qz_vxr_inputinfo_t& in = s_stAppCtrl.stInputInfo;
    // No usable size has been received yet, so there is nothing to restore and that is not an
    // error.
    if (in.s32Width <= 0 || in.s32Height <= 0) return 0;
    qz_codec_info_t ci;
    if (qz_avcode_trans_getcodecinfo(&ci) != 0) return -1;
    apply_input(&ci, in, false);
    return qz_avcode_trans_setcodecinfo(&ci);
}

#if QZ_BUILD_TX

namespace {

// Shared by add and delete, which take the same record. The counter follows the messages, not the
// result the transport returns.
int rtsp_session(qz_app_ipc_ctrl_t* ctrl, const void* pData, int nLen, bool bAdd) {
    if (pData == nullptr || nLen != static_cast<int>(sizeof(qz_vxr_rtspsession_t))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " bad param");
        return -1;
    }
    qz_vxr_rtspsession_t r;
    qz_vxr_unpack_rtspsession(static_cast<const QZ_U8*>(pData), &r);
    if (bAdd) {
        ctrl->u32RtspTotalCnt += 1;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "add rtsp session:%s, u32RtspTotalCnt:%d", r.as8Ip, ctrl->u32RtspTotalCnt);
        return qz_avcode_trans_add_rtspsession(r.u64Id, r.as8Ip, QZ_IPC_ADDR_LEN);
    }
    ctrl->u32RtspTotalCnt -= 1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "del rtsp session:%s  u32RtspTotalCnt:%d", r.as8Ip, ctrl->u32RtspTotalCnt);
    return qz_avcode_trans_del_rtspsession(r.u64Id, r.as8Ip, QZ_IPC_ADDR_LEN);
}

}  // namespace

int qz_app_ipc_add_rtspsession(qz_app_ipc_ctrl_t* ctrl, const void* pData, int nLen) {
    // The entry is made before the answer goes out. The condition below repeats the size check of
    // rtsp_session, so a malformed message gets no answer.
    const int rc = rtsp_session(ctrl, pData, nLen, true);
    // The system manager holds the phone's login reply until it hears this
    // back: a phone that asks for RTSP the moment it is admitted must find
    // its entry. Sent whatever the result: waiting longer adds nothing.
    if (ctrl != nullptr && pData != nullptr && nLen == static_cast<int>(sizeof(qz_vxr_rtspsession_t)))
        qz_app_ipc_send(ctrl, EM_MODULE_MANAGER, VXR_IPC_ADD_RTSPSESSION, pData, nLen);
    return rc;
}

int qz_app_ipc_del_rtspsession(qz_app_ipc_ctrl_t* ctrl, const void* pData, int nLen) {
    return rtsp_session(ctrl, pData, nLen, false);
}

#endif

int qz_app_avcode_trans_callback(QZ_U32, void*, QZ_U32) {
#if QZ_BUILD_RX
    // fetch_add returns the old value, so with 4 drops counted this call reports 5. Sending the
    // running total rather than a step means a lost report is made good by the next one.
    QZ_U32 total = s_stAppCtrl.u32TotalLostCnt.fetch_add(1) + 1;
    QZ_U8 buf[4];
    qz_vxr_pack_u32(buf, total);
    qz_app_ipc_send(&s_stAppCtrl, EM_MODULE_MANAGER, VXR_IPC_UDPTRANS_INFO, buf, sizeof(buf));
#endif
    return 0;
}

int qz_app_avcode_info_callback(void* pData, QZ_U32 u32Len) {
#if QZ_BUILD_TX
    if (pData == nullptr || u32Len != 4) return 0;
    {
        // Comparing and stamping the time under one lock keeps two simultaneous callers from both
        // reporting. The block ends before the send, so the lock is not held during it.
        std::lock_guard<std::mutex> lk(s_stAppCtrl.hCodecTimeLock);
        qz_app_codectime_t& t = s_stAppCtrl.stcodectime;
        // With the last report at 10000, a call at 10999 is swallowed and one at 11000 is sent.
        t.u64CuTime = now_ms();
        // The first frame always reports.
        if (t.u64LastTime != 0 && t.u64CuTime - t.u64LastTime <= 999) return 0;
        // Zero is reserved for no report yet, so a clock reading of 0 is stored as 1.
        t.u64LastTime = t.u64CuTime ? t.u64CuTime : 1;
    }
    QZ_U32 status;
    // Copied bytewise because pData carries no promise of alignment.
    memcpy(&status, pData, sizeof(status));
    QZ_U8 buf[4];
    qz_vxr_pack_u32(buf, status);
    qz_app_ipc_send(&s_stAppCtrl, EM_MODULE_MANAGER, VXR_DECODE_STATUS_CMD, buf, sizeof(buf));
#else
    (void)pData;
    (void)u32Len;
#endif
    return 0;
}
