// RTSP server load: 1, 2, 4 and 8 concurrent ffmpeg viewers of a 12 Mbit/s
// H.264 + AAC live stream (one timeline that every viewer joins) over UDP
// and over interleaved TCP; the server's CPU and wake-ups per viewer, the
// pictures each viewer decoded and the datagrams the viewers' receive
// buffers dropped, PLAY to the first decoded picture; the GStreamer RTSP
// server serving the same clip with the same packet size, load by load in
// turn with ours, when it is installed. A row where the viewers did not
// keep up is marked and left out of the medians. Over UDP, a second window
// taps the packets as they leave (a packet socket on lo): each picture's
// and sound frame's wait in the server (ours: from the source's delivery to
// the send of its last packet; the reference, which reads a file at its
// own pace: its lateness against its time stamps, beyond its least), and
// sound against pictures at the viewer (the mean lateness of sound minus
// that of pictures, against their time stamps). Runs in a network
// namespace of its own (needs root).
//   QZ_BENCH_CPUS=6,7     both servers on these cores, the viewers on the
//                         others of those this program may use
//   QZ_BENCH_REPEAT=3     every load this many times (medians in the summary)
//   QZ_BENCH_VIEWERS=4    only this many viewers (UDP and TCP)
//   QZ_BENCH_TTFF_ONLY=1  only PLAY to first picture
//   QZ_BENCH_FULL_DECODE=1  viewers decode every picture, not key frames only
//   QZ_BENCH_CLIENT_ARGS  ffmpeg input options instead of the low-delay ones
//   QZ_BENCH_DUMP=file    every viewer's log lines, time-stamped
//   QZ_BENCH_LINK_KBPS=40000  our source's frames come over a link of this
//                         rate: each turns up when its bytes have passed,
//                         behind the frames before it (a receiver's
//                         reassembled frames, a slow key-frame encode); the
//                         reference reads its file as always
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mediatrans/rtsp/rtsp_server.h"
#include "rtsp_media_fixture.h"
#include "support/task_cpu.h"
#include "util/misc/qz_time.h"

namespace {

using qz::test::run_argv;

constexpr int kFps = 25;
constexpr int kGop = 25;  // a key frame a second
constexpr double kWindowS = 6;  // measured while every viewer plays

double now_s() { return static_cast<double>(qz_gettimeofsystem()) / 1000.0; }

// A setting given with a value: an empty one counts as unset.
const char* setting(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Viewers decode key frames only unless told otherwise: they still take
// every packet off the socket and parse it, and keep up on the cores they
// get, so the server is measured serving viewers that read all it sends.
bool full_decode() { return setting("QZ_BENCH_FULL_DECODE") != nullptr; }

// Times each thread of a process went to sleep of its own accord (a
// wake-up follows each), by thread id, with the thread's name.
std::map<long, std::pair<std::string, long long>> task_wakes(pid_t pid = 0) {
    std::map<long, std::pair<std::string, long long>> m;
    std::string dir = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream f(e.path() / "status");
        std::string line, name;
        long long vol = -1;
        while (std::getline(f, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) vol = std::stoll(line.substr(24));
        }
        if (vol >= 0) m[std::atol(e.path().filename().c_str())] = {name, vol};
    }
    return m;
}

double wakes_between(const std::map<long, std::pair<std::string, long long>>& a,
                     const std::map<long, std::pair<std::string, long long>>& b,
                     const std::function<bool(const std::string&)>& keep) {
    double sum = 0;
    for (const auto& [tid, t] : b) {
        if (!keep(t.first)) continue;
        auto it = a.find(tid);
        sum += static_cast<double>(t.second - (it == a.end() ? 0 : it->second.second));
    }
    return sum;
}

// A Udp counter of this namespace.
long long udp_counter(const char* name) {
    std::ifstream f("/proc/net/snmp");
    std::string head, vals;
    while (std::getline(f, head)) {
        if (head.rfind("Udp:", 0) == 0 && std::getline(f, vals)) {
            std::istringstream h(head), v(vals);
            std::string hn, vn;
            while (h >> hn && v >> vn) {
                if (hn == name) return std::stoll(vn);
            }
        }
    }
    return 0;
}

// Cores given as "6,7" or "4-7"; empty when unset.
bool parse_cpus(const char* text, cpu_set_t* set) {
    CPU_ZERO(set);
    if (text == nullptr) return false;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        size_t dash = part.find('-');
        int lo = atoi(part.c_str()), hi = dash == std::string::npos ? lo : atoi(part.c_str() + dash + 1);
        for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, set);
    }
    return CPU_COUNT(set) > 0;
}

// Pictures a viewer that decodes key frames only shows: the clip's intra
// pictures (the encoder adds some at scene changes), per second.
double intra_per_second(const std::vector<qz::test::MediaFrame>& frames) {
    int pictures = 0, intra = 0;
    for (const auto& f : frames) {
        if (f.payload != 96) continue;
        ++pictures;
        const auto& d = f.data;
        for (size_t i = 0; i + 4 < d.size(); ++i) {
            if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
            int type = d[i + 3] & 0x1F;
            if (type != 1 && type != 5) continue;
            // first_mb_in_slice and slice_type, two Exp-Golomb codes.
            size_t bit = (i + 4) * 8;
            auto read_ue = [&]() {
                int zeros = 0;
                while (bit < d.size() * 8 && ((d[bit / 8] >> (7 - bit % 8)) & 1) == 0) ++zeros, ++bit;
                ++bit;
                unsigned v = 0;
                for (int k = 0; k < zeros && bit < d.size() * 8; ++k, ++bit) v = v << 1 | ((d[bit / 8] >> (7 - bit % 8)) & 1);
                return (1u << zeros) - 1 + v;
            };
            read_ue();
            unsigned st = read_ue() % 5;
            if (st == 2 || st == 4) ++intra;
            break;
        }
    }
    return pictures > 0 ? static_cast<double>(intra) * kFps / pictures : 0;
}
double g_intraPerS = 1;

struct Pinning {
    bool on = false;
    cpu_set_t servers, viewers;
};
Pinning g_pin;

// Our server's own threads: everything the server costs, the frames pulled
// through the callbacks included, and nothing of this program's.
bool ours_serving(const std::string& name) { return name == "rtsp_sever" || name == "rtsp_media"; }

// The reference's file reader, demuxer and parsers run in the demuxer's
// streaming thread ("d:sink", or "src:src" when it is fed in push mode):
// the source our server gets from the encoder for nothing. Its other
// threads (RTSP main loop, payloaders and senders, RTCP) serve.
bool ref_source(const std::string& name) { return name.rfind("d:", 0) == 0 || name.rfind("src:", 0) == 0; }

// What to add to a kernel time
// stamp (the real-time clock) to get the monotonic clock in microseconds.
long long real_to_mono_us() {
    timespec r, m;
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &m);
    return (static_cast<long long>(m.tv_sec) - r.tv_sec) * 1000000LL + (m.tv_nsec - r.tv_nsec) / 1000;
}

// The first packet of a frame as it left for a viewer: ours hands a frame
// to the kernel in one go (segmentation offload: the tap sees one packet
// with the first header), the reference packet by packet in quick
// succession.
struct Tapped {
    QZ_U64 us;  // monotonic
    bool audio;
    QZ_U32 ts;
};

// Packets leaving on lo, time-stamped by the kernel as they are sent. Until
// media() only the reference's replies (for RTP-Info) pass the filter, so
// the CPU window pays next to nothing for it.
class Tap {
public:
    bool start() {
        // Only a tap for every protocol sees packets going out.
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0) return false;
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        int on = 1;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 || !filter(false)) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        int big = 16 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        offset_ = real_to_mono_us();
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // From now on RTP packets too.
    void media() {
        {
            std::lock_guard<std::mutex> g(mtx_);
            frames_.clear();
        }
        filter(true);
    }
    std::vector<Tapped> stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        std::lock_guard<std::mutex> g(mtx_);
        return frames_;
    }
    ~Tap() { stop(); }
    // The reference's RTP-Info of its first PLAY reply: both streams' time
    // stamps at one instant of the stream.
    bool rtp_info(QZ_U32* video, QZ_U32* audio) {
        std::lock_guard<std::mutex> g(mtx_);
        *video = info_[0];
        *audio = info_[1];
        return haveInfo_;
    }

private:
    // Outgoing IPv4 only; TCP from the reference's RTSP port whole, UDP
    // (when asked) cut after the RTP header.
    bool filter(bool udp) {
        std::vector<sock_filter> f = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 10),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 8),
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, udp ? 64u : 0u),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 3),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8554, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 4096),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
        return setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0;
    }
    void run() {
        pthread_setname_np(pthread_self(), "bench_tap");
        QZ_U8 b[4096];
        char ctl[256];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            iovec iov{b, sizeof(b)};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = ctl;
            m.msg_controllen = sizeof(ctl);
            ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
            if (n < 28) continue;
            QZ_U64 us = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t;
                    memcpy(&t, CMSG_DATA(c), sizeof(t));
                    us = static_cast<QZ_U64>(static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_nsec / 1000 + offset_);
                }
            }
            const size_t ihl = (b[0] & 0x0F) * 4u;
            if (b[9] == 17) {
                const QZ_U8* r = b + ihl + 8;
                if (static_cast<size_t>(n) < ihl + 8 + 12 || (r[0] >> 6) != 2) continue;
                const int pt = r[1] & 0x7F;
                if (pt != 96 && pt != 97) continue;
                const QZ_U32 ts = (static_cast<QZ_U32>(r[4]) << 24) | (r[5] << 16) | (r[6] << 8) | r[7];
                QZ_U64 to;  // the viewer's address and port
                memcpy(&to, b + 16, 4);
                to = to << 16 | (static_cast<QZ_U64>(b[ihl + 2]) << 8 | b[ihl + 3]);
                std::lock_guard<std::mutex> g(mtx_);
                auto last = lastTs_.find(to);
                if (last != lastTs_.end() && last->second == ts) continue;
                lastTs_[to] = ts;
                frames_.push_back({us, pt == 97, ts});
            } else if (b[9] == 6 && static_cast<size_t>(n) > ihl + 20) {
                const size_t th = ((b[ihl + 12] >> 4) & 0x0F) * 4u;
                std::string text(reinterpret_cast<const char*>(b + ihl + th), static_cast<size_t>(n) - ihl - th);
                size_t at = text.find("RTP-Info:");
                if (at == std::string::npos) continue;
                std::string line = text.substr(at, text.find("\r\n", at) - at);
                std::lock_guard<std::mutex> g(mtx_);
                if (haveInfo_) continue;
                int found = 0;
                for (int k = 0; k < 2; ++k) {
                    size_t u = line.find("stream=" + std::to_string(k));
                    size_t t = u == std::string::npos ? u : line.find("rtptime=", u);
                    if (t == std::string::npos) continue;
                    info_[k] = static_cast<QZ_U32>(std::stoul(line.substr(t + 8)));
                    ++found;
                }
                haveInfo_ = found == 2;
            }
        }
    }
    int fd_ = -1;
    long long offset_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex mtx_;
    std::vector<Tapped> frames_;
    std::map<QZ_U64, QZ_U32> lastTs_;  // by viewer: the time stamp of its last frame
    QZ_U32 info_[2] = {0, 0};
    bool haveInfo_ = false;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[i];
}
double mean(const std::vector<double>& v) {
    if (v.empty()) return std::nan("");
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

struct Client {
    pid_t pid = -1;
    int errFd = -1;
    double started = 0, playSent = 0, firstFrame = 0;
    std::atomic<int> frames{0};
    std::thread reader;
};

void start_client(Client* c, const std::string& url, int seconds, const char* transport, bool debugLog = false) {
    int p[2];
    if (pipe(p) != 0) return;
    const bool keyOnly = !full_decode();
    c->started = now_s();
    c->pid = fork();
    if (c->pid == 0) {
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        std::string t = std::to_string(seconds);
        // The debug level shows when PLAY is sent.
        std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", debugLog ? "debug" : "info",
                                      "-rtsp_transport", transport};
        if (keyOnly) a.insert(a.end(), {"-skip_frame", "nokey"});
        if (const char* extra = setting("QZ_BENCH_CLIENT_ARGS")) {
            std::istringstream in(extra);
            std::string w;
            while (in >> w) a.push_back(w);
        } else {
            // No "-fflags nobuffer": it drops the probed packets, the key
            // frame among them, and the player then waits for the next one.
            a.insert(a.end(), {"-flags", "low_delay", "-probesize", "32768", "-analyzeduration", "0"});
            // A key frame reaches a viewer over loopback as one burst of
            // some 150 datagrams: a viewer late to run drops part of it
            // from the default receive buffer (about 200 KB).
            if (strcmp(transport, "udp") == 0) a.insert(a.end(), {"-buffer_size", "4194304"});
        }
        a.insert(a.end(), {"-i", url, "-t", t, "-map", "0:v", "-vf", "showinfo", "-f", "null", "-"});
        std::vector<char*> v;
        for (auto& x : a) v.push_back(x.data());
        v.push_back(nullptr);
        execvp("ffmpeg", v.data());
        _exit(127);
    }
    close(p[1]);
    c->errFd = p[0];
    c->reader = std::thread([c] {
        pthread_setname_np(pthread_self(), "bench_viewer");
        std::string line;
        char buf[4096];
        for (;;) {
            ssize_t n = read(c->errFd, buf, sizeof(buf));
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n' && buf[i] != '\r') {
                    line += buf[i];
                    continue;
                }
                if (const char* dump = setting("QZ_BENCH_DUMP")) {
                    FILE* f = fopen(dump, "a");
                    if (f != nullptr) {
                        fprintf(f, "%8.3f %s\n", now_s() - c->started, line.c_str());
                        fclose(f);
                    }
                }
                // Logged just before the PLAY request goes out.
                if (line.find("] hello state=") != std::string::npos && c->playSent == 0) c->playSent = now_s();
                if (line.find("Parsed_showinfo") != std::string::npos && line.find(" n:") != std::string::npos) {
                    if (c->frames == 0) c->firstFrame = now_s();
                    c->frames++;
                }
                line.clear();
            }
        }
    });
}

// SIGINT lets ffmpeg end as a user's quit does (TEARDOWN sent).
void finish_client(Client* c, bool stop) {
    if (c->pid > 0) {
        if (stop) kill(c->pid, SIGINT);
        int st;
        for (int i = 0; i < 500 && waitpid(c->pid, &st, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (waitpid(c->pid, &st, WNOHANG) == 0) {
            kill(c->pid, SIGKILL);
            waitpid(c->pid, &st, 0);
        }
    }
    if (c->reader.joinable()) c->reader.join();
    if (c->errFd >= 0) close(c->errFd);
}

struct Result {
    bool valid = true;
    std::string why;         // when not valid
    std::string behind;      // why the viewers did not keep up, empty when they did
    double cpuPerViewer = 0;  // % of one core per viewer, serving threads only
    double cpuSeconds = 0, windowSeconds = 0;
    double sourcePct = 0;  // reference only: file reader and demuxer, % of one core
    double outPerS = 0;
    double framesMean = 0, framesMin = 0, framesDue = 0;
    double spawnToPictureMs = 0;
    double rcvDrops = 0;
    double wakesPerViewer = 0;   // voluntary sleeps of the serving threads, per viewer and second
    double counterPerSession = -1;  // ours: the media threads' own count, per session and second
    // Over UDP: waits in the server (ms), p50 and p99, and sound's mean
    // lateness at the viewer minus the pictures' (ms); NaN when not measured.
    double picWait50 = std::nan(""), picWait99 = std::nan(""), sndWait50 = std::nan(""), sndWait99 = std::nan("");
    double soundLead = std::nan("");
};

struct Server {
    const char* name;
    std::string port;
    std::function<std::string(const char* transport)> path;
    std::function<std::map<long, qzbench::TaskCpu>()> snapshot;
    std::function<bool(const std::string&)> serving, source;
    std::function<std::string()> ended;  // why the server is gone, empty while it runs
    std::function<pid_t()> pid;           // whose threads' wake-ups count (0: this process)
    std::function<double()> wakeCounter;  // the server's own count of media thread wake-ups, if any
    // Ours: when the source delivered the frame of this kind whose RTP time
    // stamp is ts (monotonic microseconds), and its pts.
    std::function<bool(bool audio, QZ_U32 ts, QZ_U64* at, QZ_U64* pts)> delivered;
};

// The waits and the sound-to-picture offset from the tapped frames.
void latency(const Server& s, const std::vector<Tapped>& frames, Tap* tap, Result* r) {
    std::vector<double> wait[2], late[2];
    if (s.delivered) {
        for (const Tapped& t : frames) {
            QZ_U64 at, pts;
            if (!s.delivered(t.audio, t.ts, &at, &pts)) continue;
            wait[t.audio].push_back((static_cast<double>(t.us) - static_cast<double>(at)) / 1000.0);
            late[t.audio].push_back((static_cast<double>(t.us) - static_cast<double>(pts)) / 1000.0);
        }
    } else {
        QZ_U32 base[2];
        if (!tap->rtp_info(&base[0], &base[1])) return;
        const double rate[2] = {90000.0, 48000.0};
        for (const Tapped& t : frames) {
            // Stream time from the RTP-Info instant, which both share.
            const double media = static_cast<double>(static_cast<int32_t>(t.ts - base[t.audio])) / rate[t.audio] * 1e6;
            late[t.audio].push_back((static_cast<double>(t.us) - media) / 1000.0);
        }
        for (int k = 0; k < 2; ++k) {
            if (late[k].empty()) continue;
            const double least = *std::min_element(late[k].begin(), late[k].end());
            for (double x : late[k]) wait[k].push_back(x - least);
        }
    }
    r->picWait50 = percentile(wait[0], 0.5);
    r->picWait99 = percentile(wait[0], 0.99);
    r->sndWait50 = percentile(wait[1], 0.5);
    r->sndWait99 = percentile(wait[1], 0.99);
    r->soundLead = mean(late[1]) - mean(late[0]);
}

// N viewers; once all of them show pictures, CPU, packets, pictures and
// drops are measured over a fixed window, then the viewers quit.
Result run_load(int n, const Server& s, const char* transport) {
    Tap tap;
    const bool udp = strcmp(transport, "udp") == 0;
    const bool tapping = udp && tap.start();
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < n; ++i) {
        cs.push_back(std::make_unique<Client>());
        start_client(cs.back().get(),
                     "rtsp://192.168.218." + std::to_string(2 + i) + ":" + s.port + s.path(transport), 120, transport);
    }
    auto allPlaying = [&] {
        return std::all_of(cs.begin(), cs.end(), [](const auto& c) { return c->frames > 0; });
    };
    double t = now_s();
    while (!allPlaying() && now_s() - t < 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start-up burst
    std::vector<int> f0;
    for (auto& c : cs) f0.push_back(c->frames);
    auto c0 = s.snapshot();
    auto w0 = task_wakes(s.pid());
    double k0 = s.wakeCounter ? s.wakeCounter() : 0;
    double t0 = now_s();
    long long p0 = udp_counter("OutDatagrams"), d0 = udp_counter("RcvbufErrors");
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowS));
    auto c1 = s.snapshot();
    auto w1 = task_wakes(s.pid());
    double k1 = s.wakeCounter ? s.wakeCounter() : 0;
    double t1 = now_s();
    long long p1 = udp_counter("OutDatagrams"), d1 = udp_counter("RcvbufErrors");
    Result r;
    if (tapping) {
        tap.media();
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindowS));
        latency(s, tap.stop(), &tap, &r);
    }
    r.framesMin = 1e9;
    for (size_t i = 0; i < cs.size(); ++i) {
        double got = cs[i]->frames - f0[i];
        r.framesMean += got / n;
        r.framesMin = std::min(r.framesMin, got);
    }
    // A viewer gone before it was told to quit lost its session.
    int gone = 0;
    for (auto& c : cs) {
        int st;
        if (c->pid > 0 && waitpid(c->pid, &st, WNOHANG) == c->pid) {
            c->pid = -1;
            gone++;
        }
    }
    for (auto& c : cs) {
        finish_client(c.get(), true);
        r.spawnToPictureMs += c->firstFrame > 0 ? (c->firstFrame - c->started) * 1000 / n : 0;
    }
    r.windowSeconds = t1 - t0;
    r.cpuSeconds = qzbench::cpu_between(c0, c1, s.serving);
    r.cpuPerViewer = r.cpuSeconds / r.windowSeconds * 100.0 / n;
    if (s.source) r.sourcePct = qzbench::cpu_between(c0, c1, s.source) / r.windowSeconds * 100.0;
    r.outPerS = static_cast<double>(p1 - p0) / r.windowSeconds;
    r.framesDue = r.windowSeconds * (full_decode() ? kFps : g_intraPerS);
    r.rcvDrops = static_cast<double>(d1 - d0);
    r.wakesPerViewer = wakes_between(w0, w1, s.serving) / r.windowSeconds / n;
    if (s.wakeCounter) r.counterPerSession = (k1 - k0) / r.windowSeconds / n;
    r.why = s.ended();
    r.valid = r.why.empty();
    char why[96];
    if (gone > 0) {
        snprintf(why, sizeof(why), "%d viewer(s) lost the session", gone);
        r.behind = why;
    } else if (r.framesMin < r.framesDue * 0.9 - 1) {
        snprintf(why, sizeof(why), "a viewer decoded %.0f of %.0f pictures", r.framesMin, r.framesDue);
        r.behind = why;
    } else if (r.rcvDrops > 0) {
        r.behind = "receive buffers dropped datagrams";
    }
    return r;
}

std::string row(const Server& s, int viewers, const char* transport, const Result& r) {
    char line[512];
    if (!r.valid) {
        snprintf(line, sizeof(line), "%-4s %7d %-3s  invalid: %s\n", s.name, viewers, transport, r.why.c_str());
        return line;
    }
    char source[16] = "";
    if (s.source) snprintf(source, sizeof(source), "%.2f", r.sourcePct);
    char counter[16] = "";
    if (r.counterPerSession >= 0) snprintf(counter, sizeof(counter), "%.1f", r.counterPerSession);
    char waits[64] = "";
    if (!std::isnan(r.picWait50)) {
        snprintf(waits, sizeof(waits), "%5.1f/%5.1f  %5.1f/%5.1f  %+6.1f", r.picWait50, r.picWait99, r.sndWait50,
                 r.sndWait99, r.soundLead);
    }
    snprintf(line, sizeof(line),
             "%-4s %7d %-3s  %11.2f  %6.3f/%3.1fs  %8s  %9.0f  %5.0f/%3.0f of %3.0f  %11.0f  %12.0f  %13.1f  %12s  %-32s%s%s\n",
             s.name, viewers, transport, r.cpuPerViewer, r.cpuSeconds, r.windowSeconds, source, r.outPerS, r.framesMean,
             r.framesMin, r.framesDue, r.spawnToPictureMs, r.rcvDrops, r.wakesPerViewer, counter, waits,
             r.behind.empty() ? "" : "  behind: ", r.behind.c_str());
    return line;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The reference server as a child, on the servers' cores; false when it
// does not come up.
struct Reference {
    pid_t pid = -1;
    int out = -1;
    int status = 0;
    bool start(const std::string& clip) {
        if (out >= 0) close(out);
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            if (g_pin.on) sched_setaffinity(0, sizeof(g_pin.servers), &g_pin.servers);
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::string script = std::string(QZ_BENCH_DIR) + "/gst_rtsp_ref.py";
            execl("/usr/bin/python3", "python3", script.c_str(), "8554", clip.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        char ready[16] = {0};
        return read(out, ready, sizeof(ready) - 1) > 0;
    }
    std::string ended() {
        if (pid <= 0) return "reference not running";
        if (waitpid(pid, &status, WNOHANG) != pid) return "";
        pid = -1;
        char why[64];
        if (WIFSIGNALED(status)) snprintf(why, sizeof(why), "reference ended by signal %d", WTERMSIG(status));
        else snprintf(why, sizeof(why), "reference ended with status %d", WEXITSTATUS(status));
        return why;
    }
    void stop() {
        if (pid > 0) {
            // A stuck reference may not get to its TERM: KILL after 2 s.
            kill(pid, SIGTERM);
            for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
            if (kill(pid, 0) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            pid = -1;
        }
        if (out >= 0) close(out);
        out = -1;
    }
};

}  // namespace

int main() {
    log4cplus::Initializer logInit;
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        printf("rtsp_bench: skipped (needs root for a network namespace)\n");
        return 0;
    }
    auto dir = std::filesystem::temp_directory_path() / ("qz_rtsp_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The server's log (a viewer that quits mid-frame is an error to it)
    // goes to a file, out of the table.
    std::istringstream logCfg("log4cplus.rootLogger=WARN, F\nlog4cplus.appender.F=log4cplus::FileAppender\n"
                              "log4cplus.appender.F.File=" + (dir / "server.log").string() +
                              "\nlog4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                              "log4cplus.appender.F.layout.ConversionPattern=%-5p %c - %m%n\n");
    log4cplus::PropertyConfigurator(logCfg).configure();
    signal(SIGPIPE, SIG_IGN);
    pthread_setname_np(pthread_self(), "bench_main");
    if (parse_cpus(setting("QZ_BENCH_CPUS"), &g_pin.servers)) {
        // The viewers get the other cores of those this program was given,
        // not of the whole machine.
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
            CPU_ZERO(&allowed);
            for (int c = 0; c < std::min<int>(CPU_SETSIZE, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))); ++c) {
                CPU_SET(c, &allowed);
            }
        }
        g_pin.on = true;
        CPU_ZERO(&g_pin.viewers);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &allowed) && !CPU_ISSET(c, &g_pin.servers)) CPU_SET(c, &g_pin.viewers);
        }
        if (CPU_COUNT(&g_pin.viewers) == 0) g_pin.viewers = g_pin.servers;
    }
    run_argv({"ip", "link", "set", "lo", "up"});
    for (int i = 2; i <= 9; ++i) run_argv({"ip", "addr", "add", "192.168.218." + std::to_string(i) + "/32", "dev", "lo"});
    // The server prints every request and reply: keep that out of the figures.
    int keepOut = dup(1);
    freopen((dir / "server.out").c_str(), "w", stdout);
    auto say = [keepOut](const std::string& s) { (void)!write(keepOut, s.data(), s.size()); };

    qz::test::ClipSpec spec;
    spec.width = 1280;
    spec.height = 720;
    spec.fps = kFps;
    spec.gop = kGop;
    spec.seconds = 16;
    spec.bitrate = "12M";
    spec.vfilter = "noise=alls=20:allf=t+u";
    qz::test::MediaSource src;
    if (const char* kbps = setting("QZ_BENCH_LINK_KBPS")) src.linkKbps = static_cast<QZ_U64>(atoll(kbps));
    src.stamp = true;
    if (!src.make(spec, dir.string())) {
        say("rtsp_bench: cannot make the clip\n");
        return 1;
    }
    g_intraPerS = intra_per_second(src.frames());
    std::string clip = (dir / "clip.mkv").string();
    run_argv({"ffmpeg", "-nostdin", "-v", "error", "-y", "-r", "25", "-i", (dir / "clip.h264").string(), "-i",
              (dir / "clip.aac").string(), "-c", "copy", clip});

    // Our server's threads take the servers' cores from the thread that
    // starts them; this one and the viewers it forks keep to the others.
    if (g_pin.on) sched_setaffinity(0, sizeof(g_pin.servers), &g_pin.servers);
    QZ_HANDLE svr = nullptr;
    qz_rtsp_create(5554, &svr);
    auto cb = src.callbacks();
    qz_rtsp_set_cb(svr, &cb, &src);
    qz_rtsp_start(svr);
    if (g_pin.on) sched_setaffinity(0, sizeof(g_pin.viewers), &g_pin.viewers);

    Reference ref;
    bool haveRef = run_argv({"/usr/bin/python3", "-c", "import gi; gi.require_version('GstRtspServer', '1.0')"}) == 0;
    if (haveRef && !ref.start(clip)) haveRef = false;

    std::vector<Server> servers;
    servers.push_back({"qz", "5554", [](const char*) { return std::string("/main"); }, [] { return qzbench::task_cpu(); },
                       ours_serving, nullptr, [] { return std::string(); }, [] { return pid_t(0); },
                       [svr] { return static_cast<double>(qz_rtsp_media_wakeups(svr)); },
                       [&src](bool audio, QZ_U32 ts, QZ_U64* at, QZ_U64* pts) {
                           // The time stamps are the pts at the stream's clock.
                           const QZ_U64 rate = audio ? 48000 : 90000;
                           QZ_U64 lo = (static_cast<QZ_U64>(ts) * 1000000 + rate - 1) / rate;
                           for (QZ_U64 p = lo; p < lo + 1000000 / rate + 1; ++p) {
                               if (p * rate / 1000000 != ts) continue;
                               if (src.arrival_us(audio, p, at)) {
                                   *pts = p - 1000000 + src.origin_us();
                                   return true;
                               }
                           }
                           return false;
                       }});
    if (haveRef) {
        // Over TCP our packets are 1472 bytes with the interleave prefix:
        // the reference's mount for TCP sends RTP packets 4 bytes shorter.
        servers.push_back({"gst", "8554",
                           [](const char* tr) { return std::string(strcmp(tr, "tcp") == 0 ? "/main-tcp" : "/main"); },
                           [&ref] { return qzbench::task_cpu(ref.pid); },
                           [](const std::string& n) { return !ref_source(n); }, ref_source,
                           [&ref] { return ref.ended(); }, [&ref] { return ref.pid; }, nullptr, nullptr});
    }

    struct Load {
        int viewers;
        const char* transport;
    };
    std::vector<Load> loads;
    for (const char* tr : {"udp", "tcp"}) {
        for (int n : {1, 2, 4, 8}) loads.push_back({n, tr});
    }
    if (const char* v = setting("QZ_BENCH_VIEWERS")) loads = {{atoi(v), "udp"}, {atoi(v), "tcp"}};
    int repeat = std::max(1, setting("QZ_BENCH_REPEAT") ? atoi(setting("QZ_BENCH_REPEAT")) : 1);
    const bool ttffOnly = setting("QZ_BENCH_TTFF_ONLY") != nullptr;

    char line[1024];
    say("RTSP server, 1280x720 H.264 12 Mbit/s 25 fps + AAC, ffmpeg viewers, RTP packets of at most 1472 bytes\n");
    if (g_pin.on) {
        std::string v;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &g_pin.viewers)) v += (v.empty() ? "" : ",") + std::to_string(c);
        }
        say(std::string("servers on cores ") + setting("QZ_BENCH_CPUS") + ", viewers on cores " + v + "\n");
    }
    if (src.linkKbps > 0) {
        say("our source's frames come over a link of " + std::to_string(src.linkKbps) +
            " kbit/s, each behind the one before (the reference reads its file as always)\n");
    }
    say(full_decode() ? "viewers decode every picture\n"
                      : "viewers decode key frames only (QZ_BENCH_FULL_DECODE=1: every picture)\n");
    if (!haveRef) say("gst  reference not installed (gir1.2-gst-rtsp-server-1.0)\n");
    // results[load][server]: every repeat's figures
    std::vector<std::vector<std::vector<Result>>> results(loads.size(), std::vector<std::vector<Result>>(servers.size()));
    if (!ttffOnly) {
        say("server viewers     CPU%/viewer  CPU s/window  source%  UDP out/s  frames/viewer mean/min  "
            "spawn->pic ms  rcvbuf drops  wake/s/viewer  wake/s/sess  pic wait ms   snd wait ms   snd-pic\n"
            "                                                                                             "
            "                                                     p50/p99       p50/p99       ms\n");
        for (int k = 0; k < repeat; ++k) {
            for (size_t l = 0; l < loads.size(); ++l) {
                for (size_t s = 0; s < servers.size(); ++s) {
                    Result r = run_load(loads[l].viewers, servers[s], loads[l].transport);
                    // A reference that still runs but served no viewer a
                    // picture is stuck (on a loaded machine it hangs at times
                    // in its TCP backlog, as it dies there): it counts as
                    // ended.
                    if (s > 0 && r.valid && r.framesMean <= 0) {
                        ref.stop();
                        r.valid = false;
                        r.why = "reference served no picture, stopped";
                    }
                    results[l][s].push_back(r);
                    say(row(servers[s], loads[l].viewers, loads[l].transport, r));
                    // A reference that ended marks its row invalid and is
                    // started again for the next load.
                    if (!r.valid && s > 0 && !ref.start(clip)) {
                        say("gst  reference does not start again\n");
                        servers.pop_back();
                    }
                }
            }
        }
    }

    // PLAY (as the viewer sends it) to its first decoded picture, the two
    // servers in turn.
    const int runs = 5;
    std::vector<std::vector<double>> ttff(servers.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t s = 0; s < servers.size(); ++s) {
            Client c;
            start_client(&c, "rtsp://192.168.218.2:" + servers[s].port + servers[s].path("udp"), 3, "udp", true);
            finish_client(&c, false);
            if (c.playSent > 0 && c.firstFrame > 0) ttff[s].push_back((c.firstFrame - c.playSent) * 1000);
        }
    }

    if (!ttffOnly) {
        const bool two = results.front().size() > 1;
        say(repeat > 1 ? "\nmedians of " + std::to_string(repeat) + " runs\n" : "\n");
        say(two ? "viewers transport  qz CPU%/viewer  gst CPU%/viewer  ratio  gst source%  frames/viewer qz/gst  "
                  "rcvbuf drops qz/gst  wake/s/viewer qz/gst  qz wake/s/sess  runs kept qz/gst  "
                  "pic wait p50/p99 qz|gst  snd wait p50/p99 qz|gst  snd-pic qz|gst\n"
                : "viewers transport  qz CPU%/viewer  frames/viewer  rcvbuf drops  wake/s/viewer  wake/s/sess  runs kept  "
                  "pic wait p50/p99  snd wait p50/p99  snd-pic\n");
        for (size_t l = 0; l < loads.size(); ++l) {
            // Median over the runs of one server where it ran and every
            // viewer kept up; NaN when there was none.
            auto kept = [&](size_t s) {
                std::vector<const Result*> v;
                for (const Result& r : results[l][s]) {
                    if (r.valid && r.behind.empty()) v.push_back(&r);
                }
                return v;
            };
            auto med = [&](size_t s, double Result::*f) {
                std::vector<double> v;
                for (const Result* r : kept(s)) v.push_back(r->*f);
                return v.empty() ? std::nan("") : median(v);
            };
            const size_t n0 = kept(0).size(), all0 = results[l][0].size();
            double q = med(0, &Result::cpuPerViewer);
            // Waits: medians over the runs of each percentile.
            auto waits = [&](size_t s) {
                char w[64];
                snprintf(w, sizeof(w), "%4.1f/%-5.1f %4.1f/%-5.1f %+5.1f", med(s, &Result::picWait50),
                         med(s, &Result::picWait99), med(s, &Result::sndWait50), med(s, &Result::sndWait99),
                         med(s, &Result::soundLead));
                return std::string(w);
            };
            if (!two) {
                snprintf(line, sizeof(line), "%7d %-9s  %14.2f  %13.0f  %12.0f  %13.1f  %11.1f  %zu of %zu  %s\n",
                         loads[l].viewers, loads[l].transport, q, med(0, &Result::framesMean), med(0, &Result::rcvDrops),
                         med(0, &Result::wakesPerViewer), med(0, &Result::counterPerSession), n0, all0,
                         waits(0).c_str());
            } else {
                double g = med(1, &Result::cpuPerViewer);
                char ratio[16] = "-";
                if (!std::isnan(q) && !std::isnan(g) && g > 0) snprintf(ratio, sizeof(ratio), "%4.2fx", q / g);
                snprintf(line, sizeof(line),
                         "%7d %-9s  %14.2f  %15.2f  %5s  %11.2f  %15.0f/%-3.0f  %15.0f/%-3.0f  %16.1f/%-4.1f  %14.1f  "
                         "%zu of %zu/%zu of %zu  %s | %s\n",
                         loads[l].viewers, loads[l].transport, q, g, ratio, med(1, &Result::sourcePct),
                         med(0, &Result::framesMean), med(1, &Result::framesMean), med(0, &Result::rcvDrops),
                         med(1, &Result::rcvDrops), med(0, &Result::wakesPerViewer), med(1, &Result::wakesPerViewer),
                         med(0, &Result::counterPerSession), n0, all0, kept(1).size(), results[l][1].size(),
                         waits(0).c_str(), waits(1).c_str());
            }
            say(line);
        }
        say(std::string("(frames/viewer: pictures decoded in the ") + std::to_string(static_cast<int>(kWindowS)) +
            " s window, " + std::to_string(static_cast<int>(std::lround(kWindowS * (full_decode() ? kFps : g_intraPerS)))) +
            " when a viewer keeps up; medians leave out runs where viewers fell behind)\n");
    }
    for (size_t s = 0; s < servers.size(); ++s) {
        if (ttff[s].empty()) {
            snprintf(line, sizeof(line), "%-4s PLAY -> first decoded picture: no picture\n", servers[s].name);
        } else {
            snprintf(line, sizeof(line), "%-4s PLAY -> first decoded picture: %.0f ms (median of %zu, %.0f to %.0f)\n",
                     servers[s].name, median(ttff[s]), ttff[s].size(), *std::min_element(ttff[s].begin(), ttff[s].end()),
                     *std::max_element(ttff[s].begin(), ttff[s].end()));
        }
        say(line);
    }
    ref.stop();
    qz_rtsp_destroy(svr);
    std::filesystem::remove_all(dir);
    return 0;
}
