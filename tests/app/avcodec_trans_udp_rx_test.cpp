// Receiver side: the drop policy, and datagrams stored through the write
// callbacks coming out of the reassembly thread as whole frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/avcodec_trans_udp.h"
#include "util/bufchan/qz_bufchan.h"

namespace {

// ---- drop policy -------------------------------------------------------

struct Policy {
    qz_avcode_trans_udp_t ctx;
    std::vector<int> backlogs;  // answered in turn, then 0
    size_t asked = 0;
    int reports = 0;

    static int query(void* p) {
        auto* s = static_cast<Policy*>(p);
        return s->asked < s->backlogs.size() ? s->backlogs[s->asked++] : 0;
    }
    static int report(QZ_U32, void*, QZ_U32) {
        current->reports++;
        return 0;
    }
    static Policy* current;

    explicit Policy(std::vector<int> b) : backlogs(std::move(b)) {
        current = this;
        ctx.stDecOps.pfnQueryBacklog = query;
        ctx.stDecOps.pUser = this;
        ctx.pfnCallback = report;
        qz_udp_lostframe_init(&ctx);
    }
    // Frames numbered from 0, the stream starting at position start of a
    // GOP of gop frames; returns the numbers of the dropped frames.
    std::vector<int> run(int frames, int gop, int start) {
        std::vector<int> dropped;
        for (int i = 0; i < frames; i++) {
            media_head_t h{};
            h.u32Gop = static_cast<QZ_U32>(gop);
            h.u32FrameOfGop = static_cast<QZ_U32>((start + i) % gop);
            ctx.u64QueryTime = 0;  // every frame may ask; the 100 ms spacing is tested apart
            if (qz_udp_lostframe_handle(&ctx, &h) != 0) dropped.push_back(i);
        }
        return dropped;
    }
};
Policy* Policy::current = nullptr;

std::vector<int> range(int from, int to) {  // [from, to]
    std::vector<int> v;
    for (int i = from; i <= to; i++) v.push_back(i);
    return v;
}

std::vector<int> cat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UdpDropPolicy, Table) {
    struct Case {
        std::string name;
        std::vector<int> backlogs;
        int start;
        std::vector<int> dropped;
    };
    const std::vector<Case> cases = {
        {"backlog 3 drops nothing", {3}, 0, {}},
        {"backlog 6: last 4 of the GOP", {6}, 0, range(26, 29)},
        {"backlog 6 asked mid-GOP", {6}, 20, range(6, 9)},
        // A decoder 40 frames behind: the rest of this GOP goes (frames 0-19
        // at positions 10-29) and the next key frame is kept; the decoder
        // has drained meanwhile (it answers 0), so nothing more goes.
        {"backlog 40 mid-GOP", {40}, 10, range(0, 19)},
        // The backlog keeps growing while a tail drop of 2 is pending: once
        // it passes 6 the rest of the GOP goes, not only its last 2 frames.
        {"backlog growing mid-GOP", {0, 0, 0, 0, 0, 4, 5, 6, 7}, 0, range(8, 29)},
        {"backlog 7 mid-GOP", {7}, 20, range(0, 9)},
        // Asked at a key frame: the whole GOP goes (30), then 8 at the tail
        // of the next one.
        {"backlog 40 at a key frame", {40}, 0, cat(range(0, 29), range(30 + 22, 30 + 29))},
        {"failed query drops nothing", {-1, -1, -1}, 0, {}},
        // A failed query must not switch dropping off for good.
        {"failure then backlog 6", {-1, 6}, 0, range(26, 29)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Policy p(c.backlogs);
        EXPECT_EQ(p.run(90, 30, c.start), c.dropped);
        EXPECT_EQ(p.reports, static_cast<int>(c.dropped.size())) << "one report per dropped frame";
    }
}

TEST(UdpDropPolicy, AsksTheDecoderAtMostEvery100ms) {
    Policy p({0, 0, 0, 0});
    media_head_t h{};
    h.u32Gop = 30;
    for (int i = 0; i < 50; i++) qz_udp_lostframe_handle(&p.ctx, &h);
    EXPECT_EQ(p.asked, 0u) << "init counts as a query";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    for (int i = 0; i < 50; i++) qz_udp_lostframe_handle(&p.ctx, &h);
    EXPECT_EQ(p.asked, 1u);
}

// ---- reassembly thread over a real channel --------------------------------

struct Decoder {
    std::mutex mu;
    std::vector<std::pair<char, std::vector<QZ_U8>>> got;  // 'v' or 'a'
    static int video(QZ_U8* d, QZ_U32 n, QZ_U64, void* p) { return static_cast<Decoder*>(p)->take('v', d, n); }
    static int audio(QZ_U8* d, QZ_U32 n, QZ_U64, void* p) { return static_cast<Decoder*>(p)->take('a', d, n); }
    static int backlog(void*) { return 0; }
    int take(char k, QZ_U8* d, QZ_U32 n) {
        std::lock_guard<std::mutex> lk(mu);
        got.emplace_back(k, std::vector<QZ_U8>(d, d + n));
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mu);
        return got.size();
    }
};

std::vector<QZ_U8> nal_frame(QZ_U8 nalHeader, size_t len, QZ_U8 seed) {
    std::vector<QZ_U8> f(len, seed);
    const QZ_U8 sc[5] = {0, 0, 0, 1, nalHeader};
    memcpy(f.data(), sc, std::min(len, sizeof(sc)));
    return f;
}

int keep(const QZ_U8* head, const QZ_U8* chunk, QZ_U32 n, void* user) {
    std::vector<QZ_U8> d(head, head + 9);
    d.insert(d.end(), chunk, chunk + n);
    static_cast<std::vector<std::vector<QZ_U8>>*>(user)->push_back(std::move(d));
    return 0;
}

class UdpReadProc : public ::testing::Test {
protected:
    void SetUp() override {
        name = "udp_rx_test_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(qz_bufchan_mkfifo(name.c_str(), 0x400000), 0);
        strncpy(ctx.szBufChanName[0], name.c_str(), sizeof(ctx.szBufChanName[0]) - 1);
        ctx.nBufChanCnt = 1;
        ctx.r_handle[0] = qz_bufchan_open(name.c_str(), QZ_BUFCHAN_READ_LIVE);
        ctx.stDecOps = {Decoder::video, Decoder::audio, Decoder::backlog, &dec};
        qz_udp_write_before(&user, nullptr, nullptr, 0, &ctx);
        ASSERT_NE(user.pUser, nullptr);
    }
    void TearDown() override {
        qz_udp_read_proc_stop(&ctx);
        qz_udp_write_after(&user, nullptr, nullptr, 0, &ctx);
        qz_bufchan_close(ctx.r_handle[0]);
        EXPECT_EQ(qz_bufchan_unlink(name.c_str()), 0);
    }
    void start() {
        ctx.u8CodecStatus = 1;
        qz_udp_lostframe_init(&ctx);
        ASSERT_EQ(qz_udp_read_proc_start(&ctx), 0);
        ASSERT_EQ(ctx.u8ReadFlag.load(), 1);
        ctx.u8CodecStatus = 2;
    }
    // Stores the datagrams of one frame as the receive thread would.
    void send(media_encodetype_e enc, const std::vector<QZ_U8>& frame, int dropDgram = -1) {
        std::vector<QZ_U8> buf(45 + frame.size());
        media_head_t h{};
        h.encodetype = enc;
        h.framelen = static_cast<QZ_U32>(frame.size());
        h.u32Gop = 30;
        qz_udp_mediahead_pack(&h, buf.data() + 9);
        memcpy(buf.data() + 45, frame.data(), frame.size());
        std::vector<std::vector<QZ_U8>> dgrams;
        qz_udp_media_cut(buf.data() + 9, static_cast<QZ_U32>(36 + frame.size()),
                         enc == MEDIA_STREAM_AAC ? 2 : 1, ++seq, keep, &dgrams);
        for (size_t i = 0; i < dgrams.size(); i++)
            if (static_cast<int>(i) != dropDgram)
                qz_udp_writev_test(&user, dgrams[i].data(), static_cast<QZ_U32>(dgrams[i].size()), &ctx);
    }
    // The bound only matters when a case fails: a busy machine may leave the
    // read thread waiting for seconds.
    void wait_for(size_t n, int ms = 10000) {
        for (int i = 0; i < ms / 5 && dec.count() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string name;
    qz_avcode_trans_udp_t ctx;
    Decoder dec;
    udp_user_info_t user{};
    QZ_U16 seq = 0;
};

TEST_F(UdpReadProc, WholeFramesFromTheFirstKeyFrameOn) {
    start();
    auto p1 = nal_frame(0x41, 3000, 1);
    auto aac = std::vector<QZ_U8>(300, 0xAA);
    auto idr = nal_frame(0x67, 9000, 2);
    auto p2 = nal_frame(0x41, 5000, 3);
    auto p3 = nal_frame(0x41, 4000, 4);
    auto p4 = nal_frame(0x41, 100, 5);
    send(MEDIA_STREAM_H264, p1);   // before any key frame: discarded
    send(MEDIA_STREAM_AAC, aac);   // audio from the first
    send(MEDIA_STREAM_H264, idr);
    send(MEDIA_STREAM_H264, p2);
    send(MEDIA_STREAM_H264, p3, 1);  // a datagram lost: never delivered with a hole
    send(MEDIA_STREAM_H264, p4);
    wait_for(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lk(dec.mu);
    ASSERT_EQ(dec.got.size(), 4u);
    EXPECT_EQ(dec.got[0], std::make_pair('a', aac));
    EXPECT_EQ(dec.got[1], std::make_pair('v', idr));
    EXPECT_EQ(dec.got[2], std::make_pair('v', p2));
    EXPECT_EQ(dec.got[3], std::make_pair('v', p4));
}

TEST_F(UdpReadProc, H265StartsAtItsOwnKeyFrames) {
    start();
    auto trail = nal_frame(0x02, 2000, 1);
    auto vps = nal_frame(0x40, 4000, 2);
    send(MEDIA_STREAM_H265, trail);
    send(MEDIA_STREAM_H265, vps);
    send(MEDIA_STREAM_H265, trail);
    wait_for(2);
    std::lock_guard<std::mutex> lk(dec.mu);
    ASSERT_EQ(dec.got.size(), 2u);
    EXPECT_EQ(dec.got[0].second, vps);
}

TEST_F(UdpReadProc, StoresOnlyWhileTheCodecRunsAndSkipsLeftovers) {
    auto idr = nal_frame(0x65, 2000, 7);
    ctx.u8CodecStatus = 2;
    send(MEDIA_STREAM_H264, idr);  // left in the channel by an earlier run
    ctx.u8CodecStatus = 1;
    send(MEDIA_STREAM_H264, idr);  // codec not started: discarded at once
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(dec.count(), 0u);
    send(MEDIA_STREAM_H264, idr);
    wait_for(1);
    EXPECT_EQ(dec.count(), 1u);
}

// The read thread skips such a record by moving to the newest point, which
// also skips what was stored behind it before it got there; so the key frame
// goes again until one arrives, as a sender's next pictures would.
TEST_F(UdpReadProc, ARecordLargerThanADatagramIsSkipped) {
    start();
    std::vector<QZ_U8> big(2000, 1);
    iovec iov{big.data(), big.size()};
    qz_bufchan_writev(user.pUser, &iov, 1);
    auto idr = nal_frame(0x65, 2000, 7);
    for (int i = 0; i < 100 && dec.count() == 0; i++) {
        send(MEDIA_STREAM_H264, idr);
        wait_for(1, 100);
    }
    std::lock_guard<std::mutex> lk(dec.mu);
    ASSERT_FALSE(dec.got.empty());
    for (const auto& g : dec.got) EXPECT_EQ(g, std::make_pair('v', idr));
}

std::atomic<int> g_lostReports{0};

// Every frame the receiver loses reaches the drop report, not only those the
// drop policy drops: a broken frame, and frames that never came (on the
// link, or overwritten in the channel before they were read).
TEST_F(UdpReadProc, EveryLostFrameIsReported) {
    g_lostReports = 0;
    ctx.pfnCallback = [](QZ_U32, void*, QZ_U32) {
        g_lostReports++;
        return 0;
    };
    start();
    auto idr = nal_frame(0x65, 2000, 7);
    auto p = nal_frame(0x41, 4000, 8);
    send(MEDIA_STREAM_H264, idr);
    send(MEDIA_STREAM_H264, p, 1);  // broken: a datagram lost
    seq += 3;                       // three frames never came
    send(MEDIA_STREAM_H264, p);
    wait_for(2);
    for (int i = 0; i < 400 && g_lostReports.load() < 4; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dec.count(), 2u);
    EXPECT_EQ(g_lostReports.load(), 4);
}

TEST_F(UdpReadProc, StartAndStopAreIdempotent) {
    start();
    EXPECT_EQ(qz_udp_read_proc_start(&ctx), 0);
    EXPECT_EQ(qz_udp_read_proc_stop(&ctx), 0);
    EXPECT_EQ(qz_udp_read_proc_stop(&ctx), 0);
}

}  // namespace
