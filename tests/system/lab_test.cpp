// The lab itself: what it lays out, that a unit powers off and on by its
// namespaces, and that taking it down leaves nothing of it on the machine
// (processes, namespaces, folders) and that nothing of it ever reached the
// machine's own fixed paths.
#include <signal.h>

#include <filesystem>

#include "lab/proc_stat.h"
#include "system/lab_fixture.h"

using namespace qz::test;

namespace {

std::set<std::string> with_prefix(const std::set<std::string>& names, const std::string& prefix) {
    std::set<std::string> out;
    for (const std::string& n : names)
        if (n.rfind(prefix + "-", 0) == 0) out.insert(n);
    return out;
}

// A process that has ended but is not yet reaped counts as gone.
bool running(pid_t pid) { return qz::lab::proc_stat(pid).running(); }

}  // namespace

TEST(Lab, PowersUnitsByNamespaceAndLeavesNothingBehind) {
    QZ_LAB_REQUIRED();
    const MachineView before = MachineView::take();
    Lab lab;
    ASSERT_TRUE(lab.up()) << lab.error();
    const std::string prefix = lab.prefix();
    const std::string dir = lab.dir();

    std::set<std::string> mine = with_prefix(MachineView::take().netns, prefix);
    for (const char* n : {"tx", "txm", "rx", "rxm", "air", "hw", "p5", "p9"})
        EXPECT_TRUE(mine.count(prefix + "-" + n)) << n;
    EXPECT_FALSE(mine.count(prefix + "-r2"));

    // Only the upgrade service is started; it starts the unit's programs
    // from their installed paths.
    ASSERT_TRUE(wait_for([&] { return lab.pid("tx", "qz_app_TX") && lab.pid("rx", "qz_app_RX"); }, 15000))
        << lab.report();
    EXPECT_NE(lab.pid("tx", "qz_upgrade_TX"), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(lab.soc("tx") + "/opt/zuda/qzapp/qz_app_TX"));

    // Power: a unit's namespaces empty and fill again; the other unit and
    // the serial peers stay.
    const pid_t txApp = lab.pid("tx", "qz_app_TX");
    const std::vector<pid_t> peers = qz::lab::netns_pids(lab.ns("hw"));
    lab.power("rx", false);
    EXPECT_TRUE(qz::lab::netns_pids(std::vector<std::string>{lab.ns("rx"), lab.ns("rxm")}).empty());
    EXPECT_EQ(lab.pid("tx", "qz_app_TX"), txApp);
    EXPECT_EQ(qz::lab::netns_pids(lab.ns("hw")), peers);
    EXPECT_FALSE(lab.status("rx").powered);
    lab.power("rx", true);
    EXPECT_TRUE(wait_for([&] { return lab.pid("rx", "qz_app_RX") != 0; }, 15000)) << lab.report();

    // Everything the lab runs, in its namespaces and beside them.
    std::vector<std::string> all;
    for (const std::string& n : mine) all.push_back(n);
    std::vector<pid_t> pids = qz::lab::netns_pids(all);
    for (const char* f : {"watch", "tx.mcu.holder", "rx.mcu.holder", "tx.fpga.holder"})
        pids.push_back(static_cast<pid_t>(atol(qz::lab::read_file(dir + "/run/" + f + ".pid").c_str())));
    ASSERT_GT(pids.size(), 10u);

    lab.down();
    const MachineView after = MachineView::take();
    EXPECT_TRUE(with_prefix(after.netns, prefix).empty());
    EXPECT_FALSE(std::filesystem::exists(dir));
    for (pid_t p : pids) EXPECT_FALSE(p > 0 && running(p)) << "pid " << p << " outlived the lab";
    for (const std::string& p : after.tmp) EXPECT_TRUE(before.tmp.count(p)) << p << " appeared on the machine";
}
