// The station module's program as the receiver's SoC meets it: qz_wifi_sta
// in a network namespace of its own (ath0 a veth with a fixed MAC, br0), in
// its own module root, over the stand-in tools; the SoC side is a
// RadioClient on 127.0.0.1:11112. An access point for it to join is a
// hostapd stand-in in a second root sharing the air.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "hostroot/hostroot.h"
#include "radioctl/radio_client.h"
#include "support/emulation.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"

namespace qz::test {

using radio::Bytes;
using radio::Frame;
using radio::RadioClient;
using namespace std::chrono_literals;

inline int sh_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::chrono::milliseconds scaled(std::chrono::milliseconds ms) { return ms * time_scale(); }

// Polls cond every 50 ms until it holds or the (scaled) time is up.
template <class F>
bool eventually(F cond, std::chrono::milliseconds within = 10s) {
    auto until = std::chrono::steady_clock::now() + scaled(within);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Lines of a text equal to line.
inline int lines_equal(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

inline Bytes text_field(const std::string& s, size_t n) {
    Bytes b(n, 0);
    for (size_t i = 0; i < s.size() && i < n; i++) b[i] = static_cast<QZ_U8>(s[i]);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Requests of the SoC side.
inline Bytes ssid_request(const std::string& ssid, const std::string& pwd) {
    return cat({{0}, text_field(ssid, 32), text_field(pwd, 32), Bytes(32, 0)});
}
inline Bytes passwd_request(const std::string& pwd) { return cat({{0}, text_field(pwd, 32), Bytes(32, 0)}); }
inline Bytes ip_request(const std::string& ip) { return cat({{0}, text_field(ip, 16), Bytes(32, 0)}); }
inline Bytes connect_request(QZ_U8 sec, const std::string& ssid, const std::string& pwd) {
    return cat({{0, sec}, text_field(ssid, 32), text_field(pwd, 8)});
}
inline Bytes be32(QZ_S64 v) { return {QZ_U8(v >> 24), QZ_U8(v >> 16), QZ_U8(v >> 8), QZ_U8(v)}; }
// count < 0: the number of channels given.
inline Bytes chlist_request(const std::string& country, std::initializer_list<int> channels, int count = -1) {
    Bytes b = cat({{0}, text_field(country, 4), be32(count < 0 ? static_cast<int>(channels.size()) : count)});
    for (int c : channels) b = cat({b, be32(c)});
    b.resize(1 + 104 + 32, 0);
    return b;
}

// A radio module root that is not the process's own (the access point of a
// lab): its stand-ins run through a shell with its root and the shared air.
class ApRoot {
public:
    explicit ApRoot(const std::string& air) : air_(air) {
        char tmpl[] = "/tmp/qzap-XXXXXX";
        root_ = mkdtemp(tmpl) ? tmpl : "";
        EXPECT_EQ(qz_hostroot_prepare_module(root_, "ap"), 0);
    }
    ~ApRoot() {
        qz_hostroot_stop_daemons(root_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ApRoot(const ApRoot&) = delete;
    ApRoot& operator=(const ApRoot&) = delete;

    int sh(const std::string& cmd) const {
        return sh_quiet("env -i QZ_SYSROOT='" + root_ + "' QZ_AIR='" + air_ + "' PATH='" + qz_hostroot_simbin() +
                        "' sh -c '" + cmd + "'");
    }
    // hostapd on channel 149 with this network.
    void start(const std::string& ssid, const std::string& pass) const {
        std::ofstream(root_ + "/etc/wpa2/WSC_ath0.conf")
            << "interface=ath0\nssid=" << ssid << "\nwpa=3\nwpa_passphrase=" << pass << "\n";
        ASSERT_EQ(sh("iwconfig ath0 channel 149 && hostapd -B /etc/wpa2/WSC_ath0.conf -e /etc/wpa2/entropy"), 0);
    }
    // Its WPS button, pushed now.
    void push() const { std::ofstream(root_ + "/proc/simple_config/push_button") << "1\n"; }

private:
    std::string root_, air_;
};

// The station program in its own namespace and root.
class StaUnit {
public:
    static constexpr const char* kMac = "02:11:22:33:44:55";

    StaUnit() : air(root.at("/var/air")) {}
    ~StaUnit() { stop(); }

    // Lays out the namespace and the root (knobs may be written after).
    bool prepare() {
        if (!enter_private_netns()) return false;
        if (sh_quiet(std::string("ip link add ath0 address ") + kMac + " type veth peer name air0") != 0) return false;
        if (sh_quiet("ip link add br0 type bridge && ip link set ath0 master br0 && ip link set ath0 up && "
                     "ip link set air0 up && ip link set br0 up") != 0)
            return false;
        if (qz_hostroot_prepare_module(root.path(), "sta") != 0) return false;
        // Stations join as soon as they see their network.
        std::ofstream(root.at("/var/radio/knobs"), std::ios::app) << "assoc_delay=0\n";
        setenv("QZ_AIR", air.c_str(), 1);
        return true;
    }

    // Starts the program and waits until it serves; out: its output file.
    bool start() {
        const std::string log = root.at("/var/program.log");
        const char* argv[] = {"sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", QZ_WIFI_STA, log.c_str(), nullptr};
        pid = qz_spawn_argv(argv);
        if (pid <= 0) return false;
        return eventually([&] { return soc.connect("127.0.0.1", QZ_WIFI_CMD_PORT, 500); }, 10s);
    }

    // SIGTERM and the exit status (-1 when it had to be killed).
    int stop() {
        soc.close();
        if (pid <= 0) return 0;
        int p = pid;
        pid = -1;
        kill(p, SIGTERM);
        int st = 0;
        for (int waited = 0; waited < 10000 * time_scale(); waited += 20) {
            if (waitpid(p, &st, WNOHANG) == p) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            usleep(20000);
        }
        qz_stop_pid(p, 0);
        return -1;
    }

    std::string log() const { return root.read("/var/program.log"); }
    std::string calls() const { return root.calls(); }
    // Calls of the stand-ins recorded exactly as this line.
    int calls_of(const std::string& line) const { return lines_equal(calls(), line); }

    // A keep-alive as the receiver's SoC sends it (its address text given).
    std::optional<Frame> keepalive(const std::string& ip = "") {
        Bytes p = soc.keepalive_payload();
        for (size_t i = 0; i < ip.size() && i < 16; i++) p[9 + i] = static_cast<QZ_U8>(ip[i]);
        return soc.request(VXR_WIFI_KEEP_ALIVE, p, static_cast<int>(scaled(5s).count()));
    }
    std::optional<Frame> request(QZ_U8 cmd, const Bytes& payload = {}, std::chrono::milliseconds within = 5s) {
        return soc.request(cmd, payload, static_cast<int>(scaled(within).count()));
    }
    // cmd -1: any frame.
    std::optional<Frame> await(int cmd, std::chrono::milliseconds within) {
        return soc.await(cmd, static_cast<int>(scaled(within).count()));
    }

    TempRoot root;
    std::string air;
    RadioClient soc{RadioClient::Role::kRx};
    int pid = -1;
};

// A fixture that skips without root and starts the program.
class StaProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with ath0";
        ASSERT_TRUE(unit.prepare());
        ASSERT_TRUE(unit.start()) << unit.log();
    }

    StaUnit unit;
};

}  // namespace qz::test
