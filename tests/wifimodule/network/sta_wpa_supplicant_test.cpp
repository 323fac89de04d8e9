// The station's two wpa_supplicant files as the real daemon reads them: each
// loads (-Dwired on a veth ath0 in a namespace of its own) with exactly one
// network, the right SSID. The daemon is asked over its control socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "hostroot/hostroot.h"
#include "support/emulation.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "support/wifi_log_capture.h"
#include "wifimodule/network/qz_network_sta.h"

// Starts the real wpa_supplicant on each configuration file the station code writes and asks it
// over its control socket what it loaded. Each test has a setter write one file below a temporary
// root. A shared check then launches the daemon as a child, polls until it lists its networks and
// compares SSID and one further key. The set-up must come first, since the daemon is given ath0
// and br0, which exist only in the private namespace; without root or the daemon the tests are
// skipped.
extern char** environ;

namespace qz::test {
namespace {

using namespace std::chrono_literals;

const char* const kDaemon = "/usr/sbin/wpa_supplicant";

// The daemon for one file, in the foreground; stopped by pid.
class Supplicant {
public:
    Supplicant(const std::string& conf, const std::string& log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The log must be opened as descriptor 1 before 1 is copied to 2. In the other order
        // stderr would keep the test's own output and the daemon's errors would be missing from
        // the log.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string c = "-c" + conf;
        const char* argv[] = {kDaemon, "-Dwired", "-iath0", "-bbr0", c.c_str(), nullptr};
        // posix_spawn returns an error number and leaves the pid unspecified on failure, so it is
        // put back to -1, which the destructor and running() take as no child.
        if (posix_spawn(&pid_, kDaemon, &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Supplicant() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st;
        // SIGTERM gets 200 polls of 25 ms, about 5 s, to work. After that SIGKILL cannot be
        // ignored, so the blocking waitpid ends and no child outlives the object.
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) return;  // reaped: the pid is free for others
            std::this_thread::sleep_for(25ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
    }
    bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

private:
    pid_t pid_ = -1;
};

// One request on the daemon's control socket; the reply, or "" after 5 s.
std::string ctrl(const std::string& sock, const std::string& local, const std::string& req) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un me{}, peer{};
    me.sun_family = peer.sun_family = AF_UNIX;
    // A datagram client needs a bound path of its own, or the daemon has nowhere to send the
    // reply. A socket file left at that path would make bind fail, so it goes first.
    unlink(local.c_str());
    // Copying at most size - 1 bytes into a zeroed structure keeps the path terminated.
    strncpy(me.sun_path, local.c_str(), sizeof(me.sun_path) - 1);
    strncpy(peer.sun_path, sock.c_str(), sizeof(peer.sun_path) - 1);
    std::string out;
    // With the timeout, recv fails instead of blocking for good, and the caller gets the same
    // empty string as for a failed bind, connect or send.
    timeval tv{5 * time_scale(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0 && send(fd, req.data(), req.size(), 0) > 0) {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    unlink(local.c_str());
    return out;
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class RealSupplicant : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with ath0";
        if (access(kDaemon, X_OK) != 0) GTEST_SKIP() << "wpa_supplicant is not installed (scripts/deps.sh)";
        ASSERT_TRUE(enter_private_netns());
        // The namespace is entered before this, so the links never appear among the host's own.
        // Both ends of the veth pair are brought up because ath0 has no carrier while its peer is
        // down.
        ASSERT_EQ(sh("ip link add ath0 address 02:11:22:33:44:55 type veth peer name air0 && "
                     "ip link add br0 type bridge && ip link set ath0 up && ip link set air0 up && "
                     "ip link set br0 up"), 0);
        ASSERT_EQ(qz_hostroot_prepare_module(root.path(), "sta"), 0);
    }

    // Runs the daemon on a file and asks for its networks.
    void expect_one_network(const std::string& specified, const std::string& ssid, const char* extraKey,
                            const char* extraValue) {
        // Being a local, the daemon is stopped on every way out, also when the ASSERT below
        // returns early.
        Supplicant d(root.at(specified), root.at("/var/wpa_supplicant.log"));
        const std::string sock = root.at("/var/run/wpa_supplicant/ath0");
        const std::string local = root.at("/var/run/ctrl_test");
        std::string list;
        auto until = std::chrono::steady_clock::now() + 10s * time_scale();
        while (std::chrono::steady_clock::now() < until && d.running()) {
            // The socket file can exist before the daemon answers, so an empty reply counts as not
            // ready and the loop asks again.
            if (std::filesystem::exists(sock) && !(list = ctrl(sock, local, "LIST_NETWORKS")).empty()) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(list.empty()) << root.read("/var/wpa_supplicant.log");
        // The header and one network.
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
        // A row is id, SSID and BSSID parted by tabs; the first network has id 0, and "any" means
        // that no BSSID is set.
        EXPECT_NE(list.find("\n0\t" + ssid + "\tany"), std::string::npos) << list;
        // String values come back in quotes, while key_mgmt and scan_ssid below are returned bare.
        EXPECT_EQ(ctrl(sock, local, "GET_NETWORK 0 ssid"), "\"" + ssid + "\"");
        EXPECT_EQ(ctrl(sock, local, std::string("GET_NETWORK 0 ") + extraKey), extraValue);
        EXPECT_EQ(ctrl(sock, local, "GET_NETWORK 1 ssid"), "FAIL\n");
    }

    TempRoot root;
    WifiLogCapture log;
};

TEST_F(RealSupplicant, LoadsThePairingFile) {
    ASSERT_EQ(qz_set_wps_config_file("Lab Net", "secret123"), 0);
    expect_one_network(QZ_STA_PAIRING_FILE, "Lab Net", "key_mgmt", "WPA-PSK");
}

TEST_F(RealSupplicant, LoadsTheConnectFile) {
    ASSERT_EQ(qz_set_connect_ap_config_file("ZEZ_B123456", "40617293"), 0);
    expect_one_network(QZ_STA_CONNECT_FILE, "ZEZ_B123456", "scan_ssid", "1");
}

}  // namespace
}  // namespace qz::test
