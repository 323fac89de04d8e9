/*
 * Holds two short texts read from files in one locked record, and decides when a platform fault is
 * reported to a client. The texts are read once into a local record, swapped in under the lock and
 * handed out as cut copies, so callers get no pointer into it. The fault report is separate and
 * hangs on one atomic flag. Callers asking before qz_version_manager has run, or after
 * qz_version_exit, get empty texts.
 */
#include "wifimodule/main/qz_version.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "util/misc/qz_path.h"
#include "wifimodule/netcomm/qz_netcomm.h"
#include "wifimodule/util/qz_wifi_log.h"

namespace {

struct Version {
    char version[QZ_VERSION_TEXT_LEN];
    char project[QZ_VERSION_TEXT_LEN];
};

std::mutex g_lock;
Version g_ver;  // guarded by g_lock

// 0 armed, 1 stopped (acknowledged, or no fault at the first keep-alive).
std::atomic<int> g_error_flag{0};

// Leaves out untouched if the file cannot be opened, so the caller has to clear it beforehand.
void read_file(const char* specified, char out[QZ_VERSION_TEXT_LEN]) {
    std::string path = qz_path(specified);
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        QZ_WLOG("open filename:%s error!!!\n", specified);
        return;
    }
    char buf[128] = "";
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Ending the string at the first line break keeps one line: "V1.2\r\nabc" becomes "V1.2".
    for (size_t i = 0; i < n; i++) {
        if (buf[i] == '\n' || buf[i] == '\r') buf[i] = '\0';
    }
    snprintf(out, QZ_VERSION_TEXT_LEN, "%.15s", buf);
    QZ_WLOG("readbuf:%s, content:%s\n", buf, out);
}

// Cuts to the caller's size: with nSize 4, "1234567" arrives as "123".
int copy_text(const char* text, char* pBuf, int nSize) {
    if (pBuf == nullptr || nSize <= 0) return -1;
    if (nSize > QZ_VERSION_TEXT_LEN) {
        QZ_WLOG("intput len too long, adjust len=%d\n", QZ_VERSION_TEXT_LEN);
        nSize = QZ_VERSION_TEXT_LEN;
    }
    std::lock_guard<std::mutex> g(g_lock);
    snprintf(pBuf, static_cast<size_t>(nSize), "%s", text);
    return 0;
}

}  // namespace

int qz_version_manager(void) {
    Version v;
    memset(&v, 0, sizeof(v));
    read_file("/etc/qz_info/project", v.project);
    read_file("/etc/qz_info/version", v.version);
    // The files are read before the lock is taken, so readers do not wait for the disk.
    std::lock_guard<std::mutex> g(g_lock);
    g_ver = v;
    return 0;
}

int qz_version_get_device_project(char* pBuf, int nSize) { return copy_text(g_ver.project, pBuf, nSize); }

int qz_version_get_device_version(char* pBuf, int nSize) { return copy_text(g_ver.version, pBuf, nSize); }

int qz_version_exit(void) {
    std::lock_guard<std::mutex> g(g_lock);
    memset(&g_ver, 0, sizeof(g_ver));
    return 0;
}

void qz_set_send_system_error_flag(int nValue) { g_error_flag = nValue; }

int qz_check_system_error(int nClient) {
    if (g_error_flag != 0) return 0;
    if (access(qz_path("/tmp/sys_error").c_str(), F_OK) != 0) {
        g_error_flag = 1;
        return 0;
    }
    // The flag stays 0 after a report, so the next keep-alive reports again until
    // qz_set_send_system_error_flag stores a non-zero value.
    return qz_send_system_error(nClient);
}

void qz_system_error_reset(void) { g_error_flag = 0; }
