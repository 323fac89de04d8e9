#include "util/misc/qz_path.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/log/qz_log.h"

namespace {

std::mutex g_lock;
std::string g_root;
bool g_loaded = false;

std::string load_root() {
#ifdef QZ_HOST_BUILD
    const char* env = getenv("QZ_SYSROOT");
    std::string root = (env && *env) ? env : QZ_DEFAULT_SYSROOT;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!(env && *env)) QZ_LOG("util.misc", QZ_LOG_WARN, "QZ_SYSROOT unset, using %s", root.c_str());
    return root;
#else
    return std::string();
#endif
}

}  // namespace

const std::string& qz_sysroot(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_loaded) {
        g_root = load_root();
        g_loaded = true;
    }
    return g_root;
}

void qz_sysroot_reload(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_root = load_root();
    g_loaded = true;
}

std::string qz_path(std::string_view specified) {
    const std::string& root = qz_sysroot();
    if (root.empty() || specified.empty() || specified.front() != '/') return std::string(specified);
    if (specified.substr(0, root.size()) == root &&
        (specified.size() == root.size() || specified[root.size()] == '/'))
        return std::string(specified);
    std::string out;
    out.reserve(root.size() + specified.size());
    out.append(root).append(specified);
    return out;
}

int qz_path_buf(const char* specified, char* out, size_t outLen) {
    if (specified == nullptr || out == nullptr || outLen == 0) return -1;
    std::string p = qz_path(specified);
    if (p.size() >= outLen) {
        QZ_LOG("util.misc", QZ_LOG_ERROR, "path too long: %s", p.c_str());
        return -1;
    }
    memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}
