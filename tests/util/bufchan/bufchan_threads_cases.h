// The threaded buffer-channel case, typed over the channel API as
// bufchan_cases.h.
#pragma once

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "util/qz_types.h"

namespace qz::test::bufchan {

// One writer and three readers on one channel, as the programs run them:
// readers may lose frames to overrun, but what they get comes in order and
// whole.
template <typename Api>
class ChanThreads : public ::testing::Test {};
TYPED_TEST_SUITE_P(ChanThreads);

inline void fill_frame(QZ_U8* p, QZ_U32 seq, QZ_U32 len) {
    memcpy(p, &seq, 4);
    memcpy(p + 4, &len, 4);
    for (QZ_U32 i = 8; i < len; i++) p[i] = static_cast<QZ_U8>(seq * 13 + i);
}

inline bool check_frame(const QZ_U8* p, int n, QZ_U32* seq) {
    if (n < 8) return false;
    QZ_U32 len;
    memcpy(seq, p, 4);
    memcpy(&len, p + 4, 4);
    if (len != static_cast<QZ_U32>(n)) return false;
    for (QZ_U32 i = 8; i < len; i++) {
        if (p[i] != static_cast<QZ_U8>(*seq * 13 + i)) return false;
    }
    return true;
}

TYPED_TEST_P(ChanThreads, OneWriterThreeReadersKeepOrderAndPayload) {
    using Api = TypeParam;
    constexpr QZ_U32 kFrames = 4000;
    enum { kLiveCached = 3, kWrite = 4, kOldest = 10, kOldestCached = 11 };
    ASSERT_EQ(Api::mkfifo("threads", 64 * 1024), 0);
    void* w = Api::open("threads", kWrite);
    ASSERT_NE(w, nullptr);
    const int modes[3] = {kLiveCached, kOldest, kOldestCached};
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    struct Result {
        QZ_U32 got = 0, bad = 0, disorder = 0, last = 0;
    } res[3];
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) {
        void* r = Api::open("threads", modes[i]);
        ASSERT_NE(r, nullptr);
        readers.emplace_back([r, i, &done, &ready, &res] {
            std::vector<QZ_U8> a(100), b(3000);  // scattered over two buffers
            std::vector<QZ_U8> whole(3100);
            iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
            Result& out = res[i];
            bool seen = false;
            ready++;
            for (;;) {
                // Over only when a read that began after the last write
                // found nothing: a reader starved until then still reads
                // what is retained for it.
                const bool over = done.load();
                int n = Api::readv(r, v, 2, 100);
                if (n == 0) {
                    if (over) break;
                    continue;
                }
                memcpy(whole.data(), a.data(), std::min<size_t>(n, a.size()));
                if (n > 100) memcpy(whole.data() + 100, b.data(), n - 100);
                QZ_U32 seq;
                if (!check_frame(whole.data(), n, &seq)) {
                    out.bad++;
                    continue;
                }
                if (seen && seq <= out.last) out.disorder++;
                seen = true;
                out.last = seq;
                out.got++;
            }
            Api::close(r);
        });
    }
    // Readers must be in their loops before the writer runs, or on a loaded
    // machine the writer can finish before a reader ever looks.
    while (ready.load() < 3) std::this_thread::yield();
    std::vector<QZ_U8> frame(3100);
    for (QZ_U32 seq = 0; seq < kFrames; seq++) {
        QZ_U32 len = 8 + (seq * 37) % 3000;
        fill_frame(frame.data(), seq, len);
        iovec v{frame.data(), len};
        ASSERT_EQ(Api::writev(w, &v, 1), static_cast<int>(len));
        if (seq % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    for (auto& t : readers) t.join();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(res[i].bad, 0u) << "reader " << i;
        EXPECT_EQ(res[i].disorder, 0u) << "reader " << i;
        // The newest frame is always retained, so a reader that resumes at
        // the oldest frame when overrun ends on it; one that jumps to the
        // newest point may skip past it, and past every frame when it was
        // overrun before its first read (a starved thread on a busy machine).
        if (modes[i] != kOldest) {
            EXPECT_GT(res[i].got, 0u) << "reader " << i;
            EXPECT_EQ(res[i].last, kFrames - 1) << "reader " << i;
        }
    }
    Api::close(w);
    EXPECT_EQ(Api::unlink("threads"), 0);
}

REGISTER_TYPED_TEST_SUITE_P(ChanThreads, OneWriterThreeReadersKeepOrderAndPayload);

}  // namespace qz::test::bufchan
