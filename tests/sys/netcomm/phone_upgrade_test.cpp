// Phone upgrade channel (TCP 60008, both builds): uploads over real TCP
// with the qz_phone tool and a scripted phone, the stream parser driven
// directly, and the idle time-out on the seam clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "support/log_capture.h"
#include "support/temp_root.h"
#include "sys/netcomm/phone_fixture.h"
#include "upgrade/qz_upgrade_capacity.h"

namespace {

using qz::test::Bytes;
using qz::test::finish_payload;
using qz::test::pack_payload;
using qz::test::PhoneClient;
using qz::test::start_payload;
using qz::test::upgrade_frame;
using qz::test::UnitFrame;

const std::string kImage = qz_phoneupgrade_image_path();

Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<QZ_U8>(g());
    return b;
}

QZ_U8 status_of(const Bytes& reply) { return reply.empty() ? 0xEE : reply[0]; }

qz_upgrade_data_ack_t ack_of(const Bytes& reply) {
    qz_upgrade_data_ack_t a{};
    a.u8packstatus = 0xEE;
    qz_upgrade_data_ack_unpack(reply.data(), static_cast<QZ_U32>(reply.size()), &a);
    return a;
}

struct UploadTcp : qz::test::RootTest {
    qz::test::PhoneServer srv;
    void SetUp() override { ASSERT_TRUE(srv.start(false)); }
    void TearDown() override {
        srv.stop();
        qz_phoneupgrade_set_io(nullptr);
    }
    std::string image_file() { return root.at(kImage); }
    Bytes image() {
        std::string s = root.read(kImage);
        return Bytes(s.begin(), s.end());
    }
    std::string write_file(const std::string& name, const Bytes& b) {
        root.write(name, std::string(b.begin(), b.end()));
        return root.at(name);
    }
    std::vector<std::string> tool(const std::string& file, std::vector<std::string> more = {}) {
        std::vector<std::string> a{"--upgrade-port", std::to_string(srv.upgrade_port()), "upload", file};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

// 3 MB in 4096-byte packs, into a root without the firmware folder.
TEST_F(UploadTcp, ThreeMegabytesThroughTheTool) {
    std::filesystem::remove_all(root.at("/tmp/firmware"));
    const Bytes pkg = random_bytes(3 * 1024 * 1024, 1);
    auto r = qz::test::run_phone(tool(write_file("/pkg.bin", pkg)), root.at("/phone.out"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("complete status 2 (3145728 bytes in 768 packs)"), std::string::npos) << r.out;
    EXPECT_TRUE(image() == pkg);
    struct stat st;
    ASSERT_EQ(stat(root.at("/tmp/firmware").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto calls = srv.owner.requests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].type, EM_NETCOMM_CTRL_UPGRADE_REQUEST);
    EXPECT_EQ(calls[0].data, Bytes{VXR_APP_UPGRADE_REQUEST});
    EXPECT_EQ(calls[1].type, EM_NETCOMM_CTRL_UPGRADE_COMPLETE);
    EXPECT_EQ(std::string(calls[1].data.begin(), calls[1].data.end()), kImage);
    EXPECT_EQ(calls[1].data.size(), 24u);
}

// Packs numbered 5, 6, 7 after a start announcing 3: stored, but the
// numbering ends at 8, so the upload does not add up.
TEST_F(UploadTcp, PacksNumberedFromFiveDoNotComplete) {
    const Bytes pkg = random_bytes(3 * 4096, 2);
    auto r = qz::test::run_phone(tool(write_file("/pkg.bin", pkg), {"--first-seq", "5"}), root.at("/phone.out"));
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("complete status 0"), std::string::npos) << r.out;
    EXPECT_EQ(srv.owner.count(EM_NETCOMM_CTRL_UPGRADE_COMPLETE), 0);
    auto calls = srv.owner.requests();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().type, EM_NETCOMM_CTRL_UPGRADE_FILERCV);
    EXPECT_EQ(calls.back().data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(UploadTcp, ARepeatedPackGetsTheExpectedNumber) {
    PhoneClient p(srv.upgrade_port());
    ASSERT_TRUE(p.ok());
    const Bytes d0 = random_bytes(100, 3), d1 = random_bytes(100, 4), d2 = random_bytes(100, 5);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(300, 3)))), 1);
    struct {
        QZ_S32 seq;
        const Bytes* data;
        QZ_S32 wantSeq, wantLen;
        QZ_U8 wantStatus;
    } rows[] = {{0, &d0, 0, 100, 1}, {0, &d0, 1, 0, 0}, {1, &d1, 1, 100, 1}, {2, &d2, 2, 100, 1}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.seq);
        auto a = ack_of(p.ask(upgrade_frame(57, pack_payload(r.seq, *r.data))));
        EXPECT_EQ(a.u8packstatus, r.wantStatus);
        EXPECT_EQ(a.s32packseq, r.wantSeq);
        EXPECT_EQ(a.s32recvlen, r.wantLen);
    }
    EXPECT_EQ(status_of(p.ask(upgrade_frame(58, finish_payload()))), 2);
    Bytes all = d0;
    all.insert(all.end(), d1.begin(), d1.end());
    all.insert(all.end(), d2.begin(), d2.end());
    EXPECT_TRUE(image() == all);
}

// An upload that went wrong is begun again from nothing: the new start's
// counts are its own.
TEST_F(UploadTcp, ARestartBeginsFromNothing) {
    PhoneClient p(srv.upgrade_port());
    const Bytes d0 = random_bytes(100, 12);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(100, 1)))), 1);
    EXPECT_EQ(ack_of(p.ask(upgrade_frame(57, pack_payload(0, d0)))).u8packstatus, 1);
    EXPECT_EQ(ack_of(p.ask(upgrade_frame(57, pack_payload(5, d0)))).u8packstatus, 0);  // not running now
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(100, 1)))), 1);
    EXPECT_EQ(ack_of(p.ask(upgrade_frame(57, pack_payload(0, d0)))).u8packstatus, 1);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(58, finish_payload()))), 2);
    EXPECT_TRUE(image() == d0);
}

TEST_F(UploadTcp, ABadCheckOnTheStartOpensNoFile) {
    PhoneClient p(srv.upgrade_port());
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(300, 3), false))), 2);
    EXPECT_FALSE(std::filesystem::exists(image_file()));
    // Nothing runs: another phone may start at once.
    PhoneClient other(srv.upgrade_port());
    EXPECT_EQ(status_of(other.ask(upgrade_frame(56, start_payload(300, 3)))), 1);
}

// A pack that claims more data than its frame carries (or none) is not
// answered and not written; the next good pack is.
TEST_F(UploadTcp, PackLengthsOutsideTheFrameAreRefused) {
    PhoneClient p(srv.upgrade_port());
    const Bytes d0 = random_bytes(100, 6);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(100, 1)))), 1);
    for (QZ_S32 claimed : {101, 0, -1}) p.send(upgrade_frame(57, pack_payload(0, d0, claimed)));
    auto a = ack_of(p.ask(upgrade_frame(57, pack_payload(0, d0))));
    EXPECT_EQ(a.u8packstatus, 1);
    EXPECT_EQ(a.s32recvlen, 100);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(58, finish_payload()))), 2);
    EXPECT_TRUE(image() == d0);
}

// A pack or a completion with a bad check is answered with failure and
// stops the upload's hold on the control channel; the file and the counts
// stay, so the next good pack is stored where it belongs.
TEST_F(UploadTcp, BadChecksOnPacksAndTheCompletionAreAnsweredWithFailure) {
    PhoneClient p(srv.upgrade_port());
    const Bytes d0 = random_bytes(100, 13), d1 = random_bytes(100, 14);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(200, 2)))), 1);
    EXPECT_EQ(ack_of(p.ask(upgrade_frame(57, pack_payload(0, d0)))).u8packstatus, 1);
    auto a = ack_of(p.ask(upgrade_frame(57, pack_payload(1, d1), false)));
    EXPECT_EQ(a.u8packstatus, 0);
    EXPECT_EQ(a.s32packseq, 0);
    EXPECT_EQ(a.s32recvlen, 0);
    a = ack_of(p.ask(upgrade_frame(57, pack_payload(1, d1))));
    EXPECT_EQ(a.u8packstatus, 1);
    EXPECT_EQ(a.s32packseq, 1);
    Bytes all = d0;
    all.insert(all.end(), d1.begin(), d1.end());
    EXPECT_TRUE(image() == all);

    EXPECT_EQ(status_of(p.ask(upgrade_frame(58, finish_payload(), false))), 0);
    EXPECT_EQ(srv.owner.count(EM_NETCOMM_CTRL_UPGRADE_COMPLETE), 0);
    // The completion ended the upload: a good one now has nothing to finish.
    EXPECT_EQ(status_of(p.ask(upgrade_frame(58, finish_payload()))), 0);
    EXPECT_EQ(srv.owner.count(EM_NETCOMM_CTRL_UPGRADE_COMPLETE), 0);
}

// A second start while an upload runs is refused; when the image file has
// gone meanwhile the upload is given up ("file is null"), so the next
// start is served.
TEST_F(UploadTcp, AStartWhileRunningWithoutItsFileGivesTheUploadUp) {
    qz::test::LogCapture log("", true);
    PhoneClient p(srv.upgrade_port());
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(100, 1)))), 1);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(100, 1)))), 0);
    EXPECT_EQ(log.count("file is null"), 0);
    ASSERT_TRUE(std::filesystem::remove(image_file()));
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(100, 1)))), 0);
    EXPECT_EQ(log.count("file is null"), 1);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(100, 1)))), 1);
    EXPECT_TRUE(std::filesystem::exists(image_file()));
}

// Only the session that started an upload feeds or finishes it.
TEST_F(UploadTcp, CompleteWithoutStartOrFromAnotherSession) {
    PhoneClient a(srv.upgrade_port()), b(srv.upgrade_port());
    EXPECT_EQ(status_of(b.ask(upgrade_frame(58, finish_payload()))), 0);
    const Bytes d0 = random_bytes(100, 7);
    EXPECT_EQ(status_of(a.ask(upgrade_frame(56, start_payload(100, 1)))), 1);
    EXPECT_EQ(status_of(b.ask(upgrade_frame(56, start_payload(100, 1)))), 0);  // one upload at a time
    EXPECT_EQ(ack_of(b.ask(upgrade_frame(57, pack_payload(0, d0)))).u8packstatus, 0);
    EXPECT_EQ(ack_of(a.ask(upgrade_frame(57, pack_payload(0, d0)))).u8packstatus, 1);
    EXPECT_EQ(status_of(b.ask(upgrade_frame(58, finish_payload()))), 0);
    EXPECT_EQ(status_of(a.ask(upgrade_frame(58, finish_payload()))), 2);
    EXPECT_EQ(srv.owner.count(EM_NETCOMM_CTRL_UPGRADE_COMPLETE), 1);
    EXPECT_EQ(srv.owner.count(EM_NETCOMM_CTRL_UPGRADE_FILERCV), 0);
    // The finished upload is gone: completing it again does not pass.
    EXPECT_EQ(status_of(a.ask(upgrade_frame(58, finish_payload()))), 0);
}

// A write that stops half-way: the pack is refused and its bytes taken back,
// so the retry leaves the image exact.
std::atomic<int> g_writes{0};
ssize_t half_then_fail(int fd, const void* buf, size_t len) {
    switch (g_writes++) {
    case 0:
        return write(fd, buf, len / 2);
    case 1:
        errno = EIO;
        return -1;
    default:
        return write(fd, buf, len);
    }
}

TEST_F(UploadTcp, AFailedWriteIsTakenBackAndRetried) {
    g_writes = 0;
    qz_phoneupgrade_io_t io{half_then_fail, nullptr};
    qz_phoneupgrade_set_io(&io);
    PhoneClient p(srv.upgrade_port());
    const Bytes d0 = random_bytes(100, 8), d1 = random_bytes(100, 9);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(200, 2)))), 1);
    auto a = ack_of(p.ask(upgrade_frame(57, pack_payload(0, d0))));
    EXPECT_EQ(a.u8packstatus, 0);
    EXPECT_EQ(a.s32packseq, 0);
    EXPECT_EQ(a.s32recvlen, 100);
    EXPECT_EQ(ack_of(p.ask(upgrade_frame(57, pack_payload(0, d0)))).u8packstatus, 1);
    EXPECT_EQ(ack_of(p.ask(upgrade_frame(57, pack_payload(1, d1)))).u8packstatus, 1);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(58, finish_payload()))), 2);
    Bytes all = d0;
    all.insert(all.end(), d1.begin(), d1.end());
    EXPECT_TRUE(image() == all);
}

QZ_U64 thousand_free(const char*) { return 1000; }

TEST_F(UploadTcp, StartsThatCannotFitOrAreRefusedOpenNothing) {
    qz_phoneupgrade_io_t io{nullptr, thousand_free};
    qz_phoneupgrade_set_io(&io);
    PhoneClient p(srv.upgrade_port());
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(1001, 1)))), 0);
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(0, 1)))), 0);
    EXPECT_FALSE(std::filesystem::exists(image_file()));
    {
        qz::test::LogCapture log("sys.netcomm");
        srv.owner.upgradeRequestResult = -1;
        EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(1000, 1)))), 0);
        EXPECT_EQ(log.count("upgrade refused"), 1);
        EXPECT_FALSE(std::filesystem::exists(image_file()));
    }
    srv.owner.upgradeRequestResult = 0;
    EXPECT_EQ(status_of(p.ask(upgrade_frame(56, start_payload(1000, 1)))), 1);
}

// The uploading phone going away ends its upload: another may start.
TEST_F(UploadTcp, ClosingTheUploadingSessionEndsTheUpload) {
    auto a = std::make_unique<PhoneClient>(srv.upgrade_port());
    EXPECT_EQ(status_of(a->ask(upgrade_frame(56, start_payload(100, 1)))), 1);
    a.reset();
    PhoneClient b(srv.upgrade_port());
    QZ_U8 st = 0;
    for (int i = 0; i < 500 * qz::test::time_scale() && st != 1; i++) {
        st = status_of(b.ask(upgrade_frame(56, start_payload(100, 1))));
        if (st != 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(st, 1);
}

// The stream parser, fed exactly.
struct UploadStream : qz::test::RootTest {
    qz::test::PhoneDirect d;
    qz::test::PhoneDirect::Cb cb = qz::test::PhoneDirect::upgrade_cb();
    void SetUp() override { d.start(); }
    void TearDown() override { d.stop(); }
    std::vector<UnitFrame> replies(qz_net_session_t* h) { return d.owner.frames(h); }
};

TEST_F(UploadStream, JunkSkippedTwoFramesInOneBlockAndASplitHeader) {
    const Bytes d0 = random_bytes(10, 10);
    Bytes stream = qz::test::bytes("VX.VXRjunk");
    for (const Bytes& f : {upgrade_frame(56, start_payload(10, 1)), upgrade_frame(57, pack_payload(0, d0))})
        stream.insert(stream.end(), f.begin(), f.end());
    qz_net_session_t* h = d.connect(cb);
    ASSERT_EQ(d.feed(cb, h, Bytes(stream.begin(), stream.begin() + 10 + 30)), 0);
    EXPECT_TRUE(replies(h).empty());
    ASSERT_EQ(d.feed(cb, h, Bytes(stream.begin() + 40, stream.end())), 0);
    auto r = replies(h);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].upgrade);
    EXPECT_EQ(r[0].cmd, 56);
    EXPECT_EQ(status_of(r[0].data), 1);
    EXPECT_EQ(r[1].cmd, 57);
    EXPECT_EQ(ack_of(r[1].data).u8packstatus, 1);
    // The unit's frames carry its full id and 0xFF for the check.
    EXPECT_EQ(Bytes(r[0].whole.begin() + 4, r[0].whole.begin() + 20),
              qz::test::bytes(std::string("ZEZ_7654321\0\0\0\0\0", 16)));
    EXPECT_EQ(r[0].whole[59], 0xFF);
}

TEST_F(UploadStream, HeaderOnlyFramesAndTheLongestFrame) {
    qz::test::LogCapture log("sys.netcomm");
    qz_net_session_t* h = d.connect(cb);
    // A frame that is only a header is handled at once, not left waiting.
    ASSERT_EQ(d.feed(cb, h, upgrade_frame(99, {})), 0);
    EXPECT_EQ(log.count("unknown vxr commad(0X63)"), 1);

    // The longest frame fills the buffer; one byte more never fits.
    const Bytes d0 = random_bytes(QZ_VXRUPGRADE_LEN_MAX - 40, 11);
    d.feed(cb, h, upgrade_frame(56, start_payload(static_cast<QZ_U32>(d0.size()), 1)));
    const Bytes big = upgrade_frame(57, pack_payload(0, d0));
    ASSERT_EQ(big.size(), 8192u);
    for (size_t off = 0; off < big.size(); off += 4096)
        ASSERT_EQ(d.feed(cb, h, Bytes(big.begin() + off, big.begin() + off + 4096)), 0);
    auto r = replies(h);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(ack_of(r[1].data).u8packstatus, 1);

    Bytes over = upgrade_frame(57, {});
    qz_put_le16(over.data() + 25, QZ_VXRUPGRADE_LEN_MAX + 1);
    EXPECT_EQ(d.feed(cb, h, over), -1);
    EXPECT_EQ(log.count("never fits the buffer"), 1);
}

// Stray bytes whose second is the log request's command ('6') are not a log
// request when what follows cannot be one ("VXR." as its length): the
// search for the magic takes them, and the session goes on.
TEST_F(UploadStream, StrayBytesThatLookLikeALogRequest) {
    for (const char* junk : {"A6", "\x01" "6", "x6A6"}) {
        SCOPED_TRACE(junk);
        qz_net_session_t* h = d.connect(cb);
        const Bytes f = upgrade_frame(58, finish_payload());
        Bytes stream = qz::test::bytes(junk);
        stream.insert(stream.end(), f.begin(), f.end());
        ASSERT_EQ(d.feed(cb, h, stream), 0);
        auto r = replies(h);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].cmd, VXR_APP_UPGRADE_COMPLETE);
    }
}

// A frame whose check fails gets its command's failure reply, whatever its
// (damaged) length fields say.
TEST_F(UploadStream, DamagedFramesAreAlwaysAnswered) {
    qz_net_session_t* h = d.connect(cb);
    ASSERT_EQ(d.feed(cb, h, upgrade_frame(56, start_payload(100, 1))), 0);
    const Bytes d0 = random_bytes(10, 12);
    struct Row {
        const char* what;
        Bytes frame;
        QZ_U8 cmd;
    } rows[] = {
        {"pack claiming 5000 bytes", upgrade_frame(57, pack_payload(0, d0, 5000), false), 57},
        {"pack claiming -1 bytes", upgrade_frame(57, pack_payload(0, d0, -1), false), 57},
        {"pack shorter than its head", upgrade_frame(57, Bytes(7, 0x41), false), 57},
        {"start shorter than its record", upgrade_frame(56, Bytes(3, 1), false), 56},
        {"complete without payload", upgrade_frame(58, {}, false), 58},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        d.owner.clear();
        ASSERT_EQ(d.feed(cb, h, r.frame), 0);
        auto f = replies(h);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].cmd, r.cmd);
        if (r.cmd == 57) {
            auto a = ack_of(f[0].data);
            EXPECT_EQ(a.u8packstatus, 0);
            EXPECT_EQ(a.s32packseq, 0);
            EXPECT_EQ(a.s32recvlen, 0);
        } else {
            EXPECT_EQ(status_of(f[0].data), r.cmd == 56 ? 2 : 0);
        }
    }
}

// An upload must be done by 60 s plus its size at 64 KiB/s: one that
// trickles a byte every 10 s (never idle) ends there, its image removed,
// and the control channel answers again.
TEST_F(UploadStream, AnUploadEndsAtItsDeadline) {
    qz::test::set_now(1000);
    qz_net_session_t* h = d.connect(cb);
    ASSERT_EQ(d.feed(cb, h, upgrade_frame(56, start_payload(1 << 20, 1 << 20))), 0);
    ASSERT_EQ(status_of(replies(h).at(0).data), 1);
    const QZ_U64 deadline = 1000 + 60000 + 16000;
    EXPECT_EQ(qz_phoneupgrade_deadline_ms(1 << 20), deadline - 1000);
    QZ_S32 seq = 0;
    for (QZ_U64 t = 1000; t < deadline; t += 10000) {
        qz::test::set_now(t);
        ASSERT_EQ(d.feed(cb, h, upgrade_frame(57, pack_payload(seq++, {0x5A}))), 0);
        ASSERT_EQ(d.timer(cb, h), 0);
    }
    qz::test::set_now(deadline - 1);
    EXPECT_EQ(d.timer(cb, h), 0);
    EXPECT_EQ(d.ctrl->u8UpgradeStatus, 1);
    EXPECT_TRUE(std::filesystem::exists(root.at(kImage)));
    qz::test::set_now(deadline);
    EXPECT_EQ(d.timer(cb, h), -1);
    EXPECT_EQ(d.ctrl->u8UpgradeStatus, 0);
    EXPECT_EQ(d.ctrl->pHandle, nullptr);
    EXPECT_FALSE(std::filesystem::exists(root.at(kImage)));
}

// The upload ends, image removed, once its phone is no longer admitted.
TEST_F(UploadStream, AnUploadEndsWithItsPhonesAdmission) {
    qz_net_session_t* h = d.connect(cb);
    ASSERT_EQ(d.feed(cb, h, upgrade_frame(56, start_payload(100, 1))), 0);
    EXPECT_EQ(d.timer(cb, h), 0);
    d.owner.uploadAdmitted = false;
    EXPECT_EQ(d.timer(cb, h), -1);
    EXPECT_EQ(d.ctrl->u8UpgradeStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(root.at(kImage)));
    // A session without an upload is not asked about.
    qz_net_session_t* other = d.connect(cb);
    EXPECT_EQ(d.timer(cb, other), 0);
}

// A phone may upload the fullest package the unit can install: every item
// at its limit, far beyond the application partition alone. Anything larger
// is refused; a partition that cannot be read holds no item.
QZ_U64 plenty_free(const char*) { return QZ_U64{1} << 40; }

TEST_F(UploadStream, StartsLargerThanAnyInstallablePackageAreRefused) {
    qz_phoneupgrade_io_t io{nullptr, plenty_free, nullptr};
    qz_phoneupgrade_set_io(&io);
    ASSERT_TRUE(qz::test::make_app_partition(2 << 20));
    const QZ_U64 full = qz_upgrade_package_capacity();
    ASSERT_GT(full, QZ_U64{2 << 20} + QZ_UPGRADE_WIFI_ITEM_MAX + QZ_UPGRADE_MCU_ITEM_MAX);
    qz_net_session_t* h = d.connect(cb);
    struct Row {
        QZ_U64 total;
        bool partition;
        QZ_U8 status;
    } rows[] = {{(2 << 20) + 1, true, 1},   {full, true, 1},  {full + 1, true, 0},
                {0xFFFFFFFFu, true, 0},     {full, false, 0}, {QZ_UPGRADE_WIFI_ITEM_MAX, false, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.total);
        if (!r.partition) std::filesystem::remove(root.at(QZ_UPGRADE_APPFS_MTD));
        d.owner.clear();
        ASSERT_EQ(d.feed(cb, h, upgrade_frame(56, start_payload(static_cast<QZ_U32>(r.total), 1))), 0);
        EXPECT_EQ(status_of(replies(h).at(0).data), r.status);
        d.close(cb, h);
        h = d.connect(cb);
    }
    qz_phoneupgrade_set_io(nullptr);
}

// Every way an upload ends without handing its package over removes its
// image from RAM; a package handed over stays for the upgrade service.
TEST_F(UploadStream, AnUploadThatEndsWithoutItsHandOverRemovesItsImage) {
    struct Row {
        const char* what;
        std::function<void(qz::test::PhoneDirect&, qz_net_session_t*)> end;
        bool kept;
    };
    const Row rows[] = {
        {"its connection drops", [](auto& d, auto* h) { d.close(qz_phoneupgrade_callback, h); }, false},
        {"it falls silent",
         [](auto& d, auto* h) {
             qz::test::set_now(1000 + QZ_PHONE_IDLE_MS);
             EXPECT_EQ(d.timer(qz_phoneupgrade_callback, h), -1);
             d.close(qz_phoneupgrade_callback, h);
         },
         false},
        {"its completion does not add up",
         [](auto& d, auto* h) { d.feed(qz_phoneupgrade_callback, h, upgrade_frame(58, finish_payload())); }, false},
        {"its completion fails its check",
         [](auto& d, auto* h) { d.feed(qz_phoneupgrade_callback, h, upgrade_frame(58, finish_payload(), false)); }, false},
        {"the channel goes down",
         [](auto& d, auto*) {
             d.stop();
             d.start();
         },
         false},
        {"it is handed over, then its connection drops",
         [](auto& d, auto* h) {
             d.feed(qz_phoneupgrade_callback, h, upgrade_frame(57, pack_payload(1, {0x5B})));
             d.feed(qz_phoneupgrade_callback, h, upgrade_frame(58, finish_payload()));
             d.close(qz_phoneupgrade_callback, h);
         },
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        qz::test::set_now(1000);
        d.owner.clear();
        qz_net_session_t* h = d.connect(cb);
        ASSERT_EQ(d.feed(cb, h, upgrade_frame(56, start_payload(2, 2))), 0);
        ASSERT_EQ(d.feed(cb, h, upgrade_frame(57, pack_payload(0, {0x5A}))), 0);
        ASSERT_TRUE(std::filesystem::exists(root.at(kImage)));
        r.end(d, h);
        EXPECT_EQ(std::filesystem::exists(root.at(kImage)), r.kept);
        EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_UPGRADE_COMPLETE), r.kept ? 1 : 0);
        std::filesystem::remove(root.at(kImage));
    }
}

// A session goes after 30 s on the seam clock without a whole frame that
// passed its check: stray bytes and damaged frames do not keep it.
TEST_F(UploadStream, IdleSessionsClose) {
    const Bytes whole = upgrade_frame(57, pack_payload(0, {1}));
    struct Row {
        const char* what;
        Bytes data;
        bool keeps;
    } rows[] = {
        {"stray bytes", qz::test::bytes("xx"), false},
        {"a frame failing its check", upgrade_frame(57, pack_payload(0, {1}), false), false},
        {"the first half of a frame", Bytes(whole.begin(), whole.begin() + 30), false},
        {"a whole, checked frame", whole, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        qz::test::set_now(1000);
        d.owner.clear();
        qz_net_session_t* h = d.connect(cb);
        EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_SET_TIMER), 1);
        qz::test::set_now(20000);
        d.feed(cb, h, r.data);
        qz::test::set_now(49999);
        EXPECT_EQ(d.timer(cb, h), r.keeps ? 0 : -1);
        qz::test::set_now(50000);
        EXPECT_EQ(d.timer(cb, h), -1);
        d.close(cb, h);
    }
}

// The session layer hears when a session's upload starts and ends: while
// it runs the session keeps its place at a full listener.
TEST_F(UploadStream, TheSessionLayerHearsWhileAnUploadRuns) {
    auto marks = [&](qz_net_session_t* h) {
        std::vector<int> m;
        for (auto& c : d.owner.calls)
            if (c.type == EM_NETCOMM_CTRL_SET_ESTABLISHED && c.handle == h) m.push_back(c.data.at(0));
        return m;
    };
    qz_net_session_t* h = d.connect(cb);
    qz_net_session_t* other = d.connect(cb);
    ASSERT_EQ(d.feed(cb, h, upgrade_frame(56, start_payload(100, 1))), 0);
    ASSERT_EQ(d.feed(cb, other, upgrade_frame(56, start_payload(100, 1))), 0);  // refused: one runs
    ASSERT_EQ(d.feed(cb, h, upgrade_frame(57, pack_payload(0, {1, 2}))), 0);
    EXPECT_EQ(marks(h), std::vector<int>{1});
    EXPECT_TRUE(marks(other).empty());
    ASSERT_EQ(d.feed(cb, h, upgrade_frame(58, {1})), 0);  // does not add up: ends it
    EXPECT_EQ(marks(h), (std::vector<int>{1, 0}));
}

}  // namespace
