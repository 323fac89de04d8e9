#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/bufchan/qz_bufchan.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<QZ_U8>;

// A channel made and removed around each test.
class Chan : public ::testing::Test {
protected:
    void make(int size) {
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(qz_bufchan_mkfifo(name.c_str(), size), 0);
        w = qz_bufchan_open(name.c_str(), QZ_BUFCHAN_WRITE);
        ASSERT_NE(w, nullptr);
    }
    void TearDown() override {
        for (void* h : handles) qz_bufchan_close(h);
        if (w) qz_bufchan_close(w);
        if (!name.empty()) {
            EXPECT_EQ(qz_bufchan_unlink(name.c_str()), 0);
        }
    }
    void* reader(int mode) {
        void* h = qz_bufchan_open(name.c_str(), mode);
        if (h) handles.push_back(h);
        return h;
    }
    int write(const Bytes& b) {
        iovec v{const_cast<QZ_U8*>(b.data()), b.size()};
        return qz_bufchan_writev(w, &v, 1);
    }
    // An 8-byte frame carrying its id (12 bytes in the ring).
    int write_id(int id) { return write(Bytes(8, static_cast<QZ_U8>(id))); }
    std::vector<int> read_ids(void* r) {
        std::vector<int> ids;
        QZ_U8 buf[8];
        iovec v{buf, sizeof(buf)};
        while (qz_bufchan_readv(r, &v, 1, 0) == 8) ids.push_back(buf[0]);
        return ids;
    }
    std::string name;
    void* w = nullptr;
    std::vector<void*> handles;
};

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<QZ_U8>(seed * 31 + i * 7 + (i >> 8));
    return b;
}

// Where each kind of reader starts and where an overrun moves it, and what a
// writer or reader reset leaves. Each row reads everything there is, then
// the next frame written (99).
enum Scene { kFresh, kOverrun, kWriterReset, kReaderReset };
struct ModeCase {
    int mode;
    Scene scene;
    std::vector<int> expect;
};

class Modes : public Chan, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, ReadOrder) {
    const ModeCase& c = GetParam();
    make(60);  // five 8-byte frames
    write_id(1);
    write_id(2);
    if (c.scene == kFresh) write_id(3);
    void* r = reader(c.mode);
    ASSERT_NE(r, nullptr);
    switch (c.scene) {
    case kFresh: break;
    case kOverrun:
        for (int id = 3; id <= 12; id++) write_id(id);  // 8..12 remain
        break;
    case kWriterReset:
        write_id(3);
        write_id(4);
        ASSERT_EQ(qz_bufchan_reset(w), 0);
        break;
    case kReaderReset:
        write_id(3);
        write_id(4);
        ASSERT_EQ(qz_bufchan_reset(r), 0);
        break;
    }
    std::vector<int> got = read_ids(r);
    write_id(99);
    for (int id : read_ids(r)) got.push_back(id);
    EXPECT_EQ(got, c.expect);
}

const std::vector<int> k99{99};
std::string case_name(const ::testing::TestParamInfo<ModeCase>& i) {
    static const char* const scenes[] = {"fresh", "overrun", "writer_reset", "reader_reset"};
    return "mode" + std::to_string(i.param.mode) + "_" + scenes[i.param.scene];
}
INSTANTIATE_TEST_SUITE_P(
    Table, Modes,
    ::testing::Values(ModeCase{2, kFresh, k99}, ModeCase{3, kFresh, k99}, ModeCase{10, kFresh, {1, 2, 3, 99}},
                      ModeCase{11, kFresh, {1, 2, 3, 99}}, ModeCase{2, kOverrun, k99},
                      ModeCase{3, kOverrun, {8, 9, 10, 11, 12, 99}}, ModeCase{10, kOverrun, k99},
                      ModeCase{11, kOverrun, {8, 9, 10, 11, 12, 99}}, ModeCase{2, kWriterReset, k99},
                      ModeCase{3, kWriterReset, k99}, ModeCase{10, kWriterReset, k99},
                      ModeCase{11, kWriterReset, k99}, ModeCase{2, kReaderReset, k99},
                      ModeCase{3, kReaderReset, k99}, ModeCase{10, kReaderReset, k99},
                      ModeCase{11, kReaderReset, k99}),
    case_name);

TEST_F(Chan, ReaderResetLeavesOtherReadersTheirFrames) {
    make(60);
    void* a = reader(QZ_BUFCHAN_READ_LIVE);
    void* b = reader(QZ_BUFCHAN_READ_LIVE);
    write_id(1);
    write_id(2);
    EXPECT_EQ(qz_bufchan_reset(a), 0);
    EXPECT_TRUE(read_ids(a).empty());
    EXPECT_EQ(read_ids(b), (std::vector<int>{1, 2}));
}

// A record starting at every offset of the ring: from offset 31 on its data
// straddles the end, from 61 on its length field too. It must read back
// byte for byte.
TEST(Fifo, RecordsStraddlingTheRingEndReadBackWhole) {
    for (int start = 0; start < 64; start++) {
        if (start > 0 && start < 4) continue;  // no record is shorter than 4 bytes
        AVFifo* f = qz_av_fifo_create(64);
        ASSERT_NE(f, nullptr);
        Bytes filler(start > 0 ? start - 4 : 0);
        iovec fv{filler.data(), filler.size()};
        if (start > 0) {
            ASSERT_EQ(qz_av_fifo_writev(f, &fv, 1), start - 4);
        }
        AVFrameIter it = qz_av_fifo_next_frame(f, 0);
        ASSERT_EQ(it.frame, f->wptr);
        Bytes frame = pattern(30, start);
        iovec v{frame.data(), frame.size()};
        ASSERT_EQ(qz_av_fifo_writev(f, &v, 1), 30);
        EXPECT_EQ(qz_av_fifo_left(f, &it), 1u);
        Bytes out(30);
        iovec ov{out.data(), out.size()};
        ASSERT_EQ(qz_av_fifo_readv(f, &ov, 1, &it), 30) << "start " << start;
        EXPECT_EQ(out, frame) << "start " << start;
        EXPECT_EQ(qz_av_fifo_left(f, &it), 0u);
        EXPECT_EQ(it.frame, f->wptr);
        qz_av_fifo_destroy(f);
    }
}

TEST_F(Chan, ExactFitDropsEverythingOlderOneByteMoreIsRefused) {
    make(64);
    void* r = reader(QZ_BUFCHAN_READ_OLDEST_CACHED);
    write_id(1);
    write_id(2);
    Bytes big = pattern(60, 3);
    EXPECT_EQ(write(big), 60);
    EXPECT_EQ(write(pattern(61, 4)), -1);  // refused, nothing dropped
    Bytes out(100);
    iovec v{out.data(), out.size()};
    EXPECT_EQ(qz_bufchan_readv(r, &v, 1, 0), 60);
    out.resize(60);
    EXPECT_EQ(out, big);
    EXPECT_EQ(qz_bufchan_readv(r, &v, 1, 0), 0);
}

TEST_F(Chan, GatherAndScatterFollowTheIovecOrder) {
    make(256);
    void* r = reader(QZ_BUFCHAN_READ_LIVE);
    Bytes a = pattern(10, 1), b = pattern(0, 2), c = pattern(25, 3);
    iovec in[3] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}};
    ASSERT_EQ(qz_bufchan_writev(w, in, 3), 35);
    Bytes o1(7), o2(40);
    iovec out[2] = {{o1.data(), o1.size()}, {o2.data(), o2.size()}};
    ASSERT_EQ(qz_bufchan_readv(r, out, 2, 0), 35);
    Bytes whole(o1);
    whole.insert(whole.end(), o2.begin(), o2.begin() + 28);
    Bytes sent(a);
    sent.insert(sent.end(), c.begin(), c.end());
    EXPECT_EQ(whole, sent);
}

// A frame larger than the reader's buffers keeps failing until the reader
// gives enough room or resets; the writer is never held up.
TEST_F(Chan, FrameLargerThanTheBuffersFailsUntilReset) {
    make(256);
    void* r = reader(QZ_BUFCHAN_READ_LIVE);
    write(pattern(50, 1));
    write_id(7);
    QZ_U8 small[49];
    iovec v{small, sizeof(small)};
    EXPECT_EQ(qz_bufchan_readv(r, &v, 1, 0), -1);
    EXPECT_EQ(qz_bufchan_readv(r, &v, 1, 50), -1);
    EXPECT_EQ(qz_bufchan_reset(r), 0);
    write_id(8);
    EXPECT_EQ(read_ids(r), std::vector<int>{8});
    write(pattern(50, 1));
    QZ_U8 fits[50];
    iovec v2{fits, sizeof(fits)};
    EXPECT_EQ(qz_bufchan_readv(r, &v2, 1, 0), 50);
}

TEST_F(Chan, ZeroLengthFrameIsConsumedSilently) {
    make(64);
    void* r = reader(QZ_BUFCHAN_READ_LIVE);
    EXPECT_EQ(write(Bytes{}), 0);
    QZ_U8 buf[8];
    iovec v{buf, sizeof(buf)};
    EXPECT_EQ(qz_bufchan_readv(r, &v, 1, 0), 0);
    write_id(5);
    EXPECT_EQ(qz_bufchan_readv(r, &v, 1, 0), 8);
}

TEST_F(Chan, WriterReopenKeepsTheFrames) {
    make(64);
    write_id(1);
    qz_bufchan_close(w);
    w = qz_bufchan_open(name.c_str(), QZ_BUFCHAN_WRITE);
    write_id(2);
    EXPECT_EQ(read_ids(reader(QZ_BUFCHAN_READ_OLDEST)), (std::vector<int>{1, 2}));
}

TEST_F(Chan, TimedReads) {
    make(256);
    void* r = reader(QZ_BUFCHAN_READ_LIVE);
    QZ_U8 buf[8];
    iovec v{buf, sizeof(buf)};
    for (int ms : {0, -5}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(qz_bufchan_readv(r, &v, 1, ms), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_bufchan_readv(r, &v, 1, 100), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 99ms);
    EXPECT_LT(waited, 2s);
    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        write_id(6);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_bufchan_readv(r, &v, 1, 5000), 8);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    late.join();
}

TEST_F(Chan, RefusedCalls) {
    make(64);
    void* r = reader(QZ_BUFCHAN_READ_LIVE);
    QZ_U8 buf[8] = {};
    iovec v{buf, sizeof(buf)};
    EXPECT_EQ(qz_bufchan_mkfifo(name.c_str(), 64), -1);  // name taken
    EXPECT_EQ(qz_bufchan_mkfifo("", 64), -1);
    EXPECT_EQ(qz_bufchan_mkfifo(nullptr, 64), -1);
    EXPECT_EQ(qz_bufchan_mkfifo("zero", 0), -1);
    EXPECT_EQ(qz_bufchan_mkfifo("negative", -8), -1);
    EXPECT_EQ(qz_bufchan_open("no such channel", QZ_BUFCHAN_READ_LIVE), nullptr);
    EXPECT_EQ(qz_bufchan_open(nullptr, QZ_BUFCHAN_READ_LIVE), nullptr);
    for (int mode : {0, 1, 5, 9, 12, -2}) EXPECT_EQ(qz_bufchan_open(name.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(qz_bufchan_writev(r, &v, 1), -1);
    EXPECT_EQ(qz_bufchan_readv(w, &v, 1, 0), -1);
    EXPECT_EQ(qz_bufchan_writev(w, nullptr, 1), -1);
    EXPECT_EQ(qz_bufchan_writev(w, &v, 0), -1);
    EXPECT_EQ(qz_bufchan_readv(r, nullptr, 1, 0), -1);
    EXPECT_EQ(qz_bufchan_readv(r, &v, 0, 0), -1);
    EXPECT_EQ(qz_bufchan_writev(nullptr, &v, 1), -1);
    EXPECT_EQ(qz_bufchan_readv(nullptr, &v, 1, 0), -1);
    EXPECT_EQ(qz_bufchan_reset(nullptr), -1);
    EXPECT_EQ(qz_bufchan_close(nullptr), -1);
    EXPECT_EQ(qz_bufchan_unlink("no such channel"), -1);
    EXPECT_EQ(qz_bufchan_unlink(""), -1);
    // Handles hold plain pointers to the channel: it stays while any is open.
    EXPECT_EQ(qz_bufchan_unlink(name.c_str()), -1);
    EXPECT_EQ(write_id(1), 8);
}

TEST(ChanNames, LongNamesCompareOverTheFirst128Characters) {
    std::string a(128, 'a'), b = a + "b";
    ASSERT_EQ(qz_bufchan_mkfifo(a.c_str(), 64), 0);
    EXPECT_EQ(qz_bufchan_mkfifo(b.c_str(), 64), -1);
    void* h = qz_bufchan_open(b.c_str(), QZ_BUFCHAN_WRITE);
    EXPECT_NE(h, nullptr);
    qz_bufchan_close(h);
    EXPECT_EQ(qz_bufchan_unlink(b.c_str()), 0);
}

// Random writes, reads, resets and buffer sizes against a plain model of the
// specified behaviour.
struct ModelReader {
    int mode;
    bool cached;
    QZ_U64 index;
    void* h;
};

TEST_F(Chan, MatchesASimpleModel) {
    const int kRing = 200;
    make(kRing);
    std::mt19937 rng(12345);
    std::deque<Bytes> frames;  // retained, oldest first
    QZ_U64 first = 0, next = 0;
    size_t used = 0;
    std::vector<ModelReader> rs;
    for (int mode : {2, 3, 10, 11}) {
        bool oldest = mode >= 10;
        rs.push_back({mode, mode == 3 || mode == 11, oldest ? first : next, reader(mode)});
    }
    auto place = [&](ModelReader& m) {
        if (m.index < first || m.index > next) m.index = m.cached ? first : next;
    };
    for (int step = 0; step < 20000; step++) {
        int op = std::uniform_int_distribution<int>(0, 99)(rng);
        if (op < 45) {
            size_t n = std::uniform_int_distribution<size_t>(0, kRing)(rng);
            Bytes f = pattern(n, step);
            int rc = write(f);
            if (n + 4 > static_cast<size_t>(kRing)) {
                ASSERT_EQ(rc, -1);
                continue;
            }
            ASSERT_EQ(rc, static_cast<int>(n));
            while (kRing - used < n + 4) {
                used -= frames.front().size() + 4;
                frames.pop_front();
                first++;
            }
            frames.push_back(f);
            used += n + 4;
            next++;
        } else if (op < 90) {
            ModelReader& m = rs[std::uniform_int_distribution<size_t>(0, rs.size() - 1)(rng)];
            size_t room = std::uniform_int_distribution<size_t>(0, kRing)(rng);
            Bytes out(room + 1);
            size_t split = room / 3;
            iovec v[2] = {{out.data(), split}, {out.data() + split, room - split}};
            int rc = qz_bufchan_readv(m.h, v, 2, 0);
            place(m);
            if (m.index == next) {
                ASSERT_EQ(rc, 0) << "step " << step;
            } else if (frames[m.index - first].empty()) {
                ASSERT_EQ(rc, 0) << "step " << step;  // consumed, not returned
                m.index++;
            } else if (frames[m.index - first].size() > room) {
                ASSERT_EQ(rc, -1) << "step " << step;
            } else {
                const Bytes& f = frames[m.index - first];
                ASSERT_EQ(rc, static_cast<int>(f.size())) << "step " << step << " mode " << m.mode;
                ASSERT_TRUE(std::equal(f.begin(), f.end(), out.begin())) << "step " << step;
                m.index++;
            }
        } else if (op < 95) {
            ModelReader& m = rs[std::uniform_int_distribution<size_t>(0, rs.size() - 1)(rng)];
            ASSERT_EQ(qz_bufchan_reset(m.h), 0);
            m.index = next;
        } else {
            ASSERT_EQ(qz_bufchan_reset(w), 0);
            first = next;
            frames.clear();
            used = 0;
        }
    }
}

}  // namespace
