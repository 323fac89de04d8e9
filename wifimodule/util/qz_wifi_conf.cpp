/*
 * Checks and joins all lines in memory before the single file write, so a refused line leaves the
 * path untouched.
 */
#include "wifimodule/util/qz_wifi_conf.h"

#include <cerrno>
#include <cstring>

#include "util/misc/qz_file.h"
#include "wifimodule/util/qz_wifi_log.h"

namespace {

bool line_ok(const std::string& l) {
    // Read as unsigned so that UTF-8 bytes, 0x80 and up, pass; a negative signed char would count
    // as below 0x20.
    for (unsigned char c : l) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

int qz_wifi_write_conf(const char* szPath, const std::vector<std::string>& lines) {
    if (szPath == nullptr) return -1;
    std::string text;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!line_ok(lines[i])) {
            QZ_WLOG("%s: line %zu holds a control character, not written\n", szPath, i + 1);
            return -1;
        }
        text += lines[i];
        text += '\n';
    }
    if (qz_file_write_atomic(szPath, text.data(), text.size(), 0600) != 0) {
        QZ_WLOG("%s: write failed, errno = %d\n", szPath, errno);
        return -1;
    }
    return 0;
}
