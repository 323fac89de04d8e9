#include "system/lab_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/test_guard.h"

namespace qz::test {

namespace fs = std::filesystem;

int run_sh(const std::string& cmd, std::string* out) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

long long mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wait_for(const std::function<bool()>& pred, long long ms) {
    const long long until = mono_ms() + ms;
    for (;;) {
        if (pred()) return true;
        if (mono_ms() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool wait_progress(const std::function<bool()>& pred, const std::function<std::string()>& progress,
                   long long stallMs, std::string* stuck) {
    std::string last = progress();
    long long moved = mono_ms();
    for (;;) {
        if (pred()) return true;
        std::string now = progress();
        if (now != last) {
            last = std::move(now);
            moved = mono_ms();
        } else if (mono_ms() - moved >= stallMs) {
            if (stuck) *stuck = last;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

MachineView MachineView::take() {
    MachineView v;
    std::string names;
    run_sh("ip netns list", &names);
    std::istringstream in(names);
    std::string line;
    while (std::getline(in, line)) {
        std::string name = line.substr(0, line.find(' '));
        if (!name.empty()) v.netns.insert(name);
    }
    // Every fixed path the programs and stand-ins use outside /tmp/cfgfs
    // and the device files: on a host they exist only under a unit root.
    static const char* const kFixed[] = {
        "/tmp/appUnixUdp", "/tmp/sysUnixUdp", "/tmp/upgradeUnixUdp", "/tmp/cfgfs", "/tmp/firmware",
        "/tmp/sat.txt", "/tmp/cont.txt", "/tmp/hue.txt", "/tmp/lum.txt", "/tmp/wifi.bin",
        "/tmp/upgrade_success", "/tmp/upgrade_fail", "/tmp/sys_error", "/tmp/dev_mac_info",
        "/tmp/wifiAppPkg_M47_AP", "/tmp/wifiAppPkg_M47_STA", "/opt/zuda", "/opt/apperr.flag", "/etc/qz_info",
        "/etc/wpa.conf", "/etc/wpa2", "/etc/pcSetSsid", "/etc/channelList", "/etc/udhcpd.conf", "/etc/artImage",
        "/dev/ttyAMA1", "/dev/ttyAMA2", "/dev/ttyUSB0", "/dev/hdmi_it6801fn", "/dev/gs2972",
        "/proc/simple_config", "/var/calls.log", "/var/air", "/var/radio",
    };
    for (const char* p : kFixed) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(p, ec))) v.tmp.insert(p);
    }
    return v;
}

int Lab::lab(const std::string& args, std::string* out) const {
    return run_sh(std::string(QZ_SOURCE_DIR "/scripts/qz_lab.sh ") + args, out);
}

bool Lab::up(const LabOptions& o) {
    down();
    char tmpl[] = "/tmp/qzlab-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return false;
    }
    std::string dir = tmpl;
    // A test killed while its lab comes up (before the lab's own watcher
    // runs) or runs: its guard kills the lab's programs with the test's
    // other processes, then takes the lab's namespaces and folder down.
    at_test_end(std::string(QZ_SOURCE_DIR "/scripts/qz_lab.sh down ") + dir + " > /dev/null 2>&1; rm -rf " + dir);
    std::ostringstream cmd;
    cmd << "LAB_RECEIVERS=" << o.receivers << " LAB_SIZE=" << o.size << " LAB_FPS=" << o.fps
        << " LAB_CODEC=" << o.codec << " LAB_PHONES=" << o.phones << " LAB_OWNER=" << getpid();
    if (o.standin >= 0) cmd << " LAB_STANDIN=" << o.standin;
    if (o.wiredAir) cmd << " LAB_AIR=wired";
    cmd << " " QZ_SOURCE_DIR "/scripts/qz_lab.sh up " << dir
        << " " QZ_BUILD_DIR;
    upMs_ = mono_ms();
    if (run_sh(cmd.str(), &error_) != 0 || !qz::lab::load_conf(dir, &conf_)) {
        // A failed "up" has taken itself down; the folder may be left.
        std::error_code ec;
        fs::remove_all(dir, ec);
        return false;
    }
    dir_ = dir;
    return true;
}

void Lab::down() {
    if (dir_.empty()) return;
    lab("down " + dir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
}

int Lab::phone(int n, const std::string& args, std::string* out) const {
    return lab("phone " + dir_ + " " + std::to_string(n) + " " + args, out);
}

qz::lab::UnitStatus Lab::status(const std::string& unit) const {
    const qz::lab::Unit* u = conf_.unit(unit);
    return u ? qz::lab::unit_status(conf_, *u) : qz::lab::UnitStatus{};
}

std::vector<pid_t> Lab::pids(const std::string& unit, const std::string& program) const {
    bool module = program.rfind("qz_wifi_", 0) == 0;
    return qz::lab::find_program(ns(module ? unit + "m" : unit), program);
}

pid_t Lab::pid(const std::string& unit, const std::string& program) const {
    std::vector<pid_t> p = pids(unit, program);
    return p.size() == 1 ? p[0] : 0;
}

std::string Lab::steps() const {
    std::string out;
    for (const qz::lab::Unit& u : conf_.units) out += u.name + " " + qz::lab::unit_steps(conf_, u) + "\n";
    return out;
}

bool Lab::managers_ready(long long stallMs) {
    auto ready = [&] {
        for (const qz::lab::Unit& u : conf_.units)
            if (qz::lab::mcu_state(u.soc).count(0x51) == 0) return false;
        return true;
    };
    return wait_progress(ready, [&] { return steps(); }, stallMs, &stuck_);
}

bool Lab::pair_and_stream(long long stallMs) {
    // The lab's own pairing, one receiver at a time as at a real
    // transmitter (the first receiver that logs in ends the transmitter's
    // pairing); it says how long the keys took to a frame.
    for (const qz::lab::Unit& u : conf_.units)
        if (!u.ap() && !pair(u.name, stallMs)) return false;
    for (const qz::lab::Unit& u : conf_.units) {
        if (u.ap()) continue;
        if (!frames_flow(u.name, 1, stallMs)) return false;
    }
    return true;
}

bool Lab::pair(const std::string& unit, long long stallMs) {
    static const std::string kKeyToFrame = "key to first frame ";
    if (lab("pair " + dir_ + " " + unit + " " + std::to_string((stallMs + 999) / 1000), &lastPair_) != 0) return false;
    const size_t at = lastPair_.find(kKeyToFrame);
    if (at != std::string::npos) pairMs_[unit] = atoll(lastPair_.c_str() + at + kKeyToFrame.size());
    return true;
}

bool Lab::frames_flow(const std::string& unit, long more, long long stallMs) const {
    // The display's count starts again with every codec start (a new
    // input, a restarted engine): frames are counted across such restarts.
    long prev = std::max(0L, shown(unit)), gained = 0;
    return wait_progress(
        [&] {
            const long now = std::max(0L, shown(unit));
            gained += now >= prev ? now - prev : now;
            prev = now;
            return gained >= more;
        },
        [&] { return std::to_string(gained); }, stallMs);
}

bool Lab::logged_in(HeldPhone& phone) const {
    // The client's own time-out ends a login the unit does not answer;
    // the bound here only guards against a client that hangs.
    return wait_for([&] { return phone.logged_in() || !phone.running(); }, 2 * HeldPhone::reply_ms()) &&
           phone.logged_in();
}

std::string Lab::report() const {
    if (dir_.empty()) return "(no lab)";
    std::string out;
    run_sh("cd " + dir_ + " && for f in run/air.log run/power.log run/watch.out run/*.out */var/sys.log */var/upgrade.log "
           "*/var/app.log */var/gui.log */var/mcu_state */var/vo_stat; do [ -f \"$f\" ] && { echo \"== $f\"; tail -n 25 \"$f\"; }; done",
           &out);
    std::string st;
    lab("status " + dir_, &st);
    return (lastPair_.empty() ? "" : "== pair\n" + lastPair_) +
           (stuck_.empty() ? "" : "== no progress for the wait's bound; steps reached:\n" + stuck_) + st + out;
}

void HeldPhone::start(const Lab& lab, int n) {
    out = lab.dir() + "/run/phone" + std::to_string(n) + ".login";
    // Made before the fork: the child of a threaded process only execs.
    const std::string script = QZ_SOURCE_DIR "/scripts/qz_lab.sh";
    const std::string dir = lab.dir();
    const std::string num = std::to_string(n);
    // A phone keeps its session until the unit ends it: a reply that a busy
    // host delays is waited for, not taken as the end.
    const std::string wait = std::to_string(reply_ms());
    pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(script.c_str(), script.c_str(), "phone", dir.c_str(), num.c_str(), "--timeout", wait.c_str(), "login",
              "keepalive", "1000000", static_cast<char*>(nullptr));
        _exit(127);
    }
}

bool HeldPhone::running() {
    if (pid <= 0) return false;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}

void HeldPhone::end() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace qz::test
