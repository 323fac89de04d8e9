// A radio lab on the host: request builders of the receiver's SoC, waits,
// and an access point for a station to join (a hostapd stand-in in a root of
// its own, sharing the air).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hostroot/hostroot.h"
#include "radioctl/radio_client.h"
#include "support/emulation.h"
#include "support/text.h"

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
// A reply of a flag and zeros, as the module answers most settings.
inline Bytes flag_reply(QZ_U8 flag, size_t size) {
    Bytes b(size, 0);
    b[0] = flag;
    return b;
}

inline Bytes channel_request(int ch) {
    Bytes b = cat({{0}, be32(ch)});
    b.resize(37, 0);
    return b;
}

// Receivers' MACs for the access point (a count, then per MAC a flag and its text).
inline Bytes mac_request(int rxNum, const std::string& mac0, const std::string& mac1 = "") {
    return cat({{static_cast<QZ_U8>(rxNum)}, {mac0.empty() ? QZ_U8(0) : QZ_U8(1)}, text_field(mac0, 32),
                {mac1.empty() ? QZ_U8(0) : QZ_U8(1)}, text_field(mac1, 32)});
}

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
        // On the air once the daemon published itself.
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(air_, ec))
                if (e.path().filename().string().rfind("ap.", 0) == 0 && e.path().extension() != ".tmp") return true;
            return false;
        }));
    }
    // Its WPS button, pushed now.
    void push() const { std::ofstream(root_ + "/proc/simple_config/push_button") << "1\n"; }

private:
    std::string root_, air_;
};

}  // namespace qz::test
