/*
 * Runs one thread that reads device events and calls the stored restart function when usb0's
 * removal arrives. The run flag ties the parts together: start sets it, the thread tests it
 * between reads and between restart attempts, and stop clears it and joins. Restarts run on the
 * watcher thread itself, so no event is read until they are done.
 */
#include "sysmanager/usb0_watch/usb0_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "sysmanager/usb0_watch/qz_uevent.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "sys.usb0";

std::atomic<QZ_U8> s_u8DetectStatus{0};
std::thread s_hUsbDetect;
std::atomic<qz_usb0_restart_fn> s_pfnRestart{nullptr};
std::mutex s_wakeLock;
std::condition_variable s_wake;

// Restarts until the network part is up again, a retry every 2 s, as long
// as the watcher runs.
void restart_network() {
    qz_usb0_restart_fn restart = s_pfnRestart.load();
    if (restart == nullptr) return;
    while (restart() != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "network restart failure, again in %d ms", QZ_USB0_RETRY_MS);
        // The lock is not held while the restart runs, so stop can clear the flag meanwhile; the
        // predicate is tested before sleeping and sees that at once.
        std::unique_lock<std::mutex> g(s_wakeLock);
        if (s_wake.wait_for(g, std::chrono::milliseconds(QZ_USB0_RETRY_MS),
                            [] { return s_u8DetectStatus.load() != 1; }))
            return;
    }
}

}  // namespace

bool qz_usb0_is_removal(const char* ps8Event, size_t u32Len) {
    if (ps8Event == nullptr) return false;
    // Comparing the terminator too makes the match exact: a path ending in "usb01" is not taken
    // for "usb0".
    const size_t want = sizeof(QZ_USB0_REMOVE_EVENT);  // with its terminator
    return u32Len >= want && memcmp(ps8Event, QZ_USB0_REMOVE_EVENT, want) == 0;
}

void* qz_detect_usb0(void* arg) {
    (void)arg;
    // A failed open needs no test here: the first read answers -1 for the descriptor and ends the
    // loop.
    int fd = qz_uevent_open();
    printf("------------ detect_usb enter!!!\n");
    fflush(stdout);
    char buf[QZ_UEVENT_BUF];
    while (s_u8DetectStatus.load() == 1) {
        int n = qz_uevent_read(fd, buf, sizeof(buf), 1000);
        if (n < 0) break;
        if (n == 0) continue;
        QZ_LOG(kLog, QZ_LOG_DEBUG, "--[%s]\n", buf);
        // The read's length leaves out the terminator it added, which the comparison needs, hence
        // the 1.
        if (qz_usb0_is_removal(buf, static_cast<size_t>(n) + 1)) restart_network();
    }
    qz_uevent_close(fd);
    printf("------------ detect_usb exit!!!\n");
    fflush(stdout);
    return nullptr;
}

int qz_usb0_watch_start(qz_usb0_restart_fn pfnRestart) {
    if (s_u8DetectStatus.load() == 1) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already started!");
        return 0;
    }
    s_pfnRestart.store(pfnRestart);
    // Set before the thread exists; otherwise its loop could find 0 and end at once.
    s_u8DetectStatus.store(1);
    try {
        s_hUsbDetect = std::thread(qz_detect_usb0, nullptr);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create usb0 watcher failure!");
        s_u8DetectStatus.store(0);
        return -1;
    }
    return 0;
}

int qz_usb0_watch_stop(void) {
    {
        // Without the lock the flag could change between the waiter's test and its sleep, and the
        // wake-up would be lost for up to 2 s.
        std::lock_guard<std::mutex> g(s_wakeLock);
        s_u8DetectStatus.store(0);
    }
    s_wake.notify_all();
    if (s_hUsbDetect.joinable()) s_hUsbDetect.join();
    return 0;
}
