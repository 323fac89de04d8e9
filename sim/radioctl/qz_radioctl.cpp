// Plays a unit's SoC towards its radio module: connects to the command
// server, runs the steps given and prints one decoded line per frame the
// module sends. Steps are separated by "," on the command line; "-" reads
// the rest one a line from standard input (each answered "ok" or "failed").
// A frame is printed when an "expect" takes it; the others during a "sleep"
// and at the end.
//
//   qz_radioctl [-r tx|rx] [-H HOST] [-p PORT] STEP [, STEP ...]
//
//   keepalive | scanap | scanchannel | wps | version | getssid | reboot |
//   rcscan | upgrade_start                    the request, no payload (keep-
//                                             alive: this SoC's 193 bytes)
//   channel N | power N                       0 / 8, 37 bytes
//   connect SECTYPE SSID PASS                 3, 42 bytes
//   ssid SSID PASS | passwd PASS              11 (97 bytes) / 21 (65 bytes)
//   ip ADDR                                   12, 49 bytes
//   chlist COUNTRY CH[,CH...]                 13, 137 bytes
//   mac MAC1 [MAC2]                           22, receivers linked
//   errack                                    19 with one 0 byte
//   upgrade FILE [SECONDS]                    5, the blocks, 7 (waits for 7)
//   raw CMD [HEX]                             any command, payload as hex
//   bytes HEX                                 bytes as they are (no framing)
//   split N CMD [HEX]                         one frame written N bytes at a time
//   expect CMD|NAME [MS]                      waits for a frame (default 5000 ms)
//   probe [HOST]                              UDP probe (20) to HOST:11111
//   sleep MS
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "radioctl/radio_client.h"
#include "steps/steps.h"

namespace {

using qz::radio::Bytes;
using qz::radio::RadioClient;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string g_host = "127.0.0.1";
int g_port = QZ_WIFI_CMD_PORT;

Bytes from_hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<QZ_U8>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    return b;
}

template <class T, class Pack>
Bytes packed(const T& rec, Pack pack) {
    Bytes out(sizeof(T));
    pack(&rec, out.data(), static_cast<QZ_U32>(out.size()), QZ_WIFI_ORDER_BE);
    return out;
}

// Prints what the module sent and no expect took (during a sleep and at the
// end; the reader thread only queues).
void print_pending(RadioClient& c) {
    while (auto f = c.await(-1, 0)) printf("%s\n", qz::radio::describe(*f).c_str());
    fflush(stdout);
}

// The request payload of a named step, or false when the step is no request.
bool request_of(const std::vector<std::string>& a, RadioClient& c, int* cmd, Bytes* p) {
    const std::string& s = a[0];
    auto num = [&](size_t i) { return i < a.size() ? strtoul(a[i].c_str(), nullptr, 0) : 0ul; };
    *cmd = qz::radio::command_of(s);
    if (s == "keepalive") {
        *p = c.keepalive_payload();
    } else if ((s == "channel" || s == "power") && a.size() == 2) {
        qz_vxr_wifi_channel_t r{};
        r.u32Channel = static_cast<QZ_U32>(num(1));
        *p = packed(r, qz_vxr_wifi_channel_pack);
    } else if (s == "connect" && a.size() == 4) {
        qz_vxr_connect_req_t r{};
        r.u8SecType = static_cast<QZ_U8>(num(1));
        qz_wifi_set_text(r.as8Ssid, a[2]);
        memcpy(r.as8Pwd, a[3].data(), std::min<size_t>(a[3].size(), sizeof(r.as8Pwd)));
        *p = packed(r, qz_vxr_connect_req_pack);
    } else if (s == "ssid" && a.size() == 3) {
        qz_vxr_apssid_info_t r{};
        qz_wifi_set_text(r.as8Ssid, a[1]);
        qz_wifi_set_text(r.as8Pwd, a[2]);
        *p = packed(r, qz_vxr_apssid_info_pack);
    } else if (s == "passwd" && a.size() == 2) {
        qz_vxr_ap_passwd_t r{};
        qz_wifi_set_text(r.au8Passwd, a[1]);
        *p = packed(r, qz_vxr_ap_passwd_pack);
    } else if (s == "ip" && a.size() == 2) {
        qz_vxr_staip_t r{};
        qz_wifi_set_text(r.au8StaIp, a[1]);
        *p = packed(r, qz_vxr_staip_pack);
    } else if (s == "chlist" && a.size() == 3) {
        qz_vxr_chnllist_info_t r{};
        qz_wifi_set_text(r.stChnlList.as8Country, a[1]);
        std::istringstream chs(a[2]);
        for (std::string ch; std::getline(chs, ch, ',') && r.stChnlList.s32ChannelNum < QZ_VXR_CHNL_MAX;)
            r.stChnlList.as32Channellist[r.stChnlList.s32ChannelNum++] = atoi(ch.c_str());
        *p = packed(r, qz_vxr_chnllist_info_pack);
    } else if (s == "mac" && a.size() >= 2 && a.size() <= 3) {
        set_ap_mac_info_t r{};
        r.rx_num = static_cast<QZ_U8>(a.size() - 1);
        for (size_t i = 1; i < a.size(); i++) {
            r.sta_info[i - 1].status = 1;
            qz_wifi_set_text(r.sta_info[i - 1].mac, a[i]);
        }
        *p = packed(r, set_ap_mac_info_pack);
    } else if (s == "errack") {
        *cmd = VXR_WIFI_SET_ERR;
        *p = Bytes{0};
    } else if (a.size() == 1 && (s == "scanap" || s == "scanchannel" || s == "wps" || s == "version" ||
                                 s == "getssid" || s == "reboot" || s == "rcscan" || s == "upgrade_start")) {
        p->clear();
    } else {
        return false;
    }
    return *cmd >= 0;
}

int run_step(const std::vector<std::string>& a, RadioClient& c) {
    if (a.empty()) return 0;
    const std::string& s = a[0];
    auto num = [&](size_t i) { return i < a.size() ? strtol(a[i].c_str(), nullptr, 0) : 0l; };
    int cmd = -1;
    Bytes p;
    if (request_of(a, c, &cmd, &p)) return c.send(static_cast<QZ_U8>(cmd), p) ? 0 : -1;
    if (s == "raw" && (a.size() == 2 || a.size() == 3)) {
        return c.send(static_cast<QZ_U8>(num(1)), a.size() == 3 ? from_hex(a[2]) : Bytes{}) ? 0 : -1;
    }
    if (s == "bytes" && a.size() == 2) return c.send_raw(from_hex(a[1])) ? 0 : -1;
    if (s == "split" && (a.size() == 3 || a.size() == 4)) {
        Bytes f = c.frame(static_cast<QZ_U8>(num(2)), a.size() == 4 ? from_hex(a[3]) : Bytes{});
        return !f.empty() && c.send_raw(f, static_cast<size_t>(num(1)), 20) ? 0 : -1;
    }
    if (s == "expect" && (a.size() == 2 || a.size() == 3)) {
        int want = qz::radio::command_of(a[1]);
        if (want < 0) want = static_cast<int>(num(1));
        auto f = c.await(want, a.size() == 3 ? static_cast<int>(num(2)) : 5000);
        if (!f) return -1;
        printf("%s\n", qz::radio::describe(*f).c_str());
        return 0;
    }
    if (s == "upgrade" && (a.size() == 2 || a.size() == 3)) {
        std::ifstream in(a[1], std::ios::binary);
        if (!in) return -1;
        Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string why;
        int rc = c.upgrade(image, &why, a.size() == 3 ? static_cast<int>(num(2)) * 1000 : 120000);
        printf("upgrade %s%s%s\n", rc == 0 ? "ok" : "failed", why.empty() ? "" : ": ", why.c_str());
        return rc;
    }
    if (s == "probe" && a.size() <= 2) {
        auto f = RadioClient::probe(a.size() == 2 ? a[1] : g_host);
        if (!f) return -1;
        printf("%s\n", qz::radio::describe(*f).c_str());
        return 0;
    }
    if (s == "sleep" && a.size() == 2) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(num(1));
        while (!g_stop && std::chrono::steady_clock::now() < until) {
            print_pending(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    fprintf(stderr, "unknown step: %s\n", s.c_str());
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    RadioClient::Role role = RadioClient::Role::kTx;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "-r") {
            role = strcmp(argv[i + 1], "rx") == 0 ? RadioClient::Role::kRx : RadioClient::Role::kTx;
        } else if (o == "-H") {
            g_host = argv[i + 1];
        } else if (o == "-p") {
            g_port = atoi(argv[i + 1]);
        } else {
            break;
        }
    }
    // A probe alone needs no connection.
    bool probe_only = i < argc && strcmp(argv[i], "probe") == 0 && (argc - i) <= 2;
    RadioClient c(role);
    if (!probe_only && !c.connect(g_host, static_cast<QZ_U16>(g_port))) {
        fprintf(stderr, "cannot connect to %s:%d\n", g_host.c_str(), g_port);
        return 2;
    }
    const std::vector<std::string> args(argv + i, argv + argc);
    const qz::sim::StepsResult r =
        qz::sim::run_steps(args, [&](const std::vector<std::string>& st) { return run_step(st, c); }, &g_stop);
    print_pending(c);
    c.close();
    return r.failed ? 1 : 0;
}
