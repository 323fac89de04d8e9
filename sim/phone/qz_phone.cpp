// A phone app on the command line, for tests, the lab and the demo: speaks
// the unit's phone protocols through the unit's own packers (control on TCP
// 60007, upgrade and log fetch on TCP 60008).
//
//   qz_phone [--host A] [--ctrl-port P] [--upgrade-port P] [--user U]
//            [--timeout MS] ACTION...
//   actions, run in order; control actions share one connection, upgrade
//   and log actions another:
//     login                  log in (password from QZ_PHONE_PASSWORD)
//     cmd N [HEX]            command N with the payload HEX, print the reply
//     send N [HEX]           command N without waiting for a reply
//   Numbers are decimal or hex with "0x" (65 or 0x41); HEX is hex digits in
//   pairs (01, 0a0b). A command the unit never handles, or a payload shorter
//   than the unit reads (it drops such a request without a reply), is
//   refused here rather than waited for: start media is "cmd 65 01".
//     keepalive [COUNT]      COUNT keep-alives one second apart (default 1)
//     upload FILE [--pack N] [--first-seq S] [--hold-after K]
//                            upload FILE in packs of N bytes (default 4096)
//                            numbered from S (default 0); with --hold-after,
//                            stop after K packs and wait until the unit
//                            closes the connection
//     getlog OUT             fetch the log archive into OUT
//     discover [ADDR]        probe UDP 60006 at ADDR (a unit or a broadcast
//                            address; default 255.255.255.255) and print
//                            every unit that answers within the time-out
//
// Exit status: 0 done, 1 usage or connection failure, 2 no reply in time,
// 3 refused by the unit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "param/qz_param.h"
#include "sys/netcomm/phone_ctrl.h"
#include "sys/netcomm/phone_log.h"
#include "sys/netcomm/phone_upgrade.h"
#include "util/vxr/qz_vxr.h"

namespace {

using Bytes = std::vector<QZ_U8>;

const QZ_U8 kDevId[12] = {'P', 'H', 'O', 'N', 'E', '_', 'S', 'I', 'M', 0, 0, 0};

enum Exit { OK = 0, USAGE = 1, NO_REPLY = 2, REFUSED = 3 };

struct Options {
    std::string host = "127.0.0.1";
    int ctrlPort = QZ_PHONE_CTRL_PORT;
    int upgradePort = QZ_PHONE_UPGRADE_PORT;
    std::string user = QZ_PARAM_DEF_USER_NAME;
    int timeoutMs = 3000;
};

std::string hex(const Bytes& b) {
    std::string s;
    char x[3];
    for (QZ_U8 v : b) {
        snprintf(x, sizeof(x), "%02x", v);
        s += x;
    }
    return s;
}

bool is_hex(const std::string& s) {
    if (s.empty() || s.size() % 2 != 0) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

Bytes unhex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<QZ_U8>(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return b;
}

// One TCP connection with a receive buffer; frames are cut from it by the
// caller's framing.
class Conn {
public:
    ~Conn() {
        if (fd_ >= 0) close(fd_);
    }
    bool open(const std::string& host, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            fprintf(stderr, "qz_phone: cannot connect to %s:%d: %s\n", host.c_str(), port, strerror(errno));
            return false;
        }
        return true;
    }
    bool is_open() const { return fd_ >= 0; }
    bool send_all(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads more bytes; 1 read, 0 peer closed, -1 time-out or error.
    int fill(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r <= 0) return -1;
        QZ_U8 tmp[16384];
        ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
        if (n < 0) return -1;
        if (n == 0) return 0;
        buf_.insert(buf_.end(), tmp, tmp + n);
        return 1;
    }
    Bytes& buf() { return buf_; }

private:
    int fd_ = -1;
    Bytes buf_;
};

// A frame from the unit: a phone frame, or on 60008 an upgrade frame.
struct Frame {
    bool upgrade = false;
    QZ_U8 cmd = 0;
    Bytes data;
};

// Cuts the next whole frame from the buffer; false when none is held.
bool take_frame(Bytes& b, Frame* f) {
    if (qz_upgrade_data_checktag(b.data(), static_cast<QZ_U32>(b.size())) == 1) {
        qz_vxrupgrade_frame_t h;
        if (qz_vxrupgrade_unpack_hdr(b.data(), static_cast<QZ_U32>(b.size()), &h) != 0) return false;
        const size_t n = QZ_VXRUPGRADE_HDR_LEN + h.u16len;
        if (b.size() < n) return false;
        *f = {true, h.u8Cmd, Bytes(b.begin() + QZ_VXRUPGRADE_HDR_LEN, b.begin() + n)};
        b.erase(b.begin(), b.begin() + n);
        return true;
    }
    qz_vxrnet_frame_t h;
    if (qz_vxrnet_unpack_hdr(b.data(), static_cast<QZ_U32>(b.size()), &h) != 0) return false;
    const QZ_U64 n = QZ_U64{QZ_VXRNET_HDR_LEN} + h.length;
    if (b.size() < n) return false;
    *f = {false, h.command, Bytes(b.begin() + QZ_VXRNET_HDR_LEN, b.begin() + static_cast<long>(n))};
    b.erase(b.begin(), b.begin() + static_cast<long>(n));
    return true;
}

// Waits for the next frame; NO_REPLY on time-out, USAGE when the unit closed.
int next_frame(Conn& c, int timeoutMs, Frame* f) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!take_frame(c.buf(), f)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return NO_REPLY;
        int r = c.fill(static_cast<int>(left.count()));
        if (r == 0) {
            fprintf(stderr, "qz_phone: connection closed by the unit\n");
            return USAGE;
        }
        if (r < 0) return NO_REPLY;
    }
    return OK;
}

class Phone {
public:
    explicit Phone(const Options& o) : opt_(o) {}

    // Sends a control frame; with a reply, waits for the frame of the same
    // command (other frames are skipped).
    int ctrl_request(QZ_U8 cmd, const Bytes& payload, Frame* reply) {
        if (!ensure(ctrl_, opt_.ctrlPort)) return USAGE;
        Bytes f(QZ_VXRNET_HDR_LEN + payload.size());
        qz_vxrnet_build(f.data(), static_cast<QZ_U32>(f.size()), QZ_VXRNET_VERSION, cmd, 0, kDevId, seq_++,
                        payload.data(), static_cast<QZ_U32>(payload.size()));
        if (!ctrl_.send_all(f)) return USAGE;
        if (reply == nullptr) return OK;
        for (;;) {
            int rc = next_frame(ctrl_, opt_.timeoutMs, reply);
            if (rc != OK) return rc;
            if (reply->cmd == cmd) return OK;
        }
    }

    int login() {
        qz_vxr_app_login_t req{};
        memcpy(req.au8DevID, kDevId, sizeof(req.au8DevID));
        snprintf(reinterpret_cast<char*>(req.au8UserName), sizeof(req.au8UserName), "%s", opt_.user.c_str());
        const char* pw = getenv("QZ_PHONE_PASSWORD");
        snprintf(reinterpret_cast<char*>(req.au8PassWord), sizeof(req.au8PassWord), "%s",
                 pw != nullptr ? pw : QZ_PARAM_DEF_USER_PASSWORD);
        Bytes p(reinterpret_cast<QZ_U8*>(&req), reinterpret_cast<QZ_U8*>(&req) + sizeof(req));
        Frame r;
        int rc = ctrl_request(VXR_APP_LOGIN, p, &r);
        if (rc != OK) return report_none(VXR_APP_LOGIN, rc);
        const int status = r.data.empty() ? -1 : r.data[0];
        printf("login status %d (%zu bytes)\n", status, r.data.size());
        return status == 0 ? OK : REFUSED;
    }

    int cmd(QZ_U8 cmd, const Bytes& payload) {
        Frame r;
        int rc = ctrl_request(cmd, payload, &r);
        if (rc != OK) return report_none(cmd, rc);
        printf("reply %d %s\n", cmd, hex(r.data).c_str());
        return OK;
    }

    // A command the unit does not answer (start media, for one).
    int send(QZ_U8 cmd, const Bytes& payload) {
        int rc = ctrl_request(cmd, payload, nullptr);
        if (rc == OK) printf("sent %d\n", cmd);
        return rc;
    }

    int keepalive(int count) {
        for (int i = 0; i < count; i++) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            int rc = cmd(VXR_APP_KEEPALIVE, Bytes{1});
            if (rc != OK) return rc;
        }
        return OK;
    }

    int upload(const std::string& path, size_t pack, QZ_S32 firstSeq, long holdAfter) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "qz_phone: cannot read %s\n", path.c_str());
            return USAGE;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string file = ss.str();
        const size_t packs = (file.size() + pack - 1) / pack;

        qz_upgrade_start_info_t start{};
        start.u8upgradestatus = 1;
        start.u32totallen = static_cast<QZ_U32>(file.size());
        start.u32packnum = static_cast<QZ_U32>(packs);
        Bytes p(sizeof(start));
        qz_upgrade_start_info_pack(&start, p.data(), static_cast<QZ_U32>(p.size()));
        Frame r;
        int rc = upgrade_request(VXR_APP_UPGRADE_REQUEST, p, &r);
        if (rc != OK) return report_none(VXR_APP_UPGRADE_REQUEST, rc);
        qz_upgrade_status_t st{};
        qz_upgrade_status_unpack(r.data.data(), static_cast<QZ_U32>(r.data.size()), &st);
        printf("start status %d\n", st.u8status);
        if (st.u8status != 1) return REFUSED;

        for (size_t i = 0; i < packs; i++) {
            if (holdAfter >= 0 && static_cast<long>(i) == holdAfter) return hold();
            const size_t len = std::min(pack, file.size() - i * pack);
            qz_upgrade_data_info_t head{};
            head.s32buflen = static_cast<QZ_S32>(len);
            head.s32seq = firstSeq + static_cast<QZ_S32>(i);
            Bytes d(sizeof(head) + len);
            qz_upgrade_data_info_pack(&head, d.data(), static_cast<QZ_U32>(d.size()));
            memcpy(d.data() + sizeof(head), file.data() + i * pack, len);
            rc = upgrade_request(VXR_APP_UPGRADE_FILE_SEND, d, &r);
            if (rc != OK) return report_none(VXR_APP_UPGRADE_FILE_SEND, rc);
            qz_upgrade_data_ack_t ack{};
            qz_upgrade_data_ack_unpack(r.data.data(), static_cast<QZ_U32>(r.data.size()), &ack);
            if (ack.u8packstatus != 1) {
                printf("pack %d refused, expected %d\n", head.s32seq, ack.s32packseq);
                return REFUSED;
            }
        }
        if (holdAfter >= 0 && static_cast<size_t>(holdAfter) >= packs) return hold();
        qz_upgrade_status_t fin{};
        fin.u8status = 1;
        Bytes f(sizeof(fin));
        qz_upgrade_status_pack(&fin, f.data(), static_cast<QZ_U32>(f.size()));
        rc = upgrade_request(VXR_APP_UPGRADE_COMPLETE, f, &r);
        if (rc != OK) return report_none(VXR_APP_UPGRADE_COMPLETE, rc);
        qz_upgrade_status_unpack(r.data.data(), static_cast<QZ_U32>(r.data.size()), &st);
        printf("complete status %d (%zu bytes in %zu packs)\n", st.u8status, file.size(), packs);
        return st.u8status == 2 ? OK : REFUSED;
    }

    int getlog(const std::string& out) {
        if (!ensure(upg_, opt_.upgradePort)) return USAGE;
        Bytes f(QZ_VXRNET_HDR_LEN);
        qz_vxrnet_build(f.data(), static_cast<QZ_U32>(f.size()), QZ_VXRNET_VERSION, VXR_APP_GET_LOG, 0, kDevId, seq_++,
                        nullptr, 0);
        if (!upg_.send_all(f)) return USAGE;
        std::string data;
        QZ_U16 want = 1;
        for (;;) {
            Frame r;
            int rc = next_frame(upg_, opt_.timeoutMs, &r);
            if (rc != OK) return report_none(VXR_APP_GET_LOG, rc);
            if (r.upgrade || r.cmd != VXR_APP_GET_LOG) continue;
            vxr_vxrget_log_t chunk;
            if (vxr_vxrget_log_unpack(r.data.data(), static_cast<QZ_U32>(r.data.size()), &chunk) != 0 ||
                chunk.len > QZ_VXRGET_LOG_DATA_LEN || chunk.seq != want) {
                fprintf(stderr, "qz_phone: bad log chunk (seq %d, expected %d)\n", chunk.seq, want);
                return REFUSED;
            }
            printf("chunk seq %d kind %d len %d\n", chunk.seq, chunk.cmd, chunk.len);
            data.append(reinterpret_cast<const char*>(chunk.data), chunk.len);
            want++;
            if (chunk.cmd == SEND_LOG_FILE_COMPLETE) break;
        }
        std::ofstream o(out, std::ios::binary | std::ios::trunc);
        o << data;
        printf("log %zu bytes\n", data.size());
        return o ? OK : USAGE;
    }

    // One probe (a phone frame of command 48), then every answer until the
    // time-out: "found ADDR JSON" a line.
    int discover(const std::string& addr) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscoveryPort);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
            inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) {
            fprintf(stderr, "qz_phone: cannot probe %s\n", addr.c_str());
            if (fd >= 0) close(fd);
            return USAGE;
        }
        Bytes f(QZ_VXRNET_HDR_LEN);
        qz_vxrnet_build(f.data(), static_cast<QZ_U32>(f.size()), QZ_VXRNET_VERSION, VXR_APP_PROBE_CMD, 0, kDevId,
                        seq_++, nullptr, 0);
        if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
            fprintf(stderr, "qz_phone: probe not sent: %s\n", strerror(errno));
            close(fd);
            return USAGE;
        }
        int found = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt_.timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            QZ_U8 buf[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            qz_vxrnet_frame_t h;
            if (n < static_cast<ssize_t>(QZ_VXRNET_HDR_LEN) ||
                qz_vxrnet_unpack_hdr(buf, static_cast<QZ_U32>(n), &h) != 0 || h.command != VXR_APP_PROBE_CMD)
                continue;
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
            const size_t len = std::min<size_t>(h.length, static_cast<size_t>(n) - QZ_VXRNET_HDR_LEN);
            printf("found %s %.*s\n", ip, static_cast<int>(len), reinterpret_cast<const char*>(buf + QZ_VXRNET_HDR_LEN));
            found++;
        }
        close(fd);
        return found > 0 ? OK : NO_REPLY;
    }

private:
    static constexpr uint16_t kDiscoveryPort = 60006;

    bool ensure(Conn& c, int port) { return c.is_open() || c.open(opt_.host, port); }

    int upgrade_request(QZ_U8 cmd, const Bytes& payload, Frame* reply) {
        if (!ensure(upg_, opt_.upgradePort)) return USAGE;
        Bytes f(QZ_VXRUPGRADE_HDR_LEN + payload.size());
        qz_vxrupgrade_build(f.data(), static_cast<QZ_U32>(f.size()), cmd, kDevId, sizeof(kDevId), payload.data(),
                            static_cast<QZ_U16>(payload.size()), true);
        if (!upg_.send_all(f)) return USAGE;
        for (;;) {
            int rc = next_frame(upg_, opt_.timeoutMs, reply);
            if (rc != OK) return rc;
            if (reply->upgrade && reply->cmd == cmd) return OK;
        }
    }

    // Stays connected and silent until the unit drops the connection.
    int hold() {
        printf("holding\n");
        fflush(stdout);
        for (;;) {
            int r = upg_.fill(1000);
            if (r == 0) {
                printf("closed by the unit\n");
                return OK;
            }
            upg_.buf().clear();
        }
    }

    static int report_none(int cmd, int rc) {
        if (rc == NO_REPLY) printf("no reply to %d\n", cmd);
        return rc;
    }

    Options opt_;
    Conn ctrl_, upg_;
    QZ_S32 seq_ = 0;
};

int usage() {
    fprintf(stderr,
            "usage: qz_phone [--host A] [--ctrl-port P] [--upgrade-port P] [--user U] [--timeout MS] ACTION...\n"
            "  login | cmd N [HEX] | send N [HEX] | keepalive [COUNT] | getlog OUT | discover [ADDR]\n"
            "  upload FILE [--pack N] [--first-seq S] [--hold-after K]\n");
    return USAGE;
}


// A number on the command line: decimal, or hex after "0x"; anything else,
// or a value above max, is named with what is accepted.
bool parse_num(const char* what, const char* s, long max, long* out) {
    const bool hexed = s != nullptr && (strncmp(s, "0x", 2) == 0 || strncmp(s, "0X", 2) == 0);
    const char* digits = s == nullptr ? nullptr : hexed ? s + 2 : s;
    const bool ok = digits != nullptr && *digits != '\0' &&
                    strspn(digits, hexed ? "0123456789abcdefABCDEF" : "0123456789") == strlen(digits) &&
                    strlen(digits) <= 12;
    if (ok) *out = strtol(digits, nullptr, hexed ? 16 : 10);
    if (!ok || *out > max) {
        fprintf(stderr, "qz_phone: %s is a number from 0 to %ld, decimal or hex with 0x (65 or 0x41), not '%s'\n",
                what, max, s == nullptr ? "" : s);
        return false;
    }
    return true;
}

bool is_action(const std::string& a) {
    for (const char* k : {"login", "cmd", "send", "keepalive", "upload", "getlog", "discover"})
        if (a == k) return true;
    return false;
}

// Refuses what the unit would drop without a word; notes a command sent
// before login, which the unit ignores (tests probe that on purpose).
bool check_request(bool wait, int n, const Bytes& payload, bool loggedIn) {
    QZ_U32 minLen = 0;
    QZ_S32 open = 0;
    if (qz_phone_ctrl_command_shape(static_cast<QZ_U8>(n), &minLen, &open) != 0) {
        if (!wait) return true;
        fprintf(stderr, "qz_phone: the unit never answers command %d (it does not handle it); 'send %d' sends it "
                        "without waiting\n", n, n);
        return false;
    }
    if (payload.size() < minLen) {
        const char* verb = wait ? "cmd" : "send";
        fprintf(stderr,
                "qz_phone: command %d takes a payload of at least %u byte(s) (%s %d HEX, such as %s %d 01): "
                "the unit drops a shorter request without a reply\n",
                n, minLen, verb, n, verb, n);
        return false;
    }
    if (!open && !loggedIn)
        fprintf(stderr, "qz_phone: note: command %d is taken only after 'login'; the unit ignores it before\n", n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options opt;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) return usage();
        std::string k = argv[i];
        const char* v = argv[i + 1];
        long n = 0;
        if (k == "--host") opt.host = v;
        else if (k == "--user") opt.user = v;
        else if (k != "--ctrl-port" && k != "--upgrade-port" && k != "--timeout") return usage();
        else if (!parse_num(k.c_str(), v, k == "--timeout" ? 86400000 : 65535, &n)) return USAGE;
        else if (k == "--ctrl-port") opt.ctrlPort = static_cast<int>(n);
        else if (k == "--upgrade-port") opt.upgradePort = static_cast<int>(n);
        else opt.timeoutMs = static_cast<int>(n);
    }
    if (i >= argc) return usage();
    Phone phone(opt);
    // Two passes over the actions: the first only reads and checks them, so
    // that a refused action is refused before anything reaches the unit.
    const int first = i;
    for (int pass = 0; pass < 2; pass++) {
        const bool go = pass == 1;
        bool loginBefore = false;
        i = first;
        while (i < argc) {
            std::string a = argv[i++];
            int rc = OK;
            if (a == "login") {
                loginBefore = true;
                rc = go ? phone.login() : OK;
            } else if (a == "cmd" || a == "send") {
                long n = 0;
                if (!parse_num((a + " N").c_str(), i < argc ? argv[i] : nullptr, 255, &n)) return USAGE;
                i++;
                Bytes payload;
                if (i < argc && !is_action(argv[i])) {
                    std::string h = argv[i++];
                    if (h.rfind("0x", 0) == 0 || h.rfind("0X", 0) == 0) h.erase(0, 2);
                    if (!is_hex(h)) {
                        fprintf(stderr, "qz_phone: the payload of %s %ld is hex digits in pairs (01, 0a0b), not '%s'\n",
                                a.c_str(), n, argv[i - 1]);
                        return USAGE;
                    }
                    payload = unhex(h);
                }
                if (!go && !check_request(a == "cmd", static_cast<int>(n), payload, loginBefore)) return USAGE;
                if (go)
                    rc = a == "cmd" ? phone.cmd(static_cast<QZ_U8>(n), payload)
                                    : phone.send(static_cast<QZ_U8>(n), payload);
            } else if (a == "keepalive") {
                long count = 1;
                if (i < argc && !is_action(argv[i])) {
                    if (!parse_num("keepalive COUNT", argv[i++], 100000000, &count)) return USAGE;
                }
                rc = go ? phone.keepalive(static_cast<int>(count)) : OK;
            } else if (a == "upload") {
                if (i >= argc) return usage();
                std::string file = argv[i++];
                size_t pack = 4096;
                QZ_S32 firstSeq = 0;
                long hold = -1;
                while (i + 1 < argc && strncmp(argv[i], "--", 2) == 0) {
                    std::string k = argv[i];
                    long v = 0;
                    if (k != "--pack" && k != "--first-seq" && k != "--hold-after") return usage();
                    if (!parse_num(k.c_str(), argv[i + 1], 0x7fffffff, &v)) return USAGE;
                    if (k == "--pack") pack = static_cast<size_t>(v);
                    else if (k == "--first-seq") firstSeq = static_cast<QZ_S32>(v);
                    else hold = v;
                    i += 2;
                }
                if (pack == 0 || pack > QZ_VXRUPGRADE_LEN_MAX - sizeof(qz_upgrade_data_info_t)) return usage();
                rc = go ? phone.upload(file, pack, firstSeq, hold) : OK;
            } else if (a == "discover") {
                std::string addr = "255.255.255.255";
                if (i < argc && isdigit(static_cast<unsigned char>(argv[i][0]))) addr = argv[i++];
                rc = go ? phone.discover(addr) : OK;
            } else if (a == "getlog") {
                if (i >= argc) return usage();
                const char* out = argv[i++];
                rc = go ? phone.getlog(out) : OK;
            } else {
                return usage();
            }
            if (rc != OK) return rc;
        }
    }
    return OK;
}
