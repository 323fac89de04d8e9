// Transmitter side: encoder frames into the channels, and the send threads'
// read callbacks taking them out again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/avcodec_trans_udp.h"
#include "util/bufchan/qz_bufchan.h"

namespace {

// The pack entries in rec point into the buffers of packs, so an Encoded must outlive each write
// of its rec. Moving one keeps those pointers good because the heap buffers stay put; a copy's rec
// would still point into the source's packs.
struct Encoded {
    qz_frame_info_t rec;
    std::vector<std::vector<QZ_U8>> packs;
    std::vector<QZ_U8> bytes;  // packs joined
};

// The caller keeps packLens within the size of stPackInfo; the length is not checked here.
Encoded make_frame(QZ_U32 enc, QZ_U8 type, std::vector<size_t> packLens, QZ_U8 seed) {
    Encoded e;
    memset(&e.rec, 0, sizeof(e.rec));
    e.rec.u8Tag[0] = e.rec.u8Tag[1] = 'G';
    e.rec.u8FrameType = type;
    e.rec.u64Pts = 1000000ull + seed;
    e.rec.u32EncType = enc;
    e.rec.u32Fps = 60;
    e.rec.u32Gop = 60;
    e.rec.u32GopSeq = 3;
    // A type 1 frame opens its GOP at sequence 0, the value the key frame test expects back; other
    // types get 7.
    e.rec.u32FrameSeqOfGop = type == 1 ? 0 : 7;
    for (size_t i = 0; i < packLens.size(); i++) {
        std::vector<QZ_U8> p(packLens[i]);
        // Each pack starts 3 higher than the one before, so packs joined in the wrong order fail
        // the comparison: with seed 9 they start at 9, 12, 15 and 18. Values wrap at 256.
        for (size_t j = 0; j < p.size(); j++) p[j] = static_cast<QZ_U8>(seed + i * 3 + j);
        e.bytes.insert(e.bytes.end(), p.begin(), p.end());
        e.packs.push_back(std::move(p));
    }
    for (size_t i = 0; i < e.packs.size(); i++) {
        qz_pack_info_t pk{e.packs[i].data(), static_cast<QZ_U32>(e.packs[i].size())};
        memcpy(&e.rec.stPackInfo[i], &pk, sizeof(pk));
    }
    e.rec.u16PackCnt = static_cast<QZ_U16>(e.packs.size());
    e.rec.u32FrameLen = static_cast<QZ_U32>(e.bytes.size());
    return e;
}

int g_status_calls = 0;
QZ_U32 g_status_value = 0;
// Counts every report but keeps the value only of a 4-byte one.
int on_status(void* data, QZ_U32 len) {
    g_status_calls++;
    if (len == 4) memcpy(&g_status_value, data, 4);
    return 0;
}

// Runs the write and read callbacks directly on two real channels, with one writer handle and one
// reader per channel and no send threads.
class UdpTxCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing channel names.
        std::string base = "udp_tx_test_" + std::to_string(getpid()) + "_";
        names[0] = base + "hd";
        names[1] = base + "sd";
        ASSERT_EQ(qz_bufchan_mkfifo(names[0].c_str(), 0x400000), 0);
        ASSERT_EQ(qz_bufchan_mkfifo(names[1].c_str(), 0x200000), 0);
        ctx.nBufChanCnt = 2;
        for (int i = 0; i < 2; i++) {
            strncpy(ctx.szBufChanName[i], names[i].c_str(), QZ_AVCODE_BUFCHAN_NAME_LEN - 1);
            ctx.w_handle[i] = qz_bufchan_open(names[i].c_str(), QZ_BUFCHAN_WRITE);
        }
        ctx.pfnCallback_codestatus = on_status;
        // The counter is global and outlives the fixture, so each test starts it from zero.
        g_status_calls = 0;
        for (int i = 0; i < 2; i++) {
            users[i].u8Chnl = static_cast<QZ_U8>(i + 1);
            // Both readers are open before a test writes its first frame. The index passed here
            // counts from 0, while u8Chnl counts from 1.
            ASSERT_EQ(qz_udp_read_before(&users[i], nullptr, nullptr, 0, static_cast<QZ_U32>(i), &ctx), 0);
        }
        buf.resize(QZ_UDP_SEND_FRAME_MAX);
    }
    void TearDown() override {
        // Readers go first, then the writer handles, then the names. EXPECT rather than ASSERT
        // lets the remaining cleanup run after a failure.
        for (auto& u : users) EXPECT_EQ(qz_udp_read_after(&u, nullptr, nullptr, 0, &ctx), 0);
        for (int i = 0; i < 2; i++) {
            qz_bufchan_close(ctx.w_handle[i]);
            EXPECT_EQ(qz_bufchan_unlink(names[i].c_str()), 0);
        }
    }
    // cap changes only the limit the callback is told; buf keeps its full size, so cap must not
    // exceed QZ_UDP_SEND_FRAME_MAX.
    QZ_S32 read(int user, media_head_t* h, QZ_U32 cap = QZ_UDP_SEND_FRAME_MAX) {
        return qz_udp_read(&users[user], h, buf.data(), cap, &ctx);
    }
    std::string names[2];
    qz_avcode_trans_udp_t ctx;
    udp_user_info_t users[2]{};
    std::vector<QZ_U8> buf;
};

TEST_F(UdpTxCallbacks, KeyFrameOfFourPacksComesBackWhole) {
    Encoded e = make_frame(0, 1, {30, 20, 5000, 70000}, 9);
    qz_write_media_data(0, EM_STREAM_VIDEO_1, &e.rec, &ctx);
    EXPECT_EQ(g_status_calls, 1);
    EXPECT_EQ(g_status_value, 1u);
    media_head_t h{};
    // The four packs come back as one frame of 30 + 20 + 5000 + 70000 = 75050 bytes.
    ASSERT_EQ(read(0, &h), static_cast<QZ_S32>(e.bytes.size()));
    EXPECT_EQ(0, memcmp(buf.data(), e.bytes.data(), e.bytes.size()));
    EXPECT_EQ(h.encodetype, MEDIA_STREAM_H264);
    EXPECT_EQ(h.resolution, 1u);
    EXPECT_EQ(h.framelen, e.bytes.size());
    EXPECT_EQ(h.fps, 60u);
    EXPECT_EQ(h.pts, e.rec.u64Pts);
    EXPECT_EQ(h.u32Gop, 60u);
    EXPECT_EQ(h.u32FrameOfGop, 0u);
    EXPECT_EQ(h.u32GopSeq, 3u);
    EXPECT_EQ(read(1, &h), 0) << "the main stream is not in the sub stream's channel";
}

TEST_F(UdpTxCallbacks, AudioGoesIntoEveryChannel) {
    Encoded a = make_frame(1, 2, {400}, 1);
    Encoded sub = make_frame(2, 0, {1000}, 2);
    qz_write_media_data(0, EM_STREAM_AUDIO, &a.rec, &ctx);
    qz_write_media_data(1, EM_STREAM_VIDEO_2, &sub.rec, &ctx);
    // The single report comes from the sub stream's frame.
    EXPECT_EQ(g_status_calls, 1) << "no status report for audio";
    media_head_t h{};
    ASSERT_EQ(read(0, &h), 400);
    EXPECT_EQ(h.encodetype, MEDIA_STREAM_AAC);
    // The same reader gets 1 for the key frame and 2 here, so this field does not follow the
    // channel; both values equal the frame type given to make_frame.
    EXPECT_EQ(h.resolution, 2u);
    // The second channel holds its own copy of the audio, ahead of the video written after it.
    ASSERT_EQ(read(1, &h), 400);
    ASSERT_EQ(read(1, &h), 1000);
    EXPECT_EQ(h.encodetype, MEDIA_STREAM_H265);
}

TEST_F(UdpTxCallbacks, NothingForAReadTime) {
    media_head_t h{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read(0, &h), 0);
    // Only a lower bound is checked, so a slow machine cannot fail this, while a read that returns
    // at once does.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
}

TEST_F(UdpTxCallbacks, UnknownEncodingAndOversizeFramesAreSkipped) {
    Encoded bad = make_frame(3, 0, {100}, 1);
    Encoded ok = make_frame(0, 0, {200}, 2);
    qz_write_media_data(0, EM_STREAM_VIDEO_1, &bad.rec, &ctx);
    qz_write_media_data(0, EM_STREAM_VIDEO_1, &ok.rec, &ctx);
    media_head_t h{};
    // The frame with encoding 3 yields 0 but is used up, so the next read reaches the good one.
    EXPECT_EQ(read(0, &h), 0);
    EXPECT_EQ(read(0, &h), 200);
    // Larger than the reader's buffer: skipped once, not met again.
    Encoded big = make_frame(0, 0, {5000}, 3);
    qz_write_media_data(0, EM_STREAM_VIDEO_1, &big.rec, &ctx);
    EXPECT_EQ(read(0, &h, 4000), 0);
    qz_write_media_data(0, EM_STREAM_VIDEO_1, &ok.rec, &ctx);
    // Had the 5000-byte frame stayed queued, this read would meet it again under the 4000 limit
    // and return 0.
    EXPECT_EQ(read(0, &h, 4000), 200);
}

TEST_F(UdpTxCallbacks, ReaderOpenFailsForAChannelThatDoesNotExist) {
    udp_user_info_t u{};
    // The context has two channels, 0 and 1, so index 2 is the first one past the end.
    EXPECT_EQ(qz_udp_read_before(&u, nullptr, nullptr, 0, 2, &ctx), -1);
    EXPECT_EQ(u.pUser, nullptr);
    EXPECT_EQ(qz_udp_read_before(nullptr, nullptr, nullptr, 0, 0, &ctx), -1);
    // Without a channel the read idles for its wait instead of spinning.
    media_head_t h{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_udp_read(&u, &h, buf.data(), 100, &ctx), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(qz_udp_read_after(nullptr, nullptr, nullptr, 0, &ctx), -1);
}

}  // namespace
