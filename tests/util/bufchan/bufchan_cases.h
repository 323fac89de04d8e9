// The buffer-channel cases, typed over the channel API: the SoC build (64-bit
// frame indexes) and the radio module's (32-bit) run the same table. A test
// file defines its Api (see bufchan_test.cpp) and instantiates the suites.
#pragma once

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/qz_types.h"

namespace qz::test::bufchan {

using namespace std::chrono_literals;
using Bytes = std::vector<QZ_U8>;

// Open modes (the same numbers in both builds).
enum { kLive = 2, kLiveCached = 3, kWrite = 4, kOldest = 10, kOldestCached = 11 };

// Bytes that depend on the seed and on their place, so a shifted, swapped or stale copy shows up.
// i * 7 alone repeats after 256 bytes; adding i >> 8 makes the next block of 256 differ from the
// one before.
inline Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<QZ_U8>(seed * 31 + i * 7 + (i >> 8));
    return b;
}

// A channel made and removed around each test.
template <typename Api>
class Chan : public ::testing::Test {
protected:
    // Makes the channel and opens its writer. The ASSERTs leave only this function, so a failure
    // is recorded but the calling test body goes on. size counts ring bytes, with 4 bytes of
    // length field for each frame on top of its data.
    void make(int size) {
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name += sub;
        ASSERT_EQ(Api::mkfifo(name.c_str(), size), 0);
        w = Api::open(name.c_str(), kWrite);
        ASSERT_NE(w, nullptr);
    }
    // The order matters: unlink is refused while a handle is open, so the readers and the writer
    // are closed first. Clearing w and name makes a second call do nothing, which lets a test drop
    // its channel itself before TearDown runs.
    void drop() {
        for (void* h : handles) Api::close(h);
        handles.clear();
        if (w) Api::close(w);
        w = nullptr;
        if (!name.empty()) {
            EXPECT_EQ(Api::unlink(name.c_str()), 0);
        }
        name.clear();
    }
    void TearDown() override { drop(); }
    // Readers opened here are closed by drop(); a refused open returns null and is not recorded.
    void* reader(int mode) {
        void* h = Api::open(name.c_str(), mode);
        if (h) handles.push_back(h);
        return h;
    }
    int write(const Bytes& b) {
        // iov_base is not const, hence the cast.
        iovec v{const_cast<QZ_U8*>(b.data()), b.size()};
        return Api::writev(w, &v, 1);
    }
    // An 8-byte frame carrying its id (12 bytes in the ring).
    int write_id(int id) { return write(Bytes(8, static_cast<QZ_U8>(id))); }
    // Takes frames without waiting until a read returns something other than 8. An empty channel
    // (0), a zero-length frame (0) and a frame larger than the 8-byte buffer (-1) all end it
    // alike.
    std::vector<int> read_ids(void* r) {
        std::vector<int> ids;
        QZ_U8 buf[8];
        iovec v{buf, sizeof(buf)};
        while (Api::readv(r, &v, 1, 0) == 8) ids.push_back(buf[0]);
        return ids;
    }
    // sub is appended to the test's name, for a test that makes more than one channel.
    std::string name, sub;
    void* w = nullptr;
    std::vector<void*> handles;
};

TYPED_TEST_SUITE_P(Chan);

// Where each kind of reader starts and where an overrun moves it, and what a
// writer or reader reset leaves. Each row reads everything there is, then
// the next frame written (99).
TYPED_TEST_P(Chan, ModesReadOrder) {
    // What happens between opening the reader and its first read; in kFresh nothing does.
    enum Scene { kFresh, kOverrun, kWriterReset, kReaderReset };
    struct Row {
        int mode;
        Scene scene;
        std::vector<int> expect;
    };
    const std::vector<int> k99{99};
    const Row rows[] = {
        {2, kFresh, k99},         {3, kFresh, k99},
        {10, kFresh, {1, 2, 3, 99}}, {11, kFresh, {1, 2, 3, 99}},
        {2, kOverrun, k99},       {3, kOverrun, {8, 9, 10, 11, 12, 99}},
        {10, kOverrun, k99},      {11, kOverrun, {8, 9, 10, 11, 12, 99}},
        {2, kWriterReset, k99},   {3, kWriterReset, k99},
        {10, kWriterReset, k99},  {11, kWriterReset, k99},
        {2, kReaderReset, k99},   {3, kReaderReset, k99},
        {10, kReaderReset, k99},  {11, kReaderReset, k99},
    };
    // Numbers the rows, giving the channels the suffixes _0 to _15.
    int n = 0;
    for (const Row& c : rows) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " scene " + std::to_string(c.scene));
        this->sub = "_" + std::to_string(n++);
        this->make(60);  // five 8-byte frames
        // Two frames are in the ring before the reader opens, so the live modes start at index 2
        // and the oldest modes at index 0.
        this->write_id(1);
        this->write_id(2);
        if (c.scene == kFresh) this->write_id(3);
        void* r = this->reader(c.mode);
        ASSERT_NE(r, nullptr);
        switch (c.scene) {
        case kFresh: break;
        case kOverrun:
            // Twelve frames of 12 bytes have then gone through a 60-byte ring, which holds the
            // last five. Both starting points, index 0 and index 2, are behind the oldest retained
            // frame, index 7 (id 8), so the reader has to be moved whatever its mode.
            for (int id = 3; id <= 12; id++) this->write_id(id);  // 8..12 remain
            break;
        case kWriterReset:
            this->write_id(3);
            this->write_id(4);
            ASSERT_EQ(TypeParam::reset(this->w), 0);
            break;
        case kReaderReset:
            this->write_id(3);
            this->write_id(4);
            ASSERT_EQ(TypeParam::reset(r), 0);
            break;
        }
        // This read has to come before 99 is written: an overrun reader is moved when it reads,
        // and an uncached one goes to the newest point of that moment. With 99 already in the ring
        // it would land behind it and return nothing.
        std::vector<int> got = this->read_ids(r);
        this->write_id(99);
        for (int id : this->read_ids(r)) got.push_back(id);
        EXPECT_EQ(got, c.expect);
        this->drop();
    }
}

// A reset through a reader's handle moves that reader alone and leaves the frames in the ring,
// unlike a reset through the writer's handle, which drops them for all readers.
TYPED_TEST_P(Chan, ReaderResetLeavesOtherReadersTheirFrames) {
    this->make(60);
    void* a = this->reader(kLive);
    void* b = this->reader(kLive);
    this->write_id(1);
    this->write_id(2);
    EXPECT_EQ(TypeParam::reset(a), 0);
    EXPECT_TRUE(this->read_ids(a).empty());
    EXPECT_EQ(this->read_ids(b), (std::vector<int>{1, 2}));
}

// A record starting at every offset of the ring: from offset 31 on its data
// straddles the end, from 61 on its length field too. It must read back
// byte for byte.
TYPED_TEST_P(Chan, RecordsStraddlingTheRingEndReadBackWhole) {
    using Api = TypeParam;
    for (int start = 0; start < 64; start++) {
        if (start > 0 && start < 4) continue;  // no record is shorter than 4 bytes
        auto* f = Api::fifo_create(64);
        ASSERT_NE(f, nullptr);
        // The filler record takes 4 bytes of length plus start - 4 of data, so the next record
        // begins exactly at start. Offset 0 needs no filler, and offset 4 gets one with no data.
        Bytes filler(start > 0 ? start - 4 : 0);
        iovec fv{filler.data(), filler.size()};
        if (start > 0) {
            ASSERT_EQ(Api::fifo_writev(f, &fv, 1), start - 4);
        }
        // Taken after the filler and before the record, so it points at the record to come. From
        // offset 31 on, the 34-byte record no longer fits beside the filler and pushes it out,
        // which must not disturb this iterator.
        auto it = Api::fifo_next_frame(f, 0);
        ASSERT_EQ(it.frame, f->wptr);
        Bytes frame = pattern(30, start);
        iovec v{frame.data(), frame.size()};
        ASSERT_EQ(Api::fifo_writev(f, &v, 1), 30);
        EXPECT_EQ(Api::fifo_left(f, &it), 1u);
        Bytes out(30);
        iovec ov{out.data(), out.size()};
        ASSERT_EQ(Api::fifo_readv(f, &ov, 1, &it), 30) << "start " << start;
        EXPECT_EQ(out, frame) << "start " << start;
        EXPECT_EQ(Api::fifo_left(f, &it), 0u);
        // Reading must wrap just as writing did: from offset 61 the 34 bytes end at 61 + 34 - 64 =
        // 31, and iterator and write pointer have to meet there.
        EXPECT_EQ(it.frame, f->wptr);
        Api::fifo_destroy(f);
    }
}

// Frame counts that cross 2^32: a 32-bit index wraps there, a 64-bit one
// must not be cut to 32 bits. Readers placed before the crossing still read
// in order, and an overrun one is still moved.
TYPED_TEST_P(Chan, IndexesAcross2To32) {
    using Api = TypeParam;
    auto* f = Api::fifo_create(60);  // five 8-byte frames
    ASSERT_NE(f, nullptr);
    using Index = decltype(f->first);
    // Set by hand while the ring is empty, as it would take over four billion writes to get here.
    // The two must be equal, since no frame is retained. The four frames below get the indexes
    // 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF and then 0, or 2^32 with 64 bits.
    f->first = f->next = static_cast<Index>(0xFFFFFFFDull);
    auto cached = Api::fifo_first_frame(f, 1);
    auto live = Api::fifo_first_frame(f, 0);
    auto fresh = Api::fifo_next_frame(f, 0);
    for (int id = 1; id <= 4; id++) {
        Bytes b(8, static_cast<QZ_U8>(id));
        iovec v{b.data(), b.size()};
        ASSERT_EQ(Api::fifo_writev(f, &v, 1), 8);
    }
    // The cast gives each build its own expectation: 1 with a 32-bit index, 0x100000001 with a
    // 64-bit one.
    EXPECT_EQ(f->next, static_cast<Index>(0xFFFFFFFDull + 4));
    // With 32 bits, next is now 1 while this reader stands at 0xFFFFFFFD. A plain "index above
    // next" test would take it for overrun, so the distance has to be computed with wrap-around.
    EXPECT_EQ(Api::fifo_left(f, &fresh), 4u);
    QZ_U8 buf[8];
    iovec v{buf, sizeof(buf)};
    std::vector<int> got;
    while (Api::fifo_readv(f, &v, 1, &fresh) == 8) got.push_back(buf[0]);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    // Three more: frames 1 and 2 are dropped, the two older readers overrun.
    for (int id = 5; id <= 7; id++) {
        Bytes b(8, static_cast<QZ_U8>(id));
        iovec wv{b.data(), b.size()};
        ASSERT_EQ(Api::fifo_writev(f, &wv, 1), 8);
    }
    // Asking how much is left already moves an overrun reader. Both stood at 0xFFFFFFFD while the
    // oldest retained frame is now 0xFFFFFFFF, so the cached one goes there and the live one to
    // next.
    EXPECT_EQ(Api::fifo_left(f, &cached), 5u);  // resumes at frame 3
    EXPECT_EQ(Api::fifo_left(f, &live), 0u);    // jumps to the newest point
    got.clear();
    while (Api::fifo_readv(f, &v, 1, &cached) == 8) got.push_back(buf[0]);
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6, 7}));
    Api::fifo_destroy(f);
}

// A frame may use the whole ring: 60 bytes plus the 4 of its length make 64, so both older frames
// have to go. 61 bytes would need 65 and can never fit.
TYPED_TEST_P(Chan, ExactFitDropsEverythingOlderOneByteMoreIsRefused) {
    this->make(64);
    void* r = this->reader(kOldestCached);
    this->write_id(1);
    this->write_id(2);
    Bytes big = pattern(60, 3);
    EXPECT_EQ(this->write(big), 60);
    EXPECT_EQ(this->write(pattern(61, 4)), -1);  // refused, nothing dropped
    Bytes out(100);
    iovec v{out.data(), out.size()};
    // The reader was overrun by the big frame and resumes at it, the oldest one retained. Getting
    // all 60 bytes also shows that the refused write left the ring alone.
    EXPECT_EQ(TypeParam::readv(r, &v, 1, 0), 60);
    out.resize(60);
    EXPECT_EQ(out, big);
    EXPECT_EQ(TypeParam::readv(r, &v, 1, 0), 0);
}

TYPED_TEST_P(Chan, GatherAndScatterFollowTheIovecOrder) {
    this->make(256);
    void* r = this->reader(kLive);
    Bytes a = pattern(10, 1), b = pattern(0, 2), c = pattern(25, 3);
    // The empty middle part adds nothing and must not end the gathering early: 10 + 0 + 25 = 35
    // bytes.
    iovec in[3] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}};
    ASSERT_EQ(TypeParam::writev(this->w, in, 3), 35);
    Bytes o1(7), o2(40);
    // The split on the reading side (7, then 28 of the 40 offered) differs from the one on the
    // writing side (10, then 25), so the bounds of the written parts cannot survive in the frame.
    iovec out[2] = {{o1.data(), o1.size()}, {o2.data(), o2.size()}};
    ASSERT_EQ(TypeParam::readv(r, out, 2, 0), 35);
    Bytes whole(o1);
    whole.insert(whole.end(), o2.begin(), o2.begin() + 28);
    Bytes sent(a);
    sent.insert(sent.end(), c.begin(), c.end());
    EXPECT_EQ(whole, sent);
}

// A frame larger than the reader's buffers keeps failing until the reader
// gives enough room or resets; the writer is never held up.
TYPED_TEST_P(Chan, FrameLargerThanTheBuffersFailsUntilReset) {
    this->make(256);
    void* r = this->reader(kLive);
    this->write(pattern(50, 1));
    this->write_id(7);
    QZ_U8 small[49];
    iovec v{small, sizeof(small)};
    EXPECT_EQ(TypeParam::readv(r, &v, 1, 0), -1);
    // A wait does not help, as the frame is already there; the reader stays in front of it and
    // gets the same error.
    EXPECT_EQ(TypeParam::readv(r, &v, 1, 50), -1);
    // The reset skips everything written so far, frame 7 included, so only 8 is read afterwards.
    EXPECT_EQ(TypeParam::reset(r), 0);
    this->write_id(8);
    EXPECT_EQ(this->read_ids(r), std::vector<int>{8});
    this->write(pattern(50, 1));
    // Exactly the frame's size is enough room; one byte less failed above.
    QZ_U8 fits[50];
    iovec v2{fits, sizeof(fits)};
    EXPECT_EQ(TypeParam::readv(r, &v2, 1, 0), 50);
}

TYPED_TEST_P(Chan, ZeroLengthFrameIsConsumedSilently) {
    this->make(64);
    void* r = this->reader(kLive);
    EXPECT_EQ(this->write(Bytes{}), 0);
    QZ_U8 buf[8];
    iovec v{buf, sizeof(buf)};
    // The 0 is the same answer as for an empty channel, so a caller cannot tell the two apart.
    // That the frame was consumed shows in the next read, which gets the 8 bytes behind it.
    EXPECT_EQ(TypeParam::readv(r, &v, 1, 0), 0);
    this->write_id(5);
    EXPECT_EQ(TypeParam::readv(r, &v, 1, 0), 8);
}

TYPED_TEST_P(Chan, WriterReopenKeepsTheFrames) {
    this->make(64);
    this->write_id(1);
    // Frames belong to the channel and not to the writer's handle. The new handle goes into w, so
    // drop() closes that one and not the closed one again.
    TypeParam::close(this->w);
    this->w = TypeParam::open(this->name.c_str(), kWrite);
    this->write_id(2);
    EXPECT_EQ(this->read_ids(this->reader(kOldest)), (std::vector<int>{1, 2}));
}

TYPED_TEST_P(Chan, TimedReads) {
    this->make(256);
    void* r = this->reader(kLive);
    QZ_U8 buf[8];
    iovec v{buf, sizeof(buf)};
    // No wait at all; a read that waited would wait for a write that never
    // comes.
    for (int ms : {0, -5}) {
        // A negative time-out counts as no wait, not as an endless one.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(TypeParam::readv(r, &v, 1, ms), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
    // 100 ms, not 100 s.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TypeParam::readv(r, &v, 1, 100), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 99ms);
    EXPECT_LT(waited, 10s);
    // Woken by the write, not at the end of its 20 s.
    std::thread late([&] {
        // The delay gives the main thread time to be waiting already. Should the write come first,
        // the read still returns 8, since the reader was opened before.
        std::this_thread::sleep_for(30ms);
        this->write_id(6);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TypeParam::readv(r, &v, 1, 20000), 8);
    // The bound lies well below the 20 s time-out, so a reader that slept through the write and
    // found the frame only at the end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    late.join();
}

TYPED_TEST_P(Chan, RefusedCalls) {
    using Api = TypeParam;
    this->make(64);
    void* r = this->reader(kLive);
    void* w = this->w;
    const char* name = this->name.c_str();
    QZ_U8 buf[8] = {};
    iovec v{buf, sizeof(buf)};
    EXPECT_EQ(Api::mkfifo(name, 64), -1);  // name taken
    EXPECT_EQ(Api::mkfifo("", 64), -1);
    EXPECT_EQ(Api::mkfifo(nullptr, 64), -1);
    // The name is free and valid in these two calls, so the size alone is the reason for the
    // refusal.
    EXPECT_EQ(Api::mkfifo("zero", 0), -1);
    EXPECT_EQ(Api::mkfifo("negative", -8), -1);
    EXPECT_EQ(Api::open("no such channel", kLive), nullptr);
    EXPECT_EQ(Api::open(nullptr, kLive), nullptr);
    // The numbers around the valid modes 2, 3, 4, 10 and 11, and a negative one.
    for (int mode : {0, 1, 5, 9, 12, -2}) EXPECT_EQ(Api::open(name, mode), nullptr) << mode;
    // Handles have one direction: a reader cannot write and the writer cannot read.
    EXPECT_EQ(Api::writev(r, &v, 1), -1);
    EXPECT_EQ(Api::readv(w, &v, 1, 0), -1);
    EXPECT_EQ(Api::writev(w, nullptr, 1), -1);
    EXPECT_EQ(Api::writev(w, &v, 0), -1);
    EXPECT_EQ(Api::readv(r, nullptr, 1, 0), -1);
    EXPECT_EQ(Api::readv(r, &v, 0, 0), -1);
    EXPECT_EQ(Api::writev(nullptr, &v, 1), -1);
    EXPECT_EQ(Api::readv(nullptr, &v, 1, 0), -1);
    EXPECT_EQ(Api::reset(nullptr), -1);
    EXPECT_EQ(Api::close(nullptr), -1);
    EXPECT_EQ(Api::unlink("no such channel"), -1);
    EXPECT_EQ(Api::unlink(""), -1);
    // Handles hold plain pointers to the channel: it stays while any is open.
    EXPECT_EQ(Api::unlink(name), -1);
    // The refused unlink must leave the channel usable, not half removed.
    EXPECT_EQ(this->write_id(1), 8);
}

TYPED_TEST_P(Chan, LongNamesCompareOverTheFirst128Characters) {
    using Api = TypeParam;
    // b has 129 characters and differs from a only in the last, beyond the compared part, so both
    // name the same channel: b is refused as taken, opens a's channel and finally removes it.
    std::string a(128, 'a'), b = a + "b";
    ASSERT_EQ(Api::mkfifo(a.c_str(), 64), 0);
    EXPECT_EQ(Api::mkfifo(b.c_str(), 64), -1);
    void* h = Api::open(b.c_str(), kWrite);
    EXPECT_NE(h, nullptr);
    // Not opened through reader(), so it is closed by hand, and before the unlink, which an open
    // handle would block.
    Api::close(h);
    EXPECT_EQ(Api::unlink(b.c_str()), 0);
}

// Random writes, reads, resets and buffer sizes against a plain model of the
// specified behaviour.
TYPED_TEST_P(Chan, MatchesASimpleModel) {
    using Api = TypeParam;
    struct ModelReader {
        int mode;
        bool cached;
        QZ_U64 index;
        void* h;
    };
    const int kRing = 200;
    this->make(kRing);
    // The fixed seed repeats the same sequence on every run with the same standard library, so the
    // step printed on a failure can be reached again.
    std::mt19937 rng(12345);
    std::deque<Bytes> frames;  // retained, oldest first
    // Indexes count frames since the start and are never reused: the retained ones are first to
    // next - 1, and frames[i - first] is frame i. used is their size in the ring, 4 bytes of
    // length each included.
    QZ_U64 first = 0, next = 0;
    size_t used = 0;
    std::vector<ModelReader> rs;
    for (int mode : {2, 3, 10, 11}) {
        bool oldest = mode >= 10;
        rs.push_back({mode, mode == 3 || mode == 11, oldest ? first : next, this->reader(mode)});
    }
    auto place = [&](ModelReader& m) {
        // The rule for a reader whose frame is gone: a cached one goes to the oldest retained
        // frame, the others to the newest point. Readers within range stay where they are.
        if (m.index < first || m.index > next) m.index = m.cached ? first : next;
    };
    for (int step = 0; step < 20000; step++) {
        int op = std::uniform_int_distribution<int>(0, 99)(rng);
        if (op < 45) {
            // Sizes run from 0 to 200, and those above 196 do not fit with their length field.
            // Such a write must fail without dropping frames, so the model skips its update too.
            size_t n = std::uniform_int_distribution<size_t>(0, kRing)(rng);
            Bytes f = pattern(n, step);
            int rc = this->write(f);
            if (n + 4 > static_cast<size_t>(kRing)) {
                ASSERT_EQ(rc, -1);
                continue;
            }
            ASSERT_EQ(rc, static_cast<int>(n));
            // Oldest frames go until the new one fits. With 150 bytes used and n = 60, 64 are
            // needed and 50 free, so at least 14 must be freed. The loop ends at the latest with
            // an empty ring, as n + 4 is at most 200, and used never exceeds kRing, so the
            // unsigned subtraction cannot wrap.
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
            // The extra byte keeps the buffer from being empty when room is 0.
            Bytes out(room + 1);
            // Two parts of a third and the rest, so many frames cross from one buffer to the
            // other: with room 100, those over 33 bytes.
            size_t split = room / 3;
            iovec v[2] = {{out.data(), split}, {out.data() + split, room - split}};
            int rc = Api::readv(m.h, v, 2, 0);
            // Done at reads only, as in the channel. Moving the model at the time of the overrun
            // would differ: an uncached reader would then still see the frames written between the
            // overrun and its next read.
            place(m);
            // Has to be tested first, since index next has no entry in frames.
            if (m.index == next) {
                ASSERT_EQ(rc, 0) << "step " << step;
            } else if (frames[m.index - first].empty()) {
                ASSERT_EQ(rc, 0) << "step " << step;  // consumed, not returned
                m.index++;
            } else if (frames[m.index - first].size() > room) {
                // The index stays, so a later read meets the same frame again unless a write or a
                // reset has moved things on.
                ASSERT_EQ(rc, -1) << "step " << step;
            } else {
                const Bytes& f = frames[m.index - first];
                ASSERT_EQ(rc, static_cast<int>(f.size())) << "step " << step << " mode " << m.mode;
                ASSERT_TRUE(std::equal(f.begin(), f.end(), out.begin())) << "step " << step;
                m.index++;
            }
        } else if (op < 95) {
            ModelReader& m = rs[std::uniform_int_distribution<size_t>(0, rs.size() - 1)(rng)];
            ASSERT_EQ(Api::reset(m.h), 0);
            m.index = next;
        } else {
            ASSERT_EQ(Api::reset(this->w), 0);
            // The count goes on instead of starting at 0, which leaves the readers behind first.
            // They are placed at their next read, and frames written until then reach only the
            // cached ones.
            first = next;
            frames.clear();
            used = 0;
        }
    }
}

// A typed test has to be listed here to run, and GoogleTest reports one that was left out. The
// file that includes this header instantiates the suite with its Api type.
REGISTER_TYPED_TEST_SUITE_P(Chan, ModesReadOrder, ReaderResetLeavesOtherReadersTheirFrames,
                            RecordsStraddlingTheRingEndReadBackWhole, IndexesAcross2To32,
                            ExactFitDropsEverythingOlderOneByteMoreIsRefused, GatherAndScatterFollowTheIovecOrder,
                            FrameLargerThanTheBuffersFailsUntilReset, ZeroLengthFrameIsConsumedSilently,
                            WriterReopenKeepsTheFrames, TimedReads, RefusedCalls,
                            LongNamesCompareOverTheFirst128Characters, MatchesASimpleModel);

}  // namespace qz::test::bufchan
