// The access-point module's program as the transmitter's SoC meets it:
// qz_wifi_ap in a network namespace of its own (ath0 a veth with a fixed
// MAC, in br0), in its own module root, over the stand-in tools; the SoC
// side is a RadioClient (transmitter) on 127.0.0.1:11112.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "radio_lab.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "util/misc/qz_cmd.h"

namespace qz::test {

class ApUnit {
public:
    static constexpr const char* kMac = "02:11:22:3a:4f:01";
    static constexpr const char* kDefaultSsid = "ZEZ_B3A4F01";

    ApUnit() : air(root.at("/var/air")) {}
    ~ApUnit() { stop(); }

    // Lays out the namespace and the root (files and knobs may be written
    // after, before start).
    bool prepare() {
        if (!enter_private_netns()) return false;
        if (sh_quiet(std::string("ip link add ath0 address ") + kMac + " type veth peer name air0") != 0) return false;
        if (sh_quiet("ip link add br0 type bridge && ip link set ath0 master br0 && ip link set ath0 up && "
                     "ip link set air0 up && ip link set br0 up") != 0)
            return false;
        if (qz_hostroot_prepare_module(root.path(), "ap") != 0) return false;
        setenv("QZ_AIR", air.c_str(), 1);
        return true;
    }

    // Starts the program and waits until it serves.
    bool start() {
        const std::string log = root.at("/var/program.log");
        const char* argv[] = {"sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", QZ_WIFI_AP, log.c_str(), nullptr};
        pid = qz_spawn_argv(argv);
        if (pid <= 0) return false;
        // Start-up runs a dozen tools before the server listens.
        return eventually([&] { return soc.connect("127.0.0.1", QZ_WIFI_CMD_PORT, 500); }, 30s);
    }

    // SIGTERM and the exit status (-1 when it had to be killed).
    int stop() {
        soc.close();
        if (pid <= 0) return 0;
        int p = pid;
        pid = -1;
        kill(p, SIGTERM);
        int st = 0;
        for (int waited = 0; waited < 15000 * time_scale(); waited += 20) {
            if (waitpid(p, &st, WNOHANG) == p) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            usleep(20000);
        }
        qz_stop_pid(p, 0);
        return -1;
    }

    std::string log() const { return root.read("/var/program.log"); }
    std::string calls() const { return root.calls(); }
    int calls_of(const std::string& line) const { return lines_equal(calls(), line); }
    void clear_calls() const { std::filesystem::remove(root.at("/var/calls.log")); }
    bool exists(const std::string& specified) const { return std::filesystem::exists(root.at(specified)); }

    std::optional<Frame> keepalive() {
        return soc.request(VXR_WIFI_KEEP_ALIVE, soc.keepalive_payload(), static_cast<int>(scaled(10s).count()));
    }
    // Generous: a hostapd restart runs some ten tools on a loaded machine.
    std::optional<Frame> request(QZ_U8 cmd, const Bytes& payload = {}, std::chrono::milliseconds within = 20s) {
        return soc.request(cmd, payload, static_cast<int>(scaled(within).count()));
    }
    std::optional<Frame> await(int cmd, std::chrono::milliseconds within) {
        return soc.await(cmd, static_cast<int>(scaled(within).count()));
    }

    TempRoot root;
    std::string air;
    RadioClient soc{RadioClient::Role::kTx};
    int pid = -1;
};

// A fixture that skips without root and starts the program.
class ApProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with ath0";
        ASSERT_TRUE(unit.prepare());
        ASSERT_TRUE(unit.start()) << unit.log();
    }

    ApUnit unit;
};

}  // namespace qz::test
