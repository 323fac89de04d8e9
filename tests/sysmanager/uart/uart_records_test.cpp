// UART payload records: golden bytes (little-endian integers of the nested
// channel list), round trips and short buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sysmanager/uart/uart_records.h"

using Bytes = std::vector<QZ_U8>;

namespace {

// Zero-initialised, so the slots after the last channel stay 0, which the golden bytes and the
// whole-struct compare rely on. The caller keeps chs within the fixed channel array.
qz_chnnelinfo_t list_of(const char* country, std::vector<int> chs) {
    qz_chnnelinfo_t l{};
    qz_wifi_set_text(l.as8Country, country);
    l.s32ChannelNum = static_cast<QZ_S32>(chs.size());
    for (size_t i = 0; i < chs.size(); i++) l.as32Channellist[i] = chs[i];
    return l;
}

}  // namespace

TEST(UartRecords, DeviceConfigGolden) {
    qz_device_cfg_t cfg{};
    cfg.language = 1;
    cfg.scene_mode = 2;
    qz_wifi_set_text(cfg.devId, "0a1b2c3d4e5f");
    qz_wifi_set_text(cfg.version, "H3B0&V1.0.2");
    cfg.channelList = list_of("CN", {36, 149, 300});
    // Two bytes longer than the 138-byte record and filled with 0xEE, so a write past the record's
    // end would show in the compare.
    Bytes out(140, 0xEE);
    ASSERT_EQ(qz_device_cfg_pack(&cfg, out.data(), out.size()), 138);
    Bytes want = {1, 2};
    // Copied by pointer range, not as C strings, so the zero padding up to each 16-byte field is
    // part of the expected bytes.
    for (const char* t : {"0a1b2c3d4e5f\0\0\0\0", "H3B0&V1.0.2\0\0\0\0\0"}) want.insert(want.end(), t, t + 16);
    // Country in 4 bytes, count in 4, then 4 bytes per channel: 300 is 0x012C, so 2C 01 00 00.
    // With the unused slots the list takes 104 bytes, and 2 + 16 + 16 + 104 = 138.
    Bytes list = {'C', 'N', 0, 0, 3, 0, 0, 0, 36, 0, 0, 0, 149, 0, 0, 0, 0x2C, 0x01, 0, 0};
    list.resize(104, 0);
    want.insert(want.end(), list.begin(), list.end());
    want.push_back(0xEE);
    want.push_back(0xEE);
    EXPECT_EQ(out, want);

    qz_device_cfg_t back{};
    ASSERT_EQ(qz_device_cfg_unpack(out.data(), 138, &back), 0);
    EXPECT_EQ(memcmp(&back, &cfg, sizeof(cfg)), 0);
    EXPECT_EQ(back.channelList.as32Channellist[2], 300);
}

TEST(UartRecords, ByteRecordsRoundTripAndShortBuffers) {
    qz_report_display_info_t disp{};
    disp.connect_status[1] = 2;
    disp.channel = 3;
    disp.signal[1] = 4;
    qz_wifi_set_text(disp.ssid, "1234567");
    disp.br0status = 1;
    Bytes out(200, 0);
    ASSERT_EQ(qz_report_display_info_pack(&disp, out.data(), 59), 59);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[4], 3);
    EXPECT_EQ(out[6], 4);
    // The ssid field covers bytes 26 to 57, which leaves br0status as the last of the 59.
    EXPECT_EQ(out[26], '1');
    EXPECT_EQ(out[58], 1);

    qz_deviceinfo_t info{};
    qz_wifi_set_text(info.wifi_version, "W1.2");
    ASSERT_EQ(qz_deviceinfo_pack(&info, out.data(), 96), 96);
    EXPECT_EQ(out[80], 'W');
    qz_deviceinfo_t info2{};
    ASSERT_EQ(qz_deviceinfo_unpack(out.data(), 96, &info2), 0);
    EXPECT_EQ(memcmp(&info, &info2, sizeof(info)), 0);

    qz_devIdInfo_t ids{};
    qz_wifi_set_text(ids.devId[1], "aabbccddeeff");
    ASSERT_EQ(qz_devIdInfo_pack(&ids, out.data(), 32), 32);
    // The second id starts right after the first one's 16 bytes.
    EXPECT_EQ(out[16], 'a');
    qz_devIdInfo_t ids2{};
    ASSERT_EQ(qz_devIdInfo_unpack(out.data(), 32, &ids2), 0);
    EXPECT_EQ(memcmp(&ids, &ids2, sizeof(ids)), 0);

    qz_device_cfg_t cfg{};
    qz_chnnelinfo_t l{};
    // Each length below is one byte under the record's size. The vector itself holds 200 bytes, so
    // only the length passed can cause the refusal.
    EXPECT_EQ(qz_device_cfg_pack(&cfg, out.data(), 137), -1);
    EXPECT_EQ(qz_device_cfg_unpack(out.data(), 137, &cfg), -1);
    EXPECT_EQ(qz_report_display_info_pack(&disp, out.data(), 58), -1);
    EXPECT_EQ(qz_deviceinfo_unpack(out.data(), 95, &info), -1);
    EXPECT_EQ(qz_devIdInfo_unpack(out.data(), 31, &ids), -1);
    EXPECT_EQ(qz_chnnelinfo_unpack(out.data(), 103, &l), -1);
    EXPECT_EQ(qz_devIdInfo_pack(nullptr, out.data(), 32), -1);
}
