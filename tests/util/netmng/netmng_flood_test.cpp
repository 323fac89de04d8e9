// Listeners under a connection flood: the session cap, and a process that
// has run out of descriptors. The server runs in a program of its own
// (netmng_flood_server) so that its descriptor limit and CPU time are its own.
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "lab/proc_stat.h"
#include "netmng_fixture.h"
#include "support/text.h"

namespace {

using namespace netmng_test;
using qz::test::count_of;

// CPU time (user + system) of a process, in ms.
long cpu_ms(pid_t pid) { return static_cast<long>(qz::lab::proc_stat(pid).cpu_seconds() * 1000); }

// The echo server in a process of its own with a low descriptor limit; its
// log (standard error) is collected through a pipe.
struct ChildServer {
    pid_t pid = -1;
    int logFd = -1;
    int port = 0;
    std::thread reader;
    std::mutex logMtx;
    std::string logText;

    ChildServer(int maxSessions, int fdLimit) {
        port = free_port();
        int ready[2], log[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(log, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, ready[1], 1);
        posix_spawn_file_actions_adddup2(&fa, log[1], 2);
        std::string args[] = {QZ_FLOOD_SERVER, std::to_string(port), std::to_string(maxSessions),
                              std::to_string(fdLimit)};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
        if (posix_spawn(&pid, QZ_FLOOD_SERVER, &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(ready[1]);
        close(log[1]);
        logFd = log[0];
        // Drained as it comes: a full pipe would hold the child still.
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(logFd, buf, sizeof(buf))) > 0) {
                std::lock_guard<std::mutex> g(logMtx);
                logText.append(buf, static_cast<size_t>(n));
            }
        });
        char c = 0;
        if (pid <= 0 || read(ready[0], &c, 1) != 1) stop();
        close(ready[0]);
    }
    bool ok() const { return pid > 0; }
    // Stops the child and returns its log.
    std::string stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (reader.joinable()) reader.join();
        if (logFd >= 0) close(logFd);
        logFd = -1;
        std::lock_guard<std::mutex> g(logMtx);
        return logText;
    }
    ~ChildServer() { stop(); }
};

// A new connection carries one request and gets its echo.
bool answered(int port) {
    int c = connect_to(port, 1000);
    if (c < 0) return false;
    bool ok = send(c, "ping", 4, MSG_NOSIGNAL) == 4 && read_n(c, 4) == "ping";
    close(c);
    return ok;
}

bool answered_within(int port, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * qz::test::time_scale();
    while (std::chrono::steady_clock::now() < end) {
        if (answered(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// 150 connections held against a server that can open about 30 descriptors:
// without a session cap the process runs out; with one the flood is reset
// on arrival. Either way the loop rests between arrivals instead of
// polling a queue it cannot serve, logs the failures in one line a second,
// and answers again once the flood has gone.
TEST(Flood, DescriptorExhaustionNeitherSpinsNorFloodsTheLog) {
    struct Case {
        const char* name;
        int maxSessions;
    } cases[] = {{"no cap", 0}, {"cap 8", 8}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ChildServer srv(tc.maxSessions, 40);
        ASSERT_TRUE(srv.ok()) << srv.stop();
        ASSERT_TRUE(answered(srv.port));
        const long cpuBefore = cpu_ms(srv.pid);
        std::vector<int> held;
        for (int i = 0; i < 150; i++) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ASSERT_GE(s, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(srv.port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
            held.push_back(s);
        }
        // The window over which a spinning loop would burn a full core.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const long cpu = cpu_ms(srv.pid) - cpuBefore;
        EXPECT_LT(cpu, 600) << "ms of CPU over 2.5 s";
        RecordProperty(std::string("cpu_ms_") + (tc.maxSessions ? "cap" : "nocap"), static_cast<int>(cpu));
        for (int s : held) close(s);
        EXPECT_TRUE(answered_within(srv.port, 10000));
        const std::string log = srv.stop();
        // Counted in the child's whole life: a line a second at most per text.
        EXPECT_LE(count_of(log, "accept failure"), 20) << log.substr(0, 2000);
        EXPECT_LE(count_of(log, "connections refused"), 20) << log.substr(0, 2000);
    }
}

// Sessions over the cap are reset on arrival; a place freed is taken again.
TEST(Flood, SessionsOverTheCapAreResetOnArrival) {
    ChildServer srv(3, 1024);
    ASSERT_TRUE(srv.ok()) << srv.stop();
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        int c = connect_to(srv.port);
        ASSERT_GE(c, 0);
        ASSERT_EQ(send(c, "held", 4, MSG_NOSIGNAL), 4);
        ASSERT_EQ(read_n(c, 4), "held") << i;
        held.push_back(c);
    }
    int over = connect_to(srv.port);
    ASSERT_GE(over, 0);
    send(over, "ping", 4, MSG_NOSIGNAL);
    char b;
    EXPECT_LE(recv(over, &b, 1, 0), 0) << "the fourth session was served";
    close(over);
    // The held sessions still work.
    ASSERT_EQ(send(held[0], "more", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(read_n(held[0], 4), "more");
    close(held[2]);
    held.pop_back();
    EXPECT_TRUE(answered_within(srv.port, 5000));
    for (int s : held) close(s);
}

}  // namespace
