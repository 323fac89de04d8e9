// The owners' arrangement: the receive callback copies each datagram into a
// data queue of 5 x 2048 without blocking, a worker takes them out; at
// shutdown the queue's destroy releases the blocked worker.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/temp_root.h"
#include "util/dataqueue/qz_dataqueue.h"
#include "util/ipc/qz_ipc.h"
#include "util/vxr/qz_vxr.h"

namespace {

struct Owner {
    QZ_HANDLE queue = nullptr;
    std::atomic<int> dropped{0};
    static int on_datagram(void* data, int len, void* user) {
        auto* o = static_cast<Owner*>(user);
        QZ_U8 msg[QZ_IPC_MSG_MAX] = {};
        memcpy(msg, data, static_cast<size_t>(len));
        if (qz_dataqueue_send(o->queue, msg, sizeof(msg), 0) < 0) o->dropped++;
        return 0;
    }
};

class IpcWorker : public qz::test::RootTest {};

TEST_F(IpcWorker, ReceiveThreadFeedsTheWorkerAndShutdownReleasesIt) {
    Owner owner;
    ASSERT_EQ(qz_dataqueue_create(QZ_IPC_MSG_MAX, 5, &owner.queue), 0);
    QZ_HANDLE sys = qz_ipc_create(EM_MODULE_MANAGER, QZ_IPC_MANAGER_PORT);
    QZ_HANDLE app = qz_ipc_create(EM_MODULE_APP, QZ_IPC_APP_PORT);
    ASSERT_NE(sys, nullptr);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(qz_ipc_register(sys, Owner::on_datagram, &owner), 0);
    ASSERT_EQ(qz_ipc_start(sys), 0);

    constexpr int kCount = 300;
    std::atomic<int> handled{0}, lastSeq{-1}, disorder{0}, workerRc{0};
    std::thread worker([&] {
        QZ_U8 msg[QZ_IPC_MSG_MAX];
        for (;;) {
            int rc = qz_dataqueue_receive(owner.queue, msg, sizeof(msg), 1);
            if (rc < 0) {
                workerRc = rc;
                return;
            }
            int seq;
            memcpy(&seq, msg, sizeof(seq));
            if (seq <= lastSeq.load()) disorder++;
            lastSeq = seq;
            handled++;
        }
    });
    for (int seq = 0; seq < kCount; seq++) {
        QZ_U8 buf[64] = {};
        memcpy(buf, &seq, sizeof(seq));
        ASSERT_EQ(qz_ipc_notify(app, QZ_IPC_MANAGER_PORT, buf, sizeof(buf)), 64);
        if (seq % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Everything sent was either handled or dropped by the full queue.
    for (int i = 0; i < 300 && handled + owner.dropped < kCount; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(handled + owner.dropped, kCount);
    EXPECT_GT(handled.load(), 0);
    EXPECT_EQ(disorder.load(), 0);

    // Shutdown as the owners do it: stop receiving, then destroy the queue
    // while the worker is blocked in it, then join the worker.
    EXPECT_EQ(qz_ipc_stop(sys), 0);
    EXPECT_EQ(qz_dataqueue_destroy(owner.queue), 0);
    worker.join();
    EXPECT_EQ(workerRc.load(), -1);
    EXPECT_EQ(qz_ipc_destroy(sys), 0);
    EXPECT_EQ(qz_ipc_destroy(app), 0);
}

}  // namespace
