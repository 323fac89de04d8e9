// Both phone channels on their fixed ports (60007, 60008) in a network
// namespace of the test's own, with qz_phone processes as the phones.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "sys/netcomm/phone_fixture.h"

namespace {

// Before any thread starts, so the session layer's thread and the phones
// share the namespace.
const bool g_private_net = qz::test::enter_private_netns();

using qz::test::PhoneTool;
using qz::test::run_phone;

// One phone's upload stalls: while it runs, the other phone's control
// frames go unanswered; once the seam clock passes 30 s of silence the
// stalled session is closed, and control answers again.
TEST(PhoneNetns, AStalledUploadMutesControlUntilItsSessionIsClosed) {
    if (!g_private_net) GTEST_SKIP() << "needs root for a private network namespace";
    qz::test::TempRoot root;
    qz::test::PhoneServer srv;
    ASSERT_TRUE(srv.start(true));
    ASSERT_EQ(srv.ctrl_port(), 60007);
    ASSERT_EQ(srv.upgrade_port(), 60008);
    qz::test::LogCapture log("sys.netcomm", true);

    std::string pkg(8 * 1024, '\0');
    std::mt19937 g(5);
    for (auto& c : pkg) c = static_cast<char>(g());
    root.write("/pkg.bin", pkg);
    PhoneTool uploader({"upload", root.at("/pkg.bin"), "--pack", "1024", "--hold-after", "2"}, root.at("/a.out"));
    ASSERT_TRUE(uploader.wait_output("holding")) << uploader.output();

    const std::string wait = std::to_string(1500 * qz::test::time_scale());
    auto muted = run_phone({"--timeout", wait, "cmd", "73"}, root.at("/b.out"));
    EXPECT_EQ(muted.status, 2) << muted.out;
    EXPECT_NE(muted.out.find("no reply to 73"), std::string::npos) << muted.out;
    // The unit may read the command only after the tool stopped waiting.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10 * qz::test::time_scale());
    while (log.count("upgrading, commad(73) dropped") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(log.count("upgrading, commad(73) dropped"), 1);

    qz::test::set_now(1000 + QZ_PHONE_IDLE_MS + 1);
    auto up = uploader.wait();
    EXPECT_EQ(up.status, 0) << up.out;
    EXPECT_NE(up.out.find("closed by the unit"), std::string::npos) << up.out;
    EXPECT_EQ(srv.owner.count(EM_NETCOMM_CTRL_UPGRADE_COMPLETE), 0);

    auto back = run_phone({"login", "cmd", "73", "cmd", "65", "01"}, root.at("/c.out"));
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_NE(back.out.find("login status 0"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("reply 73 01"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("reply 65 00"), std::string::npos) << back.out;
    EXPECT_EQ(srv.owner.count(EM_NETCOMM_CTRL_START_MEDIA), 1);
    srv.stop();
}

}  // namespace
