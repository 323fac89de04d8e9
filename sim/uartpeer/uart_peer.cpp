/*
 * Puts a pseudo-terminal behind the device path a unit opens and plays the serial peer on its
 * master end. A background thread reads what the unit writes, logs it and, in framed mode,
 * assembles frames into a list that the waiting calls search; sends go out from the calling thread
 * under a write lock. Plugging creates the descriptors before the thread starts, and unplugging
 * ends the thread before closing them. The last part drives a peer from command-line steps until a
 * quit, the end of input or a signal.
 */
#include "uartpeer/uart_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "steps/steps.h"
#include "util/misc/qz_path.h"
#include "util/misc/qz_time.h"
#include "util/serial/qz_uartprot.h"

namespace qz::sim {

namespace {

// A write the unit does not read for this long is given up.
const int kWriteWaitMs = 2000;

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

// Pairs digits across separators, so "1 2" gives the single byte 0x12. An odd number of digits
// fails, and on failure *out keeps the bytes decoded so far: "a5:0" returns false with 0xa5 in it.
// Empty text succeeds with no bytes.
bool parse_hex(const std::string& text, Bytes* out) {
    out->clear();
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') continue;
        const int v = hexval(c);
        if (v < 0) return false;
        if (hi < 0) {
            hi = v;
        } else {
            out->push_back(static_cast<QZ_U8>(hi << 4 | v));
            hi = -1;
        }
    }
    return hi < 0;
}

std::string to_hex(const QZ_U8* data, size_t len) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 3);
    for (size_t i = 0; i < len; ++i) {
        if (i) s.push_back(' ');
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 15]);
    }
    return s;
}

// An empty result means the frame could not be packed. The size is checked before the casts to
// QZ_U16, which would silently cut a larger one.
Bytes peer_frame(QZ_U8 cmd, const Bytes& payload) {
    Bytes out(payload.size() + QZ_UART_FRAME_OVERHEAD);
    if (out.size() >= QZ_UART_PACK_FAILED) return {};
    const QZ_U16 n = qz_uart_prot_pack_tag(out.data(), static_cast<QZ_U16>(out.size()), QZ_UART_TAG_PEER, cmd,
                                           payload.data(), static_cast<QZ_U16>(payload.size()));
    if (n == QZ_UART_PACK_FAILED) return {};
    return out;
}

// Frames from the unit are assembled under the SoC tag, while peer_frame packs with the peer tag.
// If the log cannot be opened, the peer works on without one.
UartPeer::UartPeer(std::string name, std::string devPath, bool framed)
    : m_name(std::move(name)), m_devPath(std::move(devPath)), m_framed(framed), m_asm(QZ_UART_TAG_SOC) {
    const std::string log = qz_path("/var/" + m_name + ".log");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(log).parent_path(), ec);
    m_log = fopen(log.c_str(), "ae");
}

// Unplugging joins the reader, which writes to the log, so the log is closed after it.
UartPeer::~UartPeer() {
    unplug();
    if (m_log) fclose(m_log);
}

int UartPeer::plug() {
    if (plugged()) return 0;
    int master = -1;
    // The slave end stays open here too: wait_configured reads its settings, and the master does
    // not see a hang-up each time the unit closes the device.
    if (openpty(&master, &m_slave, nullptr, nullptr, nullptr) != 0) return -1;
    set_cloexec(master);
    set_cloexec(m_slave);
    // Raw from the start: an echoing line would send the unit its own bytes.
    struct termios t;
    tcgetattr(m_slave, &t);
    cfmakeraw(&t);
    tcsetattr(m_slave, TCSANOW, &t);
    // A unit that stops reading must not block the simulator.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    m_link = qz_path(m_devPath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_link).parent_path(), ec);
    // symlink fails on an existing name, so a link left by an earlier run has to go first.
    unlink(m_link.c_str());
    if (symlink(ttyname(m_slave), m_link.c_str()) != 0) {
        close(master);
        close(m_slave);
        m_slave = -1;
        return -1;
    }
    // Drops a partial frame from an earlier plug, which would otherwise join with the first new
    // bytes. This and the descriptors must be set before the thread starts, because the reader
    // uses them at once.
    m_asm.reset();
    m_stop = false;
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_master = master;
    m_reader = std::thread(&UartPeer::reader, this);
    log_line("plug");
    return 0;
}

// The link goes first so the unit cannot open the device again by name. The reader is joined
// before the descriptors close, since it polls its own copy of the number, which the system could
// reuse.
void UartPeer::unplug() {
    if (!plugged()) return;
    unlink(m_link.c_str());
    stop_reader();
    close_fds();
    log_line("unplug");
}

void UartPeer::stop_reader() {
    m_stop = true;
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        // Wakes the reader's poll at once; the flag alone could go unseen for up to a second.
        ssize_t n = write(m_wakeFd, &one, sizeof(one));
        (void)n;
    }
    if (m_reader.joinable()) m_reader.join();
}

void UartPeer::close_fds() {
    // send_raw holds this lock for its whole write, so the descriptor is not closed under it;
    // later sends find -1 and fail.
    std::lock_guard<std::mutex> lk(m_writeLock);
    const int master = m_master.exchange(-1);
    if (master >= 0) close(master);
    if (m_slave >= 0) close(m_slave);
    m_slave = -1;
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_wakeFd = -1;
}

// Settings are shared by both users of the slave end, so the unit's changes show up here. plug
// leaves VMIN at 1 through cfmakeraw, so a fresh line does not pass as configured. The settings
// are checked before the time, so ms 0 still gives one look.
bool UartPeer::wait_configured(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted()) {
        struct termios t;
        // The unit's configuration ends with VMIN 0, after its last flush.
        if (m_slave >= 0 && tcgetattr(m_slave, &t) == 0 && cfgetospeed(&t) == B115200 && t.c_cc[VMIN] == 0)
            return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Returns the byte count, or -1 if not all bytes went out; the part that did is still logged. The
// time limit is set once for the whole write and looked at when a write makes no progress.
int UartPeer::send_raw(const Bytes& bytes) {
    std::lock_guard<std::mutex> lk(m_writeLock);
    const int fd = m_master.load();
    if (fd < 0) return -1;
    size_t off = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= end) break;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    if (off > 0) log_line("out " + to_hex(bytes.data(), off));
    return off == bytes.size() ? static_cast<int>(off) : -1;
}

int UartPeer::send(QZ_U8 cmd, const Bytes& payload) {
    const Bytes f = peer_frame(cmd, payload);
    // send_raw would report an empty frame as a success of 0 bytes, so a packing failure is caught
    // here.
    if (f.empty()) return -1;
    return send_raw(f);
}

void UartPeer::reader() {
    QZ_U8 buf[4096];
    const int fd = m_master.load();
    while (!m_stop.load()) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, 1000) <= 0) continue;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) {
            // Nothing to read but an error or hang-up: do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) continue;
        if (!m_framed) {
            log_line("in-raw " + to_hex(buf, static_cast<size_t>(n)));
            continue;
        }
        // One read may hold part of a frame or several, so the callback can run any number of
        // times per read. Frames with a bad check are kept too, marked by their flag.
        m_asm.feed(buf, static_cast<size_t>(n), qz_gettimeofsystem(), [&](const qz::uart::Frame& f) {
            const size_t whole = f.u16MsgLen + QZ_UART_FRAME_OVERHEAD;
            log_line("in " + to_hex(m_asm.buffer(), whole) + (f.bCheckOk ? "" : " bad-check"));
            PeerFrame pf{f.u8CmdNo, Bytes(f.pu8Payload, f.pu8Payload + f.u16MsgLen), f.bCheckOk};
            {
                std::lock_guard<std::mutex> lk(m_rxLock);
                m_received.push_back(pf);
            }
            m_rxCond.notify_all();
            // Runs on the reader thread with m_rxLock released, so a handler may call received().
            // It must not call unplug, which would make the thread join itself.
            on_frame(pf);
        });
    }
}

std::vector<PeerFrame> UartPeer::received() {
    std::lock_guard<std::mutex> lk(m_rxLock);
    return m_received;
}

// n counts from the start of the list, not from this call: with 3 frames there, waiting for one
// more takes n = 4.
bool UartPeer::wait_received(size_t n, int ms) {
    std::unique_lock<std::mutex> lk(m_rxLock);
    return m_rxCond.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_received.size() >= n; });
}

// Searches from index from, so a caller can pass over older replies: for commands 5, 7, 5 and from
// 1, a wait for 5 finds index 2. The position survives wake-ups, so no frame is checked twice. On
// a timeout or interruption *out is left alone.
bool UartPeer::wait_command(QZ_U8 cmd, size_t from, int ms, PeerFrame* out) {
    std::unique_lock<std::mutex> lk(m_rxLock);
    size_t at = from;
    bool found = false;
    m_rxCond.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        for (; at < m_received.size(); ++at)
            if (m_received[at].cmd == cmd) return found = true;
        return interrupted();
    });
    if (found && out != nullptr) *out = m_received[at];
    return found;
}

// Both the reader and the calling thread log, so the lock keeps lines whole; the flush lets the
// log be followed live.
void UartPeer::log_line(const std::string& line) {
    std::lock_guard<std::mutex> lk(m_logLock);
    if (!m_log) return;
    fprintf(m_log, "%s\n", line.c_str());
    fflush(m_log);
}

void UartPeer::print(const std::string& line) {
    if (m_out) m_out(line);
}

// Sleeps in slices of at most 20 ms so an interruption is noticed soon; 50 ms becomes about 20, 20
// and 10.
void UartPeer::nap(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), end - std::chrono::steady_clock::now()));
}

int UartPeer::step(const std::vector<std::string>& a) {
    if (a.empty()) return 0;
    const std::string& c = a[0];
    Bytes bytes;
    if (c == "send" && (a.size() == 2 || a.size() == 3)) {
        if (a.size() == 3 && !parse_hex(a[2], &bytes)) return -1;
        return send(static_cast<QZ_U8>(strtoul(a[1].c_str(), nullptr, 0)), bytes) < 0 ? -1 : 0;
    }
    if (c == "raw" && a.size() >= 2) {
        std::string hex;
        // Words are joined without a space and digits pair across them: "raw a 5f 0" sends a5 f0.
        for (size_t i = 1; i < a.size(); ++i) hex += a[i];
        if (!parse_hex(hex, &bytes)) return -1;
        return send_raw(bytes) < 0 ? -1 : 0;
    }
    if (c == "sleep" && a.size() == 2) {
        nap(atoi(a[1].c_str()));
        return 0;
    }
    if (c == "plug" && a.size() == 1) return plug();
    if (c == "unplug" && a.size() == 1) {
        unplug();
        return 0;
    }
    return -1;
}

// ---- program ----

namespace {

std::atomic<UartPeer*> g_peer{nullptr};
volatile sig_atomic_t g_stop = 0;

// The flag ends the step loop, and interrupt ends the waits inside a running step.
void on_signal(int) {
    g_stop = 1;
    if (UartPeer* p = g_peer.load()) p->interrupt();
}

}  // namespace

PeerOptions parse_peer_options(int argc, char** argv) {
    PeerOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        // An option given last, without its value, falls through to the unknown-option branch. A
        // lone "-" has one dash and stays a step.
        if ((w == "--dev" || w == "--role") && i + 1 < argc) {
            (w == "--dev" ? o.dev : o.role) = argv[++i];
        } else if (w.rfind("--", 0) == 0) {
            fprintf(stderr, "unknown option: %s\n", w.c_str());
            o.ok = false;
        } else {
            o.steps.push_back(w);
        }
    }
    return o;
}

int run_peer_program(UartPeer& peer, const std::vector<std::string>& args) {
    // Standard output carries what the steps report; the few errors the
    // shared frame code logs go to standard error, without the logging front
    // end's own trace of its set-up.
    log4cplus::initialize();
    std::istringstream cfg(
        "log4cplus.rootLogger=ERROR, ERR\n"
        "log4cplus.appender.ERR=log4cplus::ConsoleAppender\n"
        "log4cplus.appender.ERR.logToStdErr=true\n"
        "log4cplus.appender.ERR.layout=log4cplus::PatternLayout\n"
        "log4cplus.appender.ERR.layout.ConversionPattern=%-5p %c - %m%n\n");
    log4cplus::PropertyConfigurator(cfg).configure();
    // Set before the handlers are installed, so the first signal already reaches the peer.
    g_peer = &peer;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    // No restart: a signal also ends a wait for standard input.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    peer.set_output([](const std::string& line) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    });

    const StepsResult r = run_steps(args, [&](const std::vector<std::string>& s) { return peer.step(s); }, &g_stop);
    // Without a quit or "-", the peer stays plugged in after its last step until a signal comes.
    if (!r.quit && !r.fromStdin)
        while (!g_stop) usleep(100 * 1000);
    // The reader must end before logging shuts down, since the frame code it runs may log. g_peer
    // is cleared afterwards so a late signal does not reach a peer the caller may have destroyed.
    peer.unplug();
    g_peer = nullptr;
    log4cplus::Logger::shutdown();
    log4cplus::deinitialize();
    return r.failed ? 1 : 0;
}

}  // namespace qz::sim
