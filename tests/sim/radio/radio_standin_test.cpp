// The radio tool stand-ins: units in roots of their own meet in a shared
// air, as two radio modules of a lab would.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hostroot/hostroot.h"
#include "lab/pid_signal.h"
#include "lab/proc_stat.h"
#include "support/emulation.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using qz::test::TempRoot;
namespace fs = std::filesystem;

// A unit's radio module root; the tools run with its root, the shared air
// and the closed PATH.
struct Unit {
    explicit Unit(const char* role) { EXPECT_EQ(qz_hostroot_prepare_module(root.path(), role), 0); }
    std::string sh(const std::string& cmd, int* status = nullptr) const {
        std::string line = "env -i QZ_SYSROOT='" + root.path() + "' QZ_AIR='" + air + "' PATH='" +
                           qz_hostroot_simbin() + "' sh -c '" + cmd + "' 2>&1";
        FILE* p = popen(line.c_str(), "r");
        std::string out;
        char buf[512];
        while (p && fgets(buf, sizeof(buf), p)) out += buf;
        int st = p ? pclose(p) : -1;
        if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }
    bool associated() const { return sh("wpa_cli -i ath0 status").find("wpa_state=COMPLETED") != std::string::npos; }
    // Waits for the association; false when it does not come.
    bool wait_associated() const {
        auto until = std::chrono::steady_clock::now() + 20s * qz::test::time_scale();
        while (std::chrono::steady_clock::now() < until) {
            if (associated()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    void push_at(std::chrono::seconds ago) const {
        root.write("/proc/simple_config/push_button", "1\n");
        fs::last_write_time(root.at("/proc/simple_config/push_button"), fs::file_time_type::clock::now() - ago);
    }
    TempRoot root;
    std::string air;
};

// Alive and not a zombie.
bool running(pid_t pid) { return qz::lab::proc_stat(pid).running(); }

// A child of `parent` running `name`, else 0.
pid_t child_named(pid_t parent, const std::string& name) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        const qz::lab::ProcStat s = qz::lab::proc_stat(std::stoi(n));
        if (s.ok && s.comm == name && s.ppid == parent) return std::stoi(n);
    }
    return 0;
}

void start_ap(Unit& ap, const std::string& ssid, const std::string& pass) {
    ap.root.write("/etc/wpa2/WSC_ath0.conf", "interface=ath0\nssid=" + ssid + "\nwpa=3\nwpa_passphrase=" + pass + "\n");
    int st = -1;
    ap.sh("iwconfig ath0 channel 149 && hostapd -B /etc/wpa2/WSC_ath0.conf -e /etc/wpa2/entropy", &st);
    ASSERT_EQ(st, 0);
}

void start_sta(Unit& sta, const std::string& ssid, const std::string& pass) {
    sta.root.write("/var/radio/knobs", "mac=02:00:00:00:00:2a\nassoc_delay=0\n");
    sta.root.write("/etc/wpa.conf", "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\n\nnetwork={\n\tssid=\"" +
                                        ssid + "\"\n\tpsk=\"" + pass + "\"\n\tproto=RSN\n}\n");
    int st = -1;
    sta.sh("wpa_supplicant -B -iath0 -bbr0 -c/etc/wpa.conf", &st);
    ASSERT_EQ(st, 0);
}

TEST(RadioStandins, StationsJoinOnlyWithTheRightPassphrase) {
    Unit ap("ap"), right("sta"), wrong("sta");
    right.air = wrong.air = ap.air = ap.root.at("/var/air");
    start_ap(ap, "Lab Net", "right pass");
    start_sta(wrong, "Lab Net", "wrong pass");
    start_sta(right, "Lab Net", "right pass");
    ASSERT_TRUE(right.wait_associated());
    // Both stations looked at the same air for as long.
    EXPECT_FALSE(wrong.associated());
    EXPECT_NE(right.sh("iwconfig").find("ESSID:\"Lab Net\""), std::string::npos);
    EXPECT_NE(right.sh("iwlist ath0 channel").find("Current Frequency:5.745 GHz (Channel 149)"), std::string::npos);
    EXPECT_NE(right.root.read("/proc/net/wireless").find("  ath0: 0001   70.  -40.  -95."), std::string::npos);
    EXPECT_NE(wrong.root.read("/proc/net/wireless").find("  ath0: 0000"), std::string::npos);
    EXPECT_EQ(ap.sh("spectraltool -i wifi0 get_dev_rate | grep mac"), "rx_num:0 mac:02000000002A rate:300 per:0\n");
    // The AP goes: the station loses its link.
    ap.sh("killall -kill hostapd");
    auto until = std::chrono::steady_clock::now() + 20s * qz::test::time_scale();
    while (right.associated() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(right.associated());
}

// WPS: pushes on both units pair them when they lie within 120 s of each
// other and both are still open; the station then keeps the AP's network.
TEST(RadioStandins, PushesWithin120SecondsPair) {
    Unit ap("ap"), sta("sta");
    sta.air = ap.air = ap.root.at("/var/air");
    start_ap(ap, "ZEZ_B123456", "40617293");
    start_sta(sta, "old", "oldpass1");
    ap.push_at(130s);
    sta.push_at(0s);
    // Give the daemons a few rounds with pushes too far apart.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(sta.associated());
    ap.push_at(10s);
    sta.push_at(0s);
    ASSERT_TRUE(sta.wait_associated());
    std::string conf = sta.root.read("/etc/wpa.conf");
    EXPECT_NE(conf.find("update_config=1\n"), std::string::npos);
    EXPECT_NE(conf.find("network={\n\tssid=\"ZEZ_B123456\"\n\tpsk=\"40617293\"\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("old"), std::string::npos);
}

TEST(RadioStandins, KillallSparesASameNamedProcessOutsideTheRoot) {
    Unit sta("sta");
    sta.air = sta.root.at("/var/air");
    // A process called wpa_supplicant that is not the root's.
    std::string decoy = sta.root.at("/decoy/wpa_supplicant");
    fs::create_directories(fs::path(decoy).parent_path());
    fs::copy_file("/bin/sleep", decoy);
    const char* argv[] = {decoy.c_str(), "30", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, decoy.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    start_sta(sta, "x", "12345678");
    EXPECT_EQ(sta.sh("ps | grep wpa_supplicant | grep -v grep | wc -l"), "1\n");
    int st = -1;
    sta.sh("killall -kill wpa_supplicant", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(sta.sh("ps | grep wpa_supplicant | grep -v grep | wc -l"), "0\n");
    EXPECT_EQ(kill(pid, 0), 0) << "the decoy was killed";
    EXPECT_EQ(sta.sh("killall nothing_of_ours; echo $?"), "0\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A daemon whose starter has not yet recorded its pid (a busy machine can
// hold the starter back past the daemon's first round) stays, on the air;
// so does one whose sleep between rounds is killed (a stray signal for a
// recycled pid); either is stopped as any other.
TEST(RadioStandins, ADaemonOutlivesALateStarterAndAKilledSleep) {
    Unit ap("ap");
    ap.air = ap.root.at("/var/air");
    ap.root.write("/etc/wpa2/WSC_ath0.conf", "interface=ath0\nssid=Late\nwpa=3\nwpa_passphrase=late pass\n");
    ap.sh("mkdir -p \"$QZ_SYSROOT/var/run\" \"$QZ_SYSROOT/var/radio\" \"$QZ_AIR\"");
    // Started as the starter does, whose record never comes.
    const std::string pid =
        ap.sh("hostapd __daemon " + ap.root.at("/etc/wpa2/WSC_ath0.conf") + " </dev/null >/dev/null 2>&1 & echo $!");
    ASSERT_FALSE(pid.empty());
    const std::string entry = ap.air + "/ap." + pid.substr(0, pid.size() - 1);
    auto until = std::chrono::steady_clock::now() + 20s * qz::test::time_scale();
    while (!fs::exists(entry) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(entry)) << "the daemon left before it was on the air";
    EXPECT_NE(ap.sh("ps").find("hostapd"), std::string::npos);
    // Its sleeps killed as they come: the daemon starts the next.
    const pid_t daemon = std::stoi(pid);
    pid_t killed = 0;
    until = std::chrono::steady_clock::now() + 20s * qz::test::time_scale();
    int kills = 0;
    while (kills < 3 && running(daemon) && std::chrono::steady_clock::now() < until) {
        const pid_t nap = child_named(daemon, "sleep");
        // A sleep ends on its own every round: killed only while still the daemon's.
        if (nap > 0 && nap != killed &&
            qz::lab::signal_if(nap, SIGKILL, [&](pid_t p) { return child_named(daemon, "sleep") == p; })) {
            killed = nap;
            kills++;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(kills, 3);
    EXPECT_TRUE(running(daemon)) << "the daemon ended with its sleep";
    ap.sh("killall -kill hostapd");
    EXPECT_EQ(ap.sh("ps | grep -c hostapd"), "0\n");
}

// The stateless tools, the configuration store and the failure knob.
TEST(RadioStandins, ToolsKeepTheirStateAndFailOnRequest) {
    Unit ap("ap");
    ap.air = ap.root.at("/var/air");
    struct Case {
        const char* cmd;
        const char* out;
    } cases[] = {
        {"iwconfig ath0 channel 40 && iwlist ath0 channel | grep Current",
         "          Current Frequency:5.2 GHz (Channel 40)\n"},
        {"iwpriv ath0 get_mcs", "ath0      get_mcs:7\n"},
        {"cfg -a AP_SSID=\"my net\" && cfg -a PSK_KEY=abc && cfg -a AP_SSID=other && cfg -c && cfg -e",
         "PSK_KEY=\"abc\"\nAP_SSID=\"other\"\n"},
        {"spectraltool -i wifi0 getchaninfo | head -n 2", "channel:36 channel_load:20000\nchannel:40 channel_load:20000\n"},
        {"iwlist ath0 scan | grep -c ESSID", "0\n"},
        {"udhcpd /etc/udhcpd.conf && ps | grep -c udhcpd", "1\n"},
        {"printf \"\\002\\002\" > $QZ_SYSROOT/dev/mtdblock5 && $QZ_SYSROOT/usr/bin/artOperate.sh backup && "
         "cat $QZ_SYSROOT/etc/artImage | wc -c",
         "2\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ap.sh(c.cmd), c.out) << c.cmd;
    EXPECT_NE(ap.root.calls().find("cfg -a 'AP_SSID=my net'\n"), std::string::npos) << ap.root.calls();
    EXPECT_EQ(ap.root.read("/var/radio/cfg.committed"), "PSK_KEY=\"abc\"\nAP_SSID=\"other\"\n");

    ap.root.write("/var/radio/knobs", "fail_iwconfig=1\nnetworks=far:36:-80 near:149:-45\nloads=36:70000\n");
    int st = -1;
    ap.sh("iwconfig ath0 channel 44", &st);
    EXPECT_EQ(st, 1);
    ap.sh("iwconfig ath0 channel 44", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ap.sh("iwlist ath0 scan | grep Channel"),
              "                    Frequency:5.18 GHz (Channel 36) Quality=10/94  Signal level=-80 dBm\n"
              "                    Frequency:5.745 GHz (Channel 149) Quality=45/94  Signal level=-45 dBm\n");
    EXPECT_EQ(ap.sh("spectraltool -i wifi0 getchaninfo"), "channel:36 channel_load:70000\n");
}

}  // namespace
