// Admission at the transmitter with real receivers paired over the air:
// receivers and phone apps share four places (four apps alone, two beside
// one receiver, none beside two, and never a third receiver), and a phone
// that has not logged in is answered only for the commands a login needs.
// One lab with three receivers and five phones serves the whole story in
// order; each step starts from what the one before left.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "support/text.h"
#include "system/lab_fixture.h"

using namespace qz::test;

namespace {

// Presses the transmitter's pairing key and the receiver's, as a user
// pairs one more receiver.
void press_pair(const Lab& lab, const std::string& rx) {
    lab.mcu("tx", "pair");
    lab.mcu(rx, "pair");
}

// The transmitter engine's RTSP allow-list took an entry for this address.
bool engine_admitted(const Lab& lab, const std::string& ip) {
    return qz::lab::read_file(lab.soc("tx") + "/var/app.log").find("ip:" + ip + "\n") != std::string::npos;
}

// How often these texts appear in a unit's system-manager log so far.
size_t sys_log_count(const Lab& lab, const std::string& unit, std::initializer_list<const char*> texts) {
    const std::string log = qz::lab::read_file(lab.soc(unit) + "/var/sys.log");
    size_t n = 0;
    for (const char* text : texts) n += qz::test::count_of(log, text);
    return n;
}

// Receivers' session starts and ends at the transmitter so far (logins,
// logouts, time-outs, sessions replaced by a new login).
size_t receiver_session_changes(const Lab& lab) {
    return sys_log_count(lab, "tx",
                         {"--- start transmit video to rx:", "--- stop transmit video to rx:",
                          "logged in again, old session closed"});
}

// Phone 9's login beside `receivers` linked receivers and `apps` held apps
// is refused as the list is full (exit status 3). A receiver's session may
// lapse on a busy machine (its keep-alives late while its radio module
// joins again) and come back; in that gap a phone rightly takes the free
// place, and the receiver's display report may not show the gap yet. So a
// login accepted next to a receiver's session ending or starting again is
// tried again; accepted while every receiver kept its session, it is the
// fault this checks.
::testing::AssertionResult refused_beside_receivers(const Lab& lab, int receivers, int apps, long long scale) {
    std::string out;
    for (int tries = 0; tries < 5; tries++) {
        const size_t changes = receiver_session_changes(lab);
        const auto shows = [&] {
            const qz::lab::UnitStatus tx = lab.status("tx");
            return tx.linkedReceivers == receivers && tx.phones == apps;
        };
        if (!wait_for(shows, 30000 * scale))
            return ::testing::AssertionFailure() << "the transmitter never showed " << receivers << " receivers and "
                                                 << apps << " apps\n" << lab.report();
        const int rc = lab.phone(9, "--timeout 10000 login", &out);
        if (rc == 3 && out.find("login status 2") != std::string::npos) return ::testing::AssertionSuccess();
        if (rc != 0) return ::testing::AssertionFailure() << "phone 9: exit " << rc << ": " << out;
        // A lapsed session ends with the receiver's next login, some seconds on.
        if (!wait_for([&] { return receiver_session_changes(lab) != changes; }, 20000 * scale))
            return ::testing::AssertionFailure() << "phone 9 admitted beside " << receivers
                                                 << " linked receivers: " << out << lab.report();
        printf("phone 9 admitted while a receiver was between sessions: tried again\n");
    }
    return ::testing::AssertionFailure() << "receivers kept losing their sessions\n" << lab.report();
}

std::string seconds(long long ms) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f s", ms / 1000.0);
    return buf;
}

}  // namespace

TEST(Admission, PhonesAndReceiversShareFourPlacesAndAThirdReceiverIsRefused) {
    QZ_LAB_REQUIRED();
    Lab lab;
    LabOptions o;
    o.receivers = 3;
    o.standin = 0;
    if (!lab.up(o)) {
        if (lab.error().find("has no qz_sysmng") != std::string::npos)
            GTEST_SKIP() << "the build has no system managers of the units";
        FAIL() << lab.error();
    }
    if (lab.standin() || lab.wired()) GTEST_SKIP() << "the build cannot pair: it lacks the units' own programs";
    const long long scale = time_scale();
    ASSERT_TRUE(lab.managers_ready(60000 * scale)) << lab.report();
    printf("power on to every system manager reporting to its MCU: %s\n", seconds(mono_ms() - lab.up_ms()).c_str());
    std::string out;
    ASSERT_TRUE(wait_for([&] { return lab.phone(5, "--timeout 1000 discover 192.168.218.10", &out) == 0; },
                         30000 * scale))
        << out << lab.report();

    // A phone that never logs in: the commands a login needs are answered
    // (version, the CCU question), nothing else is (the radio's passphrase),
    // and asking for media adds it nowhere at the engine.
    EXPECT_EQ(lab.phone(5, "--timeout 10000 cmd 55 00 cmd 73", &out), 0) << out;
    EXPECT_NE(out.find("reply 55 "), std::string::npos) << out;
    EXPECT_NE(out.find("reply 73 "), std::string::npos) << out;
    EXPECT_EQ(lab.phone(5, "--timeout 2000 cmd 71", &out), 2) << out;
    EXPECT_EQ(lab.phone(5, "--timeout 2000 cmd 65 00", &out), 2) << out;
    EXPECT_FALSE(engine_admitted(lab, "192.168.218.5"));

    // No receiver yet: four apps, logged in one after the other (the order
    // decides which are dropped later); the fifth is refused.
    HeldPhone held[4];
    for (int i = 0; i < 4; i++) {
        held[i].start(lab, 5 + i);
        ASSERT_TRUE(lab.logged_in(held[i])) << held[i].text() << "\n" << lab.report();
    }
    EXPECT_TRUE(wait_for([&] { return engine_admitted(lab, "192.168.218.5"); }, 5000 * scale)) << lab.report();
    EXPECT_TRUE(wait_for([&] { return lab.status("tx").phones == 4; }, 5000 * scale)) << lab.report();
    EXPECT_EQ(lab.phone(9, "--timeout 10000 login", &out), 3) << out;
    EXPECT_NE(out.find("login status 2"), std::string::npos) << out;

    // The first receiver pairs: the two most recently admitted apps make
    // room, the two older ones stay, and a third app is refused beside it.
    ASSERT_TRUE(lab.pair("rx", 90000 * scale)) << lab.report();
    EXPECT_TRUE(wait_for([&] { return !held[2].running() && !held[3].running(); }, 15000 * scale)) << lab.report();
    EXPECT_TRUE(held[0].running() && held[1].running()) << held[0].text() << held[1].text();
    EXPECT_TRUE(wait_for([&] { return lab.status("tx").phones == 2; }, 10000 * scale)) << lab.report();
    EXPECT_TRUE(refused_beside_receivers(lab, 1, 2, scale));

    // The second receiver pairs: no app is left beside two receivers.
    ASSERT_TRUE(lab.pair("r2", 90000 * scale)) << lab.report();
    EXPECT_TRUE(wait_for([&] { return !held[0].running() && !held[1].running(); }, 15000 * scale)) << lab.report();
    EXPECT_TRUE(wait_for([&] { return lab.status("tx").linkedReceivers == 2; }, 10000 * scale)) << lab.report();
    EXPECT_TRUE(refused_beside_receivers(lab, 2, 0, scale));
    printf("power on to both receivers showing frames: %s (pairing keys to frames: rx %s, r2 %s)\n",
           seconds(mono_ms() - lab.up_ms()).c_str(), seconds(lab.pair_ms("rx")).c_str(), seconds(lab.pair_ms("r2")).c_str());

    // A third receiver: the transmitter's list is full. It is told so on
    // the peer link, its pairing fails (MCU notice and the GUI's
    // reminder), and the two linked receivers keep their pictures.
    //
    // A pairing that runs out before the receiver reached the transmitter
    // (on a busy machine it can) fails too, without a refusal: the keys are
    // pressed again, as a user would. The receiver also retries its login:
    // a linked receiver's slot may be between sessions at the first try,
    // which is refused as unpaired instead.
    bool listFull = false;
    for (int press = 0; press < 3 && !listFull; press++) {
        const size_t over = sys_log_count(lab, "r3", {"pairing over, status "});
        press_pair(lab, "r3");
        EXPECT_TRUE(wait_for([&] { return sys_log_count(lab, "r3", {"pairing over, status "}) > over; },
                             90000 * scale))
            << lab.report();
        listFull = wait_for([&] { return sys_log_count(lab, "tx", {"connetc list is full!!!"}) > 0; },
                            30000 * scale);
    }
    EXPECT_TRUE(listFull) << lab.report();
    EXPECT_TRUE(wait_for([&] { return lab.status("r3").pairing == 3; }, 90000 * scale)) << lab.report();
    // (Shown for 10 s, then the receiver searches again: read from the
    // GUI's log, not from its last text.)
    EXPECT_TRUE(wait_for([&] { return qz::lab::read_file(lab.soc("r3") + "/var/gui.log").find("text=\"Pairing Fail\"") !=
                                      std::string::npos; },
                         10000 * scale))
        << lab.report();
    EXPECT_GT(sys_log_count(lab, "r3", {"login tx fail"}), 0u) << lab.report();
    EXPECT_EQ(lab.status("r3").linked, 0) << lab.report();
    EXPECT_LE(lab.shown("r3"), 0) << lab.report();
    EXPECT_EQ(lab.status("tx").linkedReceivers, 2) << lab.report();
    EXPECT_TRUE(lab.frames_flow("rx", 30, 30000 * scale)) << lab.report();
    EXPECT_TRUE(lab.frames_flow("r2", 30, 30000 * scale)) << lab.report();

    // One receiver leaves (powered off): beside the one left, an app gets
    // in again.
    lab.power("r2", false);
    EXPECT_TRUE(wait_for([&] { return lab.status("tx").linkedReceivers == 1; }, 30000 * scale)) << lab.report();
    EXPECT_TRUE(wait_for([&] { return lab.phone(9, "--timeout 10000 login", &out) == 0; }, 15000 * scale))
        << out << lab.report();
    EXPECT_TRUE(lab.frames_flow("rx", 30, 30000 * scale)) << lab.report();
}
