// One writer and three readers on one channel, as the media engine runs
// them: readers may lose frames to overrun, but what they get comes in order
// and whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "util/bufchan/qz_bufchan.h"

namespace {

constexpr QZ_U32 kFrames = 4000;

// Frame: u32 sequence, u32 length, then bytes derived from both.
void fill(QZ_U8* p, QZ_U32 seq, QZ_U32 len) {
    memcpy(p, &seq, 4);
    memcpy(p + 4, &len, 4);
    for (QZ_U32 i = 8; i < len; i++) p[i] = static_cast<QZ_U8>(seq * 13 + i);
}

bool check(const QZ_U8* p, int n, QZ_U32* seq) {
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

TEST(BufchanThreads, OneWriterThreeReadersKeepOrderAndPayload) {
    ASSERT_EQ(qz_bufchan_mkfifo("threads", 64 * 1024), 0);
    void* w = qz_bufchan_open("threads", QZ_BUFCHAN_WRITE);
    ASSERT_NE(w, nullptr);
    const int modes[3] = {QZ_BUFCHAN_READ_LIVE_CACHED, QZ_BUFCHAN_READ_OLDEST, QZ_BUFCHAN_READ_OLDEST_CACHED};
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    struct Result {
        QZ_U32 got = 0, bad = 0, disorder = 0, last = 0;
    } res[3];
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) {
        void* r = qz_bufchan_open("threads", modes[i]);
        ASSERT_NE(r, nullptr);
        readers.emplace_back([r, i, &done, &ready, &res] {
            std::vector<QZ_U8> a(100), b(3000);  // scattered over two buffers
            std::vector<QZ_U8> whole(3100);
            iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
            Result& out = res[i];
            bool seen = false;
            ready++;
            for (;;) {
                int n = qz_bufchan_readv(r, v, 2, 100);
                if (n == 0) {
                    if (done.load()) break;
                    continue;
                }
                memcpy(whole.data(), a.data(), std::min<size_t>(n, a.size()));
                if (n > 100) memcpy(whole.data() + 100, b.data(), n - 100);
                QZ_U32 seq;
                if (!check(whole.data(), n, &seq)) {
                    out.bad++;
                    continue;
                }
                if (seen && seq <= out.last) out.disorder++;
                seen = true;
                out.last = seq;
                out.got++;
            }
            qz_bufchan_close(r);
        });
    }
    // Readers must be in their loops before the writer runs, or on a loaded
    // machine the writer can finish before a reader ever looks.
    while (ready.load() < 3) std::this_thread::yield();
    std::vector<QZ_U8> frame(3100);
    for (QZ_U32 seq = 0; seq < kFrames; seq++) {
        QZ_U32 len = 8 + (seq * 37) % 3000;
        fill(frame.data(), seq, len);
        iovec v{frame.data(), len};
        ASSERT_EQ(qz_bufchan_writev(w, &v, 1), static_cast<int>(len));
        if (seq % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    for (auto& t : readers) t.join();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(res[i].bad, 0u) << "reader " << i;
        EXPECT_EQ(res[i].disorder, 0u) << "reader " << i;
        EXPECT_GT(res[i].got, 0u) << "reader " << i;
        // The newest frame is always retained, so a reader that resumes at
        // the oldest frame when overrun ends on it; one that jumps to the
        // newest point may skip past it.
        if (modes[i] != QZ_BUFCHAN_READ_OLDEST) {
            EXPECT_EQ(res[i].last, kFrames - 1) << "reader " << i;
        }
    }
    qz_bufchan_close(w);
    EXPECT_EQ(qz_bufchan_unlink("threads"), 0);
}

}  // namespace
