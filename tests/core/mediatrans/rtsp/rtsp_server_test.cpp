// The RTSP server against raw sockets and real players (ffprobe), each test
// in a network namespace of its own with the unit's link addresses on lo.
#include "core/mediatrans/rtsp/rtsp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mediatrans/rtsp/rtsp_parser.h"
#include "rtsp_media_fixture.h"
#include "support/emulation.h"
#include "support/test_guard.h"
#include "util/misc/qz_time.h"

namespace {

using qz::test::ClipSpec;
using qz::test::MediaSource;
using qz::test::run_argv;

// Waits for replies and closes: generous (a loaded machine), and longer
// where code runs slower.
const int kWaitMs = 10000 * qz::test::time_scale();

const char* const kAddrs[] = {"192.168.218.2", "192.168.218.3", "192.168.218.4", "192.168.218.5", "192.168.218.6",
                              "192.168.218.7", "192.168.218.8", "192.168.218.9", "192.168.218.50", "192.168.218.77"};

class RtspServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        origNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(origNs_, 0);
        // An anonymous namespace: it goes with the last thread in it, so
        // nothing is left behind even when the test dies.
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
        // Named as the test's roots are: its guard removes it however the
        // test ends.
        dir_ = qz::test::make_guarded_dir();
        // One tool run for the lot: each start costs a loaded machine dearly.
        const std::string batch = (dir_ / "lo.ip").string();
        {
            std::ofstream b(batch);
            b << "link set lo up\n";
            for (const char* a : kAddrs) b << "addr add " << a << "/32 dev lo\n";
        }
        ASSERT_EQ(run_argv({"ip", "-batch", batch}), 0);
    }
    void TearDown() override {
        if (svr_ != nullptr) qz_rtsp_destroy(svr_);
        svr_ = nullptr;
        if (origNs_ >= 0) {
            setns(origNs_, CLONE_NEWNET);
            close(origNs_);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    void start(const ClipSpec& spec) {
        ASSERT_TRUE(src_.make(spec, dir_.string()));
        ASSERT_EQ(qz_rtsp_create(5554, &svr_), 0);
        auto cb = src_.callbacks();
        ASSERT_EQ(qz_rtsp_set_cb(svr_, &cb, &src_), 0);
        ASSERT_EQ(qz_rtsp_start(svr_), 0);
    }

    int origNs_ = -1;
    std::filesystem::path dir_;
    MediaSource src_;
    QZ_HANDLE svr_ = nullptr;
};

// A TCP client whose source address is src (the server listens on every
// address of the namespace).
int connect_from(const char* src, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, src, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
    sa.sin_port = htons(5554);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The server's socket of a connection of ours: the server runs in this
// process.
int server_end(int fd) {
    sockaddr_in me{}, peer{}, other{};
    socklen_t l = sizeof(me);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &l) != 0) return -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int cand = std::atoi(e.path().filename().c_str());
        struct stat st {};
        if (cand == fd || fstat(cand, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        l = sizeof(peer);
        if (getpeername(cand, reinterpret_cast<sockaddr*>(&peer), &l) != 0 || peer.sin_family != AF_INET) continue;
        l = sizeof(other);
        if (getsockname(cand, reinterpret_cast<sockaddr*>(&other), &l) != 0) continue;
        if (peer.sin_port == me.sin_port && peer.sin_addr.s_addr == me.sin_addr.s_addr && other.sin_port == htons(5554))
            return cand;
    }
    return -1;
}

void send_text(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Reads one reply (skipping interleaved frames); empty on EOF/reset/time-out.
struct Reader {
    int fd;
    std::string buf;
    int lastErr = 0;
    bool eof = false;
    bool fill(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char b[8192];
        ssize_t n = recv(fd, b, sizeof(b), 0);
        if (n <= 0) {
            eof = true;
            lastErr = n < 0 ? errno : 0;
            return false;
        }
        buf.append(b, static_cast<size_t>(n));
        return true;
    }
    // Next interleaved frame's (channel, payload); false at a text reply.
    bool frame(int* chn, std::string* payload, int ms = kWaitMs) {
        QZ_U64 end = qz_gettimeofsystem() + ms;
        for (;;) {
            if (buf.size() >= 4 && buf[0] == '$') {
                size_t len = (static_cast<QZ_U8>(buf[2]) << 8) | static_cast<QZ_U8>(buf[3]);
                if (buf.size() >= 4 + len) {
                    *chn = buf[1];
                    *payload = buf.substr(4, len);
                    buf.erase(0, 4 + len);
                    return true;
                }
            } else if (!buf.empty()) {
                return false;
            }
            if (qz_gettimeofsystem() >= end || !fill(static_cast<int>(end - qz_gettimeofsystem()))) return false;
        }
    }
    std::string reply(int ms = kWaitMs) {
        QZ_U64 end = qz_gettimeofsystem() + ms;
        for (;;) {
            int chn;
            std::string pl;
            while (frame(&chn, &pl, 0)) {
            }
            if (!buf.empty() && buf[0] != '$') {
                int n = qz_rtspparser_msglen(buf.data(), static_cast<QZ_U32>(buf.size()));
                if (n > 0) {
                    std::string r = buf.substr(0, static_cast<size_t>(n));
                    buf.erase(0, static_cast<size_t>(n));
                    return r;
                }
            }
            QZ_U64 now = qz_gettimeofsystem();
            if (now >= end || !fill(static_cast<int>(end - now))) return "";
        }
    }
    // True when the server closed the connection within ms.
    bool closed(int ms) {
        QZ_U64 end = qz_gettimeofsystem() + ms;
        while (!eof && qz_gettimeofsystem() < end) {
            buf.clear();
            fill(50);
        }
        return eof;
    }
};

std::string req(const std::string& method, const std::string& url, int cseq, const std::string& extra = "") {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

const std::string kUrl = "rtsp://192.168.218.5:5554/main";

// SETUP of both tracks with the given Transport lines, then PLAY, each
// answered 200.
void setup_both_and_play(int fd, Reader& r, const std::string& video, const std::string& audio) {
    send_text(fd, req("SETUP", kUrl + "/track0", 1, "Transport: " + video + "\r\n"));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    send_text(fd, req("SETUP", kUrl + "/track1", 2, "Transport: " + audio + "\r\n"));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    send_text(fd, req("PLAY", kUrl, 3));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
}
// A player that hangs is ended (and fails its case) rather than holding the
// whole binary up. A player starved of the processor on a busy machine is
// not hanging: GStreamer's has taken over 30 s to decode its counts there.
const std::string kPlayerLimit = std::to_string(90 * qz::test::time_scale());

TEST_F(RtspServerTest, RequestFramingAndReplies) {
    start(ClipSpec{});
    int fd = connect_from("192.168.218.5");
    ASSERT_GE(fd, 0);
    Reader r{fd};
    // A request split over two segments.
    std::string o = req("OPTIONS", kUrl, 1);
    send_text(fd, o.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_text(fd, o.substr(10));
    EXPECT_NE(r.reply().find("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"), std::string::npos);
    // Two requests in one segment; an RTCP frame coalesced with a request;
    // an interleaved frame split across segments.
    send_text(fd, req("OPTIONS", kUrl, 2) + req("OPTIONS", kUrl, 3));
    EXPECT_NE(r.reply().find("CSeq: 2\r\n"), std::string::npos);
    EXPECT_NE(r.reply().find("CSeq: 3\r\n"), std::string::npos);
    send_text(fd, std::string("$\x01\x00\x04" "abcd", 8) + req("OPTIONS", kUrl, 4));
    EXPECT_NE(r.reply().find("CSeq: 4\r\n"), std::string::npos);
    send_text(fd, std::string("$\x01\x00\x08" "abc", 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_text(fd, "defgh" + req("OPTIONS", kUrl, 5));
    EXPECT_NE(r.reply().find("CSeq: 5\r\n"), std::string::npos);

    struct { std::string method; std::string url; std::string extra; std::string expect; } rows[] = {
        {"PAUSE", kUrl, "", "RTSP/1.0 405 Method Not Allowed"},
        {"FOOBAR", kUrl, "", "RTSP/1.0 501 Not Implemented"},
        {"ANNOUNCE", kUrl, "", "RTSP/1.0 501 Not Implemented"},
        {"SETUP", kUrl + "/track9", "Transport: RTP/AVP;unicast;client_port=7000-7001\r\n", "RTSP/1.0 403 Forbidden"},
        {"SETUP", kUrl + "/track0", "Transport: RTP/AVP;multicast\r\n", "RTSP/1.0 461 Unsupported Transport"},
        {"SETUP", kUrl + "/track0", "Transport: RTP/AVP;unicast;client_port=7000-7001\r\n", "RTSP/1.0 200 OK"},
        {"SETUP", kUrl + "/track0", "Transport: RTP/AVP;unicast;client_port=7000-7001\r\n", "RTSP/1.0 503 Service"},
        {"GET_PARAMETER", kUrl, "", "RTSP/1.0 200 OK"},
        {"SET_PARAMETER", kUrl, "", "RTSP/1.0 200 OK"},
    };
    int cseq = 10;
    for (const auto& row : rows) {
        send_text(fd, req(row.method, row.url, cseq, row.extra));
        std::string rep = r.reply();
        EXPECT_EQ(rep.rfind(row.expect, 0), 0u) << row.method << " " << row.url << "\n" << rep;
        EXPECT_NE(rep.find("CSeq: " + std::to_string(cseq) + "\r\n"), std::string::npos);
        if (row.method.find("PARAMETER") != std::string::npos) {
            EXPECT_NE(rep.find("\r\nSession: "), std::string::npos);
        }
        ++cseq;
    }
    // DESCRIBE announces the stream's own AAC parameters.
    send_text(fd, req("DESCRIBE", kUrl, 30));
    std::string d = r.reply();
    EXPECT_NE(d.find("a=rtpmap:97 mpeg4-generic/48000/2\r\n"), std::string::npos) << d;
    EXPECT_NE(d.find("config=1190\r\n"), std::string::npos);
    // A wrong version is answered 505 and closes the connection.
    send_text(fd, "OPTIONS " + kUrl + " RTSP/2.0\r\nCSeq: 31\r\n\r\n");
    EXPECT_EQ(r.reply().rfind("RTSP/1.0 505 RTSP Version not Supported", 0), 0u);
    EXPECT_TRUE(r.closed(kWaitMs));
    close(fd);
}

TEST_F(RtspServerTest, InterleavedPlayStartsOnKeyFrameAndTeardownReplyArrives) {
    start(ClipSpec{});
    // The media thread takes the key frame and the sound frame on one
    // wake-up: the picture still goes out first.
    src_.soundWithFirstKey = true;
    int fd = connect_from("192.168.218.5");
    ASSERT_GE(fd, 0);
    Reader r{fd};
    send_text(fd, req("SETUP", kUrl + "/track0", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    std::string s = r.reply();
    ASSERT_EQ(s.rfind("RTSP/1.0 200 OK", 0), 0u) << s;
    EXPECT_NE(s.find(";timeout=60\r\n"), std::string::npos);
    EXPECT_NE(s.find("Transport:RTP/AVP/TCP;interleaved=0-1\r\n"), std::string::npos);
    send_text(fd, req("SETUP", kUrl + "/track1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    send_text(fd, req("PLAY", kUrl, 3));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    int chn = -1;
    std::string pkt;
    ASSERT_TRUE(r.frame(&chn, &pkt));
    // The first packet is video: the key frame's SPS, sequence number 1.
    EXPECT_EQ(chn, 0);
    ASSERT_GT(pkt.size(), 13u);
    EXPECT_EQ(pkt[12] & 0x1F, 7);
    EXPECT_EQ(((static_cast<QZ_U8>(pkt[2]) << 8) | static_cast<QZ_U8>(pkt[3])), 1);
    EXPECT_EQ(src_.idrRequests.load(), 1);
    bool audio = false;
    for (int i = 0; i < 200 && !audio; ++i) {
        ASSERT_TRUE(r.frame(&chn, &pkt));
        audio = chn == 2;
    }
    EXPECT_TRUE(audio);
    send_text(fd, req("SETUP", kUrl + "/track0", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    EXPECT_EQ(r.reply().rfind("RTSP/1.0 455 Method Not Valid in This State", 0), 0u);
    send_text(fd, req("TEARDOWN", kUrl, 5));
    std::string t = r.reply();
    EXPECT_EQ(t.rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\n", 0), 0u) << t;
    EXPECT_TRUE(r.closed(kWaitMs));
    EXPECT_EQ(r.lastErr, 0) << "connection reset instead of closed";
    close(fd);
    for (int i = 0; i < 100 && src_.closed.load() != src_.opened.load(); ++i) usleep(20000);
    EXPECT_EQ(src_.closed.load(), src_.opened.load());
}

// With 25 pictures and about 47 AAC frames a second, the media thread waits
// only in the source, at most once per frame served (no polling). Sound
// keeps its time stamps and order, and none goes out behind a picture due
// more than one frame interval after it.
TEST_F(RtspServerTest, SoundKeepsItsOrderAndTheThreadWaitsOnlyForFrames) {
    start(ClipSpec{});
    src_.log = true;
    int fd = connect_from("192.168.218.5");
    ASSERT_GE(fd, 0);
    Reader r{fd};
    setup_both_and_play(fd, r, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
    if (HasFatalFailure()) return;
    auto ts_of = [](const std::string& p) {
        return (static_cast<QZ_U32>(static_cast<QZ_U8>(p[4])) << 24) | (static_cast<QZ_U8>(p[5]) << 16) |
               (static_cast<QZ_U8>(p[6]) << 8) | static_cast<QZ_U8>(p[7]);
    };
    const QZ_U64 kIntervalUs = 40000;
    std::vector<QZ_U32> audioTs;
    QZ_U64 lastPictureUs = 0;  // time stamp of the newest picture received
    int pictures = 0;
    // Three seconds of stream, and the wake-ups of the first whole picture
    // on: the start (the key frame request) is not steady state.
    QZ_U64 wake0 = 0, served0 = 0;
    while (pictures < 76) {
        int chn = -1;
        std::string pkt;
        ASSERT_TRUE(r.frame(&chn, &pkt));
        ASSERT_GE(pkt.size(), 12u);
        if (chn == 0 && (static_cast<QZ_U8>(pkt[1]) & 0x80) != 0) {
            lastPictureUs = static_cast<QZ_U64>(ts_of(pkt)) * 100 / 9;
            if (++pictures == 1) {
                wake0 = qz_rtsp_media_wakeups(svr_);
                served0 = src_.servedVideo.load() + src_.servedAudio.load();
            }
        } else if (chn == 2) {
            QZ_U64 soundUs = static_cast<QZ_U64>(ts_of(pkt)) * 1000000 / 48000;
            EXPECT_LE(lastPictureUs, soundUs + kIntervalUs) << "sound " << soundUs << " held behind picture "
                                                            << lastPictureUs;
            audioTs.push_back(ts_of(pkt));
        }
    }
    QZ_U64 wakes = qz_rtsp_media_wakeups(svr_) - wake0;
    QZ_U64 served = src_.servedVideo.load() + src_.servedAudio.load() - served0;
    EXPECT_GE(src_.servedAudio.load(), src_.servedVideo.load()) << "the clip's sound was not served";
    EXPECT_LE(wakes, served + 10) << wakes << " waits for " << served << " frames";
    // Every sound frame served, in order, with the time stamp of its pts.
    std::vector<QZ_U32> expected;
    for (const auto& f : src_.served()) {
        if (f.payload == 97) expected.push_back(static_cast<QZ_U32>(f.pts * 48000 / 1000000));
    }
    ASSERT_GE(expected.size(), audioTs.size());
    ASSERT_GT(audioTs.size(), 100u);
    expected.resize(audioTs.size());
    EXPECT_EQ(audioTs, expected);
    close(fd);
}

// A source the case feeds frame by frame, as an encoder or the link does:
// the media thread's calls wait on it until a frame is there (no time-out
// while the case runs), and it notes whether the thread slept anywhere but
// in its calls.
class ScriptSource {
public:
    struct Frame {
        std::vector<QZ_U8> data;
        QZ_U32 payload;
        QZ_U64 pts;
    };
    qz_rtsp_callbacks_t callbacks() {
        return {[](QZ_U32, QZ_U32, qz_rtsp_media_info_t* i, void*) { return i->pUser = nullptr, 0; },
                [](QZ_U32, QZ_U32, qz_rtsp_media_info_t*, void*) { return 0; },
                &ScriptSource::get,
                [](QZ_U32, QZ_U32, qz_rtsp_video_sdp_info_t* v, void*) { return v->u32PayLoadType = 96, 0; },
                [](QZ_U32, QZ_U32, qz_rtsp_audio_sdp_info_t* a, void*) { return a->u32PayLoadeType = 97, 0; },
                nullptr};
    }
    void deliver(Frame f) {
        std::lock_guard<std::mutex> g(mtx_);
        queue_.push_back(std::move(f));
        cv_.notify_all();
    }
    void stop() {
        std::lock_guard<std::mutex> g(mtx_);
        stopped_ = true;
        cv_.notify_all();
    }
    // Frames handed out, and those after which the thread slept before it
    // asked again (the first few, while its buffers are first made, aside).
    std::atomic<int> handed{0}, sleptBetween{0};

private:
    static long voluntary_switches() {
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        return ru.ru_nvcsw;
    }
    static int get(QZ_U32, QZ_U32, qz_rtsp_media_info_t* info, void* user) {
        auto* self = static_cast<ScriptSource*>(user);
        const long in = voluntary_switches();
        if (self->lastOut_ >= 0 && in != self->lastOut_ && self->handed > 4) self->sleptBetween++;
        int n = 0;
        {
            std::unique_lock<std::mutex> g(self->mtx_);
            if (info->u8NoWait == 0) self->cv_.wait(g, [self] { return !self->queue_.empty() || self->stopped_; });
            if (!self->queue_.empty()) {
                const Frame f = std::move(self->queue_.front());
                self->queue_.pop_front();
                memcpy(info->pu8MediaData, f.data.data(), f.data.size());
                info->u32MediaDataOffset = 0;
                info->u32PayLoadType = f.payload;
                info->u64MediaPts = f.pts;
                n = static_cast<int>(f.data.size());
                self->handed++;
            }
        }
        self->lastOut_ = voluntary_switches();
        return n;
    }
    std::mutex mtx_;
    std::condition_variable cv_;
    std::deque<Frame> queue_;
    bool stopped_ = false;
    long lastOut_ = -1;  // the media thread's count as its last call returned
};

// A frame of the script: its kind and time stamp, how late it comes.
struct Late {
    int every;  // each so many pictures comes late (0: only picture 5)
    int ms;
};

class RtspDeliveryTest : public RtspServerTest, public ::testing::WithParamInterface<Late> {
protected:
    void TearDown() override {
        script_.stop();
        RtspServerTest::TearDown();
    }
    ScriptSource script_;
};

// Pictures every 40 ms and sound every 21.3 ms turn up in real time, a
// picture now and then late (the encoder held up; the pictures behind it
// come with it). Each frame goes out on the wake-up its arrival gives the
// media thread: the viewer has it before the next frame turns up, and the
// thread never sleeps between taking a frame and asking for the next.
TEST_P(RtspDeliveryTest, EveryFrameGoesOutOnItsArrival) {
    ASSERT_EQ(qz_rtsp_create(5554, &svr_), 0);
    auto cb = script_.callbacks();
    ASSERT_EQ(qz_rtsp_set_cb(svr_, &cb, &script_), 0);
    ASSERT_EQ(qz_rtsp_start(svr_), 0);
    int udp[2];
    for (int t = 0; t < 2; ++t) {
        udp[t] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "192.168.218.5", &sa.sin_addr);
        sa.sin_port = htons(static_cast<uint16_t>(30000 + 2 * t));
        ASSERT_EQ(bind(udp[t], reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    }
    int fd = connect_from("192.168.218.5");
    ASSERT_GE(fd, 0);
    Reader r{fd};
    setup_both_and_play(fd, r, "RTP/AVP;unicast;client_port=30000-30001", "RTP/AVP;unicast;client_port=30002-30003");
    if (HasFatalFailure()) return;

    // Two seconds of stream: when each frame turns up, in order per kind.
    struct Due {
        QZ_U64 at;  // microseconds from the start
        bool audio;
        QZ_U64 pts;
    };
    std::vector<Due> script;
    QZ_U64 lastPicture = 0;
    for (int i = 0; i < 50; ++i) {
        const bool late = GetParam().every > 0 ? i % GetParam().every == GetParam().every - 1 : i == 5;
        const QZ_U64 pts = 1000000 + static_cast<QZ_U64>(i) * 40000;
        lastPicture = std::max<QZ_U64>(pts - 1000000 + (late ? GetParam().ms * 1000 : 0), lastPicture);
        script.push_back({lastPicture, false, pts});
    }
    for (int i = 0; i < 94; ++i) {
        const QZ_U64 pts = 1000000 + static_cast<QZ_U64>(i) * 1024 * 1000000 / 48000;
        script.push_back({pts - 1000000, true, pts});
    }
    std::stable_sort(script.begin(), script.end(), [](const Due& a, const Due& b) { return a.at < b.at; });

    // The viewer: the time stamps of the frames it has whole.
    std::mutex mtx;
    std::condition_variable cv;
    std::set<std::pair<bool, QZ_U32>> got;
    std::atomic<bool> done{false};
    std::thread viewer([&] {
        pollfd p[2] = {{udp[0], POLLIN, 0}, {udp[1], POLLIN, 0}};
        while (!done) {
            if (poll(p, 2, 50) <= 0) continue;
            for (int t = 0; t < 2; ++t) {
                QZ_U8 b[2048];
                ssize_t n = recv(udp[t], b, sizeof(b), MSG_DONTWAIT);
                if (n < 12 || (b[1] & 0x80) == 0) continue;
                const QZ_U32 ts = (static_cast<QZ_U32>(b[4]) << 24) | (b[5] << 16) | (b[6] << 8) | b[7];
                std::lock_guard<std::mutex> g(mtx);
                got.insert({t == 1, ts});
                cv.notify_all();
            }
        }
    });
    // Ends the viewer however the case ends, then closes its sockets.
    std::shared_ptr<void> joinViewer(nullptr, [&](void*) {
        done = true;
        viewer.join();
        close(udp[0]);
        close(udp[1]);
    });
    auto frame_of = [](const Due& d, bool key) {
        std::vector<QZ_U8> f;
        if (d.audio) {
            const QZ_U32 len = 7 + 64;
            f = {0xFF, 0xF1, 0x4C, static_cast<QZ_U8>(0x80 | (len >> 11)), static_cast<QZ_U8>(len >> 3),
                 static_cast<QZ_U8>(((len & 7) << 5) | 0x1F), 0xFC};
            f.resize(len, 0x21);
        } else {
            f = {0, 0, 0, 1, static_cast<QZ_U8>(key ? 0x65 : 0x41)};
            f.resize(600, 0x5A);
        }
        return ScriptSource::Frame{f, d.audio ? 97u : 96u, d.pts};
    };
    auto ts_of = [](const Due& d) {
        return static_cast<QZ_U32>(d.audio ? d.pts * 48000 / 1000000 : d.pts * 9 / 100);
    };
    const QZ_U64 origin = qz::test::mono_us();
    bool first = true;
    for (const Due& d : script) {
        const QZ_U64 now = qz::test::mono_us();
        if (origin + d.at > now) std::this_thread::sleep_for(std::chrono::microseconds(origin + d.at - now));
        // Sound before the first picture is not sent: the viewer starts on
        // a key frame.
        if (first && d.audio) continue;
        script_.deliver(frame_of(d, first));
        first = false;
        std::unique_lock<std::mutex> g(mtx);
        const bool sent = cv.wait_for(g, std::chrono::milliseconds(kWaitMs),
                                      [&] { return got.count({d.audio, ts_of(d)}) > 0; });
        ASSERT_TRUE(sent) << (d.audio ? "sound" : "picture") << " of " << d.pts
                          << " us held until another frame turns up";
    }
    EXPECT_EQ(script_.sleptBetween.load(), 0) << "the media thread slept between taking a frame and asking again, of "
                                              << script_.handed.load() << " frames";
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Hiccups, RtspDeliveryTest,
                         ::testing::Values(Late{0, 5}, Late{0, 30}, Late{0, 80}, Late{0, 150}, Late{10, 60}),
                         [](const auto& info) {
                             return (info.param.every > 0 ? "Every" + std::to_string(info.param.every) + "th_"
                                                          : std::string("Once_")) +
                                    std::to_string(info.param.ms) + "ms";
                         });

// A viewer behind in its reading asks TEARDOWN while frames wait for room on
// its connection: when it reads again it gets them, then the reply, then an
// orderly close.
TEST_F(RtspServerTest, TeardownReplyBehindAFrameInFlightArrives) {
    ClipSpec spec;
    spec.width = 640;
    spec.height = 360;
    spec.bitrate = "8M";
    start(spec);
    int fd = connect_from("192.168.218.5", 4096);
    ASSERT_GE(fd, 0);
    Reader r{fd};
    send_text(fd, req("SETUP", kUrl + "/track0", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    // A small send buffer at the server's end: it fills within a frame.
    const int srv = server_end(fd);
    ASSERT_GE(srv, 0);
    const int sndbuf = 16384;
    ASSERT_EQ(setsockopt(srv, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
    send_text(fd, req("PLAY", kUrl, 2));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    // Not reading: the server's writer stops in the middle of a frame
    // (nothing more joins its queue, frames due or not).
    int queued = -1, same = 0;
    for (QZ_U64 end = qz_gettimeofsystem() + kWaitMs; same < 3 && qz_gettimeofsystem() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int n = 0;
        ASSERT_EQ(ioctl(srv, SIOCOUTQ, &n), 0);
        same = n > 0 && n == queued ? same + 1 : 0;
        queued = n;
    }
    ASSERT_EQ(same, 3) << "the connection never filled";
    send_text(fd, req("TEARDOWN", kUrl, 3));
    // The server takes the request while the frame is stuck; the reply must
    // not depend on how soon it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string t = r.reply();
    EXPECT_EQ(t.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << t;
    EXPECT_TRUE(r.closed(kWaitMs));
    EXPECT_EQ(r.lastErr, 0) << "connection reset instead of closed";
    close(fd);
}

TEST_F(RtspServerTest, AdmissionByAddressAndAllowList) {
    start(ClipSpec{});
#if defined(QZ_BUILD_TX)
    const char* outside = "192.168.218.50";
    const char* inside = "192.168.218.9";
#else
    const char* outside = "127.0.0.2";
    const char* inside = "192.168.218.77";
#endif
    int in = connect_from(inside);
    ASSERT_GE(in, 0);
    Reader ri{in};
    send_text(in, req("OPTIONS", kUrl, 1));
    EXPECT_EQ(ri.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    int out = connect_from(outside);
    ASSERT_GE(out, 0);
    Reader ro{out};
    // The server may have reset the connection already.
    std::string o = req("OPTIONS", kUrl, 1);
    (void)send(out, o.data(), o.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ro.reply(), "");
    EXPECT_TRUE(ro.eof);
    close(out);
#if defined(QZ_BUILD_TX)
    ASSERT_EQ(qz_rtsp_add_rtspsession(svr_, 42, outside, 32), 0);
    out = connect_from(outside);
    Reader ra{out};
    send_text(out, req("OPTIONS", kUrl, 2));
    EXPECT_EQ(ra.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(qz_rtsp_del_rtspsession(svr_, 42, outside, 32), 0);
    EXPECT_TRUE(ra.closed(kWaitMs));
    // Closed with its entry; a session left to its 60 s time-out would not
    // be.
    EXPECT_LT(qz_gettimeofsystem() - t0, 10000u);
    close(out);
#endif
    // A second connection from one address replaces the first.
    int again = connect_from(inside);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(ri.closed(kWaitMs));
    Reader rg{again};
    send_text(again, req("OPTIONS", kUrl, 3));
    EXPECT_EQ(rg.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    close(again);
    close(in);
    // A player outside the rules is refused.
    EXPECT_NE(run_argv({"timeout", kPlayerLimit, "ffprobe", "-v", "error", "-rw_timeout", "3000000", "-show_entries", "frame=key_frame", "-of",
                        "csv=p=0", "-read_intervals", "%+1", std::string("rtsp://") + outside + ":5554/main"},
                       (dir_ / "refused.out").string(), (dir_ / "refused.err").string()),
              0);
}

TEST_F(RtspServerTest, IdleSessionTimesOut) {
    start(ClipSpec{});
    // Long enough that the request below, sent right after the connect,
    // comes in time though a busy machine holds this thread up.
    ASSERT_EQ(qz_rtsp_set_session_timeout(svr_, 1000 * qz::test::time_scale()), 0);
    int fd = connect_from("192.168.218.5");
    Reader r{fd};
    send_text(fd, req("OPTIONS", kUrl, 1));
    EXPECT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_TRUE(r.closed(kWaitMs));
    close(fd);
}

TEST_F(RtspServerTest, StalledReaderDoesNotStopOthersAndStopIsPrompt) {
    ClipSpec spec;
    spec.width = 640;
    spec.height = 360;
    spec.bitrate = "8M";
    start(spec);
    // Stalled viewers at every other link address: they play over the
    // connection and never read.
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        if (i == 3) continue;  // .5 reads
        int fd = connect_from(kAddrs[i], 4096);
        ASSERT_GE(fd, 0);
        Reader r{fd};
        send_text(fd, req("SETUP", kUrl + "/track0", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
        send_text(fd, req("PLAY", kUrl, 2));
        ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
        stalled.push_back(fd);
    }
    int fd = connect_from("192.168.218.5");
    Reader r{fd};
    send_text(fd, req("SETUP", kUrl + "/track0", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    send_text(fd, req("PLAY", kUrl, 2));
    ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u);
    // The reader keeps getting pictures while the others stall, for four
    // seconds. A reader held behind the stalled ones' blocked sends (2 s
    // each) misses a second and more again and again; a loaded machine may
    // hold the whole process up once.
    QZ_U64 end = qz_gettimeofsystem() + 4000, last = qz_gettimeofsystem();
    int packets = 0, gaps = 0;
    while (qz_gettimeofsystem() < end) {
        int chn;
        std::string pkt;
        if (!r.frame(&chn, &pkt, kWaitMs)) break;
        QZ_U64 now = qz_gettimeofsystem();
        gaps += now - last >= 1000u * qz::test::time_scale();
        last = now;
        ++packets;
    }
    EXPECT_GT(packets, 100);
    EXPECT_LE(gaps, 1) << "gaps of a second and more";
    QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(qz_rtsp_stop(svr_), 0);
    // Seven blocked senders would take 2 s each if they were waited for
    // one after another.
    EXPECT_LT(qz_gettimeofsystem() - t0, 10000u);
    EXPECT_EQ(qz_rtsp_stop(svr_), 0);  // already stopped
    EXPECT_EQ(src_.closed.load(), src_.opened.load());
    for (int s : stalled) close(s);
    close(fd);
    // A stopped server starts again on the same port.
    ASSERT_EQ(qz_rtsp_start(svr_), 0);
    EXPECT_EQ(qz_rtsp_start(svr_), 0);
}

// A client that pipelines requests and never reads its replies: the server
// thread never waits on it, an honest player gets its stream meanwhile, and
// a stop is prompt.
TEST_F(RtspServerTest, RequesterThatNeverReadsHoldsNobody) {
    start(ClipSpec{});
    int flood = connect_from("192.168.218.6", 4096);
    ASSERT_GE(flood, 0);
    fcntl(flood, F_SETFL, O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::thread pipeliner([&] {
        std::string o;
        for (int i = 0; i < 64; ++i) o += req("OPTIONS", kUrl, i + 1);
        QZ_U64 end = qz_gettimeofsystem() + 3000;
        while (!stop.load() && qz_gettimeofsystem() < end) {
            ssize_t n = send(flood, o.data(), o.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) break;  // closed by the server
            if (n < 0) usleep(1000);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string out = (dir_ / "probe.out").string(), err = (dir_ / "probe.err").string();
    int rc = run_argv({"timeout", kPlayerLimit, "ffprobe", "-v", "error", "-rw_timeout", "5000000", "-rtsp_transport", "tcp", "-show_entries",
                       "frame=media_type", "-of", "csv=p=0", "-read_intervals", "%+1", kUrl},
                      out, err);
    std::ifstream fo(out);
    std::stringstream so;
    so << fo.rdbuf();
    int video = 0;
    for (std::string line; std::getline(so, line);) video += line.rfind("video", 0) == 0;
    EXPECT_EQ(rc, 0);
    EXPECT_GE(video, 10) << so.str();
    pipeliner.join();
    // Prompt; a stop that waited for the flood's replies would sit out
    // their 2 s send deadline.
    QZ_U64 t0 = qz_gettimeofsystem();
    ASSERT_EQ(qz_rtsp_stop(svr_), 0);
    EXPECT_LT(qz_gettimeofsystem() - t0, 1800u);
    stop = true;
    close(flood);
}

// Sessions are bounded; one more is answered 453 with its CSeq, and a
// DESCRIBE never waits for the stream (it reads no media).
TEST_F(RtspServerTest, SessionLimitAndDescribeWithoutWaiting) {
    start(ClipSpec{});
#if defined(QZ_BUILD_TX)
    // Every place held by an admitted client: none gives way.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(qz_rtsp_add_rtspsession(svr_, 100 + i, kAddrs[i], 32), 0);
#endif
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {  // .2 to .9: admitted by both builds
        int fd = connect_from(kAddrs[i]);
        ASSERT_GE(fd, 0);
        Reader r{fd};
        send_text(fd, req(i == 0 ? "DESCRIBE" : "OPTIONS", kUrl, 1));
        std::string rep = r.reply();
        ASSERT_EQ(rep.rfind("RTSP/1.0 200 OK", 0), 0u) << i << "\n" << rep;
        if (i == 0) {
            EXPECT_NE(rep.find("a=rtpmap:97 mpeg4-generic/48000/2\r\n"), std::string::npos) << rep;
        }
        fds.push_back(fd);
    }
    EXPECT_EQ(src_.opened.load(), 0) << "DESCRIBE read media";
#if defined(QZ_BUILD_TX)
    ASSERT_EQ(qz_rtsp_add_rtspsession(svr_, 7, "192.168.218.50", 32), 0);
#endif
    int extra = connect_from("192.168.218.50");
    ASSERT_GE(extra, 0);
    Reader re{extra};
    send_text(extra, req("OPTIONS", kUrl, 42));
    std::string rep = re.reply();
    EXPECT_EQ(rep.rfind("RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 42\r\n", 0), 0u) << rep;
    EXPECT_TRUE(re.closed(kWaitMs));
    close(extra);
    // A place that comes free is taken again.
    close(fds.back());
    fds.pop_back();
    Reader again{-1};
    for (QZ_U64 end = qz_gettimeofsystem() + kWaitMs; qz_gettimeofsystem() < end;) {
        again = Reader{connect_from("192.168.218.50")};
        send_text(again.fd, req("OPTIONS", kUrl, 43));
        rep = again.reply();
        if (rep.rfind("RTSP/1.0 200 OK", 0) == 0) break;
        close(again.fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(rep.rfind("RTSP/1.0 200 OK", 0), 0u) << rep;
    close(again.fd);
    for (int fd : fds) close(fd);
}

#if defined(QZ_BUILD_TX)
// A host holding the eight places from the link addresses (no allow-list
// entry needed) keeps no admitted phone out: the oldest of its sessions gives
// way, the phone plays, and the host cannot take the place back.
TEST_F(RtspServerTest, LinkAddressSessionsGiveWayToAnAdmittedPhone) {
    start(ClipSpec{});
    std::vector<Reader> held;
    for (int i = 0; i < 8; ++i) {
        Reader r{connect_from(kAddrs[i])};
        ASSERT_GE(r.fd, 0);
        send_text(r.fd, req("OPTIONS", kUrl, 1));
        ASSERT_EQ(r.reply().rfind("RTSP/1.0 200 OK", 0), 0u) << kAddrs[i];
        held.push_back(r);
    }
    ASSERT_EQ(qz_rtsp_add_rtspsession(svr_, 7, "192.168.218.50", 32), 0);
    Reader phone{connect_from("192.168.218.50")};
    ASSERT_GE(phone.fd, 0);
    send_text(phone.fd, req("SETUP", kUrl + "/track0", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    std::string rep = phone.reply();
    ASSERT_EQ(rep.rfind("RTSP/1.0 200 OK", 0), 0u) << rep;
    send_text(phone.fd, req("PLAY", kUrl, 2));
    rep = phone.reply();
    ASSERT_EQ(rep.rfind("RTSP/1.0 200 OK", 0), 0u) << rep;
    int chn = -1;
    std::string pkt;
    EXPECT_TRUE(phone.frame(&chn, &pkt));
    EXPECT_EQ(chn, 0);

    // The oldest gave way; the other seven are served as before.
    EXPECT_TRUE(held[0].closed(kWaitMs));
    for (size_t i = 1; i < held.size(); ++i) {
        send_text(held[i].fd, req("OPTIONS", kUrl, 2));
        EXPECT_EQ(held[i].reply().rfind("RTSP/1.0 200 OK", 0), 0u) << kAddrs[i];
    }
    // A link address coming back finds the cap full: the phone stays.
    Reader back{connect_from(kAddrs[0])};
    ASSERT_GE(back.fd, 0);
    send_text(back.fd, req("OPTIONS", kUrl, 3));
    rep = back.reply();
    EXPECT_EQ(rep.rfind("RTSP/1.0 453 Not Enough Bandwidth", 0), 0u) << rep;
    EXPECT_TRUE(phone.frame(&chn, &pkt));
    close(back.fd);
    close(phone.fd);
    for (Reader& r : held) close(r.fd);
}
#endif

// ffprobe decodes the stream; the first decoded picture is a key frame
// and nothing fails to decode. It reads a count of packets, not a stretch
// of stream time: until the first sender reports join the two streams'
// clocks, one stream's times may lie past a stretch the other has barely
// begun (seen on a busy machine: one audio frame beside 25 pictures).
struct PlayerCase {
    bool h265;
    const char* transport;
};

class RtspPlayerTest : public RtspServerTest, public ::testing::WithParamInterface<PlayerCase> {};

TEST_P(RtspPlayerTest, FfprobeDecodesLiveStream) {
    ClipSpec spec;
    spec.h265 = GetParam().h265;
    spec.width = 640;
    spec.height = 360;
    start(spec);
    std::string out = (dir_ / "probe.out").string(), err = (dir_ / "probe.err").string();
    int rc = run_argv({"timeout", kPlayerLimit, "ffprobe", "-v", "error", "-rtsp_transport", GetParam().transport, "-show_entries",
                       "frame=media_type,key_frame", "-of", "csv=p=0", "-read_intervals", "%+#150", kUrl},
                      out, err);
    std::ifstream fo(out), fe(err);
    std::stringstream so, se;
    so << fo.rdbuf();
    se << fe.rdbuf();
    EXPECT_EQ(rc, 0) << se.str();
    EXPECT_EQ(se.str(), "") << "decode errors";
    int video = 0, audio = 0;
    bool firstKey = false;
    std::string line;
    while (std::getline(so, line)) {
        if (line.rfind("video", 0) == 0) {
            if (video == 0) firstKey = line.find(",1") != std::string::npos;
            ++video;
        } else if (line.rfind("audio", 0) == 0) {
            ++audio;
        }
    }
    EXPECT_GE(video, 25) << so.str();
    EXPECT_GE(audio, 40);
    EXPECT_TRUE(firstKey) << so.str();
}

INSTANTIATE_TEST_SUITE_P(Players, RtspPlayerTest,
                         ::testing::Values(PlayerCase{false, "udp"}, PlayerCase{false, "tcp"}, PlayerCase{true, "udp"},
                                           PlayerCase{true, "tcp"}),
                         [](const auto& info) {
                             return std::string(info.param.h265 ? "H265" : "H264") + "_" + info.param.transport;
                         });

}  // namespace

// GStreamer's RTSP client depayloads and decodes both tracks until each
// sink has had its count of buffers; an error ends it non-zero.
class RtspGstTest : public RtspServerTest, public ::testing::WithParamInterface<PlayerCase> {};

TEST_P(RtspGstTest, RtspsrcDecodesBothTracks) {
    if (run_argv({"gst-inspect-1.0", "--exists", "rtspsrc"}) != 0) GTEST_SKIP() << "GStreamer rtspsrc not installed";
    ClipSpec spec;
    spec.h265 = GetParam().h265;
    spec.width = 640;
    spec.height = 360;
    start(spec);
    std::string codec = spec.h265 ? "h265" : "h264";
    const bool tcp = std::string(GetParam().transport) == "tcp";
    // Over UDP the client's own 5 s wait for a first packet is turned off
    // (it would give up and ask for TCP, which the case does not allow): on
    // a busy machine the first packet may come later, and the player's
    // limit bounds the wait. Its TEARDOWN at the end may take its time too:
    // the client's own 100 ms for it would cut the request off on a busy
    // machine and end the player in an error after a good run.
    const std::string teardownNs = std::to_string(static_cast<long long>(kWaitMs) * 1000000);
    std::string line = "rtspsrc name=s location=" + kUrl + " teardown-timeout=" + teardownNs +
                       " protocols=" + (tcp ? "tcp" : "udp timeout=0") + " s. ! queue ! rtp" + codec + "depay ! " +
                       codec + "parse ! avdec_" + codec +
                       " ! fakesink num-buffers=40 s. ! queue ! rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink num-buffers=60";
    std::vector<std::string> args = {"timeout", kPlayerLimit, "gst-launch-1.0", "-q"};
    std::istringstream in(line);
    std::string w;
    while (in >> w) args.push_back(w);
    std::string err = (dir_ / "gst.err").string();
    int rc = run_argv(args, (dir_ / "gst.out").string(), err);
    std::ifstream fe(err);
    std::stringstream se;
    se << fe.rdbuf();
    EXPECT_EQ(rc, 0) << se.str();
}

INSTANTIATE_TEST_SUITE_P(Gst, RtspGstTest, ::testing::Values(PlayerCase{false, "tcp"}, PlayerCase{true, "udp"}),
                         [](const auto& info) {
                             return std::string(info.param.h265 ? "H265" : "H264") + "_" + info.param.transport;
                         });
