// Stand-in of the receiver's on-screen display process. It listens where
// the real one does (127.0.0.1:60006), takes the messages of the GUI socket
// (8-byte header: '$', 0, u16 length, u32 type, little-endian, then the
// payload) and records its start and every message in var/gui.log under
// $QZ_SYSROOT, so tests and the demo can see what it was told: after each
// message line, the decoded reminder ("osd cmd=.. logo=.. text=\"..\"") or
// device page ("device ch=.. signal=.. ...").
// Knobs for tests of a display that hangs (they follow the engine's own
// arguments): --no-read accepts but never reads, so the sender's buffers
// fill; --no-accept listens with a full queue and never accepts, so a
// connect is never answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/gui/gui_net.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

FILE* open_log() {
    const char* root = getenv("QZ_SYSROOT");
    std::string path = std::string(root && *root ? root : ".") + "/var/gui.log";
    FILE* f = fopen(path.c_str(), "a");
    if (f) setvbuf(f, nullptr, _IOLBF, 0);
    return f ? f : stderr;
}

struct Conn {
    int fd;
    std::vector<unsigned char> buf;
};

void describe(FILE* log, unsigned type, const unsigned char* p, unsigned len) {
    if (type == QT_EVEN_OPEN_SEARCH_PAGE || type == QT_EVEN_CLOSE_SEARCH_PAGE) {
        osd_Info_t o;
        if (qz_gui_osdinfo_unpack(p, len, &o) == 0)
            fprintf(log, "osd cmd=%u logo=%u text=\"%s\"\n", o.cmd, o.logo_flag, o.text);
    } else if (type == QT_EVEN_SHOW_DEVICE_INFO_PAGE2) {
        device_info_t d;
        if (qz_gui_devinfo_unpack(p, len, &d) == 0)
            fprintf(log, "device ch=%u signal=%d mcs=%d rate=%g pkg=%u frame=%u ssid=\"%s\" version=\"%s\"\n",
                    d.wifiChannel, d.wifiSignal, d.wifiMcs, static_cast<double>(d.lostRate), d.lostPkg, d.lostFrame,
                    d.ssid, d.version);
    }
}

// Logs each whole message in the connection's buffer; false on a bad magic.
bool drain(FILE* log, Conn& c) {
    for (;;) {
        if (c.buf.size() < 8) return true;
        if (c.buf[0] != 0x24) {
            fprintf(log, "bad magic 0x%02x, closing\n", c.buf[0]);
            return false;
        }
        unsigned len = c.buf[2] | (c.buf[3] << 8);
        unsigned type = c.buf[4] | (c.buf[5] << 8) | (c.buf[6] << 16) | (static_cast<unsigned>(c.buf[7]) << 24);
        if (c.buf.size() < 8 + len) return true;
        fprintf(log, "msg type=%u len=%u\n", type, len);
        describe(log, type, c.buf.data() + 8, len);
        c.buf.erase(c.buf.begin(), c.buf.begin() + 8 + len);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool noRead = false;
    bool noAccept = false;
    for (int i = 1; i < argc; ++i) {
        noRead = noRead || strcmp(argv[i], "--no-read") == 0;
        noAccept = noAccept || strcmp(argv[i], "--no-accept") == 0;
    }
    FILE* log = open_log();
    fprintf(log, "start pid=%d", static_cast<int>(getpid()));
    for (int i = 1; i < argc; ++i) fprintf(log, " %s", argv[i]);
    fprintf(log, "\n");

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(60006);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(ls, noAccept ? 0 : 4) != 0) {
        // The display still "runs" without its socket, as a GUI would that
        // lost the port; the log says so.
        fprintf(log, "listen failure, errno = %d\n", errno);
        close(ls);
        ls = -1;
    } else {
        fprintf(log, "listening 127.0.0.1:60006\n");
    }
    int filler = -1;
    if (ls >= 0 && noAccept) {
        // Backlog 0 still queues one connection: fill it, so every later
        // handshake goes unanswered.
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) fprintf(log, "not accepting\n");
    }

    std::vector<Conn> conns;
    while (!g_stop) {
        std::vector<pollfd> fds;
        if (ls >= 0) fds.push_back({ls, static_cast<short>(noAccept ? 0 : POLLIN), 0});
        for (auto& c : conns) fds.push_back({c.fd, static_cast<short>(noRead ? 0 : POLLIN), 0});
        int n = poll(fds.data(), fds.size(), 500);
        if (n <= 0) continue;
        size_t k = 0;
        if (ls >= 0) {
            if (fds[0].revents & POLLIN) {
                int cs = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
                if (cs >= 0) {
                    fprintf(log, "connected\n");
                    conns.push_back({cs, {}});
                }
            }
            k = 1;
        }
        for (size_t i = 0; k + i < fds.size(); ++i) {
            if (!(fds[k + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Conn& c = conns[i];
            unsigned char buf[4096];
            ssize_t r = recv(c.fd, buf, sizeof(buf), 0);
            bool keep = r > 0;
            if (keep) {
                c.buf.insert(c.buf.end(), buf, buf + r);
                keep = drain(log, c);
            }
            if (!keep) {
                fprintf(log, "disconnected\n");
                close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (auto& c : conns) close(c.fd);
    if (filler >= 0) close(filler);
    if (ls >= 0) close(ls);
    fprintf(log, "stop\n");
    return 0;
}
