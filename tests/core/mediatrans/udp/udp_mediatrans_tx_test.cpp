// The sending service: lifecycle refusals, receiver list, and what reaches a
// receiver's socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "core/mediatrans/udp/udp_mediatrans.h"
#include "udp_test_util.h"

namespace {

using qz::test::UdpPeer;

// Runs the sending service against real loopback sockets, with a test application supplying the
// frames. A test adds a receiver through a control request and pushes frames into the App queue;
// the service's read callback takes them out, and the test reads the resulting datagrams from the
// receiver's socket. The queue is guarded by a mutex and a condition variable, while the flags and
// counters are atomics shared with the callbacks. Receivers can be added only between start and
// stop.
struct Frame {
    media_head_t head;
    std::vector<QZ_U8> data;
};

// Application side of the sender: a frame queue the read callback waits on.
struct App {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Frame> frames;
    // before_channel stays -1 until read_before has run, so a test can tell "not called yet" from
    // channel index 0.
    std::atomic<int> before_channel{-1}, after_calls{0};
    std::atomic<int> fail_reads{0};
    // Only its address matters: it serves as the handle that read_before attaches to a receiver.
    int handle_token = 0;

    void push(Frame f) {
        std::lock_guard<std::mutex> lk(mu);
        frames.push_back(std::move(f));
        cv.notify_all();
    }

    // Stores a handle in the receiver's record, which a later delete request must hand back.
    static QZ_S32 read_before(udp_user_info_t* u, media_head_t*, QZ_U8*, QZ_U32, QZ_U32 ch, void* p) {
        auto* app = static_cast<App*>(p);
        app->before_channel = static_cast<int>(ch);
        u->pUser = &app->handle_token;
        return 0;
    }
    // Returns -1 for a failure, 0 when there is nothing to send and otherwise the number of data
    // bytes. The wait is limited to 100 ms so that control goes back to the service even when no
    // frame comes; an endless wait would hold up stop and delete.
    static QZ_S32 read(udp_user_info_t*, media_head_t* head, QZ_U8* data, QZ_U32 cap, void* p) {
        auto* app = static_cast<App*>(p);
        if (app->fail_reads.load()) return -1;
        std::unique_lock<std::mutex> lk(app->mu);
        if (!app->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return !app->frames.empty(); })) return 0;
        Frame f = std::move(app->frames.front());
        app->frames.pop_front();
        // The frame has already left the queue, so one that exceeds the buffer is dropped and not
        // tried again.
        if (f.data.size() > cap) return 0;
        *head = f.head;
        memcpy(data, f.data.data(), f.data.size());
        return static_cast<QZ_S32>(f.data.size());
    }
    static QZ_S32 read_after(udp_user_info_t*, media_head_t*, QZ_U8*, QZ_U32, void* p) {
        static_cast<App*>(p)->after_calls++;
        return 0;
    }
};

udp_transmit_ctx_t sender_table(QZ_U16 port) {
    udp_transmit_ctx_t t{};
    t.dev_type = QZ_UDP_DEV_SENDER;
    t.port = port;
    t.read_before = App::read_before;
    t.read = App::read;
    t.read_after = App::read_after;
    return t;
}

// The record starts zeroed, so a short address is followed by null bytes. chnl is the channel byte
// counted from 1, while read_before receives an index counted from 0.
udp_user_info_t user(const char* ip, QZ_U16 port, QZ_U8 chnl) {
    udp_user_info_t u{};
    strncpy(u.dst_ip, ip, sizeof(u.dst_ip));
    u.port = port;
    u.u8Chnl = chnl;
    return u;
}

// The length defaults to the record's size; a test passes another one to see it refused.
int ctl(QZ_HANDLE h, int code, udp_user_info_t* u, QZ_S32 len = sizeof(udp_user_info_t)) {
    return qz_udp_mediatrans_io_ctrl(h, code, reinterpret_cast<QZ_U8*>(u), len);
}

// Makes a frame whose bytes follow from seed and position, modulo 256: seed 1 gives 1, 14, 27 and
// so on. Lost, swapped or repeated pieces therefore show up when the data is compared.
Frame frame(media_encodetype_e type, size_t len, QZ_U8 seed) {
    Frame f{};
    f.head.encodetype = type;
    f.head.framelen = static_cast<QZ_U32>(len);
    f.head.fps = 60;
    f.head.pts = 123456789;
    f.head.u32Gop = 60;
    f.data.resize(len);
    for (size_t i = 0; i < len; i++) f.data[i] = static_cast<QZ_U8>(seed + i * 13);
    return f;
}

// Starts the service with no receivers; each test adds its own. Uninit in TearDown has to end the
// running service and any receivers still listed, while app is still alive.
class UdpSender : public ::testing::Test {
protected:
    void SetUp() override {
        udp_transmit_ctx_t t = sender_table(qz::test::free_udp_port());
        ASSERT_EQ(qz_udp_mediatrans_init(&h, &t, &app), 0);
        ASSERT_EQ(qz_udp_mediatrans_start(h), 0);
    }
    void TearDown() override { EXPECT_EQ(qz_udp_mediatrans_uninit(h), 0); }
    App app;
    QZ_HANDLE h = nullptr;
};

TEST(UdpSenderInit, RefusesBadTables) {
    QZ_HANDLE h = nullptr;
    App app;
    udp_transmit_ctx_t t = sender_table(40004);
    EXPECT_EQ(qz_udp_mediatrans_init(&h, nullptr, &app), -1);
    t.port = 0;
    EXPECT_EQ(qz_udp_mediatrans_init(&h, &t, &app), -1);
    // A fresh table before the next change, so that the zero port cannot be what causes the
    // refusal.
    t = sender_table(40004);
    t.dev_type = 2;
    EXPECT_EQ(qz_udp_mediatrans_init(&h, &t, &app), -1);
    t.dev_type = QZ_UDP_DEV_RECEIVER;  // the receiving side is not in this build
    EXPECT_EQ(qz_udp_mediatrans_init(&h, &t, &app), -1);
    t = sender_table(40004);
    t.read = nullptr;
    EXPECT_EQ(qz_udp_mediatrans_init(&h, &t, &app), -1);
    EXPECT_EQ(qz_udp_mediatrans_start(nullptr), -1);
    EXPECT_EQ(qz_udp_mediatrans_stop(nullptr), -1);
    EXPECT_EQ(qz_udp_mediatrans_uninit(nullptr), -1);
    EXPECT_EQ(qz_udp_mediatrans_io_ctrl(nullptr, ADD_MEDIATRANS_USER, nullptr, 0), -1);
}

// Walks through the states in order: control requests and stop are refused both before start and
// after stop, and a second start is refused while running. The last uninit is called on a started
// service.
TEST(UdpSenderInit, StartStopOrder) {
    App app;
    QZ_HANDLE h = nullptr;
    udp_transmit_ctx_t t = sender_table(qz::test::free_udp_port());
    ASSERT_EQ(qz_udp_mediatrans_init(&h, &t, &app), 0);
    EXPECT_EQ(qz_udp_mediatrans_stop(h), -1);  // not started
    udp_user_info_t u = user("127.0.0.1", 9, 1);
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &u), -1);  // not started
    EXPECT_EQ(qz_udp_mediatrans_start(h), 0);
    EXPECT_EQ(qz_udp_mediatrans_start(h), -1);  // already started
    EXPECT_EQ(qz_udp_mediatrans_stop(h), 0);
    EXPECT_EQ(qz_udp_mediatrans_stop(h), -1);  // already stopped
    EXPECT_EQ(ctl(h, GET_MEDIATRANS_USER_NUMBER, &u), -1);
    EXPECT_EQ(qz_udp_mediatrans_start(h), 0);  // start again after stop
    EXPECT_EQ(qz_udp_mediatrans_uninit(h), 0);
}

TEST_F(UdpSender, ReceiverListRequests) {
    UdpPeer rx;
    udp_user_info_t u = user("127.0.0.1", rx.port, 2);
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &u, 24 + 1), -1) << "length other than the record's";
    // The faulty records come before the first successful add. With the list still empty, none of
    // them can be refused merely as a duplicate address.
    udp_user_info_t bad = user("", rx.port, 1);
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &bad), -1);
    bad = user("127.0.0.1", 0, 1);
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &bad), -1);
    bad = user("not.an.ip", rx.port, 1);
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &bad), -1);
    bad = user("127.0.0.1", rx.port, 3);  // no such stream channel
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &bad), -1);

    ASSERT_EQ(ctl(h, ADD_MEDIATRANS_USER, &u), 0);
    // Receivers are told apart by address alone, so neither the other port nor the other channel
    // makes this a new one.
    udp_user_info_t dup = user("127.0.0.1", rx.port + 1, 1);  // same address, other port
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &dup), -1);
    EXPECT_EQ(ctl(h, GET_MEDIATRANS_USER_NUMBER, &u), 0);
    // An unknown request code is answered with 0, not with an error.
    EXPECT_EQ(ctl(h, 99, &u), 0);

    // Channel byte 2 reads the sub stream: index 1.
    for (int i = 0; i < 100 && app.before_channel.load() < 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(app.before_channel.load(), 1);

    udp_user_info_t other = user("127.0.0.9", rx.port, 1);
    EXPECT_EQ(ctl(h, DEL_MEDIATRANS_USER, &other), 0);  // unknown address: nothing to do
    EXPECT_EQ(app.after_calls.load(), 0);
    // Delete looks at the address only; port 0, which add refuses, does not matter here.
    udp_user_info_t del = user("127.0.0.1", 0, 0);
    EXPECT_EQ(ctl(h, DEL_MEDIATRANS_USER, &del), 0);
    // Checked without waiting: read_after must have run before the delete request returns.
    EXPECT_EQ(app.after_calls.load(), 1);
    EXPECT_EQ(del.pUser, &app.handle_token) << "delete hands back the receiver's handle";
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &u), 0) << "the address is free again";
}

// Follows three frames from the queue to the socket. The first needs seven datagrams, the other
// two fit into one each, the last of them filling it exactly: 9 + 36 + 1427 = 1472. The sequence
// number counts frames, and package_id starts again at 0 for each frame.
TEST_F(UdpSender, FramesReachTheReceiverCutAndNumbered) {
    UdpPeer rx;
    udp_user_info_t u = user("127.0.0.1", rx.port, 1);
    ASSERT_EQ(ctl(h, ADD_MEDIATRANS_USER, &u), 0);
    std::vector<Frame> sent = {frame(MEDIA_STREAM_H264, 10000, 1), frame(MEDIA_STREAM_AAC, 300, 2),
                               frame(MEDIA_STREAM_H265, 1427, 3)};
    for (const Frame& f : sent) app.push(f);
    for (size_t i = 0; i < sent.size(); i++) {
        std::vector<QZ_U8> msg;
        QZ_U16 pkg = 0;
        for (;;) {
            std::vector<QZ_U8> d = rx.recv();
            // Stops the test on an empty or short receive, before the head is unpacked and the
            // payload copied from offset 9.
            ASSERT_GE(d.size(), 9u) << "frame " << i;
            msg_head_t mh;
            qz_udp_msghead_unpack(d.data(), d.size(), &mh);
            EXPECT_EQ(mh.sequence, i + 1) << "a new receiver's first frame is 1";
            EXPECT_EQ(mh.package_id, pkg++);
            EXPECT_EQ(mh.type_id, sent[i].head.encodetype == MEDIA_STREAM_AAC ? 2 : 1);
            EXPECT_EQ(mh.length, d.size());
            msg.insert(msg.end(), d.begin() + 9, d.end());
            // The final flag is the only sign of a frame's end used here; the total size is
            // checked afterwards.
            if (mh.flag & QZ_UDP_FLAG_FINAL) break;
        }
        ASSERT_EQ(msg.size(), 36 + sent[i].data.size());
        media_head_t got;
        qz_udp_mediahead_unpack(msg.data(), 36, &got);
        EXPECT_EQ(0, memcmp(&got, &sent[i].head, sizeof(got)));
        EXPECT_TRUE(std::equal(sent[i].data.begin(), sent[i].data.end(), msg.begin() + 36));
    }
}

// One-byte frames keep this quick: 9 + 36 + 1 = 46 bytes, so each frame is exactly one datagram
// and each receive advances the sequence by one.
TEST_F(UdpSender, SequenceWrapsAfter65535) {
    UdpPeer rx;
    udp_user_info_t u = user("127.0.0.1", rx.port, 1);
    ASSERT_EQ(ctl(h, ADD_MEDIATRANS_USER, &u), 0);
    // Feed in windows so the receiving socket never overflows.
    const int total = 65537;
    QZ_U16 last = 0;
    int got = 0;
    while (got < total) {
        int batch = std::min(512, total - got);
        for (int i = 0; i < batch; i++) app.push(frame(MEDIA_STREAM_H264, 1, 0));
        for (int i = 0; i < batch; i++) {
            std::vector<QZ_U8> d = rx.recv();
            ASSERT_EQ(d.size(), 46u);
            msg_head_t mh;
            qz_udp_msghead_unpack(d.data(), d.size(), &mh);
            // The cast wraps like the 16-bit field: with got at 65535 the expected number is 0,
            // and with 65536 it is 1.
            ASSERT_EQ(mh.sequence, static_cast<QZ_U16>(got + 1)) << got;
            last = mh.sequence;
            got++;
        }
    }
    EXPECT_EQ(last, 1) << "65535 -> 0 -> 1";
}

TEST_F(UdpSender, ReadFailureEndsOnlyThatThread) {
    UdpPeer rx;
    // Set before the receiver is added, so that its very first read already fails.
    app.fail_reads = 1;
    udp_user_info_t u = user("127.0.0.1", rx.port, 1);
    ASSERT_EQ(ctl(h, ADD_MEDIATRANS_USER, &u), 0);
    // The failure is handled outside this thread, so the test polls for up to 200 x 5 ms, about
    // one second.
    for (int i = 0; i < 200 && app.after_calls.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(app.after_calls.load(), 1);
    EXPECT_EQ(ctl(h, ADD_MEDIATRANS_USER, &u), -1) << "the ended session stays listed";
    EXPECT_EQ(ctl(h, DEL_MEDIATRANS_USER, &u), 0);
    // The count stays at 1: read_after ran when the read failed, and the delete must not call it a
    // second time.
    EXPECT_EQ(app.after_calls.load(), 1);
}

}  // namespace
