// qz_lab_sysmng_tx|rx: the lab's stand-in for a unit's system manager, for
// builds that do not have the unit's own. The upgrade service starts and
// supervises it at the system manager's path. It plays only the system
// manager's part towards the media engine, as for a paired link: the input
// description of the unit root's var/hdmi_input and, on the transmitter,
// the receivers listed in var/lab_receivers (one address a line). A media
// engine that (re)starts binds its endpoint anew; the stand-in then sends
// its messages once a second for 30 s, as the engine takes them only once
// its codec runs (repeats are harmless: the engine ignores an unchanged
// input and refuses a known receiver with a log line).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sysmanager/ipc/sysmng_ipc.h"
#include "util/ipc/qz_ipc.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"
#include "util/misc/qz_signal.h"

namespace {

std::atomic<QZ_U8> g_stop{0};

std::string read_text(const char* path) {
    std::ifstream in(qz_path(path));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int value_of(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return atoi(line.c_str() + key.size() + 1);
    return 0;
}

void send_all() {
    const std::string hdmi = read_text("/var/hdmi_input");
    qz_vxr_inputinfo_t in{};
    in.s32Width = value_of(hdmi, "width");
    in.s32Height = value_of(hdmi, "height");
    in.s32Framerate = value_of(hdmi, "fps");
    in.s32Interlaced = value_of(hdmi, "interlace");
    in.s32Status = value_of(hdmi, "present");
    if (in.s32Width > 0 && in.s32Height > 0) qz_sysmngipc_send_inputinfo(&in);
#if QZ_BUILD_TX
    std::istringstream rx(read_text("/var/lab_receivers"));
    std::string addr;
    while (rx >> addr) {
        QZ_U8 ip[QZ_IPC_ADDR_LEN] = {};
        memcpy(ip, addr.data(), std::min<size_t>(addr.size(), QZ_IPC_ADDR_LEN - 1));
        qz_sysmngipc_add_udpsession(ip, 1, QZ_IPC_ADDR_LEN);
    }
#endif
}

}  // namespace

int main() {
    qz_log_init("/tmp/cfgfs/log/cfg/qzsys.cfg");
    qz_signal_exit_init(&g_stop);
    if (qz_sysmngipc_init() != 0) {
        fprintf(stderr, "cannot open the system manager's IPC endpoint\n");
        return 2;
    }
    const std::string endpoint = qz_path(QZ_IPC_APP_PATH);
    ino_t seen = 0;
    int rounds = 0;
    while (!g_stop) {
        struct stat st;
        if (stat(endpoint.c_str(), &st) == 0 && st.st_ino != seen) {
            seen = st.st_ino;
            // A slow start (a loaded machine) must not leave the link down:
            // the engine's codec may take seconds to run.
            rounds = 30;
        }
        if (rounds > 0) {
            send_all();
            rounds--;
        }
        for (int i = 0; i < 20 && !g_stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    qz_sysmngipc_uninit();
    qz_log_uninit();
    return 0;
}
