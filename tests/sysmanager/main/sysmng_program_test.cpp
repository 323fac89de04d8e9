// The whole system manager of a unit, as the supervisor runs it: in a
// network namespace of its own with its own root, its radio module played
// by the fake module program at .100 (transmitter) or .200 (receiver), its
// media engine by a fake endpoint in this process. A phone's probe is
// answered, the module link is kept alive, SIGPIPE is survived, and SIGTERM
// stops every part in the reverse of the start-up, well inside the
// supervisor's 8 s. A phone app uploads an image and fetches the logs
// from the running program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab/pid_signal.h"
#include "lab/proc_stat.h"
#include "param/qz_param.h"
#include "support/emulation.h"
#include "support/fake_engine.h"
#include "support/app_partition.h"
#include "support/temp_root.h"
#include "support/text.h"
#include "util/vxr/qz_vxr.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qz::test::count_of;

#if QZ_BUILD_TX
const char* const kUnitAddr = "192.168.218.10";
const char* const kModuleAddr = "192.168.218.100";
const char* const kRadioArgs = "";
const char* const kProgram = QZ_SYSMNG_TX;
const bool kTx = true;
#else
const char* const kUnitAddr = "192.168.218.20";
const char* const kModuleAddr = "192.168.218.200";
// No radio link to a transmitter: with one, br0 moves to DHCP.
const char* const kRadioArgs = " --sta --no-link";
const char* const kProgram = QZ_SYSMNG_RX;
const bool kTx = false;
#endif

int scaled(int ms) { return ms * qz::test::time_scale(); }

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The program and its stand-ins may be starved of CPU on a busy machine:
// the wait follows progress (qz::test::wait_patiently), ms the bound.
bool eventually(const std::function<bool()>& pred, int ms) {
    return qz::test::wait_patiently(pred, std::chrono::milliseconds(ms));
}

// A UDP socket made inside another process's network namespace, bound to
// a local address there; usable from any thread afterwards.
int udp_in_netns(int pid, const char* addr, int port) {
    int fd = -1;
    std::thread t([&] {
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        if (setns(ns, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, addr, &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                fd = -1;
            }
        }
        close(ns);
    });
    t.join();
    return fd;
}

bool probe(int fd, std::string* json) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(60006);
    inet_pton(AF_INET, kUnitAddr, &to.sin_addr);
    const unsigned char req[2] = {0x02, 0x30};
    // Datagrams before the unit listens are lost: ask again until it answers.
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < scaled(10); i++) {
        sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (poll(&p, 1, 300) > 0) break;
    }
    if ((p.revents & POLLIN) == 0) return false;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 19) return false;
    *json = std::string(buf + 19, buf + n);
    return true;
}

class Program : public qz::test::RootTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the unit runs in a network namespace of its own";
        // The unit's identity, written to its parameter files.
        qz_param_reload(EM_DEVICE_FILE_PARAM);
        qz_param_reload(EM_FACTORY_FILE_PARAM);
        qz_param_factory_info_t f{};
        int len = 0;
        qz_param_get(EM_FACTORY_DEV_PARAM_INFO, &f, &len);
        snprintf(f.szSn, sizeof(f.szSn), "7654321");
        qz_param_set(EM_FACTORY_DEV_PARAM_INFO, &f, sizeof(f));
        root.write("/var/fw_env", "hardid=H120\n");
        ASSERT_TRUE(qz::test::make_app_partition());
        root.write("/tmp/cfgfs/log/cfg/qzsys.cfg",
                   "log4cplus.rootLogger=DEBUG, FILE\n"
                   "log4cplus.appender.FILE=log4cplus::FileAppender\n"
                   "log4cplus.appender.FILE.File=" + root.at("/var/sysmng.log") + "\n"
                   "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
                   "log4cplus.appender.FILE.layout.ConversionPattern=%d{%H:%M:%S.%q} %-5p %c - %m%n\n");
        engine = std::make_unique<qz::test::FakeEngine>();
    }
    void TearDown() override {
        if (script > 0) {
            // A test that ended early: the program first, so the script
            // ends its peers itself; the script after that.
            signal_ours(pid, SIGKILL);
            if (wait_exit(scaled(5000)) < 0) {
                kill(script, SIGKILL);
                waitpid(script, nullptr, 0);
            }
        }
        engine.reset();
    }
    // The unit's namespace: loopback with the unit's, the module's and a
    // phone's address; the fake module; the program (its pid in a file).
    // peers: more shell commands that start the unit's other peers there
    // before the program, their pids in $peers.
    void start(const std::string& radioArgs = kRadioArgs, const std::string& peers = "") {
        std::string s = std::string("ip link set lo up; ip addr add ") + kUnitAddr + "/32 dev lo; ip addr add " +
                        kModuleAddr + "/32 dev lo; ip addr add 192.168.218.5/32 dev lo; " + QZ_FAKE_RADIO +
                        radioArgs + " --addr " + kModuleAddr + " > " + root.at("/var/radio.out") +
                        " 2>&1 & r=$!; for i in $(seq 1 100); do grep -q listening " + root.at("/var/radio.out") +
                        " 2>/dev/null && break; sleep 0.05; done; peers=; " + peers + " cd " + root.path() + "; " +
                        kProgram + " > " + root.at("/var/sysmng.out") + " 2>&1 & p=$!; echo $p > " +
                        root.at("/var/sysmng.pid") + "; wait $p; rc=$?; kill $r $peers 2>/dev/null; wait; exit $rc";
        const char* argv[] = {"unshare", "-n", "sh", "-c", s.c_str(), nullptr};
        ASSERT_EQ(posix_spawnp(&script, "unshare", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
        ASSERT_TRUE(eventually([&] { return atoi(slurp(root.at("/var/sysmng.pid")).c_str()) > 0; }, 5000));
        pid = atoi(slurp(root.at("/var/sysmng.pid")).c_str());
    }
    // Signals the program or a peer of the script's. Their pids come from
    // files: once the script reaped one, its pid may be another process's.
    bool signal_ours(pid_t p, int sig) const {
        return qz::lab::signal_if(p, sig, [this](pid_t q) { return script > 0 && qz::lab::proc_stat(q).ppid == script; });
    }
    // The script's status (the program's), or -1 when it is still running
    // after ms.
    int wait_exit(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (waitpid(script, &st, WNOHANG) == script) {
                script = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    std::string log() { return slurp(root.at("/var/sysmng.log")); }
    // The phone tool inside the unit's namespace, to its end: its status and
    // output (status -1 when it had to be ended).
    int phone_tool(const std::vector<std::string>& args, std::string* out) {
        const std::string ns = "--net=/proc/" + std::to_string(pid) + "/ns/net";
        const std::string outFile = root.at("/var/phone.out");
        std::vector<const char*> argv{"nsenter", ns.c_str(), QZ_PHONE_BIN, "--host", kUnitAddr};
        for (auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t tool = -1;
        const int sp = posix_spawnp(&tool, "nsenter", &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (sp != 0) return -1;
        int st = 0, rc = -1;
        if (eventually([&] { return waitpid(tool, &st, WNOHANG) == tool; }, 30000)) {
            rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else {
            kill(tool, SIGKILL);
            waitpid(tool, nullptr, 0);
        }
        *out = slurp(outFile);
        return rc;
    }

    std::unique_ptr<qz::test::FakeEngine> engine;
    pid_t script = -1;
    int pid = -1;
};

}  // namespace

TEST_F(Program, ServesThenStopsInReverseOnSigterm) {
    start();
    ASSERT_TRUE(eventually([&] { return log().find("start enter") != std::string::npos; }, 10000)) << log();
    // A phone finds the unit.
    int phone = udp_in_netns(pid, "192.168.218.5", 50000);
    ASSERT_GE(phone, 0);
    std::string json;
    ASSERT_TRUE(probe(phone, &json)) << log();
    EXPECT_NE(json.find("\"strDevID\":\"ZEZ_7654321\""), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"strDevIP\":\"") + kUnitAddr + "\""), std::string::npos) << json;
    // The module link is kept alive.
    EXPECT_TRUE(eventually([&] { return count_of(slurp(root.at("/var/radio.out")), "frame 1 ") >= 2; }, 5000))
        << slurp(root.at("/var/radio.out"));
#if QZ_BUILD_TX
    // The input (the stand-in's 1080p60 by default) reached the media engine.
    EXPECT_TRUE(eventually([&] {
        for (auto& r : engine->got())
            if (r.no == VXR_IPC_REALTIME_INPUT_INFO) return true;
        return false;
    }, 3000));
#endif
    // A peer closing its connection while the unit writes.
    ASSERT_TRUE(signal_ours(pid, SIGPIPE));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(probe(phone, &json)) << "SIGPIPE ended the program";
    close(phone);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(signal_ours(pid, SIGTERM));
    const int rc = wait_exit(scaled(30000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(rc, 0) << slurp(root.at("/var/sysmng.out"));
    // A second or two on a quiet host, more on a loaded one; a part whose
    // stop waited out its own long wait (the 10 s address poll, the 20 s
    // WPS request) would take longer.
    EXPECT_LT(took.count(), 8000);
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    std::printf("stop after SIGTERM: %lld ms\n", static_cast<long long>(took.count()));

    const std::string text = log();
    const size_t exitAt = text.find("] exit");
    const size_t net = text.find("stop network"), ipc = text.find("stop ipc");
    ASSERT_NE(exitAt, std::string::npos) << text;
    ASSERT_NE(net, std::string::npos) << text;
    ASSERT_NE(ipc, std::string::npos) << text;
    EXPECT_LT(exitAt, net);
    EXPECT_LT(net, ipc);
#if QZ_BUILD_TX
    const size_t input = text.find("stop input");
    ASSERT_NE(input, std::string::npos);
    EXPECT_LT(exitAt, input);
    EXPECT_LT(input, net);
#else
    // The usb0 watcher goes first: an event while the others stop would
    // restart the network part under them.
    const size_t usb0 = text.find("stop usb0 watcher"), gui = text.find("stop reminders"),
                 uart = text.find("stop uart");
    ASSERT_NE(usb0, std::string::npos) << text;
    ASSERT_NE(gui, std::string::npos) << text;
    ASSERT_NE(uart, std::string::npos) << text;
    EXPECT_LT(usb0, exitAt);
    EXPECT_LT(exitAt, gui);
    EXPECT_LT(gui, uart);
    EXPECT_LT(uart, net);
#endif
    EXPECT_NE(text.find("stopped"), std::string::npos);
    // The handler's one line on standard output.
    EXPECT_NE(slurp(root.at("/var/sysmng.out")).find("]exit:15\n"), std::string::npos);
}

TEST_F(Program, PhoneUploadsAnImageAndFetchesTheLogs) {
    // The upgrade service, told of a finished upload.
    qz::test::FakeEngine upgrade(EM_MODULE_UPGRADE, QZ_IPC_UPGRADE_PORT);
    std::string image(50000, '\0');
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 7 + i / 251);
    root.write("/var/image.bin", image);
    start();
    ASSERT_TRUE(eventually([&] { return log().find("start enter") != std::string::npos; }, 10000)) << log();

    // The transmitter serves uploads to a phone it admitted; the receiver
    // to a peer of the unit's network. Both run in the unit's own address.
    std::vector<std::string> args;
    if (kTx) args.push_back("login");
    for (const char* a : {"upload", "", "getlog", ""}) args.push_back(a);
    args[args.size() - 3] = root.at("/var/image.bin");
    args[args.size() - 1] = root.at("/var/logs.tgz");
    std::string out;
    ASSERT_EQ(phone_tool(args, &out), 0) << out << log();

    EXPECT_EQ(slurp(root.at(kTx ? "/tmp/firmware/ZEZ_TX.img" : "/tmp/firmware/ZEZ_RX.img")), image);
    EXPECT_TRUE(upgrade.wait(1));
    bool told = false;
    for (auto& r : upgrade.got()) told |= r.no == VXR_IPC_UPGARDE_APP;
    EXPECT_TRUE(told);
    // A real archive of the unit's log folder.
    std::string listing;
    {
        FILE* f = popen(("tar -tzf " + root.at("/var/logs.tgz")).c_str(), "r");
        ASSERT_NE(f, nullptr);
        char b[512];
        while (fgets(b, sizeof(b), f) != nullptr) listing += b;
        EXPECT_EQ(pclose(f), 0);
    }
    EXPECT_NE(listing.find("log/cfg/qzsys.cfg"), std::string::npos) << listing;

    // The clean stop is what counts here, not how soon (the first case
    // times it): a loaded machine has taken over 5 s.
    ASSERT_TRUE(signal_ours(pid, SIGTERM));
    EXPECT_EQ(wait_exit(scaled(30000)), 0) << slurp(root.at("/var/sysmng.out"));
}

#if QZ_BUILD_RX
// The receiver links to a transmitter (a scripted one at the fixed address)
// once its radio link is up and br0 has its DHCP lease, and drives the
// display process (the stand-in): the connected page once logged in,
// searching again when the transmitter goes away.
TEST_F(Program, ReceiverLinksToItsTransmitterAndDrivesTheDisplay) {
    QZ_SKIP_UNDER_EMULATION("three programs and the DHCP stand-ins in one namespace");
    std::filesystem::create_directories(root.at("/opt/zuda/qzapp"));
    std::filesystem::copy_file(QZ_GUI_STANDIN, root.at("/opt/zuda/qzapp/qt"));
    root.write("/var/dhcp_offer", std::string(kUnitAddr) + " 100\n");
    const std::string txOut = root.at("/var/tx.out"), guiLog = root.at("/var/gui.log");
    const std::string peers = std::string("ip addr add 192.168.218.10/32 dev lo; ") + QZ_FAKE_TX_PEER + " > " + txOut +
                              " 2>&1 & t=$!; echo $t > " + root.at("/var/tx.pid") + "; " + root.at("/opt/zuda/qzapp/qt") +
                              " -qws > /dev/null 2>&1 & peers=\"$t $!\"; for i in $(seq 1 100); do grep -q listening " +
                              txOut + " 2>/dev/null && grep -q listening " + guiLog +
                              " 2>/dev/null && break; sleep 0.05; done;";
    start(" --sta", peers);
    ASSERT_TRUE(eventually([&] { return log().find("start enter") != std::string::npos; }, 10000)) << log();
    // Logged in and kept alive.
    ASSERT_TRUE(eventually([&] { return count_of(slurp(txOut), "msg 34 ") >= 2; }, 20000))
        << slurp(txOut) << log();
    EXPECT_EQ(count_of(slurp(txOut), "msg 33 "), 1);
    // No reminder stays open once logged in: the connected page closed the
    // search page (the unpaired receiver's first login may show its pairing
    // result first), or the login and the transmitter's input status came
    // within one of the reminder thread's looks (once a second) and none
    // was opened.
    const auto reminderOpen = [&] {
        const std::string g = slurp(guiLog);
        const size_t last = g.rfind("osd cmd=");
        return last != std::string::npos && g.compare(last, 10, "osd cmd=2 ") == 0;
    };
    ASSERT_TRUE(eventually([&] { return !reminderOpen(); }, 5000)) << slurp(guiLog);
    const std::string gui = slurp(guiLog);

    // The transmitter goes away: searching again within 7 s.
    const size_t from = gui.size();
    const int tx = atoi(slurp(root.at("/var/tx.pid")).c_str());
    ASSERT_GT(tx, 0);
    ASSERT_TRUE(signal_ours(tx, SIGTERM));
    EXPECT_TRUE(eventually(
        [&] {
            std::string g = slurp(guiLog);
            return g.size() > from && g.find("Linking", from) != std::string::npos;
        },
        7000))
        << slurp(guiLog).substr(from);
    // The clean stop is what counts here, not how soon (the first case
    // times it): a loaded machine has taken over 5 s.
    ASSERT_TRUE(signal_ours(pid, SIGTERM));
    EXPECT_EQ(wait_exit(scaled(30000)), 0) << slurp(root.at("/var/sysmng.out"));
}
#endif
