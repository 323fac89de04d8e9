// The command server on loopback with a recording table: framing across
// reads, the size check, silent clients, takeover and where late replies
// go; the probe; the senders' records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recording_server.h"
#include "support/temp_root.h"
#include "wifimodule/netcomm/qz_netcomm.h"

namespace qz::test {
namespace {

using radio::Bytes;
using radio::RadioClient;

Bytes payload(size_t n, QZ_U8 seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<QZ_U8>(seed + i);
    return b;
}

// Frames as the stream brings them: whole, several in one write, cut into
// single bytes; each is dispatched once, in order, and answered.
TEST_F(ServerTest, FramesAreReassembledAcrossAndWithinReads) {
    RadioClient c;
    ASSERT_TRUE(connect(c));
    Bytes two = c.frame(VXR_WIFI_SET_CHANNEL, payload(37, 1));
    Bytes second = c.frame(VXR_WIFI_SCAN_AP);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(c.send_raw(two));
    ASSERT_TRUE(c.send_raw(c.frame(VXR_WIFI_KEEP_ALIVE, payload(193, 7)), 1));
    ASSERT_TRUE(Recorder::get().wait(3));
    auto seen = Recorder::get().seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].cmd, VXR_WIFI_SET_CHANNEL);
    EXPECT_EQ(seen[0].data, payload(37, 1));
    EXPECT_EQ(seen[1].cmd, VXR_WIFI_SCAN_AP);
    EXPECT_TRUE(seen[1].data.empty());
    EXPECT_EQ(seen[2].data, payload(193, 7));
    for (QZ_U8 cmd : {VXR_WIFI_SET_CHANNEL, VXR_WIFI_SCAN_AP, VXR_WIFI_KEEP_ALIVE}) {
        auto r = c.await(cmd, 3000);
        ASSERT_TRUE(r) << int(cmd);
        EXPECT_EQ(r->hdr.u8DevType, DEV_AR9342_STA);
        EXPECT_STREQ(r->hdr.as8DevId, "STA_123");
    }
    EXPECT_EQ(log.count("accept client ip: 127.0.0.1"), 1);
}

// Short records, unknown commands and the longest payload never close the
// connection; one byte over the limit does, before anything is copied.
TEST_F(ServerTest, SizeChecksAndFramingErrors) {
    RadioClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.send(VXR_WIFI_SET_CHANNEL, payload(36, 0)));   // needs 37
    ASSERT_TRUE(c.send(VXR_WIFI_KEEP_ALIVE));                     // needs 193
    ASSERT_TRUE(c.send(VXR_WIFI_GET_VERSION));                    // not in the table
    ASSERT_TRUE(c.send(200));                                     // no such command
    ASSERT_TRUE(c.send(VXR_WIFI_SCAN_AP, payload(1460, 3)));      // longest payload
    ASSERT_TRUE(Recorder::get().wait(1));
    EXPECT_EQ(Recorder::get().seen()[0].data.size(), 1460u);
    EXPECT_EQ(log.count("payload 36 bytes, needs 37, dropped"), 1);
    EXPECT_EQ(log.count("payload 0 bytes, needs 193, dropped"), 1);
    EXPECT_EQ(log.count("unknown netClientVxrMsgCommand"), 2);
    EXPECT_TRUE(c.connected());

    Bytes over = c.frame(VXR_WIFI_SCAN_AP, payload(1460, 0));
    over[5] = 0xB5;  // 1461
    ASSERT_TRUE(c.send_raw(over));
    EXPECT_TRUE(c.wait_closed(3000));
    EXPECT_EQ(Recorder::get().seen().size(), 1u);
    EXPECT_TRUE(wait_log("frame length over 1460, closing"));
}

// A keep-alive, then 4.5 s of silence: one "timeout" line, the connection
// stays, and the next keep-alive is served as before.
TEST_F(ServerTest, SilenceIsNotedOnceAndTheConnectionStays) {
    RadioClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.request(VXR_WIFI_KEEP_ALIVE, c.keepalive_payload(), 3000));
    EXPECT_EQ(qz_netcomm_is_connected(), 1);
    g_fake_ms += 4500;
    ASSERT_TRUE(wait_log("timeout: 4500"));
    EXPECT_EQ(qz_netcomm_is_connected(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // more than one check period
    EXPECT_EQ(log.count("timeout:"), 1);
    EXPECT_TRUE(c.connected());
    ASSERT_TRUE(c.request(VXR_WIFI_KEEP_ALIVE, c.keepalive_payload(), 3000));
    EXPECT_EQ(qz_netcomm_is_connected(), 1);
}

// A second client takes over: the first is closed, and a late reply queued
// for the first never reaches the second, though it is queued before the
// second's own reply.
TEST_F(ServerTest, TakeoverAndLateRepliesKeepTheirConnection) {
    RadioClient a, b;
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(a.request(VXR_WIFI_SCAN_AP, {}, 3000));
    const int first = Recorder::get().seen().at(0).client;
    ASSERT_TRUE(connect(b));
    EXPECT_TRUE(a.wait_closed(3000));
    ASSERT_TRUE(b.request(VXR_WIFI_SCAN_AP, {}, 3000));
    const int second = Recorder::get().seen().at(1).client;
    EXPECT_NE(first, second);

    void* ch = qz_netcomm_send_handle();
    ASSERT_GT(qz_vxrCmdTcp_api(ch, first, "late", 4, VXR_WIFI_REBOOT), 0);
    ASSERT_GT(qz_vxrCmdTcp_api(ch, second, "mine", 4, VXR_WIFI_REBOOT), 0);
    auto r = b.await(VXR_WIFI_REBOOT, 3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "mine");
    EXPECT_TRUE(b.pending().empty());
    EXPECT_EQ(log.count("dropped: no longer connected"), 1);
    // No client, a stale handle: nothing is queued.
    EXPECT_EQ(qz_vxrCmdTcp_api(ch, 0, "x", 1, 9), -1);
    EXPECT_EQ(qz_vxrCmdTcp_api(reinterpret_cast<void*>(0x10), second, "x", 1, 9), -1);
}

// A client that reconnects while the server is held up (its old connection
// still holding queued keep-alives) is served next: what the replaced
// connection left unread is dropped with it, not served first.
TEST_F(ServerTest, ANewClientIsServedBeforeWhatTheReplacedOneLeftQueued) {
    RadioClient a, b;
    ASSERT_TRUE(connect(a));
    Recorder::get().hold(true);
    ASSERT_TRUE(a.send(VXR_WIFI_REBOOT));
    ASSERT_TRUE(Recorder::get().wait(1));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(a.send(VXR_WIFI_KEEP_ALIVE, a.keepalive_payload()));
    ASSERT_TRUE(connect(b));
    ASSERT_TRUE(b.send(VXR_WIFI_KEEP_ALIVE, b.keepalive_payload()));
    Recorder::get().hold(false);
    ASSERT_TRUE(b.await(VXR_WIFI_KEEP_ALIVE, 3000));
    EXPECT_TRUE(a.wait_closed(3000));
    auto seen = Recorder::get().seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cmd, VXR_WIFI_REBOOT);
    EXPECT_EQ(seen[1].cmd, VXR_WIFI_KEEP_ALIVE);
    EXPECT_NE(seen[1].client, seen[0].client);
}

TEST_F(ServerTest, StopJoinsEverythingAndSendersFailAfter) {
    RadioClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.request(VXR_WIFI_SCAN_AP, {}, 3000));
    const int client = Recorder::get().seen().at(0).client;
    void* ch = qz_netcomm_send_handle();
    qz_netcomm_stop();
    EXPECT_TRUE(c.wait_closed(3000));
    EXPECT_EQ(qz_netcomm_send_handle(), nullptr);
    EXPECT_EQ(qz_vxrCmdTcp_api(ch, client, "x", 1, 9), -1);
    EXPECT_EQ(qz_sta_send_system_error(client), -1);
    EXPECT_EQ(log.count("qz_sta_send_system_error packet error"), 1);
    // Startable again, and a second start while running is refused.
    qz_netcomm_cfg_t cfg{kRecordingTable, 4, 0, 0, 0};
    ASSERT_EQ(qz_netcomm_start(&cfg), 0);
    EXPECT_EQ(qz_netcomm_start(&cfg), -1);
    const qz_netcomm_cmd_t dup[] = {{1, 0, Recorder::handler}, {1, 0, Recorder::handler}};
    const qz_netcomm_cmd_t high[] = {{24, 0, Recorder::handler}};
    qz_netcomm_stop();
    for (const qz_netcomm_cmd_t* t : {dup, high}) {
        qz_netcomm_cfg_t bad{t, t == dup ? 2 : 1, 0, 0, 0};
        EXPECT_EQ(qz_netcomm_start(&bad), -1);
    }
}

// What the result senders queue: command, size and fail flag.
TEST_F(ServerTest, ResultSenders) {
    RadioClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.request(VXR_WIFI_SCAN_AP, {}, 3000));
    const int client = Recorder::get().seen().at(0).client;
    qz_vxr_chnlinfo_t ranking[QZ_VXR_CHNL_MAX] = {};
    ranking[0] = {1, 1, 21};
    qz_vxr_apinfo_list_t list{};
    list.u32ScanNum = 1;
    strcpy(list.astApList[0].acSSID, "LabNet");
    qz_vxr_rc_scan_result_t loads{};
    loads.u32Count = 1;
    loads.astLoad[0] = {149, 52000};
    struct Row {
        int rc;
        QZ_U8 cmd;
        size_t size;
        Bytes head;  // the payload's first bytes
    } rows[] = {
        {qz_sta_send_system_error(client), VXR_WIFI_SET_ERR, 0, {}},
        {qz_sta_send_scan_channel_result(client, ranking), VXR_WIFI_SCAN_CHANNEL, 105, {0, 1, 1, 21}},
        {qz_sta_send_scan_channel_result(client, nullptr), VXR_WIFI_SCAN_CHANNEL, 105, {1, 0, 0, 0}},
        {qz_sta_send_scan_ap_result(client, &list), VXR_WIFI_SCAN_AP, 1317, {0, 0, 0, 0, 1, 'L', 'a'}},
        {qz_sta_send_scan_ap_result(client, nullptr), VXR_WIFI_SCAN_AP, 1317, {1, 0, 0, 0, 0}},
        {qz_sta_send_connect_ap_result(client, 1), VXR_WIFI_CONNECT_AP, 74, {0, 0}},
        {qz_sta_send_connect_ap_result(client, 0), VXR_WIFI_CONNECT_AP, 74, {1, 0}},
        {qz_sta_send_wps_match_ap_result(client, 1), VXR_WIFI_WPS_MATCH, 33, {0, 0}},
        {qz_sta_send_rc_scan_result(client, &loads), VXR_WIFI_RC_SCAN, 196,
         {0, 0, 0, 1, 0, 0, 0, 149, 0, 0, 0xCB, 0x20}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.cmd));
        EXPECT_EQ(r.rc, 0);
        auto f = c.await(r.cmd, 3000);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->data.size(), r.size);
        EXPECT_EQ(Bytes(f->data.begin(), f->data.begin() + r.head.size()), r.head);
    }
}

// The step tool drives the server: requests, a frame written in pieces, and
// one decoded line per reply.
TEST_F(ServerTest, RadioctlDrivesTheServer) {
    std::string cmd = std::string(QZ_RADIOCTL) + " -r rx -p " + std::to_string(port_) +
                      " channel 149 , expect channel , split 3 9 , expect reboot , keepalive , sleep 300 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("reply 0 channel type=3 id=STA_123 fail=0 channel=149 len=37\n"), std::string::npos) << out;
    EXPECT_NE(out.find("reply 9 reboot type=3 id=STA_123 len=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("reply 1 keepalive type=3 id=STA_123 devtype=0 "), std::string::npos) << out;
    auto seen = Recorder::get().seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].data[0], DEV_M47F_RX);
}

TEST(NetcommFrames, MakeHeadCountsEveryFrameBigEndian) {
    QZ_U8 id[QZ_WIFIMSG_DEVID_LEN];
    ASSERT_EQ(qz_vxr_get_devid(id), 0);
    EXPECT_EQ(qz_vxr_get_devtype(), DEV_AR9342_STA);
    QZ_U8 f1[QZ_WIFIMSG_MAX_LEN], f2[QZ_WIFIMSG_MAX_LEN];
    ASSERT_EQ(vxr_makeHead(f1, VXR_WIFI_PROBE_STAIP, nullptr, 0, qz_vxr_get_devtype(), id), 0);
    ASSERT_EQ(vxr_makeHead(f2, VXR_WIFI_GET_VERSION, "abc", 3, qz_vxr_get_devtype(), id), 0);
    const Bytes head = {0x01, 0x14, 0, 0, 0, 0, 0x03, 'S', 'T', 'A', '_', '1', '2', '3', 0};
    EXPECT_EQ(Bytes(f1, f1 + 15), head);
    QZ_U32 s1 = (QZ_U32{f1[15]} << 24) | (QZ_U32{f1[16]} << 16) | (QZ_U32{f1[17]} << 8) | f1[18];
    QZ_U32 s2 = (QZ_U32{f2[15]} << 24) | (QZ_U32{f2[16]} << 16) | (QZ_U32{f2[17]} << 8) | f2[18];
    EXPECT_EQ(s2, s1 + 1);
    EXPECT_EQ(Bytes(f2 + 2, f2 + 6), (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(Bytes(f2 + 19, f2 + 22), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(vxr_makeHead(nullptr, 1, nullptr, 0, 3, id), -1);
    EXPECT_EQ(vxr_makeHead(f1, 1, nullptr, 0, 3, nullptr), -1);
    std::vector<QZ_U8> big(1461);
    EXPECT_EQ(vxr_makeHead(f1, 1, big.data(), 1461, 3, id), -1);
}

// The station's probe on UDP: a whole frame with command 20 is answered,
// after the station let go of its network; runts and other commands are not.
class ProbeTest : public ServerTest {
protected:
    ProbeTest() { probe_ = 1; }
    TempRoot root;
};

TEST_F(ProbeTest, WholeProbeFramesOnlyAreAnswered) {
    const QZ_U16 udp = qz_netcomm_udp_port();
    ASSERT_NE(udp, 0);
    const Bytes runt = {0x01, 0x14};
    Bytes header_only = RadioClient(RadioClient::Role::kRx).frame(VXR_WIFI_PROBE_STAIP, {});
    header_only[5] = 5;  // announces 5 bytes it does not carry
    const Bytes other = RadioClient().frame(VXR_WIFI_GET_VERSION, {});
    for (const Bytes* b : {&runt, static_cast<const Bytes*>(&header_only), &other}) {
        EXPECT_FALSE(RadioClient::probe("127.0.0.1", udp, 300, b));
    }
    auto r = RadioClient::probe("127.0.0.1", udp, 10000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->raw.size(), 19u);
    EXPECT_EQ(Bytes(r->raw.begin(), r->raw.begin() + 15),
              (Bytes{0x01, 0x14, 0, 0, 0, 0, 0x03, 0x53, 0x54, 0x41, 0x5F, 0x31, 0x32, 0x33, 0x00}));
    EXPECT_EQ(log.count("is no frame, ignored"), 2);
    EXPECT_EQ(log.count("unknown vxr commad"), 1);
    EXPECT_EQ(log.count("========disconnect ap success========"), 1);
    EXPECT_NE(root.calls().find("ps\n"), std::string::npos);
}

}  // namespace
}  // namespace qz::test
