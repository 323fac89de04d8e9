// The phone channels' capped listeners against hosts that hold their places:
// connections that never log in (60007), that trickle stray bytes and never
// send a whole frame (60008, both units), and a flood of new connections
// from several addresses. The legitimate phone gets in each time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "sysmanager/net/squatters.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#include "util/misc/qz_time.h"

using namespace sysmng_test;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// The legitimate phone, on the unit's network.
const char* const kPhoneIp = "192.168.218.61";
constexpr int kTries = 10;

long long ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

class Caps : public ClockedNetPart {
protected:
    void SetUp() override {
        ClockedNetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(unit_network_local());
        up();
    }

#if QZ_BUILD_TX
    bool admitted() { return qz_sysmngnet_phone_check(qz_sysmngnet_record(), kPhoneIp) == 1; }
    // One try on the control channel: the phone logs in within 5 s, then
    // leaves (and is logged out before the next try).
    bool control_try() {
        const auto t0 = std::chrono::steady_clock::now();
        bool in = false;
        {
            Phone p(kPhoneIp, QZ_PHONE_CTRL_PORT);
            in = p.ok() && p.login() == 0 && ms_since(t0) <= scaled(5000);
        }
        EXPECT_TRUE(eventually([&] { return !admitted(); }, 5000));
        return in;
    }
#endif

    // One try on the upgrade channel: the phone's upload starts within 5 s,
    // then it gives the upload up (a completion that does not add up).
    bool upload_try() {
#if QZ_BUILD_TX
        // Uploads come from admitted phones only.
        if (!ctrl_) {
            ctrl_ = std::make_unique<Phone>(kPhoneIp, QZ_PHONE_CTRL_PORT);
            EXPECT_EQ(ctrl_->login(), 0);
        }
        ctrl_->keepalive();
#endif
        const auto t0 = std::chrono::steady_clock::now();
        Phone p(kPhoneIp, QZ_PHONE_UPGRADE_PORT);
        const bool in = p.ok() && p.upload_start() == 1 && ms_since(t0) <= scaled(5000);
        if (in) {
            Bytes f(QZ_VXRUPGRADE_HDR_LEN + 1);
            const QZ_U8 one = 0;
            qz_vxrupgrade_build(f.data(), static_cast<QZ_U32>(f.size()), VXR_APP_UPGRADE_COMPLETE, nullptr, 0, &one, 1,
                                true);
            p.send(f);
            QZ_U8 cmd = 0;
            Bytes reply;
            EXPECT_TRUE(p.upgrade_frame(&cmd, &reply) && cmd == VXR_APP_UPGRADE_COMPLETE);
        }
        return in;
    }

    int tries(const std::function<bool()>& once) {
        int in = 0;
        for (int i = 0; i < kTries; i++) in += once();
        return in;
    }

    std::unique_ptr<Phone> ctrl_;
};

Squatters::Options holders(int port, const std::vector<std::string>& from, int perAddress) {
    Squatters::Options o;
    o.from = from;
    o.perAddress = perAddress;
    o.port = port;
    return o;
}

// Places held until the unit ends them, from addresses other than the phone's.
bool held(const Squatters& s, int places) {
    return eventually([&] { return s.open() >= places; }, 5000);
}

#if QZ_BUILD_TX
// Eight connections that never log in and connect again at once when the
// login deadline closes them: a phone gets in anyway, before and after the
// deadline has cycled them.
TEST_F(Caps, PhoneLogsInPastConnectionsThatNeverLogIn) {
    Squatters sq(holders(QZ_PHONE_CTRL_PORT, {"192.168.218.50"}, QZ_SYSMNG_PHONE_SESSIONS_MAX));
    ASSERT_TRUE(held(sq, QZ_SYSMNG_PHONE_SESSIONS_MAX));
    int in = tries([&] { return control_try(); });
    const long ended = sq.ended();
    g_ahead += QZ_PHONE_LOGIN_MS + 1000;
    ASSERT_TRUE(eventually([&] { return sq.ended() >= ended + QZ_SYSMNG_PHONE_SESSIONS_MAX - 1; }, 8000));
    ASSERT_TRUE(held(sq, QZ_SYSMNG_PHONE_SESSIONS_MAX));
    in += tries([&] { return control_try(); });
    EXPECT_GE(in, 2 * kTries * 9 / 10);
    RecordProperty("logins_of_20", in);
}
#endif

// The phone channels' clock, standing still but where a test moves it.
std::atomic<QZ_U64> g_still{0};
QZ_U64 still_now() { return g_still.load(); }

// Eight connections that send one stray byte every 10 s: no byte of theirs
// is a whole, checked frame, so they are closed once the channel's silence
// has passed; while they stand, a phone's upload starts anyway.
TEST_F(Caps, UploadStartsPastConnectionsThatTrickleBytes) {
    auto o = holders(QZ_PHONE_UPGRADE_PORT, {"192.168.218.51"}, QZ_SYSMNG_PHONE_SESSIONS_MAX);
    o.trickle = {0x55};
    Squatters sq(o);
    ASSERT_TRUE(held(sq, QZ_SYSMNG_PHONE_SESSIONS_MAX));
    const int in = tries([&] { return upload_try(); });
    EXPECT_GE(in, kTries * 9 / 10);
    RecordProperty("uploads_of_10", in);

    ASSERT_TRUE(held(sq, QZ_SYSMNG_PHONE_SESSIONS_MAX));
    const long ended = sq.ended();
    // The clock moves only here: the last byte comes 10 s before the clock
    // stops, so a byte taken for a sign of life would keep every
    // connection (a silence of 10 s at most, for as long as the test waited).
    g_still = ahead_now();
    qz_netcomm_set_clock(still_now);
    for (int i = 0; i < 4; i++) {
        g_still += 10000;
        sq.tick();
        // Let the bytes land before the clock moves again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    g_still += 10000;
    EXPECT_TRUE(eventually([&] { return sq.ended() >= ended + QZ_SYSMNG_PHONE_SESSIONS_MAX; }, 8000))
        << sq.ended() - ended << " of the trickling connections closed";
}

// New connections from several addresses as fast as they can, some held,
// some closed at once: the phone gets in on each phone channel.
TEST_F(Caps, PhoneGetsInThroughAFloodFromSeveralAddresses) {
    struct Row {
        const char* name;
        int port;
        std::function<bool()> once;
    } rows[] = {
#if QZ_BUILD_TX
        {"control", QZ_PHONE_CTRL_PORT, [&] { return control_try(); }},
#endif
        {"upload", QZ_PHONE_UPGRADE_PORT, [&] { return upload_try(); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Squatters hold(holders(r.port, {"192.168.218.52", "192.168.218.53", "192.168.218.54"}, 4));
        auto o = holders(r.port, {"192.168.218.55", "192.168.218.56"}, 2);
        o.hold = false;
        Squatters churn(o);
        ASSERT_TRUE(held(hold, QZ_SYSMNG_PHONE_SESSIONS_MAX - 2));
        // The flood is on: connections refused or made to give way, and new
        // ones made again at once.
        ASSERT_TRUE(eventually([&] { return hold.ended() >= 20 && churn.connects() >= 20; }, 10000)) << "no flood";
        const int in = tries(r.once);
        EXPECT_GE(in, kTries * 9 / 10);
        RecordProperty(std::string(r.name) + "_of_10", in);
        RecordProperty(std::string(r.name) + "_flood_connects", static_cast<int>(churn.connects() + hold.connects()));
    }
}

}  // namespace
