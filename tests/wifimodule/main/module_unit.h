// A radio module's program as its SoC meets it: the program in a network
// namespace of its own (ath0 a veth with a fixed MAC, in br0), in its own
// module root, over the stand-in tools; the SoC side is a RadioClient on
// 127.0.0.1:11112. Both builds share the lay-out, start and stop; only the
// program, the MAC, the SoC's role and how long things take differ.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "radio_lab.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "util/misc/qz_cmd.h"

namespace qz::test {

struct ModuleKind {
    const char* program;  // path of the built program
    const char* module;   // "sta" or "ap": the root's lay-out
    const char* mac;      // ath0's address
    RadioClient::Role soc;
    std::chrono::milliseconds serve_within;  // start-up until the server listens
    std::chrono::milliseconds stop_within;
    std::chrono::milliseconds request_within;
    std::chrono::milliseconds keepalive_within;
};

class ModuleUnit {
public:
    explicit ModuleUnit(const ModuleKind& kind) : kind_(kind), air(root.at("/var/air")), soc{kind.soc} {}
    ~ModuleUnit() { stop(); }
    ModuleUnit(const ModuleUnit&) = delete;
    ModuleUnit& operator=(const ModuleUnit&) = delete;

    // Lays out the namespace and the root (files and knobs may be written
    // after, before start).
    bool prepare() {
        if (!enter_private_netns()) return false;
        if (sh_quiet(std::string("ip link add ath0 address ") + kind_.mac + " type veth peer name air0") != 0)
            return false;
        if (sh_quiet("ip link add br0 type bridge && ip link set ath0 master br0 && ip link set ath0 up && "
                     "ip link set air0 up && ip link set br0 up") != 0)
            return false;
        if (qz_hostroot_prepare_module(root.path(), kind_.module) != 0) return false;
        setenv("QZ_AIR", air.c_str(), 1);
        return true;
    }

    // Starts the program and waits until it serves.
    // before: shell commands run first in the program's shell (limits).
    bool start(const std::string& before = "") {
        const std::string log = root.at("/var/program.log");
        const std::string line = before + "exec \"$0\" >>\"$1\" 2>&1";
        const char* argv[] = {"sh", "-c", line.c_str(), kind_.program, log.c_str(), nullptr};
        pid = qz_spawn_argv(argv);
        if (pid <= 0) return false;
        return patiently([&] { return soc.connect("127.0.0.1", QZ_WIFI_CMD_PORT, 500); }, kind_.serve_within);
    }

    // SIGTERM and the exit status (-1 when it had to be killed).
    int stop() {
        soc.close();
        if (pid <= 0) return 0;
        int p = pid;
        pid = -1;
        kill(p, SIGTERM);
        int st = 0;
        auto cpu = [p] { return program_cpu_seconds(p); };
        if (wait_patiently([&] { return waitpid(p, &st, WNOHANG) == p; }, kind_.stop_within, cpu))
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        qz_stop_pid(p, 0);
        return -1;
    }

    // Waits for cond, for what the program does: on a busy machine the
    // program and every tool it runs start late, so the wait follows the
    // program's progress (qz::test::Progress on its CPU time), within the
    // bound. A program that has the time and does not answer fails.
    bool patiently(const std::function<bool()>& cond, std::chrono::milliseconds within) const {
        const int p = pid;
        return wait_patiently(cond, within, [p] { return program_cpu_seconds(p); });
    }

    std::string log() const { return root.read("/var/program.log"); }
    std::string calls() const { return root.calls(); }
    // Calls of the stand-ins recorded exactly as this line.
    int calls_of(const std::string& line) const { return lines_equal(calls(), line); }
    void clear_calls() const { std::filesystem::remove(root.at("/var/calls.log")); }
    bool exists(const std::string& specified) const { return std::filesystem::exists(root.at(specified)); }

    // A keep-alive as the SoC sends it (its address text given, if any).
    std::optional<Frame> keepalive(const std::string& ip = "") {
        Bytes p = soc.keepalive_payload();
        for (size_t i = 0; i < ip.size() && i < 16; i++) p[9 + i] = static_cast<QZ_U8>(ip[i]);
        return request(VXR_WIFI_KEEP_ALIVE, p, kind_.keepalive_within);
    }
    std::optional<Frame> request(QZ_U8 cmd, const Bytes& payload = {}) { return request(cmd, payload, kind_.request_within); }
    std::optional<Frame> request(QZ_U8 cmd, const Bytes& payload, std::chrono::milliseconds within) {
        if (!soc.send(cmd, payload)) return std::nullopt;
        return await(cmd, within);
    }
    // cmd -1: any frame.
    std::optional<Frame> await(int cmd, std::chrono::milliseconds within) {
        std::optional<Frame> f;
        patiently([&] { return (f = soc.await(cmd, 20)).has_value() || !soc.connected(); }, within);
        return f;
    }

private:
    ModuleKind kind_;

public:
    TempRoot root;
    std::string air;
    RadioClient soc;
    int pid = -1;
};

// A fixture that skips without root and starts the program.
template <class Unit>
class ModuleProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with ath0";
        ASSERT_TRUE(unit.prepare());
        ASSERT_TRUE(unit.start()) << unit.log();
    }

    Unit unit;
};

// Every occurrence of from in s replaced by to (golden files with holes).
inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

}  // namespace qz::test
