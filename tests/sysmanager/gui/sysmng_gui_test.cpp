// The reminder control's status pass as a function of the status, the time
// and what was shown before, on a socket pair in place of the display.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "param/qz_param.h"
#include "support/temp_root.h"
#include "sysmanager/gui/sysmng_gui.h"

namespace {

// Runs the reminder control's status pass by hand and checks the messages it writes, with one end
// of a socket pair standing in for the display. A test sets a status, calls pass() and gets back
// what that one pass sent, cut into messages and unpacked. Time is s_now in milliseconds, which
// stands still until a test adds to it, so limits are checked to the millisecond. What was already
// shown carries over from pass to pass; reconnect() clears it on the same socket, while
// connect_gui() makes a new pair and also reads the stored settings again.
QZ_U64 s_now = 0;
void (*s_onClock)(void) = nullptr;
QZ_U64 fake_now() {
    // A one-shot hook lets a test act in the middle of a pass, at the moment the control reads the
    // clock. It is cleared before it runs, so a clock reading made from inside the hook returns
    // s_now instead of calling it again.
    if (s_onClock != nullptr) {
        auto f = s_onClock;
        s_onClock = nullptr;
        f();
    }
    return s_now;
}

// One message as received. osd is filled for types 17 and 18 and dev for type 25; otherwise they
// stay zero. raw holds the 8 header bytes as well as the payload, while len counts the payload
// alone.
struct Msg {
    QZ_U32 type = 0;
    size_t len = 0;
    osd_Info_t osd{};
    device_info_t dev{};
    std::vector<QZ_U8> raw;
};

class Gui : public qz::test::RootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
        s_now = 1000000;
        qz_sysmnggui_set_clock(fake_now);
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_NONE);
        connect_gui();
    }
    void TearDown() override {
        qz_sysmnggui_disconnect();
        close(peer_);
        qz_sysmnggui_set_clock(nullptr);
    }
    // A fresh connection, with the stored settings and the logo read again.
    void connect_gui() {
        // -1 means no peer is open: on the first call from SetUp, or after a test has closed the
        // peer itself.
        if (peer_ >= 0) close(peer_);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        mine_ = fds[0];
        peer_ = fds[1];
        qz_sysmnggui_param_init();
        qz_sysmnggui_connected(mine_);
    }
    // What a new connection does: forget what was shown.
    void reconnect() { qz_sysmnggui_connected(mine_); }
    void logo(const char* value) {
        // A null value empties the file, so a logo written by an earlier call does not linger. The
        // new connection afterwards is what makes the control read the change.
        root.write("/var/fw_env", value ? std::string("logo=") + value + "\n" : "");
        connect_gui();
    }
    // The pass writes to the socket before it returns, so its messages can be read at once without
    // waiting. A pass that is meant to fail has to be called directly, since this one expects 0.
    std::vector<Msg> pass() {
        EXPECT_EQ(qz_sysmnggui_status_pass(), 0);
        return read_msgs();
    }
    std::string text_of_pass() {
        std::vector<Msg> m = pass();
        if (m.size() != 1 || m[0].type != 17) {
            ADD_FAILURE() << "expected one reminder, got " << m.size();
            return "<none>";
        }
        return m[0].osd.text;
    }
    std::vector<Msg> read_msgs() {
        std::vector<QZ_U8> bytes;
        QZ_U8 buf[2048];
        // MSG_DONTWAIT ends the loop when the socket is empty; a blocking read would hang in the
        // tests that expect silence.
        for (ssize_t n; (n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
        std::vector<Msg> out;
        size_t at = 0;
        // at moves on only past a complete message, so it never exceeds bytes.size() and the
        // unsigned subtraction cannot wrap. A reminder takes 8 + 136 = 144 bytes, so two in a row
        // start at 0 and 144.
        while (bytes.size() - at >= 8) {
            qtSocketHead_t h;
            qz_gui_head_unpack(bytes.data() + at, 8, &h);
            EXPECT_EQ(h.Magic, 0x24);
            // Leaves at on the header of the incomplete message, which makes the comparison after
            // the loop fail.
            if (bytes.size() - at - 8 < h.Length) break;
            Msg m;
            m.type = h.Type;
            m.len = h.Length;
            const QZ_U8* p = bytes.data() + at + 8;
            m.raw.assign(bytes.begin() + at, bytes.begin() + at + 8 + h.Length);
            if (m.type == 17 || m.type == 18) {
                EXPECT_EQ(qz_gui_osdinfo_unpack(p, m.len, &m.osd), 0);
            }
            if (m.type == 25) {
                EXPECT_EQ(qz_gui_devinfo_unpack(p, m.len, &m.dev), 0);
            }
            out.push_back(m);
            at += 8 + h.Length;
        }
        EXPECT_EQ(at, bytes.size()) << "a message came out cut";
        return out;
    }
    osd_reminder_status_em status() {
        osd_reminder_status_em st;
        qz_sysmnggui_get_status(&st);
        return st;
    }
    void hdmi(int v) { qz_sysmnggui_set_guiinfo(QZ_TX_HDMI_STATUS, &v); }
    int mine_ = -1;
    int peer_ = -1;
};

// Reconnecting for each row makes every pass a first one. Without it the previous row would show
// through: NONE, for example, sends a close when something is on display.
TEST_F(Gui, FirstPassOfEachStatus) {
    struct Row {
        osd_reminder_status_em st;
        int type;  // -1: nothing sent
        QZ_U32 cmd, logo;
        const char* text;
        size_t len;
    } rows[] = {
        {QZ_OSD_REMINDER_NONE, -1, 0, 0, "", 0},  // nothing shown, nothing to close
        {QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE, 17, 2, 1, "Please check video source ", 136},
        {QZ_OSD_REMINDER_SEARCH_TX, 17, 2, 1, "RUVO Linking ", 136},
        {QZ_OSD_REMINDER_CONNECTING_TX, -1, 0, 0, "", 0},
        {QZ_OSD_REMINDER_CONNECTED_SUCCESS, 17, 3, 0, "", 136},
        {QZ_OSD_REMINDER_PAIR, 17, 2, 1, "Pairing  ", 136},
        {QZ_OSD_REMINDER_PAIR_FAIL, 17, 2, 1, "Pairing Fail", 136},
        {QZ_OSD_REMINDER_PAIR_TIMEOUT, 17, 2, 1, "Pairing Timeout", 136},
        {QZ_OSD_REMINDER_UPGRADING, 17, 2, 1, "Upgrading ......", 136},
        {QZ_OSD_REMINDER_UPGRADING_LOGO, 17, 2, 1, "Upgrading Logo ......", 136},
        {QZ_OSD_REMINDER_WIFIINFO, 17, 0, 0, "ch:36  rssi:-100  dataRate:0  lostFrame:0", 136},
        {QZ_OSD_REMINDER_DEVICEINFO, 25, 0, 0, "", 88},
        {QZ_OSD_REMINDER_DEVICEINFO_HIDE, 26, 0, 0, "", 0},
        {QZ_OSD_REMINDER_PAIR_SUCCESS, 17, 2, 1, "Pairing Successed", 136},
        {QZ_OSD_REMINDER_BUTT, -1, 0, 0, "", 0},
        {static_cast<osd_reminder_status_em>(15), -1, 0, 0, "", 0},  // no such status (still within the type)
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "status " << static_cast<int>(r.st));
        qz_sysmnggui_set_status(r.st);
        reconnect();
        std::vector<Msg> m = pass();
        if (r.type < 0) {
            EXPECT_TRUE(m.empty());
            continue;
        }
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].type, static_cast<QZ_U32>(r.type));
        EXPECT_EQ(m[0].len, r.len);
        // Rows of type 25 and 26 carry no reminder, so their cmd, logo and text columns are
        // fillers and are not compared.
        if (r.type == 17) {
            EXPECT_EQ(m[0].osd.cmd, r.cmd);
            EXPECT_EQ(m[0].osd.logo_flag, r.logo);
            EXPECT_STREQ(m[0].osd.text, r.text);
        }
    }
}

TEST_F(Gui, GoldenReminderMessage) {
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE);
    std::vector<Msg> m = pass();
    ASSERT_EQ(m.size(), 1u);
    // Header first: 0x24, the length 136 and the type 17, low byte first. Then come cmd 2 and logo
    // flag 1 in four bytes each, which leaves 136 - 8 = 128 bytes for the text.
    std::vector<QZ_U8> want{0x24, 0, 136, 0, 17, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
    const char* text = "Please check video source ";
    want.insert(want.end(), text, text + strlen(text));
    // The rest of the text field must go out as zeros, not as leftover memory.
    want.resize(8 + 136, 0);
    EXPECT_EQ(m[0].raw, want);
}

TEST_F(Gui, LinkingTextByLogoAndItsDots) {
    struct Row {
        const char* env;
        const char* text;
    } rows[] = {{nullptr, "RUVO Linking"}, {"ruvo", "RUVO Linking"}, {"velmorand", "VELMORAND Linking "},
                {"black", "Linking"}, {"purple", "RUVO Linking"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.env ? r.env : "no logo");
        logo(r.env);
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_SEARCH_TX);
        // The dots advance by one per pass, not with the clock, which stands still here; the fifth
        // pass is back at none. A row whose text already ends in a space therefore expects two
        // before the dots.
        const std::string base = std::string(r.text) + " ";
        for (const char* d : {"", ".", ". .", ". . .", ""}) EXPECT_EQ(text_of_pass(), base + d);
    }
}

// The close is a type 18 message with cmd 3 and empty text. It is sent once: after it nothing
// counts as shown, so the next pass is silent.
TEST_F(Gui, ZeroClosesOnlyWhatIsShown) {
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_NONE);
    EXPECT_TRUE(pass().empty());
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_PAIR);
    EXPECT_EQ(pass().size(), 1u);
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_NONE);
    std::vector<Msg> m = pass();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, 18u);
    EXPECT_EQ(m[0].osd.cmd, 3u);
    EXPECT_EQ(m[0].osd.logo_flag, 0u);
    EXPECT_STREQ(m[0].osd.text, "");
    EXPECT_TRUE(pass().empty());
}

TEST_F(Gui, PairResultsFallBackToSearchingAfterTenSeconds) {
    for (auto st : {QZ_OSD_REMINDER_PAIR_FAIL, QZ_OSD_REMINDER_PAIR_TIMEOUT}) {
        SCOPED_TRACE(st);
        qz_sysmnggui_set_status(st);
        reconnect();
        EXPECT_EQ(pass().size(), 1u);
        // The ten seconds run from the pass that showed the result. At 9999 ms the status still
        // holds; at 10000 ms a single pass both changes it to searching and sends the new text.
        s_now += 9999;
        EXPECT_TRUE(pass().empty());
        EXPECT_EQ(status(), st);
        s_now += 1;
        EXPECT_EQ(text_of_pass(), "RUVO Linking ");
        EXPECT_EQ(status(), QZ_OSD_REMINDER_SEARCH_TX);
    }
}

// Shown at t, the success notice gives way to the connected status at t + 2000, and that one to
// the input check at t + 12000, each counted from when it was shown. Both rounds expect the same
// until the last step, where input 0 asks for a video source and input 1 closes the display.
TEST_F(Gui, PairSuccessThenConnectedThenInputCheck) {
    for (int input : {0, 1}) {
        SCOPED_TRACE(input);
        hdmi(input);
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_PAIR_SUCCESS);
        reconnect();
        EXPECT_EQ(text_of_pass(), "Pairing Successed");
        s_now += 1999;
        EXPECT_TRUE(pass().empty());
        s_now += 1;
        std::vector<Msg> m = pass();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].type, 17u);
        EXPECT_EQ(m[0].osd.cmd, 3u);
        EXPECT_EQ(status(), QZ_OSD_REMINDER_CONNECTED_SUCCESS);
        s_now += 9999;
        EXPECT_TRUE(pass().empty());
        s_now += 1;
        m = pass();
        ASSERT_EQ(m.size(), 1u);
        if (input == 0) {
            EXPECT_STREQ(m[0].osd.text, "Please check video source ");
            EXPECT_EQ(status(), QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE);
        } else {
            EXPECT_EQ(m[0].type, 18u);  // the close follows the connected notice
            EXPECT_EQ(status(), QZ_OSD_REMINDER_NONE);
        }
    }
}

TEST_F(Gui, StatusSetWhileATimedOneRunsOutIsKept) {
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_PAIR_FAIL);
    EXPECT_EQ(pass().size(), 1u);
    // Makes the failure notice due, so that this pass would move on to searching. The status set
    // by the hook must win over that move and be shown in the same pass.
    s_now += 10000;
    // Set between the pass's read of the status and its move to searching.
    s_onClock = [] { qz_sysmnggui_set_status(QZ_OSD_REMINDER_PAIR); };
    EXPECT_EQ(text_of_pass(), "Pairing  ");
    EXPECT_EQ(status(), QZ_OSD_REMINDER_PAIR);
}

TEST_F(Gui, NewConnectionShowsATimedStatusAgain) {
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_PAIR_TIMEOUT);
    EXPECT_EQ(pass().size(), 1u);
    // First shown at t and again at t + 5000, the notice is still quiet at t + 14999, although ten
    // seconds from the first showing have long passed.
    s_now += 5000;
    EXPECT_TRUE(pass().empty());
    reconnect();
    EXPECT_EQ(text_of_pass(), "Pairing Timeout");
    s_now += 9999;  // its time starts over
    EXPECT_TRUE(pass().empty());
}

TEST_F(Gui, DeviceInformationPageAndStatusLine) {
    qz_param_ssidinfo_t ssid{};
    int len = 0;
    // Reads the whole record first, so that storing it back changes nothing but the one string.
    qz_param_get(EM_SSID_PARAM_INFO, &ssid, &len);
    strcpy(ssid.szSSID, "ZEZ_7654321");
    qz_param_set(EM_SSID_PARAM_INFO, &ssid, sizeof(ssid));
    qz_param_versioninfo_t ver{};
    qz_param_get(EM_VERSION_PARAM_INFO, &ver, &len);
    strcpy(ver.szDevVersion, "V2.0.1");
    qz_param_set(EM_VERSION_PARAM_INFO, &ver, sizeof(ver));
    // The control took its settings in SetUp, before these values were stored, so they must be
    // read again. With no transmitter version reported yet, both halves of the version text show
    // our own.
    connect_gui();

    gui_device_info_t info;
    ASSERT_EQ(qz_sysmnggui_get_guiinfo(&info), 0);
    EXPECT_STREQ(info.dev_info.version, "RX:V2.0.1 TX:V2.0.1");
    EXPECT_STREQ(info.dev_info.ssid, "ZEZ_7654321");
    EXPECT_EQ(info.dev_info.wifiSignal, -100);

    // Values are handed over by address, so each variable must have the type its item expects: a
    // float for the rate, integers for the others.
    QZ_FLOAT rate = 2.5f;
    QZ_U32 pkg = 11, frame = 12, ch = 149;
    QZ_S32 signal = -55, mcs = 7, mode = 3;
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_RX_LOSS_RATE, &rate), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_RX_LOSS_PKG, &pkg), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_RX_LOSS_FRAME, &frame), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_RX_LOSS_FRAME_MODE, &mode), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_WIFI_CHANNEL, &ch), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_WIFI_SIGNAL, &signal), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_WIFI_MCS, &mcs), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_WIFI_SSID, "ZEZ_1111111"), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_TX_VERSION, "V2.0.1"), 0);  // same as ours: kept
    // An item number outside the known ones is accepted and ignored, whereas a null value is an
    // error.
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(static_cast<osd_info_type_em>(10), &ch), 0);
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_WIFI_MCS, nullptr), -1);

    qz_sysmnggui_set_status(QZ_OSD_REMINDER_DEVICEINFO);
    std::vector<Msg> m = pass();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, 25u);
    EXPECT_EQ(m[0].dev.wifiChannel, 149u);
    EXPECT_EQ(m[0].dev.wifiSignal, -55);
    EXPECT_EQ(m[0].dev.wifiMcs, 7);
    EXPECT_EQ(m[0].dev.lostRate, 2.5f);
    EXPECT_EQ(m[0].dev.lostPkg, 11u);
    EXPECT_EQ(m[0].dev.lostFrame, 12u);
    EXPECT_STREQ(m[0].dev.ssid, "ZEZ_1111111");
    EXPECT_STREQ(m[0].dev.version, "RX:V2.0.1 TX:V2.0.1");

    // A long transmitter version is cut to the field, never run over it.
    EXPECT_EQ(qz_sysmnggui_set_guiinfo(QZ_TX_VERSION, "V9.9.9-with-a-very-long-build-tag"), 0);
    qz_sysmnggui_get_guiinfo(&info);
    // "RX:V2.0.1 TX:" takes 13 characters and 18 of the transmitter's version follow, which with
    // the closing zero makes 32 bytes.
    EXPECT_STREQ(info.dev_info.version, "RX:V2.0.1 TX:V9.9.9-with-a-very");
    EXPECT_EQ(info.lostFramemode, 3);

    qz_sysmnggui_set_status(QZ_OSD_REMINDER_WIFIINFO);
    // dataRate shows the MCS value 7, and lostFrame the frame count 12, not the loss rate 2.5.
    EXPECT_EQ(text_of_pass(), "ch:149  rssi:-55  dataRate:7  lostFrame:12");
}

TEST_F(Gui, FailedSendClosesTheConnection) {
    // Searching sends its next dots on the second pass, so there is a send to fail. A status such
    // as PAIR_FAIL stays silent once shown and would not notice the closed peer.
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_SEARCH_TX);
    EXPECT_EQ(pass().size(), 1u);
    close(peer_);
    // Keeps connect_gui() from closing the same descriptor number a second time.
    peer_ = -1;
    EXPECT_EQ(qz_sysmnggui_status_pass(), -1);
    // The status survives the connection.
    EXPECT_EQ(status(), QZ_OSD_REMINDER_SEARCH_TX);
    connect_gui();
    // No dots: the new connection starts the sequence over instead of going on with the second
    // text.
    EXPECT_EQ(text_of_pass(), "RUVO Linking ");
}

}  // namespace
