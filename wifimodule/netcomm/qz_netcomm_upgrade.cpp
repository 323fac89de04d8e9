/*
 * Receives a firmware image, checks it and installs it in the background. Start opens an empty
 * image and expects block 1; blocks are appended only in sequence and go into the running
 * checksum; end closes the image and, on a match, hands over to a thread that checks the archive,
 * unpacks it, copies the script out and runs it. g_up carries the state between these calls. The
 * thread works on the image's path and touches only the atomic installing flag of g_up, so it
 * needs no lock.
 */
#include "wifimodule/netcomm/qz_netcomm_upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"
#include "wifimodule/netcomm/qz_netcomm_common.h"
#include "wifimodule/netcomm/qz_upgrade_archive.h"
#include "wifimodule/util/qz_wifi_log.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

#if defined(QZ_BUILD_AP)
// Must start with "/tmp/", five characters: kPkgName skips just that many to get the folder name
// the archive check compares with.
const char* const kPkgDir = "/tmp/wifiAppPkg_M47_AP";
const char* const kRole = "ap";
#else
const char* const kPkgDir = "/tmp/wifiAppPkg_M47_STA";
const char* const kRole = "sta";
#endif
// The folder's name inside "/tmp", where the archive is unpacked.
const char* const kPkgName = kPkgDir + 5;
const char* const kScript = "/mnt/appUpgrade.sh";
const char* const kSuccess = "/tmp/upgrade_success";
const char* const kFail = "/tmp/upgrade_fail";

// kReceiving is the one state in which blocks are accepted; an end or a failure moves to kDone,
// and a new start is needed to receive again.
enum { kIdle = 0, kReceiving = 4, kDone = 5 };

// The upgrade record. Handlers run on the server thread only; the lock
// covers the installation thread's hand-over.
struct Upgrade {
    std::mutex lock;
    int fd = -1;  // the image; -1: none
    QZ_U32 expect = 0;
    QZ_U8 state = kIdle;
    // XOR of all bytes written so far: 0x12 followed by 0x34 gives 0x26.
    QZ_U8 checksum = 0;
    // Atomic because the installation thread clears it without taking the lock.
    std::atomic<bool> installing{false};
    std::thread install;
};

Upgrade g_up;

std::string image_path() { return qz_path(QZ_UPGRADE_IMAGE); }

int reply(const char* who, int client, QZ_U8 cmd, QZ_U32 seq, int failed) {
    qz_vxr_upgrade_reply_t r;
    memset(&r, 0, sizeof(r));
    r.seq = seq;
    // In suc, 0 stands for success and 1 for failure.
    r.suc = failed ? 1 : 0;
    QZ_U8 out[sizeof(r)];
    qz_vxr_upgrade_reply_pack(&r, out, sizeof(out));
    return qz_netcomm_reply(who, client, cmd, out, sizeof(out));
}

void close_image() {
    if (g_up.fd >= 0) close(g_up.fd);
    g_up.fd = -1;
}

// lstat does not follow links, so a symlink under the script's name is no regular file and is
// refused; is_dir works the same way.
bool is_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs the package's script: -1 when it failed, 1 when it exited 0 and the
// verifier left its success marker, 0 without the marker.
int run_script(const std::string& image) {
    const char* argv[] = {kScript, image.c_str(), nullptr};
    if (CheckSystemArgv(argv, 0) != 0) return -1;
    return access(qz_path(kSuccess).c_str(), F_OK) == 0 ? 1 : 0;
}

// Nothing of an earlier run may stand in for this one: an old package
// folder, script or verdict marker.
void clear_leftovers(const std::string& pkg) {
    std::error_code ec;
    std::filesystem::remove_all(pkg, ec);
    for (const char* p : {kScript, kSuccess, kFail}) unlink(qz_path(p).c_str());
}

bool install() {
    const std::string image = image_path();
    const std::string pkg = qz_path(qz_upgrade_pkg_dir());
    clear_leftovers(pkg);
    std::string why;
    // Comes before tar, which would already have written the entries by the time a later check
    // could refuse them.
    if (qz_upgrade_archive_check(QZ_UPGRADE_IMAGE, kPkgName, &why) != 0) {
        QZ_WLOG("package refused: %s\n", why.c_str());
        return false;
    }
    const std::string tmp = qz_path("/tmp");
    const char* tar[] = {"tar", "-zxf", image.c_str(), "-C", tmp.c_str(), nullptr};
    if (CheckSystemArgv(tar, 0) != 0) {
        QZ_WLOG("unpacking the package failed\n");
        return false;
    }
    if (!is_dir(pkg)) {
        QZ_WLOG("no dir(%s), upgrade %s fail\n", qz_upgrade_pkg_dir(), kRole);
        return false;
    }
    const std::string script = pkg + "/mnt/appUpgrade.sh";
    if (!is_file(script)) {
        QZ_WLOG("no mnt/appUpgrade.sh in the package, upgrade %s fail\n", kRole);
        return false;
    }
    const std::string dest = qz_path(kScript);
    const char* cp[] = {"cp", script.c_str(), dest.c_str(), nullptr};
    if (CheckSystemArgv(cp, 0) != 0) return false;
    // A script that exited cleanly without a verdict gets one more run.
    int rc = run_script(image);
    if (rc == 0) rc = run_script(image);
    return rc == 1;
}

// Must not take g_up.lock: qz_upgrade_end and qz_upgrade_exit join this thread while holding it,
// and both sides would wait for ever.
void install_thread(int client) {
    bool ok = install();
    QZ_WLOG("upgrade %s %s\n", kRole, ok ? "success" : "fail");
    // The image goes while installing is still set; deleted later, it could be the one a new start
    // has just created.
    unlink(image_path().c_str());
    // Done before the reply: the client may start the next upgrade at once.
    g_up.installing = false;
    reply("qz_vxrUpgradeEnd_proc", client, VXR_WIFI_UPGRADE_END, 0, ok ? 0 : 1);
}

}  // namespace

const char* qz_upgrade_pkg_dir(void) { return kPkgDir; }

int qz_upgrade_start(int nClient) {
    std::lock_guard<std::mutex> g(g_up.lock);
    if (g_up.installing) {
        QZ_WLOG("an installation is running, upgrade start refused\n");
        return reply("qz_vxrStaUpgradeStart_proc", nClient, VXR_WIFI_UPGRADE_START, 0, 1);
    }
    close_image();
    g_up.expect = 1;
    g_up.state = kIdle;
    g_up.checksum = 0;
    const std::string image = image_path();
    unlink(image.c_str());
    // O_NOFOLLOW makes the open fail if a link has taken the name since the unlink; O_CLOEXEC
    // keeps the descriptor out of programs executed meanwhile.
    g_up.fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0700);
    int failed = 0;
    if (g_up.fd >= 0) {
        QZ_WLOG("open file success\n");
        g_up.state = kReceiving;
    } else {
        QZ_WLOG("open file fail\n");
        g_up.state = kDone;
        failed = 1;
        unlink(image.c_str());
    }
    return reply("qz_vxrStaUpgradeStart_proc", nClient, VXR_WIFI_UPGRADE_START, 0, failed);
}

int qz_upgrade_block(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_upgrade_firmware_t blk;
    if (pstFrame == nullptr ||
        qz_vxr_upgrade_firmware_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &blk) != 0)
        return -1;
    std::lock_guard<std::mutex> g(g_up.lock);
    int failed = 1;
    // A repeated or skipped block changes nothing: with 5 expected, a 4 or 6 is answered with the
    // fail flag and 5, and the transfer can go on from there.
    if (blk.seq == g_up.expect && blk.len <= QZ_VXR_UPGRADE_BLOCK && g_up.fd >= 0 && g_up.state == kReceiving) {
        ssize_t n;
        do {
            n = write(g_up.fd, blk.data, blk.len);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(blk.len)) {
            for (QZ_U32 i = 0; i < blk.len; i++) g_up.checksum ^= blk.data[i];
            g_up.expect++;
            failed = 0;
        } else {
            // An image with a hole must never be installed.
            QZ_WLOG("write of block %u failed, errno = %d: upgrade failed\n", blk.seq, errno);
            close_image();
            g_up.state = kDone;
            unlink(image_path().c_str());
        }
    }
    return reply("qz_vxrStaUpgradeFirmware_proc", nClient, VXR_WIFI_UPGRADE_FIRMWARE, g_up.expect, failed);
}

int qz_upgrade_end(int nClient, const qz_netcomm_frame_t* pstFrame) {
    qz_vxr_upgrade_endinfo_t end;
    if (pstFrame == nullptr || qz_vxr_upgrade_endinfo_unpack(pstFrame->pu8Data, pstFrame->stHdr.u32Len, &end) != 0)
        return -1;
    std::lock_guard<std::mutex> g(g_up.lock);
    if (g_up.installing) {
        QZ_WLOG("an installation is running, upgrade end refused\n");
        return reply("qz_vxrUpgradeEnd_proc", nClient, VXR_WIFI_UPGRADE_END, 0, 1);
    }
    // False without a start and after a failed write, which closed the image and set kDone.
    const bool whole = g_up.state == kReceiving && g_up.fd >= 0;
    close_image();
    g_up.state = kDone;
    QZ_WLOG("upgrade_checkSum\xef\xbc\x9a%02x  recv_info_checkSum:%02x\n", g_up.checksum, end.checkSum);
    if (whole && end.checkSum == g_up.checksum) {
        // A finished thread stays joinable until it is joined, and assigning over a joinable
        // std::thread terminates the program.
        if (g_up.install.joinable()) g_up.install.join();  // the last one, done
        // Set before the thread exists: set afterwards, it could overwrite the false of a quick
        // thread and block later upgrades.
        g_up.installing = true;
        g_up.install = std::thread(install_thread, nClient);
        return 0;
    }
    if (!whole) QZ_WLOG("no image received, nothing to install\n");
    unlink(image_path().c_str());
    return reply("qz_vxrUpgradeEnd_proc", nClient, VXR_WIFI_UPGRADE_END, 0, 1);
}

int qz_upgrade_exit(void) {
    std::lock_guard<std::mutex> g(g_up.lock);
    // Needed even when the installation has finished, since destroying g_up with a joinable thread
    // would terminate the program.
    if (g_up.install.joinable()) g_up.install.join();
    close_image();
    g_up.state = kIdle;
    return 0;
}
