// Readers of the radio tools' output and the channel ranking, over canned
// outputs of the tools as the module's platform prints them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wifi_log_capture.h"
#include "wifimodule/network/qz_network_parse.h"

namespace {

using qz::test::WifiLogCapture;

TEST(NetworkParse, FirstLineTexts) {
    // The odd start value shows that the reader writes its output on failure too: the text without
    // a channel must leave 0, not 99.
    QZ_U32 ch = 99;
    EXPECT_EQ(qz_parse_current_channel("          Current Frequency:5.745 GHz (Channel 149)\n", &ch), 0);
    EXPECT_EQ(ch, 149u);
    EXPECT_EQ(qz_parse_current_channel("ath0      no frequency information.\n", &ch), -1);
    EXPECT_EQ(ch, 0u);
    EXPECT_EQ(qz_parse_current_channel("Channel x", &ch), -1);

    // Only the quotes count, not the key before them, so ESSID:"..." and ssid="..." both pass. The
    // first pair wins, and it must open and close on the first line. An empty pair is a success
    // with an empty name, unlike a missing one.
    struct Quoted {
        const char* text;
        int rc;
        const char* out;
    } quoted[] = {
        {"ath0      IEEE 802.11na  ESSID:\"Lab Net\"  Nickname:\"\"\n", 0, "Lab Net"},
        {"ath0      IEEE 802.11na  ESSID:\"\"  Nickname:\"\"", 0, ""},
        {"\tssid=\"ZEZ_B123456\"\n\tssid=\"other\"\n", 0, "ZEZ_B123456"},
        {"ESSID:\"unclosed\n\"next line\"", -1, ""},
        {"no quotes\n\"on the next line\"", -1, ""},
        // Cut to the 32-byte field, never past it.
        {"ESSID:\"0123456789012345678901234567890123456789\"", 0, "0123456789012345678901234567890"},
    };
    for (const auto& q : quoted) {
        // The old text must go even when the parse fails, since the failing rows expect an empty
        // string. 32 bytes hold 31 characters and the terminator.
        char out[32] = "junk";
        EXPECT_EQ(qz_parse_quoted(q.text, out, sizeof(out)), q.rc) << q.text;
        EXPECT_STREQ(out, q.out) << q.text;
    }

    // The line must be ath0's, with a dot after each number and all three numbers there; the last
    // three rows break one of these each.
    struct Wireless {
        const char* text;
        int rc, status, link, level, noise;
    } wireless[] = {
        {"  ath0: 0001   70.  -40.  -95.       0      0      0      0      0        0\n", 0, 1, 70, -40, -95},
        {"  ath0: 0000    0.    0.    0.       0      0      0      0      0        0\n", 0, 0, 0, 0, 0},
        {"  eth0: 0001   70.  -40.  -95.\n", -1, 0, 0, 0, 0},
        {"  ath0: 0001   70   -40   -95\n", -1, 0, 0, 0, 0},
        {"  ath0: 0001   70.\n", -1, 0, 0, 0, 0},
    };
    for (const auto& w : wireless) {
        int status = -7;
        qz_vxr_connect_info_t info{};
        EXPECT_EQ(qz_parse_wireless(w.text, &status, &info), w.rc) << w.text;
        // Nothing is promised about the outputs of a refused line, so the zeros in those rows are
        // only fillers.
        if (w.rc != 0) continue;
        EXPECT_EQ(status, w.status);
        EXPECT_EQ(info.s32Link, w.link);
        EXPECT_EQ(info.s32Level, w.level);
        EXPECT_EQ(info.s32Noise, w.noise);
    }

    EXPECT_TRUE(qz_parse_wpa_completed("wpa_state=COMPLETED\n"));
    EXPECT_FALSE(qz_parse_wpa_completed("wpa_state=SCANNING\n"));
    // The state has to stand at the very start of the text; one leading space is enough to miss
    // it.
    EXPECT_FALSE(qz_parse_wpa_completed(" wpa_state=COMPLETED\n"));
    EXPECT_FALSE(qz_parse_wpa_completed(""));
}

// One network as a single line holding all that the scan reader looks for: the closed channel
// bracket and a level ending in dBm. The level is passed with its minus sign.
std::string cell(int channel, int level) {
    return "                    Frequency:5.18 GHz (Channel " + std::to_string(channel) +
           ") Quality=40/94  Signal level=" + std::to_string(level) + " dBm\n";
}

TEST(NetworkParse, IwlistScanWeighsEachNetworkByItsLevel) {
    WifiLogCapture log;
    qz_vxr_apinfo_list_t list;
    std::string out = cell(36, -50) + cell(40, -65) + cell(44, -66) + cell(48, -75) + cell(149, -76);
    // The levels sit on both sides of each step: -65 still weighs 21 and -66 weighs 11, -75 still
    // weighs 11 and -76 weighs 7.
    ASSERT_EQ(qz_parse_iwlist_scan(out.c_str(), &list), 0);
    ASSERT_EQ(list.u32ScanNum, 5u);
    const int channels[] = {36, 40, 44, 48, 149}, weights[] = {21, 21, 11, 11, 7};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(list.astApList[i].nChannel, channels[i]);
        EXPECT_EQ(list.astApList[i].nSignalLevel, weights[i]) << i;
    }
    // The level is logged without its sign.
    EXPECT_EQ(log.count("channel: 48, signalLevel: 75"), 1);

    std::string many;
    // 40 networks go in and 32 stay; the surplus is dropped without failing the scan.
    for (int i = 0; i < 40; i++) many += cell(36, -50);
    ASSERT_EQ(qz_parse_iwlist_scan(many.c_str(), &list), 0);
    EXPECT_EQ(list.u32ScanNum, 32u);

    // Two different failures: no network in the text at all, and a network line that breaks off,
    // here at the missing bracket and at the missing dBm.
    struct Bad {
        const char* text;
        const char* log;
    } bad[] = {
        {"ath0      No scan results\n", "scan Channel fail!"},
        {"Frequency:5.18 GHz (Channel 36 Quality=40/94  Signal level=-50 dBm\n", "parse scan info error"},
        {"Frequency:5.18 GHz (Channel 36) Quality=40/94  Signal level=-50\n", "parse scan info error"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(qz_parse_iwlist_scan(b.text, &list), -1) << b.text;
        EXPECT_GE(log.count(b.log), 1) << b.text;
    }
}

// An unnamed network keeps its place in the list. This reader fills in names only, and as the list
// starts uninitialised, the channel of 0 has to come from the reader clearing it.
TEST(NetworkParse, EssidScanTakesEveryQuotedName) {
    qz_vxr_apinfo_list_t list;
    ASSERT_EQ(qz_parse_essid_scan("  ESSID:\"Lab Net\"\n  ESSID:\"\"\n  ESSID:\"ZEZ_B1\"\n", &list), 0);
    ASSERT_EQ(list.u32ScanNum, 3u);
    EXPECT_STREQ(list.astApList[0].acSSID, "Lab Net");
    EXPECT_STREQ(list.astApList[1].acSSID, "");
    EXPECT_STREQ(list.astApList[2].acSSID, "ZEZ_B1");
    EXPECT_EQ(list.astApList[2].nChannel, 0);
    // No network in range: an empty list, not a failure.
    EXPECT_EQ(qz_parse_essid_scan("ath0      No scan results\n", &list), 0);
    EXPECT_EQ(list.u32ScanNum, 0u);
    // A name cut off by the read limit.
    EXPECT_EQ(qz_parse_essid_scan("  ESSID:\"Lab Net\"\n  ESSID:\"cut", &list), -1);
}

// The limit rises as the current signal weakens, and a load must be strictly below it: at -55 dBm
// 54999 counts and 55000 does not. From -71 down nothing counts, not even a load of 0.
TEST(NetworkParse, LoadsCountUnderTheLimitOfTheCurrentRssi) {
    struct Case {
        int rssi;
        int load;
        bool counted;
    } cases[] = {
        {-40, 49999, true}, {-40, 50000, false}, {-45, 52000, true},  {-55, 54999, true}, {-55, 55000, false},
        {-60, 59000, true}, {-70, 59999, true},  {-71, 1, false},      {-75, 0, false},
    };
    for (const auto& c : cases) {
        qz_vxr_rc_scan_result_t out;
        std::string text = "channel:36 channel_load:" + std::to_string(c.load) + "\n";
        qz_parse_chload(text.c_str(), qz_chload_limit(c.rssi), &out);
        ASSERT_EQ(out.u32Count, c.counted ? 1u : 0u) << c.rssi << " " << c.load;
        if (c.counted) {
            EXPECT_EQ(out.astLoad[0].u32Channel, 36u);
            // The entry holds the fixed weight 21 instead of the measured load, so the ranking can
            // add it to the weights of the networks.
            EXPECT_EQ(out.astLoad[0].u32Load, 21u);
        }
    }
    // Reading ends after channel 165; at most 24 entries.
    qz_vxr_rc_scan_result_t out;
    qz_parse_chload("channel:161 channel_load:1\nchannel:165 channel_load:1\nchannel:36 channel_load:1\n", 50000,
                    &out);
    EXPECT_EQ(out.u32Count, 2u);
    std::string many;
    // The channels run from 36 to 152, so none reaches 165 and only the cap on entries can end the
    // reading.
    for (int i = 0; i < 30; i++) many += "channel:" + std::to_string(36 + 4 * i) + " channel_load:1\n";
    qz_parse_chload(many.c_str(), 50000, &out);
    EXPECT_EQ(out.u32Count, 24u);
}

// Builds a channel list in the given order, duplicates included, because the order decides the
// positions in the ranking. The list must fit as32Channellist.
qz_vxr_channel_info_t channels(std::vector<int> list) {
    qz_vxr_channel_info_t c{};
    c.as8Country[0] = 'J';
    c.as8Country[1] = 'P';
    c.s32ChannelNum = static_cast<QZ_S32>(list.size());
    for (size_t i = 0; i < list.size(); i++) c.as32Channellist[i] = list[i];
    return c;
}

TEST(NetworkParse, RankingAddsWeightsPerListedChannelAndSaturates) {
    const qz_vxr_channel_info_t list = channels({36, 40, 44, 48, 149, 153});
    std::string out = cell(36, -50) + cell(40, -70) + cell(40, -70) + cell(44, -80) + cell(100, -50);
    // These bring the scan to 18 networks, below the 32 the reader keeps; beyond that, later ones
    // would be missing from the scores.
    for (int i = 0; i < 13; i++) out += cell(149, -50);
    qz_vxr_apinfo_list_t scan;
    ASSERT_EQ(qz_parse_iwlist_scan(out.c_str(), &scan), 0);
    qz_vxr_rc_scan_result_t loads;
    qz_parse_chload("channel:48 channel_load:100\n", 50000, &loads);
    qz_vxr_chnlinfo_t r[QZ_VXR_CHNL_MAX];
    qz_rank_channels(&list, &scan, &loads, r);
    // pos is the place in the channel list counted from 1, which is also what u8Channel carries,
    // not the radio channel: 40 is position 2 and scores 11 + 11 = 22.
    struct Want {
        int pos, score, bad;
    } want[] = {
        {1, 21, 1},   // one network at -50 dBm
        {2, 22, 1},   // two at -70 add up
        {3, 7, 0},    // one at -80 stays good
        {4, 21, 1},   // a load hit
        {5, 255, 1},  // 13 x 21 would wrap to 17 in 8 bits
        {6, 0, 0},    // 100 is not listed: counts nowhere
    };
    for (const auto& w : want) {
        EXPECT_EQ(r[w.pos - 1].u8Channel, w.pos);
        EXPECT_EQ(r[w.pos - 1].u8SignalLevel, w.score) << w.pos;
        EXPECT_EQ(r[w.pos - 1].u8Bad, w.bad) << w.pos;
    }
    // Positions past the end of the list are still numbered, with a score of 0.
    EXPECT_EQ(r[23].u8Channel, 24);
    EXPECT_EQ(r[23].u8SignalLevel, 0);

    // The walk of the scan list ends at the first channel below 1.
    scan.astApList[1].nChannel = 0;
    // The loads may be null. Position 1 is 21 again and not 42, so each call starts its records
    // afresh. Position 5 falls to 0 because the entries of 149 come after the cleared one.
    qz_rank_channels(&list, &scan, nullptr, r);
    EXPECT_EQ(r[0].u8SignalLevel, 21);
    EXPECT_EQ(r[1].u8SignalLevel, 0);
    EXPECT_EQ(r[4].u8SignalLevel, 0);
}

// Here the loads stay as measured, with no limit or weight. The result follows the order of the
// tool's lines: 36 is listed twice and gives two entries, 40 is not listed and gives none, then
// comes 149.
TEST(NetworkParse, ChannelLoadScanKeepsEveryListPositionOfAChannel) {
    const qz_vxr_channel_info_t list = channels({36, 149, 36});
    qz_vxr_rc_scan_result_t out;
    qz_parse_rc_loads("channel:36 channel_load:52000\nchannel:40 channel_load:1\nchannel:149 channel_load:7\n",
                      &list, &out);
    ASSERT_EQ(out.u32Count, 3u);
    EXPECT_EQ(out.astLoad[0].u32Channel, 36u);
    EXPECT_EQ(out.astLoad[0].u32Load, 52000u);
    EXPECT_EQ(out.astLoad[1].u32Channel, 36u);
    EXPECT_EQ(out.astLoad[2].u32Channel, 149u);
    EXPECT_EQ(out.astLoad[2].u32Load, 7u);
}

}  // namespace
