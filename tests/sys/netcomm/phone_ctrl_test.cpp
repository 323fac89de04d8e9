// Phone control channel (transmitter, TCP 60007), driven through its
// endpoint callback with a recording owner: framing, the command table
// before and after login, login, timers on the seam clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/temp_root.h"
#include "sys/netcomm/phone_fixture.h"

namespace {

using qz::test::Bytes;
using qz::test::cat;
using qz::test::bytes;
using qz::test::phone_frame;
using qz::test::PhoneDirect;
using qz::test::set_now;

// Fills the buffer with n consecutive values starting at from, wrapping past 255. Since
// neighbouring bytes differ, a reply or owner record that is shifted or cut short no longer
// compares equal.
Bytes seq(QZ_U8 from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<QZ_U8>(from + i);
    return b;
}

// The min() bounds let a value fill its whole field, which then holds no terminating zero; the
// admission test relies on this. FakeOwner does not look at the credentials: its loginResult
// decides whether the login succeeds.
Bytes login_payload(const std::string& user = "user0", const std::string& pass = "709382") {
    qz_vxr_app_login_t r{};
    memcpy(r.au8DevID, "PHONE01", 7);
    memcpy(r.au8UserName, user.data(), std::min(user.size(), sizeof(r.au8UserName)));
    memcpy(r.au8PassWord, pass.data(), std::min(pass.size(), sizeof(r.au8PassWord)));
    return Bytes(reinterpret_cast<QZ_U8*>(&r), reinterpret_cast<QZ_U8*>(&r) + sizeof(r));
}

// Starts the channels for each test with the seam clock at 1000 ms and the owner's records empty.
// Handles are fakes and events go straight into the callback, so a test decides the exact chunking
// and when a timer fires.
struct CtrlChannel : qz::test::RootTest {
    PhoneDirect d;
    // ctrl_cb() is null unless QZ_BUILD_TX is set, so these tests need a transmitter build.
    PhoneDirect::Cb cb = PhoneDirect::ctrl_cb();
    void SetUp() override { d.start(); }
    void TearDown() override { d.stop(); }

    // Connects and logs in at the current seam time, from which the 5 s limit then runs. The
    // clear() drops the login reply, the timer requests and the owner calls, so a test counts just
    // what it causes itself.
    qz_net_session_t* logged_in() {
        qz_net_session_t* h = d.connect(cb);
        d.feed(cb, h, phone_frame(VXR_APP_LOGIN, login_payload()));
        d.owner.clear();
        return h;
    }
    // The payloads of the replies to h so far; forgets them and the owner's calls.
    std::vector<Bytes> take_replies(qz_net_session_t* h) {
        // clear() wipes the records of all handles, not just h. Whoever also needs the owner's
        // requests must copy them with requests() before calling this.
        std::vector<Bytes> r;
        for (auto& f : d.owner.frames(h)) r.push_back(f.data);
        d.owner.clear();
        return r;
    }
};

// Both frames are 20 bytes long, so the cut runs from 1 to 39: inside either header, before either
// payload byte, and at 20 exactly between the frames. Both commands are answered without a login.
TEST_F(CtrlChannel, TwoFramesCutAtEveryByte) {
    const Bytes stream = cat({phone_frame(VXR_CCU_IS_SUPPORT, {9}), phone_frame(VXR_APP_GET_VERSION, {1})});
    for (size_t cut = 1; cut < stream.size(); cut++) {
        SCOPED_TRACE(cut);
        // A new session per cut keeps bytes left over from one round out of the next, and gives
        // the replies a handle of their own without clearing the owner.
        qz_net_session_t* h = d.connect(cb);
        ASSERT_EQ(d.feed(cb, h, Bytes(stream.begin(), stream.begin() + cut)), 0);
        ASSERT_EQ(d.feed(cb, h, Bytes(stream.begin() + cut, stream.end())), 0);
        auto f = d.owner.frames(h);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].cmd, VXR_CCU_IS_SUPPORT);
        EXPECT_EQ(f[1].cmd, VXR_APP_GET_VERSION);
    }
}

TEST_F(CtrlChannel, FramesUpToTheBufferWaitBeyondItClose) {
    // A header alone waits for its payload.
    qz_net_session_t* h = d.connect(cb);
    const Bytes one = phone_frame(VXR_CCU_IS_SUPPORT, {1});
    // The header is 19 bytes and announces one payload byte. Nothing may be answered until that
    // byte arrives in the next feed.
    ASSERT_EQ(d.feed(cb, h, Bytes(one.begin(), one.begin() + 19)), 0);
    EXPECT_TRUE(d.owner.frames(h).empty());
    ASSERT_EQ(d.feed(cb, h, {1}), 0);
    EXPECT_EQ(d.owner.frames(h).size(), 1u);

    // The longest frame fills the buffer exactly.
    h = d.connect(cb);
    // 19 + 8173 = 8192 bytes, delivered as two blocks of 4096, the server buffer size PhoneServer
    // also configures.
    const Bytes max = phone_frame(VXR_CCU_IS_SUPPORT, Bytes(8173, 0x11));
    for (size_t off = 0; off < max.size(); off += 4096)
        ASSERT_EQ(d.feed(cb, h, Bytes(max.begin() + off, max.begin() + std::min(max.size(), off + 4096))), 0);
    ASSERT_EQ(d.owner.frames(h).size(), 1u);

    // Lengths that never fit end the session (19 + 0xFFFFFFF0 wraps in 32 bits).
    for (QZ_U32 len : {8174u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(len);
        qz::test::LogCapture log("sys.netcomm");
        h = d.connect(cb);
        Bytes hdr = phone_frame(VXR_CCU_IS_SUPPORT, {});
        // Overwrites the length field, at offset 2 in little-endian order, because phone_frame()
        // can only announce the payload it is given. 8174 makes a frame of 8193 bytes, one too
        // many; 0xFFFFFFF0 makes a 32-bit sum of 3, which would pass a check done after the
        // addition.
        qz_put_le32(hdr.data() + 2, len);
        hdr.resize(40, 0);
        // -1 is how the callback asks for the session to be ended.
        EXPECT_EQ(d.feed(cb, h, hdr), -1);
        EXPECT_EQ(log.count("never fits the buffer"), 1);
        EXPECT_TRUE(d.owner.frames(h).empty());
    }
}

// 6000 bytes of an 8000-byte frame are held when a 4096-byte block arrives:
// the block is taken in pieces, and every frame behind the big one is
// answered.
TEST_F(CtrlChannel, ABlockLongerThanTheFreeRoomIsTakenInPieces) {
    // The stream is 8000 + 105 * 20 = 10100 bytes. After the first 6000 bytes an 8192-byte buffer
    // has 2192 free, less than the 4096 that follow. That second block ends at 10096, so the last
    // small frame is split as well, 16 bytes and then 4.
    Bytes stream = phone_frame(VXR_CCU_IS_SUPPORT, Bytes(8000 - 19, 0x22));
    for (int i = 0; i < 105; i++) {
        Bytes f = phone_frame(VXR_CCU_IS_SUPPORT, {static_cast<QZ_U8>(i)});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    qz_net_session_t* h = d.connect(cb);
    ASSERT_EQ(d.feed(cb, h, Bytes(stream.begin(), stream.begin() + 6000)), 0);
    ASSERT_EQ(d.feed(cb, h, Bytes(stream.begin() + 6000, stream.begin() + 10096)), 0);
    ASSERT_EQ(d.feed(cb, h, Bytes(stream.begin() + 10096, stream.end())), 0);
    // The big frame plus the 105 small ones; a lower count means bytes were dropped or the framing
    // lost its step.
    EXPECT_EQ(d.owner.frames(h).size(), 106u);
}

// One command and its expected outcome on a logged-in session. calls lists the owner requests in
// order, without frame writes and timer requests. An empty callData means the data is not
// compared, not that the call carried none.
struct Row {
    const char* what;
    QZ_U8 cmd;
    Bytes payload;
    std::optional<Bytes> reply;  // none: no reply
    std::vector<QZ_NETCOMM_PARAM_T> calls;
    std::optional<Bytes> callData;  // what the last owner call carried
};

// Eleven characters and a zero make the 12-byte id field. The digits are FakeOwner's sn, so the
// two must change together.
const Bytes kDevId12 = cat({bytes("ZEZ_7654321"), {0}});

// Builds the table both command tests run. Many expected replies come from FakeOwner's answers: in
// the keep-alive reply 40 is its videoMode and 0x24 the low byte of its channel 0x0124. Its
// channel record claims 30 entries, but the reply says 24, the number the record holds. Its
// 20-character password comes back as 15 characters and two zeros.
std::vector<Row> command_rows() {
    // Milliseconds: 123456789 s and 123 ms, which the test after login expects in the clock file
    // as 123456789 and 123000 microseconds.
    qz_vxr_app_ntptime_t t{123456789123ull};
    Bytes ntp(8);
    qz_vxr_app_ntptime_pack(&t, ntp.data(), 8);
    // The owner receives the password in a 33-byte record, the nine characters followed by 24
    // zeros, although the frame carried just the nine.
    Bytes pwd33 = cat({bytes("Goodpass1"), Bytes(33 - 9, 0)});
    // Counts in a request are cut to what is really there: a channel list claiming 30 reaches the
    // owner as 24, the record's capacity, and one claiming 30 with three bytes behind it as 3 with
    // the rest zeroed. A bad value in a long enough payload is answered 255, while a payload that
    // is too short gets no answer.
    return {
        {"set wifi", 49, seq(1, 7), Bytes{0}, {EM_NETCOMM_CTRL_SET_WIFI_INFO}, seq(1, 7)},
        {"get wifi", 50, {0}, seq(1, 7), {EM_NETCOMM_CTRL_GET_WIFI_INFO}, {}},
        {"set video", 51, seq(9, 7), Bytes{1}, {EM_NETCOMM_CTRL_SET_VIDEO_INFO}, seq(9, 7)},
        {"get video", 52, {2}, cat({{2}, seq(0xA1, 6)}), {EM_NETCOMM_CTRL_GET_VIDEO_INFO}, {}},
        {"keepalive", 53, {0}, cat({bytes("ZEZ_7654321"), {0, 40, 120, 0x24}}),
         {EM_NETCOMM_CTRL_GET_WIRELESS_INFO, EM_NETCOMM_CTRL_GET_VIDEO_STATUS, EM_NETCOMM_CTRL_GET_VIDEO_MODE}, {}},
        {"version", 55, {0}, cat({kDevId12, bytes("V1.2.3"), Bytes(6, 0)}), {EM_NETCOMM_CTRL_GET_VERSION_INFO}, {}},
        {"debug", 59, cat({Bytes(12, 'x'), {9, 1, 2}}), cat({kDevId12, {9}}), {}, {}},
        {"get channel", 61, {}, cat({{36, 24}, seq(1, 24)}), {EM_NETCOMM_CTRL_GET_WIFI_CHANNEL_INFO}, {}},
        {"set channel", 62, {6}, Bytes{0}, {EM_NETCOMM_CTRL_SET_WIFI_CHANNEL_INFO}, cat({{6}, Bytes(25, 0)})},
        {"set channel 0", 62, {0}, {}, {}, {}},
        {"realtime", 63, {}, Bytes{1, 1, 0, 3, 0, 40, 90},
         {EM_NETCOMM_CTRL_GET_VIDEO_STATUS, EM_NETCOMM_CTRL_GET_VIDEO_MODE, EM_NETCOMM_CTRL_GET_VOLTAGE_STATUS}, {}},
        {"time", 64, ntp, Bytes{0}, {}, {}},
        {"start media", 65, {1}, Bytes{0}, {EM_NETCOMM_CTRL_START_MEDIA}, {}},
        {"stop media", 66, {1}, Bytes{0}, {EM_NETCOMM_CTRL_STOP_MEDIA}, {}},
        {"video mode", 69, {1}, {}, {}, {}},
        {"set password", 70, bytes("Goodpass1"), Bytes{0}, {EM_NETCOMM_CTRL_SET_WIFI_PASSWD}, pwd33},
        {"password with a quote", 70, bytes("bad\"pass1"), Bytes{255}, {}, {}},
        {"password text of 3 in 8 bytes", 70, cat({bytes("abc"), Bytes(5, 0)}), Bytes{255}, {}, {}},
        {"password of 5", 70, bytes("short"), {}, {}, {}},
        {"get password", 71, {}, cat({bytes("123456789012345"), {0, 0}}), {EM_NETCOMM_CTRL_GET_WIFI_PASSWD}, {}},
        {"channel list of 30", 72, cat({{11, 30}, seq(1, 24)}), Bytes{1}, {EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST},
         cat({{11, 24}, seq(1, 24)})},
        {"channel list longer than the frame", 72, {11, 30, 1, 2, 3}, Bytes{1}, {EM_NETCOMM_CTRL_APP_SET_CHANNEL_LIST},
         cat({{11, 3, 1, 2, 3}, Bytes(21, 0)})},
        {"empty channel list", 72, {11, 0}, Bytes{255}, {}, {}},
        {"ccu", 73, {}, Bytes{1}, {}, {}},
        {"scan", 74, {5}, Bytes{5}, {EM_NETCOMM_CTRL_APP_SET_CHANNEL_SCAN}, Bytes{5}},
        // Shorter than the record a handler reads: no reply, no owner call.
        {"short 49", 49, seq(1, 6), {}, {}, {}},
        {"short 50", 50, {}, {}, {}, {}},
        {"short 51", 51, seq(1, 6), {}, {}, {}},
        {"short 52", 52, {}, {}, {}, {}},
        {"short 53", 53, {}, {}, {}, {}},
        {"short 55", 55, {}, {}, {}, {}},
        {"short 59", 59, Bytes(12, 'x'), {}, {}, {}},
        {"short 60", 60, Bytes(60, 'a'), {}, {}, {}},
        {"short 62", 62, {}, {}, {}, {}},
        {"short 64", 64, Bytes(7, 1), {}, {}, {}},
        {"short 65", 65, {}, {}, {}, {}},
        {"short 66", 66, {}, {}, {}, {}},
        {"short 72", 72, {11}, {}, {}, {}},
        {"short 74", 74, {}, {}, {}, {}},
        // Not this port's.
        {"probe", 48, {1}, {}, {}, {}},
        {"log", 54, {1}, {}, {}, {}},
        {"upgrade", 56, {1}, {}, {}, {}},
        {"file", 57, {1}, {}, {}, {}},
        {"passthrough", 67, {1}, {}, {}, {}},
        {"unknown", 200, {1}, {}, {}, {}},
    };
}

// Compares one command's outcome with its row. Without a login, a command outside the open set
// must leave no trace at all, neither a reply nor an owner request; the open ones must behave just
// as they do after login.
void check_row(const Row& r, const std::vector<Bytes>& replies, const std::vector<qz::test::OwnerCall>& calls,
               bool loggedIn) {
    SCOPED_TRACE(r.what);
    // Before login only keep-alive, version, login and the CCU question count.
    const bool open = r.cmd == 53 || r.cmd == 55 || r.cmd == 60 || r.cmd == 73;
    if (!loggedIn && !open) {
        EXPECT_TRUE(replies.empty());
        EXPECT_TRUE(calls.empty());
        return;
    }
    if (r.reply) {
        // A failed ASSERT leaves check_row() before replies[0] is read, and the caller's loop
        // still goes on to the next row.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], *r.reply);
    } else {
        EXPECT_TRUE(replies.empty());
    }
    std::vector<QZ_NETCOMM_PARAM_T> types;
    for (auto& c : calls) types.push_back(c.type);
    // Compares order as well as content, so an additional, missing or swapped owner request fails
    // the row.
    EXPECT_EQ(types, r.calls);
    if (r.callData) {
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().data, *r.callData);
    }
}

// All rows share one session, so a short or unknown command must also leave the session usable for
// the rows after it.
TEST_F(CtrlChannel, CommandTableAfterLogin) {
    qz_net_session_t* h = logged_in();
    for (const Row& r : command_rows()) {
        d.feed(cb, h, phone_frame(r.cmd, r.payload));
        // Copied first, because take_replies() clears the owner's calls.
        auto calls = d.owner.requests(h);
        check_row(r, take_replies(h), calls, true);
    }
    // The table's one valid time command wrote this; the short one after it must not have changed
    // it.
    EXPECT_EQ(root.read("/var/clock"), "123456789 123000\n");
}

TEST_F(CtrlChannel, CommandTableBeforeLogin) {
    qz_net_session_t* h = d.connect(cb);
    d.owner.clear();
    for (const Row& r : command_rows()) {
        // Login is left out so that the session stays logged out for the whole table.
        if (r.cmd == VXR_APP_LOGIN) continue;
        d.feed(cb, h, phone_frame(r.cmd, r.payload));
        auto calls = d.owner.requests(h);
        check_row(r, take_replies(h), calls, false);
    }
    // The time command was sent here too, and without a login it must not reach the clock file.
    EXPECT_EQ(root.read("/var/clock"), "");
}

// What the owner refuses, or the clock that cannot be set, is answered 255.
TEST_F(CtrlChannel, RefusalsAreNotReportedAsSuccess) {
    qz_net_session_t* h = logged_in();
    // FakeOwner returns setResult for just the four requests behind the commands below: set
    // channel, start media, set password and channel list. Their payloads are valid, so the 255
    // can only stem from the owner's refusal.
    d.owner.setResult = -1;
    struct {
        QZ_U8 cmd;
        Bytes payload;
    } rows[] = {{62, {6}}, {65, {1}}, {70, bytes("Goodpass1")}, {72, {11, 2, 36, 40}}};
    for (auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.cmd));
        d.feed(cb, h, phone_frame(r.cmd, r.payload));
        EXPECT_EQ(take_replies(h), std::vector<Bytes>{Bytes{255}});
    }
    // Past 2038: a 32-bit time_t (the armhf build) cannot hold it.
    qz_vxr_app_ntptime_t late{(QZ_U64{INT32_MAX} + 1) * 1000};
    Bytes lateBytes(8);
    qz_vxr_app_ntptime_pack(&late, lateBytes.data(), 8);
    d.feed(cb, h, phone_frame(64, lateBytes));
    // INT32_MAX + 1 seconds is one more than a signed 32-bit time_t holds, so the expected answer
    // depends on the build: 255 there, 0 where time_t is wider.
    EXPECT_EQ(take_replies(h), std::vector<Bytes>{Bytes{static_cast<QZ_U8>(sizeof(time_t) == 4 ? 255 : 0)}});
    // A directory in place of the clock file makes writing it fail, whatever the user's
    // permissions. The remove comes first because the previous command may have left a regular
    // file there, on which create_directories() would fail.
    std::filesystem::remove(root.at("/var/clock"));
    std::filesystem::create_directories(root.at("/var/clock"));
    // One second after the epoch fits any time_t, so the refusal below comes from the clock file
    // and not from the value.
    qz_vxr_app_ntptime_t t{1000};
    Bytes ntp(8);
    qz_vxr_app_ntptime_pack(&t, ntp.data(), 8);
    d.feed(cb, h, phone_frame(64, ntp));
    EXPECT_EQ(take_replies(h), std::vector<Bytes>{Bytes{255}});
}

TEST_F(CtrlChannel, LoginRepliesAndAdmission) {
    qz::test::LogCapture log("", true);
    // No scan stored yet: the 2-byte reply; admitted: the timer goes to 2 s.
    qz_net_session_t* h = d.connect(cb);
    // Connecting arms a timer itself. Clearing here makes the SET_TIMER count below show the
    // login's own request alone.
    d.owner.clear();
    // Fields filling their widths reach the owner terminated.
    d.feed(cb, h, phone_frame(VXR_APP_LOGIN, login_payload(std::string(16, 'u'), std::string(32, 'P'))));
    auto calls = d.owner.requests(h);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].type, EM_NETCOMM_CTRL_APP_LOGIN);
    qz_netcomm_applogin_t rec;
    ASSERT_EQ(calls[0].data.size(), sizeof(rec));
    memcpy(&rec, calls[0].data.data(), sizeof(rec));
    EXPECT_STREQ(reinterpret_cast<char*>(rec.au8DevID), "PHONE01");
    // The last byte of each field gives way to the terminator: 16 characters arrive as 15, and 32
    // as 31.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.au8UserName)), std::string(15, 'u'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.au8PassWord)), std::string(31, 'P'));
    EXPECT_EQ(calls[1].type, EM_NETCOMM_CTRL_APP_GET_SCAN_INFO);
    EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_SET_TIMER), 1);
    // Logged in: it keeps its place at a full listener.
    EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_SET_ESTABLISHED), 1);
    EXPECT_EQ(take_replies(h), std::vector<Bytes>{Bytes({0, 0})});

    // With a scan: all 74 bytes.
    d.owner.scan = {{36, 0, 80}, {40, 1, 20}};
    h = d.connect(cb);
    d.owner.clear();
    d.feed(cb, h, phone_frame(VXR_APP_LOGIN, login_payload()));
    // Two leading bytes, two scan entries of 3 bytes and 66 zeros make the 74; the unused entries
    // are sent as zeros.
    EXPECT_EQ(take_replies(h), std::vector<Bytes>{cat({{0, 0, 36, 0, 80, 40, 1, 20}, Bytes(66, 0)})});

    // Refused: the owner's status, no timer, and the session stays outside.
    for (int result : {2, -1}) {
        // Status 2 is passed on as it is and the connection stays open for another try; -1 becomes
        // 255 and the callback returns -1.
        SCOPED_TRACE(result);
        d.owner.loginResult = result;
        h = d.connect(cb);
        d.owner.clear();
        // 255 ends the connection after its reply: each guess costs a new one.
        EXPECT_EQ(d.feed(cb, h, phone_frame(VXR_APP_LOGIN, login_payload())), result == 2 ? 0 : -1);
        auto r = take_replies(h);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0][0], result == 2 ? 2 : 255);
        EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_SET_TIMER), 0);
        EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_SET_ESTABLISHED), 0);
        // The Wi-Fi password is not given out before login, so silence here shows that the refused
        // login did not admit the session.
        d.feed(cb, h, phone_frame(VXR_APP_GET_WIFI_PASSWD, {}));
        EXPECT_TRUE(take_replies(h).empty());
    }
    // Searching for 31 characters finds the full 32-character password too, as well as the
    // shortened copy handed to the owner.
    EXPECT_EQ(log.text().find(std::string(31, 'P')), std::string::npos);
    EXPECT_EQ(log.text().find("709382"), std::string::npos);
}

TEST_F(CtrlChannel, PasswordsNeverReachTheLog) {
    qz::test::LogCapture log("", true);
    qz_net_session_t* h = logged_in();
    // One password is accepted and one rejected, so both paths through the handler are searched
    // for leaks.
    for (auto p : {"Goodpass1", "bad\"pass1"}) d.feed(cb, h, phone_frame(70, bytes(p)));
    d.feed(cb, h, phone_frame(71, {}));
    // Keep-alive makes the owner fill a wireless record that includes the password "Wl4nSecret",
    // although the reply does not carry it.
    d.feed(cb, h, phone_frame(53, {1}));
    // Four replies prove that the handlers ran; otherwise a log without passwords would prove
    // nothing.
    EXPECT_EQ(take_replies(h).size(), 4u);
    // "1234567890" is the start of the owner's 20-character password, so it also matches the 15
    // characters that the reply carries.
    for (auto p : {"Goodpass1", "bad\"pass1", "1234567890", "Wl4nSecret"})
        EXPECT_EQ(log.text().find(p), std::string::npos) << p;
}

// Timers on the seam clock: a session never logged in goes after 30 s; a
// logged-in one after 5 s without a whole frame, or when the owner drops it.
TEST_F(CtrlChannel, SessionTimers) {
    set_now(1000);
    qz_net_session_t* idle = d.connect(cb);
    EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_SET_TIMER), 1);  // armed at connect
    // 29999 ms after connecting the session may stay; one millisecond later it must go.
    set_now(30999);
    EXPECT_EQ(d.timer(cb, idle), 0);
    set_now(31000);
    EXPECT_EQ(d.timer(cb, idle), -1);
    // The owner is not asked about a session that has not logged in.
    EXPECT_EQ(d.owner.count(EM_NETCOMM_CTRL_APP_STATUS), 0);

    set_now(1000);
    qz_net_session_t* h = logged_in();
    set_now(5999);
    EXPECT_EQ(d.timer(cb, h), 0);
    EXPECT_EQ(d.owner.types(h), std::vector<QZ_NETCOMM_PARAM_T>{EM_NETCOMM_CTRL_APP_STATUS});
    // The keep-alive arrives at 5999 and restarts the 5 s: 10998 is 4999 ms later and passes,
    // 10999 is 5000 ms later and ends the session.
    d.feed(cb, h, phone_frame(VXR_APP_KEEPALIVE, {1}));
    set_now(10998);
    EXPECT_EQ(d.timer(cb, h), 0);
    set_now(10999);
    EXPECT_EQ(d.timer(cb, h), -1);

    set_now(1000);
    h = logged_in();
    // The clock still stands at the login time, so only the owner's answer can end this session.
    d.owner.appStatus = 0;
    EXPECT_EQ(d.timer(cb, h), -1);

    d.owner.clear();
    // Closing a logged-in session tells the owner of the logout, and this is its sole request.
    EXPECT_EQ(d.close(cb, h), 0);
    EXPECT_EQ(d.owner.types(h), std::vector<QZ_NETCOMM_PARAM_T>{EM_NETCOMM_CTRL_APP_LOGOUT});
}

// While a phone upgrade arrives, frames are kept in step but not handled;
// they still show the phone is there, so its session outlasts the upload.
TEST_F(CtrlChannel, NothingHandledWhileAnUploadRuns) {
    set_now(1000);
    qz_net_session_t* h = logged_in();
    // Set directly on the shared control block, in place of running a real upload on the upgrade
    // channel.
    d.ctrl->u8UpgradeStatus = 1;
    set_now(3000);
    const Bytes ka = phone_frame(VXR_APP_KEEPALIVE, {1});
    // One whole keep-alive and the first 10 of the next one's 20 bytes.
    d.feed(cb, h, cat({ka, Bytes(ka.begin(), ka.begin() + 10)}));
    EXPECT_TRUE(take_replies(h).empty());
    // Counted from the whole frame at 3000, this is 4999 ms. Counted from the login at 1000, the
    // session would already have ended at 6000.
    set_now(7999);
    EXPECT_EQ(d.timer(cb, h), 0);
    set_now(8000);
    EXPECT_EQ(d.timer(cb, h), -1);
    d.ctrl->u8UpgradeStatus = 0;
    // The -1 above leaves the fake session in place, so the cut frame can be completed. One reply
    // shows that its first half was kept and that the keep-alive received during the upload was
    // dropped, not queued.
    d.feed(cb, h, Bytes(ka.begin() + 10, ka.end()));
    EXPECT_EQ(take_replies(h).size(), 1u);
}

}  // namespace
