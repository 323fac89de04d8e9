/*
 * Works out the state of a lab from what it leaves on the host: its run/ folder, the units' root
 * folders, the files under /run/netns and /proc. Processes are found either by the network
 * namespace they live in or by a pid file, and are checked to belong to the lab or unit before
 * they are counted or signalled. unit_status gathers these findings for one unit, and unit_steps
 * and status_line turn them into text. watch runs its own loop on the same helpers, joins and
 * removes radio ports and calls the lab script. Nothing is cached here between calls, so callers
 * such as watch keep file offsets themselves.
 */
#include "lab/lab_state.h"
#include "lab/pid_signal.h"
#include "lab/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qz::lab {

// The pointer refers into units, so it lasts only as long as that vector is left unchanged. With
// duplicate names the first one wins.
const Unit* Conf::unit(const std::string& name) const {
    for (const Unit& u : units)
        if (u.name == name) return &u;
    return nullptr;
}

// A file that cannot be opened reads as an empty string, which callers take as "nothing known".
// Reading to the end of the stream instead of asking for the size also suits /proc files, whose
// reported size is 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file is read as words separated by white space, so no value may contain a blank. *out is
// written only on success; on failure the caller's Conf keeps its old content.
bool load_conf(const std::string& lab, Conf* out) {
    std::istringstream in(read_file(lab + "/run/lab.conf"));
    Conf c;
    c.lab = lab;
    std::string word;
    while (in >> word) {
        if (word == "prefix") in >> c.prefix;
        else if (word == "air") in >> c.air;
        else if (word == "script") in >> c.script;
        else if (word == "wired") in >> c.wired;
        else if (word == "standin") in >> c.standin;
        else if (word == "owner") in >> c.owner;
        else if (word == "unit") {
            // The order of the four words after "unit" is fixed: name, SoC root, module root, port
            // in the air namespace.
            Unit u;
            in >> u.name >> u.soc >> u.module >> u.port;
            c.units.push_back(u);
        } else {
            // Drops the rest of an unknown line, so that its values are not taken for keywords.
            std::string rest;
            std::getline(in, rest);
        }
    }
    // Namespace names are built from the prefix, so a configuration without it, or without a unit,
    // counts as no lab.
    if (c.prefix.empty() || c.units.empty()) return false;
    *out = c;
    return true;
}

// The key must start the line and be followed directly by '=', so "ch0" does not match
// "ch0_encoded=5". The last matching line wins: "a=1" followed by "a=2" gives "2".
std::string kv(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line, v;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0) v = line.substr(key.size() + 1);
    return v;
}

// Gives dflt when the key is missing or its value does not start with a number. Text after the
// digits is ignored, so "30/s" gives 30.
long kv_num(const std::string& text, const std::string& key, long dflt) {
    std::string v = kv(text, key);
    if (v.empty()) return dflt;
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    return end == v.c_str() ? dflt : n;
}

namespace {

// Signal 0 only tests for existence, and EPERM means the process exists but belongs to another
// user. The pid > 0 test matters because kill() takes 0 and negative numbers as process groups; it
// also turns the 0 of an empty pid file into "not alive".
bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The environment of a process names this root.
bool runs_for(pid_t pid, const std::string& root) { return environ_holds(pid, "QZ_SYSROOT=" + root); }

std::string now_text() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
    return buf;
}

// Runs a command and waits for it; its exit status, -1 when it could not run.
int run(const std::vector<std::string>& argv) {
    // The array borrows the strings of argv, which outlive the call. The cast is there only
    // because posix_spawnp wants char* const[].
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // What the watcher starts (a restarted unit's programs) takes a hang-up
    // as usual, though the watcher ignores it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t dflt;
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGHUP);
    // An ignored signal stays ignored across exec, so the default has to be asked for explicitly.
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    // The p variant looks a bare name such as "ip" up in PATH. The error comes back as the return
    // value, not in errno.
    const int rc = posix_spawnp(&pid, a[0], nullptr, &attr, a.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A command ended by a signal also gives -1, so callers can only tell 0 from failure.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The namespace (device, inode) of the network namespaces' files.
std::vector<std::pair<dev_t, ino_t>> netns_ids(const std::vector<std::string>& names) {
    // Names without a file are skipped, so the result can be shorter than names, or empty.
    std::vector<std::pair<dev_t, ino_t>> ids;
    for (const std::string& ns : names) {
        struct stat st;
        if (stat(("/run/netns/" + ns).c_str(), &st) == 0) ids.emplace_back(st.st_dev, st.st_ino);
    }
    return ids;
}

// stat follows the ns/net link to the namespace itself, which has the same device and inode as its
// file under /run/netns. A process that has ended meanwhile counts as outside.
bool in_netns(pid_t pid, const std::vector<std::pair<dev_t, ino_t>>& ids) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &st) != 0) return false;
    for (const auto& id : ids)
        if (id.first == st.st_dev && id.second == st.st_ino) return true;
    return false;
}

}  // namespace

// The result is a snapshot: a listed process may end, and its pid may be reused, before the caller
// acts on it.
std::vector<pid_t> netns_pids(const std::vector<std::string>& names) {
    std::vector<pid_t> pids;
    const auto ids = netns_ids(names);
    if (ids.empty()) return pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Keeps only the purely numeric entries of /proc; for "self" or "net" the conversion stops
        // at the first letter.
        if (*end != '\0' || pid <= 0) continue;
        if (in_netns(static_cast<pid_t>(pid), ids)) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return pids;
}

std::vector<pid_t> netns_pids(const std::string& ns) { return netns_pids(std::vector<std::string>{ns}); }

namespace {

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Whether `text` (arguments or variables, each ended by a NUL) holds `what`
// whole: not the tail of a longer name (no letter, digit or one of `more`
// before it) and, for a path, not the head of a longer one (it ends there
// or goes on with '/'). The lab in /tmp/lab must not claim what names
// /tmp/lab2 or /x/tmp/lab.
bool names_whole(const std::string& text, const std::string& what, const char* more, bool path) {
    // An empty search text would be found everywhere and claim every process.
    if (what.empty()) return false;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        // The start of the text counts as a separator, like the NUL between two arguments. The
        // test for NUL has to come before strchr, which also finds the terminating NUL of `more`.
        const char b = p > 0 ? text[p - 1] : '\0';
        if (b != '\0' && (isalnum(static_cast<unsigned char>(b)) || strchr(more, b) != nullptr)) continue;
        const size_t e = p + what.size();
        // Without path the end is left open on purpose: "lab-" has to match "lab-tx".
        if (!path || e == text.size() || text[e] == '\0' || text[e] == '/') return true;
    }
    return false;
}

// The lab's own: its command line names the lab folder or a namespace of
// the prefix, its environment the lab folder, or one of its open files
// lies in the lab folder (a FIFO holder's writing end).
bool lab_process(pid_t pid, const std::string& lab, const std::string& prefix) {
    // A relative folder or "/" alone is too unspecific to tell the lab's processes from others.
    if (lab.size() < 2 || lab.front() != '/') return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string cmd = read_file(proc + "/cmdline");
    if (names_whole(cmd, lab, "._-/", true) || (!prefix.empty() && names_whole(cmd, prefix + "-", "_-", false)))
        return true;
    if (names_whole(read_file(proc + "/environ"), lab, "._-/", true)) return true;
    DIR* d = opendir((proc + "/fd").c_str());
    if (!d) return false;
    bool held = false;
    char target[4096];
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // readlink does not terminate its result, hence the byte kept free for the NUL.
        const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // The added slash keeps files of /tmp/lab2 from counting for /tmp/lab.
        if (strncmp(target, (lab + "/").c_str(), lab.size() + 1) == 0) {
            held = true;
            break;
        }
    }
    closedir(d);
    return held;
}

}  // namespace

// Lists the processes anew in each round, so children forked meanwhile are caught too. With
// graceMs 2000 it sends SIGTERM for the first 2 s, SIGKILL for the next 10 s, and then gives up
// with false. Namespaces that do not exist hold no process and give true at once.
bool stop_netns(const std::vector<std::string>& names, int graceMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto ids = netns_ids(names);
    for (;;) {
        std::vector<pid_t> pids = netns_pids(names);
        if (pids.empty()) return true;
        const long ms = elapsed_ms(start);
        if (ms > graceMs + 10000) return false;
        // The namespace test is handed along because the pid may have passed to another process
        // since the listing.
        for (pid_t p : pids) signal_if(p, ms < graceMs ? SIGTERM : SIGKILL, [&](pid_t q) { return in_netns(q, ids); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool stop_pidfiles(const std::string& lab, const std::string& prefix, const std::vector<std::string>& files,
                   int graceMs) {
    // Each process is pinned by a pid file descriptor while it is ours, so
    // the wait and the SIGKILL reach that process and no later holder of
    // its pid.
    std::vector<int> fds;
    // The descriptor is opened before the ownership check. If the process ends in between and its
    // pid is reused, the check may look at the new holder, but the signal goes to the pinned
    // process and fails, and the descriptor is closed.
    for (const std::string& f : files) {
        const long pid = atol(read_file(f).c_str());
        // The pid file goes in any case, even when its process has ended or is not the lab's.
        unlink(f.c_str());
        if (pid <= 0) continue;
        const int fd = pidfd_open(static_cast<pid_t>(pid), 0);
        // A process that has already ended is nothing to stop and does not make the result false.
        if (fd < 0) continue;
        if (lab_process(static_cast<pid_t>(pid), lab, prefix) && pidfd_send_signal(fd, SIGTERM, nullptr, 0) == 0)
            fds.push_back(fd);
        else
            close(fd);
    }
    // The grace time is shared by all processes: with 3000 ms, if the first takes 2000, the second
    // has 1000 left. Once it is used up, poll with 0 still recognises those that have ended.
    const auto start = std::chrono::steady_clock::now();
    bool gone = true;
    for (int fd : fds) {
        // A pid file descriptor turns readable when its process ends.
        struct pollfd p = {fd, POLLIN, 0};
        const long left = graceMs - elapsed_ms(start);
        if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) {
            pidfd_send_signal(fd, SIGKILL, nullptr, 0);
            p.revents = 0;
            // poll stands before `&& gone` so that the wait also happens after an earlier process
            // has failed to end.
            gone = poll(&p, 1, 10000) > 0 && gone;
        }
        close(fd);
    }
    return gone;
}

// The arguments in cmdline are separated by NULs, so the first one is cut off there and then
// reduced to its base name: "/usr/bin/qz_app_TX" gives "qz_app_TX". A process that has ended gives
// "".
std::string program_of(pid_t pid) {
    std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg0 = cmd.substr(0, cmd.find('\0'));
    size_t slash = arg0.rfind('/');
    return slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
}

// A forked child that has not run another program still shows its parent's command line, so the
// parent's name tells the copy from the original.
bool forked_copy(pid_t pid, const std::string& program) {
    return program_of(qz::lab::proc_stat(pid).ppid) == program;
}

// Forked copies are left out, so a program with child processes of the same name is listed once.
std::vector<pid_t> find_program(const std::string& ns, const std::string& program) {
    std::vector<pid_t> found;
    for (pid_t p : netns_pids(ns))
        if (program_of(p) == program && !forked_copy(p, program)) found.push_back(p);
    return found;
}

// A pid file can outlive its daemon and the pid can be reused, so the process must also have this
// root in its environment. 0 means not running.
pid_t daemon_pid(const std::string& root, const std::string& name) {
    pid_t pid = static_cast<pid_t>(atol(read_file(root + "/var/run/" + name + ".pid").c_str()));
    return alive(pid) && runs_for(pid, root) ? pid : 0;
}

// The entry's name carries the daemon's pid, so an entry left by an earlier daemon does not count.
bool ap_on_air(const std::string& moduleRoot, const std::string& air) {
    pid_t pid = daemon_pid(moduleRoot, "hostapd");
    return pid > 0 && access((air + "/ap." + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The station's entry names the access point's entry under "ap". Both that file and the process
// behind it must still exist, so a station whose access point was killed is off the air.
bool station_on_air(const std::string& moduleRoot, const std::string& air) {
    pid_t pid = daemon_pid(moduleRoot, "wpa_supplicant");
    if (pid <= 0) return false;
    std::string entry = read_file(air + "/sta." + std::to_string(pid));
    std::string ap = kv(entry, "ap");
    if (ap.empty()) return false;
    size_t dot = ap.rfind('.');
    // The pid follows the last dot: "/x/ap.123" gives 123. Without a dot it becomes 0, which
    // alive() rejects.
    pid_t apPid = dot == std::string::npos ? 0 : static_cast<pid_t>(atol(ap.c_str() + dot + 1));
    return access(ap.c_str(), F_OK) == 0 && alive(apPid);
}

// Counts the lines whose first word is `word` and moves *from past the last whole line read, so
// each line is counted once over repeated calls. For "reboot", the line "reboot now" counts and
// "rebooted" does not. If the file cannot be read, *from stays as it is.
int count_lines_from(const std::string& path, const std::string& word, off_t* from) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    // A file shorter than the offset was truncated or replaced, so reading starts over.
    if (st.st_size < *from) *from = 0;
    // Only whole lines are counted: a line still being written is read
    // again next time.
    std::string text;
    char buf[65536];
    ssize_t n;
    off_t pos = *from;
    while ((n = pread(fd, buf, sizeof(buf), pos)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    close(fd);
    size_t end = text.rfind('\n');
    if (end == std::string::npos) return 0;
    int count = 0;
    // For "reboot\nreb" end is 6: the first line counts, p becomes 7 and the loop stops. *from
    // grows by 7, and the next call starts at "reb".
    for (size_t p = 0; p <= end;) {
        size_t e = text.find('\n', p);
        if (text.compare(p, word.size(), word) == 0 && (p + word.size() == e || text[p + word.size()] == ' ')) count++;
        p = e + 1;
    }
    *from += static_cast<off_t>(end + 1);
    return count;
}

// Each line is a command and its bytes, all in hex: "51=02 00" gives m[0x51] = {2, 0}. A later
// line for the same command replaces the earlier one.
std::map<int, std::vector<unsigned char>> mcu_state(const std::string& socRoot) {
    std::map<int, std::vector<unsigned char>> m;
    std::istringstream in(read_file(socRoot + "/var/mcu_state"));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        int cmd = static_cast<int>(strtol(line.substr(0, eq).c_str(), nullptr, 16));
        std::vector<unsigned char> bytes;
        std::istringstream hex(line.substr(eq + 1));
        std::string b;
        while (hex >> b) bytes.push_back(static_cast<unsigned char>(strtoul(b.c_str(), nullptr, 16)));
        m[cmd] = bytes;
    }
    return m;
}

namespace {

// The radio module's command server (the system manager is its client).
constexpr int kModuleCmdPort = 11112;

// TCP connections the server holds on a local port, seen from a process of the
// namespace (each namespace has its own /proc/PID/net/tcp).
int established_on(pid_t inNs, int port) {
    std::istringstream in(read_file("/proc/" + std::to_string(inNs) + "/net/tcp"));
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        size_t colon = local.find(':');
        // Addresses are written as hex ADDRESS:PORT, so a local port of "EA67" is 60007. A
        // listening socket has state 0A and is not counted.
        if (colon == std::string::npos) continue;
        // A connection the peer has closed counts until the server has let
        // it go too (CLOSE_WAIT): until then the server still holds it.
        if (strtol(local.c_str() + colon + 1, nullptr, 16) == port && (state == "01" || state == "08")) n++;
    }
    return n;
}

// Gives the rest of the line after the last occurrence of head, or "" without one.
std::string last_match(const std::string& text, const std::string& head) {
    size_t p = text.rfind(head);
    if (p == std::string::npos) return "";
    size_t e = text.find('\n', p);
    return text.substr(p + head.size(), e == std::string::npos ? std::string::npos : e - p - head.size());
}

// Limits the reading of long logs: of 100000 bytes with a limit of 65536, reading starts at 34464.
// The first line may therefore be cut.
std::string tail_of(const std::string& path, size_t bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st;
    std::string out;
    if (fstat(fd, &st) == 0) {
        off_t from = st.st_size > static_cast<off_t>(bytes) ? st.st_size - static_cast<off_t>(bytes) : 0;
        out.resize(static_cast<size_t>(st.st_size - from));
        ssize_t n = pread(fd, out.data(), out.size(), from);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return out;
}

}  // namespace

// A value whose source file or entry is missing is left as UnitStatus sets it up or as kv_num
// defaults it; status_line shows negative numbers as "?".
UnitStatus unit_status(const Conf& conf, const Unit& u) {
    UnitStatus s;
    s.powered = read_file(conf.lab + "/run/" + u.name + ".power").rfind("on", 0) == 0;
    const std::string ns = conf.prefix + "-" + u.name;
    const std::string R = u.ap() ? "TX" : "RX";
    std::vector<pid_t> sup = find_program(ns, "qz_upgrade_" + R);
    s.supervisor = !sup.empty();
    s.engine = !find_program(ns, "qz_app_" + R).empty();
    std::vector<pid_t> mng = find_program(ns, "qz_sysmng_" + R);
    s.manager = !mng.empty();
    // The radio module has a namespace of its own, named after the unit with an "m" added:
    // "lab-tx" and "lab-txm" for prefix "lab".
    s.module = !find_program(ns + "m", u.ap() ? "qz_wifi_ap" : "qz_wifi_sta").empty();
    // A wired lab has no radio entries to look at, so power alone decides.
    s.onAir = conf.wired ? s.powered : u.ap() ? ap_on_air(u.module, conf.air) : station_on_air(u.module, conf.air);

    auto mcu = mcu_state(u.soc);
    if (mcu.count(0x53) && !mcu[0x53].empty()) s.pairing = mcu[0x53][0];
    if (mcu.count(0x51) && mcu[0x51].size() >= 2) {
        // The value 2 stands for linked in either byte. The access point adds up both, so {2, 0}
        // gives one receiver; a station looks only at the first.
        if (u.ap()) s.linkedReceivers = (mcu[0x51][0] == 2) + (mcu[0x51][1] == 2);
        else s.linked = mcu[0x51][0] == 2;
    }
    // The manager's pid serves only as a window into the unit's namespace; the count covers the
    // whole namespace.
    if (u.ap() && !mng.empty()) s.phones = established_on(mng[0], 60007);
    if (u.ap()) {
        std::string venc = read_file(u.soc + "/var/venc_stat");
        s.encoded = kv_num(venc, "ch0_encoded");
        s.bitRate = kv_num(venc, "ch0_bitrate");
        s.measuredRate = kv_num(venc, "ch0_measured");
        s.perSecond = kv_num(venc, "ch0_per_s");
    }
    if (!u.ap()) {
        std::string vo = read_file(u.soc + "/var/vo_stat");
        s.shown = kv_num(vo, "shown");
        s.perSecond = kv_num(vo, "shown_per_s");
        s.frame = kv_num(vo, "frame");
        s.latencyUs = kv_num(vo, "latency_us");
        s.maxLatencyUs = kv_num(vo, "max_latency_us");
        std::string drops = last_match(tail_of(u.soc + "/var/app.log", 65536), "lost frame count:");
        // Only the last 64 KiB of the log are searched, and no match counts as 0, not as unknown.
        s.dropped = drops.empty() ? 0 : atol(drops.c_str());
        // A restarted GUI shows nothing until it is told again.
        std::string gui = tail_of(u.soc + "/var/gui.log", 65536);
        size_t started = gui.rfind("start pid=");
        // Cuts off what earlier runs of the GUI wrote. If the start line lies before the part
        // read, all of that part belongs to the current run.
        if (started != std::string::npos) gui.erase(0, started);
        std::string text = last_match(gui, " text=\"");
        // Ends the text at the last quote of the line, so quotes within the reminder survive.
        s.reminder = text.substr(0, text.rfind('"'));
    }
    return s;
}

// The words come in a fixed order, not in the order of time, and a missing word means not reached:
// "power up eng pairing=1" has no manager yet. A unit without power gives only "off".
std::string unit_steps(const Conf& conf, const Unit& u) {
    const UnitStatus s = unit_status(conf, u);
    if (!s.powered) return "off";
    std::string out = "power";
    auto step = [&](bool reached, const char* word) {
        if (reached) out += std::string(" ") + word;
    };
    step(s.supervisor, "up");
    step(s.engine, "eng");
    step(s.manager, "mng");
    step(s.module, "mod");
    // Counts as soon as command 0x51 has been recorded, whatever link state it carries.
    step(mcu_state(u.soc).count(0x51) > 0, "panel");
    bool linked = false;
    for (pid_t p : find_program(conf.prefix + "-" + u.name + "m", u.ap() ? "qz_wifi_ap" : "qz_wifi_sta"))
        linked = linked || established_on(p, kModuleCmdPort) > 0;
    step(linked, "module");
    step(s.onAir, "air");
    if (s.pairing >= 0) out += " pairing=" + std::to_string(s.pairing);
    const int l = u.ap() ? s.linkedReceivers : s.linked;
    // A negative value means not reported yet and leaves the word out, while 0 is printed.
    if (l >= 0) out += " linked=" + std::to_string(l);
    step(s.shown > 0, "shown");
    return out;
}

std::string status_line(const Unit& u, const UnitStatus& s) {
    char buf[512];
    auto yn = [](bool b) { return b ? '+' : '-'; };
    auto num = [](long v) { return v < 0 ? std::string("?") : std::to_string(v); };
    static const char* const kPair[] = {"-", "started", "success", "failed", "time-out"};
    // 0 and values outside the table both show as "-", so the index never leaves kPair.
    std::string pairing = s.pairing >= 1 && s.pairing <= 4 ? kPair[s.pairing] : "-";
    if (!s.powered) {
        snprintf(buf, sizeof(buf), "%-2s  powered off", u.name.c_str());
        return buf;
    }
    if (!s.supervisor && !s.engine && !s.manager && !s.module) {
        snprintf(buf, sizeof(buf), "%-2s  powered on, but none of its programs runs", u.name.c_str());
        return buf;
    }
    const std::string rate = s.perSecond < 0 ? "" : " (" + std::to_string(s.perSecond) + "/s)";
    // n is where the part for the unit's kind is appended. The buffer limits the whole line to 511
    // characters, so a very long reminder is cut.
    int n = snprintf(buf, sizeof(buf), "%-2s  up%c eng%c mng%c mod%c air%c  pairing %-8s", u.name.c_str(),
                     yn(s.supervisor), yn(s.engine), yn(s.manager), yn(s.module), yn(s.onAir), pairing.c_str());
    if (u.ap()) {
        snprintf(buf + n, sizeof(buf) - n, "  receivers %s  phones %s  encoded %s%s  kbit/s %s of %s",
                 num(s.linkedReceivers).c_str(), num(s.phones).c_str(), num(s.encoded).c_str(), rate.c_str(),
                 num(s.measuredRate).c_str(), num(s.bitRate).c_str());
    } else {
        // Latencies are cut to whole milliseconds: 41900 us shows as 41.
        snprintf(buf + n, sizeof(buf) - n,
                 "  link %s  shown %s%s dropped %s  latency %s ms (max %s)  reminder \"%s\"",
                 s.linked < 0 ? "?" : (s.linked ? "up" : "down"), num(s.shown).c_str(), rate.c_str(),
                 num(s.dropped).c_str(),
                 s.latencyUs < 0 ? "?" : std::to_string(s.latencyUs / 1000).c_str(),
                 s.maxLatencyUs < 0 ? "?" : std::to_string(s.maxLatencyUs / 1000).c_str(), s.reminder.c_str());
    }
    return buf;
}

// Explains the columns of status_line and has to change together with them.
std::string status_legend() {
    return "status lines, one per unit, once a second:\n"
           "  up eng mng mod  + running, - not: upgrade service (it starts the other two), media engine,\n"
           "                  system manager, radio-module program\n"
           "  air             + the unit's radio is on the air (access point up, station associated)\n"
           "  pairing         what the unit's front panel last showed: -, started, success, failed, time-out\n"
           "  tx              receivers logged in, phone control connections, pictures encoded (a second),\n"
           "                  kbit/s M of T: the stream measured over the last 2 s, of the encoder's target\n"
           "  rx              link to the transmitter, frames shown (a second) and dropped,\n"
           "                  capture-to-display latency now (max), the text on the receiver's screen\n"
           "  ?               not known yet: the program that reports it (media engine, or the system\n"
           "                  manager telling the front panel) has not done so since the unit started\n";
}

// Returns the reason as text, or "" while the lab lives. Missing namespaces are reported ahead of
// a missing watcher, as they mean that nothing can run.
std::string lab_dead(const Conf& conf) {
    std::string gone;
    std::istringstream in(read_file(conf.lab + "/run/netns"));
    for (std::string ns; std::getline(in, ns);)
        if (!ns.empty() && access(("/run/netns/" + ns).c_str(), F_OK) != 0) gone += " " + ns;
    if (!gone.empty()) return "its namespaces" + gone + " are gone (removed from outside the lab): nothing of it runs";
    // A missing or empty pid file gives 0, which counts as no watcher.
    const pid_t watcher = static_cast<pid_t>(atol(read_file(conf.lab + "/run/watch.pid").c_str()));
    if (!alive(watcher)) return "its watcher no longer runs";
    return "";
}

// Reads the configuration once and runs until lab.conf disappears, which is the sign to end. It
// returns 1 only when there is no lab to begin with.
int watch(const std::string& lab) {
    Conf conf;
    if (!load_conf(lab, &conf)) {
        fprintf(stderr, "qz_lab watch: no lab at %s\n", lab.c_str());
        return 1;
    }
    // joined holds the last port state that was set successfully, and seen the read position in
    // each root's calls.log.
    std::map<std::string, bool> joined;
    std::map<std::string, off_t> seen;
    // Reboots recorded before the watcher started are history.
    for (const Unit& u : conf.units) {
        // The count is thrown away; the call only moves the offset to the end of the whole lines.
        for (const std::string& root : {u.soc, u.module}) count_lines_from(root + "/var/calls.log", "reboot", &seen[root]);
        joined[u.name] = false;
    }
    // Mode "e" closes the log on exec, so commands started by run() do not inherit it. Without a
    // log the watcher works on silently.
    FILE* log = fopen((lab + "/run/air.log").c_str(), "ae");
    if (log) setvbuf(log, nullptr, _IOLBF, 0);
    while (access((lab + "/run/lab.conf").c_str(), F_OK) == 0) {
        // A test killed at its time-out never takes its lab down: the lab
        // would stream on, loading the machine for every later test.
        if (conf.owner > 0 && kill(static_cast<pid_t>(conf.owner), 0) != 0 && errno == ESRCH) {
            // Only ESRCH counts as gone; EPERM would mean a living owner under another user.
            if (log) fprintf(log, "%s owner %ld gone: taking the lab down\n", now_text().c_str(), conf.owner);
            if (log) fclose(log);
            run({conf.script, "down", lab});
            return 0;
        }
        for (const Unit& u : conf.units) {
            bool want = u.ap() ? ap_on_air(u.module, conf.air) : station_on_air(u.module, conf.air);
            if (!conf.wired && want != joined[u.name]) {
                // Attaches the port to the bridge "air", or detaches it, so that frames pass only
                // while the radio is on the air.
                std::vector<std::string> cmd = {"ip", "-n", conf.prefix + "-air", "link", "set", u.port};
                if (want) {
                    cmd.push_back("master");
                    cmd.push_back("air");
                } else {
                    cmd.push_back("nomaster");
                }
                int rc = run(cmd);
                if (log) fprintf(log, "%s %s %s%s\n", now_text().c_str(), want ? "join" : "leave", u.name.c_str(),
                                 rc == 0 ? "" : " (ip failed)");
                // A failed change is not recorded and is therefore tried again in the next round.
                if (rc == 0) joined[u.name] = want;
            }
            for (const auto& [root, name] : {std::pair{u.soc, u.name}, std::pair{u.module, u.name + "m"}}) {
                // Several reboot lines found in one round cause a single restart. The offset has
                // already moved on when the script starts, so a reboot recorded while it runs is
                // seen next time.
                if (count_lines_from(root + "/var/calls.log", "reboot", &seen[root]) > 0) {
                    if (log) fprintf(log, "%s reboot %s\n", now_text().c_str(), name.c_str());
                    // run() waits for the script, so the gating of all units pauses until the
                    // restart is done.
                    run({conf.script, "reboot", lab, name});
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (log) fclose(log);
    return 0;
}

}  // namespace qz::lab
