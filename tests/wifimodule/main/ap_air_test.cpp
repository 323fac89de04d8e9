// Two radio modules through the air: qz_wifi_ap and qz_wifi_sta, each in a
// network namespace and root of its own, sharing one air. Each SoC side is
// a RadioClient whose socket stays in its module's namespace.
#include <memory>

#include "ap_unit.h"
#include "sta_unit.h"

namespace qz::test {
namespace {

class TwoRadios : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces with ath0";
        // Each program starts in the namespace entered last and takes the
        // root and air set last: the access point first, then the station.
        ASSERT_TRUE(ap.prepare());
        ASSERT_TRUE(ap.start()) << ap.log();
        sta = std::make_unique<StaUnit>();
        ASSERT_TRUE(sta->prepare());
        setenv("QZ_AIR", ap.air.c_str(), 1);
        sta->air = ap.air;
        ASSERT_TRUE(sta->start()) << sta->log();
    }
    void TearDown() override {
        if (sta) sta->stop();
        ap.stop();
    }

    // Keep-alives of the station until it reports its link.
    bool station_linked() {
        return eventually([&] {
            auto r = sta->keepalive();
            return r && r->data.size() == 193 && r->data[44] == 1;
        }, 30s);
    }
    // Keep-alives of the access point until its rate block lists a node.
    std::optional<Frame> ap_sees_station() {
        std::optional<Frame> r;
        eventually([&] {
            r = ap.keepalive();
            return r && r->data.size() == 193 && r->data[60] == 1;
        }, 20s);
        return r;
    }

    ApUnit ap;
    std::unique_ptr<StaUnit> sta;
};

TEST_F(TwoRadios, SameSsidAndPassphraseLink) {
    auto r = ap.request(VXR_WIFI_SET_SSID, ssid_request("Air Lab", "secret99"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data[0], 0) << ap.log();
    r = sta->request(VXR_WIFI_SET_SSID, ssid_request("Air Lab", "secret99"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data[0], 0) << sta->log();
    EXPECT_TRUE(station_linked()) << sta->log();
    r = ap_sees_station();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data[60], 1) << ap.log();
    // The station's radio MAC (its root's), 12 upper-case hex digits, in
    // the first node.
    const std::string knobs = sta->root.read("/var/radio/knobs");
    const size_t at = knobs.find("mac=");
    ASSERT_NE(at, std::string::npos);
    std::string mac;
    for (char c : knobs.substr(at + 4, 17))
        if (c != ':') mac += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string(r->data.begin() + 69, r->data.begin() + 81), mac);
}

TEST_F(TwoRadios, WpsOnBothPairs) {
    // The station runs with a network of its own that no AP offers.
    ASSERT_TRUE(sta->request(VXR_WIFI_SET_SSID, ssid_request("Old Net", "oldpass1")));
    auto r = ap.request(VXR_WIFI_WPS_MATCH);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, Bytes(33, 0));
    ASSERT_TRUE(sta->soc.send(VXR_WIFI_WPS_MATCH));
    r = sta->await(VXR_WIFI_WPS_MATCH, 40s);
    ASSERT_TRUE(r) << sta->log();
    EXPECT_EQ(r->data, Bytes(33, 0));
    // The station holds the access point's factory network now.
    EXPECT_NE(sta->root.read("/etc/wpa.conf").find(std::string("\tssid=\"") + ApUnit::kDefaultSsid +
                                                  "\"\n\tpsk=\"40617293\"\n"),
              std::string::npos)
        << sta->root.read("/etc/wpa.conf");
    EXPECT_TRUE(ap_sees_station()) << ap.log();
}

}  // namespace
}  // namespace qz::test
