// Transmitter to receiver over loopback: the transmitter build's encoder
// output, channel and sender in this process, fed by the media-platform
// stand-in's real H.264 and AAC encoders; the receiver build's service, store and
// reassembly in a child process. Every frame from the first key frame on
// must arrive whole, in order and byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/avcodec_trans_udp.h"
#include "core/platform/common/qz_interface_codec.h"
#include "core/platform/hi3521a/media_fixture.h"
#include "mpp/mpp_ctl.h"
#include "support/temp_root.h"
#include "util/bufchan/qz_bufchan.h"
#include "../core/mediatrans/udp/udp_test_util.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child runs
// with this process's environment.
extern char** environ;

namespace {

// Used for both ends of the comparison. The receiver's file holds no key flag, so key means
// something only for frames recorded at the sender.
struct Sent {
    bool key;
    QZ_U64 pts;
    std::vector<QZ_U8> bytes;
};

// Encoder callbacks fill the lists while the test thread polls count(), hence the mutex. The test
// reads the lists without it only after the codec has been stopped and shut down.
struct Recorder {
    qz_avcode_trans_udp_t* ctx;
    std::mutex mu;
    std::vector<Sent> sent;   // video
    std::vector<Sent> audio;

    // Copies what the encoder hands over, then stores it as the media engine does.
    static QZ_S32 callback(QZ_U32 ch, EM_STREAM_TYPE_T type, qz_frame_info_t* f, void* user) {
        auto* r = static_cast<Recorder*>(user);
        Sent s{f->u8FrameType == 1, f->u64Pts, {}};
        // A frame may come in several packs. They are joined in order, since the receiver hands
        // over one continuous buffer per frame.
        for (QZ_U16 i = 0; i < f->u16PackCnt; i++)
            s.bytes.insert(s.bytes.end(), f->stPackInfo[i].pu8Addr, f->stPackInfo[i].pu8Addr + f->stPackInfo[i].u32Len);
        {
            // The lock covers just the push and is released before the channel write, so a slow
            // write does not hold up count().
            std::lock_guard<std::mutex> lk(r->mu);
            (type == EM_STREAM_AUDIO ? r->audio : r->sent).push_back(std::move(s));
        }
        return qz_write_media_data(ch, type, f, r->ctx);
    }
    // Counts video alone; audio frames do not help to reach the number the test waits for.
    size_t count() {
        std::lock_guard<std::mutex> lk(mu);
        return sent.size();
    }
};

// The receiving unit as a child process; closing its stdin stops it.
struct Peer {
    pid_t pid = -1;
    int in = -1;
    // Returns true only once the child has printed "ready", which it does after its service and
    // reassembly thread have started. Frames sent earlier could be missed.
    bool start(QZ_U16 port, const std::string& out) {
        int inPipe[2], outPipe[2];
        if (pipe(inPipe) || pipe(outPipe)) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        // The child must not keep the write end of its own stdin: with it open, the child would
        // never see end of file and finish() would wait for ever.
        posix_spawn_file_actions_addclose(&fa, inPipe[1]);
        posix_spawn_file_actions_addclose(&fa, outPipe[0]);
        std::string p = std::to_string(port);
        char* argv[] = {const_cast<char*>(QZ_RX_PEER), p.data(), const_cast<char*>("127.0.0.1"),
                        const_cast<char*>(out.c_str()), nullptr};
        int rc = posix_spawn(&pid, QZ_RX_PEER, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(inPipe[0]);
        // With the parent's copy of the write end closed, a child that dies before "ready" makes
        // the read below return 0 instead of blocking.
        close(outPipe[1]);
        in = inPipe[1];
        char buf[16] = {};
        ssize_t n = rc == 0 ? read(outPipe[0], buf, sizeof(buf) - 1) : -1;
        close(outPipe[0]);
        return n > 0 && strncmp(buf, "ready", 5) == 0;
    }
    // Closing stdin ends the child's read loop, and it then shuts down in order. The result is the
    // raw wait status, 0 for a normal exit with code 0. A second call finds no pid and returns -1.
    int finish() {
        if (in >= 0) close(in);
        in = -1;
        int st = -1;
        if (pid > 0) waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
    // Reached with a live child when an assertion leaves the test early. The kill comes first so
    // that waitpid cannot hang on a child that is stuck.
    ~Peer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            finish();
        }
    }
};

// Opening at the end makes the position equal to the size. A file that cannot be opened gives -1,
// which the caller's test for now > 0 does not take as finished output.
long file_size(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return f ? static_cast<long>(f.tellg()) : -1;
}

// Reads the records in the order the peer writes them: kind, length, time stamp, bytes. The
// numbers are in native byte order, which works because both processes run on one machine.
std::vector<Sent> read_delivered(const std::string& path, char want) {
    std::vector<Sent> v;
    std::ifstream f(path, std::ios::binary);
    char kind;
    while (f.get(kind)) {
        QZ_U32 n;
        Sent s{false, 0, {}};
        f.read(reinterpret_cast<char*>(&n), sizeof(n));
        f.read(reinterpret_cast<char*>(&s.pts), sizeof(s.pts));
        s.bytes.resize(n);
        f.read(reinterpret_cast<char*>(s.bytes.data()), n);
        // A record cut short at the end of the file is dropped, and the frame count then shows the
        // loss.
        if (!f) break;
        // Records of the other kind are still read in full, as that is what moves the file
        // position to the next record.
        if (kind == want) v.push_back(std::move(s));
    }
    return v;
}

class UdpMediaE2E : public qz::test::RootTest {};

TEST_F(UdpMediaE2E, EveryFrameFromTheFirstKeyFrameArrivesWholeAndInOrder) {
    qz_mpp_hdmi_input_t in{640, 480, 30, 0, 1};
    ASSERT_EQ(qz_mpp_hdmi_input_write(&in), 0);
    const std::string out = root.at("/rx_frames.bin");
    QZ_U16 rxPort = qz::test::free_udp_port();
    Peer peer;
    ASSERT_TRUE(peer.start(rxPort, out));

    const char* names[2] = {"video_hd_data.cache", "video_sd_data.cache"};
    // Both channels have to exist before they are opened for writing below.
    ASSERT_EQ(qz_bufchan_mkfifo(names[0], 0x400000), 0);
    ASSERT_EQ(qz_bufchan_mkfifo(names[1], 0x200000), 0);
    qz_avcode_trans_udp_t ctx;
    ctx.nBufChanCnt = 2;
    for (int i = 0; i < 2; i++) {
        strcpy(ctx.szBufChanName[i], names[i]);
        ctx.w_handle[i] = qz_bufchan_open(names[i], QZ_BUFCHAN_WRITE);
    }
    udp_transmit_ctx_t t;
    ASSERT_EQ(qz_avcode_trans_udp_table(&t), 0);
    // The sender's own local port; the receiver's goes into the user entry below.
    t.port = qz::test::free_udp_port();
    QZ_HANDLE h = nullptr;
    ASSERT_EQ(qz_udp_mediatrans_init(&h, &t, &ctx), 0);
    ASSERT_EQ(qz_udp_mediatrans_start(h), 0);
    udp_user_info_t u{};
    strcpy(u.dst_ip, "127.0.0.1");
    u.port = rxPort;
    u.u8Chnl = 1;
    ASSERT_EQ(qz_udp_mediatrans_io_ctrl(h, ADD_MEDIATRANS_USER, reinterpret_cast<QZ_U8*>(&u), sizeof(u)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the sender's reader is in place

    qz_codec_info_t info = qz::test::make_encode_info(EM_VID_H264, QZ_RATECTRL_CBR, 10, 30, 4000);
    // The encoder is given the address of rec, so rec has to live until the codec is shut down.
    Recorder rec{&ctx, {}, {}};
    ASSERT_EQ(qz_interface_codec_init(0, &info), 0);
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_VIDEO_1, Recorder::callback, &rec), 0);
    ASSERT_EQ(qz_interface_codec_start(0, EM_STREAM_AUDIO, Recorder::callback, &rec), 0);
    // Waits at most 10 seconds, 1000 steps of 10 ms. If the encoder is too slow, the size check
    // further down fails.
    for (int i = 0; i < 1000 && rec.count() < 45; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    qz_interface_codec_stop(0, EM_STREAM_AUDIO);
    qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
    qz_interface_codec_deinit(0);
    // The last frames cross: wait until the receiver's output stops growing.
    for (long last = -1, i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long now = file_size(out);
        // Two equal sizes 100 ms apart count as finished. An empty file does not, so a slow first
        // frame is not mistaken for the end.
        if (now == last && now > 0) break;
        last = now;
    }
    // The peer goes first, while the sender still runs; status 0 shows that its whole shutdown
    // path completed.
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_EQ(qz_udp_mediatrans_uninit(h), 0);
    for (int i = 0; i < 2; i++) {
        qz_bufchan_close(ctx.w_handle[i]);
        qz_bufchan_unlink(names[i]);
    }

    std::vector<Sent> sent = rec.sent;
    ASSERT_GE(sent.size(), 45u);
    std::vector<Sent> got = read_delivered(out, 'v');
    ASSERT_FALSE(got.empty());
    // The receiver starts at a key frame: the first one that reached the
    // sender's reader, which normally is the stream's first.
    size_t first = 0;
    while (first < sent.size() && sent[first].pts != got[0].pts) first++;
    // The two lists are lined up by time stamp. If no sent frame has the stamp of the first
    // delivered one, first has run to the end and this fails before it is used as an index.
    ASSERT_LT(first, sent.size());
    EXPECT_TRUE(sent[first].key);
    EXPECT_LE(first, 10u) << "the receiver missed the first GOP";
    // Equal counts cover the tail as well: with 47 frames sent and first at 2, exactly 45 must
    // have arrived.
    ASSERT_EQ(got.size(), sent.size() - first);
    size_t bytes = 0;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].pts, sent[first + i].pts) << i;
        ASSERT_TRUE(got[i].bytes == sent[first + i].bytes) << "frame " << i << " differs";
        bytes += got[i].bytes.size();
    }
    // Guards against a pass on nearly empty frames, where matching bytes would prove little.
    EXPECT_GT(bytes, 100000u);

    // Audio rides in the same channel and is passed on from its first frame.
    std::vector<Sent> sentAudio = rec.audio;
    std::vector<Sent> gotAudio = read_delivered(out, 'a');
    ASSERT_FALSE(sentAudio.empty());
    // No offset here, unlike video: a sound frame lost before the first key frame would fail the
    // test.
    ASSERT_EQ(gotAudio.size(), sentAudio.size());
    for (size_t i = 0; i < gotAudio.size(); i++) ASSERT_TRUE(gotAudio[i].bytes == sentAudio[i].bytes) << "audio " << i;
}

}  // namespace
