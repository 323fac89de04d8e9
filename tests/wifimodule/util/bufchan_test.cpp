// The radio module's build of the buffer channels: the shared cases with
// 32-bit frame indexes, then the module's extras (query, walk, in-place
// write, one-buffer calls).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/bufchan/bufchan_cases.h"
#include "util/bufchan/bufchan_core.h"
#include "util/bufchan/bufchan_threads_cases.h"
#include "wifimodule/util/qz_wifi_bufchan.h"

namespace qz::test::bufchan {

struct ModApi {
    static int mkfifo(const char* n, int s) { return BufChan_MkFifo(n, s); }
    static int unlink(const char* n) { return BufChan_UnLink(n); }
    static void* open(const char* n, int m) { return BufChan_Open(n, m); }
    static int close(void* h) { return BufChan_Close(h); }
    // The module exports no reset; the cases reach the shared code for it.
    static int reset(void* h) {
        using Chans = qz::bufchan::Channels<QZ_U32, false>;
        return Chans::reset(static_cast<Chans::Ctx*>(h));
    }
    static int writev(void* h, const iovec* v, int n) { return BufChan_WriteV(h, v, n); }
    static int readv(void* h, const iovec* v, int n, int ms) { return BufChan_ReadV(h, v, n, ms); }
    static AVFifo* fifo_create(int s) { return av_fifo_create(s); }
    static void fifo_destroy(AVFifo* f) { av_fifo_destroy(f); }
    static int fifo_writev(AVFifo* f, const iovec* v, int n) { return av_fifo_writev(f, v, n); }
    static int fifo_readv(AVFifo* f, const iovec* v, int n, AVFrameIter* it) { return av_fifo_readv(f, v, n, it); }
    static QZ_U32 fifo_left(AVFifo* f, AVFrameIter* it) { return av_fifo_left(f, it); }
    static AVFrameIter fifo_next_frame(AVFifo* f, int c) { return av_fifo_next_frame(f, c); }
    static AVFrameIter fifo_first_frame(AVFifo* f, int c) { return av_fifo_first_frame(f, c); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Module, Chan, ModApi);
INSTANTIATE_TYPED_TEST_SUITE_P(Module, ChanThreads, ModApi);

namespace {

// Collects the frames a walk visits, each joined from its pieces; stops
// after `stop_after` frames (0: never).
struct Walk {
    std::vector<Bytes> frames;
    std::vector<int> pieces;
    size_t stop_after = 0;
    static int cb(const iovec* iov, int n, void* u) {
        auto* w = static_cast<Walk*>(u);
        Bytes f;
        for (int i = 0; i < n; i++) {
            const auto* p = static_cast<const QZ_U8*>(iov[i].iov_base);
            f.insert(f.end(), p, p + iov[i].iov_len);
        }
        w->frames.push_back(f);
        w->pieces.push_back(n);
        return w->stop_after != 0 && w->frames.size() >= w->stop_after;
    }
};

Bytes id_frame(int id) { return Bytes(8, static_cast<QZ_U8>(id)); }

class Extras : public Chan<ModApi> {};

TEST_F(Extras, QueryCountsHeldAndUnreadFrames) {
    make(60);  // five 8-byte frames
    void* r = reader(kOldest);
    void* live = reader(kLive);
    for (int id = 1; id <= 3; id++) write_id(id);
    EXPECT_EQ(BufChan_Query(w), 3);
    EXPECT_EQ(BufChan_Query(r), 3);
    EXPECT_EQ(BufChan_Query(live), 3);
    QZ_U8 buf[8];
    EXPECT_EQ(BufChan_Read(r, buf, sizeof(buf), 0), 8);
    EXPECT_EQ(BufChan_Query(r), 2);
    for (int id = 4; id <= 9; id++) write_id(id);  // 5..9 remain; both readers overrun
    EXPECT_EQ(BufChan_Query(w), 5);
    EXPECT_EQ(BufChan_Query(r), 0);     // jumps to the newest point
    EXPECT_EQ(BufChan_Query(live), 0);
    EXPECT_EQ(BufChan_Query(nullptr), -1);
}

TEST_F(Extras, WalkVisitsFramesWithoutMovingTheReader) {
    make(256);
    void* r = reader(kOldest);
    for (int id = 1; id <= 4; id++) write_id(id);
    QZ_U8 buf[8];
    ASSERT_EQ(BufChan_Read(r, buf, sizeof(buf), 0), 8);

    Walk all;
    EXPECT_EQ(BufChan_Walk(w, &Walk::cb, &all), 0);
    EXPECT_EQ(all.frames, (std::vector<Bytes>{id_frame(1), id_frame(2), id_frame(3), id_frame(4)}));

    Walk one;
    one.stop_after = 1;  // the callback returns 1 on the first frame
    EXPECT_EQ(BufChan_Walk(w, &Walk::cb, &one), 0);
    EXPECT_EQ(one.frames.size(), 1u);

    Walk unread;
    EXPECT_EQ(BufChan_Walk(r, &Walk::cb, &unread), 0);
    EXPECT_EQ(unread.frames, (std::vector<Bytes>{id_frame(2), id_frame(3), id_frame(4)}));
    EXPECT_EQ(read_ids(r), (std::vector<int>{2, 3, 4}));  // not moved by the walk

    EXPECT_EQ(BufChan_Walk(nullptr, &Walk::cb, &all), -1);
    EXPECT_EQ(BufChan_Walk(w, nullptr, &all), -1);
}

// A reader the writer has overrun holds a position into overwritten bytes;
// its walk starts where its next read would.
TEST_F(Extras, WalkFromAnOverrunReaderStartsWhereItWouldRead) {
    make(60);
    void* cached = reader(kOldestCached);
    void* live = reader(kOldest);
    for (int id = 1; id <= 9; id++) write(pattern(8, id));  // 5..9 remain
    Walk c, l;
    EXPECT_EQ(BufChan_Walk(cached, &Walk::cb, &c), 0);
    EXPECT_EQ(BufChan_Walk(live, &Walk::cb, &l), 0);
    std::vector<Bytes> expect;
    for (int id = 5; id <= 9; id++) expect.push_back(pattern(8, id));
    EXPECT_EQ(c.frames, expect);
    EXPECT_TRUE(l.frames.empty());
}

// Ring of 64 bytes, 44 used by a first frame, then a 20-byte frame written
// in place: the first frame is dropped for room, the length slot fits before
// the end and the data wraps.
TEST_F(Extras, WriteInPlaceAcrossTheRingEnd) {
    make(64);
    void* r = reader(kOldest);
    ASSERT_EQ(write(pattern(40, 1)), 40);
    Bytes out(20);
    QZ_U8 buf[40];
    ASSERT_EQ(BufChan_Read(r, buf, sizeof(buf), 0), 40);

    struct Fill {
        Bytes data;
        int pieces = 0;
        int claim = -1;  // the result returned (-1: the bytes written)
        static int cb(iovec* iov, int n, void* u) {
            auto* f = static_cast<Fill*>(u);
            f->pieces = n;
            size_t off = 0;
            for (int i = 0; i < n && off < f->data.size(); i++) {
                size_t k = std::min(iov[i].iov_len, f->data.size() - off);
                memcpy(iov[i].iov_base, f->data.data() + off, k);
                off += k;
            }
            return f->claim >= 0 ? f->claim : static_cast<int>(off);
        }
    };
    // The whole frame in place: two pieces, reads back as written.
    Fill f{pattern(20, 7)};
    EXPECT_EQ(BufChan_WriteInPlace(w, 20, &Fill::cb, &f), 20);
    EXPECT_EQ(f.pieces, 2);
    EXPECT_EQ(BufChan_Read(r, out.data(), 20, 0), 20);
    EXPECT_EQ(out, f.data);

    // Fewer bytes than offered: the frame is as long as what was written.
    Fill part{pattern(5, 8)};
    EXPECT_EQ(BufChan_WriteInPlace(w, 20, &Fill::cb, &part), 5);
    EXPECT_EQ(BufChan_Read(r, out.data(), 20, 0), 5);

    // Claims beyond the offer, nothing, or no room at all: nothing committed.
    Fill liar{pattern(20, 9)};
    liar.claim = 21;
    EXPECT_EQ(BufChan_WriteInPlace(w, 20, &Fill::cb, &liar), -1);
    Fill none{Bytes{}};
    EXPECT_EQ(BufChan_WriteInPlace(w, 20, &Fill::cb, &none), 0);
    EXPECT_EQ(BufChan_WriteInPlace(w, 61, &Fill::cb, &f), -1);
    EXPECT_EQ(BufChan_Read(r, out.data(), 20, 0), 0);
    EXPECT_EQ(BufChan_Query(w), 2);

    EXPECT_EQ(BufChan_WriteInPlace(r, 20, &Fill::cb, &f), -1);
    EXPECT_EQ(BufChan_WriteInPlace(w, 20, nullptr, &f), -1);
}

TEST_F(Extras, WalkGivesAStraddlingFrameInTwoPieces) {
    make(64);
    ASSERT_EQ(write(pattern(36, 1)), 36);
    void* r = reader(kLive);
    ASSERT_EQ(write(pattern(10, 2)), 10);  // record at 40..53
    Bytes big = pattern(30, 3);            // drops the first frame; data 58..63 + 0..23
    ASSERT_EQ(write(big), 30);
    Walk wk;
    EXPECT_EQ(BufChan_Walk(r, &Walk::cb, &wk), 0);
    ASSERT_EQ(wk.frames.size(), 2u);
    EXPECT_EQ(wk.frames[1], big);
    EXPECT_EQ(wk.pieces[1], 2);
}

TEST_F(Extras, OneBufferCalls) {
    make(64);
    void* r = reader(kLive);
    const char msg[] = "frame";
    EXPECT_EQ(BufChan_Write(w, msg, 5), 5);
    EXPECT_EQ(BufChan_Write(w, nullptr, 5), -1);
    EXPECT_EQ(BufChan_Write(w, msg, 0), -1);
    EXPECT_EQ(BufChan_Write(r, msg, 5), -1);
    char buf[8] = {};
    EXPECT_EQ(BufChan_Read(r, buf, 4, 0), -1);  // too small: refused
    EXPECT_EQ(BufChan_Read(r, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(std::string(buf, 5), "frame");
    EXPECT_EQ(BufChan_Read(r, nullptr, 8, 0), -1);

    AVFifo* f = av_fifo_create(32);
    ASSERT_NE(f, nullptr);
    AVFrameIter it = av_fifo_next_frame(f, 0);
    EXPECT_EQ(av_fifo_write(f, msg, 5), 5);
    EXPECT_EQ(av_fifo_length(f), 1u);
    EXPECT_EQ(av_fifo_read(f, buf, sizeof(buf), &it), 5);
    av_fifo_destroy(f);
}

}  // namespace
}  // namespace qz::test::bufchan
