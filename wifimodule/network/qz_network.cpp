#include "wifimodule/network/qz_network.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/misc/qz_cmd.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

// The name is pasted into a shell line: a fixed program name only.
bool safe_name(const char* s) {
    if (s == nullptr || *s == '\0' || strlen(s) > 64) return false;
    for (; *s; ++s) {
        char c = *s;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == '/';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int CheckPidState(const char* szName) {
    if (!safe_name(szName)) return -1;
    std::string out;
    std::string cmd = std::string("ps | grep ") + szName + " | grep -v grep | wc -l";
    qz_system_cmd_output(cmd.c_str(), &out, 63);
    int count = atoi(out.c_str());
    if (count != 0) {
        const char* base = strrchr(szName, '/');
        std::string kill = std::string("killall -kill ") + (base ? base + 1 : szName);
        CheckSystemFunc(kill.c_str());
    }
    return count;
}

int CheckWireLessConnectState(void) {
    std::string out;
    qz_system_cmd_output("wpa_cli -i ath0 status | grep \"wpa_state=COMPLETED\"", &out, 63);
    return out.rfind("wpa_state=COMPLETED", 0) == 0 ? 0 : -1;
}
