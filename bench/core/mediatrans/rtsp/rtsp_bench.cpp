// RTSP server load: 1 to 8 concurrent ffmpeg viewers of a 12 Mbit/s H.264 +
// AAC stream; server CPU, RTP packets per second, time to the first decoded
// picture; the GStreamer RTSP server serving the same clip side by side when
// it is installed. Runs in a network namespace of its own (needs root).
#include <fcntl.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mediatrans/rtsp/rtsp_server.h"
#include "rtsp_media_fixture.h"
#include "util/misc/qz_time.h"

namespace {

using qz::test::run_argv;

double now_s() { return static_cast<double>(qz_gettimeofsystem()) / 1000.0; }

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

double stat_cpu_s(const std::string& path);

// CPU of the server's own threads (server thread and media threads, the
// media callbacks included), not of this program's player bookkeeping.
double server_threads_cpu_s() {
    double sum = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream c(e.path() / "comm");
        std::string name;
        std::getline(c, name);
        if (name.rfind("rtsp_", 0) == 0) sum += stat_cpu_s((e.path() / "stat").string());
    }
    return sum;  // measured while every viewer plays
}

double pid_cpu_s(pid_t pid) { return stat_cpu_s("/proc/" + std::to_string(pid) + "/stat"); }

double stat_cpu_s(const std::string& path) {
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(s.substr(p + 2));
    std::string tok;
    long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> tok; ++i) {
        if (i == 14) ut = std::stoll(tok);
        if (i == 15) st = std::stoll(tok);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Client {
    pid_t pid = -1;
    int errFd = -1;
    double started = 0, firstFrame = 0;
    int frames = 0;
    std::thread reader;
};

void start_client(Client* c, const std::string& url, int seconds, const char* transport = "udp") {
    int p[2];
    if (pipe(p) != 0) return;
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
        std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-rtsp_transport", transport};
        if (const char* extra = getenv("QZ_BENCH_CLIENT_ARGS")) {
            std::istringstream in(extra);
            std::string w;
            while (in >> w) a.push_back(w);
        } else {
            // No "-fflags nobuffer": it drops the probed packets, the key
            // frame among them, and the player then waits for the next one.
            a.insert(a.end(), {"-flags", "low_delay", "-probesize", "32768", "-analyzeduration", "0"});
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
                if (const char* dump = getenv("QZ_BENCH_DUMP")) {
                    FILE* f = fopen(dump, "a");
                    if (f != nullptr) {
                        fprintf(f, "%8.3f %s\n", now_s() - c->started, line.c_str());
                        fclose(f);
                    }
                }
                if (line.find("Parsed_showinfo") != std::string::npos && line.find(" n:") != std::string::npos) {
                    if (c->frames == 0) c->firstFrame = now_s();
                    c->frames++;
                }
                line.clear();
            }
        }
    });
}

void finish_client(Client* c) {
    if (c->pid > 0) {
        int st;
        waitpid(c->pid, &st, 0);
    }
    if (c->reader.joinable()) c->reader.join();
    if (c->errFd >= 0) close(c->errFd);
}

struct Result {
    double cpuPerClient, pps, ttffMs, framesPerClient, rcvDrops;
    double cpuSeconds, windowSeconds;  // the server's CPU time over the measured window: a busy machine stretches
                                       // the window less than it does the percentages' noise
};

// N viewers for `seconds`; CPU and packets measured in the middle.
Result run_load(int n, const std::string& portText, const std::function<double()>& cpu, int seconds,
              const char* transport) {
    std::vector<Client> cs(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        start_client(&cs[i], "rtsp://192.168.218." + std::to_string(2 + i) + ":" + portText + "/main", seconds, transport);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double c0 = cpu(), t0 = now_s();
    long long p0 = udp_counter("OutDatagrams"), d0 = udp_counter("RcvbufErrors");
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 4));
    double c1 = cpu(), t1 = now_s();
    long long p1 = udp_counter("OutDatagrams"), d1 = udp_counter("RcvbufErrors");
    double ttff = 0, frames = 0;
    for (auto& c : cs) {
        finish_client(&c);
        ttff += c.firstFrame > 0 ? (c.firstFrame - c.started) * 1000 : 0;
        frames += c.frames;
    }
    return {(c1 - c0) / (t1 - t0) * 100.0 / n, (p1 - p0) / (t1 - t0), ttff / n, frames / n,
            static_cast<double>(d1 - d0), c1 - c0, t1 - t0};
}

}  // namespace

int main() {
    log4cplus::Initializer logInit;
    std::istringstream logCfg(
        "log4cplus.rootLogger=WARN, ERR\nlog4cplus.appender.ERR=log4cplus::ConsoleAppender\n"
        "log4cplus.appender.ERR.logToStdErr=true\nlog4cplus.appender.ERR.layout=log4cplus::PatternLayout\n"
        "log4cplus.appender.ERR.layout.ConversionPattern=%-5p %c - %m%n\n");
    log4cplus::PropertyConfigurator(logCfg).configure();
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        printf("rtsp_bench: skipped (needs root for a network namespace)\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    run_argv({"ip", "link", "set", "lo", "up"});
    for (int i = 2; i <= 9; ++i) run_argv({"ip", "addr", "add", "192.168.218." + std::to_string(i) + "/32", "dev", "lo"});
    auto dir = std::filesystem::temp_directory_path() / ("qz_rtsp_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The server prints every request and reply: keep that out of the figures.
    int keepOut = dup(1);
    freopen((dir / "server.out").c_str(), "w", stdout);
    auto say = [keepOut](const std::string& s) { (void)!write(keepOut, s.data(), s.size()); };

    qz::test::ClipSpec spec;
    spec.width = 1280;
    spec.height = 720;
    spec.fps = 25;
    spec.gop = 25;
    spec.seconds = 16;
    spec.bitrate = "12M";
    spec.vfilter = "noise=alls=20:allf=t+u";
    qz::test::MediaSource src;
    if (!src.make(spec, dir.string())) {
        say("rtsp_bench: cannot make the clip\n");
        return 1;
    }
    run_argv({"ffmpeg", "-nostdin", "-v", "error", "-y", "-r", "25", "-i", (dir / "clip.h264").string(), "-i",
              (dir / "clip.aac").string(), "-c", "copy", (dir / "clip.mkv").string()});

    QZ_HANDLE svr = nullptr;
    qz_rtsp_create(5554, &svr);
    auto cb = src.callbacks();
    qz_rtsp_set_cb(svr, &cb, &src);
    qz_rtsp_start(svr);

    const int seconds = 10;
    char line[256];
    say("RTSP server, 1280x720 H.264 12 Mbit/s + AAC, ffmpeg viewers\n");
    // The kernel counts a segmentation-offload send as one datagram.
    say("(UDP out/s: datagrams, or segmentation-offload sends, per second)\n");
    say("server   viewers    CPU%/viewer  CPU s/window  UDP out/s  frames/viewer  spawn->first picture ms  player rcvbuf drops\n");
    // The same loads for both servers: viewers over UDP, and four over
    // interleaved TCP (RTP packets per second count UDP only).
    struct Load {
        int viewers;
        const char* transport;
    };
    std::vector<Load> loads = {{1, "udp"}, {2, "udp"}, {4, "udp"}, {8, "udp"}, {4, "tcp"}};
    if (const char* v = getenv("QZ_BENCH_VIEWERS")) loads = {{atoi(v), "udp"}, {atoi(v), "tcp"}};
    std::vector<Result> ours;
    for (const Load& l : loads) {
        if (getenv("QZ_BENCH_TTFF_ONLY")) break;
        Result r = run_load(l.viewers, "5554", server_threads_cpu_s, seconds, l.transport);
        ours.push_back(r);
        snprintf(line, sizeof(line), "qz       %3d %s  %11.2f  %6.2f/%4.1fs  %9.0f  %13.0f  %23.0f  %19.0f\n", l.viewers,
                 l.transport, r.cpuPerClient, r.cpuSeconds, r.windowSeconds, r.pps, r.framesPerClient, r.ttffMs,
                 r.rcvDrops);
        say(line);
    }
    // PLAY to first decoded picture: PLAY is when the key frame is requested.
    double sum = 0;
    int runs = 5;
    for (int i = 0; i < runs; ++i) {
        Client c;
        int before = src.idrRequests.load();
        start_client(&c, "rtsp://192.168.218.2:5554/main", 2);
        double play = 0;
        while (play == 0 && now_s() - c.started < 5) {
            if (src.idrRequests.load() != before) play = now_s();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        finish_client(&c);
        sum += (c.firstFrame - play) * 1000;
    }
    snprintf(line, sizeof(line), "qz       PLAY -> first decoded picture: %.0f ms (mean of %d)\n", sum / runs, runs);
    say(line);
    qz_rtsp_destroy(svr);

    if (getenv("QZ_BENCH_TTFF_ONLY")) {
    } else if (run_argv({"/usr/bin/python3", "-c", "import gi; gi.require_version('GstRtspServer', '1.0')"}) != 0) {
        say("gst      reference not installed (gir1.2-gst-rtsp-server-1.0)\n");
    } else {
        int p[2];
        (void)!pipe(p);
        pid_t gst = fork();
        if (gst == 0) {
            dup2(p[1], 1);
            close(p[0]);
            std::string script = std::string(QZ_BENCH_DIR) + "/gst_rtsp_ref.py";
            execl("/usr/bin/python3", "python3", script.c_str(), "8554", (dir / "clip.mkv").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        char ready[16] = {0};
        (void)!read(p[0], ready, sizeof(ready) - 1);
        std::vector<Result> theirs;
        for (const Load& l : loads) {
            Result r = run_load(l.viewers, "8554", [gst] { return pid_cpu_s(gst); }, seconds, l.transport);
            theirs.push_back(r);
            snprintf(line, sizeof(line), "gst      %3d %s  %11.2f  %6.2f/%4.1fs  %9.0f  %13.0f  %23.0f  %19.0f\n",
                     l.viewers, l.transport, r.cpuPerClient, r.cpuSeconds, r.windowSeconds, r.pps, r.framesPerClient,
                     r.ttffMs, r.rcvDrops);
            say(line);
        }
        if (ours.size() == theirs.size() && !ours.empty()) {
            say("viewers  transport  qz CPU%/viewer  gst CPU%/viewer  ratio\n");
            for (size_t i = 0; i < loads.size(); ++i) {
                double ratio = theirs[i].cpuPerClient > 0 ? ours[i].cpuPerClient / theirs[i].cpuPerClient : 0;
                snprintf(line, sizeof(line), "%7d  %9s  %14.2f  %15.2f  %4.2fx\n", loads[i].viewers, loads[i].transport,
                         ours[i].cpuPerClient, theirs[i].cpuPerClient, ratio);
                say(line);
            }
        }
        kill(gst, SIGTERM);
        waitpid(gst, nullptr, 0);
        close(p[0]);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
