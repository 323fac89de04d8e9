#include "param/boot_env.h"

#include <cstring>
#include <string>

#include "util/log/qz_log.h"
#include "util/misc/qz_cmd.h"

namespace {

const char* const kLog = "sys.param";
const char* const kPrintEnv = "/bin/fw_printenv";
const char* const kSetEnv = "/bin/fw_setenv";
// The tool prints the whole environment; a boot environment is a few KiB.
const size_t kEnvOutMax = 64 * 1024;

bool has_control(const char* s) {
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

bool name_ok(const char* szName) {
    if (szName == nullptr || *szName == '\0' || has_control(szName)) return false;
    return strchr(szName, '=') == nullptr && strchr(szName, ' ') == nullptr;
}

}  // namespace

int qz_env_param_get(const char* szName, char* szVal, QZ_U32 u32ValLen) {
    if (!name_ok(szName) || szVal == nullptr || u32ValLen == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    const char* argv[] = {kPrintEnv, nullptr};
    std::string out;
    if (qz_run_argv_output(argv, &out, kEnvOutMax) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s failure!!!", kPrintEnv);
        return -1;
    }
    // Only "name=" at the start of a line names the variable: the same text
    // inside another name or a value must not match.
    std::string key = std::string(szName) + "=";
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        if (out.compare(pos, key.size(), key) == 0 && pos + key.size() <= eol) {
            size_t start = pos + key.size();
            size_t end = out.find_first_of(std::string("\r\n \0", 4), start);
            if (end == std::string::npos) end = out.size();
            size_t n = end - start;
            if (n >= u32ValLen) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "value of %s is %zu bytes, buffer %u", szName, n, u32ValLen);
                return -1;
            }
            memcpy(szVal, out.data() + start, n);
            szVal[n] = '\0';
            QZ_LOG(kLog, QZ_LOG_DEBUG, "szval[%s]", szVal);
            return 0;
        }
        pos = eol + 1;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "no %s", szName);
    return -1;
}

int qz_env_param_set(const char* szName, const char* szVal) {
    if (!name_ok(szName) || szVal == nullptr || has_control(szVal)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // The same limit as the tool's command line has always had; a value
    // that does not fit is refused rather than stored cut.
    size_t len = strlen(kSetEnv) + 1 + strlen(szName) + 1 + strlen(szVal);
    if (len >= QZ_ENV_CMD_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "value of %s too long (%zu bytes)", szName, len);
        return -1;
    }
    // An empty value removes the variable, as the tool does when given none.
    const char* argv[] = {kSetEnv, szName, *szVal ? szVal : nullptr, nullptr};
    int rc = qz_run_argv(argv);
    if (rc != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s %s failure, status %d", kSetEnv, szName, rc);
        return -1;
    }
    return 0;
}
