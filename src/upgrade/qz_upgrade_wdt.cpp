/*
 * Opens the watchdog device and passes time-out and keep-alive requests through the descriptor the
 * caller holds. The target build issues them as ioctls; a host build appends each as a text line
 * to a regular file.
 */
#include "upgrade/qz_upgrade_wdt.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/misc/qz_path.h"
#include "util/misc/qz_time.h"

namespace {

#ifdef QZ_HOST_BUILD
bool is_standin(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Seeks to the end first, so earlier lines survive a reopen; a short write counts as failure.
int record(int fd, const char* line, int len) {
    if (lseek(fd, 0, SEEK_END) < 0) return -1;
    return write(fd, line, len) == len ? 0 : -1;
}
#endif

}  // namespace

int qz_upgrade_wdt_open(const char* szDev) {
    if (szDev == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string path = qz_path(szDev);
    int fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
#ifdef QZ_HOST_BUILD
    // Opening a real watchdog arms it: the host only takes the stand-in.
    if (fd >= 0 && !is_standin(fd)) {
        close(fd);
        // Set after close, which may itself change errno.
        errno = ENODEV;
        return -1;
    }
#endif
    return fd;
}

int qz_upgrade_wdt_set_timeout(int fd, int nSeconds) {
    if (fd < 0) return -1;
#ifdef QZ_HOST_BUILD
    char line[32];
    int n = snprintf(line, sizeof(line), "timeout %d\n", nSeconds);
    return record(fd, line, n);
#else
    // The driver may write the time-out it really applied into nSeconds; that value is dropped
    // with this local copy.
    return ioctl(fd, WDIOC_SETTIMEOUT, &nSeconds) == 0 ? 0 : -1;
#endif
}

int qz_upgrade_wdt_keepalive(int fd) {
    if (fd < 0) return -1;
#ifdef QZ_HOST_BUILD
    // The longest line fits: 10 characters of text, 20 digits, newline and terminator make 32.
    char line[48];
    int n = snprintf(line, sizeof(line), "keepalive %llu\n", static_cast<unsigned long long>(qz_gettimeofsystem()));
    return record(fd, line, n);
#else
    int dummy = 0;
    return ioctl(fd, WDIOC_KEEPALIVE, &dummy) == 0 ? 0 : -1;
#endif
}
