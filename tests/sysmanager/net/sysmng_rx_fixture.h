// A receiver's network part with a scripted transmitter at the fixed
// address (private network namespace, root): the link comes up once the
// test reports the radio link up.
#pragma once

#include "support/fake_tx_peer/fake_tx_peer.h"
#include "sys/netcomm/netcomm_rx.h"
#include "sys/pair/qz_pair.h"
#include "sysmanager/gui/sysmng_gui.h"
#include "sysmanager/input/sysmng_input.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_net_rx.h"
#include "sysmanager/uart/sysmng_uart_rx_notice.h"

namespace sysmng_test {

inline osd_reminder_status_em reminder() {
    osd_reminder_status_em s = QZ_OSD_REMINDER_BUTT;
    qz_sysmnggui_get_status(&s);
    return s;
}

// The radio link reported up again whenever it is not (pairing makes the
// module report it down at a time of its own); then pred.
inline bool with_radio_up(const std::function<bool()>& pred, int ms) {
    return eventually(
        [&] {
            // The module's report and the test's may cross: both bytes.
            QZ_U8 st = 0xFF, again = 0xFF;
            qz_sysmngnet_get_wifistatus(nullptr, &st, 1, qz_sysmngnet_record());
            qz_sysmngnet_get_reconnect_flag(nullptr, &again, 1, qz_sysmngnet_record());
            if (st != NETWORK_CONNECT_UP || again != 1) {
                QZ_U8 up = NETWORK_CONNECT_UP;
                qz_netcfg_set_status(&up, 1);
            }
            return pred();
        },
        ms);
}

inline std::string relation_id() {
    return qz_wifi_text(group<qz_param_connected_relation_t>(EM_CONNECT_RELATION_PARAM_INFO).stConnectInfo[0].szDevId);
}

class RxLink : public NetPart {
protected:
    void SetUp() override {
        NetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        static const bool addr = qz::test::add_loopback_address(QZ_NETCOMM_TX_ADDR);
        ASSERT_TRUE(addr);
        ASSERT_TRUE(tx.start(QZ_NETCOMM_TX_ADDR, QZ_NETCOMM_PEER_PORT));
        // As the program registers it: 87 goes out by video mode.
        qz_sysmngipc_set_vimode_converter(qz_sysmnginput_vimode2inputinfo);
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_BUTT);
        qz_uart_mng_set_loginstatus(0);
    }
    void TearDown() override {
        tx.stop();
        NetPart::TearDown();
    }
    // The network part up, then the radio link reported up: the client may
    // connect.
    void link() {
        up();
        QZ_U8 st = NETWORK_CONNECT_UP;
        ASSERT_EQ(qz_netcfg_set_status(&st, 1), 0);
        ASSERT_TRUE(connections(1, 5000));
    }
    // The client's n-th connection to the transmitter, waited for while
    // this process makes progress (its reconnect runs on its own timers).
    bool connections(int n, int ms) {
        return eventually([&] { return tx.wait_connections(n, 50); }, ms);
    }
    bool logged_in() {
        return eventually([] { return qz_sysmngnet_get_connstatus() == 1; }, 5000);
    }
    std::vector<std::string> udp_sessions(QZ_U16 no) {
        std::vector<std::string> out;
        for (auto& r : to_engine(no)) {
            const auto& p = r.payload;
            std::string s(p.begin(), p.end());
            out.push_back(s);
        }
        return out;
    }
    qz::test::FakeTxPeer tx;
};

}  // namespace sysmng_test
