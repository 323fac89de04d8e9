// Readers of the access point's tool output: the stations' rates of the
// spectral tool and the MCS of iwpriv, with the rate block as it goes out in
// the keep-alive reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wifi_log_capture.h"
#include "wifimodule/network/qz_network_ap.h"

namespace {

using qz::test::WifiLogCapture;

std::string node_mac(const qz_vxr_wifirate_info_t& r, int i) {
    return std::string(reinterpret_cast<const char*>(r.node[i].u8DevMac), 12);
}

TEST(ApParse, NodeRates) {
    WifiLogCapture log;
    qz_vxr_wifirate_info_t r;
    memset(&r, 0x5A, sizeof(r));
    ASSERT_EQ(qz_parse_node_rates("rx_num:0 mac:0011223344AB rate:300 per:2\n"
                                  "garbage line\n"
                                  "rx_num:1 mac:0011223344CD rate:150 per:0",
                                  &r),
              0);
    ASSERT_EQ(r.s32Node_num, 2);
    EXPECT_EQ(node_mac(r, 0), "0011223344AB");
    EXPECT_EQ(r.node[0].s32Rate, 300);
    EXPECT_EQ(r.node[0].s32Per, 2);
    EXPECT_EQ(node_mac(r, 1), "0011223344CD");
    EXPECT_EQ(r.node[1].s32Rate, 150);
    // The record is cleared: nothing of the old bytes beyond the nodes.
    for (int i = 2; i < QZ_VXR_WIFIRATE_NODES; i++) EXPECT_EQ(r.node[i].s32Rate, 0);

    // Twelve characters fill the field whole (the scan stores a 13th, the
    // terminator, which never reaches the record); longer MACs break the
    // line; at most five nodes.
    std::string text;
    for (int i = 0; i < 7; i++) text += "rx_num:" + std::to_string(i) + " mac:AABBCCDDEE0" + std::to_string(i) +
                                        " rate:" + std::to_string(100 + i) + " per:" + std::to_string(i) + "\n";
    ASSERT_EQ(qz_parse_node_rates(("rx_num:9 mac:AABBCCDDEEFF00 rate:1 per:1\n" + text).c_str(), &r), 0);
    ASSERT_EQ(r.s32Node_num, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(node_mac(r, i), "AABBCCDDEE0" + std::to_string(i));
        EXPECT_EQ(r.node[i].s32Rate, 100 + i);
    }
    EXPECT_EQ(log.count("rx_num:0, mac:AABBCCDDEE00 rate:100 per:0"), 1);

    ASSERT_EQ(qz_parse_node_rates("", &r), 0);
    EXPECT_EQ(r.s32Node_num, 0);
    EXPECT_EQ(qz_parse_node_rates(nullptr, nullptr), -1);
}

TEST(ApParse, RateBlockGolden) {
    qz_vxr_wifirate_info_t r;
    ASSERT_EQ(qz_parse_node_rates("rx_num:0 mac:0011223344AB rate:300 per:2\n", &r), 0);
    QZ_U8 out[104];
    ASSERT_EQ(qz_vxr_wifirate_info_pack(&r, out, sizeof(out)), 104);
    std::vector<QZ_U8> want(104, 0);
    want[3] = 1;                        // node count, big-endian
    want[7] = 2;                        // per
    want[10] = 0x01, want[11] = 0x2C;   // rate 300
    const std::string mac = "0011223344AB";
    std::copy(mac.begin(), mac.end(), want.begin() + 12);
    EXPECT_EQ(std::vector<QZ_U8>(out, out + 104), want);
}

TEST(ApParse, Mcs) {
    struct Case {
        const char* text;
        int rc;
        QZ_U32 mcs;
    } cases[] = {
        {"ath0      get_mcs:7\n", 0, 7},
        {"ath0      get_mcs: 15\nath0 get_mcs:3\n", 0, 15},
        {"ath0      get_mcs:\n", -1, 0},
        {"Interface doesn't accept private ioctl...\n", -1, 0},
        {"", -1, 0},
    };
    for (const auto& c : cases) {
        QZ_U32 mcs = 99;
        EXPECT_EQ(qz_parse_mcs(c.text, &mcs), c.rc) << c.text;
        EXPECT_EQ(mcs, c.mcs) << c.text;
    }
}

}  // namespace
