/*
 * Places absolute paths under a root that is loaded on first use and kept, with its verdict, in
 * globals behind one lock. A refused root turns every absolute path into "", and relative paths
 * pass through untouched. The lock is not recursive: the public functions take it, while load_root
 * and load_once expect it to be held, so code under the lock must not call qz_path or qz_sysroot.
 */
#include "util/misc/qz_path.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/log/qz_log.h"

namespace {

std::mutex g_lock;
std::string g_root;
bool g_refused = false;
bool g_told = false;
bool g_loaded = false;

// "/a//b/./c/../" -> "/a/b"; a relative path is taken from the working
// folder first.
std::string normalise(std::string_view in) {
    std::string path(in);
    if (path.empty() || path.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
        path = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            // With nothing left to drop, ".." stays at the top: "/../a" gives "/a". This works on
            // the text alone and follows no links.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

bool system_folder(const std::string& p) {
    static const char* const kFolders[] = {"/",    "/tmp",  "/dev", "/opt", "/etc", "/mnt",
                                           "/proc", "/sys", "/var", "/bin", "/usr", "/run"};
    for (const char* f : kFolders) {
        if (p == f) return true;
    }
    return false;
}

void load_root() {
#ifdef QZ_HOST_BUILD
    const char* env = getenv("QZ_SYSROOT");
    std::string given = (env && *env) ? env : QZ_DEFAULT_SYSROOT;
    g_root = normalise(given);
    g_refused = qz_sysroot_refused(given);
    // A newly loaded root gets its own refusal message.
    g_told = false;
    if (!(env && *env)) QZ_LOG("util.misc", QZ_LOG_WARN, "QZ_SYSROOT unset, using %s", g_root.c_str());
#else
    g_root.clear();
    g_refused = false;
#endif
    g_loaded = true;
}

void load_once() {
    if (!g_loaded) load_root();
}

}  // namespace

bool qz_sysroot_refused(std::string_view root) {
    std::string p = normalise(root);
    // Empty means the working folder could not be read, so a relative root has no known place and
    // is refused.
    if (p.empty() || system_folder(p)) return true;
    // A link to one of them is the same folder.
    char real[PATH_MAX];
    // realpath fails for a folder that does not exist yet; such a root is judged by its text alone
    // and accepted.
    return realpath(p.c_str(), real) != nullptr && system_folder(real);
}

// The reference is to the shared string, so a later reload changes what it shows; copy it to keep
// the old root.
const std::string& qz_sysroot(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    load_once();
    return g_root;
}

void qz_sysroot_reload(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    load_root();
}

int qz_sysroot_check(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    load_once();
    if (!g_refused) return 0;
    if (!g_told) {
        // Logging may not be set up yet: the message goes to standard error too.
        fprintf(stderr,
                "QZ_SYSROOT=%s is the machine's own root or one of its system folders; refused. "
                "Name a folder of its own (for example one made by qz_mkroot).\n",
                g_root.c_str());
        QZ_LOG("util.misc", QZ_LOG_ERROR, "QZ_SYSROOT=%s refused: a system folder", g_root.c_str());
        g_told = true;
    }
    return -1;
}

std::string qz_path(std::string_view specified) {
    if (specified.empty() || specified.front() != '/') return std::string(specified);
    if (qz_sysroot_check() != 0) return std::string();
    // Taken only after the check has released the lock, as both calls lock it.
    const std::string& root = qz_sysroot();
    if (root.empty()) return std::string(specified);
    // Already resolved: the root itself followed by '/'.
    if (specified.size() > root.size() && specified.substr(0, root.size()) == root && specified[root.size()] == '/')
        return std::string(specified);
    // With root "/w/r", "/etc/x" becomes "/w/r/etc/x", and resolving that again leaves it
    // unchanged. "/w/rx/y" still gets the prefix, because the character after the root is not '/'.
    std::string out;
    out.reserve(root.size() + specified.size());
    out.append(root).append(specified);
    return out;
}

int qz_path_buf(const char* specified, char* out, size_t outLen) {
    if (specified == nullptr || out == nullptr || outLen == 0) return -1;
    std::string p = qz_path(specified);
    // An empty result is a refusal only for an absolute path; an empty input is copied as an empty
    // string.
    if (p.empty() && *specified == '/') return -1;
    // The NUL needs a byte too: a path of 10 characters needs outLen 11.
    if (p.size() >= outLen) {
        QZ_LOG("util.misc", QZ_LOG_ERROR, "path too long: %s", p.c_str());
        return -1;
    }
    memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}
