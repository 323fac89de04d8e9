/*
 * Connects the upgrade module's IPC handle to an owner callback and builds its outgoing messages.
 * Init creates the handle and registers the receive callback, start and stop switch the handle on
 * and off, and uninit destroys it; sending needs init only. A received datagram passes the framing
 * check in _qz_ipc_mng_callback and then reaches the callback given at init. _qz_ipc_mng_ctrl has
 * that callback's signature: it checks an upgrade request and hands the path to the upgrade
 * manager.
 */
#include "upgrade/qz_ipc_mng.h"

#include <atomic>
#include <cstring>

#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "upgrade/qz_upgrade_pri.h"
#include "util/ipc/qz_ipc.h"
#include "util/log/qz_log.h"
#include "util/vxr/qz_vxr.h"

namespace {

const char* const kLog = "upgrade.ipc_mng";

typedef struct _qz_ipc_mng_ctrl {
    int nStatus;
    QZ_HANDLE hHandle;
    qz_ipc_mngctrl pfnCallback;
    void* pUser;
} qz_ipc_mng_ctrl_t;

// Static storage keeps this block valid for as long as the IPC handle holds the pointer registered
// in init.
qz_ipc_mng_ctrl_t s_stIpcMng;
// Set only after the handle has been created and cleared after it is destroyed, so the entry
// points test this flag instead of the handle.
std::atomic<QZ_U8> s_u8Init{0};

}  // namespace

int qz_ipc_mng_init(qz_ipc_mngctrl fnCallback, void* pUser) {
    // A repeated init keeps the first callback and user pointer and still answers 0.
    if (s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already inited!");
        return 0;
    }
    s_stIpcMng.nStatus = 0;
    // Callback and user pointer are filled in before the block is registered, so the first message
    // already finds them.
    s_stIpcMng.pfnCallback = fnCallback;
    s_stIpcMng.pUser = pUser;
    s_stIpcMng.hHandle = qz_ipc_create(EM_MODULE_UPGRADE, QZ_IPC_UPGRADE_PORT);
    // The flag is still 0 on this path, so init may be tried again.
    if (s_stIpcMng.hHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_create failure!");
        return -1;
    }
    qz_ipc_register(s_stIpcMng.hHandle, _qz_ipc_mng_callback, &s_stIpcMng);
    qz_vxr_msg_init(EM_MODULE_UPGRADE);
    s_u8Init = 1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "init successed!");
    return 0;
}

int qz_ipc_mng_start(void) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited!");
        return -1;
    }
    if (qz_ipc_start(s_stIpcMng.hHandle) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_start failure!");
        return -1;
    }
    s_stIpcMng.nStatus = 1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "start successed!");
    return 0;
}

int qz_ipc_mng_stop(void) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already uninited!");
        return 0;
    }
    // A refused stop leaves both the status and the init flag as they were, so the call can be
    // repeated.
    if (qz_ipc_stop(s_stIpcMng.hHandle) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_stop failure!");
        return -1;
    }
    s_stIpcMng.nStatus = 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "stop successed!");
    return 0;
}

int qz_ipc_mng_uninit(void) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already uninited!");
        return 0;
    }
    qz_ipc_destroy(s_stIpcMng.hHandle);
    s_stIpcMng.hHandle = nullptr;
    // With the flag back at 0, init can build a new handle with another callback.
    s_u8Init = 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uninit successed!");
    return 0;
}

int qz_ipc_send(int nDstId, int nCmd, const void* pData, int nLen) {
    // Ranges are checked on the full int because the casts below keep 16 bits: command 65616 would
    // otherwise go out as 80.
    if (nDstId < EM_MODULE_UPGRADE || nDstId > EM_MODULE_BULT || nCmd < 0 || nCmd > 65535 || nLen < 0 ||
        (nLen > 0 && pData == nullptr)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited!");
        return -1;
    }
    QZ_U8 buf[QZ_IPC_MSG_MAX] = {};
    qz_vxr_msg_pack_hdr(buf, sizeof(buf), static_cast<QZ_U16>(nDstId), 0, static_cast<QZ_U16>(nCmd), nullptr);
    // The size test comes first, so the length is cast to 16 bits only when header and payload fit
    // the buffer together.
    if (nLen > QZ_IPC_MSG_MAX - QZ_VXR_HDR_LEN ||
        qz_vxr_msg_pack_data(buf, sizeof(buf), static_cast<const QZ_U8*>(pData), static_cast<QZ_U16>(nLen)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data!");
        return -1;
    }
    // The target port follows from the module id, and only the header and the used payload are
    // sent, not the whole buffer.
    return qz_ipc_notify(s_stIpcMng.hHandle, qz_ipc_module_port(nDstId), buf, QZ_VXR_HDR_LEN + nLen);
}

int qz_ipc_set_usbstatus(QZ_U8 u8Status) {
    QZ_LOG(kLog, QZ_LOG_TRACE, "send usb status : %d", u8Status);
    if (qz_ipc_send(EM_MODULE_MANAGER, VXR_IPC_REALTIME_USB_STATUS, &u8Status, 1) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "send data error!");
        return -1;
    }
    return 0;
}

int _qz_ipc_mng_callback(void* pData, int nLen, void* pUser) {
    auto* ctrl = static_cast<qz_ipc_mng_ctrl_t*>(pUser);
    qz_vxr_msghdr_t hdr;
    // Only whole messages: a short datagram, or one whose header announces
    // more or less payload than it carries, is dropped.
    if (pData == nullptr || qz_vxr_msg_decode_whole(static_cast<const QZ_U8*>(pData), nLen, &hdr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_vxr_msg_unpack_hdr failure!");
        return -1;
    }
    // Points into the received datagram, not at a copy; the payload's end is given by its length,
    // not by a terminator.
    const char* payload = static_cast<const char*>(pData) + QZ_VXR_HDR_LEN;
    QZ_LOG(kLog, QZ_LOG_TRACE, "ipc rcv ,CmdNo:%d, MsgData:%p, MsgLen:%d", hdr.u16MsgNo, payload, hdr.u16MsgLen);
    // The owner's result is dropped: a whole message yields 0 whatever the callback made of it,
    // and also when there is no callback.
    if (ctrl != nullptr && ctrl->pfnCallback != nullptr)
        ctrl->pfnCallback(hdr.u16MsgNo, payload, hdr.u16MsgLen, ctrl->pUser);
    return 0;
}

// Checks run from the message number over the path's form and its content to the running flag.
// Each refusal shows up only in the log, since the result is 0 either way.
int _qz_ipc_mng_ctrl(int nMsgNo, const char* pData, int nLen, void* pUser) {
    if (nMsgNo != VXR_IPC_UPGARDE_APP) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "not support ipc msgno:%d", nMsgNo);
        return 0;
    }
    // The system manager sends the path without a terminator; a terminated
    // text is taken too. Nothing is cut: a path that does not fit is refused.
    if (pData == nullptr || nLen < 1 || nLen > QZ_UPGRADE_PATH_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade request refused: path of %d bytes", nLen);
        return 0;
    }
    // The search is bounded by the payload length, as the text may lack a terminator.
    const void* nul = memchr(pData, '\0', static_cast<size_t>(nLen));
    size_t textLen = nul ? static_cast<size_t>(static_cast<const char*>(nul) - pData) : static_cast<size_t>(nLen);
    // A terminator is accepted only as the last byte. For a 20-character path, 20 bytes without
    // one and 21 with one pass; 22 bytes with the terminator at index 20 are refused.
    if (nul != nullptr && textLen + 1 != static_cast<size_t>(nLen)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade request refused: bytes after the path");
        return 0;
    }
    // One byte more than the longest payload, because an unterminated path may use all of it.
    char path[QZ_UPGRADE_PATH_MAX + 1];
    memcpy(path, pData, textLen);
    path[textLen] = '\0';
    // The only package a phone upload produces; any other file is not ours to
    // flash.
    if (strcmp(path, QZ_UPGRADE_PENDING_PKG) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade request refused: not the pending package (%zu bytes)", textLen);
        return 0;
    }
    auto* ctrl = static_cast<qz_upgrade_ctrl_t*>(pUser);
    // A request that arrives while the flag is set is dropped, not queued; the sender has to ask
    // again.
    if (ctrl != nullptr && ctrl->u8UpgradeFlag.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade request ignored: an upgrade is running");
        return 0;
    }
    // The path lives in this call's stack frame, so the pointer is good only until this function
    // returns.
    qz_upgrade_manager_upgrade(path);
    return 0;
}
