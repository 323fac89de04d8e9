// The radio-module connection of the upgrade service: the reply reader over
// a socket pair (frames split, joined, too long, too big for the caller),
// the reply record, the frames it sends, and the send-and-wait and the wait
// for the module's verdict against the fake module.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/emulation.h"
#include "support/fake_radio/fake_radio.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/temp_root.h"
#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_net.h"
#include "upgrade/qz_upgrade_timing.h"
#include "upgrade/qz_upgrade_wifiapp.h"
#include "util/misc/qz_time.h"

using namespace qz::test;

namespace {

using Bytes = std::vector<QZ_U8>;

Bytes module_frame(QZ_U8 cmd, QZ_U32 seq, QZ_U8 suc) {
    qz_vxr_upgrade_reply_t r{};
    r.seq = seq;
    r.suc = suc;
    QZ_U8 rec[sizeof(r)];
    qz_vxr_upgrade_reply_pack(&r, rec, sizeof(rec));
    Bytes f(QZ_WIFIMSG_MAX_LEN);
    f.resize(qz_wifimsg_build(f.data(), f.size(), cmd, rec, sizeof(rec), DEV_AR9342_AP, "AP_123", 0,
                              QZ_WIFI_ORDER_BE));
    return f;
}

class NetReader : public ::testing::Test {
public:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        w_ = qz_upgrade_wifiapp_wrap(sv[0]);
        peer_ = sv[1];
    }
    void TearDown() override {
        if (w_) qz_upgrade_wifiapp_close(w_);
        if (peer_ >= 0) close(peer_);
    }
    void put(const Bytes& b) { ASSERT_EQ(write(peer_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // One receive: the command, or -1 for nothing.
    int take(Bytes* payload = nullptr, QZ_U32 room = QZ_WIFIMSG_DATA_MAX, QZ_U32 waitMs = 200) {
        Bytes buf(room);
        QZ_U8 cmd = 0;
        QZ_U32 len = 0;
        if (qz_upgrade_wifiapp_recv(w_, buf.data(), room, &cmd, &len, waitMs) == nullptr) return -1;
        if (payload) *payload = Bytes(buf.begin(), buf.begin() + len);
        return cmd;
    }
    qz_upgrade_wifi_t* w_ = nullptr;
    int peer_ = -1;
};

}  // namespace

TEST_F(NetReader, RepliesTakenOneFrameAtATime) {
    const Bytes r6 = module_frame(6, 2, 0), r7 = module_frame(7, 0, 1);
    // Split over two reads: the first call finds half a frame and keeps it.
    put(Bytes(r6.begin(), r6.begin() + 10));
    EXPECT_EQ(take(), -1);
    put(Bytes(r6.begin() + 10, r6.end()));
    Bytes p;
    ASSERT_EQ(take(&p), 6);
    QZ_U32 seq = 0;
    QZ_U8 suc = 9;
    ASSERT_EQ(qz_upgrade_wifiapp_reply(p.data(), p.size(), &seq, &suc), 0);
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(suc, 0);
    // Two in one read come out in order; nothing behind a frame is lost.
    Bytes two = r7;
    two.insert(two.end(), r6.begin(), r6.end());
    put(two);
    EXPECT_EQ(take(), 7);
    EXPECT_EQ(take(), 6);
    EXPECT_EQ(w_->emErr, EM_WIFI_OK);
}

TEST_F(NetReader, ProtocolErrorsEndTheConnectionsUse) {
    struct {
        const char* what;
        Bytes bytes;
        QZ_U32 room;
        QZ_UPGRADE_WIFI_ERR_T err;
    } rows[] = {
        {"length 1461", [] { Bytes h = module_frame(6, 1, 0); h[4] = 0x05, h[5] = 0xB5; return h; }(), 1460,
         EM_WIFI_PROTOCOL},
        {"reply larger than the caller's room", module_frame(6, 1, 0), 36, EM_WIFI_PROTOCOL},
        {"module closed the connection", {}, 1460, EM_WIFI_CLOSED},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        if (r.bytes.empty()) {
            close(peer_);
            peer_ = -1;
        } else {
            put(r.bytes);
        }
        EXPECT_EQ(take(nullptr, r.room), -1);
        EXPECT_EQ(w_->emErr, r.err);
        // Nothing more is read from it, and no wait is spent (a reader that
        // waited would take the 10 s).
        const QZ_U64 t0 = qz_gettimeofsystem();
        EXPECT_EQ(take(nullptr, 1460, 10000), -1);
        EXPECT_LT(qz_gettimeofsystem() - t0, 5000u);
    }
}

TEST(NetRecord, ReplyNeedsItsFirstFiveBytes) {
    const Bytes whole = {0, 0, 0, 3, 1, 0xEE};
    struct {
        size_t len;
        int r;
    } rows[] = {{0, -1}, {3, -1}, {4, -1}, {5, 0}, {6, 0}};
    for (auto& row : rows) {
        QZ_U32 seq = 0;
        QZ_U8 suc = 0;
        EXPECT_EQ(qz_upgrade_wifiapp_reply(whole.data(), row.len, &seq, &suc), row.r) << row.len;
        if (row.r == 0) {
            EXPECT_EQ(seq, 3u);
            EXPECT_EQ(suc, 1);
        }
    }
}

TEST(NetRecord, FramesCarryThisUnitsIdentityAndCounter) {
    QZ_U8 f1[QZ_WIFIMSG_MAX_LEN], f2[QZ_WIFIMSG_MAX_LEN];
    qz_vxr_upgrade_firmware_t b{};
    b.seq = 1;
    b.len = 3;
    b.data[0] = 0xAB;
    QZ_U8 rec[sizeof(b)];
    ASSERT_EQ(qz_vxr_upgrade_firmware_pack(&b, rec, sizeof(rec)), 552);
    ASSERT_EQ(qz_vxr_makehdr(f1, 6, rec, sizeof(rec), DEV_M47F_TX, "TX_123"), 552 + 19);
    ASSERT_EQ(qz_vxr_makehdr(f2, 5, nullptr, 0, DEV_M47F_TX, "TX_123"), 19);
    // version, command, big-endian length, device type, id, then the record.
    const Bytes head = {1, 6, 0, 0, 0x02, 0x28, 1, 'T', 'X', '_', '1', '2', '3', 0, 0};
    EXPECT_EQ(Bytes(f1, f1 + 15), head);
    EXPECT_EQ(Bytes(f1 + 19, f1 + 28), (Bytes{0, 0, 0, 1, 0, 0, 0, 3, 0xAB}));
    // The sequence is the sender's counter in its own (little-endian) order.
    QZ_U32 s1, s2;
    memcpy(&s1, f1 + 15, 4);
    memcpy(&s2, f2 + 15, 4);
    EXPECT_EQ(s2, s1 + 1);
    EXPECT_EQ(qz_vxr_makehdr(f1, 6, rec, QZ_WIFIMSG_DATA_MAX + 1, DEV_M47F_TX, "TX_123"), -1);
    EXPECT_EQ(qz_vxr_makehdr(f1, 5, nullptr, 0, DEV_M47F_TX, nullptr), -1);
}

// ---- against the fake module

namespace {

class NetModule : public RootTest {
public:
    void SetUp() override {
        ASSERT_TRUE(radio_.listening());
        w_ = qz_upgrade_wifiapp_open("127.0.0.1", static_cast<QZ_U16>(radio_.port()), 1500);
        ASSERT_NE(w_, nullptr);
    }
    void TearDown() override {
        if (w_) qz_upgrade_wifiapp_close(w_);
        qz_upgrade_set_timing(nullptr);
    }
    FakeRadio radio_;
    qz_upgrade_wifi_t* w_ = nullptr;
};

}  // namespace

TEST_F(NetModule, SendAndWaitTakesOnlyAWholeAnswer) {
    const QZ_U32 wait = 2000 * time_scale();
    struct {
        const char* what;
        std::function<void()> arrange;
        int r;
    } rows[] = {
        {"answer", [] {}, 0},
        {"answer split in three pieces", [&] { radio_.set_split({7, 11}); }, 0},
        {"answer of 3 bytes", [&] { radio_.set_reply_len(5, 3); }, -1},
        {"answer announcing 65536 bytes", [&] { radio_.set_huge_reply(true); }, -1},
        {"no answer", [&] { radio_.set_silent(true); }, -1},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        radio_.set_split({});
        radio_.set_reply_len(5, -1);
        radio_.set_huge_reply(false);
        radio_.set_silent(false);
        SetUp();
        row.arrange();
        const QZ_U64 t0 = qz_gettimeofsystem();
        EXPECT_EQ(qz_upgrade_wifiapp_sndrcv(w_, VXR_WIFI_UPGRADE_START, VXR_WIFI_UPGRADE_START, nullptr, 0, wait),
                  row.r);
        const QZ_U64 took = qz_gettimeofsystem() - t0;
        // Bounded on the monotonic clock, whatever the module does: a wait
        // counted again (for each piece, for a short answer) takes twice.
        EXPECT_LT(took, wait * 7 / 4);
        if (std::string(row.what) == "no answer") {
            EXPECT_GE(took, wait);
        }
    }
}

TEST_F(NetModule, VerdictWaitedForUpToItsBound) {
    qz_upgrade_ctrl_t* c = qz_upgrade_ctrl();
    qz_upgrade_timing_t t = qz_upgrade_timing_default();
    t.u32WifiEndMs = 1500 * time_scale();
    qz_upgrade_set_timing(&t);
    struct {
        int delayMs;
        int r;
    } rows[] = {{700 * time_scale(), 0}, {3000 * time_scale(), -1}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.delayMs);
        radio_.set_end_delay(row.delayMs);
        c->hWifiHandle = w_;
        ASSERT_EQ(qz_upgrade_wifiapp_sndrcv(w_, VXR_WIFI_UPGRADE_START, VXR_WIFI_UPGRADE_START, nullptr, 0,
                                            10000 * time_scale()),
                  0);
        const QZ_U64 t0 = qz_gettimeofsystem();
        // Nothing was sent: the XOR of no bytes is 0.
        EXPECT_EQ(_qz_upgrade_wifiapp_end(c, 0), row.r);
        const QZ_U64 took = qz_gettimeofsystem() - t0;
        if (row.r == 0) {
            EXPECT_GE(took, static_cast<QZ_U64>(row.delayMs) - 50);
        } else {
            EXPECT_GE(took, t.u32WifiEndMs);
        }
        c->hWifiHandle = nullptr;
        TearDown();
        SetUp();
        qz_upgrade_set_timing(&t);
    }
}

TEST(NetReset, AResetConnectionEndsTheWaitAtOnce) {
    // A TCP pair on loopback; the module's end closes with a reset.
    sockaddr_in sa{};
    const int lsn = listen_loopback(1, &sa);
    ASSERT_GE(lsn, 0);
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof(addr));
    qz_upgrade_wifi_t* w = qz_upgrade_wifiapp_open(addr, ntohs(sa.sin_port), 1500);
    ASSERT_NE(w, nullptr);
    const int peer = accept(lsn, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const linger hard = {1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    close(peer);
    close(lsn);

    const QZ_U32 wait = 10000u * time_scale();
    QZ_U8 buf[64], cmd = 0;
    QZ_U32 n = 0;
    const QZ_U64 t0 = qz_gettimeofsystem();
    EXPECT_EQ(qz_upgrade_wifiapp_recv(w, buf, sizeof(buf), &cmd, &n, wait), nullptr);
    // Not a spin through the whole wait: the connection is done with.
    EXPECT_LT(qz_gettimeofsystem() - t0, wait / 2);
    EXPECT_EQ(w->emErr, EM_WIFI_CLOSED);
    qz_upgrade_wifiapp_close(w);
}
