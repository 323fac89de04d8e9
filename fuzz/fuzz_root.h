// The root folder of a fuzz target: a fresh QZ_SYSROOT named
// qzfuzz-<tag>-XXXXXX in the temporary folder (TMPDIR, else /tmp), removed
// when the process exits normally (libFuzzer ends its -runs and
// -max_total_time runs with exit()).
//
// A run that is killed, crashes or is interrupted (libFuzzer leaves through
// _Exit then) cannot remove its root, so every root holds a lock file that
// its process keeps locked while it lives, and each fuzz target, before it
// makes its own root, removes the roots whose lock is free: leftovers last
// until the next fuzz run, whichever target it is.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "util/misc/qz_path.h"

namespace qz_fuzz {

inline constexpr const char* kRootPrefix = "qzfuzz-";
inline constexpr const char* kRootLock = ".qzfuzz-lock";
// A root without its lock file is either being made this instant or was
// cut short right after mkdtemp (or made before roots had locks): removed
// once it is clearly older than any fuzz run.
inline constexpr time_t kLocklessAgeS = 3600;

// Constructed before main, so destroyed only after the removal at exit,
// which is registered later.
inline std::string g_root;
inline int g_rootLock = -1;

inline std::string tmp_dir() {
    const char* t = getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// True when no living process owns root.
inline bool root_abandoned(const std::string& root) {
    const std::string lock = root + "/" + kRootLock;
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0) return errno == ENOENT && lstat(root.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > kLocklessAgeS;
    // Free, and still the root's own lock file: not one its owner removed
    // with the root while exiting.
    struct stat held;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && stat(lock.c_str(), &st) == 0 &&
                      st.st_ino == held.st_ino && st.st_dev == held.st_dev;
    close(fd);
    return free;
}

inline void remove_abandoned_roots(const std::string& tmp) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> roots;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        // symlink_status: a link is never followed into something else.
        const bool dir = it->symlink_status(ec).type() == fs::file_type::directory;
        if (dir && it->path().filename().string().starts_with(kRootPrefix)) roots.push_back(it->path());
    }
    for (const auto& r : roots)
        if (root_abandoned(r)) fs::remove_all(r, ec);
}

// Makes the root with the given folders inside, points QZ_SYSROOT at it
// and removes it at exit. Called once, first in the target's set-up: what
// the set-up starts later (threads, endpoints) is stopped by its own exit
// handlers before this one runs (they run in reverse order). Aborts when
// the root cannot be made.
inline const std::string& make_root(const char* tag, std::initializer_list<const char*> folders = {}) {
    const std::string tmp = tmp_dir();
    remove_abandoned_roots(tmp);
    std::string tmpl = tmp + "/" + kRootPrefix + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    g_root = tmpl;
    g_rootLock = open((g_root + "/" + kRootLock).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (g_rootLock < 0 || flock(g_rootLock, LOCK_EX) != 0) abort();
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
        // Held until the root is gone: a sweep never races the removal.
        close(g_rootLock);
    });
    for (const char* f : folders) std::filesystem::create_directories(g_root + "/" + f);
    setenv("QZ_SYSROOT", g_root.c_str(), 1);
    qz_sysroot_reload();
    return g_root;
}

}  // namespace qz_fuzz
