#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc_peer.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "util/ipc/qz_ipc.h"
#include "util/misc/qz_path.h"
#include "util/vxr/qz_vxr.h"

namespace {

using namespace std::chrono_literals;
using qz::test::Inbox;
using Bytes = std::vector<unsigned char>;

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// The system manager's endpoint, running, with an inbox; plus the media
// engine's endpoint to send from.
class Ipc : public qz::test::RootTest {
protected:
    void SetUp() override {
        sys = qz_ipc_create(EM_MODULE_MANAGER, QZ_IPC_MANAGER_PORT);
        ASSERT_NE(sys, nullptr);
        ASSERT_EQ(qz_ipc_register(sys, Inbox::cb, &inbox), 0);
        ASSERT_EQ(qz_ipc_start(sys), 0);
        app = qz_ipc_create(EM_MODULE_APP, QZ_IPC_APP_PORT);
        ASSERT_NE(app, nullptr);
    }
    void TearDown() override {
        for (QZ_HANDLE h : {sys, app}) {
            if (h) qz_ipc_destroy(h);
        }
    }
    QZ_HANDLE sys = nullptr, app = nullptr;
    Inbox inbox;
    qz::test::LogCapture log{"util.ipc"};
};

TEST(IpcPaths, ChosenFromTheNumberAlone) {
    EXPECT_STREQ(qz_ipc_port_path(50000), "/tmp/upgradeUnixUdp");
    EXPECT_STREQ(qz_ipc_port_path(50002), "/tmp/appUnixUdp");
    for (int port : {50001, 12345, 0, 65535}) EXPECT_STREQ(qz_ipc_port_path(port), "/tmp/sysUnixUdp") << port;
    for (int port : {-1, 65536}) EXPECT_EQ(qz_ipc_port_path(port), nullptr) << port;
}

// Under a root too long for the socket addresses the endpoints are refused;
// cut, they would all become one socket.
TEST(IpcPaths, EndpointsThatDoNotFitAreRefused) {
    qz::test::TempRoot root;
    std::string deep = root.path() + "/" + std::string(100 - root.path().size(), 'd');
    std::filesystem::create_directories(deep + "/tmp");
    setenv("QZ_SYSROOT", deep.c_str(), 1);
    qz_sysroot_reload();
    qz::test::LogCapture log{"util.ipc"};
    for (int port : {QZ_IPC_APP_PORT, QZ_IPC_MANAGER_PORT, QZ_IPC_UPGRADE_PORT}) {
        QZ_HANDLE h = qz_ipc_create(EM_MODULE_APP, port);
        EXPECT_EQ(h, nullptr) << port;
        if (h) qz_ipc_destroy(h);
    }
    EXPECT_EQ(log.count("do not fit a socket address"), 3) << log.text();
    setenv("QZ_SYSROOT", root.path().c_str(), 1);
    qz_sysroot_reload();
}

TEST_F(Ipc, SocketFileIsOwnerOnlyAndAStaleOneIsReplaced) {
    struct stat st;
    ASSERT_EQ(stat(root.at("/tmp/appUnixUdp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second endpoint on the same path (the old file left behind) binds.
    qz_ipc_destroy(app);
    app = qz_ipc_create(EM_MODULE_APP, QZ_IPC_APP_PORT);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(qz_ipc_notify(app, QZ_IPC_MANAGER_PORT, "hi", 2), 2);
    EXPECT_EQ(inbox.wait(1).size(), 1u);
}

TEST_F(Ipc, EveryOtherNumberReachesTheSystemManager) {
    for (int port : {50001, 12345, 0}) EXPECT_EQ(qz_ipc_notify(app, port, "abc", 3), 3) << port;
    auto got = inbox.wait(3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& d : got) EXPECT_EQ(d, (Bytes{'a', 'b', 'c'}));
    for (int port : {65536, -1}) EXPECT_EQ(qz_ipc_notify(app, port, "abc", 3), -1);
    EXPECT_EQ(log.count("bad port number!!"), 2);
}

TEST_F(Ipc, DatagramsUpTo2048BytesArriveWholeLongerOnesCut) {
    Bytes exact = pattern(2048), longer = pattern(2049);
    EXPECT_EQ(qz_ipc_notify(app, QZ_IPC_MANAGER_PORT, exact.data(), 2048), 2048);
    EXPECT_EQ(qz_ipc_notify(app, QZ_IPC_MANAGER_PORT, longer.data(), 2049), 2049);
    auto got = inbox.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], exact);
    EXPECT_EQ(got[1], Bytes(longer.begin(), longer.begin() + 2048));
}

TEST_F(Ipc, RefusedArguments) {
    EXPECT_EQ(qz_ipc_create(EM_MODULE_APP, -1), nullptr);
    EXPECT_EQ(qz_ipc_create(EM_MODULE_APP, 65536), nullptr);
    EXPECT_EQ(qz_ipc_register(nullptr, Inbox::cb, nullptr), -1);
    EXPECT_EQ(qz_ipc_register(app, nullptr, nullptr), -1);
    EXPECT_EQ(qz_ipc_start(nullptr), -1);
    EXPECT_EQ(qz_ipc_stop(nullptr), -1);
    EXPECT_EQ(qz_ipc_destroy(nullptr), -1);
    EXPECT_EQ(qz_ipc_notify(nullptr, QZ_IPC_MANAGER_PORT, "a", 1), -1);
    EXPECT_EQ(qz_ipc_notify(app, QZ_IPC_MANAGER_PORT, nullptr, 1), -1);
    EXPECT_EQ(qz_ipc_notify(app, QZ_IPC_MANAGER_PORT, "a", 0), -1);
    EXPECT_EQ(qz_ipc_notify(app, QZ_IPC_MANAGER_PORT, "a", -3), -1);
    EXPECT_EQ(log.count("bad data or dataLen!!"), 3);
    // The upgrade service is not running: its socket file is missing.
    EXPECT_EQ(qz_ipc_notify(app, QZ_IPC_UPGRADE_PORT, "a", 1), -1);
}

TEST_F(Ipc, StartAndStopTwiceAndRestart) {
    auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
    auto before = threads();
    EXPECT_EQ(qz_ipc_start(sys), 0);
    EXPECT_EQ(log.count("already started!"), 1);
    EXPECT_EQ(threads(), before);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_ipc_stop(sys), 0);
    // No datagram needed to stop: a receive that waited for one would never
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // A joined thread may still be listed for a moment (long enough to see
    // under an emulator, which wakes the joiner before the thread is gone).
    for (int i = 0; i < 100 && threads() != before - 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads(), before - 1);
    EXPECT_EQ(qz_ipc_stop(sys), 0);
    EXPECT_EQ(log.count("already stop!"), 1);
    EXPECT_EQ(qz_ipc_start(sys), 0);
    EXPECT_EQ(qz_ipc_notify(app, QZ_IPC_MANAGER_PORT, "x", 1), 1);
    EXPECT_EQ(inbox.wait(1).size(), 1u);
}

// Outside senders (a real socat): unbound, or bound to a path that is not
// one of the three endpoints, are logged and dropped; a sender bound at a
// known endpoint path is accepted.
TEST_F(Ipc, ForeignSendersAreRefused) {
    std::string to = root.at("/tmp/sysUnixUdp");
    auto socat = [&](const std::string& extra) {
        std::string cmd = "printf foreign | socat -u - UNIX-SENDTO:" + to + extra + " 2>/dev/null";
        return std::system(cmd.c_str());
    };
    ASSERT_EQ(socat(""), 0);
    ASSERT_EQ(socat(",bind=" + root.at("/tmp/strangerUnixUdp")), 0);
    // Upgrade service is not running, so a tool may take its path.
    ASSERT_EQ(socat(",bind=" + root.at("/tmp/upgradeUnixUdp")), 0);
    // Datagrams are handled in order: the refused ones came before it.
    auto got = inbox.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Bytes{'f', 'o', 'r', 'e', 'i', 'g', 'n'}));
    EXPECT_EQ(log.count("foreign sender"), 2);
}

// Another user's credentials on a datagram from a known path: only root can
// forge them, so this runs as root (as CI does).
TEST_F(Ipc, AnotherUsersDatagramIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send another user's credentials";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un me{}, to{};
    me.sun_family = to.sun_family = AF_UNIX;
    strcpy(me.sun_path, root.at("/tmp/upgradeUnixUdp").c_str());
    strcpy(to.sun_path, root.at("/tmp/sysUnixUdp").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
    auto send_as = [&](uid_t uid, const char* text) {
        ucred cred{getpid(), uid, static_cast<gid_t>(uid == 0 ? 0 : 65534)};
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(cred))] = {};
        iovec iov{const_cast<char*>(text), strlen(text)};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof(ctrl);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_CREDENTIALS;
        cm->cmsg_len = CMSG_LEN(sizeof(cred));
        memcpy(CMSG_DATA(cm), &cred, sizeof(cred));
        return sendmsg(fd, &msg, 0);
    };
    ASSERT_GT(send_as(65534, "nobody"), 0);
    ASSERT_GT(send_as(0, "root"), 0);
    auto got = inbox.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Bytes{'r', 'o', 'o', 't'}));
    EXPECT_EQ(log.count("foreign sender"), 1);
    close(fd);
}

// Two programs: a child process plays the media engine, sends a vxr message
// to the system manager and waits for its reply.
TEST_F(Ipc, VxrMessagesBetweenTwoProcesses) {
    // qemu-user 7.2 aborts when a child forked from a threaded process
    // starts a thread (its CPU numbering clashes with the parent's threads).
    QZ_SKIP_UNDER_EMULATION("a forked child of a threaded process cannot start threads under qemu-user");
    qz_ipc_destroy(app);
    app = nullptr;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(10);
        QZ_HANDLE me = qz_ipc_create(EM_MODULE_APP, QZ_IPC_APP_PORT);
        Inbox replies;
        if (me == nullptr || qz_ipc_register(me, Inbox::cb, &replies) != 0 || qz_ipc_start(me) != 0) _exit(11);
        QZ_U8 buf[QZ_IPC_MSG_MAX];
        qz_vxr_msg_init(EM_MODULE_APP);
        qz_vxr_msg_pack_hdr(buf, sizeof(buf), EM_MODULE_MANAGER, 0, VXR_IPC_UDPTRANS_INFO, nullptr);
        const QZ_U8 payload[4] = {1, 0, 0, 0};
        qz_vxr_msg_pack_data(buf, sizeof(buf), payload, 4);
        if (qz_ipc_notify(me, QZ_IPC_MANAGER_PORT, buf, 36) != 36) _exit(12);
        auto got = replies.wait(1);
        int rc = got.size() == 1 && got[0] == Bytes{'o', 'k'} ? 0 : 13;
        qz_ipc_stop(me);
        qz_ipc_destroy(me);
        _exit(rc);
    }
    close(go[0]);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    auto got = inbox.wait(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 36u);
    QZ_U16 dst = 0, no = 0, len = 0;
    QZ_U8 req = 0;
    ASSERT_EQ(qz_vxr_msg_unpack_hdr(got[0].data(), 36, &dst, &req, &no, nullptr), 0);
    EXPECT_EQ(dst, EM_MODULE_MANAGER);
    EXPECT_EQ(no, VXR_IPC_UDPTRANS_INFO);
    QZ_U8* p = qz_vxr_msg_unpack_data(got[0].data(), 36, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(qz_ipc_notify(sys, QZ_IPC_APP_PORT, "ok", 2), 2);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(go[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
