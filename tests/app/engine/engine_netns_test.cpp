// Whole media engines on this machine. The first suite runs a transmitter
// and a receiver, each in its own network namespace and unit root, driven
// by the control tool in the system manager's place, with phones in two
// more namespaces. The second runs one engine alone in a private network
// namespace: start-up unwinding when its RTSP port is taken, and SIGTERM.
// All of it needs root (namespaces); without it the tests are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab/pid_signal.h"
#include "lab/proc_stat.h"
#include "support/emulation.h"
#include "support/temp_root.h"
#include "support/test_guard.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool is_root() { return geteuid() == 0; }

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long stat_value(const std::string& text, const std::string& key) {
    size_t p = text.find(key + "=");
    return p == std::string::npos ? -1 : strtol(text.c_str() + p + key.size() + 1, nullptr, 10);
}

// Numbers one a line, as the units' readout files hold them.
std::vector<long> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<long> v;
    for (long n; in >> n;) v.push_back(n);
    return v;
}

// The last dropped-frame total the receiver reported (0 for none yet).
long last_dropped(const std::string& ctlOut) {
    size_t p = ctlOut.rfind("report 89 dropped=");
    return p == std::string::npos ? 0 : strtol(ctlOut.c_str() + p + 18, nullptr, 10);
}

// Frames the receiver reported dropped in reports written after byte `from`
// of its control output. The total restarts at 0 with each new stream (an
// input change), so a fall counts as a fresh start.
long dropped_since(const std::string& ctlOut, size_t from) {
    long sum = 0, prev = last_dropped(ctlOut.substr(0, from));
    const std::string key = "report 89 dropped=";
    for (size_t p = ctlOut.find(key, from); p != std::string::npos; p = ctlOut.find(key, p + 1)) {
        const long v = strtol(ctlOut.c_str() + p + key.size(), nullptr, 10);
        sum += v < prev ? v : v - prev;
        prev = v;
    }
    return sum;
}

int sh(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// CPU seconds (user + system) a process has used.
double cpu_seconds(int pid) {
    const qz::lab::ProcStat s = qz::lab::proc_stat(pid);
    return s.ok ? s.cpu_seconds() : -1;
}

bool gone(int pid) { return !qz::lab::proc_stat(pid).running(); }

// Whether a process runs for the units' files under work (the engines'
// set-up gives each its root there).
bool runs_for(int pid, const std::string& work) {
    return qz::lab::environ_holds(pid, "QZ_SYSROOT=" + work + "/", true);
}

// An engine's stop after SIGTERM: well under a second on a quiet machine,
// seconds on a loaded one; one that sat out a stalled client's reply grace
// (4 s) or a media thread's blocked sends (2 s each) would take longer.
constexpr auto kStopWithin = 3500ms;

class TwoUnits : public ::testing::Test {
protected:
    // Two whole units stream 720p30 in real time, which emulated code on a
    // small machine cannot keep up with; the single-engine cases still run.
    static bool skipped() { return !is_root() || qz::test::under_emulation(); }
    static void SetUpTestSuite() {
        if (skipped()) return;
        prefix_ = "qzt" + std::to_string(getpid());
        char tmpl[] = "/tmp/qzunits-XXXXXX";
        work_ = mkdtemp(tmpl);
        std::string cmd = std::string(QZ_SOURCE_DIR "/scripts/qz_units.sh up ") + prefix_ + " " QZ_BUILD_DIR " " +
                          work_ + " 1280 720 30 > " + work_ + "/up.log 2>&1";
        // Named namespaces outlive a killed test: its guard takes them down.
        qz::test::at_test_end(std::string(QZ_SOURCE_DIR "/scripts/qz_units.sh down ") + prefix_ + " " + work_ +
                              " > /dev/null 2>&1; rm -rf " + work_);
        up_ = sh(cmd) == 0;
    }
    static void TearDownTestSuite() {
        if (skipped()) return;
        sh(std::string(QZ_SOURCE_DIR "/scripts/qz_units.sh down ") + prefix_ + " " + work_);
        sh("rm -rf " + work_);
    }
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root: the units run in network namespaces";
        QZ_SKIP_UNDER_EMULATION("two units streaming in real time need native speed");
        ASSERT_TRUE(up_) << slurp(work_ + "/up.log");
    }
    static std::string unit(const char* u, const char* file) { return work_ + "/" + u + "/" + file; }
    static void ctl(const char* u, const std::string& step) {
        sh(std::string(QZ_SOURCE_DIR "/scripts/qz_units.sh ctl ") + prefix_ + " " + work_ + " " + u + " \"" + step +
           "\"");
    }
    // ffmpeg reading a few seconds of an RTSP stream from a phone
    // namespace; its exit status.
    static int view(const char* ns, const std::string& url, int frames) {
        const std::string err = work_ + "/view.err";
        int rc = sh("timeout " + std::to_string(15 * qz::test::time_scale()) + " ip netns exec " + prefix_ + "-" + ns +
                    " ffmpeg -nostdin -v error -rtsp_transport tcp -i " + url + " -frames:v " + std::to_string(frames) +
                    " -f null - > /dev/null 2> " + err);
        if (rc != 0) std::cerr << "view of " << url << " from " << ns << ": " << rc << "\n" << slurp(err);
        return rc;
    }
    static long shown() { return stat_value(slurp(unit("rx", "var/vo_stat")), "shown"); }
    static int pid_of(const char* u) { return atoi(slurp(unit(u, "engine.pid")).c_str()); }
    // Waits for what the receiver's engine brings about: on a busy machine
    // it follows the engine's progress (its CPU time), within the bound.
    static bool receiver_gets(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
        const int rx = pid_of("rx");
        return qz::test::wait_patiently(cond, bound, [rx] { return qz::test::program_cpu_seconds(rx); });
    }

    static std::string prefix_, work_;
    static bool up_;
};
std::string TwoUnits::prefix_, TwoUnits::work_;
bool TwoUnits::up_ = false;

TEST_F(TwoUnits, ReceiverShowsEveryFrameInOrder) {
    receiver_gets([] { return shown() >= 60; }, 10s);
    ASSERT_GE(shown(), 60) << slurp(unit("rx", "var/vo_stat")) << slurp(unit("rx", "var/engine.log"));
    const std::vector<long> v = numbers(slurp(unit("rx", "var/vo_frames")));
    ASSERT_GE(v.size(), 30u);
    for (size_t i = 1; i < v.size(); i++) ASSERT_GT(v[i], v[i - 1]) << "frame order at " << i;
    // Held against what the transmitter encoded: on a busy machine its
    // encoder skips captured pictures, which never reach the link. The
    // receiver may drop a frame (its decoder behind) or lose one on the
    // link, and reports each; what this guards against is a receiver losing
    // frames wholesale.
    const std::vector<long> sent = numbers(slurp(unit("tx", "var/venc_frames")));
    ASSERT_FALSE(sent.empty());
    const std::set<long> seen(v.begin(), v.end());
    const long last = std::min(v.back(), sent.back());
    long span = 0, missing = 0;
    for (long n : sent) {
        if (n < v.front() || n > last) continue;
        span++;
        missing += seen.count(n) ? 0 : 1;
    }
    const long reported = last_dropped(slurp(unit("rx", "ctl.out")));
    EXPECT_LE(missing - reported, std::max(3L, span / 10))
        << missing << " of " << span << " frames sent missing, " << reported << " reported";
    EXPECT_EQ(stat_value(slurp(unit("rx", "var/vo_stat")), "decode_errors"), 0);
    // The transmitter reported its encoder running, at most once a second.
    std::string tx = slurp(unit("tx", "ctl.out"));
    EXPECT_NE(tx.find("report 144 encoding=1"), std::string::npos) << tx;
}

TEST_F(TwoUnits, PhonesWatchTransmitterAndRelay) {
    EXPECT_EQ(view("ph", "rtsp://192.168.218.10:5554/main", 20), 0);
    EXPECT_EQ(view("ph", "rtsp://192.168.218.20:5554/main", 20), 0);
    // .50 is neither a link address nor on the allow-list yet.
    EXPECT_NE(view("p2", "rtsp://192.168.218.10:5554/main", 20), 0);
    ctl("tx", "rtspadd 7 192.168.218.50");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(view("p2", "rtsp://192.168.218.10:5554/main", 20), 0);
    // A viewer at .50 is closed soon after its entry goes.
    std::string pidfile = work_ + "/viewer.pid";
    sh("(ip netns exec " + prefix_ +
       "-p2 ffmpeg -nostdin -v error -rtsp_transport tcp -i rtsp://192.168.218.10:5554/main -t 30 -f null - "
       "> /dev/null 2>&1 & echo $! > " + pidfile + ")");
    std::this_thread::sleep_for(1500ms);
    int viewer = atoi(slurp(pidfile).c_str());
    ASSERT_GT(viewer, 0);
    ASSERT_FALSE(gone(viewer)) << "viewer ended before its entry was removed";
    auto t0 = std::chrono::steady_clock::now();
    ctl("tx", "rtspdel 7 192.168.218.50");
    // The player needs a while to notice its connection closed and end,
    // more on a loaded machine; it would play on for 30 s if never closed.
    while (!gone(viewer) && std::chrono::steady_clock::now() - t0 < 15s * qz::test::time_scale())
        std::this_thread::sleep_for(50ms);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(gone(viewer));
    EXPECT_LT(secs, 8.0 * qz::test::time_scale()) << "viewer removed after " << secs << " s";
    // Ended, it was reaped by another: its pid may be another process's.
    qz::lab::signal_if(viewer, SIGKILL,
                       [](int p) { return !gone(p) && slurp("/proc/" + std::to_string(p) + "/comm") == "ffmpeg\n"; });
}

TEST_F(TwoUnits, SlowDisplayReportsDroppedFrames) {
    // 1080p at 30 from the transmitter, shown by a 1080p24 display: the
    // receiver's decoder falls behind and the drop policy reports every
    // frame it drops, with a rising total.
    std::ofstream(unit("tx", "var/hdmi_input")) << "width=1920\nheight=1080\nfps=30\n";
    ctl("tx", "input 1920 1080 30 0 1");
    ctl("rx", "input 1920 1080 24 0 1");
    std::string out;
    receiver_gets(
        [&] {
            out = slurp(unit("rx", "ctl.out"));
            return out.find("report 89 dropped=3\n") != std::string::npos;
        },
        15s);
    size_t one = out.find("report 89 dropped=1\n"), two = out.find("report 89 dropped=2\n");
    EXPECT_NE(one, std::string::npos) << out;
    EXPECT_NE(two, std::string::npos) << out;
    EXPECT_LT(one, two);
    std::ofstream(unit("tx", "var/hdmi_input")) << "width=1280\nheight=720\nfps=30\n";
    ctl("tx", "input 1280 720 30 0 1");
    ctl("rx", "input 1280 720 30 0 1");
}

// The receiver's display or decoder takes 20 pictures a second of the 30 fps
// input (a display clock that runs slow; a processor too busy to decode in
// real time): a backlog builds unless the drop policy sees it and frames are
// dropped. The pace is set by a rate file of the stand-in, which reports it
// under key once applied and restored once the file goes.
struct Starved {
    const char* what;
    const char* file;
    const char* key;
    long restored;
    int fps;  // of the 30 the input has
};
void PrintTo(const Starved& s, std::ostream* os) { *os << s.what << " at " << s.fps << " fps"; }

class BacklogOfTwoUnits : public TwoUnits, public ::testing::WithParamInterface<Starved> {};

TEST_P(BacklogOfTwoUnits, LatencyStaysBoundedAndDropsAreReported) {
    const Starved& p = GetParam();
    std::ofstream(unit("rx", p.file)) << "fps=" << p.fps << "\n";
    const std::string stat = unit("rx", "var/vo_stat");
    receiver_gets([&] { return stat_value(slurp(stat), p.key) == p.fps * 1000; }, 5s);
    ASSERT_EQ(stat_value(slurp(stat), p.key), p.fps * 1000) << slurp(stat);
    const size_t reports0 = slurp(unit("rx", "ctl.out")).size();
    const long frame0 = stat_value(slurp(stat), "frame");
    // Capture numbers of what the transmitter encoded: they count the input's
    // pictures as captured.
    auto captured = [] {
        const std::vector<long> sent = numbers(slurp(unit("tx", "var/venc_frames")));
        return sent.empty() ? 0L : sent.back();
    };
    const long capture0 = captured();
    // Unseen, the backlog grows by a third of a second each second: the
    // picture is 2.7 s late after 8 s, 5 s after 16. A loaded machine adds
    // up to a second or so of its own, which comes and goes.
    constexpr long kWindowS = 16;  // how long the receiver is watched
    long worst = 0;
    std::string seen;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(kWindowS)) {
        std::this_thread::sleep_for(200ms);
        const long l = stat_value(slurp(stat), "latency_us");
        seen += " " + std::to_string(l / 1000);
        if (std::chrono::steady_clock::now() - t0 > 8s) worst = std::max(worst, l);
    }
    const long dropped = dropped_since(slurp(unit("rx", "ctl.out")), reports0);
    const long frames = stat_value(slurp(stat), "frame") - frame0;
    const long input = captured() - capture0;
    unlink(unit("rx", p.file).c_str());
    receiver_gets([&] { return stat_value(slurp(stat), p.key) == p.restored; }, 5s);
    printf("%s: %ld pictures captured, the shown one moved on %ld; latency in ms, every 200 ms:%s\n", p.what,
           input, frames, seen.c_str());
    EXPECT_LT(worst, 2500000 * qz::test::time_scale()) << "latency " << worst / 1000 << " ms; in ms:" << seen;
    // The case needs an input that outruns the starved side. A transmitter
    // on a busy machine that captured hardly faster than the receiver takes
    // pictures builds no backlog: nothing to drop, and the picture moves on
    // at the capture's pace.
    if (input < kWindowS * p.fps * 5 / 4) {
        EXPECT_GT(frames, input / 2) << "the picture did not move on";
        GTEST_SKIP() << "the transmitter captured " << input << " pictures in " << kWindowS << " s, too few to outrun "
                     << p.fps << " a second: drops not checked";
    }
    // Dropping, the shown picture moves on faster than the starved side
    // shows pictures (without drops it moves on one a picture shown).
    EXPECT_GT(frames, kWindowS * p.fps * 9 / 8) << "the picture did not move on faster than " << p.fps << " a second";
    EXPECT_GT(dropped, 10) << "drops not reported";
}

INSTANTIATE_TEST_SUITE_P(Paced, BacklogOfTwoUnits,
                         ::testing::Values(Starved{"SlowDisplay", "var/vo_rate", "rate_mhz", 60000, 20},
                                           Starved{"BusyDecoder", "var/vdec_rate", "decode_rate_mhz", 0, 10}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(TwoUnits, IdleEnginesUseNoCpuAndStopOnSigterm) {
    // No input: the transmitter stops encoding, the receiver gets nothing.
    ctl("tx", "input0");
    int tx = pid_of("tx"), rx = pid_of("rx");
    // Winding down takes longer on a loaded machine: idle means some 2-second
    // span of the next 20 in which neither engine used a tenth of a core (a
    // polling loop never gets there; sanitized code pays more per wake-up).
    const double bound = 0.1 * qz::test::time_scale();
    double txc = 1, rxc = 1;
    for (int i = 0; i < 10 && (txc >= bound || rxc >= bound); i++) {
        double tx0 = cpu_seconds(tx), rx0 = cpu_seconds(rx);
        std::this_thread::sleep_for(2s);
        txc = (cpu_seconds(tx) - tx0) / 2, rxc = (cpu_seconds(rx) - rx0) / 2;
    }
    EXPECT_LT(txc, bound) << "transmitter uses " << txc * 100 << "% of a core while idle";
    EXPECT_LT(rxc, bound) << "receiver uses " << rxc * 100 << "% of a core while idle";
    for (int pid : {tx, rx}) {
        // Read from a file: an engine that ended early left its pid to others.
        ASSERT_TRUE(qz::lab::signal_if(pid, SIGTERM, [](int p) { return runs_for(p, work_); }))
            << "engine " << pid << " no longer running";
        auto t0 = std::chrono::steady_clock::now();
        while (!gone(pid) && std::chrono::steady_clock::now() - t0 < 30s * qz::test::time_scale())
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(gone(pid)) << "engine " << pid << " still running after SIGTERM";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kStopWithin);
    }
}

// One engine in a private network namespace of its own.
class OneEngine : public qz::test::RootTest {
protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root: the engine runs in a private network namespace";
        root.write("/var/hdmi_input", "width=320\nheight=180\nfps=30\n");
        root.write("/dev/fb0", "");
    }
    // Starts `script` under "unshare -n sh -c"; the pid.
    int start(const std::string& script) {
        std::string out = root.at("/engine.out");
        const char* argv[] = {"unshare", "-n", "sh", "-c", script.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        posix_spawnp(&pid, "unshare", &fa, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    // Exit status, or -1 when it did not end within ms.
    int wait_exit(int pid, int ms) {
        for (int i = 0; i < ms / 20; i++) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // Running once its control endpoint is up; the engine may start slowly
    // on a busy machine, so the wait follows its progress.
    bool running(int pid) {
        return qz::test::wait_patiently([&] { return access(root.at("/tmp/appUnixUdp").c_str(), F_OK) == 0; }, 5s,
                                        [pid] { return qz::test::program_cpu_seconds(pid); });
    }
};

TEST_F(OneEngine, RtspPortTakenUnwindsStartUp) {
    // The holder of the port ends with the script.
    int pid = start("ip link set lo up; socat TCP-LISTEN:5554,bind=0.0.0.0 /dev/null & s=$!; sleep 0.3; " QZ_APP_TX
                    "; rc=$?; kill $s; exit $rc");
    ASSERT_GT(pid, 0);
    int rc = wait_exit(pid, 30000 * qz::test::time_scale());
    if (rc == -1) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    EXPECT_EQ(rc, 0);
    std::string out = slurp(root.at("/engine.out"));
    EXPECT_NE(out.find("rtsp trans start failure!"), std::string::npos) << out;
    EXPECT_NE(out.find("media engine stopped"), std::string::npos) << out;
}

TEST_F(OneEngine, SigtermEndsCleanly) {
    for (const char* engine : {QZ_APP_TX, QZ_APP_RX}) {
        int pid = start(std::string("ip link set lo up; exec ") + engine);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(running(pid)) << engine;
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        auto t0 = std::chrono::steady_clock::now();
        int rc = wait_exit(pid, 30000 * qz::test::time_scale());
        auto took = std::chrono::steady_clock::now() - t0;
        if (rc == -1) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        std::string out = slurp(root.at("/engine.out"));
        EXPECT_EQ(rc, 0) << engine << "\n" << out;
        EXPECT_LT(took, kStopWithin) << engine;
        std::printf("%s: stop after SIGTERM %lld ms\n", engine,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_NE(out.find("media engine stopped"), std::string::npos) << engine;
        unlink(root.at("/tmp/appUnixUdp").c_str());
    }
}

// A TCP connection from src to dst:5554 inside the network namespace of
// process pid (a socket keeps the namespace it was made in).
int connect_in_netns(int pid, const char* src, const char* dst) {
    int fd = -1;
    std::thread t([&] {
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0) close(ns);
            return;
        }
        close(ns);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, src, &sa.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            inet_pton(AF_INET, dst, &sa.sin_addr);
            sa.sin_port = htons(5554);
            for (int i = 0; i < 100 && fd < 0; i++) {
                if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) fd = s;
                else std::this_thread::sleep_for(50ms);
            }
        }
        if (fd < 0) close(s);
    });
    t.join();
    return fd;
}

// A phone that pipelines RTSP requests and never reads its replies does not
// hold the engine up: it ends on SIGTERM promptly with the client still
// connected and sending.
TEST_F(OneEngine, StalledRtspClientDoesNotHoldShutdown) {
    for (const char* engine : {QZ_APP_TX, QZ_APP_RX}) {
        int pid = start(std::string("ip link set lo up; ip addr add 192.168.218.5/32 dev lo; exec ") + engine);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(running(pid)) << engine;
        int fd = connect_in_netns(pid, "192.168.218.5", "192.168.218.5");
        ASSERT_GE(fd, 0) << engine;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        std::string burst;
        for (int i = 0; i < 64; i++)
            burst += "OPTIONS rtsp://192.168.218.5:5554/main RTSP/1.0\r\nCSeq: " + std::to_string(i + 1) + "\r\n\r\n";
        std::atomic<bool> stop{false};
        std::thread pipeliner([&] {
            while (!stop.load()) {
                if (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0) std::this_thread::sleep_for(1ms);
            }
        });
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        auto t0 = std::chrono::steady_clock::now();
        int rc = wait_exit(pid, 30000 * qz::test::time_scale());
        auto took = std::chrono::steady_clock::now() - t0;
        if (rc == -1) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        stop = true;
        pipeliner.join();
        close(fd);
        EXPECT_EQ(rc, 0) << engine;
        EXPECT_LT(took, kStopWithin) << engine;
        std::printf("%s: stop with a stalled client %lld ms\n", engine,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        unlink(root.at("/tmp/appUnixUdp").c_str());
    }
}

TEST_F(OneEngine, MachineRootIsRefused) {
    for (const char* engine : {QZ_APP_TX, QZ_APP_RX}) {
        int pid = start(std::string("ip link set lo up; QZ_SYSROOT=//tmp/ exec ") + engine);
        ASSERT_GT(pid, 0);
        int rc = wait_exit(pid, 30000 * qz::test::time_scale());
        if (rc == -1) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        std::string out = slurp(root.at("/engine.out"));
        EXPECT_EQ(rc, 1) << engine << "\n" << out;
        EXPECT_NE(out.find("QZ_SYSROOT=/tmp is the machine's own root"), std::string::npos) << out;
    }
}

}  // namespace
