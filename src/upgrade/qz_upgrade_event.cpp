/*
 * Carries out the supervisor's part of an upgrade run and the stick handling, dispatched by event
 * number from _qz_upgrade_mngctrl. A start event halts the supervised programs, unmounts their
 * file system and opens the links used during the run; a stop event reports the outcome, closes
 * those links and restarts the unit. State lives in the shared qz_upgrade_ctrl_t: the process lock
 * covers the pids, the mount lock covers the stick flag, and atomics tell the main loop to start
 * nothing or to leave the watchdog unfed.
 */
#include "upgrade/qz_upgrade_event.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "upgrade/qz_ipc_mng.h"
#include "upgrade/qz_upgrade_image.h"
#include "upgrade/qz_upgrade_mcu.h"
#include "upgrade/qz_upgrade_timing.h"
#include "upgrade/qz_upgrade_wifiapp.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"

namespace {

const char* const kLog = "upgrade.main";
const char* const kAppFs = "/opt/zuda";

void nap_ms(QZ_U32 ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

int unmount(const char* szSpecified) {
    const std::string dir = qz_path(szSpecified);
    const char* argv[] = {"umount", dir.c_str(), nullptr};
    return qz_run_argv(argv);
}

// Blocks until the process has ended, retrying when a signal interrupts the wait. Any other
// waitpid error also ends the loop, and the pid becomes -1 either way, which the supervisor reads
// as not running.
void reap(pid_t* pid) {
    int st = 0;
    while (waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
    }
    *pid = -1;
}

// SIGINT to both programs and a wait for the supervisor to reap them; what
// still runs after the bound is killed and reaped here, under the process
// lock, so nothing of them runs while partitions are written.
void stop_programs(qz_upgrade_ctrl_t* c) {
    std::unique_lock<std::mutex> lk(c->hProcLock);
    // Set under the process lock, which qz_upgrade_supervise holds while it reads the flag: no
    // pass can start a program again after this point.
    c->u8UpgradeFlag = 1;
    // The lock also keeps the supervisor from reaping a pid between the test and the kill, so the
    // signal cannot hit a stranger that was given the same number.
    if (c->pidSysMng > 0) kill(c->pidSysMng, SIGINT);
    if (c->pidApp > 0) kill(c->pidApp, SIGINT);
    QZ_LOG(kLog, QZ_LOG_NOTICE, "kill process sysmng & app!!!!!!!!!!!!!!!");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(qz_upgrade_timing()->u32StopWaitMs);
    // The wait releases the lock, which lets the supervisor's passes reap the programs and signal
    // hCond. The predicate is tested first, so with both programs already down this returns at
    // once.
    if (c->hCond.wait_until(lk, until, [c] { return c->pidApp <= 0 && c->pidSysMng <= 0; })) return;
    for (pid_t* pid : {&c->pidSysMng, &c->pidApp}) {
        if (*pid <= 0) continue;
        QZ_LOG(kLog, QZ_LOG_WARN, "process %d ignored SIGINT for %u ms: killed", static_cast<int>(*pid),
               qz_upgrade_timing()->u32StopWaitMs);
        // SIGKILL cannot be caught or ignored, so the blocking wait in reap follows it; the lock
        // is held again here and no supervisor pass can reap the same pid meanwhile.
        kill(*pid, SIGKILL);
        reap(pid);
    }
}

#ifdef QZ_HOST_BUILD
// The host never restarts: the stand-ins' record notes what the unit does.
void hard_reboot() {
    const std::string log = qz_path("/var/calls.log");
    if (FILE* f = fopen(log.c_str(), "ae")) {
        fputs("sync\nreboot(2)\n", f);
        fclose(f);
    }
}
#else
void hard_reboot() {
    // reboot(2) does not write out cached file data by itself, so unsaved changes would be lost
    // without the sync.
    sync();
    reboot(RB_AUTOBOOT);
}
#endif

// Events 0 and 4 to 10 carry a record.
bool need_record(QZ_U32 evt) {
    return evt == EM_UPGRADE_USBDEV_PLUGIN || (evt >= EM_UPGRADE_GET_PKNAME && evt <= EM_UPGRADE_STOP);
}

}  // namespace

int _qz_upgrade_mount_usb(const char* szDev) {
    // The prefix test comes first so that szDev + 5 points inside the string; for "/dev/sda1" the
    // name check sees "sda1".
    if (szDev == nullptr || strncmp(szDev, "/dev/", 5) != 0 || !qz_upgrade_usb_name_valid(szDev + 5)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not a stick device, not mounted");
        return -1;
    }
    // Clears a mount left from an earlier stick, so that the new one is not stacked on it. The
    // result is ignored because umount also fails when nothing is mounted.
    unmount(QZ_UPGRADE_MOUNT_DIR);
    const std::string dev = qz_path(szDev);
    const std::string dir = qz_path(QZ_UPGRADE_MOUNT_DIR);
    const char* argv[] = {"mount", "-t", "vfat", dev.c_str(), dir.c_str(), nullptr};
    if (qz_run_argv(argv) != 0) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "mount %s -> %s failure!", szDev, QZ_UPGRADE_MOUNT_DIR);
        return -1;
    }
    return 0;
}

int _qz_device_log_copy_udisk(void) {
    const std::string dir = qz_path(QZ_UPGRADE_STICK_LOGS);
    struct stat st;
    // A folder needs its search bit to be written into.
    if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0777) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "mkdir %s error: %d", QZ_UPGRADE_STICK_LOGS, errno);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "copy log to uDisk");
    // The wildcard needs a shell, unlike the argument lists used for mount and umount. "*.log*"
    // also takes in names such as "a.log.1"; when nothing matches, cp fails and so does this
    // function.
    const std::string cmd = "cp " + qz_path(QZ_UPGRADE_LOCAL_LOGS) + "/*.log* " + dir;
    if (qz_system_cmd_status(cmd.c_str()) != 0) return -1;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "success!");
    return 0;
}

int _qz_upgrade_start(qz_upgrade_ctrl_t* pstCtrl, qz_upgrade_mng_ctrl_t* pstMng) {
    if (pstCtrl == nullptr || pstMng == nullptr) return -1;
    // The programs run from the file system unmounted next, and a running executable would keep it
    // busy.
    stop_programs(pstCtrl);
    const int um = unmount(kAppFs);
    if (um != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "umount %s failure: %d", kAppFs, um);
        return -1;
    }
    int count = 0;
    bool radio = false;
    for (const image_info_t& it : pstMng->stItemsImageInfo) {
        // Counts just the items that are present and passed their CRC; the others get no share of
        // the progress.
        if (!it.found || !it.crcok) continue;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "DevType:%d, FileName:%s, need to upgrade!", it.index, it.fwname);
        ++count;
        radio = radio || it.index == 5;
    }
    // One item's share of the progress in percent. Three items give 100 / 4 = 25, which leaves one
    // share beyond the items; the added 1 also keeps the division valid when no item counts.
    pstCtrl->u8Index = static_cast<QZ_U8>(100 / (count + 1));
    memset(&pstCtrl->stVersion, 0, sizeof(pstCtrl->stVersion));
    qz_upg_version_info_t inst{};
    // The precision limits the read to the size of szDevVersion, so it need not end in a null
    // byte. If the version cannot be read, old_version stays empty from the memset and the run
    // goes on.
    if (qz_upgrade_get_version(&inst, sizeof(inst)) == 0)
        snprintf(pstCtrl->stVersion.old_version, sizeof(pstCtrl->stVersion.old_version), "%.*s",
                 static_cast<int>(sizeof(inst.szDevVersion)), inst.szDevVersion);
    // The version shown as new is the one in the last item slot, whichever items are installed.
    // Text beyond 15 characters is cut to fit the 16-byte field.
    const int* v = pstMng->stItemsImageInfo[QZ_UPGRADE_ITEM_SLOTS - 1].ver;
    snprintf(pstCtrl->stVersion.new_version, sizeof(pstCtrl->stVersion.new_version), "v%d.%d.%d.%d", v[0], v[1],
             v[2], v[3]);
    // A line still open is used again; _qz_upgrade_stop sets the handle back to null after closing
    // it.
    if (pstCtrl->hMcuHandle == nullptr) pstCtrl->hMcuHandle = qz_upgrade_uart_open(QZ_UPGRADE_MCU_PORT);
    if (pstCtrl->hMcuHandle == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "mcu uart open failure!");
        return -1;
    }
    _qz_upgrade_percent(pstCtrl);
    _qz_upgrade_mcu_status(pstCtrl, QZ_UPGRADEING);
    // The radio connection is made just for a counted item of index 5, the same index that
    // _qz_upgrade_before sends to the radio module.
    if (!radio) return 0;
    return _qz_upgrade_wifiapp_connect(pstCtrl);
}

// Items 4 and 5 are transferred to other devices here, with any nonzero result turned into -1.
// Other indexes return 0 without any work.
int _qz_upgrade_before(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem) {
    if (pstItem == nullptr) return -1;
    switch (pstItem->index) {
    case 4: return _qz_upgrade_mcu(pstCtrl, pstItem) == 0 ? 0 : -1;
    case 5: return _qz_upgrade_wifiapp(pstCtrl, pstItem) == 0 ? 0 : -1;
    default: return 0;
    }
}

// Logs the outcome of an item and returns 0 in every case, so a failed item does not show in the
// result. The one action is restarting the radio module, and that follows a successful transfer
// alone.
int _qz_upgrade_after(qz_upgrade_ctrl_t* pstCtrl, const qz_after_info_t* pstAfter) {
    if (pstAfter == nullptr) return 0;
    const char* name = pstAfter->stUpgradeInfo.szFileName;
    const int st = pstAfter->s32Status;
    switch (pstAfter->stUpgradeInfo.emDevType) {
    case DEV_HIAPP:
        if (st < 0)
            QZ_LOG(kLog, QZ_LOG_ERROR, "app upgrade failure:%s", name);
        else
            QZ_LOG(kLog, QZ_LOG_DEBUG, "app upgrade successed:%s", name);
        break;
    case DEV_WIFIAPP:
        if (st < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "wifiapp upgrade failure:%s", name);
        } else {
            _qz_upgrade_wifiapp_reboot(pstCtrl);
            QZ_LOG(kLog, QZ_LOG_DEBUG, "wifiapp upgrade successed:%s", name);
        }
        break;
    case DEV_MCU: QZ_LOG(kLog, QZ_LOG_DEBUG, "mcu upgrade finished:%s, status:%d", name, st); break;
    case DEV_LOGO: QZ_LOG(kLog, QZ_LOG_DEBUG, "logo upgrade finished:%s, status:%d", name, st); break;
    case DEV_FPGA: QZ_LOG(kLog, QZ_LOG_DEBUG, "fpga upgrade finished:%s, status:%d", name, st); break;
    case DEV_KERNEL: QZ_LOG(kLog, QZ_LOG_DEBUG, "kernel upgrade finished:%s, status:%d", name, st); break;
    default: break;
    }
    return 0;
}

int _qz_upgrade_stop(qz_upgrade_ctrl_t* pstCtrl, int s32Status) {
    if (pstCtrl == nullptr) return -1;
    // Sent before the MCU line is closed below. Only -1 counts as failure: any other status,
    // negative ones included, is reported as success.
    _qz_upgrade_mcu_status(pstCtrl, s32Status == -1 ? QZ_UPGRADE_FAIL : QZ_UPGRADE_SUCCESS);
    if (pstCtrl->hMcuHandle != nullptr) {
        qz_upgrade_uart_close(pstCtrl->hMcuHandle);
        pstCtrl->hMcuHandle = nullptr;
    }
    if (pstCtrl->hWifiHandle != nullptr) {
        qz_upgrade_wifiapp_close(pstCtrl->hWifiHandle);
        pstCtrl->hWifiHandle = nullptr;
    }
    if (s32Status != -1 && qz_upgrade_logo_flag()) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "touch upgrade_flag");
        // The file's existence is the whole message: at the next start qz_upgrade_start_upgradesh
        // runs the package script if it finds this file, then deletes it.
        const int fd = open(qz_path(QZ_UPGRADE_FLAG).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        else
            QZ_LOG(kLog, QZ_LOG_ERROR, "touch %s failure, errno = %d", QZ_UPGRADE_FLAG, errno);
    }
    {
        // The flag drops before the unmount, so a query never reports a stick that is already
        // going away. The block ends the lock early, and the slow umount runs without it.
        std::lock_guard<std::mutex> lk(pstCtrl->hMountLock);
        pstCtrl->u8UsbMountFlag = 0;
    }
    // "reboot -f" skips the orderly shutdown that would otherwise unmount the stick.
    unmount(QZ_UPGRADE_MOUNT_DIR);
    nap_ms(qz_upgrade_timing()->u32RebootDelayMs);
    const char* argv[] = {"reboot", "-f", nullptr};
    const int rb = qz_run_argv(argv);
    if (rb == 0) {
        pstCtrl->u8UpgradeFlag = 0;
        return 0;
    }
    // The unit must not come back half-upgraded with its programs restarted
    // from a file system that was unmounted: they stay down, the watchdog
    // goes unfed, and the kernel is asked directly.
    QZ_LOG(kLog, QZ_LOG_ERROR, "reboot -f failure: %d, waiting for the watchdog", rb);
    // Set before the direct restart, so if that call returns, the main loop is already skipping
    // its feeds.
    pstCtrl->u8WdtHold = 1;
    hard_reboot();
    return -1;
}

// Most events answer 0 or -1, but EM_UPGRADE_USB_PLUGIN answers with the mount flag itself. Events
// that need a record are refused before the switch when it is missing or empty, so their cases may
// use pEvtData without a null test.
int _qz_upgrade_mngctrl(QZ_U32 u32Evt, void* pEvtData, QZ_U32 u32Len, void* pUser) {
    auto* c = static_cast<qz_upgrade_ctrl_t*>(pUser);
    if (c == nullptr) return -1;
    if (need_record(u32Evt) && (pEvtData == nullptr || u32Len == 0)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "evt:%u without its record", u32Evt);
        return -1;
    }
    switch (u32Evt) {
    case EM_UPGRADE_USBDEV_PLUGIN: {
        // strnlen stops at u32Len, so a device name without a null byte is not read past its
        // record.
        const std::string dev(static_cast<const char*>(pEvtData), strnlen(static_cast<const char*>(pEvtData), u32Len));
        if (_qz_upgrade_mount_usb(dev.c_str()) != 0) return -1;
        // From here on failures are just logged: the stick is mounted, and neither a missed status
        // nor a failed log copy undoes that.
        if (qz_ipc_set_usbstatus(1) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_set_usbStatus failed!");
        if (_qz_device_log_copy_udisk() != 0)
            QZ_LOG(kLog, QZ_LOG_ERROR, "copy log failed!");
        else
            c->u8LogCopyFlag = 1;
        std::lock_guard<std::mutex> lk(c->hMountLock);
        // Raised last, so a query sees 1 only after the mount and the attempt to copy the logs.
        c->u8UsbMountFlag = 1;
        return 0;
    }
    case EM_UPGRADE_USBDEV_PLUGOUT:
        c->u8LogCopyFlag = 0;
        {
            std::lock_guard<std::mutex> lk(c->hMountLock);
            c->u8UsbMountFlag = 0;
        }
        unmount(QZ_UPGRADE_MOUNT_DIR);
        if (qz_ipc_set_usbstatus(0) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_ipc_set_usbStatus failed!");
        return 0;
    case EM_UPGRADE_USB_PLUGIN: {
        std::lock_guard<std::mutex> lk(c->hMountLock);
        return c->u8UsbMountFlag;
    }
    case EM_UPGRADE_USB_PLUGOUT: QZ_LOG(kLog, QZ_LOG_TRACE, "EM_UPGRADE_USB_PLUGOUT"); return 0;
    case EM_UPGRADE_GET_PKNAME:
        // snprintf returns the length the whole name needs, so a cut name gives -1. A name of 10
        // characters needs a u32Len of 11: 10 < 11 holds, 10 < 10 does not.
        return snprintf(static_cast<char*>(pEvtData), u32Len, "%s", strrchr(QZ_UPGRADE_PENDING_PKG, '/') + 1) <
                       static_cast<int>(u32Len)
                   ? 0
                   : -1;
    case EM_UPGRADE_GET_VERSIONINFO:
        return qz_upgrade_get_version(static_cast<qz_upg_version_info_t*>(pEvtData), u32Len);
    case EM_UPGRADE_SET_VERSIONINFO:
        return qz_upgrade_set_version(static_cast<const qz_upg_version_info_t*>(pEvtData), u32Len);
    case EM_UPGRADE_START:
        // The cast below relies on a complete record, so a shorter one is refused; the cases for
        // BEFORE, AFTER and STOP do the same.
        if (u32Len < sizeof(qz_upgrade_mng_ctrl_t)) return -1;
        return _qz_upgrade_start(c, static_cast<qz_upgrade_mng_ctrl_t*>(pEvtData));
    case EM_UPGRADE_BEFORE: {
        if (u32Len < sizeof(image_info_t)) return -1;
        auto* it = static_cast<image_info_t*>(pEvtData);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_UPGRADE_BEFORE type:%d, filename:%s, Version:%d.%d.%d.%d", it->index,
               it->fwname ? it->fwname : "", it->ver[0], it->ver[1], it->ver[2], it->ver[3]);
        return _qz_upgrade_before(c, it);
    }
    case EM_UPGRADE_AFTER: {
        if (u32Len < sizeof(qz_after_info_t)) return -1;
        auto* a = static_cast<const qz_after_info_t*>(pEvtData);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_UPGRADE_AFTER, type:%d, status:%d", a->stUpgradeInfo.emDevType, a->s32Status);
        return _qz_upgrade_after(c, a);
    }
    case EM_UPGRADE_STOP: {
        if (u32Len < sizeof(int)) return -1;
        int status;
        // Copied rather than read through a cast pointer, as the record need not be aligned for an
        // int.
        memcpy(&status, pEvtData, sizeof(status));
        nap_ms(qz_upgrade_timing()->u32StopDelayMs);
        return _qz_upgrade_stop(c, status);
    }
    default: QZ_LOG(kLog, QZ_LOG_ERROR, "not support evt:%u", u32Evt); return -1;
    }
}
