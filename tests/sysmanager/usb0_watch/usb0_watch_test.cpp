// The usb0 watcher: which device events restart the network part, posted
// to the host's event socket; failed restarts tried again; a prompt stop;
// and kernel events only from the kernel.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/emulation.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "sysmanager/usb0_watch/qz_uevent.h"
#include "sysmanager/usb0_watch/usb0_watch.h"
#include "util/misc/qz_time.h"

namespace {

using qz::test::time_scale;

const std::string kRemoval = QZ_USB0_REMOVE_EVENT;

std::string event(const std::string& head) {
    // As the kernel sends them: the head, then KEY=value texts, each
    // terminated.
    std::string e = head;
    e.push_back('\0');
    e += "ACTION=remove";
    e.push_back('\0');
    e += "SUBSYSTEM=net";
    e.push_back('\0');
    return e;
}

TEST(Usb0Events, OnlyTheExactRemovalCounts) {
    struct Row {
        std::string data;
        bool removal;
    } rows[] = {
        {event(kRemoval), true},
        {kRemoval + std::string(1, '\0'), true},
        {event("add@/devices/platform/hiusb-ehci.0/usb1/1-1/1-1:1.0/net/usb0"), false},
        {event("remove@/devices/platform/hiusb-ehci.0/usb1/1-1/1-1:1.0/net/usb1"), false},
        {event("remove@/devices/platform/hiusb-ehci.0/usb1/1-2/1-2:1.0/net/usb0"), false},
        {event(kRemoval + "0"), false},
        {event(kRemoval.substr(0, kRemoval.size() - 1)), false},
        {std::string(kRemoval), false},  // no terminator within the length
        {std::string(), false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(qz_usb0_is_removal(r.data.data(), r.data.size()), r.removal) << r.data.c_str();
    }
    EXPECT_FALSE(qz_usb0_is_removal(nullptr, 10));
}

std::atomic<int> g_restarts{0};
std::atomic<int> g_failFirst{0};
std::mutex g_timesLock;
std::vector<QZ_U64> g_times;
int fake_restart() {
    {
        std::lock_guard<std::mutex> g(g_timesLock);
        g_times.push_back(qz_gettimeofsystem());
    }
    g_restarts++;
    return g_failFirst.fetch_sub(1) > 0 ? -1 : 0;
}

class Watcher : public qz::test::RootTest {
protected:
    void SetUp() override {
        g_restarts = 0;
        g_failFirst = 0;
        std::lock_guard<std::mutex> g(g_timesLock);
        g_times.clear();
    }
    void TearDown() override { qz_usb0_watch_stop(); }
    void start() {
        ASSERT_EQ(qz_usb0_watch_start(fake_restart), 0);
        // The socket exists once the thread opened it.
        for (int i = 0; i < 500 && access(root.at(QZ_UEVENT_HOST_PATH).c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(root.at(QZ_UEVENT_HOST_PATH).c_str(), F_OK), 0);
    }
    static void post(const std::string& e) { ASSERT_EQ(qz_uevent_post(e.data(), e.size()), 0); }
    static bool restarts_reach(int n, int ms) {
        const QZ_U64 end = qz_gettimeofsystem() + static_cast<QZ_U64>(ms * time_scale());
        while (g_restarts.load() < n) {
            if (qz_gettimeofsystem() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(Watcher, RemovalRestartsTheNetworkOtherEventsDoNot) {
    start();
    post(event("remove@/devices/platform/hiusb-ehci.0/usb1/1-1/1-1:1.0/net/usb1"));
    post(event("add@/devices/platform/hiusb-ehci.0/usb1/1-1/1-1:1.0/net/usb0"));
    post(std::string(QZ_UEVENT_BUF, 'x'));  // fills the buffer, unterminated
    post(std::string(QZ_UEVENT_BUF - 1, 'y'));
    post(event(kRemoval));
    ASSERT_TRUE(restarts_reach(1, 3000));
    post(event(kRemoval));
    ASSERT_TRUE(restarts_reach(2, 3000)) << "two removals, two restarts";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_restarts.load(), 2);
    // Socket private to the owner.
    struct stat st {};
    ASSERT_EQ(stat(root.at(QZ_UEVENT_HOST_PATH).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qz_usb0_watch_start(fake_restart), 0) << "already running";

    // Within the watcher's 1 s read wait, later on a loaded machine; a read
    // without it would wait for the next event.
    const QZ_U64 t0 = qz_gettimeofsystem();
    qz_usb0_watch_stop();
    EXPECT_LT(qz_gettimeofsystem() - t0, 5000u);
}

TEST_F(Watcher, FailedRestartIsTriedAgainEveryTwoSeconds) {
    g_failFirst = 2;
    start();
    post(event(kRemoval));
    ASSERT_TRUE(restarts_reach(3, 8000));
    std::lock_guard<std::mutex> g(g_timesLock);
    ASSERT_EQ(g_times.size(), 3u);
    for (size_t i = 1; i < 3; i++) EXPECT_GE(g_times[i] - g_times[i - 1], static_cast<QZ_U64>(QZ_USB0_RETRY_MS - 10));
}

TEST_F(Watcher, StopEndsARetryWaitAtOnce) {
    g_failFirst = 100;
    start();
    post(event(kRemoval));
    ASSERT_TRUE(restarts_reach(1, 3000));
    // Woken: a stop that let the retry wait run out would take its 2 s.
    const QZ_U64 t0 = qz_gettimeofsystem();
    qz_usb0_watch_stop();
    EXPECT_LT(qz_gettimeofsystem() - t0, static_cast<QZ_U64>(QZ_USB0_RETRY_MS) * 3 / 4);
    EXPECT_EQ(g_restarts.load(), 1);
}

// Any local process may send to the kernel's event group; the watcher
// takes only what the kernel sent.
TEST(Usb0Netlink, EventsNotFromTheKernelAreIgnored) {
    QZ_SKIP_UNDER_EMULATION("netlink sockets");
    if (!qz::test::enter_private_netns()) GTEST_SKIP() << "needs root: events are posted in a private network namespace";
    int fd = qz_uevent_open_netlink();
    ASSERT_GE(fd, 0);
    // A plain listener proves the posted event is delivered at all.
    int plain = qz_uevent_open_netlink();
    ASSERT_GE(plain, 0);
    int tx = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(tx, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    const std::string e = event(kRemoval);
    if (sendto(tx, e.data(), e.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        close(tx);
        qz_uevent_close(fd);
        GTEST_SKIP() << "this kernel refuses user events to the group (errno " << errno << ")";
    }
    char buf[QZ_UEVENT_BUF];
    bool delivered = false;
    for (int i = 0; i < 20 && !delivered; i++) {
        sockaddr_nl from{};
        socklen_t len = sizeof(from);
        pollfd p{plain, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recvfrom(plain, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
        delivered = n > 0 && from.nl_pid != 0 && qz_usb0_is_removal(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(delivered);
    // Kernel events of the namespace may come too; the posted one is never
    // handed on.
    for (int i = 0; i < 5; i++) {
        int n = qz_uevent_read(fd, buf, sizeof(buf), 50);
        ASSERT_GE(n, 0);
        if (n > 0) {
            EXPECT_FALSE(qz_usb0_is_removal(buf, static_cast<size_t>(n) + 1)) << buf;
        }
    }
    close(tx);
    qz_uevent_close(plain);
    qz_uevent_close(fd);
}

}  // namespace
