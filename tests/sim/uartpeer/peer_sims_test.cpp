// The MCU, FPGA and PC-tool simulators as the lab runs them (programs with
// steps on the command line and standard input) and the FPGA's knobs, with
// the test playing the unit's end of each line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fpga/fpga_sim.h"
#include "support/emulation.h"
#include "support/temp_root.h"
#include "sysmanager/uart/fpga_record.h"
#include "util/serial/qz_serial.h"
#include "util/serial/qz_uart_asm.h"
#include "util/serial/qz_uartprot.h"

// Each simulator is checked from both its sides: Program spawns it and exchanges step and answer
// lines over pipes, while UnitEnd opens the serial line it puts under the test root and exchanges
// raw bytes or frames. The program tests first wait for the device path to appear, and those
// feeding steps on standard input take an "ok" as proof that the command-line steps have run
// before opening the line. The last test drives FpgaSim in this process instead, one step and one
// round at a time. Waits for paths, lines and bytes are bounded by kWaitMs, but the wait for a
// program's exit is not.
extern char** environ;

using qz::sim::Bytes;

namespace {

// Scaled once at start-up: under emulation the factor is 4, so the 5 s become 20000 ms.
const int kWaitMs = 5000 * qz::test::time_scale();

// The predicate runs at least once, and the deadline is looked at only between calls, so a
// predicate that blocks can overrun it.
bool wait_for(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A simulator program with its standard input and output on pipes.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's ends out of the child; a child holding the write end of
        // its own input would never see that input end. The dup2 actions below clear the flag on
        // descriptors 0 and 1 only. If a pipe can't be made, pid_ stays -1 and running() is false.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number and may leave the pid unspecified on failure, so it
        // is set back to -1. argv[0] is used as the path, with no PATH search.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop the child's ends: with out[1] still open here, line() would never
        // see the end of the output and would sit out the whole wait.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Program() {
        close_input();
        // After wait_exit() pid_ is -1, so a process already reaped, whose number may have been
        // reused, is not signalled.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool running() const { return pid_ > 0; }
    void say(const std::string& line) {
        std::string l = line + "\n";
        ssize_t n = write(in_, l.data(), l.size());
        (void)n;
    }
    // Gives the program the end of its standard input; a second call, such as the destructor's,
    // does nothing.
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The next line of its standard output ("" at its end or after the wait).
    std::string line() {
        // One read may bring several lines: "ok\nfailed\n" returns "ok" and leaves "failed\n" for
        // the next call without polling. Each poll gets the full wait again, and a last line
        // without a newline is not returned.
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) return "";
            char b[256];
            ssize_t n = read(out_, b, sizeof(b));
            if (n <= 0) return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // Blocks without a limit, so the program must already have a reason to end. Gives the exit
    // status, 128 for a death by signal, or -1 when there is no such child.
    int wait_exit() {
        int st = 0;
        if (waitpid(pid_, &st, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
};

// The unit's end of a line: opens the simulator's link as the unit does.
class UnitEnd {
public:
    // read_some() dereferences port_, so raw() and frame() need open() to be true.
    explicit UnitEnd(const std::string& dev) : asm_(QZ_UART_TAG_PEER) {
        port_ = qz_serialport_open(dev.c_str());
        if (port_) qz_serialport_setconf(port_, 115200, 8, 1, 'N');
    }
    ~UnitEnd() {
        if (port_) qz_serialport_close(port_);
    }
    bool open() const { return port_ != nullptr; }
    void send(QZ_U8 cmd, const Bytes& payload) {
        Bytes f(payload.size() + QZ_UART_FRAME_OVERHEAD);
        qz_uart_prot_pack(f.data(), static_cast<QZ_U16>(f.size()), cmd, payload.data(),
                          static_cast<QZ_U16>(payload.size()));
        qz_serialport_write(port_, f.data(), static_cast<QZ_U32>(f.size()), static_cast<QZ_U32>(f.size()));
    }
    // Bytes as they arrive, until n are held or the wait ends.
    Bytes raw(size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (raw_.size() < n && std::chrono::steady_clock::now() < end) read_some();
        // Returns fewer than n bytes when the wait ends, and keeps any surplus: of 13 bytes that
        // came together, raw(2) takes two and leaves 11. frame() empties the same buffer, so a
        // test uses one or the other on a line.
        Bytes out(raw_.begin(), raw_.begin() + std::min(n, raw_.size()));
        raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(out.size()));
        return out;
    }
    // The next frame from the simulator, or false after the wait.
    bool frame(QZ_U8* cmd, Bytes* payload) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            // Queued frames are handed out before the deadline is checked. One read can complete
            // several, and they are returned in order of arrival.
            if (!frames_.empty()) {
                *cmd = frames_.front().first;
                *payload = frames_.front().second;
                frames_.erase(frames_.begin());
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            read_some();
            // The payload is copied inside the callback. raw_ is cleared after every feed, so
            // carrying a split frame over to the next read is up to asm_.
            asm_.feed(raw_.data(), raw_.size(), 0, [&](const qz::uart::Frame& f) {
                frames_.push_back({f.u8CmdNo, Bytes(f.pu8Payload, f.pu8Payload + f.u16MsgLen)});
            });
            raw_.clear();
        }
    }

private:
    void read_some() {
        struct pollfd p = {port_->fd, POLLIN, 0};
        // The short poll lets the callers look at their own deadlines about every 50 ms.
        if (poll(&p, 1, 50) <= 0) return;
        QZ_U8 b[512];
        ssize_t n = read(port_->fd, b, sizeof(b));
        if (n > 0) raw_.insert(raw_.end(), b, b + n);
    }
    qz_serial_port_t* port_ = nullptr;
    qz::uart::FrameAssembler asm_;
    Bytes raw_;
    std::vector<std::pair<QZ_U8, Bytes>> frames_;
};

// access follows symbolic links, so a link whose target is gone counts as absent.
bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

}  // namespace

class PeerPrograms : public qz::test::RootTest {};

TEST_F(PeerPrograms, McuAnswersKeepsStateAndSendsMenuCommands) {
    // A comma separates steps, and "-" goes on reading them from standard input. The hardware
    // version set here is the 2 expected in the answer to 0x61.
    Program mcu({QZ_MCU_SIM, "--role", "rx", "hwver", "2", ",", "-"});
    ASSERT_TRUE(mcu.running());
    ASSERT_TRUE(wait_for([&] { return exists(root.at("/dev/ttyAMA1")); }));
    // The line appears before the command-line steps have run; an empty
    // step read from standard input is answered once they have.
    mcu.say("");
    ASSERT_EQ(mcu.line(), "ok");
    UnitEnd unit("/dev/ttyAMA1");
    ASSERT_TRUE(unit.open());
    QZ_U8 cmd = 0;
    Bytes p;
    unit.send(0x50, Bytes(138, 7));
    ASSERT_TRUE(unit.frame(&cmd, &p));
    EXPECT_EQ(cmd, 0x50);
    EXPECT_TRUE(p.empty());
    unit.send(0x61, {});
    ASSERT_TRUE(unit.frame(&cmd, &p));
    EXPECT_EQ(cmd, 0x61);
    EXPECT_EQ(p, Bytes{2});

    // Not acknowledged any more: the next answer is the one to 97.
    mcu.say("ack80 never");
    EXPECT_EQ(mcu.line(), "ok");
    // Eights instead of sevens, so the state file checked at the end shows that this payload
    // replaced the first although it went unacknowledged.
    unit.send(0x50, Bytes(138, 8));
    unit.send(0x61, {});
    ASSERT_TRUE(unit.frame(&cmd, &p));
    EXPECT_EQ(cmd, 0x61);

    mcu.say("channel 3");
    EXPECT_EQ(mcu.line(), "ok");
    mcu.say("send 0x5d 76312e30");
    EXPECT_EQ(mcu.line(), "ok");
    mcu.say("bogus");
    EXPECT_EQ(mcu.line(), "failed");
    // Both frames were sent while the test was reading answer lines, and they come out in the
    // order of the steps: the channel as 0x54, then the payload given in hex, where 76 31 2e 30 is
    // "v1.0".
    ASSERT_TRUE(unit.frame(&cmd, &p));
    EXPECT_EQ(cmd, 0x54);
    EXPECT_EQ(p, Bytes{3});
    ASSERT_TRUE(unit.frame(&cmd, &p));
    EXPECT_EQ(cmd, 0x5D);
    EXPECT_EQ(p, (Bytes{'v', '1', '.', '0'}));

    // The end of input is what lets the program finish; the device path and the files below are
    // checked only once it has exited.
    mcu.close_input();
    EXPECT_EQ(mcu.wait_exit(), 1);  // the bogus step
    EXPECT_FALSE(exists(root.at("/dev/ttyAMA1")));
    // The last payload of each command the unit sent.
    EXPECT_EQ(root.read("/var/mcu_state"), "50=" + qz::sim::to_hex(Bytes(138, 8).data(), 138) + "\n61=\n");
    const std::string log = root.read("/var/mcu.log");
    // Command 61, length 1 with the low byte first, payload 2, and a last byte that brings the sum
    // of the frame to a multiple of 256: aa+dd+61+01+00+02 is 1eb hex, and 15 more makes 200.
    EXPECT_NE(log.find("out aa dd 61 01 00 02 15\n"), std::string::npos);
    EXPECT_NE(log.find("in bb dd 61 00 00 07\n"), std::string::npos);
}

TEST_F(PeerPrograms, PcToolRequestsUntilUnplugged) {
    // The unit's side answers 80 with "dev" and leaves 101 unanswered.
    std::thread unitSide([&] {
        // This thread starts before the tool is spawned, so it waits for the path first. It has to
        // be a thread because the main one blocks in line() while the tool waits for its answer.
        if (!wait_for([&] { return exists(root.at("/dev/ttyUSB0")); })) return;
        UnitEnd unit("/dev/ttyUSB0");
        QZ_U8 cmd = 0;
        Bytes p;
        // Two requests are taken, so the second is read but gets no reply; a timed-out frame()
        // also ends the loop.
        for (int i = 0; i < 2 && unit.frame(&cmd, &p); ++i)
            if (cmd == 0x50) unit.send(0x50, {'d', 'e', 'v'});
    });
    // The answer is waited for as long as a busy machine needs; only the
    // request that goes unanswered has a short wait.
    Program tool({QZ_PCTOOL_SIM, "plug", ",", "request", "0x50", ",", "timeout", "300", ",", "request", "0x65", ",",
                  "unplug", ",", "quit"});
    ASSERT_TRUE(tool.running());
    EXPECT_EQ(tool.line(), "plugged");
    EXPECT_EQ(tool.line(), "answer 50 64 65 76");
    EXPECT_EQ(tool.line(), "no answer");
    // The quit step ends the program, so its input need not be closed first.
    EXPECT_EQ(tool.wait_exit(), 0);
    unitSide.join();
    EXPECT_FALSE(exists(root.at("/dev/ttyUSB0")));
}

TEST_F(PeerPrograms, FpgaSendsTheStateFileEveryPeriod) {
    root.write("/var/hdmi_input", "width=1280\nheight=720\nfps=50\ninterlace=0\npresent=1\n");
    Program fpga({QZ_FPGA_SIM, "period", "20", ",", "-"});
    ASSERT_TRUE(wait_for([&] { return exists(root.at("/dev/ttyAMA1")); }));
    fpga.say("");  // the period step has run once this is answered
    ASSERT_EQ(fpga.line(), "ok");
    UnitEnd unit("/dev/ttyAMA1");
    ASSERT_TRUE(unit.open());
    // The line may have been opened in the middle of a record.
    auto next_record = [&] {
        // A two-byte window slides until it holds the 55 AA header: 07 55 followed by AA becomes
        // 55 AA. The 11 bytes after it complete the 13-byte record. If the bytes stop coming, the
        // result is short.
        Bytes r = unit.raw(2);
        while (r.size() == 2 && !(r[0] == 0x55 && r[1] == 0xAA)) {
            r.erase(r.begin());
            Bytes one = unit.raw(1);
            r.insert(r.end(), one.begin(), one.end());
        }
        Bytes rest = unit.raw(11);
        r.insert(r.end(), rest.begin(), rest.end());
        return r;
    };
    qz_fpga_info_t info{};
    Bytes rec = next_record();
    ASSERT_EQ(qz_fpga_record_unpack(rec.data(), static_cast<QZ_U32>(rec.size()), &info), QZ_FPGA_REC_OK);
    EXPECT_EQ(info.u32Width, 1280u);
    EXPECT_EQ(info.u32Height, 720u);
    EXPECT_EQ(info.u32Framerate, 50u);
    EXPECT_EQ(info.u32Status, 1u);
    // The same file, changed, changes the records.
    root.write("/var/hdmi_input", "width=1920\nheight=1080\nfps=60\ninterlace=1\npresent=0\n");
    // Records made from the old file may still be waiting on the line, so they are read and passed
    // over until one shows the new values.
    EXPECT_TRUE(wait_for([&] {
        Bytes r = next_record();
        return qz_fpga_record_unpack(r.data(), static_cast<QZ_U32>(r.size()), &info) == QZ_FPGA_REC_OK &&
               info.u32Height == 1080 && info.u32Interlaced == 1 && info.u32Status == 0;
    }));
    fpga.say("silence on");
    EXPECT_EQ(fpga.line(), "ok");
    fpga.close_input();
    EXPECT_EQ(fpga.wait_exit(), 0);
}

TEST(FpgaSim, KnobsShapeWhatTheLineCarries) {
    qz::test::TempRoot root;
    root.write("/var/hdmi_input", "width=1920\nheight=1080\nfps=60\ninterlace=0\npresent=1\n");
    qz::sim::FpgaSim fpga;
    // The rows below compare exact bytes, so nothing but the rounds the test asks for may be on
    // the line.
    fpga.set_period(0);
    ASSERT_EQ(fpga.start(), 0);
    UnitEnd unit("/dev/ttyAMA1");
    ASSERT_TRUE(unit.open());
    // UnitEnd's constructor sets up the port, so this wait comes after it and before the first
    // round.
    ASSERT_TRUE(fpga.wait_configured(kWaitMs));
    Bytes good(13);
    // The same values as the state file, so the packed record is what a plain round should carry.
    const qz_fpga_info_t p1080{1920, 1080, 60, 0, 1};
    qz_fpga_record_pack(&p1080, good.data(), 13);
    Bytes odd(13);
    const qz_fpga_info_t p720{1280, 720, 60, 0, 1};
    qz_fpga_record_pack(&p720, odd.data(), 13);
    Bytes badSum = good;
    // Flipping every bit of the last byte always changes it, so the record can't keep a matching
    // sum.
    badSum[12] ^= 0xFF;
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Includes a lone 0x55 without the AA that would make it a record header.
    const Bytes stray = {0x00, 0x55, 0xFF};
    // Rows depend on their order, as one simulator serves them all: badsum and odd are used up
    // after the given count, while pairs, garbage and bytewise stay on until a later row turns
    // them off.
    struct Row {
        const char* what;
        std::vector<std::vector<std::string>> knobs;
        Bytes want;
    } rows[] = {
        {"plain", {}, good},
        {"bad sums once", {{"badsum", "1"}}, badSum},
        {"then good again", {}, good},
        {"odd record once", {{"odd", "1"}}, odd},
        {"two at once", {{"pairs", "on"}}, cat({good, good})},
        {"stray bytes after", {{"pairs", "off"}, {"garbage", "on"}}, cat({good, stray})},
        {"byte by byte", {{"garbage", "off"}, {"bytewise", "on"}}, good},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (const auto& k : r.knobs) ASSERT_EQ(fpga.step(k), 0);
        ASSERT_EQ(fpga.send_round(), 0);
        // Only the wanted number of bytes is taken, so a surplus from one row would shift into the
        // next and fail it there.
        EXPECT_EQ(unit.raw(r.want.size()), r.want);
    }
    // While silent, a round reports -1 instead of 0; an unknown step gives -1 as well.
    ASSERT_EQ(fpga.step({"silence", "on"}), 0);
    EXPECT_EQ(fpga.send_round(), -1);
    EXPECT_EQ(fpga.step({"loud"}), -1);
}
