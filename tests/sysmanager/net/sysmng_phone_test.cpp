// Phone apps at the transmitter, over the unit's real control (60007) and
// upgrade (60008) channels: the places receivers leave, logins refused for
// a taken address or wrong credentials, the apps dropped when receivers log
// in, what the media engine hears, the Wi-Fi password, and uploads only
// from admitted phones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "core/mediatrans/rtsp/rtsp_server.h"
#include "support/log_capture.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/net/sysmng_peerlink.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#include "sysmanager/net/sysmng_rxslot.h"
#include "util/net/qz_addr_guard.h"

using namespace sysmng_test;

namespace {

[[maybe_unused]] auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// Login times come from this clock: each login a millisecond later than the
// one before, and no keep-alive silence ever runs out.
std::atomic<QZ_U64> g_now{1000000};
QZ_U64 test_now() { return g_now.load(); }

// Receivers stand in the slot table under handles that are never written to.
int g_rxTag[2];
qz_net_session_t* rx_handle(int i) { return reinterpret_cast<qz_net_session_t*>(&g_rxTag[i]); }

std::string ip_of(int i) { return on_air(30 + i); }

class Phones : public NetPart {
protected:
    void SetUp() override {
        NetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(unit_network_local());
        qz_netcomm_set_clock(test_now);
        up();
    }
    void TearDown() override {
        phones.clear();
        for (int i = 0; i < 2; i++) qz_sysmngnet_del_connect(qz_sysmngnet_record(), rx_handle(i), nullptr);
        NetPart::TearDown();
        qz_netcomm_set_clock(nullptr);
    }
    // A new phone from its own address; its login status.
    int login(int i, const std::string& pwd = QZ_PARAM_DEF_USER_PASSWORD) {
        g_now += 1;
        phones.push_back(std::make_unique<Phone>(ip_of(i), QZ_PHONE_CTRL_PORT));
        EXPECT_TRUE(phones.back()->ok());
        return phones.back()->login(QZ_PARAM_DEF_USER_NAME, pwd);
    }
public:
    // One login on a connection of its own from ip: its status. A refused
    // login's connection is ended by the unit.
    static int attempt(const std::string& ip, const std::string& pwd) {
        Phone p(ip, QZ_PHONE_CTRL_PORT);
        EXPECT_TRUE(p.ok());
        const int st = p.login(QZ_PARAM_DEF_USER_NAME, pwd);
        if (st != 0) {
            EXPECT_TRUE(p.closed(5000)) << "a refused login's connection stays open";
        }
        return st;
    }

protected:
    void receiver_logs_in(int i) {
        ASSERT_EQ(qz_sysmngnet_add_connect(qz_sysmngnet_record(), rx_handle(i), i, ("192.168.218." + std::to_string(20 + i)).c_str(), "RX"), i);
        qz_sysmngnet_phoneapp_invalid(qz_sysmngnet_record());
    }
    std::vector<std::unique_ptr<Phone>> phones;
};

}  // namespace

TEST_F(Phones, ReceiversLeaveFourTwoOrNoPlaces) {
    struct Row {
        int receivers;
        int admitted;
    } rows[] = {{0, 4}, {1, 2}, {2, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.receivers);
        for (int i = 0; i < r.receivers; i++)
            qz_sysmngnet_add_connect(qz_sysmngnet_record(), rx_handle(i), i, "192.168.218.20", "RX");
        for (int i = 0; i < r.admitted; i++) EXPECT_EQ(login(i), 0) << i;
        EXPECT_EQ(login(r.admitted), 2);
        EXPECT_EQ(qz_sysmngnet_get_app_conncount(), r.admitted);
        EXPECT_EQ(qz_sysmngnet_get_conncount(), r.admitted + r.receivers);
        phones.clear();
        ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 0; }, 3000));
        for (int i = 0; i < r.receivers; i++) qz_sysmngnet_del_connect(qz_sysmngnet_record(), rx_handle(i), nullptr);
    }
}

TEST_F(Phones, TakenAddressAndWrongCredentialsAreRefused) {
    qz::test::LogCapture log("", true);
    EXPECT_EQ(login(0), 0);
    EXPECT_EQ(login(0), 255);                  // the same address again
    EXPECT_EQ(login(1, "709383"), 255);        // wrong password
    EXPECT_EQ(login(2, "7093820"), 255);       // the password and more
    g_now += 1;
    phones.push_back(std::make_unique<Phone>(ip_of(3), QZ_PHONE_CTRL_PORT));
    EXPECT_EQ(phones.back()->login("admin", QZ_PARAM_DEF_USER_PASSWORD), 255);
    EXPECT_EQ(qz_sysmngnet_get_app_conncount(), 1);
    EXPECT_EQ(log.count("709383"), 0);
    EXPECT_EQ(log.count(QZ_PARAM_DEF_USER_PASSWORD), 0);
}

TEST_F(Phones, ReceiverLoginsDropTheNewestAppsFirst) {
    for (int i = 0; i < 4; i++) ASSERT_EQ(login(i), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, 4));
    receiver_logs_in(0);
    // Again before the dropped apps have gone: no app within the limit
    // goes with them.
    qz_sysmngnet_phoneapp_invalid(qz_sysmngnet_record());
    EXPECT_TRUE(phones[3]->closed(5000));
    EXPECT_TRUE(phones[2]->closed(5000));
    ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 2; }, 5000));
    ASSERT_TRUE(engine_got(VXR_IPC_DEL_RTSPSESSION, 2));
    auto dels = to_engine(VXR_IPC_DEL_RTSPSESSION);
    for (auto& d : dels) {
        qz_vxr_rtspsession_t r;
        qz_vxr_unpack_rtspsession(d.payload.data(), &r);
        EXPECT_TRUE(std::string(r.as8Ip) == ip_of(2) || std::string(r.as8Ip) == ip_of(3)) << r.as8Ip;
    }
    // The two oldest stay, and stay served.
    for (int i = 0; i < 2; i++) {
        phones[i]->keepalive();
        EXPECT_EQ(phones[i]->reply_byte(VXR_APP_KEEPALIVE) >= 0, true) << i;
    }
    EXPECT_EQ(to_engine(VXR_IPC_DEL_RTSPSESSION).size(), 2u);

    receiver_logs_in(1);
    EXPECT_TRUE(phones[0]->closed(5000));
    EXPECT_TRUE(phones[1]->closed(5000));
    EXPECT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 0; }, 3000));
}

TEST_F(Phones, EngineHearsOfLoginsMediaAndLogouts) {
    ASSERT_EQ(login(1), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, 1));
    qz_vxr_rtspsession_t r;
    qz_vxr_unpack_rtspsession(to_engine(VXR_IPC_ADD_RTSPSESSION)[0].payload.data(), &r);
    EXPECT_STREQ(r.as8Ip, ip_of(1).c_str());
    EXPECT_NE(r.u64Id, 0u);

    Phone& p = *phones[0];
    p.send_frame(VXR_APP_START_MEDIA, Bytes{0});
    EXPECT_EQ(p.reply_byte(VXR_APP_START_MEDIA), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 1));
    _qz_addudp_info_t add;
    qz_vxr_unpack_addudp(to_engine(VXR_IPC_ADD_UDPSESSION)[0].payload.data(), &add);
    EXPECT_EQ(add.u8Chnl, 2);
    EXPECT_STREQ(add.szDstAddr, ip_of(1).c_str());
    p.send_frame(VXR_APP_STOP_MEDIA, Bytes{0});
    EXPECT_EQ(p.reply_byte(VXR_APP_STOP_MEDIA), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_DEL_UDPSESSION, 1));

    // An app that leaves while its stream runs has the stream stopped too.
    p.send_frame(VXR_APP_START_MEDIA, Bytes{0});
    EXPECT_EQ(p.reply_byte(VXR_APP_START_MEDIA), 0);
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_UDPSESSION, 2));
    phones.clear();
    ASSERT_TRUE(engine_got(VXR_IPC_DEL_RTSPSESSION, 1));
    ASSERT_TRUE(engine_got(VXR_IPC_DEL_UDPSESSION, 2));
    auto del = to_engine(VXR_IPC_DEL_UDPSESSION)[1];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(del.payload.data())), ip_of(1).c_str());
    qz_vxr_unpack_rtspsession(to_engine(VXR_IPC_DEL_RTSPSESSION)[0].payload.data(), &r);
    EXPECT_STREQ(r.as8Ip, ip_of(1).c_str());
}

TEST_F(Phones, WifiPasswordOfEightCharactersOnly) {
    qz::test::LogCapture log("", true);
    // The module comes up named otherwise than after the unit's serial: the
    // unit renames it, with the built-in password, once it has read its SSID.
    // A password set before that rename would be replaced by it.
    ASSERT_TRUE(eventually([&] { return radio->ssid() == "ZEZ_7654321"; }, 5000)) << radio->ssid();
    ASSERT_EQ(login(0), 0);
    Phone& p = *phones[0];
    const std::string nine = "Lab-pass9";
    p.send_frame(VXR_APP_SET_WIFI_PASSWD, Bytes(nine.begin(), nine.end()));
    EXPECT_EQ(p.reply_byte(VXR_APP_SET_WIFI_PASSWD), 255);
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szPassword, QZ_PARAM_DEF_SSID_PASSWORD);

    const std::string eight = "Lab-pas8";
    p.send_frame(VXR_APP_SET_WIFI_PASSWD, Bytes(eight.begin(), eight.end()));
    EXPECT_EQ(p.reply_byte(VXR_APP_SET_WIFI_PASSWD), 0);
    EXPECT_STREQ(group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO).szPassword, eight.c_str());
    EXPECT_TRUE(eventually([&] { return radio->password() == eight; }, 3000)) << radio->password();
    // The unit answers from what its radio module last reported, which
    // follows the module's own change a round of requests later.
    std::string got;
    EXPECT_TRUE(eventually(
        [&] {
            p.send_frame(VXR_APP_GET_WIFI_PASSWD, Bytes{0});
            QZ_U8 cmd = 0;
            Bytes reply;
            if (!p.frame(&cmd, &reply)) return false;
            got.assign(reply.begin(), std::find(reply.begin(), reply.end(), 0));
            return got == eight;
        },
        5000))
        << got;
    EXPECT_EQ(log.count(nine), 0);
    EXPECT_EQ(log.count(eight), 0);
}

TEST_F(Phones, UploadsOnlyFromAdmittedPhones) {
    {
        Phone stranger(ip_of(0), QZ_PHONE_UPGRADE_PORT);
        EXPECT_EQ(stranger.upload_start(), 0);
    }
    ASSERT_EQ(login(0), 0);
    Phone admitted(ip_of(0), QZ_PHONE_UPGRADE_PORT);
    EXPECT_EQ(admitted.upload_start(), 1);
}

// A list from a phone reaches the radio module only when the PC tool could
// have set it: 1-24 channels of 1-196. Anything else is answered 255 and
// leaves the stored list and the module's alone.
TEST_F(Phones, ChannelListsOutsideTheRadiosRangeAreRefused) {
    ASSERT_EQ(login(0), 0);
    Phone& p = *phones[0];
    auto padded = [](Bytes b) {
        b.resize(sizeof(qz_netcomm_channelinfo_t), 0);
        return b;
    };
    const auto before = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    const size_t sent = radio->count(VXR_WIFI_SET_CHANNELLIST);
    struct Row {
        const char* what;
        Bytes payload;
    } rows[] = {
        {"channel 0", {36, 2, 36, 0}},
        {"channel 255", {36, 2, 255, 40}},
        {"channel 197", {36, 1, 197}},
        {"count 0", {36, 0, 36}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        p.send_frame(VXR_APP_SET_CHANNELLIST, padded(r.payload));
        EXPECT_EQ(p.reply_byte(VXR_APP_SET_CHANNELLIST), 255);
        const auto now = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
        EXPECT_EQ(memcmp(&now, &before, sizeof(now)), 0);
    }
    // Until the module confirms a list, each keep-alive reply sends it the
    // stored one again: anything it got since is that list, never a refused one.
    if (radio->count(VXR_WIFI_SET_CHANNELLIST) > sent) {
        const auto last = radio->channel_list();
        ASSERT_EQ(last.s32ChannelNum, static_cast<int>(before.nChannelNum));
        for (int i = 0; i < last.s32ChannelNum; i++)
            EXPECT_EQ(last.as32Channellist[i], static_cast<int>(before.anChannellist[i])) << i;
    }

    p.send_frame(VXR_APP_SET_CHANNELLIST, padded({36, 3, 1, 36, 196}));
    EXPECT_EQ(p.reply_byte(VXR_APP_SET_CHANNELLIST), 1);
    const auto stored = group<qz_param_chnlinfo_t>(EM_CHANNEL_PARAM_INFO);
    EXPECT_EQ(stored.nChannelNum, 3);
    EXPECT_EQ(stored.anChannellist[2], 196);
    EXPECT_TRUE(eventually([&] { return radio->channel_list().s32ChannelNum == 3; }, 3000));
    EXPECT_EQ(radio->channel_list().as32Channellist[2], 196);
}

// An upload lasts no longer than its phone's admission: when the phone's
// control session ends, the unit closes the upload and removes its image.
TEST_F(Phones, AnUploadEndsWhenItsPhoneLeaves) {
    ASSERT_EQ(login(0), 0);
    Phone up(ip_of(0), QZ_PHONE_UPGRADE_PORT);
    ASSERT_EQ(up.upload_start(), 1);
    const std::string image = root.at(qz_phoneupgrade_image_path());
    EXPECT_TRUE(std::filesystem::exists(image));
    phones.clear();
    EXPECT_TRUE(up.closed(10000));
    EXPECT_FALSE(std::filesystem::exists(image));
}

// Guessing the phone password: a refused login ends its connection; three
// failures within a minute make the address wait, 1 s and then twice as
// long after each failure, refused without a check (the right password
// too), while the right password from another address is admitted. The
// refusals are logged at most once a second, with a count.
TEST_F(Phones, PasswordGuessesBackOffPerAddress) {
    qz::test::LogCapture log("sys.sysmng_net");
    auto attempt = [](int i, const std::string& pwd) { return Phones::attempt(ip_of(i), pwd); };
    const std::string right = QZ_PARAM_DEF_USER_PASSWORD;
    for (const char* guess : {"000000", "000001", "000002"}) EXPECT_EQ(attempt(5, guess), 255) << guess;
    EXPECT_EQ(attempt(5, right), 255);
    EXPECT_EQ(attempt(6, right), 0);
    g_now += 999;
    EXPECT_EQ(attempt(5, right), 255);
    g_now += 1;
    EXPECT_EQ(attempt(5, "000003"), 255);  // the next back-off: 2 s
    g_now += 1999;
    EXPECT_EQ(attempt(5, right), 255);
    g_now += 1;
    EXPECT_EQ(attempt(5, right), 0);
    const int lines = log.count("login refused");
    EXPECT_GE(lines, 2);
    EXPECT_LT(lines, 6);
    EXPECT_GE(log.count("refused since the last line"), 1);
}

const std::string kRight = QZ_PARAM_DEF_USER_PASSWORD, kWrong = "000000";
const int kOwner = 5;

// One wrong guess from every address of the network but the owner's (and
// the unit's), ms apart on the seam clock.
void guess_from_every_other_address(int ms) {
    for (int h = 1; h < 255; h++) {
        if (h == kOwner || h == 10) continue;
        g_now += ms;
        ASSERT_EQ(Phones::attempt(on_air(h), kWrong), 255) << h;
    }
}

// A host on the air guesses once from each of the others' addresses: the
// owner, who mistyped once, is checked and gets in at once.
TEST_F(Phones, GuessesFromOtherAddressesLeaveTheOwnerChecked) {
    EXPECT_EQ(attempt(on_air(kOwner), kWrong), 255);
    guess_from_every_other_address(18);
    g_now += 1;
    EXPECT_EQ(attempt(on_air(kOwner), kRight), 0);
}

// Addresses others failed from once are checked at once: a phone given one
// of them by the pool, and the owner at its own address after a host
// claimed it for one guess and gave it back.
TEST_F(Phones, APhoneWhereOthersFailedOnceGetsInAtOnce) {
    guess_from_every_other_address(2);
    g_now += 1;
    EXPECT_EQ(attempt(on_air(60), kRight), 0);
    g_now += 1;
    EXPECT_EQ(attempt(on_air(kOwner), kWrong), 255);  // the host, as the owner's address
    g_now += 1;
    EXPECT_EQ(attempt(on_air(kOwner), kRight), 0);
}

// Guessing from every other address, renewed 10 minutes on: each time,
// the owner who mistyped three times is checked again within the minute.
TEST_F(Phones, RenewedGuessingLeavesTheOwnerCheckedWithinAMinute) {
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; i++) EXPECT_EQ(attempt(on_air(kOwner), kWrong), 255);
        guess_from_every_other_address(2);
        g_now += 60000;
        EXPECT_EQ(attempt(on_air(kOwner), kRight), 0);
        ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 0; }, 5000));
        g_now += 10 * 60000;
    }
}

// A host that keeps one address in back-off holds it 10 minutes after its
// last guess, however often a phone there tries in between: a try refused
// unchecked does not lengthen the wait.
TEST_F(Phones, AnAddressHeldInBackOffWaitsTenMinutesAtMost) {
    // The host's guesses, each the moment its back-off ends.
    using qz::net::LoginBackoff;
    const std::string held = on_air(7);
    QZ_U64 backoff = 0;
    for (int i = 0; i < 15; i++) {
        g_now += backoff + 1;
        ASSERT_EQ(attempt(held, kWrong), 255) << i;
        if (i >= 2) backoff = backoff == 0 ? LoginBackoff::kFirstMs : std::min(2 * backoff, LoginBackoff::kMaxMs);
    }
    ASSERT_EQ(backoff, 10u * 60000);
    int refused = 0;
    for (int minute = 1; minute < 10; minute++) {
        g_now += 60000;
        refused += attempt(held, kRight) == 255;
    }
    EXPECT_EQ(refused, 9);
    g_now += 60000;
    EXPECT_EQ(attempt(held, kRight), 0);
}

namespace {

// The media engine's part played by a real RTSP server: its control worker
// edits the allow-list a moment after each 96 or 97 arrives (a busy
// worker), and each 96 is confirmed once its entry is in, as the engine
// does.
class PhonesPlay : public Phones {
protected:
    void SetUp() override {
        Phones::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(qz_rtsp_create(5554, &rtsp_), 0);
        ASSERT_EQ(qz_rtsp_start(rtsp_), 0);
        engine->on_message([this](const qz::test::Received& r) {
            if ((r.no != VXR_IPC_ADD_RTSPSESSION && r.no != VXR_IPC_DEL_RTSPSESSION) ||
                r.payload.size() != sizeof(qz_vxr_rtspsession_t))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            qz_vxr_rtspsession_t s;
            qz_vxr_unpack_rtspsession(r.payload.data(), &s);
            if (r.no == VXR_IPC_ADD_RTSPSESSION)
                qz_rtsp_add_rtspsession(rtsp_, s.u64Id, s.as8Ip, sizeof(s.as8Ip));
            else
                qz_rtsp_del_rtspsession(rtsp_, s.u64Id, s.as8Ip, sizeof(s.as8Ip));
        });
    }
    void TearDown() override {
        // The phones' logouts still reach the server; it goes after the engine.
        Phones::TearDown();
        if (rtsp_ != nullptr) qz_rtsp_destroy(rtsp_);
    }
    QZ_HANDLE rtsp_ = nullptr;
};

}  // namespace

// A phone that asks for RTSP the moment its login is answered is served,
// 100 times of 100: the engine has its entry before the answer goes out.
// An address that never logged in is still refused.
TEST_F(PhonesPlay, RtspAskedTheMomentTheLoginIsAnsweredIsServed) {
    int served = 0;
    for (int i = 0; i < 100; i++) {
        // Four phones in turn, each gone (logged out) before its next turn.
        const std::string ip = on_air(60 + i % 4);
        ASSERT_TRUE(eventually([&] { return qz_sysmngnet_phone_check(qz_sysmngnet_record(), ip.c_str()) != 1; }, 5000));
        Phone p(ip, QZ_PHONE_CTRL_PORT);
        ASSERT_EQ(p.login(), 0) << i;
        served += rtsp_options(ip) == "RTSP/1.0 200 OK";
    }
    EXPECT_EQ(served, 100);
    EXPECT_EQ(rtsp_options(on_air(70)), "");
}

namespace {

// How long a login's reply waits for the engine's word at most.
constexpr long kHeld = QZ_SYSMNG_RTSP_ACK_MS;

}  // namespace

// An engine that never confirms (its worker stuck, or restarting) holds up
// only the logins' own replies: each is answered once its own 2 s are up,
// and an admitted phone is answered at once meanwhile. Four places: of 3
// or 10 newcomers beside an admitted phone, three are held and the rest
// refused at once (or, when the listener took their connections faster
// than their logins, reset by its cap).
TEST_F(Phones, ASilentEngineHoldsUpOnlyTheLoginsOwnReplies) {
    ASSERT_EQ(login(0), 0);
    Phone& admitted = *phones[0];
    engine->confirm(false);
    for (const int n : {3, 10}) {
        SCOPED_TRACE(n);
        const size_t before = to_engine(VXR_IPC_ADD_RTSPSESSION).size();
        std::vector<std::unique_ptr<Phone>> crowd;
        for (int i = 0; i < n; i++) {
            crowd.push_back(std::make_unique<Phone>(on_air(100 + i), QZ_PHONE_CTRL_PORT));
            ASSERT_TRUE(crowd.back()->ok());
        }
        std::vector<long> sent(n), answered(n, -1);
        std::vector<int> status(n, -1);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            sent[i] = ms_since(t0);
            crowd[i]->send_login();
        }
        std::vector<std::thread> readers;
        for (int i = 0; i < n; i++)
            readers.emplace_back([&, i] {
                status[i] = crowd[i]->reply_byte(VXR_APP_LOGIN, 5 * kHeld);
                answered[i] = ms_since(t0);
            });
        // A login is in hand: the admitted phone is served meanwhile.
        EXPECT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, before + 1));
        const auto k0 = std::chrono::steady_clock::now();
        admitted.keepalive();
        EXPECT_GE(admitted.reply_byte(VXR_APP_KEEPALIVE), 0);
        EXPECT_LT(ms_since(k0), kHeld / 2);
        for (auto& t : readers) t.join();
        int held = 0;
        for (int i = 0; i < n; i++) {
            EXPECT_LT(answered[i] - sent[i], kHeld + 1000) << i;
            if (status[i] == 0) {
                held++;
                EXPECT_GE(answered[i] - sent[i], kHeld - 5) << i << ": answered before the engine's time was up";
            } else {
                // No place left: refused (2), or, past the listener's eight
                // connections, reset before its login was read (-1: closed
                // within the bound above, not timed out).
                EXPECT_TRUE(status[i] == 2 || status[i] == -1) << i << ": status " << status[i];
            }
        }
        EXPECT_EQ(held, 3);
        crowd.clear();
        ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 1; }, 5000));
    }
}

// A phone that goes while its reply is held is owed nothing: no reply
// reaches its connection, and its place is free for the next phone at the
// same address, which hears its own reply and nothing else.
TEST_F(Phones, APhoneGoneWhileItsReplyIsHeldIsOwedNothing) {
    engine->confirm(false);
    {
        Phone gone(ip_of(0), QZ_PHONE_CTRL_PORT);
        ASSERT_TRUE(gone.ok());
        gone.send_login();
        ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, 1));
        shutdown(gone.fd(), SHUT_WR);
        QZ_U8 cmd = 0;
        Bytes p;
        std::vector<int> heard;
        while (gone.frame(&cmd, &p, 2 * kHeld)) heard.push_back(cmd);
        EXPECT_TRUE(heard.empty()) << "command " << heard.front() << " written to a closed connection";
    }
    ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 0; }, 3000));
    engine->confirm(true);
    ASSERT_EQ(login(0), 0);
    // Past the time the gone phone's reply was held for.
    QZ_U8 cmd = 0;
    Bytes p;
    EXPECT_FALSE(phones[0]->frame(&cmd, &p, kHeld + 500)) << "command " << int(cmd);
}

namespace {

// The handle the last login logged ("...login successed:<handle>!!!").
std::string last_login_handle(qz::test::LogCapture& log) {
    const std::string t = log.text(), mark = "phoneapp_login successed:";
    const size_t at = t.rfind(mark);
    if (at == std::string::npos) return "";
    const size_t from = at + mark.size();
    return t.substr(from, t.find('!', from) - from);
}

}  // namespace

// A phone that goes while its reply is held leaves nothing held behind, and
// nothing meant for it reaches the next connection: not even one the unit
// gives the gone session's handle (a freed session's memory is commonly
// the next one's), whose own reply is held until its own time is up while
// the engine confirms the gone phone's admission late. Tried until the
// handle is taken again (plain builds; a sanitizer's allocator never
// reuses it so soon).
TEST_F(Phones, AGonePhonesHeldLoginIsDroppedAndOwesTheNextConnectionNothing) {
    qz::test::LogCapture log("sys.sysmng_net", true);
    engine->confirm(false);
    bool reused = false;
    for (int tries = 0; tries < 5 && !reused; tries++) {
        SCOPED_TRACE(tries);
        const size_t before = to_engine(VXR_IPC_ADD_RTSPSESSION).size();
        std::string goneHandle;
        {
            Phone gone(ip_of(0), QZ_PHONE_CTRL_PORT);
            ASSERT_TRUE(gone.ok());
            gone.send_login();
            ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, before + 1));
            EXPECT_EQ(qz_sysmngnet_phoneapp_held(), 1);
            goneHandle = last_login_handle(log);
        }
        ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 0; }, 3000));
        EXPECT_EQ(qz_sysmngnet_phoneapp_held(), 0) << "a gone phone's login is still held";

        {
            Phone next(ip_of(0), QZ_PHONE_CTRL_PORT);
            ASSERT_TRUE(next.ok());
            const auto t0 = std::chrono::steady_clock::now();
            next.send_login();
            ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, before + 2));
            reused = last_login_handle(log) == goneHandle;
            // The engine's word for the gone phone's admission, late.
            engine->send(VXR_IPC_ADD_RTSPSESSION, to_engine(VXR_IPC_ADD_RTSPSESSION)[before].payload);
            EXPECT_EQ(next.reply_byte(VXR_APP_LOGIN, 5 * kHeld), 0);
            EXPECT_GE(ms_since(t0), kHeld - 5) << "answered on the gone phone's word";
        }
        ASSERT_TRUE(eventually([] { return qz_sysmngnet_get_app_conncount() == 0; }, 3000));
    }
    if (!reused) printf("no connection took a gone session's handle: the reply was not tried against one\n");
}

// A phone that leaves just as its held reply's turn comes (its logout runs
// before the reply is sent) is owed nothing either: the reply goes only to
// a slot that still holds that login.
TEST_F(Phones, APhoneGoneAsItsHeldReplyIsServedIsOwedNothing) {
    engine->confirm(false);
    Phone p(ip_of(0), QZ_PHONE_CTRL_PORT);
    ASSERT_TRUE(p.ok());
    qz_sysmngnet_phoneapp_set_serve_seam(
        [](qz_net_session_t* h) { qz_sysmngnet_phoneapp_logout(h, nullptr, 0, qz_sysmngnet_record()); });
    p.send_login();
    ASSERT_TRUE(engine_got(VXR_IPC_ADD_RTSPSESSION, 1));
    QZ_U8 cmd = 0;
    Bytes reply;
    const bool heard = p.frame(&cmd, &reply, kHeld + 1000);
    qz_sysmngnet_phoneapp_set_serve_seam(nullptr);
    EXPECT_FALSE(heard) << "command " << int(cmd) << " sent to a phone logged out";
    EXPECT_EQ(qz_sysmngnet_get_app_conncount(), 0);
}
