/*
 * Feeds literal RTSP text to the parser and checks the parsed fields, the return codes and the
 * text of the replies. Most tests go through a fixture that owns one request structure: parse()
 * fills it, and the reply builders then read the same structure, so a builder needs a successful
 * parse before it. The completeness table works on raw bytes alone and needs neither request nor
 * clock. Replies with a Date header can be compared byte for byte because the fixture fixes the
 * time before each test.
 */
#include "core/mediatrans/rtsp/rtsp_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/mediatrans/rtsp/rtsp_server.h"

namespace {

time_t fixed_clock() { return 1700000000; }  // Tue, 14 Nov 2023 22:13:20 GMT

// One request serves every parse() of a test and is zeroed only in SetUp, so later calls run on
// fields left by earlier ones. Some tests depend on that, such as the timeout that must outlast a
// second request.
struct ParserTest : ::testing::Test {
    void SetUp() override {
        qz_rtspparser_set_clock(fixed_clock);
        req = std::make_unique<qz_rtsp_request_t>();
        memset(req.get(), 0, sizeof(*req));
    }
    // The clock is set without naming a request, so it is not tied to this fixture's lifetime and
    // has to be taken back here.
    void TearDown() override { qz_rtspparser_set_clock(nullptr); }
    int parse(const std::string& text) {
        // Emptied first, so that text from an earlier call cannot pass for this call's answer.
        reply[0] = '\0';
        return qz_rtspparser_request(req.get(), text.data(), static_cast<QZ_U32>(text.size()), reply, sizeof(reply));
    }
    std::unique_ptr<qz_rtsp_request_t> req;
    char reply[4096];
};

// PLAYX counts as PLAY because the method word is matched by its beginning, and the lower-case row
// shows that case does not matter.
TEST_F(ParserTest, MethodsByPrefixCaseInsensitive) {
    struct { const char* word; qz_rtsp_method_e m; } rows[] = {
        {"OPTIONS", EM_RTSP_MT_OPTIONS}, {"options", EM_RTSP_MT_OPTIONS}, {"DESCRIBE", EM_RTSP_MT_DESCRIBE},
        {"SETUP", EM_RTSP_MT_SETUP},     {"PLAY", EM_RTSP_MT_PLAY},       {"PLAYX", EM_RTSP_MT_PLAY},
        {"PAUSE", EM_RTSP_MT_PAUSE},     {"RECORD", EM_RTSP_MT_RECORD},   {"REDIRECT", EM_RTSP_MT_REDIRECT},
        {"GET_PARAMETER", EM_RTSP_MT_GETPARAM}, {"SET_PARAMETER", EM_RTSP_MT_SETPARAM},
        {"TEARDOWN", EM_RTSP_MT_TEARDOWN},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(parse(std::string(r.word) + " rtsp://h/main RTSP/1.0\r\nCSeq: 7\r\n\r\n"), 0) << r.word;
        EXPECT_EQ(req->request_line.emMethod, r.m) << r.word;
        EXPECT_EQ(req->general_header.seq, 7);
    }
    EXPECT_STREQ(req->request_line.s8Url, "rtsp://h/main");
}

TEST_F(ParserTest, UnknownMethodGets501AndWrongVersion505) {
    // A refused request gives -1, but the status code stays in the request and the answer to send
    // is already in reply, with the CSeq copied from the request.
    EXPECT_EQ(parse("ANNOUNCE rtsp://h/ RTSP/1.0\r\nCSeq: 3\r\n\r\n"), -1);
    EXPECT_EQ(req->general_header.status_code, RTSP_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(std::string(reply),
              "RTSP/1.0 501 Not Implemented\r\nCSeq: 3\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n");
    EXPECT_EQ(parse("OPTIONS rtsp://h/ RTSP/1.1\r\nCSeq: 4\r\n\r\n"), -1);
    EXPECT_EQ(req->general_header.status_code, RTSP_STATUS_VERSION);
    EXPECT_NE(std::string(reply).find("RTSP/1.0 505 RTSP Version not Supported\r\nCSeq: 4\r\n"), std::string::npos);
    // Garbage is no request at all: nothing to answer.
    EXPECT_EQ(parse("\x01\x02 garbage"), -1);
    // parse() cleared this byte, so finding it still zero shows that no answer was produced.
    EXPECT_EQ(reply[0], '\0');
}

TEST_F(ParserTest, TransportVariants) {
    ASSERT_EQ(parse("SETUP rtsp://h/track0 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"), 0);
    ASSERT_EQ(req->general_header.nb_transports, 1);
    EXPECT_EQ(req->general_header.transports[0].lower_transport, RTSP_LOWER_TRANSPORT_TCP);
    EXPECT_EQ(req->general_header.transports[0].interleaved_min, 0);
    EXPECT_EQ(req->general_header.transports[0].interleaved_max, 1);

    ASSERT_EQ(parse("SETUP rtsp://h/track0 RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"), 0);
    EXPECT_EQ(req->general_header.transports[0].lower_transport, RTSP_LOWER_TRANSPORT_UDP);
    EXPECT_EQ(req->general_header.transports[0].client_port_min, 5000);
    EXPECT_EQ(req->general_header.transports[0].client_port_max, 5001);

    // A single channel number fills both ends of the range: interleaved=4 gives 4 and 4.
    ASSERT_EQ(parse("SETUP rtsp://h/track0 RTSP/1.0\r\nTransport: RTP/AVP/TCP;interleaved=4\r\n\r\n"), 0);
    EXPECT_EQ(req->general_header.transports[0].interleaved_min, 4);
    EXPECT_EQ(req->general_header.transports[0].interleaved_max, 4);

    ASSERT_EQ(parse("SETUP rtsp://h/track0 RTSP/1.0\r\nTransport: RTP/AVP;multicast;ttl=3,"
                    "RTP/AVP/TCP;interleaved=2-3,RTP/AVP;client_port=9-10\r\n\r\n"), 0);
    // Three transports are offered and two are kept, the first two in the order given; the extra
    // one does not fail the request.
    EXPECT_EQ(req->general_header.nb_transports, 2);
    EXPECT_EQ(req->general_header.transports[0].lower_transport, RTSP_LOWER_TRANSPORT_UDP_MULTICAST);
    EXPECT_EQ(req->general_header.transports[0].ttl, 3);
    EXPECT_EQ(req->general_header.transports[1].lower_transport, RTSP_LOWER_TRANSPORT_TCP);
    EXPECT_EQ(req->general_header.transports[1].interleaved_min, 2);
}

TEST_F(ParserTest, SessionTimeoutAndRange) {
    ASSERT_EQ(parse("PLAY rtsp://h/ RTSP/1.0\r\nSession: 1a2b3c4d;timeout=60\r\nRange: npt=1:02:03.5-\r\n\r\n"), 0);
    EXPECT_STREQ(req->general_header.session_id, "1a2b3c4d");
    EXPECT_EQ(req->general_header.timeout, 60);
    // Ranges are held in microseconds: 1:02:03.5 is 3723.5 seconds, so 3723500000.
    EXPECT_EQ(req->general_header.range_start, (3600 + 2 * 60 + 3) * 1000000LL + 500000);
    ASSERT_EQ(parse("PLAY rtsp://h/ RTSP/1.0\r\nSession: 99;timeout=0\r\nRange: npt=2.25-4\r\n\r\n"), 0);
    EXPECT_STREQ(req->general_header.session_id, "99");
    EXPECT_EQ(req->general_header.timeout, 60);  // 0 keeps the earlier value
    EXPECT_EQ(req->general_header.range_start, 2250000);
    EXPECT_EQ(req->general_header.range_end, 4000000);
    // Over-long values are cut to their fields.
    std::string longId(500, 'x');
    ASSERT_EQ(parse("PLAY rtsp://h/ RTSP/1.0\r\nSession: " + longId + "\r\n\r\n"), 0);
    // The 500 characters end up as 63 before the terminator, and the request is still accepted.
    EXPECT_EQ(strlen(req->general_header.session_id), 63u);
}

TEST_F(ParserTest, RangeValuesWithinBounds) {
    // INT64_MIN marks a range end that is absent or unusable. The limit is on microseconds:
    // 9223372036854.775807 seconds is exactly INT64_MAX, and one microsecond more is dropped.
    const QZ_S64 none = INT64_MIN;
    struct {
        const char* range;
        QZ_S64 start, end;
    } rows[] = {
        {"npt=0-", 0, none},
        {"npt=99999999999-", 99999999999LL * 1000000, none},
        {"npt=9223372036854.775807-", INT64_MAX, none},  // the largest that fits
        {"npt=9223372036854.775808-", none, none},
        {"npt=9999999999999-", none, none},
        {"npt=99999999999999999999999-", none, none},
        {"npt=-9999999999999-", none, none},
        {"npt=1-9999999999999", 1000000, none},
    };
    for (const auto& r : rows) {
        // A range that cannot be held does not fail the request. As the request is reused, the row
        // after the INT64_MAX one also shows that an old start is not left standing.
        ASSERT_EQ(parse(std::string("PLAY rtsp://h/ RTSP/1.0\r\nRange: ") + r.range + "\r\n\r\n"), 0) << r.range;
        EXPECT_EQ(req->general_header.range_start, r.start) << r.range;
        EXPECT_EQ(req->general_header.range_end, r.end) << r.range;
    }
}

TEST(ParserCompleteness, Table) {
    // A valid of 0 means a whole message and -1 an unfinished one. The length covers headers,
    // blank line and body: 48 bytes of header plus a Content-Length of 10 make 58. With two
    // requests in a row, only the first one's 31 bytes count. The frames with zero bytes need an
    // explicit string length, or they would end at the first zero.
    struct { std::string text; int valid; int len; } rows[] = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", -1, 0},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, 31},
        {"OPTIONS * RTSP/1.0\nCSeq: 1\n\n", 0, 28},
        {"SET_PARAMETER * RTSP/1.0\r\nContent-Length: 10\r\n\r\n123456789", -1, 0},
        {"SET_PARAMETER * RTSP/1.0\r\nContent-Length: 10\r\n\r\n1234567890", 0, 58},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\n", 0, 31},
        {"\r\nOPTIONS", -1, -1},
        // An interleaved frame is whole with its 4-byte prefix and its body.
        {std::string("$\x00\x00\x04", 4), -1, 0},
        {std::string("$\x00\x00\x04" "abc", 7), -1, 0},
        {std::string("$\x00\x00\x04" "abcd", 8), 0, 0},
        {std::string("$\x00\x00\x00", 4), 0, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(qz_rtspparser_full_msgvalid(r.text.data(), static_cast<QZ_U32>(r.text.size())), r.valid) << r.text;
        // The length function is asked only about text messages, so the len of the '$' rows is not
        // checked.
        if (r.text[0] != '$') {
            EXPECT_EQ(qz_rtspparser_msglen(r.text.data(), static_cast<QZ_U32>(r.text.size())), r.len) << r.text;
        }
    }
    EXPECT_EQ(qz_rtspparser_full_msgvalid(nullptr, 3), -1);
}

TEST_F(ParserTest, GoldenReplies) {
    ASSERT_EQ(parse("SETUP rtsp://10.0.0.1:5554/main/track0 RTSP/1.0\r\nCSeq: 3\r\n"
                    "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"), 0);
    // The request carried no Session header, so the id is written in by hand; the setup and play
    // replies below both read it from here.
    snprintf(req->general_header.session_id, sizeof(req->general_header.session_id), "0000abcd");
    QZ_U16 ports[2] = {18888, 18889};
    char buf[4096];
    int n = qz_rtspparser_setup(req.get(), &req->general_header.transports[0], ports, buf, sizeof(buf));
    // The string is built from the returned length, so a wrong count fails the comparison as well
    // as wrong text.
    EXPECT_EQ(std::string(buf, n),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\nSession: 0000abcd;timeout=60\r\n"
              "Transport:RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=18888-18889\r\n\r\n");
    n = qz_rtspparser_play(req.get(), buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\nSession: 0000abcd\r\n\r\n");
    n = qz_rtspparser_options(req.get(), buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, "
                                   "GET_PARAMETER, SET_PARAMETER\r\n\r\n");
    // Unlike the other builders this returns 0 on success, not a length, so the buffer is read up
    // to its terminator. A code without a known phrase keeps its number.
    ASSERT_EQ(qz_rtspparser_replay_error(buf, sizeof(buf), 499, 3), 0);
    EXPECT_EQ(std::string(buf), "RTSP/1.0 499 Unknown Error\r\nCSeq: 3\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n");
    ASSERT_EQ(qz_rtspparser_replay_error(buf, sizeof(buf), 455, 3), 0);
    EXPECT_NE(std::string(buf).find("455 Method Not Valid in This State"), std::string::npos);
    // A small buffer cuts the text, terminated.
    char small[20];
    n = qz_rtspparser_play(req.get(), small, sizeof(small));
    // The result is the number of characters stored, 19 plus the terminator in 20 bytes, not the
    // length the full reply would have had.
    EXPECT_EQ(n, 19);
    EXPECT_EQ(strlen(small), 19u);
}

TEST_F(ParserTest, DescribeSdp) {
    ASSERT_EQ(parse("DESCRIBE rtsp://h:5554/main RTSP/1.0\r\nCSeq: 2\r\n\r\n"), 0);
    qz_rtsp_video_sdp_info_t v = {96, 8192, ""};
    qz_rtsp_audio_sdp_info_t a = {97, 48000, 1, ""};
    // These values win over the audio info: the SDP below says 44100, not 48000, and prints the
    // config as four hex digits.
    qz_rtsp_aac_config_t aac = {44100, 1, 0x1208};
    char buf[4096];
    int n = qz_rtspparser_describe(req.get(), buf, sizeof(buf), &v, &a, &aac);
    // The bandwidth lines scale differently: video 8192 becomes 1024, divided by 8, while audio
    // 48000 becomes 48, divided by 1000.
    std::string sdp =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=ruzireruruzor\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
        "a=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nb=AS:1024\r\na=rtpmap:96 h264/90000\r\n"
        "a=fmtp:96 packetization-mode=1\r\na=control:track0\r\nm=audio 0 RTP/AVP 97\r\nb=AS:48\r\n"
        "a=rtpmap:97 mpeg4-generic/44100/1\r\na=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
        "indexlength=3;indexdeltalength=3;config=1208\r\na=control:track1\r\n";
    EXPECT_EQ(std::string(buf, n), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
                                   "Content-Base: rtsp://h:5554/main/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                       std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    // H.265 video alone; audio alone takes track 0.
    v.u32PayLoadType = 265;
    n = qz_rtspparser_describe(req.get(), buf, sizeof(buf), &v, nullptr, nullptr);
    EXPECT_NE(std::string(buf, n).find("b=AS: 1024\r\na=rtpmap:96 h265/90000\r\na=fmtp:96 \r\na=control:track0\r\n"),
              std::string::npos);
    n = qz_rtspparser_describe(req.get(), buf, sizeof(buf), nullptr, &a, nullptr);
    // With no AAC config given, the line comes out as 48000 Hz with two channels, although the
    // audio info says one; config 1190 agrees with the line.
    EXPECT_NE(std::string(buf, n).find("mpeg4-generic/48000/2\r\n"), std::string::npos);
    EXPECT_NE(std::string(buf, n).find("config=1190\r\na=control:track0\r\n"), std::string::npos);
}

}  // namespace
