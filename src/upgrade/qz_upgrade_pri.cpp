#include "upgrade/qz_upgrade_pri.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/log/qz_log.h"

namespace {

const char* const kLog = "upgrade.upgrade_pri";

typedef struct _qz_upgrade_mng_ctrl {
    std::atomic<QZ_U8> u8Status{0};
    std::atomic<QZ_U8> u8ManualUpgrade{0};
    std::atomic<QZ_U8> u8NeedUpgrade{0};
    // Written by the IPC receive thread, read by the monitor: under the lock.
    std::mutex hReqLock;
    char szManualFileName[QZ_UPGRADE_PATH_MAX + 1] = {};
    qz_upgrade_mngctrl_cb fnUpgradeCtrlCb = nullptr;
    void* pUser = nullptr;
} qz_upgrade_mng_ctrl_t;

qz_upgrade_mng_ctrl_t s_stUpgradeMng;
std::atomic<QZ_U8> s_u8Init{0};

}  // namespace

int qz_upgrade_manager_init(qz_upgrade_mngctrl_cb fnCallback, void* pUser) {
    if (s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "already init");
        return 0;
    }
    std::lock_guard<std::mutex> lk(s_stUpgradeMng.hReqLock);
    s_stUpgradeMng.u8Status = 0;
    s_stUpgradeMng.u8ManualUpgrade = 0;
    s_stUpgradeMng.u8NeedUpgrade = 0;
    memset(s_stUpgradeMng.szManualFileName, 0, sizeof(s_stUpgradeMng.szManualFileName));
    s_stUpgradeMng.fnUpgradeCtrlCb = fnCallback;
    s_stUpgradeMng.pUser = pUser;
    s_u8Init = 1;
    return 0;
}

int qz_upgrade_manager_start(void) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    if (s_stUpgradeMng.u8Status.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already start");
        return 0;
    }
    s_stUpgradeMng.u8Status = 1;
    s_stUpgradeMng.u8NeedUpgrade = 1;
    return 0;
}

int qz_upgrade_manager_upgrade(const char* szPath) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    size_t n = szPath ? strnlen(szPath, QZ_UPGRADE_PATH_MAX + 1) : 0;
    if (n == 0 || n > QZ_UPGRADE_PATH_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad package path, length %zu", n);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(s_stUpgradeMng.hReqLock);
        memcpy(s_stUpgradeMng.szManualFileName, szPath, n);
        s_stUpgradeMng.szManualFileName[n] = '\0';
        s_stUpgradeMng.u8ManualUpgrade = 1;
        s_stUpgradeMng.u8NeedUpgrade = 1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---------recv app upgrade request!!! ---u8ManualUpgrade:%d, szFileName:%.*s", 1,
           static_cast<int>(n), szPath);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---------s_stUpgradeMng.u8NeedUpgrade:%d", 1);
    return 0;
}

int qz_upgrade_manager_stop(void) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    if (!s_stUpgradeMng.u8Status.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already stop");
        return 0;
    }
    s_stUpgradeMng.u8Status = 0;
    return 0;
}

int qz_upgrade_manager_exit(void) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- qz_upgrade_manager_exit success");
    s_u8Init = 0;
    return 0;
}

int qz_upgrade_manager_request(char* szPath, QZ_U32 u32Len) {
    std::lock_guard<std::mutex> lk(s_stUpgradeMng.hReqLock);
    if (!s_u8Init.load() || !s_stUpgradeMng.u8ManualUpgrade.load()) return 0;
    if (szPath != nullptr && u32Len > 0) snprintf(szPath, u32Len, "%s", s_stUpgradeMng.szManualFileName);
    return 1;
}
