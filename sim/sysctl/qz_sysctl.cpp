// Plays the system manager's part towards one unit's media engine, over
// the system manager's own IPC bridge: sends the control messages given as
// steps and prints every report the engine sends. Steps come from the
// command line, or one a line from standard input after "-".
//
//   input W H FPS INTERLACED STATUS   87        input0             87, all zero
//   status N                          85 (receiver tool)
//   add IP CHNL | del IP              81 / 82
//   rtspadd ID IP | rtspdel ID IP     96 / 97
//   chbegin | chend                   98 / 99
//   switch BITRATE ENCTYPE ENCMODE CHNL LOSTMODE   145
//   raw NUMBER [HEX]                  any message number with a raw payload
//   sleep MS
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "steps/steps.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"
#include "util/vxr/qz_vxr.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int on_usb(QZ_U8 v, void*) {
    printf("report 88 usb=%u\n", v);
    fflush(stdout);
    return 0;
}
int on_loss(QZ_U32 v, void*) {
    printf("report 89 dropped=%u\n", v);
    fflush(stdout);
    return 0;
}
int on_decode(QZ_U32 v, void*) {
    printf("report 144 encoding=%u\n", v);
    fflush(stdout);
    return 0;
}

void addr32(const std::string& ip, QZ_U8 out[QZ_IPC_ADDR_LEN]) {
    memset(out, 0, QZ_IPC_ADDR_LEN);
    memcpy(out, ip.data(), std::min<size_t>(ip.size(), QZ_IPC_ADDR_LEN - 1));
}

std::vector<QZ_U8> from_hex(const std::string& hex) {
    std::vector<QZ_U8> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<QZ_U8>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return v;
}

// One step; -1 when it failed or was not understood.
int run_step(const std::vector<std::string>& a) {
    if (a.empty()) return 0;
    const std::string& c = a[0];
    auto n = [&](size_t i) { return i < a.size() ? strtoll(a[i].c_str(), nullptr, 0) : 0LL; };
    QZ_U8 ip[QZ_IPC_ADDR_LEN];
    if (c == "input" && a.size() == 6) {
        qz_vxr_inputinfo_t in{};
        in.s32Width = n(1);
        in.s32Height = n(2);
        in.s32Framerate = n(3);
        in.s32Interlaced = n(4);
        in.s32Status = n(5);
        return qz_sysmngipc_send_inputinfo(&in);
    }
    if (c == "input0") return qz_sysmngipc_set_inputinfo(0, 0);
#if QZ_BUILD_RX
    if (c == "status" && a.size() == 2) return qz_sysmngipc_set_inputstatus(n(1));
#endif
    if (c == "add" && a.size() == 3) {
        addr32(a[1], ip);
        return qz_sysmngipc_add_udpsession(ip, n(2), QZ_IPC_ADDR_LEN);
    }
    if (c == "del" && a.size() == 2) {
        addr32(a[1], ip);
        return qz_sysmngipc_del_udpsession(ip, QZ_IPC_ADDR_LEN);
    }
    if ((c == "rtspadd" || c == "rtspdel") && a.size() == 3) {
        addr32(a[2], ip);
        QZ_U64 id = strtoull(a[1].c_str(), nullptr, 0);
        return c == "rtspadd" ? qz_sysmngipc_add_rtspsession(id, ip, QZ_IPC_ADDR_LEN)
                              : qz_sysmngipc_del_rtspsession(id, ip, QZ_IPC_ADDR_LEN);
    }
    if (c == "chbegin") return qz_sysmngipc_start_switchchannel();
    if (c == "chend") return qz_sysmngipc_stop_switchchannel();
    if (c == "switch" && a.size() == 6) {
        qz_switch_videoinfo_t s{};
        s.stVideoInfo.u8BitRate = n(1);
        s.stVideoInfo.u8EncType = n(2);
        s.stVideoInfo.u8EncMode = n(3);
        s.stVideoInfo.u8Chnl = n(4);
        s.nLostFrameMode = n(5);
        return qz_sysmngipc_switch_videoinfo(&s, sizeof(s));
    }
    if (c == "raw" && (a.size() == 2 || a.size() == 3)) {
        std::vector<QZ_U8> p = a.size() == 3 ? from_hex(a[2]) : std::vector<QZ_U8>();
        return qz_sysmngipc_send(EM_MODULE_APP, n(1), p.data(), static_cast<int>(p.size()));
    }
    if (c == "sleep" && a.size() == 2) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(n(1));
        while (!g_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 0;
    }
    fprintf(stderr, "unknown step: %s\n", c.c_str());
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (qz_sysroot_check() != 0) return 1;
    // Standard output carries the reports only; errors go to standard error.
    std::string cfg = qz_path("/var/qzsysctl_log.cfg");
    if (FILE* f = fopen(cfg.c_str(), "w")) {
        fputs("log4cplus.rootLogger=ERROR, ERR\n"
              "log4cplus.appender.ERR=log4cplus::ConsoleAppender\n"
              "log4cplus.appender.ERR.logToStdErr=true\n"
              "log4cplus.appender.ERR.layout=log4cplus::PatternLayout\n"
              "log4cplus.appender.ERR.layout.ConversionPattern=%-5p %c - %m%n\n",
              f);
        fclose(f);
    }
    qz_log_init(cfg.c_str());
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    if (qz_sysmngipc_init() != 0) {
        fprintf(stderr, "cannot open the system manager's IPC endpoint\n");
        return 2;
    }
    qz_sysmngipc_actions_t act{on_usb, on_loss, on_decode, nullptr};
    qz_sysmngipc_set_actions(&act);

    // Steps are separated by ","; "-" reads the rest from standard input.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const qz::sim::StepsResult r = qz::sim::run_steps(args, run_step, &g_stop);
    qz_sysmngipc_uninit();
    qz_log_uninit();
    return r.failed ? 1 : 0;
}
