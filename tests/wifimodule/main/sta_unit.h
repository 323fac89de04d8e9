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

#include "radio_lab.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"

namespace qz::test {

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
    // before: shell commands run first in the program's shell (limits).
    bool start(const std::string& before = "") {
        const std::string log = root.at("/var/program.log");
        const std::string line = before + "exec \"$0\" >>\"$1\" 2>&1";
        const char* argv[] = {"sh", "-c", line.c_str(), QZ_WIFI_STA, log.c_str(), nullptr};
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
