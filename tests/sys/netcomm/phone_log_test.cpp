// Log fetch on the phone upgrade channel: the real archive, chunking, one
// upload at a time, and a session closing while its upload runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_root.h"
#include "sys/netcomm/phone_fixture.h"
#include "util/misc/qz_cmd.h"

namespace {

using qz::test::Bytes;
using qz::test::phone_frame;
using qz::test::UnitFrame;

// Archives of a chosen size; a gate can hold the builder.
std::atomic<size_t> g_size{0};
// Guards g_gateOpen, which the test changes while the builder may be waiting on it in the upload
// thread.
std::mutex g_gateMtx;
std::condition_variable g_gateCv;
bool g_gateOpen = true;

// The values repeat only every 256 bytes, and 1400 is no multiple of 256, so neighbouring chunks
// differ: byte 0 is 3 and byte 1400 is 75. A chunk sent twice or out of order therefore shows.
QZ_U8 pattern(size_t i) { return static_cast<QZ_U8>(i * 7 + 3); }

// Stands in for the real archive builder. It waits at the gate before it creates the file, so a
// closed gate holds an upload in its building stage for as long as a test needs.
void sized_archive(const char* path) {
    {
        std::unique_lock<std::mutex> g(g_gateMtx);
        g_gateCv.wait(g, [] { return g_gateOpen; });
    }
    // Truncating keeps a longer archive from an earlier run from leaving its tail behind a shorter
    // one.
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < g_size.load(); i++) o.put(static_cast<char>(pattern(i)));
}

void set_gate(bool open) {
    std::lock_guard<std::mutex> g(g_gateMtx);
    g_gateOpen = open;
    g_gateCv.notify_all();
}

struct LogFetch : qz::test::RootTest {
    qz::test::PhoneDirect d;
    qz::test::PhoneDirect::Cb cb = qz::test::PhoneDirect::upgrade_cb();
    void SetUp() override {
        set_gate(true);
        d.start();
    }
    void TearDown() override {
        // The gate opens before the stop, because stopping joins the upload thread, and a builder
        // still waiting after a failed assertion would never let it end.
        set_gate(true);
        d.stop();
        // The builder outlives the fixture, so it is reset for the next test, and only once no
        // upload thread can be using it.
        qz_phone_getlog_set_builder(nullptr);
    }
    // Chunks sent to h so far.
    std::vector<vxr_vxrget_log_t> chunks(qz_net_session_t* h) {
        std::vector<vxr_vxrget_log_t> c;
        for (const UnitFrame& f : d.owner.frames(h)) {
            // Log chunks travel in the plain phone frame format even though the request came in on
            // the upgrade channel.
            EXPECT_FALSE(f.upgrade);
            EXPECT_EQ(f.cmd, VXR_APP_GET_LOG);
            EXPECT_EQ(f.whole[0], 1);  // version
            vxr_vxrget_log_t r{};
            EXPECT_EQ(vxr_vxrget_log_unpack(f.data.data(), static_cast<QZ_U32>(f.data.size()), &r), 0);
            c.push_back(r);
        }
        return c;
    }
    // Waits for the upload to h to end.
    void wait_done(qz_net_session_t* h) {
        // Polls every 10 ms for up to 10 s, stretched by the time scale.
        for (int i = 0; i < 1000 * qz::test::time_scale() && qz_phone_getlog_running(h); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_FALSE(qz_phone_getlog_running(h));
    }
};

TEST_F(LogFetch, TheArchiveHoldsTheLogFolder) {
    root.write("/tmp/cfgfs/log/qzsys.log", "system manager log\n");
    root.write("/tmp/cfgfs/log/qzapp.log", std::string(5000, 'a'));
    qz_net_session_t* h = d.connect(cb);
    ASSERT_EQ(d.feed(cb, h, phone_frame(VXR_APP_GET_LOG, {})), 0);
    wait_done(h);
    std::string got;
    auto c = chunks(h);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back().cmd, SEND_LOG_FILE_COMPLETE);
    // Only len bytes of each chunk belong to the archive; appending the whole data array would put
    // filler into it and spoil the file.
    for (auto& r : c) got.append(reinterpret_cast<const char*>(r.data), r.len);
    root.write("/got.tgz", got);
    std::string list;
    const std::string path = root.at("/got.tgz");
    const char* argv[] = {"tar", "-tzf", path.c_str(), nullptr};
    ASSERT_EQ(qz_run_argv_output(argv, &list, 4096), 0);
    EXPECT_NE(list.find("log/qzsys.log"), std::string::npos) << list;
    EXPECT_NE(list.find("log/qzapp.log"), std::string::npos) << list;
    // The archive is a temporary file and is gone once the upload has ended.
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_PHONE_LOG_ARCHIVE)));
    auto calls = d.owner.requests(h);
    // The owner is asked once per request, not once per chunk, with the command as the only data
    // byte.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, EM_NETCOMM_CTRL_UPGRADE_REQUEST);
    EXPECT_EQ(calls[0].data, Bytes{VXR_APP_GET_LOG});
}

TEST_F(LogFetch, ChunkKindsLengthsAndNumbers) {
    qz_phone_getlog_set_builder(sized_archive);
    // Every chunk but the last is full: 3000 is 1400 + 1400 + 200. Kind 0 opens an upload, 1
    // continues it and 2 ends it. An upload of a single chunk is kind 2 at once, and an exact 1400
    // bytes is not followed by an empty chunk. Numbers start at 1 for each upload.
    struct Row {
        size_t size;
        std::vector<std::array<int, 3>> want;  // kind, len, seq
    } rows[] = {
        {3000, {{0, 1400, 1}, {1, 1400, 2}, {2, 200, 3}}},
        {1400, {{2, 1400, 1}}},
        {2801, {{0, 1400, 1}, {1, 1400, 2}, {2, 1, 3}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        // Set before the request, because the builder reads it in the upload thread.
        g_size = r.size;
        qz_net_session_t* h = d.connect(cb);
        // A request split over two reads waits for its last byte.
        const Bytes req = phone_frame(VXR_APP_GET_LOG, {0});
        // The request is 19 + 1 = 20 bytes, so the first 10 do not even complete the header and
        // the owner must not be asked yet.
        ASSERT_EQ(d.feed(cb, h, Bytes(req.begin(), req.begin() + 10)), 0);
        EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_UPGRADE_REQUEST), 0);
        ASSERT_EQ(d.feed(cb, h, Bytes(req.begin() + 10, req.end())), 0);
        wait_done(h);
        auto c = chunks(h);
        ASSERT_EQ(c.size(), r.want.size());
        // Position in the whole archive, so that the pattern is checked across chunk borders and
        // not afresh in each chunk.
        size_t at = 0;
        for (size_t i = 0; i < c.size(); i++) {
            EXPECT_EQ(c[i].cmd, r.want[i][0]);
            EXPECT_EQ(c[i].len, r.want[i][1]);
            EXPECT_EQ(c[i].seq, r.want[i][2]);
            for (int k = 0; k < c[i].len; k++) ASSERT_EQ(c[i].data[k], pattern(at + k));
            at += c[i].len;
        }
        // Without this the next row would count this row's request and fail its check that none
        // has been made yet.
        d.owner.clear();
    }
}

TEST_F(LogFetch, OneUploadAtATimeAndOnlyWhenTheOwnerAgrees) {
    qz_phone_getlog_set_builder(sized_archive);
    g_size = 3000;
    qz::test::LogCapture log("sys.netcomm");
    // A refusal by the owner must start no upload, and it must not block the accepted request that
    // follows on the same session.
    d.owner.upgradeRequestResult = -1;
    qz_net_session_t* h = d.connect(cb);
    d.feed(cb, h, phone_frame(VXR_APP_GET_LOG, {}));
    EXPECT_FALSE(qz_phone_getlog_running(h));
    EXPECT_EQ(log.count("log request refused"), 1);

    d.owner.upgradeRequestResult = 0;
    // With the builder held, the first upload is sure to be running when the second request
    // arrives, whatever the timing.
    set_gate(false);
    d.feed(cb, h, phone_frame(VXR_APP_GET_LOG, {}));
    qz_net_session_t* other = d.connect(cb);
    d.feed(cb, other, phone_frame(VXR_APP_GET_LOG, {}));
    EXPECT_EQ(log.count("getting log..."), 1);
    set_gate(true);
    wait_done(h);
    EXPECT_EQ(chunks(h).size(), 3u);
    // The second request is dropped, not queued: its session has received nothing by the time the
    // first upload ends.
    EXPECT_TRUE(chunks(other).empty());
}

// The session closing mid-upload: nothing more is written to its handle
// (a new session may get the same address), and the thread ends.
TEST_F(LogFetch, CloseMidUpload) {
    qz_phone_getlog_set_builder(sized_archive);
    // 200 full chunks, enough for the close to land while some are still unsent.
    g_size = 200 * 1400;
    qz::test::set_now(1000);
    qz_net_session_t* h = d.connect(cb);
    d.feed(cb, h, phone_frame(VXR_APP_GET_LOG, {}));
    // Waits for the first bytes, so the close hits the sending stage and not the building of the
    // archive.
    ASSERT_TRUE(d.owner.wait([&] { return d.owner.out[h].size() > 0; }));
    // A running log upload keeps its silent session open.
    qz::test::set_now(100000);
    EXPECT_EQ(d.timer(cb, h), 0);
    d.close(cb, h);
    // Counted after the close returns; chunks written before that are allowed, later ones are not.
    const size_t sent = d.owner.frames(h).size();
    wait_done(h);
    EXPECT_EQ(d.owner.frames(h).size(), sent);
    // Shows that the upload really was cut short; had all 200 chunks gone out, the equal counts
    // would prove nothing.
    EXPECT_LT(sent, 200u);
    EXPECT_FALSE(std::filesystem::exists(root.at(QZ_PHONE_LOG_ARCHIVE)));
}

// The channel destroyed mid-upload joins the thread.
TEST_F(LogFetch, DestroyMidUpload) {
    qz_phone_getlog_set_builder(sized_archive);
    g_size = 200 * 1400;
    qz_net_session_t* h = d.connect(cb);
    d.feed(cb, h, phone_frame(VXR_APP_GET_LOG, {}));
    ASSERT_TRUE(d.owner.wait([&] { return d.owner.out[h].size() > 0; }));
    // The stop returns only after the join, so the next check needs no waiting. TearDown stops the
    // channel again, so a second stop has to be harmless.
    d.stop();
    EXPECT_FALSE(qz_phone_getlog_running(h));
    EXPECT_LT(d.owner.frames(h).size(), 200u);
}

}  // namespace
