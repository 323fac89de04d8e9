/*
 * Wraps read() and pread() in loops that retry calls a signal interrupted; full_read builds on
 * safe_read, while full_pread handles EINTR itself and tracks its own offset.
 */
#include "upgrade/qz_misc.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

int safe_read(int fd, void* buf, size_t count) {
    // A larger count could give a result that does not fit the int returned.
    if (count > INT_MAX) count = INT_MAX;
    ssize_t n;
    do {
        n = read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int full_read(int fd, void* buf, size_t len) {
    if (len > INT_MAX) len = INT_MAX;
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        int n = safe_read(fd, p + done, len - done);
        // Bytes already read win over the error, so callers must compare the result with len.
        if (n < 0) return done > 0 ? static_cast<int>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

long full_pread(int fd, void* buf, size_t len, off_t pos) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done, pos + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}
