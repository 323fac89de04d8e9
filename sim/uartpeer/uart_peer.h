// A serial peer of a unit (the front-panel MCU, the FPGA, the PC service
// tool) on the host: a pty whose slave is linked at the peer's device path
// under the unit root ($QZ_SYSROOT), so the unit opens it as its serial port.
// Framed peers cut what the unit sends into frames with the shared assembler
// (tag 0xBB 0xDD) and send frames with the shared packer (tag 0xAA 0xDD).
// Every frame or chunk either way is recorded in "/var/<name>.log" under the
// root, one a line:
//   out aa dd 50 00 00 27            what the peer wrote
//   in bb dd 61 00 00 07             a frame from the unit (" bad-check" when its check byte is wrong)
//   in-raw 01 02                     bytes from the unit on an unframed line
//   plug / unplug
//
// Each simulator is a class (tests drive it in-process) and a program (the
// lab runs it); both take steps such as "send 0x54 02" or "sleep 200".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/qz_types.h"
#include "util/serial/qz_uart_asm.h"

namespace qz::sim {

using Bytes = std::vector<QZ_U8>;

struct PeerFrame {
    QZ_U8 cmd;
    Bytes payload;
    bool checkOk;
};

// "02 0a ff" or "020aff" -> bytes; false on anything else.
bool parse_hex(const std::string& text, Bytes* out);
std::string to_hex(const QZ_U8* data, size_t len);
// A frame as the unit's peers send it (tag 0xAA 0xDD).
Bytes peer_frame(QZ_U8 cmd, const Bytes& payload);

class UartPeer {
public:
    // name: the log's name ("mcu" -> /var/mcu.log); devPath: the unit's path
    // of the line ("/dev/ttyAMA2"); framed: false for the FPGA's raw records.
    UartPeer(std::string name, std::string devPath, bool framed);
    // A subclass's destructor unplugs first: the reader thread calls its
    // on_frame until then.
    virtual ~UartPeer();
    UartPeer(const UartPeer&) = delete;
    UartPeer& operator=(const UartPeer&) = delete;

    // Opens a pty and links its slave at the device path (a stale link is
    // replaced). 0 or -1.
    int plug();
    // Removes the link and hangs the line up, as a pulled adapter does.
    void unplug();
    bool plugged() const { return m_master.load() >= 0; }
    // Waits until the unit has opened and configured the line (115200 baud,
    // reads returning what has arrived).
    bool wait_configured(int ms);

    // One frame; -1 when not plugged or the payload does not fit a frame.
    int send(QZ_U8 cmd, const Bytes& payload);
    // Bytes as they are, in one write.
    int send_raw(const Bytes& bytes);

    // Frames received so far, and a wait for the n-th.
    std::vector<PeerFrame> received();
    bool wait_received(size_t n, int ms);
    // The first frame of that command from index `from` on, within ms.
    bool wait_command(QZ_U8 cmd, size_t from, int ms, PeerFrame* out);

    // One step: "send CMD [HEX]", "raw HEX", "sleep MS", "plug", "unplug",
    // plus the simulator's own. 0, or -1 (unknown or failed).
    virtual int step(const std::vector<std::string>& args);
    // What steps report (the PC tool's answers); the program prints it.
    void set_output(std::function<void(const std::string&)> out) { m_out = std::move(out); }
    // Ends sleeps and waits early (the program's signals).
    void interrupt() { m_interrupted = true; }

    const std::string& dev_path() const { return m_devPath; }
    const std::string& name() const { return m_name; }

protected:
    // On the reader thread, for each frame the unit sent (framed peers).
    virtual void on_frame(const PeerFrame&) {}
    void log_line(const std::string& line);
    void print(const std::string& line);
    bool interrupted() const { return m_interrupted.load(); }
    // Sleeps ms unless interrupted.
    void nap(int ms);

private:
    void reader();
    void stop_reader();
    void close_fds();

    const std::string m_name;
    const std::string m_devPath;
    const bool m_framed;
    std::atomic<int> m_master{-1};
    int m_slave = -1;
    std::string m_link;
    std::mutex m_writeLock;
    std::thread m_reader;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_interrupted{false};
    qz::uart::FrameAssembler m_asm;

    std::mutex m_logLock;
    FILE* m_log = nullptr;

    std::mutex m_rxLock;
    std::condition_variable m_rxCond;
    std::vector<PeerFrame> m_received;

    std::function<void(const std::string&)> m_out;
};

// The simulators' programs: "--dev PATH" moves the line; the steps follow
// (steps/steps.h). The program then keeps serving the line until SIGINT or
// SIGTERM, unless the steps came from standard input (its end ends the
// program) or a step was "quit".
// args: the arguments after the program's own options.
int run_peer_program(UartPeer& peer, const std::vector<std::string>& args);

// Splits "--dev PATH" and "--role R" style options off argv; the rest are steps.
struct PeerOptions {
    std::string dev;
    std::string role;
    std::vector<std::string> steps;
    bool ok = true;
};
PeerOptions parse_peer_options(int argc, char** argv);

}  // namespace qz::sim
