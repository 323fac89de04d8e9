// The station's workers beside the command server, in one process (the
// thread-sanitized tree runs it): handlers only hand requests over, the
// radio operations queue behind each other, keep-alives never wait for
// them, and a stop ends every wait at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "sta_handlers.h"

namespace qz::test {
namespace {

class StaWorkers : public StaHandlers {
protected:
    // A scan takes a second: requests behind it queue.
    const char* knobs() const override { return "assoc_delay=0\nscan_delay=1\n"; }

    int ms(std::chrono::milliseconds t) { return static_cast<int>(scaled(t).count()); }

    // Keep-alives one after the other until replies of every command in
    // cmds came: every frame received, in the order it came.
    std::vector<QZ_U8> keep_alive_until(std::initializer_list<QZ_U8> cmds) {
        std::vector<QZ_U8> arrivals;
        auto seen_all = [&] {
            for (QZ_U8 c : cmds)
                if (std::find(arrivals.begin(), arrivals.end(), c) == arrivals.end()) return false;
            return true;
        };
        auto until = std::chrono::steady_clock::now() + scaled(60s);
        while (!seen_all() && std::chrono::steady_clock::now() < until) {
            EXPECT_TRUE(soc.send(VXR_WIFI_KEEP_ALIVE, soc.keepalive_payload()));
            while (auto f = soc.await(-1, ms(10s))) {
                arrivals.push_back(f->hdr.u8Cmd);
                if (f->hdr.u8Cmd == VXR_WIFI_KEEP_ALIVE) break;
                EXPECT_EQ(f->data[0], 0) << int(f->hdr.u8Cmd);
            }
            std::this_thread::sleep_for(200ms);
        }
        return arrivals;
    }

    static std::vector<QZ_U8> without_keep_alives(std::vector<QZ_U8> v) {
        v.erase(std::remove(v.begin(), v.end(), VXR_WIFI_KEEP_ALIVE), v.end());
        return v;
    }
};

// The server thread only hands requests over: keep-alives sent while the
// scan runs and the pairing waits for the radio are answered before the
// scan's reply (a handler waiting for the radio would hold them back
// behind it).
TEST_F(StaWorkers, RadioOperationsQueueWhileKeepAlivesAreServed) {
    std::ofstream(root.at("/var/radio/knobs"), std::ios::app) << "scan_delay=4\n";
    ap->start("ZEZ_B123456", "40617293");
    ASSERT_TRUE(soc.request(VXR_WIFI_SET_SSID, ssid_request("Old Net", "oldpass1"), ms(5s)));
    ap->push();
    ASSERT_TRUE(soc.send(VXR_WIFI_SCAN_CHANNEL));
    ASSERT_TRUE(eventually([&] { return lines_equal(root.calls(), "iwlist ath0 scan") == 1; }));
    ASSERT_TRUE(soc.send(VXR_WIFI_WPS_MATCH));
    const auto arrivals = keep_alive_until({VXR_WIFI_SCAN_CHANNEL, VXR_WIFI_WPS_MATCH});
    EXPECT_EQ(without_keep_alives(arrivals), (std::vector<QZ_U8>{VXR_WIFI_SCAN_CHANNEL, VXR_WIFI_WPS_MATCH}));
    ASSERT_FALSE(arrivals.empty());
    EXPECT_EQ(arrivals[0], VXR_WIFI_KEEP_ALIVE);
}

TEST_F(StaWorkers, ConnectWaitsForAScanApThatCameFirst) {
    ap->start("Lab Net", "secret12");
    ASSERT_TRUE(soc.send(VXR_WIFI_SCAN_AP));
    ASSERT_TRUE(soc.send(VXR_WIFI_CONNECT_AP, connect_request(2, "Lab Net", "secret12")));
    EXPECT_EQ(without_keep_alives(keep_alive_until({VXR_WIFI_SCAN_AP, VXR_WIFI_CONNECT_AP})),
              (std::vector<QZ_U8>{VXR_WIFI_SCAN_AP, VXR_WIFI_CONNECT_AP}));
}

TEST_F(StaWorkers, AStopEndsAPairingWaitAtOnce) {
    // No access point pushes: the worker would check for 60 s.
    ASSERT_TRUE(soc.send(VXR_WIFI_WPS_MATCH));
    ASSERT_TRUE(eventually([&] { return log.count("CountNum: 59") == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    soc.close();
    qz_netcomm_stop();
    EXPECT_EQ(qz_network_sta_deinit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(3s));
    // Requests after the stop are refused, not queued for nobody.
    EXPECT_EQ(qz_set_wps_match_ctx(1), -1);
    EXPECT_EQ(qz_rc_scan_channel(1), -1);
}

}  // namespace
}  // namespace qz::test
