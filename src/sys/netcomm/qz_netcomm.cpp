#include "sys/netcomm/qz_netcomm.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#if QZ_BUILD_TX
#include "sys/netcomm/netcomm_tx.h"
#endif

namespace {

const char* const kLog = "sys.netcomm";

qz_netcomm_ctrl_t s_stNetCommCtrl;
QZ_U8 s_u8Init = 0;
std::atomic<QZ_U64 (*)(void)> s_pfnNow{nullptr};

// Every endpoint row: TCP, no interface name, the system's buffer sizes and
// the control record as user pointer.
qz_netinfo_t listener_row(const char* name, QZ_U16 port, qz_netinfo_callback cb) {
    qz_netinfo_t row{};
    row.ps8ProtName = name;
    row.u16BindPort = port;
    row.u8Type = EM_TCP;
    row.u8Listener = 1;
    row.pfnCallBack = cb;
    row.pUser = &s_stNetCommCtrl;
    return row;
}

[[maybe_unused]] qz_netinfo_t client_row(const char* name, const char* addr, QZ_U16 port, qz_netinfo_callback cb) {
    qz_netinfo_t row = listener_row(name, 0, cb);
    row.u8Listener = 0;
    snprintf(row.as8Addr, sizeof(row.as8Addr), "%s", addr);
    row.u16DstPort = port;
    return row;
}

// The build's endpoints, in the order the session layer opens them.
qz_netinfo_t s_astNetInfo[] = {
#if QZ_BUILD_TX
    // Phone control ("phone", 60007) and phone upgrade ("phone upgrade",
    // 60008) listeners come first.
    listener_row("tx", QZ_NETCOMM_PEER_PORT, qz_nettx_callback),
#else
    // The peer-link client ("rx" to 192.168.218.10:11114), then the phone
    // upgrade listener ("phone upgrade", 60008).
#endif
    qz_netinfo_t{},  // terminator: no protocol name
};

size_t field_len(const QZ_S8* s, QZ_U32 width) { return s == nullptr ? 0 : strnlen(s, width); }

}  // namespace

qz_netinfo_t* qz_netcomm_init(qz_netcomm_callback pfnCtrlCallBack, void* pUser) {
    if (s_u8Init == 1) {
        QZ_LOG(kLog, QZ_LOG_WARN, "netcomm already init!");
        return nullptr;
    }
    memset(&s_stNetCommCtrl, 0, sizeof(s_stNetCommCtrl));
    s_stNetCommCtrl.pfnCtrlCallBack = pfnCtrlCallBack;
    s_stNetCommCtrl.pUser = pUser;

    qz_netcomm_debuginfo_t dbg{};
    if (pfnCtrlCallBack != nullptr) pfnCtrlCallBack(nullptr, EM_NETCOMM_CTRL_GET_DEBUG, &dbg, sizeof(dbg), pUser);
    qz_netcomm_build_devid(reinterpret_cast<QZ_S8*>(s_stNetCommCtrl.au8DevId), sizeof(s_stNetCommCtrl.au8DevId),
                           reinterpret_cast<const QZ_S8*>(dbg.au8TxSn), sizeof(dbg.au8TxSn),
                           reinterpret_cast<const QZ_S8*>(dbg.au8DevId), sizeof(dbg.au8DevId), 0);

    QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_netcomm_init: callback%p, pUser:%p", reinterpret_cast<void*>(pfnCtrlCallBack),
           pUser);
    for (const qz_netinfo_t* row = s_astNetInfo; row->ps8ProtName != nullptr; row++)
        QZ_LOG(kLog, QZ_LOG_DEBUG, "Name:%s,pUser:%p", row->ps8ProtName, row->pUser);
    s_u8Init = 1;
    return s_astNetInfo;
}

int qz_netcomm_start(void) { return 0; }

int qz_netcomm_stop(void) { return 0; }

int qz_netcomm_uninit(void) {
    s_u8Init = 0;
    return 0;
}

qz_netcomm_ctrl_t* qz_netcomm_get_ctrl(void) { return &s_stNetCommCtrl; }

int qz_netcomm_ctrl(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_NETCOMM_PARAM_T emType, void* pData,
                    QZ_U32 u32DataLen) {
    if (pstCtrl == nullptr || pstCtrl->pfnCtrlCallBack == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "no control callback for type %d!", static_cast<int>(emType));
        return -1;
    }
    return pstCtrl->pfnCtrlCallBack(pHandle, emType, pData, u32DataLen, pstCtrl->pUser);
}

int qz_netcomm_build_devid(QZ_S8* ps8Out, QZ_U32 u32OutLen, const QZ_S8* ps8Sn, QZ_U32 u32SnLen,
                           const QZ_S8* ps8FactoryId, QZ_U32 u32IdLen, int bHexProduct) {
    if (ps8Out == nullptr || u32OutLen == 0) return -1;
    // 11 characters and the terminator, whatever the caller's buffer.
    const size_t outLen = u32OutLen < 12 ? u32OutLen : 12;
    const size_t snLen = field_len(ps8Sn, u32SnLen);
    const bool placeholder =
        snLen == strlen(QZ_PARAM_DEF_SN) && memcmp(ps8Sn, QZ_PARAM_DEF_SN, snLen) == 0;
    if (snLen > 0 && ps8Sn[0] != ' ' && !placeholder) {
        snprintf(ps8Out, outLen, "ZEZ_%.*s", static_cast<int>(snLen), ps8Sn);
        return 0;
    }
    const size_t idLen = field_len(ps8FactoryId, u32IdLen);
    // The factory id is the unit's MAC text; its tail tells units apart.
    const QZ_S8* tail = idLen > 6 ? ps8FactoryId + 6 : "";
    const int tailLen = idLen > 6 ? static_cast<int>(idLen - 6) : 0;
    snprintf(ps8Out, outLen, bHexProduct ? "ZEZ_%X%.*s" : "ZEZ_%d%.*s", PRODUCT_M47F, tailLen, tail);
    return 0;
}

void qz_netcomm_set_clock(QZ_U64 (*pfnNow)(void)) { s_pfnNow.store(pfnNow); }

QZ_U64 qz_netcomm_now(void) {
    QZ_U64 (*now)(void) = s_pfnNow.load();
    return now != nullptr ? now() : qz_gettimeofsystem();
}
