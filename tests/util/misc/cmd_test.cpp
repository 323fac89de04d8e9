// Command runner: results and exit statuses, the closed PATH, descriptor
// hygiene and the stand-in tools.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/temp_root.h"
#include "util/misc/qz_cmd.h"

using qz::test::RootTest;

class Cmd : public RootTest {};

TEST_F(Cmd, ShellResultsAndStatuses) {
    struct {
        const char* cmd;
        int status;
    } rows[] = {
        {"true", 0},  // builtin
        {"exit 1", 1},
        {"exit 42", 42},
        {"kill -TERM $$", 128 + 15},
        {"no_such_tool_anywhere", 127},
    };
    for (auto& r : rows) {
        EXPECT_EQ(qz_system_cmd_status(r.cmd), r.status) << r.cmd;
        // The specified result: 0 whenever the child was waited for.
        EXPECT_EQ(qz_system_cmd(r.cmd), 0) << r.cmd;
    }
    EXPECT_EQ(qz_system_cmd(nullptr), -1);
}

TEST_F(Cmd, ClosedPathRefusesMachineTools) {
    // Tools that exist on the machine but are not stand-ins or harmless file
    // tools cannot be reached, with or without a shell.
    for (const char* t : {"ip link", "iptables -L", "shutdown -h now", "systemctl status", "python3 -c 1", "env"}) {
        EXPECT_EQ(qz_system_cmd_status(t), 127) << t;
    }
    const char* argv[] = {"ip", "link", nullptr};
    EXPECT_EQ(qz_run_argv(argv), 127);
    std::string out;
    EXPECT_EQ(qz_system_cmd_output("echo $PATH", &out, 4096), 0);
    EXPECT_EQ(out.find("/usr/bin"), std::string::npos) << out;
    EXPECT_NE(out.find(root.path() + "/bin"), std::string::npos) << out;
}

TEST_F(Cmd, StandInsRecordAndKeepState) {
    EXPECT_EQ(qz_system_cmd_status("reboot -f"), 0);
    EXPECT_EQ(qz_system_cmd_status("killall qt"), 0);
    EXPECT_EQ(qz_system_cmd_status("ifconfig usb0 192.168.218.10 up"), 0);
    EXPECT_EQ(root.calls(), "reboot -f\nkillall qt\nifconfig usb0 192.168.218.10 up\n");

    const char* set[] = {"fw_setenv", "logo", "a b;c", nullptr};
    EXPECT_EQ(qz_run_argv(set), 0);
    const char* get[] = {"/bin/fw_printenv", "logo", nullptr};  // fixed path, resolved under the root
    std::string out;
    EXPECT_EQ(qz_run_argv_output(get, &out, 256), 0);
    EXPECT_EQ(out, "logo=a b;c\n");
    const char* missing[] = {"fw_printenv", "hardid", nullptr};
    EXPECT_EQ(qz_run_argv_output(missing, &out, 256), 1);
    EXPECT_EQ(out, "");
}

TEST_F(Cmd, ArgumentsNeverReachAShell) {
    std::string marker = root.path() + "/pwned";
    std::string hostile = "x; touch " + marker;
    const char* argv[] = {"echo", hostile.c_str(), nullptr};
    std::string out;
    EXPECT_EQ(qz_run_argv_output(argv, &out, 1024), 0);
    EXPECT_EQ(out, hostile + "\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(Cmd, OutputIsCappedAndDescriptorsAreNotInherited) {
    std::string out;
    EXPECT_EQ(qz_system_cmd_output("i=0; while [ $i -lt 2000 ]; do echo 0123456789; i=$((i+1)); done", &out, 100), 0);
    EXPECT_EQ(out.size(), 100u);

    // A descriptor without close-on-exec stays out of the child all the same.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GT(fd, 2);
    std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 3; exit 0";
    EXPECT_EQ(qz_system_cmd_status(probe.c_str()), 0);
    close(fd);
}

TEST_F(Cmd, GrepWithoutAShellMatchesThePipeline) {
    // Each row: the lines a tool prints, the word, the cap; the result must
    // be what "tool | grep word" gives through the shell, status included.
    root.write("/tmp/lines", "Current Frequency:5.745 GHz (Channel 149)\nChannel 36\nrx_num:0 mac:02AB rate:300\n"
                             "rx_num:1 mac:02CD rate:150\nno newline at the end: mac");
    // Matching lines past 64 KiB of other output, one of them longer than
    // any read and than the caps, with the word at its very end.
    std::string filler;
    while (filler.size() < 70 * 1024) filler += "station 0123456789 channel 36\n";
    root.write("/tmp/long", filler + "rx_num:2 mac:02EF rate:75\n" + std::string(200 * 1024, 'x') + "mac\n" + filler +
                                "last line: mac");
    struct {
        const char* file;
        const char* word;
        size_t cap;
    } rows[] = {{"/tmp/lines", "Current", 63}, {"/tmp/lines", "mac", 4096}, {"/tmp/lines", "mac", 30},
                {"/tmp/lines", "Channel", 10}, {"/tmp/lines", "absent", 100}, {"/tmp/lines", "", 4096},
                {"/tmp/long", "mac", 64},      {"/tmp/long", "mac", 300 * 1024}, {"/tmp/long", "absent", 100}};
    for (const auto& r : rows) {
        const std::string path = root.at(r.file);
        const char* argv[] = {"cat", path.c_str(), nullptr};
        std::string piped, direct;
        const std::string cmd = "cat " + path + " | grep '" + r.word + "'";
        const int want = qz_system_cmd_output(cmd.c_str(), &piped, r.cap);
        EXPECT_EQ(qz_run_argv_grep(argv, r.word, &direct, r.cap), want) << r.file << ": " << r.word;
        EXPECT_EQ(direct, piped) << r.file << ": " << r.word << " capped at " << r.cap;
    }
    const char* missing[] = {"no_such_tool_anywhere", nullptr};
    std::string out = "stale";
    EXPECT_EQ(qz_run_argv_grep(missing, "x", &out, 10), 127);
    EXPECT_EQ(out, "");
}
