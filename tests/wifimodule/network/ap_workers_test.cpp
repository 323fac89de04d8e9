// The access point's scan-channel worker beside the command server, in one
// process (the thread-sanitized tree runs it): the worker's scan, its
// channel-load refresh included, never holds up keep-alives or a
// set-channel, a set-channel during it is the channel that stays, and a stop
// during the refresh ends the wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ap_handlers.h"

namespace qz::test {
namespace {

// Holds the scan at its end while it lives (the stand-in spectral tool's
// read waits while the file exists).
struct ScanHold {
    ScanHold(const TempRoot& root, const std::string& specified) : path(root.at(specified)) {
        root.write(specified, "\n");
    }
    ~ScanHold() { release(); }
    void release() { std::remove(path.c_str()); }
    std::string path;
};

class ApWorkers : public ApHandlers {
protected:
    int ms(std::chrono::milliseconds t) { return static_cast<int>(scaled(t).count()); }
    bool refreshing() {
        return eventually([&] { return lines_equal(root.calls(), "iwconfig ath0 channel auto") == 1; }, 20s);
    }
};

TEST_F(ApWorkers, RefreshHoldsUpNothingAndTheSocsChannelStays) {
    // The scan is held at its end (the loads' read) until the replies below
    // are in: on a busy machine its 8 s refresh may be over before them.
    ScanHold hold(root, "/var/radio/hold_getchaninfo");
    ASSERT_TRUE(std::filesystem::exists(hold.path));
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
    hold.release();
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
