// What the lab (scripts/qz_lab.sh) knows of itself and reads back from its
// units: its layout (LAB/run/lab.conf), the processes of its namespaces,
// the radio stand-ins' air state, and the figures a status line shows.
// Shared by the lab's watcher and status program and by the system tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qz::lab {

struct Unit {
    std::string name;    // "tx", "rx", "r2", "r3"
    std::string soc;     // SoC root
    std::string module;  // radio-module root
    std::string port;    // the module's port on the air bridge ("a-rx")
    bool ap() const { return name == "tx"; }
};

struct Conf {
    std::string lab;
    std::string prefix;  // namespace names: PREFIX-tx, PREFIX-air, ...
    std::string air;     // the radio stand-ins' shared air folder
    std::string script;  // scripts/qz_lab.sh
    bool wired = false;    // a radio-module program is missing: every module is on the air
    bool standin = false;  // the lab's stand-ins run in place of the system managers
    long owner = 0;        // the process the lab lives for (LAB_OWNER); 0: none
    std::vector<Unit> units;
    const Unit* unit(const std::string& name) const;
};

// Reads LAB/run/lab.conf; false when the lab is not (or no longer) there.
bool load_conf(const std::string& lab, Conf* out);

std::string read_file(const std::string& path);
// The value of KEY in KEY=VALUE lines (the last one), "" when absent.
std::string kv(const std::string& text, const std::string& key);
long kv_num(const std::string& text, const std::string& key, long dflt = -1);

// Processes of a named network namespace (as "ip netns pids" finds them).
std::vector<pid_t> netns_pids(const std::string& ns);
// Processes of several namespaces, one pass over /proc.
std::vector<pid_t> netns_pids(const std::vector<std::string>& names);
// Ends every process of the namespaces by pid: SIGTERM, and SIGKILL to what
// is left after graceMs; each round takes the list anew (a supervisor may
// start a program meanwhile). True when none is left.
bool stop_netns(const std::vector<std::string>& names, int graceMs);
// Ends the processes recorded in pid files of a lab (FIFO holders, relays,
// the watcher, programs started through a namespace): SIGTERM, SIGKILL
// after graceMs. A recorded pid is signalled only while its process is
// still the lab's (its command line names the lab folder or the namespace
// prefix, its environment the lab folder, or it holds a file of the lab
// open): a pid the machine has given to another process since is left
// alone. True when none of the lab's is left.
bool stop_pidfiles(const std::string& lab, const std::string& prefix, const std::vector<std::string>& files,
                   int graceMs);
// The program a process runs: the base name of its argv[0].
std::string program_of(pid_t pid);
// A program's own child between fork and exec (about to run a tool)
// still shows the program's name: true for such a copy.
bool forked_copy(pid_t pid, const std::string& program);
// The processes of a namespace running a program of that base name.
std::vector<pid_t> find_program(const std::string& ns, const std::string& program);

// The live daemon NAME that the radio stand-ins started for a root
// (var/run/NAME.pid naming a process whose environment names the root), or 0.
pid_t daemon_pid(const std::string& root, const std::string& name);
// The access point of a module root is on the air: its hostapd runs and
// publishes itself.
bool ap_on_air(const std::string& moduleRoot, const std::string& air);
// The station of a module root is associated with a live access point.
bool station_on_air(const std::string& moduleRoot, const std::string& air);

// Lines of a file beginning with `word` from byte `from` on; `from` moves to
// the end read. A file shorter than `from` was replaced: counted anew.
int count_lines_from(const std::string& path, const std::string& word, off_t* from);

// The last payload of each command the unit sent its MCU simulator
// (var/mcu_state of the SoC root), by command.
std::map<int, std::vector<unsigned char>> mcu_state(const std::string& socRoot);

// One unit's figures, as the status line shows them.
struct UnitStatus {
    bool powered = false;
    bool supervisor = false, engine = false, manager = false, module = false;
    bool onAir = false;
    int pairing = -1;        // the last pairing notice to the MCU (1 started, 2 success, 3 fail, 4 time-out)
    int linkedReceivers = -1;  // transmitter: receivers linked, from the MCU display report
    int linked = -1;           // receiver: logged in to the transmitter, from its MCU display report
    int phones = -1;           // transmitter: phone control connections
    long encoded = -1, bitRate = -1;  // transmitter: main-stream pictures encoded, its target bit rate (kbit/s)
    long measuredRate = -1;           // transmitter: the main stream's bit rate over the last seconds (kbit/s)
    long shown = -1, latencyUs = -1, maxLatencyUs = -1, frame = -1;  // receiver's display
    long perSecond = -1;       // pictures encoded (transmitter) or shown (receiver) a second, over the last 2 s

    long dropped = -1;         // receiver: frames its drop policy dropped
    std::string reminder;      // receiver: the last text its GUI stand-in was told
};
UnitStatus unit_status(const Conf& conf, const Unit& unit);
// How far a unit has come from power-on to a picture, one word a step
// reached: "power", "up", "eng", "mng", "mod" (its programs), "panel" (the
// system manager answered its MCU), "module" (the system manager holds
// its radio module's command link), "air", "pairing=N", "linked=N"
// (transmitter: receivers; receiver: 0/1), "shown" (a receiver showed a
// frame). Waits follow it: they go on while it changes.
std::string unit_steps(const Conf& conf, const Unit& unit);
std::string status_line(const Unit& unit, const UnitStatus& s);
// What the status lines' words and signs mean, a few lines.
std::string status_legend();
// Why a lab no longer runs ("" while it does): namespaces it created that
// are gone (removed from outside), or its watcher ended.
std::string lab_dead(const Conf& conf);

// The watcher: gates each module's port on the air bridge by the air
// state, and restarts a namespace whose root recorded a "reboot", until
// the lab's folder goes. Runs in the machine's namespace.
int watch(const std::string& lab);

}  // namespace qz::lab
