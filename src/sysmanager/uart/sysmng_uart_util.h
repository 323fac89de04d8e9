// Helpers the UART command manager's handlers share: answers on the line a
// request came from, and the parameter reads and stores every handler does.
#pragma once

#include <mutex>

#include "param/qz_param.h"
#include "sys/netcfg/qz_netcfg.h"
#include "sys/uart/qz_uart_service.h"
#include "util/log/qz_log.h"

namespace qz::sysmng::uart {

inline const char* const kLog = "sys.sysmng_uart";

// Holds the parameter edit lock from a group's read to its store.
using EditLock = std::lock_guard<std::recursive_mutex>;

// A frame to the port of that type; 0, or -1 after logging `what`.
inline int send(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const void* pData, QZ_U32 u32Len,
                const char* what = "qz_uart_srv_notify error !") {
    if (qz_uart_srv_notify(u8Type, enCmd, static_cast<const QZ_U8*>(pData), u32Len) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", what);
        return -1;
    }
    return 0;
}

// The usual answer: one byte 1.
inline int answer_one(QZ_U8 u8Type, QZ_UART_CMD_T enCmd) {
    const QZ_U8 one = 1;
    return send(u8Type, enCmd, &one, 1);
}

// A group's record; false (after logging `what`) when it cannot be read.
template <class T>
bool get_group(QZ_PARAM_CMDTYPE_T emType, T* pRec, const char* what) {
    int len = 0;
    if (qz_param_get(emType, pRec, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", what);
        return false;
    }
    return true;
}

template <class T>
bool set_group(QZ_PARAM_CMDTYPE_T emType, const T& rec, const char* what) {
    if (qz_param_set(emType, &rec, sizeof(rec)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", what);
        return false;
    }
    return true;
}

// One command of a line's table: its handler, the smallest payload it reads
// and the check a payload must pass before the handler sees it (none when
// NULL). The table is where a line's requests are checked, once.
struct CmdRow {
    QZ_U8 u8Cmd;
    int (*pfn)(QZ_U8 u8Type, const QZ_U8* pData, QZ_U32 u32Len);
    QZ_U32 u32MinLen;
    bool (*pfnValid)(const QZ_U8* pData, QZ_U32 u32Len) = nullptr;
};

// Runs the row of that command with the payload (never NULL for the
// handler); the handler's result, or 0 after logging "illegal cmd: %02x" or
// "param error!" when no handler ran (*pbRan false).
template <size_t N>
int run_row(const CmdRow (&rows)[N], QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len,
            bool* pbRan) {
    *pbRan = false;
    const CmdRow* row = nullptr;
    for (const CmdRow& r : rows)
        if (r.u8Cmd == enCmd) row = &r;
    if (row == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "illegal cmd: %02x", static_cast<unsigned>(enCmd));
        return 0;
    }
    static const QZ_U8 kNone[1] = {0};
    if (pData == nullptr) u32Len = 0;
    if (u32Len < row->u32MinLen || (row->pfnValid != nullptr && !row->pfnValid(pData, u32Len))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error!");
        return 0;
    }
    *pbRan = true;
    return row->pfn(u8Type, pData != nullptr ? pData : kNone, u32Len);
}

// Network configuration's control entry with a length of its own.
inline int netcfg(QZ_S32 s32Type, void* pData, QZ_U32 u32Len) { return qz_netcfg_ctrl(s32Type, pData, &u32Len); }

}  // namespace qz::sysmng::uart
