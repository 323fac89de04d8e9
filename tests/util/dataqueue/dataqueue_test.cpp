/*
 * Exercises a byte fifo first, then a queue of fixed-size messages, on one thread and on several.
 * The fifo cases look straight into its pointers and counts, while the queue cases go through the
 * handle and judge by return codes and payload. Message bytes are generated from a tag, so the
 * receiving side rebuilds what it expects instead of sharing buffers with the sender. Results
 * written by a helper thread are read after its join or through an atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "util/dataqueue/qz_dataqueue.h"
#include "util/dataqueue/qz_fifo.h"

namespace {

using namespace std::chrono_literals;

// Byte i is tag + i * 7 modulo 256, so two different tags differ in every byte and a swapped or
// mixed message can't compare equal. The default size is the message size of the Queue fixture.
std::vector<QZ_U8> msg(QZ_U8 tag, size_t n = 2048) {
    std::vector<QZ_U8> m(n);
    for (size_t i = 0; i < n; i++) m[i] = static_cast<QZ_U8>(tag + i * 7);
    return m;
}

TEST(Fifo, WriteAcrossTheEndIsSplitAndReadBackInOrder) {
    qz_fifo_t* f = qz_fifo_alloc(10);
    ASSERT_NE(f, nullptr);
    std::vector<QZ_U8> a = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(qz_fifo_generic_write(f, a.data(), 7, nullptr), 7);
    qz_fifo_drain(f, 5);
    EXPECT_EQ(qz_fifo_size(f), 2);
    std::vector<QZ_U8> b = {10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(qz_fifo_generic_write(f, b.data(), 8, nullptr), 8);  // 3 to the end, 5 from the start
    // Seven written, five drained and eight written leave ten. Both pointers now stand at offset
    // 5, as they do again once the fifo is empty, so the pointers alone can't tell full from
    // empty.
    EXPECT_EQ(qz_fifo_size(f), 10);
    EXPECT_EQ(qz_fifo_space(f), 0);
    EXPECT_EQ(f->rptr, f->wptr);  // full: all storage bytes used
    std::vector<QZ_U8> out(10);
    // A read reports success as 0, not as the number of bytes, unlike the write above.
    EXPECT_EQ(qz_fifo_generic_read(f, out.data(), 10, nullptr), 0);
    EXPECT_EQ(out, (std::vector<QZ_U8>{6, 7, 10, 11, 12, 13, 14, 15, 16, 17}));
    // The counts run on past the storage size instead of wrapping with the pointers: 5 drained +
    // 10 read, and 7 + 8 written.
    EXPECT_EQ(f->rndx, 15u);
    EXPECT_EQ(f->wndx, 15u);
    qz_fifo_reset(f);
    EXPECT_EQ(qz_fifo_size(f), 0);
    EXPECT_EQ(f->rptr, f->buffer);
    qz_fifo_freep(&f);
    EXPECT_EQ(f, nullptr);
    qz_fifo_free(nullptr);
}

TEST(Fifo, CopyFunctionsSeeEachPieceAndMayStopEarly) {
    qz_fifo_t* f = qz_fifo_alloc(8);
    // Draining the empty fifo moves only the read side, so the write pointer and count are set to
    // match by hand. That leaves it empty at offset 6 of 8, with two bytes before the end.
    qz_fifo_drain(f, 6);  // both pointers near the end
    f->wptr = f->rptr;
    f->wndx = f->rndx;
    struct Src {
        std::vector<int> pieces;
        int limit;
    } src{{}, 100};
    // The fifo hands its source argument through as s and calls once per contiguous piece. The
    // limit is checked only on entry, so a piece may overshoot it: with limit 1 the two-byte piece
    // is still filled whole, and the next call returns 0.
    auto produce = [](void* s, void* dst, int len) -> int {
        auto* st = static_cast<Src*>(s);
        st->pieces.push_back(len);
        if (st->limit <= 0) return 0;
        memset(dst, 0xAB, len);
        st->limit -= len;
        return len;
    };
    EXPECT_EQ(qz_fifo_generic_write(f, &src, 5, produce), 5);
    EXPECT_EQ(src.pieces, (std::vector<int>{2, 3}));
    src = {{}, 1};  // the second piece produces nothing: the write stops
    qz_fifo_reset(f);
    qz_fifo_drain(f, 6);
    f->wptr = f->rptr;
    f->wndx = f->rndx;
    EXPECT_EQ(qz_fifo_generic_write(f, &src, 5, produce), 2);
    std::vector<int> seen;
    auto consume = [](void* d, void*, int len) -> int {
        static_cast<std::vector<int>*>(d)->push_back(len);
        return len;
    };
    // Starting at offset 7 leaves one byte before the end, so three bytes are read as pieces of 1
    // and 2.
    qz_fifo_reset(f);
    qz_fifo_drain(f, 7);
    f->wptr = f->rptr;
    f->wndx = f->rndx;
    QZ_U8 three[3] = {1, 2, 3};
    qz_fifo_generic_write(f, three, 3, nullptr);
    qz_fifo_generic_read(f, &seen, 3, consume);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    qz_fifo_free(f);
}

// Gives each case a fresh queue of five 2048-byte messages. TearDown runs even when SetUp fails,
// which is why q starts as null: destroy accepts that.
class Queue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qz_dataqueue_create(2048, 5, &q), 0); }
    void TearDown() override { qz_dataqueue_destroy(q); }
    QZ_HANDLE q = nullptr;
};

TEST_F(Queue, FiveFitTheSixthIsRefusedAndTheyComeOutInOrder) {
    for (int i = 0; i < 5; i++) EXPECT_EQ(qz_dataqueue_send(q, msg(i).data(), 2048, 0), 2048);
    EXPECT_EQ(qz_dataqueue_send(q, msg(9).data(), 2048, 0), -1);
    std::vector<QZ_U8> out(2048);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(qz_dataqueue_receive(q, out.data(), 2048, 0), 2048);
        EXPECT_EQ(out, msg(i));
    }
    EXPECT_EQ(qz_dataqueue_receive(q, out.data(), 2048, 0), -1);  // empty: at once
}

TEST_F(Queue, WrapsAroundTheRingKeepingOrder) {
    std::vector<QZ_U8> out(2048);
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 7; round++) {
        // A length of 0 stands for the full message size here, for send and receive alike. Batches
        // of three in a queue of five start at a different place each round: counted modulo five,
        // at 0, 3, 1, 4, 2, 0, 3.
        for (int i = 0; i < 3; i++) ASSERT_EQ(qz_dataqueue_send(q, msg(next_in++).data(), 0, 0), 2048);
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(qz_dataqueue_receive(q, out.data(), 0, 0), 2048);
            ASSERT_EQ(out, msg(next_out++));
        }
    }
}

TEST_F(Queue, FlushReturnsTheBytesAndWakesABlockedSender) {
    for (int i = 0; i < 5; i++) qz_dataqueue_send(q, msg(i).data(), 2048, 0);
    std::atomic<int> rc{0};
    std::thread sender([&] { rc = qz_dataqueue_send(q, msg(42).data(), 2048, 1); });
    // Gives the sender time to block; rc would already be 2048 or -1 had the call returned.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rc.load(), 0);  // still blocked on the full queue
    EXPECT_EQ(qz_dataqueue_flush(q), 10240);
    sender.join();
    EXPECT_EQ(rc.load(), 2048);  // found room after the flush
    std::vector<QZ_U8> out(2048);
    EXPECT_EQ(qz_dataqueue_receive(q, out.data(), 2048, 0), 2048);
    EXPECT_EQ(out, msg(42));
    for (int i = 0; i < 3; i++) qz_dataqueue_send(q, msg(i).data(), 2048, 0);
    // The receive above emptied the queue, so only the three new messages count: 3 * 2048.
    EXPECT_EQ(qz_dataqueue_flush(q), 6144);
}

TEST_F(Queue, BlockingReceiverGetsTheNextMessage) {
    std::vector<QZ_U8> out(2048);
    std::atomic<int> rc{0};
    std::thread rx([&] { rc = qz_dataqueue_receive(q, out.data(), 2048, 1); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(qz_dataqueue_send(q, msg(3).data(), 2048, 0), 2048);
    rx.join();
    EXPECT_EQ(rc.load(), 2048);
    EXPECT_EQ(out, msg(3));
}

TEST(QueueArgs, Refused) {
    QZ_HANDLE h = nullptr;
    EXPECT_EQ(qz_dataqueue_create(0, 5, &h), -1);
    EXPECT_EQ(qz_dataqueue_create(2048, 0, &h), -1);
    EXPECT_EQ(qz_dataqueue_create(2048, 5, nullptr), -1);
    QZ_U8 b[8] = {};
    EXPECT_EQ(qz_dataqueue_send(nullptr, b, 8, 0), -1);
    EXPECT_EQ(qz_dataqueue_receive(nullptr, b, 8, 0), -1);
    EXPECT_EQ(qz_dataqueue_destroy(nullptr), 0);
}

// The owners destroy the queue while their worker is blocked in it: every
// blocked thread must return -1, and the memory goes only after they left.
TEST(QueueDestroy, ReleasesBlockedSendersAndReceiversThenRefusesTheHandle) {
    QZ_HANDLE full = nullptr, empty = nullptr;
    ASSERT_EQ(qz_dataqueue_create(64, 2, &full), 0);
    ASSERT_EQ(qz_dataqueue_create(64, 2, &empty), 0);
    QZ_U8 m[64] = {1};
    qz_dataqueue_send(full, m, 64, 0);
    qz_dataqueue_send(full, m, 64, 0);
    // Each thread writes just its own element, senders 0 to 2 and receivers 3 to 5, and the vector
    // is never resized, so no lock is needed. The initial 0 can't pass for the expected -1.
    std::vector<int> rcs(6, 0);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++) {
        ts.emplace_back([&, i] {
            QZ_U8 b[64] = {};
            rcs[i] = qz_dataqueue_send(full, b, 64, 1);
        });
        ts.emplace_back([&, i] {
            QZ_U8 b[64] = {};
            rcs[3 + i] = qz_dataqueue_receive(empty, b, 64, 1);
        });
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(qz_dataqueue_destroy(full), 0);
    EXPECT_EQ(qz_dataqueue_destroy(empty), 0);
    for (auto& t : ts) t.join();
    EXPECT_EQ(rcs, std::vector<int>(6, -1));
    // After destroy the handle is refused without touching freed memory.
    QZ_U8 b[64] = {};
    EXPECT_EQ(qz_dataqueue_receive(empty, b, 64, 0), -1);
    EXPECT_EQ(qz_dataqueue_send(full, b, 64, 0), -1);
    EXPECT_EQ(qz_dataqueue_flush(full), -1);
    // A second destroy reports 0, as for a null handle, while the other calls return -1.
    EXPECT_EQ(qz_dataqueue_destroy(full), 0);
}

// Receive thread and worker as the programs use them.
TEST(QueueThreads, ProducerAndWorkerPassEveryMessageInOrder) {
    QZ_HANDLE q = nullptr;
    ASSERT_EQ(qz_dataqueue_create(2048, 5, &q), 0);
    constexpr int kCount = 2000;
    std::atomic<bool> ok{true};
    std::thread worker([&] {
        std::vector<QZ_U8> out(2048);
        for (int i = 0; i < kCount; i++) {
            // A mismatch is only recorded and the loop goes on: if the worker left early, the
            // producer would block for good once five messages were queued. Tags repeat every 256
            // messages, but losing a single one still shifts all later comparisons.
            if (qz_dataqueue_receive(q, out.data(), 2048, 1) != 2048 || out != msg(static_cast<QZ_U8>(i))) ok = false;
        }
    });
    for (int i = 0; i < kCount; i++) ASSERT_EQ(qz_dataqueue_send(q, msg(static_cast<QZ_U8>(i)).data(), 2048, 1), 2048);
    worker.join();
    EXPECT_TRUE(ok.load());
    qz_dataqueue_destroy(q);
}

}  // namespace
