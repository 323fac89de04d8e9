// The network stand-ins (ifconfig, route, brctl, udhcpc, udhcpd) with
// QZ_NET_APPLY=1: the change is made for real inside a private network
// namespace, and refused in the machine's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hostroot/hostroot.h"
#include "support/emulation.h"
#include "support/netns.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using qz::test::TempRoot;

struct ShRun {
    int status = -1;
    std::string out;
};

std::string ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

std::string own_netns() {
    struct stat st {};
    return stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "";
}

// "sh -c SCRIPT" with the closed PATH and ENV (stdout and stderr together),
// in a fresh private network namespace when asked. $IP is the real ip tool.
ShRun run_sh(const std::string& script, std::vector<std::string> env, bool private_ns) {
    env.push_back("PATH=" + qz_hostroot_simbin());
    env.push_back("IP=" + ip_tool());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    ShRun r;
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        if (private_ns && !qz::test::enter_private_netns()) _exit(120);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execle("/bin/sh", "sh", "-c", script.c_str(), nullptr, envp.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.out.append(buf, n);
    close(fds[0]);
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class NetStandins : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the change is applied inside a private network namespace";
        QZ_SKIP_UNDER_EMULATION("network namespaces are not available under the armhf emulator");
        if (ip_tool().empty()) GTEST_SKIP() << "no ip tool";
    }
    std::vector<std::string> apply_env(const TempRoot& r) const {
        return {"QZ_SYSROOT=" + r.path(), "QZ_NET_APPLY=1", "QZ_NET_HOST_NS=" + host_ns};
    }
    const std::string host_ns = own_netns();
    TempRoot root;
};

// The receiver's set-up: usb0 moves under the bridge br0, which takes the
// address (and with it comes up, as with ifconfig: else the default route
// would find no way to its gateway); a MAC change, and a bridge taken apart
// again.
TEST_F(NetStandins, ApplyInsideAPrivateNamespace) {
    const ShRun r = run_sh(R"(
        $IP link add usb0 type veth peer name mod0 && $IP link set mod0 up || exit 9
        ifconfig usb0 192.168.218.20 netmask 255.255.255.0 up
        ifconfig usb0 0.0.0.0 up
        brctl addbr br0
        brctl addif br0 usb0
        ifconfig br0 192.168.218.20 netmask 255.255.255.0
        route add default gw 192.168.218.1 dev br0
        ifconfig usb0 down; ifconfig usb0 hw ether B2:11:22:33:44:AB; ifconfig usb0 up
        ifconfig eth0 down; echo "eth0 down: $?"
        $IP -4 -o addr show; $IP -o link show; $IP route show
        echo ---
        ifconfig br0 10.1.2.3; $IP -4 -o addr show dev br0
        brctl delif br0 usb0 && brctl delbr br0 && echo taken apart
        $IP -o link show)",
                         apply_env(root), true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string before = r.out.substr(0, r.out.find("---"));
    const std::string after = r.out.substr(r.out.find("---"));
    // The address moved from usb0 to br0; a bare address takes its class's
    // mask and replaces the one there, as with ifconfig.
    EXPECT_FALSE(has(before, "usb0    inet")) << before;
    EXPECT_TRUE(has(before, "br0    inet 192.168.218.20/24")) << before;
    EXPECT_TRUE(has(after, "br0    inet 10.1.2.3/8")) << after;
    EXPECT_FALSE(has(after, "192.168.218.20")) << after;
    EXPECT_TRUE(has(before, "master br0")) << before;
    EXPECT_TRUE(has(before, "link/ether b2:11:22:33:44:ab")) << before;
    EXPECT_TRUE(has(before, "default via 192.168.218.1 dev br0")) << before;
    // A change the namespace cannot take fails the call, as ifconfig would.
    EXPECT_TRUE(has(before, "eth0 down: 1")) << before;
    EXPECT_TRUE(has(after, "taken apart")) << after;
    EXPECT_FALSE(has(after.substr(after.find("taken apart")), "br0")) << after;
    EXPECT_FALSE(has(r.out, "not applied")) << r.out;
    // The stand-ins' own record is kept as without applying.
    EXPECT_TRUE(has(root.read("/var/net/usb0"), "mac=B2:11:22:33:44:AB"));
}

// Record-only wherever applying is not asked for, or the namespace may be
// the machine's own. The commands name interfaces that do not exist, so
// even a wrong verdict could not change the machine.
TEST_F(NetStandins, RecordOnlyOutsideAPrivateNamespace) {
    const std::string script = R"(
        echo "10.77.0.5 0" > "$QZ_SYSROOT/var/dhcp_offer"
        ifconfig qzabsent0 10.77.0.1 netmask 255.255.255.0 up; echo "ifconfig: $?"
        route add default gw 10.77.0.9 dev qzabsent0; echo "route: $?"
        brctl addif qzabsent1 qzabsent0; echo "brctl: $?"
        udhcpc -i qzabsent2; echo "udhcpc: $?")";
    struct Case {
        const char* name;
        bool apply;
        bool name_host;
        bool private_ns;
        bool refusal;
    } cases[] = {
        {"own namespace, named as the machine's", true, true, false, true},
        {"own namespace, nothing named", true, false, false, true},
        {"private namespace, not asked", false, true, true, false},
    };
    for (const Case& c : cases) {
        TempRoot r;
        r.write("/var/net/qzabsent1", "bridge=1\n");
        std::vector<std::string> env{"QZ_SYSROOT=" + r.path()};
        if (c.apply) env.push_back("QZ_NET_APPLY=1");
        if (c.name_host) env.push_back("QZ_NET_HOST_NS=" + host_ns);
        const ShRun run = run_sh(script, env, c.private_ns);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run.status, 0) << run.out;
        for (const char* tool : {"ifconfig: 0", "route: 0", "brctl: 0", "udhcpc: 0"}) EXPECT_TRUE(has(run.out, tool)) << run.out;
        EXPECT_EQ(has(run.out, "not applied: this may be the machine's own network namespace"), c.refusal) << run.out;
        EXPECT_FALSE(has(run.out, "Cannot find device")) << run.out;
        EXPECT_TRUE(has(r.read("/var/net/qzabsent0"), "addr=10.77.0.1"));
        EXPECT_TRUE(has(r.read("/var/net/qzabsent2"), "addr=10.77.0.5"));
        EXPECT_TRUE(has(r.calls(), "route add default gw 10.77.0.9 dev qzabsent0"));
    }
    EXPECT_NE(access("/sys/class/net/qzabsent0", F_OK), 0);
}

// The access point's udhcpd and the receiver's udhcpc really hand over an
// address: from the pool of the server's configuration, with its lease and
// pid files kept in the server's root whatever the configuration says.
TEST_F(NetStandins, DhcpPairLeasesAnAddress) {
    TempRoot client;
    root.write("/etc/udhcpd.conf",
               "start 192.168.218.60\nend 192.168.218.60\nlease_file /var/lib/misc/udhcpd.leases\n"
               "pidfile /var/run/udhcpd.pid\nnotify_file /bin/false\n");
    const ShRun r = run_sh(R"sh(
        $IP link add br0 type veth peer name cl0 || exit 9
        $IP link set br0 up && $IP link set cl0 up && $IP addr add 192.168.218.100/24 dev br0 || exit 9
        udhcpd /etc/udhcpd.conf || exit 8
        QZ_SYSROOT=$CLIENT ifconfig cl0 192.168.218.15 netmask 255.255.255.0
        QZ_SYSROOT=$CLIENT udhcpc -i cl0; echo "udhcpc: $?"
        $IP -4 -o addr show dev cl0
        ps
        echo "server $(cat "$QZ_SYSROOT/var/dhcp/udhcpd.pid")"
        killall udhcpd)sh",
                         [&] {
                             auto env = apply_env(root);
                             env.push_back("CLIENT=" + client.path());
                             return env;
                         }(),
                         true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "udhcpc: 0")) << r.out;
    EXPECT_TRUE(has(r.out, "cl0    inet 192.168.218.60/24")) << r.out;
    EXPECT_FALSE(has(r.out, "192.168.218.15")) << r.out;
    EXPECT_TRUE(has(client.read("/var/net/cl0"), "addr=192.168.218.60"));
    // ps of the root shows the daemon as started, nothing of its insides.
    EXPECT_TRUE(has(r.out, "udhcpd /etc/udhcpd.conf")) << r.out;
    EXPECT_FALSE(has(r.out, "busybox")) << r.out;
    EXPECT_EQ(access(root.at("/var/dhcp/udhcpd.leases").c_str(), F_OK), 0);
    // killall ended the server too: its pid is gone.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(server (\d+))"))) << r.out;
    const pid_t server = std::stoi(m[1].str());
    const auto until = std::chrono::steady_clock::now() + 10s * qz::test::time_scale();
    while (kill(server, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_NE(kill(server, 0), 0) << "the DHCP server outlived killall";
}

}  // namespace
