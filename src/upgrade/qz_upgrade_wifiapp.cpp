#include "upgrade/qz_upgrade_wifiapp.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "param/qz_param.h"
#include "upgrade/qz_misc.h"
#include "upgrade/qz_upgrade_image.h"
#include "upgrade/qz_upgrade_mcu.h"
#include "upgrade/qz_upgrade_net.h"
#include "upgrade/qz_upgrade_pri.h"
#include "upgrade/qz_upgrade_timing.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_cmd.h"
#include "util/vxr/qz_vxr.h"

namespace {

const char* const kLog = "upgrade.main";

std::mutex s_peerLock;
std::string s_peerAddr;
QZ_U16 s_u16PeerPort = 0;

void nap_ms(QZ_U32 ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// The module's address from the factory record (the compiled default: the
// upgrade service never loads the factory file).
int module_addr(std::string* addr, QZ_U16* port) {
    {
        std::lock_guard<std::mutex> lk(s_peerLock);
        if (!s_peerAddr.empty()) {
            *addr = s_peerAddr;
            *port = s_u16PeerPort;
            return 0;
        }
    }
    qz_param_factory_info_t f;
    if (qz_upgrade_get_devinfo(&f) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get dev paraminfo failure!");
        return -1;
    }
#if QZ_BUILD_RX
    *addr = std::string(f.szStaIp, strnlen(f.szStaIp, sizeof(f.szStaIp)));
#else
    *addr = std::string(f.szApIp, strnlen(f.szApIp, sizeof(f.szApIp)));
#endif
    *port = QZ_WIFI_CMD_PORT;
    return 0;
}

}  // namespace

void qz_upgrade_wifiapp_set_peer(const char* szAddr, QZ_U16 u16Port) {
    std::lock_guard<std::mutex> lk(s_peerLock);
    s_peerAddr = szAddr ? szAddr : "";
    s_u16PeerPort = u16Port;
}

int _qz_upgrade_wifiapp_cfg(void) { return qz_system_cmd(QZ_UPGRADE_USB0_CFG); }

int _qz_upgrade_wifiapp_connect(qz_upgrade_ctrl_t* pstCtrl) {
    if (pstCtrl == nullptr) return -1;
    _qz_upgrade_wifiapp_cfg();
    std::string addr;
    QZ_U16 port = 0;
    if (module_addr(&addr, &port) != 0) return -1;
    const qz_upgrade_timing_t* t = qz_upgrade_timing();
    for (int i = 0; i < QZ_UPGRADE_CONNECT_TRIES; ++i) {
        if (i > 0) nap_ms(t->u32ConnectGapMs);
        pstCtrl->hWifiHandle = qz_upgrade_wifiapp_open(addr.c_str(), port, t->u32ConnectMs);
        if (pstCtrl->hWifiHandle != nullptr) return 0;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "wifi connect failure,IP:%s, Port:%u!", addr.c_str(), port);
    return -1;
}

int _qz_upgrade_wifiapp_end(qz_upgrade_ctrl_t* pstCtrl, QZ_U8 u8CheckSum) {
    if (pstCtrl == nullptr || pstCtrl->hWifiHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Wifi Handle is NULL!!!");
        return -1;
    }
    qz_vxr_upgrade_endinfo_t end{};
    end.checkSum = u8CheckSum;
    QZ_U8 rec[sizeof(end)];
    qz_vxr_upgrade_endinfo_pack(&end, rec, sizeof(rec));
    qz_upgrade_wifi_t* w = pstCtrl->hWifiHandle;
    if (qz_upgrade_wifiapp_sndrcv(w, VXR_WIFI_UPGRADE_END, 0, rec, sizeof(rec), 0) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade end failure!!");
        return -1;
    }
    // The module unpacks and installs before it answers: a long, bounded wait.
    QZ_U8 suc = 1;
    if (qz_upgrade_wifiapp_wait(w, VXR_WIFI_UPGRADE_END, qz_upgrade_timing()->u32WifiEndMs, nullptr, &suc) != 0 ||
        suc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "wifi upgrade failure");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "wifi upgrade successed");
    return 0;
}

int _qz_upgrade_wifiapp_do(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem) {
    if (pstCtrl == nullptr || pstCtrl->hWifiHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "WIFI Handle is NULL!!!!");
        return -1;
    }
    // Progress on the front panel is a courtesy: an MCU that does not answer
    // it does not stop the module's upgrade.
    if (_qz_upgrade_percent(pstCtrl) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade percent failure!!!");
    const qz_upgrade_timing_t* t = qz_upgrade_timing();
    qz_upgrade_wifi_t* w = pstCtrl->hWifiHandle;
    // The module runs its requests one at a time: before it reads the start
    // it finishes what the stopped system manager last asked (radio tools,
    // a scan holding the radio), seconds on a loaded unit. Giving up here
    // fails the whole run and reboots the unit.
    if (qz_upgrade_wifiapp_sndrcv(w, VXR_WIFI_UPGRADE_START, VXR_WIFI_UPGRADE_START, nullptr, 0,
                                  t->u32WifiStartMs) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade start failure!!");
        return -1;
    }
    const QZ_U32 total = static_cast<QZ_U32>(pstItem->size - QZ_IH_LEN);
    const off_t base = static_cast<off_t>(pstItem->offset) + QZ_IH_LEN;
    QZ_U8 sum = 0;
    QZ_U32 done = 0;
    for (QZ_U32 no = 1; done < total; ++no) {
        qz_vxr_upgrade_firmware_t blk{};
        const QZ_U32 n = total - done < QZ_VXR_UPGRADE_BLOCK ? total - done : QZ_VXR_UPGRADE_BLOCK;
        // A short read would send a truncated image that the module may still
        // accept: the item fails and the end (7) is not sent.
        const long got = full_pread(pstItem->checkver, blk.data, n, base + done);
        if (got != static_cast<long>(n)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "read file failure! %ld of %u bytes", got, n);
            return -1;
        }
        blk.seq = no;
        blk.len = n;
        for (QZ_U32 i = 0; i < n; ++i) sum ^= blk.data[i];
        QZ_U8 rec[sizeof(blk)];
        qz_vxr_upgrade_firmware_pack(&blk, rec, sizeof(rec));
        if (qz_upgrade_wifiapp_sndrcv(w, VXR_WIFI_UPGRADE_FIRMWARE, VXR_WIFI_UPGRADE_FIRMWARE, rec, sizeof(rec),
                                      t->u32WifiReplyMs) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "send data failure!");
            return -1;
        }
        done += n;
    }
    return _qz_upgrade_wifiapp_end(pstCtrl, sum);
}

int _qz_upgrade_wifiapp(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem) {
    if (pstItem == nullptr || pstItem->size < QZ_IH_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "szFileName NULL!!");
        return -1;
    }
    return _qz_upgrade_wifiapp_do(pstCtrl, pstItem);
}

int _qz_upgrade_wifiapp_reboot(qz_upgrade_ctrl_t* pstCtrl) {
    if (pstCtrl == nullptr || pstCtrl->hWifiHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "WIFI Handle is NULL!!!!");
        return -1;
    }
    qz_upgrade_wifiapp_sndrcv(pstCtrl->hWifiHandle, VXR_WIFI_REBOOT, 0, nullptr, 0, 0);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "wifi restart!");
    nap_ms(qz_upgrade_timing()->u32WifiRebootMs);
    return 0;
}
