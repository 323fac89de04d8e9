// The whole link as a user meets it: cold start to the first frame shown,
// the upgrade service bringing back each program killed under it, the
// transmitter powered off and on under receivers that stay up, and hostile
// traffic from a phone's address on every port. One lab with two receivers
// serves the cases in order (bringing a lab up and down costs more than a
// case); each case leaves it streaming.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "lab/pid_signal.h"
#include "system/lab_fixture.h"

using namespace qz::test;

namespace {

const char* const kRole[] = {"tx", "rx"};

std::string prog(const std::string& kind, const std::string& unit) {
    return kind + (unit == "tx" ? "_TX" : "_RX");
}

// The lasting programs of namespaces (the short-lived tools a program
// runs now and then are left out) with their pids.
std::map<pid_t, std::string> programs_in(const std::vector<std::string>& names) {
    static const std::set<std::string> kLasting = {
        "qz_upgrade_TX", "qz_upgrade_RX", "qz_app_TX", "qz_app_RX", "qz_sysmng_TX", "qz_sysmng_RX", "qt",
        "qz_wifi_ap",    "qz_wifi_sta",   "qz_mcu_sim", "qz_fpga_sim"};
    std::map<pid_t, std::string> out;
    for (pid_t p : qz::lab::netns_pids(names)) {
        std::string prog = qz::lab::program_of(p);
        if (kLasting.count(prog) && !qz::lab::forked_copy(p, prog)) out[p] = prog;
    }
    return out;
}

std::map<pid_t, std::string> unit_programs(const Lab& lab) {
    std::vector<std::string> names = {lab.ns("hw")};
    for (const qz::lab::Unit& u : lab.conf().units) {
        names.push_back(lab.ns(u.name));
        names.push_back(lab.ns(u.name + "m"));
    }
    return programs_in(names);
}

// Traffic a hostile phone sends from its namespace: random, truncated,
// oversized and replayed frames to every port of every unit address, TCP
// and UDP, for `ms`. Runs in a child that enters the phone's namespace.
void hostile_phone(const std::string& ns, long long ms) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
        signal(SIGPIPE, SIG_IGN);
        std::mt19937 rng(12345);
        const char* const addrs[] = {"192.168.218.10", "192.168.218.20", "192.168.218.100", "192.168.218.200"};
        const int tcp[] = {60007, 60008, 11114, 11112, 5554};
        const int udp[] = {60006, 40004, 60007};
        // A frame of the phone channel's shape (magic-less: random header),
        // an RTSP-looking line, and random bytes of every size up to 64 KiB.
        std::vector<std::vector<unsigned char>> sent;
        auto frame = [&] {
            std::vector<unsigned char> f;
            switch (rng() % 4) {
            case 0: f.resize(1 + rng() % 18); break;     // shorter than a header
            case 1: f.resize(19 + rng() % 256); break;   // a header and a body
            case 2: f.resize(1000 + rng() % 64000); break;  // oversized
            default:
                if (!sent.empty()) return sent[rng() % sent.size()];  // replayed
                f.resize(64);
            }
            for (auto& b : f) b = static_cast<unsigned char>(rng());
            if (f.size() > 20 && rng() % 2) {
                static const char kRtsp[] = "OPTIONS rtsp://192.168.218.10:5554/main RTSP/1.0\r\nCSeq: ";
                f.resize(std::max<size_t>(f.size(), sizeof(kRtsp)));
                std::copy(kRtsp, kRtsp + sizeof(kRtsp) - 1, f.begin());
            }
            if (sent.size() < 64) sent.push_back(f);
            return f;
        };
        const long long until = mono_ms() + ms;
        while (mono_ms() < until) {
            for (const char* a : addrs) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                inet_pton(AF_INET, a, &to.sin_addr);
                for (int port : udp) {
                    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    to.sin_port = htons(static_cast<uint16_t>(port));
                    for (int i = 0; i < 4; i++) {
                        std::vector<unsigned char> f = frame();
                        sendto(s, f.data(), std::min<size_t>(f.size(), 65000), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&to), sizeof(to));
                    }
                    close(s);
                }
                for (int port : tcp) {
                    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    timeval tv{0, 200000};
                    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                    to.sin_port = htons(static_cast<uint16_t>(port));
                    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
                        for (int i = 0; i < 3; i++) {
                            std::vector<unsigned char> f = frame();
                            if (send(s, f.data(), f.size(), MSG_NOSIGNAL) < 0) break;
                        }
                        // Half the connections end abruptly (a reset).
                        if (rng() % 2) {
                            linger l{1, 0};
                            setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                        }
                    }
                    close(s);
                }
            }
        }
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "the hostile phone failed: " << (WIFEXITED(st) ? "exit " : "signal ")
        << (WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
}

// Milliseconds since local midnight, of now or of a log line's
// "HH:MM:SS.mmm" stamp (the lab's log layout); -1 when none.
long long day_ms_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    return ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When the supervisor's log says it started the program with this pid.
long long started_at(const std::string& log, pid_t pid) {
    const std::string text = qz::lab::read_file(log);
    const size_t p = text.rfind("process fork successed, " + std::to_string(pid) + "!");
    if (p == std::string::npos) return -1;
    const size_t line = text.rfind('\n', p);
    int h, m, sec, ms;
    if (sscanf(text.c_str() + (line == std::string::npos ? 0 : line + 1), "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4)
        return -1;
    return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
}

class Link : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || qz::test::under_emulation()) return;
        before_ = new MachineView(MachineView::take());
        lab_ = new Lab();
        LabOptions o;
        o.receivers = 2;
        if (!lab_->up(o)) {
            upError_ = lab_->error();
            delete lab_;
            lab_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        const std::string prefix = lab_ ? lab_->prefix() + "-" : std::string();
        delete lab_;
        lab_ = nullptr;
        if (before_) {
            // Nothing of the lab outlives it on the machine.
            const MachineView after = MachineView::take();
            for (const std::string& p : after.tmp)
                EXPECT_TRUE(before_->tmp.count(p)) << p << " appeared on the machine";
            for (const std::string& n : after.netns)
                EXPECT_TRUE(prefix.empty() || n.rfind(prefix, 0) != 0) << n << " outlived the lab";
            delete before_;
            before_ = nullptr;
        }
    }
    void SetUp() override {
        QZ_LAB_REQUIRED();
        ASSERT_NE(lab_, nullptr) << upError_;
        if (lab_->standin())
            printf("(the build lacks the units' own system managers or radio programs: the lab runs its stand-ins)\n");
        // Every case begins with the link streaming.
        ASSERT_TRUE(lab_->pair_and_stream(90000 * time_scale())) << lab_->report();
    }

    static Lab* lab_;
    static MachineView* before_;
    static std::string upError_;
};

Lab* Link::lab_ = nullptr;
MachineView* Link::before_ = nullptr;
std::string Link::upError_;

TEST_F(Link, ColdStartShowsFramesAtBothReceivers) {
    // SetUp waited for the first frame; the figure is from "power on".
    struct stat st;
    ASSERT_EQ(stat((lab_->dir() + "/run/tx.power").c_str(), &st), 0);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long sincePower =
        (now.tv_sec - st.st_mtim.tv_sec) * 1000LL + (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
    printf("cold start to first frame shown: %lld ms from power on (%lld ms with the lab's set-up)\n", sincePower,
           mono_ms() - lab_->up_ms());
    if (!lab_->wired()) {
        // Unpaired units paired through their front panels, one receiver
        // after the other.
        for (const char* rx : {"rx", "r2"}) {
            EXPECT_EQ(lab_->status(rx).pairing, 2) << rx;
            printf("pairing key to first frame at %s: %lld ms\n", rx, lab_->pair_ms(rx));
        }
        EXPECT_EQ(lab_->status("tx").linkedReceivers, 2) << lab_->report();
    }
    for (const char* rx : {"rx", "r2"}) EXPECT_TRUE(lab_->frames_flow(rx, 30, 20000)) << rx << "\n" << lab_->report();
    // What the receiver shows is the transmitter's picture, and the
    // transmitter encodes at one of its two rates.
    qz::lab::UnitStatus tx = lab_->status("tx");
    EXPECT_GT(tx.encoded, 0);
    EXPECT_TRUE(tx.bitRate == 8000 || tx.bitRate == 12000) << tx.bitRate;
    EXPECT_GE(lab_->status("rx").latencyUs, 0);
    EXPECT_GE(lab_->status("r2").latencyUs, 0);
}

TEST_F(Link, UpgradeServiceRestartsEachKilledProgram) {
    for (const char* unit : kRole) {
        for (const std::string& kind : {std::string("qz_app"), std::string("qz_sysmng")}) {
            const std::string name = prog(kind, unit);
            const pid_t old = lab_->pid(unit, name);
            ASSERT_NE(old, 0) << name << "\n" << lab_->report();
            const pid_t supervisor = lab_->pid(unit, prog("qz_upgrade", unit));
            const long long killedAt = day_ms_now();
            ASSERT_TRUE(qz::lab::signal_if(old, SIGKILL, [&](pid_t p) { return lab_->pid(unit, name) == p; }));
            const long long t0 = mono_ms();
            pid_t now = 0;
            ASSERT_TRUE(
                wait_for([&] { return (now = lab_->pid(unit, name)) != 0 && now != old; }, 60000 * time_scale()))
                << name << " was not restarted\n" << lab_->report();
            // The supervisor's own record of the start, when its log has it
            // (finding the new process in /proc takes time of its own).
            long long took = mono_ms() - t0;
            const long long started = started_at(lab_->soc(unit) + "/var/upgrade.log", now);
            if (started >= 0) took = (started - killedAt + 86400000) % 86400000;
            // The supervisor looks every second, so about 1-2 s on a quiet
            // machine: a figure to read, not a bound (a busy host delays it).
            printf("%s of %s restarted after %lld ms\n", name.c_str(), unit, took);
            EXPECT_EQ(lab_->pid(unit, prog("qz_upgrade", unit)), supervisor) << "the supervisor itself went";
            // A restarted system manager links its radio module and logs in
            // over the peer link again before the picture comes back.
            EXPECT_TRUE(lab_->frames_flow("rx", 30, 60000 * time_scale()))
                << "no frames after " << name << " of " << unit << " came back\n" << lab_->report();
        }
    }
}

TEST_F(Link, TransmitterPowerCycleLeavesTheReceiverUp) {
    const std::vector<std::string> rxNs = {lab_->ns("rx"), lab_->ns("rxm")};
    // The receiver's engine restarts its GUI with every codec start: the
    // GUI is left out of what must stay.
    auto lasting = [&] {
        std::map<pid_t, std::string> m = programs_in(rxNs);
        std::erase_if(m, [](const auto& e) { return e.second == "qt"; });
        return m;
    };
    const std::map<pid_t, std::string> rx = lasting();
    ASSERT_GE(rx.size(), 3u);
    lab_->power("tx", false);
    const long long off = mono_ms();
    EXPECT_TRUE(qz::lab::netns_pids(std::vector<std::string>{lab_->ns("tx"), lab_->ns("txm")}).empty());
    if (!lab_->standin()) {
        // The receiver tells its viewer the link is gone: the peer link
        // gives up after six seconds of silence, the screen follows within
        // its one-second pass.
        EXPECT_TRUE(wait_for([&] { return lab_->status("rx").reminder.find("Linking") != std::string::npos; },
                             10000 * time_scale()))
            << lab_->report();
        printf("link-lost reminder shown %lld ms after the transmitter went off\n", mono_ms() - off);
    }
    // The picture stops: no frame for a second.
    EXPECT_TRUE(wait_for(
        [&] {
            const long n = lab_->shown("rx");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return lab_->shown("rx") == n;
        },
        15000))
        << lab_->report();
    lab_->power("tx", true);
    for (const char* r : {"rx", "r2"}) EXPECT_TRUE(lab_->frames_flow(r, 30, 60000 * time_scale())) << r << "\n" << lab_->report();
    EXPECT_EQ(lasting(), rx) << "the receiver was touched";
}

// In high-bit-stream mode the transmitter lowers its rate when a second
// receiver logs in: the encoder is read back through its own figures.
TEST_F(Link, SecondReceiverLoweringTheBitRate) {
    if (lab_->standin()) GTEST_SKIP() << "the stand-ins keep the rate";
    lab_->power("r2", false);
    ASSERT_TRUE(wait_for([&] { return lab_->status("tx").linkedReceivers == 1; }, 20000 * time_scale()))
        << lab_->report();
    lab_->mcu("tx", "scene 1");
    EXPECT_TRUE(wait_for([&] { return lab_->status("tx").bitRate == 12000; }, 15000 * time_scale()))
        << lab_->report();
    lab_->power("r2", true);
    EXPECT_TRUE(lab_->frames_flow("r2", 30, 60000 * time_scale())) << lab_->report();
    EXPECT_TRUE(wait_for([&] { return lab_->status("tx").bitRate == 8000; }, 15000 * time_scale()))
        << lab_->report();
    EXPECT_NE(qz::lab::read_file(lab_->soc("tx") + "/var/sys.log").find("too many rx connect, change code bitrate!!!"),
              std::string::npos);
    EXPECT_TRUE(lab_->frames_flow("rx", 30, 30000 * time_scale())) << lab_->report();
}

TEST_F(Link, RecordedRebootRestartsTheUnitsPrograms) {
    // The unit's reboot tool (the stand-in records the call under the unit
    // root); the lab restarts what runs in that namespace, as a power cycle.
    const pid_t supervisor = lab_->pid("tx", "qz_upgrade_TX");
    ASSERT_NE(supervisor, 0);
    std::string out;
    ASSERT_EQ(lab_->lab("exec " + lab_->dir() + " tx env QZ_SYSROOT=" + lab_->soc("tx") + " " QZ_BUILD_DIR "/simbin/reboot",
                        &out),
              0)
        << out;
    EXPECT_TRUE(wait_for(
        [&] {
            pid_t now = lab_->pid("tx", "qz_upgrade_TX");
            return now != 0 && now != supervisor;
        },
        30000))
        << lab_->report();
    EXPECT_NE(qz::lab::read_file(lab_->dir() + "/run/power.log").find("reboot tx"), std::string::npos);
    for (const char* r : {"rx", "r2"}) EXPECT_TRUE(lab_->frames_flow(r, 30, 60000 * time_scale())) << r << "\n" << lab_->report();
}

TEST_F(Link, HostileTrafficFromAPhoneLeavesEveryProgramRunning) {
    const MachineView before = MachineView::take();
    const std::map<pid_t, std::string> procs = unit_programs(*lab_);
    ASSERT_GE(procs.size(), 8u);
    // The serial lines too: random bytes from each unit's MCU and noise
    // between the FPGA's records, while the phone sends.
    std::mt19937 rng(777);
    for (const qz::lab::Unit& u : lab_->conf().units) {
        // Straight into the simulator's step FIFO: one write for all steps.
        std::string steps;
        for (int i = 0; i < 8; i++) {
            std::string hex;
            for (size_t n = 1 + rng() % 64; n > 0; n--) {
                char b[3];
                snprintf(b, sizeof(b), "%02x", static_cast<unsigned>(rng() & 0xff));
                hex += b;
            }
            // Now and then with the peer's frame tag, so the unit's assembler
            // takes it for the start of a frame.
            steps += "raw " + (i % 2 ? std::string("aadd") : std::string()) + hex + "\n";
        }
        int fd = open((lab_->dir() + "/run/" + u.name + ".mcu.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << u.name;
        EXPECT_EQ(write(fd, steps.data(), steps.size()), static_cast<ssize_t>(steps.size()));
        close(fd);
    }
    lab_->lab("fpga " + lab_->dir() + " garbage on");
    hostile_phone(lab_->ns("p5"), 3000);
    lab_->lab("fpga " + lab_->dir() + " garbage off");
    EXPECT_EQ(unit_programs(*lab_), procs) << lab_->report();
    EXPECT_TRUE(lab_->frames_flow("rx", 30, 30000 * time_scale())) << lab_->report();
    // A legitimate viewer still gets the stream. The viewer gives up only
    // when the unit sends it nothing for 20 s, however slowly pictures come
    // on a starved machine; a refused or dropped try is tried again.
    std::string out, tries;
    bool viewed = false;
    for (int i = 0; i < 3 && !viewed; i++) {
        viewed = lab_->lab("exec " + lab_->dir() +
                               " p6 ffmpeg -nostdin -v error -timeout 20000000 -rtsp_transport tcp -i "
                               "rtsp://192.168.218.10:5554/main -frames:v 10 -f null -",
                           &out) == 0;
        tries += out;
    }
    EXPECT_TRUE(viewed) << tries << lab_->report();
    EXPECT_EQ(MachineView::take().tmp, before.tmp);
}

}  // namespace


// The transmitter's own system manager (not the lab's stand-in): phones
// discover it, get nothing but the pre-login commands before they log in,
// and with no receiver linked four of them log in and the fifth is refused
// until a place is free. Needs no pairing: the air is wired.
TEST(LinkPhones, PreLoginCommandsAdmissionLimitAndHostileTraffic) {
    QZ_LAB_REQUIRED();
    Lab lab;
    LabOptions o;
    o.standin = 0;
    o.wiredAir = true;
    if (!lab.up(o)) {
        if (lab.error().find("has no qz_sysmng") != std::string::npos)
            GTEST_SKIP() << "the build has no system managers of the units";
        FAIL() << lab.error();
    }
    std::string out;
    ASSERT_TRUE(wait_for([&] { return lab.phone(5, "--timeout 1000 discover 192.168.218.10", &out) == 0; },
                         30000 * time_scale()))
        << out << lab.report();
    EXPECT_NE(out.find("found 192.168.218.10 {"), std::string::npos) << out;

    // A phone that has not logged in gets no answer beyond the pre-login
    // commands: not the radio's passphrase, which a logged-in one gets.
    EXPECT_EQ(lab.phone(5, "--timeout 2000 cmd 71", &out), 2) << out;
    EXPECT_EQ(lab.phone(5, "--timeout 10000 login cmd 71", &out), 0) << out;
    EXPECT_NE(out.find("reply 71 "), std::string::npos) << out;
    ASSERT_TRUE(wait_for([&] { return lab.status("tx").phones == 0; }, 15000)) << lab.report();

    HeldPhone held[4];
    for (int i = 0; i < 4; i++) held[i].start(lab, 5 + i);
    for (HeldPhone& h : held) ASSERT_TRUE(lab.logged_in(h)) << h.out << ":\n" << h.text() << "\n" << lab.report();
    EXPECT_TRUE(wait_for([&] { return lab.status("tx").phones == 4; }, 5000)) << lab.report();

    // The fifth: refused with status 2 (the client's exit status 3).
    EXPECT_EQ(lab.phone(9, "--timeout 10000 login", &out), 3) << out;
    EXPECT_NE(out.find("login status 2"), std::string::npos) << out;

    // One leaves; its place is free again.
    held[0].end();
    EXPECT_TRUE(wait_for([&] { return lab.status("tx").phones == 3; }, 15000)) << lab.report();
    EXPECT_TRUE(wait_for([&] { return lab.phone(9, "--timeout 10000 login", &out) == 0; }, 15000)) << out;

    // Hostile traffic on the system managers' own ports (discovery, control,
    // upgrade, peer link) and the station module's command port leaves
    // every program running, and a phone still gets in.
    for (HeldPhone& h : held) h.end();
    const std::vector<std::string> units = {lab.ns("tx"), lab.ns("rx"), lab.ns("rxm")};
    const std::map<pid_t, std::string> before = programs_in(units);
    ASSERT_GE(before.size(), 7u) << lab.report();
    hostile_phone(lab.ns("p5"), 3000);
    EXPECT_EQ(programs_in(units), before) << lab.report();
    EXPECT_TRUE(wait_for([&] { return lab.phone(6, "--timeout 10000 login", &out) == 0; }, 15000)) << out << lab.report();
}
