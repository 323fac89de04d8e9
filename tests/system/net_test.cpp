// The receiver's address change is real: with the lab applying the units'
// network commands inside their own namespaces, the receiver's system
// manager moves its bridge to the address the access point's DHCP server
// hands out once the radio link is up, while pairing, media and phones keep
// working, and the machine's own namespace is left exactly as it was.
#include <stdlib.h>

#include <regex>

#include "system/lab_fixture.h"

using namespace qz::test;

namespace {

// The machine's own interfaces, addresses and routes (counters and link
// states left out: they change by themselves).
std::string own_network() {
    std::string out;
    run_sh("ip -o link show | cut -d: -f2 | cut -d@ -f1; ip -o addr show | awk '{print $2, $3, $4}'; ip route show",
           &out);
    return out;
}

// The IPv4 address of br0 in the receiver's SoC namespace ("" when none).
std::string receiver_br0(const Lab& lab) {
    std::string out;
    lab.lab("exec " + lab.dir() + " rx ip -4 -o addr show dev br0", &out);
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(inet (\d+\.\d+\.\d+\.\d+)/24)")) ? m[1].str() : "";
}

bool leased(const std::string& addr) {
    std::smatch m;
    if (!std::regex_match(addr, m, std::regex(R"(192\.168\.218\.(\d+))"))) return false;
    const int host = std::stoi(m[1].str());
    return host >= 50 && host <= 99;  // the access point's pool
}

}  // namespace

TEST(LabNetwork, ReceiverTakesItsAddressFromTheTransmittersNetwork) {
    QZ_LAB_REQUIRED();
    const std::string machineBefore = own_network();
    // Whatever the lab's default, this lab applies (the script reads it from
    // its environment).
    setenv("LAB_NET", "apply", 1);
    Lab lab;
    LabOptions o;
    o.standin = 0;
    if (!lab.up(o)) FAIL() << lab.error();
    if (lab.standin() || lab.wired()) GTEST_SKIP() << "the build lacks the units' own system managers or radio programs";
    ASSERT_TRUE(lab.pair_and_stream(90000 * time_scale())) << lab.report();

    // The monitor runs the change once the radio link is up: a DHCP
    // exchange over the air with the access point's server.
    std::string addr;
    ASSERT_TRUE(wait_for([&] { return leased(addr = receiver_br0(lab)); }, 60000 * time_scale()))
        << "br0: " << addr << "\n" << lab.report();
    std::string usb0;
    lab.lab("exec " + lab.dir() + " rx ip -o link show dev usb0", &usb0);
    EXPECT_NE(usb0.find("master br0"), std::string::npos) << usb0;
    EXPECT_NE(usb0.find("link/ether b2:"), std::string::npos) << usb0;

    // The system manager reports the address it now has: a phone's probe is
    // answered from it, naming it.
    std::string out;
    EXPECT_TRUE(wait_for([&] { return lab.phone(5, "--timeout 1000 discover 192.168.218.255", &out) == 0 &&
                                      out.find("found " + addr + " {") != std::string::npos; },
                         20000 * time_scale()))
        << out;
    EXPECT_NE(out.find("\"strDevIP\":\"" + addr + "\""), std::string::npos) << out;

    // The link outlives the change: media to the receiver, phones on the
    // transmitter.
    EXPECT_TRUE(lab.frames_flow("rx", 30, 30000 * time_scale())) << lab.report();
    EXPECT_TRUE(wait_for([&] { return lab.phone(6, "--timeout 10000 login", &out) == 0; }, 15000 * time_scale()))
        << out;
    EXPECT_EQ(receiver_br0(lab), addr);

    EXPECT_EQ(own_network(), machineBefore) << "the lab changed the machine's own network";
    lab.down();
    EXPECT_EQ(own_network(), machineBefore);
    EXPECT_EQ(machineBefore.find("192.168.218."), std::string::npos) << machineBefore;
}
