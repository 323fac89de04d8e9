// Radio-module frames and records: golden bytes both ways, the length
// limits, the stream assembler over every way of cutting a stream, and the
// shared text checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "util/vxr/qz_vxr_wifi.h"

namespace {

using Bytes = std::vector<QZ_U8>;

// Spaces may stand between bytes but not inside one: the digits are taken in pairs, and an odd
// digit at the end would carry p past the terminator.
Bytes hex(const char* s) {
    Bytes b;
    for (const char* p = s; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // The two-character copy limits the conversion to one byte; std::stoi on p itself would go
        // on through the digits that follow.
        b.push_back(static_cast<QZ_U8>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return b;
}

// A record image of n bytes: zero except the given pieces.
struct Piece {
    // Offset from the start of the record; the offset plus the piece's length must not exceed the
    // image size.
    size_t at;
    Bytes bytes;
};
// Pieces are copied in the order given, so a later one overwrites an earlier one where they
// overlap. Whatever no piece covers must be zero in the packed record too, reserved bytes
// included.
Bytes image(size_t n, std::initializer_list<Piece> pieces) {
    Bytes b(n, 0);
    for (const auto& p : pieces) std::copy(p.bytes.begin(), p.bytes.end(), b.begin() + p.at);
    return b;
}
// The terminator is left out. Inside an image the byte after the text is zero anyway, unless the
// text runs up to the next field.
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

}  // namespace

TEST(VxrWifiFrame, GoldenKeepAliveAndChannelReply) {
    // The transmitter's first frame: keep-alive, sequence 0 little-endian.
    qz_wifimsg_sender_t tx;
    // With a null id the sender takes the default one of its device type, here TX_123, as the
    // golden header below shows.
    qz_wifimsg_sender_init(&tx, DEV_M47F_TX, nullptr, QZ_WIFI_ORDER_LE);
    qz_vxr_wifi_keep_alive_t ka{};
    ka.u8DevType = DEV_M47F_TX;
    QZ_U8 payload[193];
    ASSERT_EQ(qz_vxr_wifi_keep_alive_pack(&ka, payload, sizeof(payload)), 193);
    QZ_U8 frame[QZ_WIFIMSG_MAX_LEN];
    ASSERT_EQ(qz_wifimsg_make(&tx, VXR_WIFI_KEEP_ALIVE, payload, 193, frame, sizeof(frame)), 19 + 193);
    // The length is big-endian (000000C1 is 193) although this sender is little-endian: the order
    // setting reaches the sequence number but not the length. A sequence of 0 can't show that, so
    // the second frame is checked as well.
    EXPECT_EQ(Bytes(frame, frame + 19), hex("01 01 000000C1 01 54585F313233 0000 00000000"));
    EXPECT_EQ(frame[19], 0x01);
    // Its second frame counts on, little-endian.
    ASSERT_EQ(qz_wifimsg_make(&tx, VXR_WIFI_KEEP_ALIVE, payload, 193, frame, sizeof(frame)), 212);
    EXPECT_EQ(Bytes(frame + 15, frame + 19), hex("01000000"));

    // The access point's reply to set-channel, sequence 1 big-endian.
    qz_vxr_wifi_channel_t ch{};
    ch.u32Channel = 149;
    QZ_U8 rec[37];
    ASSERT_EQ(qz_vxr_wifi_channel_pack(&ch, rec, sizeof(rec)), 37);
    // Unlike qz_wifimsg_make, build gets the sequence number from its caller and keeps no count.
    // The result is 19 header bytes plus 37 of record, 56.
    ASSERT_EQ(qz_wifimsg_build(frame, sizeof(frame), VXR_WIFI_SET_CHANNEL, rec, 37, DEV_AR9342_AP, "AP_123", 1,
                               QZ_WIFI_ORDER_BE),
              56);
    // The header ends with the sequence at byte 18. Byte 19 is the record's status and bytes 20 to
    // 23 hold channel 149, 0x95.
    EXPECT_EQ(Bytes(frame, frame + 24), hex("01 00 00000025 02 41505F313233 0000 00000001 00 00000095"));

    qz_wifimsg_hdr_t h;
    ASSERT_EQ(qz_wifimsg_unpack_hdr(frame, 19, &h, QZ_WIFI_ORDER_BE), 0);
    EXPECT_EQ(h.u8Version, 1);
    EXPECT_EQ(h.u8Cmd, VXR_WIFI_SET_CHANNEL);
    EXPECT_EQ(h.u32Len, 37u);
    EXPECT_EQ(h.u8DevType, DEV_AR9342_AP);
    EXPECT_STREQ(h.as8DevId, "AP_123");
    EXPECT_EQ(h.u32Seq, 1u);
    EXPECT_EQ(qz_wifimsg_unpack_hdr(frame, 18, &h, QZ_WIFI_ORDER_BE), -1);
}

TEST(VxrWifiFrame, DeviceIdsAndAnEightCharacterId) {
    EXPECT_STREQ(qz_wifi_devid(DEV_M47F_RX), "RX_123");
    EXPECT_STREQ(qz_wifi_devid(DEV_M47F_TX), "TX_123");
    EXPECT_STREQ(qz_wifi_devid(DEV_AR9342_AP), "AP_123");
    EXPECT_STREQ(qz_wifi_devid(DEV_AR9342_STA), "STA_123");
    EXPECT_EQ(qz_wifi_devid(4), nullptr);
    qz_wifimsg_sender_t sta;
    // The default id STA_123 has 7 characters, so one zero byte is left in the 8-byte field; the
    // golden bytes below show it.
    qz_wifimsg_sender_init(&sta, DEV_AR9342_STA, nullptr, QZ_WIFI_ORDER_BE);
    QZ_U8 frame[19];
    ASSERT_EQ(qz_wifimsg_make(&sta, VXR_WIFI_PROBE_STAIP, nullptr, 0, frame, sizeof(frame)), 19);
    EXPECT_EQ(Bytes(frame, frame + 19), hex("01 14 00000000 03 5354415F313233 00 00000000"));
    // An id of 8 characters fills the field without a terminator.
    ASSERT_EQ(qz_wifimsg_build(frame, 19, 1, nullptr, 0, 0, "ABCDEFGHIJ", 0, QZ_WIFI_ORDER_LE), 19);
    EXPECT_EQ(Bytes(frame + 7, frame + 15), text("ABCDEFGH"));
    qz_wifimsg_hdr_t h;
    qz_wifimsg_unpack_hdr(frame, 19, &h, QZ_WIFI_ORDER_LE);
    // The ten characters were cut to 8 on the wire. The unpacked field has to be longer than the
    // wire field, because unpacking adds the terminator that the frame doesn't carry.
    EXPECT_STREQ(h.as8DevId, "ABCDEFGH");
}

TEST(VxrWifiFrame, PayloadLengthLimits) {
    Bytes data(2000, 0x5A);
    Bytes out(4000);
    qz_wifimsg_sender_t s;
    qz_wifimsg_sender_init(&s, DEV_M47F_RX, nullptr, QZ_WIFI_ORDER_LE);
    // 1460 is the largest payload, giving 1479 bytes with the header. 0xFFFFFFFF plus 19 wraps to
    // 18 in 32 bits, so a capacity check on the bare sum would let it through.
    struct {
        QZ_U32 len;
        int built;
    } rows[] = {{0, 19}, {1, 20}, {1460, 1479}, {1461, -1}, {0xFFFFFFFFu, -1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        EXPECT_EQ(qz_wifimsg_build(out.data(), out.size(), 2, data.data(), r.len, 0, "RX_123", 0, QZ_WIFI_ORDER_LE),
                  r.built);
        // The same limits hold through the sender, which takes its next number only for a frame
        // that was built.
        EXPECT_EQ(qz_wifimsg_make(&s, 2, data.data(), r.len, out.data(), out.size()), r.built);
    }
    // Refused frames took no sequence number: three were built.
    EXPECT_EQ(s.u32Seq.load(), 3u);
    // Output one byte short, data missing for a length.
    EXPECT_EQ(qz_wifimsg_build(out.data(), 19 + 99, 2, data.data(), 100, 0, "RX_123", 0, QZ_WIFI_ORDER_LE), -1);
    EXPECT_EQ(qz_wifimsg_build(out.data(), out.size(), 2, nullptr, 1, 0, "RX_123", 0, QZ_WIFI_ORDER_LE), -1);
    qz_wifimsg_hdr_t h{};
    // The limit is enforced when a header is packed alone too, so a header announcing 1461 bytes
    // can't be produced this way.
    h.u32Len = 1461;
    EXPECT_EQ(qz_wifimsg_pack_hdr(&h, out.data(), out.size(), QZ_WIFI_ORDER_LE), -1);

    // One datagram, one frame.
    const int n = qz_wifimsg_build(out.data(), out.size(), 20, data.data(), 5, 3, "STA_123", 0, QZ_WIFI_ORDER_BE);
    const QZ_U8* payload = nullptr;
    EXPECT_EQ(qz_wifimsg_decode_whole(out.data(), n, &h, &payload, QZ_WIFI_ORDER_BE), 0);
    // The payload pointer points into the datagram and is not a copy, so it is good only as long
    // as that buffer is.
    EXPECT_EQ(payload, out.data() + 19);
    // The frame is 19 + 5 = 24 bytes; 23 and 25 are both refused, so trailing bytes are an error
    // here, unlike in the stream assembler.
    EXPECT_EQ(qz_wifimsg_decode_whole(out.data(), n - 1, &h, &payload, QZ_WIFI_ORDER_BE), -1);
    EXPECT_EQ(qz_wifimsg_decode_whole(out.data(), n + 1, &h, &payload, QZ_WIFI_ORDER_BE), -1);
    // A header announcing 0xFFFFFFFF: 19 + length must not wrap to 18.
    const Bytes huge = hex("01 14 FFFFFFFF 03 5354415F313233 00 00000000");
    EXPECT_EQ(qz_wifimsg_decode_whole(huge.data(), 18, &h, &payload, QZ_WIFI_ORDER_BE), -1);
    // At 19 bytes the header is complete, so the refusal has to come from the announced length and
    // not from a short header.
    EXPECT_EQ(qz_wifimsg_decode_whole(huge.data(), 19, &h, &payload, QZ_WIFI_ORDER_BE), -1);
}

namespace {

// A function pointer carries no default arguments, so calls through these two types have to name
// the byte order.
template <class T>
using PackFn = int (*)(const T*, QZ_U8*, QZ_U32, qz_wifi_order_t);
template <class T>
using UnpackFn = int (*)(const QZ_U8*, QZ_U32, T*, qz_wifi_order_t);

// Both directions against the golden image, then the short-buffer refusals.
template <class T>
void check_record(PackFn<T> pack, UnpackFn<T> unpack, const T& rec, const Bytes& golden,
                  qz_wifi_order_t order = QZ_WIFI_ORDER_BE) {
    // The wire image and the struct must have the same size, so the record types can't contain
    // padding; the memcmp further down relies on that. A failed ASSERT leaves this function but
    // not the calling test.
    ASSERT_EQ(golden.size(), sizeof(T));
    // Four spare bytes of 0xEE stand behind the record to catch a write past its end.
    Bytes out(sizeof(T) + 4, 0xEE);
    ASSERT_EQ(pack(&rec, out.data(), out.size(), order), static_cast<int>(sizeof(T)));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + sizeof(T)), golden);
    EXPECT_EQ(out[sizeof(T)], 0xEE) << "wrote past the record";
    T back;
    // A field that unpacking forgets keeps 0xEE and fails the comparison, where a zeroed struct
    // could hide it.
    memset(&back, 0xEE, sizeof(back));
    ASSERT_EQ(unpack(golden.data(), golden.size(), &back, order), 0);
    // This compares reserved bytes as well, so callers must initialise the whole record before
    // handing it in.
    EXPECT_EQ(0, memcmp(&back, &rec, sizeof(T)));
    EXPECT_EQ(unpack(golden.data(), golden.size() - 1, &back, order), -1);
    EXPECT_EQ(pack(&rec, out.data(), sizeof(T) - 1, order), -1);
    EXPECT_EQ(pack(nullptr, out.data(), out.size(), order), -1);
    // The length given is more than enough, so the refusal can come only from the null pointer.
    EXPECT_EQ(unpack(nullptr, 9999, &back, order), -1);
}

// The record name is pasted into its type, pack and unpack names, so the three must share one
// stem. The variable arguments hold the golden image and, if wanted, a byte order. The do-while
// makes it one statement and ends the trace with it.
#define CHECK_RECORD(rec, value, ...)                                                  \
    do {                                                                               \
        SCOPED_TRACE(#rec);                                                            \
        check_record<rec##_t>(rec##_pack, rec##_unpack, value, __VA_ARGS__);           \
    } while (0)

}  // namespace

TEST(VxrWifiRecords, ChannelPowerUpgradeReplyAndLinkQuality) {
    // Status in byte 0, the channel in bytes 1 to 4, then 32 reserved bytes: 1 + 4 + 32 = 37. 149
    // is 0x95.
    qz_vxr_wifi_channel_t ch{1, 149, {}};
    CHECK_RECORD(qz_vxr_wifi_channel, ch, image(37, {{0, hex("01 00000095")}}));
    // The peer link carries the same record little-endian.
    CHECK_RECORD(qz_vxr_wifi_channel, ch, image(37, {{0, hex("01 95000000")}}), QZ_WIFI_ORDER_LE);
    // Status 0 is already covered by the image's zeros, so the first piece starts at offset 1.
    qz_vxr_test_power_info_t pw{0, 0x01020304, {}};
    CHECK_RECORD(qz_vxr_test_power_info, pw, image(37, {{1, hex("01020304")}}));
    // Here the 32-bit number comes first and the flag follows at offset 4, the reverse of the
    // channel record.
    qz_vxr_upgrade_reply_t ur{0x0A0B0C0D, 1, {}};
    CHECK_RECORD(qz_vxr_upgrade_reply, ur, image(37, {{0, hex("0A0B0C0D 01")}}));
    // Negative levels travel as two's complement: -60 is FFFFFFC4 and -95 is FFFFFFA1.
    qz_vxr_connect_info_t ci{1, 2, -60, -95};
    CHECK_RECORD(qz_vxr_connect_info, ci, image(16, {{0, hex("00000001 00000002 FFFFFFC4 FFFFFFA1")}}));
    qz_vxr_node_info_t ni{3, 300, {}};
    // The 12 digits fill bytes 8 to 19 up to the end of the record and leave no room for a
    // terminator, hence memcpy and not qz_wifi_set_text.
    memcpy(ni.u8DevMac, "001122334455", 12);
    CHECK_RECORD(qz_vxr_node_info, ni, image(20, {{0, hex("00000003 0000012C")}, {8, text("001122334455")}}));
}

TEST(VxrWifiRecords, KeepAliveAndRates) {
    qz_vxr_wifirate_info_t ri{};
    ri.s32Node_num = 5;
    // First and last node are set to pin down the stride. A node takes 20 bytes after the 4-byte
    // count, so node 4 starts at 4 + 4 * 20 = 84, with its rate at 88 and its MAC at 92.
    ri.node[0].s32Per = 3;
    ri.node[4].s32Rate = 0x11223344;
    memcpy(ri.node[4].u8DevMac, "AABBCCDDEEFF", 12);
    CHECK_RECORD(qz_vxr_wifirate_info, ri,
                 image(104, {{0, hex("00000005 00000003")}, {88, hex("11223344")}, {92, text("AABBCCDDEEFF")}}));

    qz_vxr_wifi_keep_alive_t ka{};
    ka.u8DevType = DEV_AR9342_AP;
    ka.u32Chnl = 149;
    ka.u32Mcs = 7;
    qz_wifi_set_text(ka.au8DevIp, "192.168.218.10");
    qz_wifi_set_text(ka.au8DevMac, "A0B1C2D3E4F5");
    // The two nested records start at offsets 41 and 57. Inside the keep-alive the last node's
    // rate therefore lies at 57 + 88 = 145 and its MAC at 149.
    ka.stWirelessInfo = {1, 2, -60, -95};
    ka.stRateInfo = ri;
    // The last reserved byte, offset 192, shows that reserved bytes are carried across and not
    // cleared.
    ka.au8Rsv[31] = 0x77;
    CHECK_RECORD(qz_vxr_wifi_keep_alive, ka,
                 image(193, {{0, hex("02 00000095 00000007")},
                             {9, text("192.168.218.10")},
                             {25, text("A0B1C2D3E4F5")},
                             {41, hex("00000001 00000002 FFFFFFC4 FFFFFFA1")},
                             {57, hex("00000005 00000003")},
                             {145, hex("11223344")},
                             {149, text("AABBCCDDEEFF")},
                             {192, hex("77")}}));
}

TEST(VxrWifiRecords, ScanConnectAndChannelScan) {
    qz_vxr_apinfo_t ap{};
    qz_wifi_set_text(ap.acSSID, "lab");
    ap.nChannel = 36;
    ap.nSignalLevel = -50;
    CHECK_RECORD(qz_vxr_apinfo, ap, image(40, {{0, text("lab")}, {32, hex("00000024 FFFFFFCE")}}));

    qz_vxr_scanapinfo_t sc{};
    sc.u8Status = 0;
    sc.stScanInfo.u32ScanNum = 32;
    sc.stScanInfo.astApList[0] = ap;
    // The last of the 32 entries, at 40 bytes each: 5 + 31 * 40 + 36 puts its signal level at
    // offset 1281. In the bare list, which lacks the status byte, it is one lower at 1280.
    sc.stScanInfo.astApList[31].nSignalLevel = 1;
    CHECK_RECORD(qz_vxr_scanapinfo, sc,
                 image(1317, {{1, hex("00000020")}, {5, text("lab")}, {37, hex("00000024 FFFFFFCE")},
                              {1281, hex("00000001")}}));
    CHECK_RECORD(qz_vxr_apinfo_list, sc.stScanInfo,
                 image(1284, {{0, hex("00000020")}, {4, text("lab")}, {36, hex("00000024 FFFFFFCE")},
                              {1280, hex("00000001")}}));

    qz_vxr_connect_req_t cr{};
    cr.u8SecType = 2;
    qz_wifi_set_text(cr.as8Ssid, "lab");
    // The password field is the final 8 bytes of the record, 34 to 41. Eight characters fill it
    // without a terminator, so qz_wifi_set_text would cut the last one.
    memcpy(cr.as8Pwd, "12345678", 8);
    CHECK_RECORD(qz_vxr_connect_req, cr, image(42, {{1, hex("02")}, {2, text("lab")}, {34, text("12345678")}}));
    qz_vxr_connect_reply_t crr{1, {}};
    CHECK_RECORD(qz_vxr_connect_reply, crr, image(74, {{0, hex("01")}}));

    // All three fields are single bytes, so byte order plays no part: 30 is 1E.
    qz_vxr_chnlinfo_t one{5, 1, 30};
    CHECK_RECORD(qz_vxr_chnlinfo, one, hex("05011E"));
    qz_vxr_scan_chnlinfo_t scn{};
    scn.astScanChlInfo[0] = {1, 0, 5};
    // Entries of 3 bytes follow the status, so index 23 starts at 1 + 23 * 3 = 70. The record ends
    // with 32 more bytes: 1 + 72 + 32 = 105.
    scn.astScanChlInfo[23] = {24, 1, 25};
    CHECK_RECORD(qz_vxr_scan_chnlinfo, scn, image(105, {{1, hex("010005")}, {70, hex("180119")}}));

    qz_vxr_rc_chnl_load_t ld{149, 37};
    CHECK_RECORD(qz_vxr_rc_chnl_load, ld, hex("00000095 00000025"));
    qz_vxr_rc_scan_result_t rc{};
    rc.u32Count = 24;
    rc.astLoad[0] = {36, 5};
    // Entries of 8 bytes follow the 4-byte count: index 23 starts at 4 + 23 * 8 = 188. The load
    // uses four different bytes so that a swapped order would show.
    rc.astLoad[23] = {165, 0x01020304};
    CHECK_RECORD(qz_vxr_rc_scan_result, rc,
                 image(196, {{0, hex("00000018 00000024 00000005")}, {188, hex("000000A5 01020304")}}));
}

TEST(VxrWifiRecords, SettingsVersionUpgradeAndReceivers) {
    qz_vxr_apssid_info_t ss{};
    ss.u8Status = 1;
    qz_wifi_set_text(ss.as8Ssid, "MyLink");
    qz_wifi_set_text(ss.as8Pwd, "40617293");
    CHECK_RECORD(qz_vxr_apssid_info, ss, image(97, {{0, hex("01")}, {1, text("MyLink")}, {33, text("40617293")}}));
    qz_vxr_staip_t ip{};
    qz_wifi_set_text(ip.au8StaIp, "192.168.218.200");
    CHECK_RECORD(qz_vxr_staip, ip, image(49, {{1, text("192.168.218.200")}}));

    qz_vxr_channel_info_t cl{};
    qz_wifi_set_text(cl.as8Country, "JP");
    // The count and the entries are independent when packing: with a count of 3 the entry at index
    // 23 is still written, at 8 + 23 * 4 = 100.
    cl.s32ChannelNum = 3;
    cl.as32Channellist[0] = 36;
    cl.as32Channellist[23] = 165;
    CHECK_RECORD(qz_vxr_channel_info, cl,
                 image(104, {{0, text("JP")}, {4, hex("00000003 00000024")}, {100, hex("000000A5")}}));
    qz_vxr_chnllist_info_t cli{};
    // The wrapper puts a status byte in front, so each offset of the channel list moves up by one,
    // for example 100 to 101.
    cli.stChnlList = cl;
    CHECK_RECORD(qz_vxr_chnllist_info, cli,
                 image(137, {{1, text("JP")}, {5, hex("00000003 00000024")}, {101, hex("000000A5")}}));

    qz_vxr_wifiparam_info_t wp{1, 2, 3, 4, 5, 6, 7};
    CHECK_RECORD(qz_vxr_wifiparam_info, wp, hex("01020304050607"));
    qz_vxr_ap_passwd_t pwd{};
    qz_wifi_set_text(pwd.au8Passwd, "40617293");
    CHECK_RECORD(qz_vxr_ap_passwd, pwd, image(65, {{1, text("40617293")}}));
    qz_vxr_wifiver_info_t ver{};
    qz_wifi_set_text(ver.au8WifiVer, "V1.2.3");
    CHECK_RECORD(qz_vxr_wifiver_info, ver, image(48, {{0, text("V1.2.3")}}));

    qz_vxr_upgrade_firmware_t fw{};
    fw.seq = 1;
    fw.len = 512;
    fw.data[0] = 0xAB;
    // The last data byte lies at 8 + 511 = 519; the 32 bytes behind it are zero and bring the
    // record to 552.
    fw.data[511] = 0xCD;
    CHECK_RECORD(qz_vxr_upgrade_firmware, fw, image(552, {{0, hex("00000001 00000200 AB")}, {519, hex("CD")}}));
    qz_vxr_upgrade_endinfo_t end{0x5A, {}};
    CHECK_RECORD(qz_vxr_upgrade_endinfo, end, image(33, {{0, hex("5A")}}));

    set_ap_mac_info_t mi{};
    mi.rx_num = 2;
    mi.sta_info[0].status = 1;
    qz_wifi_set_text(mi.sta_info[0].mac, "AABBCCDDEEFF");
    // A receiver entry is one status byte and 32 for the MAC, so the second entry starts at 1 + 33
    // = 34 and the record ends at 67.
    mi.sta_info[1].status = 1;
    qz_wifi_set_text(mi.sta_info[1].mac, "112233445566");
    CHECK_RECORD(set_ap_mac_info, mi,
                 image(67, {{0, hex("02 01")}, {2, text("AABBCCDDEEFF")}, {34, hex("01")}, {35, text("112233445566")}}));
    CHECK_RECORD(connect_sta_info, mi.sta_info[1], image(33, {{0, hex("01")}, {1, text("112233445566")}}));

    // Fail-flag replies: the flag and zeros.
    QZ_U8 out[80];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(qz_vxr_wifi_status_pack(1, 74, out, sizeof(out)), 74);
    // 75 bytes are compared, one more than the reply, so the untouched 0xEE shows that packing
    // stopped at 74.
    EXPECT_EQ(Bytes(out, out + 75), [] {
        Bytes b = image(74, {{0, hex("01")}});
        b.push_back(0xEE);
        return b;
    }());
    // 81 exceeds the 80-byte output, and a size of 0 below has no room even for the flag.
    EXPECT_EQ(qz_vxr_wifi_status_pack(0, 81, out, sizeof(out)), -1);
    EXPECT_EQ(qz_vxr_wifi_status_pack(0, 0, out, sizeof(out)), -1);
}

namespace {

// Owns a copy of the payload, so the comparison after the feed doesn't depend on how long the
// assembler keeps its bytes.
struct Got {
    QZ_U8 cmd;
    Bytes payload;
    bool operator==(const Got& o) const { return cmd == o.cmd && payload == o.payload; }
};

struct Collector {
    std::vector<Got> frames;
    // The default of -1 matches no index, so by default the callback doesn't fail.
    int stop_at = -1;  // frame index whose callback fails
    static int cb(const qz_wifimsg_hdr_t* h, const QZ_U8* d, void* u) {
        auto* self = static_cast<Collector*>(u);
        self->frames.push_back({h->u8Cmd, Bytes(d, d + h->u32Len)});
        // The frame is recorded before the result is chosen, so the failing frame counts as well.
        // -7 differs from the assembler's own -1, which lets a test tell the two apart.
        return static_cast<int>(self->frames.size()) - 1 == self->stop_at ? -7 : 0;
    }
};

// The command doubles as the sequence number. The payload must stay within 1460 bytes, because
// build refuses more.
Bytes frame_of(QZ_U8 cmd, QZ_U32 len, QZ_U8 fill) {
    Bytes data(len, fill);
    Bytes f(QZ_WIFIMSG_HDR_LEN + len);
    qz_wifimsg_build(f.data(), f.size(), cmd, data.data(), len, DEV_AR9342_AP, "AP_123", cmd, QZ_WIFI_ORDER_BE);
    return f;
}

}  // namespace

TEST(VxrWifiAssembler, EveryWayOfCuttingTheStream) {
    // Frames of 0, 193 and 1460 payload bytes and a 19 acknowledge, back to back.
    const std::vector<Got> want = {{VXR_WIFI_SET_ERR, {}},
                                   {VXR_WIFI_KEEP_ALIVE, Bytes(193, 0x11)},
                                   {VXR_WIFI_SCAN_AP, Bytes(1460, 0x22)},
                                   {VXR_WIFI_GET_VERSION, Bytes(48, 0x33)}};
    Bytes stream;
    for (const auto& g : want) {
        // The fill byte is read from the first payload byte, which an empty payload doesn't have.
        Bytes f = frame_of(g.cmd, g.payload.size(), g.payload.empty() ? 0 : g.payload[0]);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Chunk sizes: byte by byte, around the header size, one frame in three
    // reads, two frames in one read, the whole stream at once.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{18}, size_t{19}, size_t{20}, size_t{100}, size_t{212},
                         size_t{1479}, size_t{1480}, stream.size()}) {
        SCOPED_TRACE(chunk);
        // A new assembler per chunk size, so bytes left by one run can't complete a frame in the
        // next.
        qz_wifimsg_asm_t a;
        qz_wifimsg_asm_init(&a, QZ_WIFI_ORDER_BE);
        Collector c;
        for (size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_EQ(qz_wifimsg_asm_feed(&a, stream.data() + at, std::min(chunk, stream.size() - at), Collector::cb, &c),
                      0);
        EXPECT_EQ(c.frames, want);
        // The stream ends on a frame boundary, so no partial frame may be held back.
        EXPECT_EQ(a.u32Have, 0u);
    }
}

TEST(VxrWifiAssembler, OverlongLengthIsAFramingErrorWhereverItIsCut) {
    const Bytes good = frame_of(VXR_WIFI_KEEP_ALIVE, 193, 1);
    // 1461 is one over the limit, 0x10000 becomes 0 if cut to 16 bits, and 0xFFFFFFFF wraps once
    // the header length is added.
    for (QZ_U32 bad : {1461u, 0x10000u, 0xFFFFFFFFu}) {
        Bytes hdr = frame_of(VXR_WIFI_KEEP_ALIVE, 0, 0);
        // Bytes 2 to 5 hold the length, high byte first: 1461 becomes 00 00 05 B5.
        hdr[2] = static_cast<QZ_U8>(bad >> 24);
        hdr[3] = static_cast<QZ_U8>(bad >> 16);
        hdr[4] = static_cast<QZ_U8>(bad >> 8);
        hdr[5] = static_cast<QZ_U8>(bad);
        // 0 feeds the stream in one piece, 5 splits inside the length field after three of its
        // four bytes, and 18 stops one byte short of a whole header.
        for (size_t cut : {size_t{0}, size_t{5}, size_t{18}}) {
            SCOPED_TRACE(testing::Message() << bad << " cut " << cut);
            Bytes stream = good;
            stream.insert(stream.end(), hdr.begin(), hdr.end());
            // The zeros behind the bad header stand for more stream data; they have to be dropped
            // with it and not read as a new frame.
            stream.resize(stream.size() + 100, 0);
            qz_wifimsg_asm_t a;
            qz_wifimsg_asm_init(&a, QZ_WIFI_ORDER_BE);
            Collector c;
            const size_t split = cut == 0 ? stream.size() : good.size() + cut;
            int rc = qz_wifimsg_asm_feed(&a, stream.data(), split, Collector::cb, &c);
            if (cut > 0) {
                // With the header still incomplete the length can't be judged, so the first part
                // is accepted.
                EXPECT_EQ(rc, 0);
                rc = qz_wifimsg_asm_feed(&a, stream.data() + split, stream.size() - split, Collector::cb, &c);
            }
            EXPECT_EQ(rc, -1);
            // The good frame ahead of the bad header has been delivered even when a single call
            // covers both and returns -1.
            EXPECT_EQ(c.frames.size(), 1u);
            // The assembler is empty afterwards: a fresh stream works.
            EXPECT_EQ(a.u32Have, 0u);
            EXPECT_EQ(qz_wifimsg_asm_feed(&a, good.data(), good.size(), Collector::cb, &c), 0);
            EXPECT_EQ(c.frames.size(), 2u);
        }
    }
}

TEST(VxrWifiAssembler, FailingCallbackDropsTheRestAndResetDropsAPartialFrame) {
    Bytes stream;
    for (int i = 0; i < 3; i++) {
        Bytes f = frame_of(VXR_WIFI_GET_VERSION, 48, static_cast<QZ_U8>(i));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    qz_wifimsg_asm_t a;
    qz_wifimsg_asm_init(&a, QZ_WIFI_ORDER_BE);
    Collector c;
    c.stop_at = 1;
    // The three frames have 67 bytes each and the last one lacks 10. The callback's own value is
    // returned, and neither the third frame nor its bytes are kept.
    EXPECT_EQ(qz_wifimsg_asm_feed(&a, stream.data(), stream.size() - 10, Collector::cb, &c), -7);
    EXPECT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(a.u32Have, 0u);

    c = Collector{};
    EXPECT_EQ(qz_wifimsg_asm_feed(&a, stream.data(), 30, Collector::cb, &c), 0);
    // Without the reset, the 30 held bytes and the first 37 of the next feed would make up one
    // frame of mixed payload. The frame count would still be 1, so the payload check below is what
    // reveals it.
    qz_wifimsg_asm_reset(&a);
    EXPECT_EQ(qz_wifimsg_asm_feed(&a, stream.data() + 67, 67, Collector::cb, &c), 0);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].payload, Bytes(48, 1));
}

TEST(VxrWifiText, SharedChecks) {
    // 31 characters are the longest accepted and 32 the first refused, for SSID and password
    // alike.
    const std::string s31(31, 'a'), s32(32, 'a');
    // The password minimum is 8 where an SSID needs 1. Quote, backslash, dollar, backtick, control
    // and non-ASCII characters are refused in both, while spaces and the other punctuation listed
    // pass. The row with an embedded NUL gives its length, since a plain literal would end at the
    // NUL.
    struct {
        std::string text;
        bool ssid, password;
    } rows[] = {
        {"", false, false},
        {"a", true, false},
        {"1234567", true, false},
        {"12345678", true, true},
        {"my link 5G", true, true},
        {s31, true, true},
        {s32, false, false},
        {"pass\"word", false, false},
        {"pass\\word", false, false},
        {"pass$word", false, false},
        {"pass`word`", false, false},
        {"pass\nword", false, false},
        {"pass\x7Fword", false, false},
        {"caf\xC3\xA9link", false, false},
        {std::string("pass\0word", 9), false, false},
        {"~!@#%^&*()_+{}|:<>?", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(qz_wifi_ssid_valid(r.text), r.ssid);
        EXPECT_EQ(qz_wifi_password_valid(r.text), r.password);
    }
    for (const char* c : {"JP", "US", "CN"}) EXPECT_TRUE(qz_wifi_country_valid(c)) << c;
    // A code is exactly two upper-case letters; length, case, a digit and a trailing space each
    // fail it.
    for (const char* c : {"", "J", "jp", "Jp", "JPN", "J1", "J "}) EXPECT_FALSE(qz_wifi_country_valid(c)) << c;
    EXPECT_FALSE(qz_wifi_chnl_count_valid(-1));
    EXPECT_TRUE(qz_wifi_chnl_count_valid(0));
    EXPECT_TRUE(qz_wifi_chnl_count_valid(24));
    EXPECT_FALSE(qz_wifi_chnl_count_valid(25));
    // The low 32 bits of this value are zero, so narrowing it to int before the check would turn
    // it into a valid count of 0.
    EXPECT_FALSE(qz_wifi_chnl_count_valid(0x100000000LL));
}

TEST(VxrWifiText, FieldsStayInsideTheirBytes) {
    // A 16-byte field with no terminator reads as 16 characters, no more.
    struct {
        // The neighbouring array is there to catch reads and writes that run beyond the 16 bytes.
        QZ_U8 mac[16];
        QZ_U8 next[4];
    } f;
    memset(f.mac, 'A', sizeof(f.mac));
    memset(f.next, 'B', sizeof(f.next));
    EXPECT_EQ(qz_wifi_text(f.mac), std::string(16, 'A'));
    // Writing keeps a terminator and clears the rest.
    qz_wifi_set_text(f.mac, std::string(40, 'C'));
    // The 40 characters are cut to 15, which leaves the sixteenth byte for the terminator.
    EXPECT_EQ(qz_wifi_text(f.mac), std::string(15, 'C'));
    EXPECT_EQ(f.mac[15], 0);
    EXPECT_EQ(f.next[0], 'B');
    qz_wifi_set_text(f.mac, "ab");
    // The whole field is compared, so the C characters of the longer text before must be gone
    // behind the new one.
    EXPECT_EQ(Bytes(f.mac, f.mac + 16), image(16, {{0, text("ab")}}));
}
