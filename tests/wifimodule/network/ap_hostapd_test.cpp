// The access point's hostapd file as the real daemon reads it (-dd, the
// wired driver on a veth ath0 bridged in br0, in a namespace of its own):
// it shows the SSID, starts the WPA group state machine and enables the AP.
// Text that would add a line of its own never reaches the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hostroot/hostroot.h"
#include "support/emulation.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "support/wifi_log_capture.h"
#include "wifimodule/network/qz_network_ap.h"

extern char** environ;

namespace qz::test {
namespace {

using namespace std::chrono_literals;

const char* const kDaemon = "/usr/sbin/hostapd";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class RealHostapd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with ath0";
        if (access(kDaemon, X_OK) != 0) GTEST_SKIP() << "hostapd is not installed (scripts/deps.sh)";
        ASSERT_TRUE(enter_private_netns());
        // br0 with an address: the WPS UPnP part of the file needs one.
        ASSERT_EQ(sh("ip link add ath0 address 02:11:22:3a:4f:01 type veth peer name air0 && "
                     "ip link add br0 type bridge && ip link set ath0 master br0 && ip link set ath0 up && "
                     "ip link set air0 up && ip addr add 192.168.218.100/24 dev br0 && ip link set br0 up"),
                  0);
        ASSERT_EQ(qz_hostroot_prepare_module(root.path(), "ap"), 0);
    }

    TempRoot root;
    WifiLogCapture log;
};

TEST_F(RealHostapd, RunsTheAccessPointOfTheFile) {
    ASSERT_EQ(qz_set_Wireless_network_AP_conf("Lab Net", "secret99"), 0);
    // The radio driver does not exist here: the same file on the wired one.
    const std::string copy = root.at("/var/hostapd.conf");
    std::filesystem::copy_file(root.at(QZ_AP_CONF_FILE), copy);
    std::ofstream(copy, std::ios::app) << "driver=wired\n";
    const std::string out = root.at("/var/hostapd.log");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {kDaemon, "-dd", copy.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kDaemon, &fa, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::string text;
    auto until = std::chrono::steady_clock::now() + 15s * time_scale();
    while (std::chrono::steady_clock::now() < until) {
        text = root.read("/var/hostapd.log");
        if (text.find("AP-ENABLED") != std::string::npos || kill(pid, 0) != 0) break;
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGTERM);
    int st = 0;
    bool reaped = false;
    for (int i = 0; i < 200 && !(reaped = waitpid(pid, &st, WNOHANG) == pid); i++) std::this_thread::sleep_for(25ms);
    // Once reaped, the pid may be another process's.
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }

    EXPECT_NE(text.find("with hwaddr 02:11:22:3a:4f:01 and ssid \"Lab Net\""), std::string::npos) << text;
    EXPECT_NE(text.find("WPA: group state machine entering state GTK_INIT"), std::string::npos) << text;
    EXPECT_NE(text.find("AP-ENABLED"), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown configuration item"), std::string::npos) << text;
}

TEST_F(RealHostapd, InjectedLinesNeverReachTheFile) {
    ASSERT_EQ(qz_set_Wireless_network_AP_conf("Lab Net", "secret99"), 0);
    const std::string before = root.read(QZ_AP_CONF_FILE);
    struct Case {
        const char* ssid;
        const char* pwd;
    } cases[] = {
        {"Lab\nwpa=0", "secret99"},      {"Lab", "secret99\nwpa=0"},  {"Lab\rwpa=0", "secret99"},
        {"Lab", "secret99\twpa=0"},      {"Lab\"x", "secret99"},      {"", "secret99"},
        {"Lab", "short"},                {"0123456789012345678901234567890123", "secret99"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz_set_Wireless_network_AP_conf(c.ssid, c.pwd), -1) << c.ssid << " / " << c.pwd;
        EXPECT_EQ(root.read(QZ_AP_CONF_FILE), before);
    }
    EXPECT_GE(log.count("qz_set_Wireless_network_AP_conf is error!!!"), 8);
}

}  // namespace
}  // namespace qz::test
