// The access point's scan-channel worker beside the command server, in one
// process (the thread-sanitized tree runs it): the worker's channel-load
// refresh never holds up keep-alives or a set-channel, a set-channel during
// it is the channel that stays, and a stop during it ends the wait.
#include <gtest/gtest.h>

#include "../main/radio_lab.h"
#include "support/temp_root.h"
#include "support/wifi_log_capture.h"
#include "wifimodule/netcomm/qz_netcomm.h"
#include "wifimodule/netcomm/qz_netcomm_ap.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_ap.h"

namespace qz::test {
namespace {

class ApWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qz_hostroot_prepare_module(root.path(), "ap"), 0);
        qz_scan_manager_clear();
        qz_netcomm_ap_reset();
        ASSERT_EQ(qz_ap_scan_worker_start(), 0);
        int n = 0;
        const qz_netcomm_cmd_t* table = qz_netcomm_ap_table(&n);
        qz_netcomm_cfg_t cfg{table, n, 0, 0, 0};
        ASSERT_EQ(qz_netcomm_start(&cfg), 0);
        qz_netcomm_ap_set_mac("0211223A4F01");
        ASSERT_TRUE(soc.connect("127.0.0.1", qz_netcomm_tcp_port(), 3000));
    }
    void TearDown() override {
        soc.close();
        qz_netcomm_stop();
        qz_ap_scan_worker_stop();
    }

    int ms(std::chrono::milliseconds t) { return static_cast<int>(scaled(t).count()); }
    bool refreshing() {
        return eventually([&] { return lines_equal(root.calls(), "iwconfig ath0 channel auto") == 1; }, 20s);
    }

    TempRoot root;
    WifiLogCapture log;
    RadioClient soc{RadioClient::Role::kTx};
};

TEST_F(ApWorkers, RefreshHoldsUpNothingAndTheSocsChannelStays) {
    ASSERT_TRUE(soc.send(VXR_WIFI_SCAN_CHANNEL));
    ASSERT_TRUE(refreshing());
    auto r = soc.request(VXR_WIFI_KEEP_ALIVE, soc.keepalive_payload(), ms(10s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[4], 36);
    r = soc.request(VXR_WIFI_SET_CHANNEL, channel_request(157), ms(10s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[0], 0);
    // Neither waited for the scan.
    EXPECT_TRUE(soc.pending().empty());
    r = soc.request(VXR_WIFI_KEEP_ALIVE, soc.keepalive_payload(), ms(10s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[4], 157);
    r = soc.await(VXR_WIFI_SCAN_CHANNEL, ms(30s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data.size(), 105u);
    QZ_U32 ch = 0;
    EXPECT_EQ(qz_get_wifi_status(&ch), 0);
    EXPECT_EQ(ch, 157u);
    EXPECT_EQ(qz_get_scan_status(), 0);
    // The first keep-alive applied the limit of channel 36, the set-channel
    // that of 157.
    EXPECT_EQ(lines_equal(root.calls(), "iwpriv ath0 set_limit_rssi 12"), 1);
    EXPECT_EQ(lines_equal(root.calls(), "iwpriv ath0 set_limit_rssi 20"), 1);
}

TEST_F(ApWorkers, StopDuringTheRefresh) {
    ASSERT_TRUE(soc.send(VXR_WIFI_SCAN_CHANNEL));
    ASSERT_TRUE(refreshing());
    qz_netcomm_stop();
    EXPECT_EQ(qz_ap_scan_worker_stop(), 0);
    // The kept channel is back; no reply was sent after the stop.
    QZ_U32 ch = 0;
    EXPECT_EQ(qz_get_wifi_status(&ch), 0);
    EXPECT_EQ(ch, 36u);
    EXPECT_EQ(qz_set_ap_scan_channel_ctx(1), -1);
}

}  // namespace
}  // namespace qz::test
