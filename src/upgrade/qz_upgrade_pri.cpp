/*
 * Runs two threads, one that watches /dev for USB sticks and one that installs packages. Plug-ins
 * and calls to qz_upgrade_manager_upgrade set u8NeedUpgrade and wake the installing thread, which
 * takes a requested path first and otherwise copies the stick's package to the pending path. A run
 * scans the package, refuses it while everything still works, or goes on through the start,
 * before, after and stop events of one callback, which does the work outside this code. Both
 * threads and the callers share s_stUpgradeMng; the calls go init, start, requests, stop, exit.
 */
#include "upgrade/qz_upgrade_pri.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "upgrade/qz_upgrade_flash.h"
#include "upgrade/qz_upgrade_image.h"
#include "upgrade/qz_upgrade_mcu.h"
#include "upgrade/qz_upgrade_timing.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "upgrade.upgrade_pri";

// Flags read across threads are atomic; the requested path and s_bWake are guarded by hReqLock.
// The item records and s32Fd are worked on by the upgrade thread once it runs.
qz_upgrade_mng_ctrl_t s_stUpgradeMng;
std::atomic<QZ_U8> s_u8Init{0};
// Set when qz_upgrade_set_version changes a stored field, and cleared by qz_upgrade_manager_init
// alone.
std::atomic<QZ_U8> s_u8LogoUpgradeFlag{0};
// Under hReqLock: a request or a plug-in wants the upgrade monitor now.
bool s_bWake = false;
// Bumped at every stick plug-in and removal: a stick package refused under
// one value is not copied again until it changes.
std::atomic<QZ_U32> s_u32StickGen{0};
// The upgrade monitor's own: the stick package last found (name and the
// generation it was found under), and the one last refused.
std::string s_strStickPkg;
QZ_U32 s_u32StickPkgGen = 0;
std::string s_strRefusedPkg;
QZ_U32 s_u32RefusedGen = 0;

// Events leave through this one call. Without a callback the result is -1, so the version query
// fails and no package gets as far as its scan. The stick generation is bumped before the callback
// runs, so it changes even if the handler fails.
int raise_evt(QZ_UPGRADE_EVT_T emEvt, void* pData, QZ_U32 u32Len) {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    if (emEvt == EM_UPGRADE_USBDEV_PLUGIN || emEvt == EM_UPGRADE_USBDEV_PLUGOUT) ++s_u32StickGen;
    return m.fnUpgradeCtrlCb ? m.fnUpgradeCtrlCb(static_cast<QZ_U32>(emEvt), pData, u32Len, m.pUser) : -1;
}

// The flag is set under the lock the waiter holds while testing it, so a wake that falls just
// before the wait is not lost.
void wake_monitor() {
    std::lock_guard<std::mutex> lk(s_stUpgradeMng.hReqLock);
    s_bWake = true;
    s_stUpgradeMng.hReqCond.notify_all();
}

// The monitor's rests end early for a request, a plug-in or a stop.
void rest(QZ_U32 ms) {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    std::unique_lock<std::mutex> lk(m.hReqLock);
    // A wake that came while the monitor was busy is still in s_bWake, so the wait returns at
    // once. The flag is then consumed, which makes several wakes count as one.
    m.hReqCond.wait_for(lk, std::chrono::milliseconds(ms), [&] { return s_bWake || m.u8Status.load() == 0; });
    s_bWake = false;
}

// Work is wanted while a requested package waits, whatever a stick did.
void clear_need() {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    std::lock_guard<std::mutex> lk(m.hReqLock);
    // Read and written under the lock that qz_upgrade_manager_upgrade holds, so a request arriving
    // at this moment cannot have its need flag overwritten with 0.
    m.u8NeedUpgrade = m.u8ManualUpgrade.load() ? 1 : 0;
}

// Takes the waiting request, if any; a request made during the run that
// follows waits for the next pass.
bool take_request(char (&szPath)[QZ_UPGRADE_PATH_MAX + 1]) {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    // Path and flag are taken under one lock, so a new request cannot change the name halfway
    // through the copy. u8NeedUpgrade is left set, and the monitor looks for further work after
    // this run.
    std::lock_guard<std::mutex> lk(m.hReqLock);
    if (!m.u8ManualUpgrade.load()) return false;
    memcpy(szPath, m.szManualFileName, sizeof(szPath));
    m.u8ManualUpgrade = 0;
    return true;
}

// Sleeps in steps of at most 50 ms so that a stop is noticed early: 120 ms becomes 50, 50 and 20.
// Returns whether the manager is still running.
bool running_sleep(QZ_U32 ms) {
    for (QZ_U32 slept = 0; slept < ms && s_stUpgradeMng.u8Status.load(); slept += 50)
        usleep((ms - slept < 50 ? ms - slept : 50) * 1000);
    return s_stUpgradeMng.u8Status.load() != 0;
}

bool has_suffix(const char* s, size_t n, const char* suffix) {
    const size_t k = strlen(suffix);
    // The length test comes first, because a name shorter than the suffix would put the start of
    // the comparison before the string.
    return n >= k && memcmp(s + n - k, suffix, k) == 0;
}

// ---- USB monitor

// Only the monitor's thread touches this: the stick names reported plugged in
// and not seen removed since. A stick plugged in while the monitor settles is
// found by the look into /dev and also leaves a creation event queued behind
// it; that event is the same stick, not a second one.
std::vector<std::string> s_vecPresent;

bool usb_known(const char* szName) {
    return std::find(s_vecPresent.begin(), s_vecPresent.end(), szName) != s_vecPresent.end();
}

// A name that is not in the list is no error; nothing is erased then.
void usb_forget(const char* szName) {
    s_vecPresent.erase(std::remove(s_vecPresent.begin(), s_vecPresent.end(), szName), s_vecPresent.end());
}

// Handles a creation event: checks the name, drops repeats, reports the device to the callback and
// then wakes the upgrade monitor. The callback's result is not used here, since the monitor asks
// for the stick itself before it reads from it.
void usb_plug(const char* szName) {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    // The name becomes part of a device path, so it must pass before it is copied. The log gives
    // only its length, because the name may hold odd characters.
    if (!qz_upgrade_usb_name_valid(szName)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not a stick name, ignored (%zu bytes)", strlen(szName));
        return;
    }
    if (usb_known(szName)) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "%s already found at start", szName);
        return;
    }
    // Remembered before the event is raised, so the same name is not reported twice until its
    // removal is seen, even if the handler fails.
    s_vecPresent.emplace_back(szName);
    snprintf(m.szMountPath, sizeof(m.szMountPath), "/dev/%s", szName);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "szMP:%s------szMountPath:%s", szName, m.szMountPath);
    raise_evt(EM_UPGRADE_USBDEV_PLUGIN, m.szMountPath, sizeof(m.szMountPath));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "%s plugin", szName);
    // The need must be set before the wake; a monitor woken first could find no work and rest
    // again.
    m.u8NeedUpgrade = 1;
    wake_monitor();
}

// Looks for sticks that were there before the watch could report them. u8NeedUpgrade is not
// touched here, because qz_upgrade_manager_start has set it.
void usb_present() {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    std::vector<std::string> names;
    if (DIR* d = opendir(qz_path("/dev").c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "sd", 2) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives no fixed order. Sorted, "sda" comes before "sda1", so devices are offered to
    // the callback in a repeatable order.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (!qz_upgrade_usb_name_valid(n.c_str())) continue;
        snprintf(m.szMountPath, sizeof(m.szMountPath), "/dev/%s", n.c_str());
        QZ_LOG(kLog, QZ_LOG_DEBUG, "szMP:%s,strlen(szMp):%zu,pstUpgradeMng->szMountPath:%s", n.c_str(), n.size(),
               m.szMountPath);
        s_vecPresent.push_back(n);
        // The first device the callback accepts ends the search. Names after it are not
        // remembered, so a creation event queued for one of them is still handled as a plug-in.
        if (raise_evt(EM_UPGRADE_USBDEV_PLUGIN, m.szMountPath, sizeof(m.szMountPath)) == 0) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "mount success!");
            break;
        }
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "usb is exist!");
}

void usb_events(int fd) {
    // Room for several events with names up to NAME_MAX, walked by their length.
    alignas(inotify_event) char buf[4 * (sizeof(inotify_event) + NAME_MAX + 1)];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return;
    // The fixed part of an event must lie within the bytes read before its len member may be used.
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Advanced before the checks below, so that their continue goes to the next event instead
        // of looping on this one.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // Without a name there is nothing to compare, and an event reaching past the bytes read
        // has no complete name.
        if (ev->len == 0 || off > n) continue;
        const char* name = ev->name;
        if (ev->mask & IN_CREATE) {
            if (strncmp(name, "sd", 2) == 0) usb_plug(name);
            QZ_LOG(kLog, QZ_LOG_TRACE, "%s plugin----", name);
        }
        if (ev->mask & IN_DELETE) {
            if (strncmp(name, "sd", 2) == 0) {
                // Forgotten first, so that plugging the stick in again counts as new. The removal
                // event is raised for names that were not in the list as well.
                usb_forget(name);
                raise_evt(EM_UPGRADE_USBDEV_PLUGOUT, nullptr, 0);
                QZ_LOG(kLog, QZ_LOG_DEBUG, "%s plugout", name);
                // A phone's request still waits: pulling a stick does not cancel it.
                clear_need();
            }
            QZ_LOG(kLog, QZ_LOG_TRACE, "%s plugout----", name);
        }
    }
}

// Body of the USB thread. If the watch cannot be set up the thread ends, while the upgrade monitor
// goes on serving requests.
void usb_monitor() {
    prctl(PR_SET_NAME, "usb monitor");
    QZ_LOG(kLog, QZ_LOG_DEBUG, "enter tty usb monitor /dev/%s", "sda1");
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "inotify_init failed");
        return;
    }
    // The watch is set before the settling wait and the look into /dev, so a stick arriving in
    // between is caught by one or the other; s_vecPresent removes the double.
    const int wd = inotify_add_watch(fd, qz_path("/dev/").c_str(), IN_CREATE | IN_DELETE);
    if (wd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "inotify_add_watch /dev/  failed");
        close(fd);
        return;
    }
    // The list outlives the thread. After a stop and a new start, old names would otherwise hide
    // sticks that are still plugged in.
    s_vecPresent.clear();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "watching /dev for sticks");
    if (running_sleep(qz_upgrade_timing()->u32UsbSettleMs)) usb_present();
    while (s_stUpgradeMng.u8Status.load()) {
        pollfd p = {fd, POLLIN, 0};
        // The 50 ms limit bounds how long a stop waits for this loop to test u8Status again.
        if (poll(&p, 1, 50) > 0) usb_events(fd);
    }
    inotify_rm_watch(fd, wd);
    close(fd);
}

// ---- upgrade run

// What can be checked with the programs still running is checked here, so a
// package that cannot be installed whole stops nothing and erases nothing.
bool installable(const image_info_t* items) {
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS; ++i) {
        const image_info_t& it = items[i];
        // Items that will not be installed cannot block the package, and the package record with
        // index -1 is no item.
        if (!it.found || !it.crcok || it.index < 0) continue;
        switch (it.index) {
        case 1:
        case 6:
            if (qz_upgrade_flash_fits(&it) != 0) return false;
            break;
        case 4: {
            // Rounds up, so one byte beyond a full block takes a further block. The size is at
            // least QZ_IH_LEN after a good check, so the subtraction cannot wrap.
            const unsigned long blocks = (it.size - QZ_IH_LEN + QZ_UPGRADE_MCU_BLOCK - 1) / QZ_UPGRADE_MCU_BLOCK;
            if (blocks > QZ_UPGRADE_MCU_BLOCKS_MAX) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "mcu firmware of %lu blocks: block numbers are one byte", blocks);
                return false;
            }
            break;
        }
        case 5: break;
        default:
            // The boot loader and the root file system are not ours to write.
            QZ_LOG(kLog, QZ_LOG_ERROR, "illegal type: %02x", it.index);
            return false;
        }
    }
    return true;
}

// Translates the item index into the device type for the after event; an index without a case
// gives DEV_LOGO.
QZ_DEV_TYPE_T dev_type(int index) {
    switch (index) {
    case 1: return DEV_KERNEL;
    case 4: return DEV_MCU;
    case 5: return DEV_WIFIAPP;
    case 6: return DEV_HIAPP;
    default: return DEV_LOGO;
    }
}

// *pbFlashFailed: a partition's write failed (the partition is then partly
// erased or written and only this package can mend it).
int install(qz_upgrade_mng_ctrl_t& m, int fd, bool* pbFlashFailed) {
    // Installs in slot order, so kernel comes before mcu, wifi and appfs. The first negative
    // result ends the run, and items installed before it stay installed.
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS; ++i) {
        image_info_t& it = m.stItemsImageInfo[i];
        if (!it.found || !it.crcok) continue;
        // From here on checkver carries the open package's descriptor instead of a 0 or 1, so the
        // callback and the flash functions can read the image at it.offset.
        it.checkver = fd;
        // For mcu and wifi the handler of this event does the whole installation and its result is
        // the item's result. For kernel and appfs it only prepares, and the partition is written
        // when it returns 0.
        int r = raise_evt(EM_UPGRADE_BEFORE, &it, sizeof(it));
        switch (it.index) {
        case 1:
            // The flag is raised for a failed write alone, not for a refusal by the callback,
            // because only the write may have changed the partition.
            if (r == 0 && (r = qz_upgrade_kernel_new(&it)) != 0) *pbFlashFailed = true;
            break;
        case 4:
            if (r == 0) QZ_LOG(kLog, QZ_LOG_DEBUG, "--- upgrade mcu success:%s", it.fwname);
            break;
        case 5:
            if (r == 0) QZ_LOG(kLog, QZ_LOG_DEBUG, "--- upgrade wifiapp success:%s", it.fwname);
            break;
        case 6:
            QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_upgrade_hiapp");
            if (r == 0 && (r = qz_upgrade_hiapp_new(&it)) != 0) *pbFlashFailed = true;
            break;
        default:
            QZ_LOG(kLog, QZ_LOG_ERROR, "illegal type: %02x", it.index);
            r = -1;
            break;
        }
        qz_after_info_t after{};
        after.stUpgradeInfo.emDevType = dev_type(it.index);
        after.s32Status = r;
        // Raised for a failed item too, with the status in s32Status, so the callback hears the
        // end of each item it was told about.
        raise_evt(EM_UPGRADE_AFTER, &after, sizeof(after));
        if (r < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade failure!");
            return -1;
        }
    }
    return 0;
}

// N comes from the array itself, so a field cannot be overrun. _getVersion accepts only versions
// whose text has at most 11 characters, which fits a 12-byte field uncut.
template <size_t N>
void put_version(QZ_S8 (&field)[N], const int ver[4]) {
    snprintf(field, N, "v%d.%d.%d.%d", ver[0], ver[1], ver[2], ver[3]);
}

// Reads the stored versions, replaces those of the installed items and writes the group back, so
// items not in the package keep their text.
void record_versions(qz_upgrade_mng_ctrl_t& m) {
    qz_upg_version_info_t ver{};
    if (raise_evt(EM_UPGRADE_GET_VERSIONINFO, &ver, sizeof(ver)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_UPGRADE_GET_VERSIONINFO failure");
        return;
    }
    // The last slot holds the package record, whose crcok stays 0; its version is therefore
    // written on its own after the loop.
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS - 1; ++i) {
        const image_info_t& it = m.stItemsImageInfo[i];
        if (!it.found || !it.crcok) continue;
        switch (it.index) {
        case 1: put_version(ver.szKernelVersion, it.ver); break;
        case 4: put_version(ver.szMcuVersion, it.ver); break;
        case 5: put_version(ver.szWifiAppVersion, it.ver); break;
        case 6: put_version(ver.szAppVersion, it.ver); break;
        default: break;
        }
    }
    put_version(ver.szDevVersion, m.stItemsImageInfo[QZ_UPGRADE_ITEM_SLOTS - 1].ver);
    raise_evt(EM_UPGRADE_SET_VERSIONINFO, &ver, sizeof(ver));
}

int copy_package(const std::string& src, const std::string& dst);

// A package whose partition write failed stays at the pending path: the
// partition holds a part of it, and the start-up resume (bounded by its own
// count) installs it again. Any other started run removes its package.
void finish(qz_upgrade_mng_ctrl_t& m, const std::string& path, int result, bool bKeep) {
    // The descriptor is closed and reset before the file is moved or removed, so s32Fd does not
    // refer to a package that is gone.
    close(m.s32Fd);
    m.s32Fd = -1;
    const std::string pending = qz_path(QZ_UPGRADE_PENDING_PKG);
    // rename cannot cross file systems, so a copy is the second attempt. If both fail, bKeep drops
    // to false and the package is removed like that of any other run. A package already at the
    // pending path needs no move.
    if (bKeep && path != pending && rename(path.c_str(), pending.c_str()) != 0 &&
        copy_package(path, pending) != 0)
        bKeep = false;
    if (bKeep) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "partition write failed: package kept at %s for the next start",
               QZ_UPGRADE_PENDING_PKG);
        // Needed after the copy, which leaves the source in place. After a rename the path no
        // longer exists, and the failing unlink does no harm.
        if (path != pending) unlink(path.c_str());
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "rm %s failure, errno = %d", path.c_str(), errno);
    }
    // A failed run leaves the old versions stored, so its items still count as new when the
    // package is tried again.
    if (result == 0) record_versions(m);
}

// Copies the stick's file to a temporary file beside the pending path and
// renames it there only when whole: a failed copy leaves no package behind.
int copy_package(const std::string& src, const std::string& dst) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and the type is tested on
    // the opened descriptor, so it is the file checked here that gets read.
    const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open package on the stick failure, errno = %d", errno);
        if (in >= 0) close(in);
        return -1;
    }
    // For "/tmp/firmware/ZEZ_RX.img" this is "/tmp/firmware". The result of mkdir is ignored
    // because the directory usually exists; if it cannot be created, mkostemp fails next.
    const std::string dir = dst.substr(0, dst.rfind('/'));
    mkdir(dir.c_str(), 0755);
    // Lies in the target's directory, so the final rename stays within one file system and
    // replaces the old package in one step.
    std::string tmp = dst + ".XXXXXX";
    const int out = mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create %s failure, errno = %d", tmp.c_str(), errno);
        close(in);
        return -1;
    }
    std::vector<char> buf(64 * 1024);
    long long total = 0;
    int r = 0;
    for (;;) {
        const ssize_t n = read(in, buf.data(), buf.size());
        // A read interrupted by a signal is repeated, not taken for a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && full_write(out, buf.data(), static_cast<size_t>(n)) != n)) {
            r = -1;
            break;
        }
        if (n == 0) break;
        total += n;
    }
    // The count must equal the size seen at the start, which catches a file that was cut or grew
    // during the copy. The data is synced before the rename gives it its final name.
    if (r == 0 && (total != static_cast<long long>(st.st_size) || fsync(out) != 0)) r = -1;
    close(in);
    // close can still report a write error, so its result counts as well.
    if (close(out) != 0) r = -1;
    if (r == 0 && rename(tmp.c_str(), dst.c_str()) != 0) r = -1;
    if (r != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "copy package failure (%lld of %lld bytes), errno = %d", total,
               static_cast<long long>(st.st_size), errno);
        unlink(tmp.c_str());
    }
    return r;
}

// Main loop of the upgrade thread. While u8NeedUpgrade is 1 it serves a waiting request, then
// looks for a stick; otherwise it rests until woken or until the idle time is over.
void upgrade_monitor() {
    prctl(PR_SET_NAME, "upgrade monitor");
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    const qz_upgrade_timing_t* t = qz_upgrade_timing();
    while (m.u8Status.load()) {
        if (m.u8NeedUpgrade.load() != 1) {
            rest(t->u32IdleMs);
            continue;
        }
        // A waiting request goes first: a stick's package is copied to the
        // pending path, which is where a phone's upload waits.
        char path[QZ_UPGRADE_PATH_MAX + 1];
        if (take_request(path)) {
            // A negative result means the package was refused before the start event. clear_need
            // keeps the flag set if another request came in meanwhile. After a started run the
            // flag stays set, and the next pass looks for more work.
            if (_qz_upgrade_upgrade(path, 0) < 0) clear_need();
            continue;
        }
        // The callback must answer 1 for the stick to be read; the matching EM_UPGRADE_USB_PLUGOUT
        // follows on both paths below.
        if (raise_evt(EM_UPGRADE_USB_PLUGIN, nullptr, 0) == 1) {
            if (_qz_check_upgrade_file() == 0) {
                QZ_LOG(kLog, QZ_LOG_DEBUG, "get upgrade filename:%s", m.szUpgradeName);
                if (_qz_upgrade_upgrade(m.szUpgradeName, 1) < 0) {
                    // Name and generation are stored together, so _qz_check_upgrade_file skips
                    // this package until a stick is plugged in or removed.
                    s_strRefusedPkg = s_strStickPkg;
                    s_u32RefusedGen = s_u32StickPkgGen;
                    clear_need();
                }
                raise_evt(EM_UPGRADE_USB_PLUGOUT, nullptr, 0);
                continue;
            }
            QZ_LOG(kLog, QZ_LOG_DEBUG, "no upgrade filename----");
            raise_evt(EM_UPGRADE_USB_PLUGOUT, nullptr, 0);
        }
        // The need is still set, so the stick is asked for again after this shorter-term rest or
        // as soon as a wake comes.
        rest(t->u32PollMs);
    }
}

}  // namespace

// Accepts "sd" followed by 1 to 13 lower-case letters or digits. "sda1" passes; "sd", "sdA" and
// "sda-1" do not. Slashes and dots are thereby kept out of the path built from the name.
int qz_upgrade_usb_name_valid(const char* szName) {
    if (szName == nullptr || strncmp(szName, "sd", 2) != 0) return 0;
    // A name longer than 15 characters gives 16 here, however long it is, and is refused by the
    // next test.
    const size_t n = strnlen(szName, 16);
    if (n < 3 || n > 15) return 0;
    for (size_t i = 2; i < n; ++i) {
        const char c = szName[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
    }
    return 1;
}

// Picks one package from the mounted stick and copies it to the pending path. Returns 0 with
// m.szUpgradeName set, or -1 when there is no package to try.
int _qz_check_upgrade_file(void) {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    qz_upgrade_hardid_t board;
    qz_upgrade_read_hardid(&board);
    char prefix[64];
    // Without a readable board tag there is no prefix to match, so nothing is taken from a stick.
    if (_qz_get_valid_fwPrefix(&board, prefix, sizeof(prefix)) != 0) return -1;
    const size_t plen = strlen(prefix);
    const std::string dir = qz_path(QZ_UPGRADE_MOUNT_DIR);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open %s failure, errno = %d", QZ_UPGRADE_MOUNT_DIR, errno);
        return -1;
    }
    // File names are the stick's: they are compared and opened, never
    // handed to a shell.
    std::string best;
    while (dirent* e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        // The minimum length keeps the prefix and the four characters of ".ota" from overlapping.
        if (n < plen + 4 || strncmp(e->d_name, prefix, plen) != 0 || !has_suffix(e->d_name, n, ".ota")) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (best.empty() || strcmp(e->d_name, best.c_str()) > 0) best = e->d_name;
    }
    closedir(d);
    if (best.empty()) return -1;
    const QZ_U32 gen = s_u32StickGen.load();
    if (!s_strRefusedPkg.empty() && gen == s_u32RefusedGen && best == s_strRefusedPkg) {
        // Copying it again would only overwrite the pending path for the
        // same refusal.
        QZ_LOG(kLog, QZ_LOG_TRACE, "%s refused before, not copied again until the stick changes", best.c_str());
        return -1;
    }
    // Noted before the copy so that the monitor can mark it as refused later. A failed copy does
    // not mark it, and the next pass tries again.
    s_strStickPkg = best;
    s_u32StickPkgGen = gen;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "Found Firmware %s%s, %s", QZ_UPGRADE_MOUNT_DIR, best.c_str(), best.c_str());
    // Directory and name are joined without a separator, so QZ_UPGRADE_MOUNT_DIR has to end in a
    // slash.
    if (copy_package(dir + best, qz_path(QZ_UPGRADE_PENDING_PKG)) != 0) return -1;
    snprintf(m.szUpgradeName, sizeof(m.szUpgradeName), "%s", QZ_UPGRADE_PENDING_PKG);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "Found Firmware %s, ", m.szUpgradeName);
    return 0;
}

// Runs one package from scan to stop event. Returns -1 when it was refused before the start event,
// in which case the file stays where it is, and 0 once the run started, even if installing failed;
// the outcome goes to the callback with EM_UPGRADE_STOP.
int _qz_upgrade_upgrade(const char* szPath, int bStick) {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    if (szPath == nullptr) return -1;
    const std::string path = qz_path(szPath);
    m.s32Fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.s32Fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open finalFile file(%s) error!", szPath);
        return -1;
    }
    qz_upg_version_info_t ver{};
    if (raise_evt(EM_UPGRADE_GET_VERSIONINFO, &ver, sizeof(ver)) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_UPGRADE_GET_VERSIONINFO failure");
        close(m.s32Fd);
        m.s32Fd = -1;
        return -1;
    }
    qz_upgrade_hardid_t board;
    qz_upgrade_read_hardid(&board);
    const int scan = _qz_upgrade_check_firmware(m.s32Fd, &ver, &board);
    // Copied even after a failed scan, so the records of the previous package do not linger in m.
    _qz_upgrade_setItemInfo(m.stItemsImageInfo);
    m.u32ItemNum = 0;
    // The package record does not count, because its crcok stays 0.
    for (int i = 0; i < QZ_UPGRADE_ITEM_SLOTS; ++i)
        m.u32ItemNum += m.stItemsImageInfo[i].found && m.stItemsImageInfo[i].crcok;
    // A clean scan is not enough: without a matching directory entry the package record is not
    // found, and the hardware tag was not checked.
    if (scan != QZ_UPGRADE_SCAN_OK || !m.stItemsImageInfo[QZ_UPGRADE_ITEM_SLOTS - 1].found ||
        !installable(m.stItemsImageInfo)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "package %s not installed (scan %d)", szPath, scan);
        usleep(100 * 1000);
        close(m.s32Fd);
        m.s32Fd = -1;
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "upgrade from %s (%s)", szPath, bStick ? "stick" : "request");
    // Only -1 stops the run here. Even then finish() removes the package and the stop event
    // follows, since the start event has been sent.
    int result = raise_evt(EM_UPGRADE_START, &m, sizeof(m));
    bool flashFailed = false;
    if (result == -1)
        QZ_LOG(kLog, QZ_LOG_ERROR, "Upgrade start failure!!!");
    else
        result = install(m, m.s32Fd, &flashFailed);
    // Comes before the stop event, so the versions are recorded and the package file is settled by
    // the time the handler learns the result.
    finish(m, path, result, flashFailed);
    raise_evt(EM_UPGRADE_STOP, &result, sizeof(result));
    return 0;
}

// Prepares the shared state without starting a thread. A second call before
// qz_upgrade_manager_exit changes nothing and keeps the first callback.
int qz_upgrade_manager_init(qz_upgrade_mngctrl_cb fnCallback, void* pUser) {
    if (s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "already init");
        return 0;
    }
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    std::lock_guard<std::mutex> lk(m.hReqLock);
    m.u8Status = 0;
    m.u8ManualUpgrade = 0;
    m.u8NeedUpgrade = 0;
    memset(m.szUpgradeName, 0, sizeof(m.szUpgradeName));
    memset(m.szMountPath, 0, sizeof(m.szMountPath));
    memset(m.szManualFileName, 0, sizeof(m.szManualFileName));
    memset(m.stItemsImageInfo, 0, sizeof(m.stItemsImageInfo));
    m.s32Fd = -1;
    m.u32ItemNum = 0;
    m.fnUpgradeCtrlCb = fnCallback;
    m.pUser = pUser;
    s_bWake = false;
    s_u8LogoUpgradeFlag = 0;
    // A package refused before may be tried again after a new init.
    s_strRefusedPkg.clear();
    s_u8Init = 1;
    return 0;
}

int qz_upgrade_manager_start(void) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    if (m.u8Status.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already start");
        return 0;
    }
    // Set before the threads are created, because both loops end as soon as they read 0.
    m.u8Status = 1;
    // Makes the first pass look for a stick or a request made before the start, without waiting
    // for an event.
    m.u8NeedUpgrade = 1;
    try {
        m.hMonitor = std::thread(upgrade_monitor);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade manager start failure!");
        m.u8Status = 0;
        return -1;
    }
    try {
        m.hUsbMngProc = std::thread(usb_monitor);
    } catch (const std::system_error&) {
        // u8Status stays 1 and the upgrade thread keeps running, so after this result the caller
        // still has to call qz_upgrade_manager_stop to join it.
        QZ_LOG(kLog, QZ_LOG_ERROR, "_qz_usb_monitor start failure!");
        return -1;
    }
    return 0;
}

// Queues a path and returns at once; 0 means accepted, not installed. A second request made before
// the monitor took the first replaces it.
int qz_upgrade_manager_upgrade(const char* szPath) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    // The search is bounded one past the limit, so a path that is too long gives
    // QZ_UPGRADE_PATH_MAX + 1 and is refused, as are NULL and an empty string with 0.
    size_t n = szPath ? strnlen(szPath, QZ_UPGRADE_PATH_MAX + 1) : 0;
    if (n == 0 || n > QZ_UPGRADE_PATH_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad package path, length %zu", n);
        return -1;
    }
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    {
        // Path, flags and wake change together under the lock, so the monitor cannot see the flag
        // with an old or half-written name.
        std::lock_guard<std::mutex> lk(m.hReqLock);
        memcpy(m.szManualFileName, szPath, n);
        m.szManualFileName[n] = '\0';
        m.u8ManualUpgrade = 1;
        m.u8NeedUpgrade = 1;
        s_bWake = true;
        m.hReqCond.notify_all();
    }
    // Prints the caller's string, since the shared buffer may be changed by another request once
    // the lock is released.
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---------recv app upgrade request!!! ---u8ManualUpgrade:%d, szFileName:%.*s", 1,
           static_cast<int>(n), szPath);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "---------s_stUpgradeMng.u8NeedUpgrade:%d", 1);
    return 0;
}

// Ends both threads and waits for them. A run in progress is not cut short, because install() does
// not look at u8Status, so this can take as long as the run. It must not be called from the
// callback on either thread, as a thread cannot join itself.
int qz_upgrade_manager_stop(void) {
    if (!s_u8Init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not init");
        return -1;
    }
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    if (!m.u8Status.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already stop");
        return 0;
    }
    m.u8Status = 0;
    // Follows the status change, so that a resting monitor wakes, sees 0 and leaves its loop.
    wake_monitor();
    if (m.hMonitor.joinable()) m.hMonitor.join();
    // The USB thread may not exist if its creation failed; joinable() covers that case.
    if (m.hUsbMngProc.joinable()) m.hUsbMngProc.join();
    return 0;
}

// The threads are stopped before the init mark is cleared, so a later init does not reset state
// they still use.
int qz_upgrade_manager_exit(void) {
    if (s_stUpgradeMng.u8Status.load()) qz_upgrade_manager_stop();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- qz_upgrade_manager_exit success");
    s_u8Init = 0;
    return 0;
}

// Tells whether a request is waiting without taking it: 1 with its path, else 0. A short buffer
// receives a cut but terminated path, and a NULL buffer just asks.
int qz_upgrade_manager_request(char* szPath, QZ_U32 u32Len) {
    qz_upgrade_mng_ctrl_t& m = s_stUpgradeMng;
    std::lock_guard<std::mutex> lk(m.hReqLock);
    if (!s_u8Init.load() || !m.u8ManualUpgrade.load()) return 0;
    if (szPath != nullptr && u32Len > 0) snprintf(szPath, u32Len, "%s", m.szManualFileName);
    return 1;
}

int qz_upgrade_get_version(qz_upg_version_info_t* pstVer, QZ_U32 u32Len) {
    if (pstVer == nullptr || u32Len < sizeof(*pstVer)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
        return -1;
    }
    // Loaded afresh: the system manager and the media engine write the file
    // while this program runs.
    int n = sizeof(*pstVer);
    if (qz_param_reload(EM_DEVICE_FILE_PARAM) != 0 || qz_param_get(EM_VERSION_PARAM_INFO, pstVer, &n) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "dev param init failure!!");
        return -1;
    }
    return 0;
}

int qz_upgrade_set_version(const qz_upg_version_info_t* pstVer, QZ_U32 u32Len) {
    if (pstVer == nullptr || u32Len < sizeof(*pstVer)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
        return -1;
    }
    qz_upg_version_info_t cur;
    // The stored group is the base for the write, so members outside the six fields below keep
    // their values.
    if (qz_upgrade_get_version(&cur, sizeof(cur)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get dev param  failure!!");
        return -1;
    }
    struct Field {
        QZ_S8* dst;
        const QZ_S8* src;
    };
    const Field fields[] = {{cur.szDevMode, pstVer->szDevMode},       {cur.szDevVersion, pstVer->szDevVersion},
                            {cur.szAppVersion, pstVer->szAppVersion}, {cur.szMcuVersion, pstVer->szMcuVersion},
                            {cur.szKernelVersion, pstVer->szKernelVersion},
                            {cur.szWifiAppVersion, pstVer->szWifiAppVersion}};
    for (const Field& f : fields) {
        // One length serves the six fields, so they must have the same size as szDevMode. The
        // comparison covers the whole field, including bytes after the terminator.
        if (memcmp(f.dst, f.src, sizeof(cur.szDevMode)) != 0) s_u8LogoUpgradeFlag = 1;
        memcpy(f.dst, f.src, sizeof(cur.szDevMode));
    }
    // Only the version group is replaced, under the file's lock: groups other
    // programs wrote meanwhile survive.
    return qz_param_set(EM_VERSION_PARAM_INFO, &cur, sizeof(cur)) == 0 ? 0 : -1;
}

int qz_upgrade_logo_flag(void) { return s_u8LogoUpgradeFlag.load(); }

// Unlike qz_upgrade_get_version this does not reload the parameter file first.
int qz_upgrade_get_devinfo(qz_param_factory_info_t* pstInfo) {
    if (pstInfo == nullptr) return -1;
    int n = sizeof(*pstInfo);
    if (qz_param_get(EM_FACTORY_DEV_PARAM_INFO, pstInfo, &n) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "dev param init failure!!");
        return -1;
    }
    return 0;
}
