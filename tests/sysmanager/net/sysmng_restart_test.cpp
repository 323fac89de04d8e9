// The receiver's network part restarted (as the usb0 watcher does) while
// other threads ask the transmitter for channels and read the link state:
// the restart holds the network part's lock throughout, so no request meets
// a half-built part or a session that is gone, and the link comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sysmanager/net/sysmng_rx_fixture.h"

using namespace sysmng_test;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

TEST_F(RxLink, RestartDuringChannelRequests) {
    link();
    ASSERT_TRUE(logged_in());
    std::atomic<bool> run{true};
    std::atomic<int> calls{0};
    auto requests = [&] {
        while (run.load()) {
            qz_sysmngnet_set_wifichnl(36);
            qz_sysmngnet_get_connstatus();
            qz_sysmngnet_get_deviceidx();
            calls++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    std::thread a(requests), b(requests);
    for (int i = 0; i < 2; i++) {
        const int before = tx.connections();
        EXPECT_EQ(qz_sysmngnet_restart(), 0);
        // A rebuilt part starts from "radio down": the link manager hears
        // the radio state again.
        QZ_U8 up = NETWORK_CONNECT_UP;
        qz_netcfg_set_status(&up, 1);
        EXPECT_TRUE(connections(before + 1, 10000));
    }
    EXPECT_TRUE(logged_in());
    // Requests reach the transmitter while linked.
    EXPECT_TRUE(tx.wait_count(VXR_NET_SET_CHANNEL, 1, scaled(5000)));
    run = false;
    a.join();
    b.join();
    EXPECT_GT(calls.load(), 0);
}

}  // namespace
