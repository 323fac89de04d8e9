// Worker threads queue late replies while the server answers keep-alives,
// and go on queueing while the server stops: every reply arrives whole and
// in each thread's order, and a stop never pulls the channel from under a
// sender.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "recording_server.h"

namespace qz::test {
namespace {

using radio::RadioClient;

TEST_F(ServerTest, WorkersQueueRepliesDuringKeepAlives) {
    RadioClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.request(VXR_WIFI_SCAN_AP, {}, 3000));
    const int client = Recorder::get().seen().at(0).client;

    constexpr int kPerWorker = 150;
    constexpr int kKeepAlives = 40;
    std::atomic<bool> stopping{false}, stopped{false};
    std::atomic<int> refused{0}, after{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; w++) {
        workers.emplace_back([&, w] {
            auto send = [&](QZ_U32 i) {
                qz_vxr_rc_scan_result_t r{};
                r.u32Count = 1;
                r.astLoad[0] = {static_cast<QZ_U32>(w), i};
                return qz_sta_send_rc_scan_result(client, &r);
            };
            QZ_U32 i = 0;
            for (; i < kPerWorker; i++) {
                if (send(i) != 0) refused++;
            }
            while (!stopping) std::this_thread::yield();
            // Queueing on while the server stops, and after.
            while (!stopped) send(i++);
            for (int k = 0; k < 10; k++) after += send(i++) != 0;
        });
    }
    for (int k = 0; k < kKeepAlives; k++) {
        ASSERT_TRUE(c.send(VXR_WIFI_KEEP_ALIVE, c.keepalive_payload()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QZ_U32 next[3] = {0, 0, 0};
    int loads = 0, keepalives = 0;
    while (loads < 3 * kPerWorker || keepalives < kKeepAlives) {
        auto f = c.await(-1, 5000);
        ASSERT_TRUE(f) << loads << " loads, " << keepalives << " keep-alives";
        if (f->hdr.u8Cmd == VXR_WIFI_KEEP_ALIVE) {
            ASSERT_EQ(f->data.size(), 193u);
            keepalives++;
            continue;
        }
        ASSERT_EQ(f->hdr.u8Cmd, VXR_WIFI_RC_SCAN);
        qz_vxr_rc_scan_result_t r;
        ASSERT_EQ(qz_vxr_rc_scan_result_unpack(f->data.data(), f->data.size(), &r), 0);
        const QZ_U32 w = r.astLoad[0].u32Channel;
        ASSERT_LT(w, 3u);
        EXPECT_EQ(r.astLoad[0].u32Load, next[w]++) << "worker " << w;
        loads++;
    }
    EXPECT_EQ(refused.load(), 0);
    stopping = true;
    qz_netcomm_stop();
    stopped = true;
    for (auto& t : workers) t.join();
    EXPECT_EQ(after.load(), 30);
}

}  // namespace
}  // namespace qz::test
