/*
 * Replaces a file's whole content by filling a temporary file beside it and renaming that over the
 * old one. Data is synced before the rename, so the new name never points at unwritten content,
 * and the folder is synced last.
 */
#include "util/misc/qz_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/misc/qz_path.h"

namespace {

bool write_all(int fd, const char* p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so the caller is given one.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The rename is only durable once the folder's entry is on disk.
void sync_dir_of(const std::string& path) {
    // "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

int qz_file_write_atomic(const char* szPath, const void* pData, size_t len, mode_t mode) {
    if (szPath == nullptr || *szPath == '\0' || (pData == nullptr && len != 0)) {
        errno = EINVAL;
        return -1;
    }
    std::string path = qz_path(szPath);
    std::string tmp = path + ".tmp";
    // A leftover temporary file (a link, another mode) is never written through.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return -1;
    // open applies the umask (0666 becomes 0644 under 022); fchmod sets the exact mode.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, static_cast<const char*>(pData), len) && fsync(fd) == 0;
    // Kept because close and unlink may overwrite errno.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    sync_dir_of(path);
    return 0;
}
