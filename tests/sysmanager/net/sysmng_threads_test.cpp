// Callers from outside the network part (UART threads, the input monitor)
// use the accessors and senders while receivers and phone apps log in and
// out on the session loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sysmanager/ipc/sysmng_engine.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_peerlink.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#include "sysmanager/net/sysmng_rxslot.h"

using namespace sysmng_test;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

int g_rxTag[2];
qz_net_session_t* rx_handle(int i) { return reinterpret_cast<qz_net_session_t*>(&g_rxTag[i]); }

class Threads : public NetPart {
protected:
    void SetUp() override {
        NetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(unit_network_local());
    }
};

}  // namespace

TEST_F(Threads, AccessorsBesideLoginsAndLogouts) {
    up();
    std::atomic<bool> run{true};
    std::atomic<int> rounds{0};
    std::thread outside([&] {
        qz_netcomm_videoinfo_t vi{};
        vi.u8EncType = 2;
        QZ_S8 pwd[] = "Lab-pas8";
        QZ_S8 ssid[] = "ZEZ_7654321";
        bool ssidSent = false;
        while (run.load()) {
            QZ_U32 v = 0;
            qz_sysmngnet_set_hdmistatus(1);
            qz_sysmngnet_get_hdmistatus(&v);
            qz_sysmngnet_set_videomode(15);
            qz_sysmngnet_get_videomode(&v);
            QZ_S8 mac[32];
            QZ_U32 len = sizeof(mac);
            qz_sysmngnet_get_wifimac(mac, &len);
            qz_sysmngnet_set_rx_videoinfo(&vi);
            qz_sysmngnet_set_wifiappswd(pwd, 8);
            qz_sysmngnet_set_wifichnl(149);
            if (!ssidSent) ssidSent = qz_sysmngnet_set_wifissid(ssid, sizeof(ssid)) == 0;
            EXPECT_LE(qz_sysmngnet_get_conncount(), 4 + 2);
            qz_sysmngnet_get_connstatus(0);
            qz_sysmngnet_get_wifisignal(1);
            rounds++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int k = 0; k < 2; k++) {
        std::vector<std::unique_ptr<Phone>> phones;
        for (int i = 0; i < 3; i++) {
            phones.push_back(std::make_unique<Phone>(on_air(40 + i), QZ_PHONE_CTRL_PORT));
            EXPECT_EQ(phones.back()->login(), 0);
        }
        qz_sysmngnet_add_connect(qz_sysmngnet_record(), rx_handle(0), 0, "192.168.218.20", "RX0");
        qz_sysmngnet_phoneapp_invalid(qz_sysmngnet_record());
        qz_sysmngnet_add_connect(qz_sysmngnet_record(), rx_handle(1), 1, "192.168.218.21", "RX1");
        qz_sysmngnet_phoneapp_invalid(qz_sysmngnet_record());
        for (auto& p : phones) EXPECT_TRUE(p->closed(5000));
        EXPECT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 0; }, 3000));
        qz_sysmngnet_del_connect(qz_sysmngnet_record(), rx_handle(0), nullptr);
        qz_sysmngnet_del_connect(qz_sysmngnet_record(), rx_handle(1), nullptr);
    }
    run = false;
    outside.join();
    EXPECT_GT(rounds.load(), 10);
    EXPECT_EQ(qz_sysmngnet_get_conncount(), 0);
}

// A phone that logs out while a new media engine is being handed the
// phones: the logout runs on the session loop while the bridge's thread
// hands the new engine the table. The last the engine hears of that phone
// must be its logout (or nothing), or the phone stays on the engine's
// allow-list.
TEST_F(Threads, ALogoutDuringTheHandOverIsTheEnginesLastWord) {
    up();
    auto staying = std::make_unique<Phone>(on_air(30), QZ_PHONE_CTRL_PORT);
    auto leaving = std::make_unique<Phone>(on_air(31), QZ_PHONE_CTRL_PORT);
    ASSERT_EQ(staying->login(), 0);
    ASSERT_EQ(leaving->login(), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, 2));
    engine.reset();
    std::thread logout([&] { leaving.reset(); });
    engine = std::make_unique<qz::test::FakeEngine>();
    logout.join();
    ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 1; }, 5000));
    auto last_of = [&](const char* ip) {
        QZ_U16 last = 0;
        for (auto& r : engine->got()) {
            if (r.no != VXR_IPC_ADD_RTSPSESSION && r.no != VXR_IPC_DEL_RTSPSESSION) continue;
            qz_vxr_rtspsession_t s;
            qz_vxr_unpack_rtspsession(r.payload.data(), &s);
            if (std::string(s.as8Ip) == ip) last = r.no;
        }
        return last;
    };
    ASSERT_TRUE(eventually([&] { return engine->view().rtsp.size() == 1; }, 3000));
    ASSERT_TRUE(eventually([] { return qz_sysmngipc_engine_pending() == 0; }, 3000));
    EXPECT_NE(last_of("192.168.218.31"), VXR_IPC_ADD_RTSPSESSION);
    EXPECT_EQ(last_of("192.168.218.30"), VXR_IPC_ADD_RTSPSESSION);
    EXPECT_EQ(engine->view().rtsp.size(), 1u);
    EXPECT_EQ(engine->view().repeats, 0);
}

// A hand-over to an engine that takes nothing (still starting, or stuck)
// holds up no phone: a watching phone's start of media is answered at once
// while the phones wait to be re-admitted, and the engine gets it all once
// it reads.
TEST_F(Threads, AHandOverToASilentEngineHoldsUpNoStartOfMedia) {
    up();
    auto a = std::make_unique<Phone>(on_air(30), QZ_PHONE_CTRL_PORT);
    auto b = std::make_unique<Phone>(on_air(31), QZ_PHONE_CTRL_PORT);
    ASSERT_EQ(a->login(), 0);
    ASSERT_EQ(b->login(), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, 2));
    engine.reset();
    engine = std::make_unique<qz::test::FakeEngine>();
    engine->pause(true);
    engine->confirm(false);
    const auto t0 = std::chrono::steady_clock::now();
    b->send_frame(VXR_APP_START_MEDIA, Bytes{0});
    EXPECT_EQ(b->reply_byte(VXR_APP_START_MEDIA), 0);
    EXPECT_LT(ms_since(t0), QZ_SYSMNG_RTSP_ACK_MS / 2);
    engine->pause(false);
    EXPECT_TRUE(eventually([&] { return engine->view().rtsp.size() == 2 && engine->view().udp.size() == 1; }, 3000));
    EXPECT_EQ(engine->view().repeats, 0);
}
