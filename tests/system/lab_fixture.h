// One lab (scripts/qz_lab.sh) per test: the whole link on this machine,
// driven the way a user would drive it (MCU keys, phones, power), and read
// back through the lab's state (lab/lab_state.h). Needs root; the fixture
// skips without it and under the user-mode emulator.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lab/lab_state.h"
#include "support/emulation.h"

namespace qz::test {

// The system tests check control (pairing, logins, restarts, admission,
// upgrades, hostile input), not the picture: the smallest format the
// transmitter knows (a PC format, known by its size alone) at a low rate
// keeps the codec stand-ins' share of the machine small, so the units'
// timing rules hold on a busy or two-core machine. A size the transmitter
// does not know would leave its engine on a default format. A case about
// the picture asks for its own.
struct LabOptions {
    int receivers = 1;
    std::string size = "640x480";
    int fps = 15;
    std::string codec = "h264";
    int phones = 5;
    int standin = -1;     // 1: the lab's system-manager stand-ins; 0: the units' own; -1: the lab's default
    bool wiredAir = false;  // every module on the air from the start
};

// Runs a shell command line; its exit status (-1 when it did not exit).
int run_sh(const std::string& cmd, std::string* out = nullptr);

// Milliseconds of the monotonic clock.
long long mono_ms();

// Waits until pred() holds, checking every 100 ms; false after ms.
bool wait_for(const std::function<bool()>& pred, long long ms);

// Waits until pred() holds while progress() keeps changing: false once
// progress() gave the same text for stallMs. A busy machine slows a unit
// down without stopping it; a wait that follows its steps tells the two
// apart. *stuck (when given) gets the text that stood still.
bool wait_progress(const std::function<bool()>& pred, const std::function<std::string()>& progress,
                   long long stallMs, std::string* stuck = nullptr);

// What the machine itself shows of a lab: namespaces with its prefix, and
// the fixed paths of the programs in the real /tmp (which only a path that
// escaped its unit root could create). Taken before and after a lab.
struct MachineView {
    std::set<std::string> netns;  // every namespace name
    std::set<std::string> tmp;    // the programs' /tmp paths that exist
    static MachineView take();
};

struct HeldPhone;

class Lab {
public:
    Lab() = default;
    ~Lab() { down(); }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Lays the lab out and powers every unit on; false with the script's
    // output in error().
    bool up(const LabOptions& o = {});
    // Stops everything and removes the lab; idempotent.
    void down();
    bool is_up() const { return !dir_.empty(); }

    const std::string& dir() const { return dir_; }
    const std::string& prefix() const { return conf_.prefix; }
    const qz::lab::Conf& conf() const { return conf_; }
    const std::string& error() const { return error_; }
    // The lab runs its stand-in system managers (the build lacks the
    // units' own pairing programs, or the options asked for them).
    bool standin() const { return conf_.standin; }
    // Every module stands on the air from the start: nothing pairs.
    bool wired() const { return conf_.wired; }
    long long up_ms() const { return upMs_; }  // monotonic time "up" began
    std::string ns(const std::string& name) const { return conf_.prefix + "-" + name; }
    std::string soc(const std::string& unit) const { return dir_ + "/" + unit; }
    std::string module(const std::string& unit) const { return dir_ + "/" + unit + "m"; }

    // A subcommand of the lab script with this lab; its exit status.
    int lab(const std::string& args, std::string* out = nullptr) const;
    void mcu(const std::string& unit, const std::string& step) const { lab("mcu " + dir_ + " " + unit + " " + step); }
    void power(const std::string& unit, bool on) const {
        lab("power " + dir_ + " " + unit + (on ? " on" : " off"));
    }
    // The phone client at 192.168.218.N against the transmitter; its exit
    // status (0 done, 2 no reply, 3 refused) and output.
    int phone(int n, const std::string& args, std::string* out = nullptr) const;

    qz::lab::UnitStatus status(const std::string& unit) const;
    // The pids of a unit's program ("qz_app_TX", "qz_wifi_ap", ...) in the
    // unit's SoC or module namespace.
    std::vector<pid_t> pids(const std::string& unit, const std::string& program) const;
    pid_t pid(const std::string& unit, const std::string& program) const;

    // The steps each unit reached, one line a unit (qz::lab::unit_steps):
    // what the waits below follow.
    std::string steps() const;
    // Waits until every unit's system manager has reported to its MCU,
    // while the units make progress; false once none did for stallMs,
    // the steps that stood still in report().
    bool managers_ready(long long stallMs);
    // Pairs the receivers not paired yet with the transmitter through the
    // MCU simulators' pairing keys, one after the other ("qz_lab.sh pair";
    // with the stand-ins or a wired air: nothing to pair), and waits until
    // each one shows frames; each wait follows the units' progress and
    // fails once none came for stallMs, the lab's reason in report().
    bool pair_and_stream(long long stallMs);
    // Pairs one receiver the same way ("qz_lab.sh pair"): false once the
    // units made no progress for stallMs, the step in report().
    bool pair(const std::string& unit, long long stallMs);
    // Pairing key pressed to first frame shown, per receiver paired by
    // pair_and_stream; -1 when it paired none.
    long long pair_ms(const std::string& unit) const {
        auto it = pairMs_.find(unit);
        return it == pairMs_.end() ? -1 : it->second;
    }
    // Frames shown by a receiver (-1 before its display reported).
    long shown(const std::string& unit) const { return status(unit).shown; }
    // Waits until a receiver shows `more` frames beyond what it showed now;
    // false once no new frame came for stallMs.
    bool frames_flow(const std::string& unit, long more, long long stallMs) const;
    // Waits until a held phone logged in: while its client waits for the
    // unit's reply (its own time-out ends a login that gets none); false
    // when the client ended without it.
    bool logged_in(HeldPhone& phone) const;

    // The last lines of the unit's logs and the lab's own, for a failure.
    std::string report() const;

private:
    std::string dir_;
    qz::lab::Conf conf_;
    std::string error_;
    long long upMs_ = 0;
    std::map<std::string, long long> pairMs_;
    std::string lastPair_;  // what the last "pair" said
    std::string stuck_;     // the steps a failed wait stood still at
};

// A phone that logs in and keeps its session with keep-alives, in the
// background; its output in LAB/run/phoneN.login. The unit closing the
// session (an app dropped for a receiver) ends the client.
struct HeldPhone {
    // How long the client waits for each reply: a busy unit answers late,
    // and only the unit ends a held session.
    static long long reply_ms() { return 60000LL * time_scale(); }
    pid_t pid = -1;
    int status = -1;
    std::string out;
    ~HeldPhone() { end(); }
    void start(const Lab& lab, int n);
    std::string text() const { return qz::lab::read_file(out); }
    bool logged_in() const { return text().find("login status 0") != std::string::npos; }
    // The client still holds its session (not ended by the unit).
    bool running();
    // The script execs the phone client: this pid is the phone's.
    void end();
};

// Skips the test unless it may run a lab here.
#define QZ_LAB_REQUIRED()                                                                      \
    do {                                                                                       \
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the lab's units run in network namespaces"; \
        QZ_SKIP_UNDER_EMULATION("a whole link in real time needs native speed");               \
    } while (0)

}  // namespace qz::test
