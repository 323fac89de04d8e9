// The senders and the switch-channel flag used from another thread (as the
// UART and IPC threads do) while receivers connect, log in and leave.
#include "peer_link_fixture.h"

#include <thread>

using namespace peer_test;

namespace {

// Reads until a message with this number arrives; the sender thread's
// messages come in between. Counts the password messages seen.
bool recv_until(FakePeerRx& rx, QZ_U16 no, std::atomic<int>* passwords) {
    PeerMsg m;
    while (rx.recv_msg(&m, wait_ms(3000))) {
        if (m.hdr.u16MsgNo == VXR_NET_SET_PASSWD) (*passwords)++;
        if (m.hdr.u16MsgNo == no) return true;
    }
    return false;
}

TEST_F(PeerLink, SendersFromAnotherThreadWhileSessionsComeAndGo) {
    std::atomic<bool> stop{false};
    std::atomic<int> passwords{0};
    std::thread uart([&] {
        qz_netcomm_videoinfo_t v{1, 1, 1, 1, 30, 1, 30};
        qz_netcomm_apssid_t ap{};
        memcpy(ap.au8Ssid, "ZEZ_7654321", 11);
        for (QZ_U32 i = 0; !stop.load(); i++) {
            for (const Call& c : owner.of(EM_NETCOMM_CTRL_LOGIN)) {
                // Sessions that have gone are refused by the session layer.
                qz_netcomm_set_appasswd(c.handle, "pass1234", 8);
                qz_netcomm_set_rx_videoinfo(c.handle, &v);
                qz_netcomm_set_ssidpswd(c.handle, &ap);
            }
            qz_tx_set_SwitchChannelFlag(i % 8 == 0 ? 1 : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 6; round++) {
        auto a = connect();
        auto b = connect();
        ASSERT_TRUE(a->login(LoginReq()));
        ASSERT_TRUE(b->login(LoginReq()));
        // A link the switch flag closed ends the round early.
        if (recv_until(*a, VXR_NET_LOGIN, &passwords)) a->keepalive(-40);
        if (recv_until(*b, VXR_NET_LOGIN, &passwords)) b->keepalive(-41);
        recv_until(*a, VXR_NET_KEEPALIVE, &passwords);
    }
    qz_tx_set_SwitchChannelFlag(0);
    // One receiver that stays until it has heard the other thread.
    auto rx = connect();
    ASSERT_TRUE(rx->login(LoginReq()));
    ASSERT_TRUE(recv_until(*rx, VXR_NET_LOGIN, &passwords));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms(5000));
    while (passwords.load() == 0 && std::chrono::steady_clock::now() < end) {
        PeerMsg m;
        if (rx->recv_msg(&m, 200) && m.hdr.u16MsgNo == VXR_NET_SET_PASSWD) passwords++;
    }
    stop = true;
    uart.join();
    EXPECT_GT(passwords.load(), 0);
}

}  // namespace
