// The reminder thread and the GUI socket against the display stand-in at
// its fixed address, in a private network namespace: a display that stops
// reading or never accepts must not hang the thread or its shutdown, and a
// restarted display gets the current status again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "param/qz_param.h"
#include "support/emulation.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "sysmanager/gui/sysmng_gui.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_time.h"

namespace {

using qz::test::time_scale;

bool s_netns = false;

class GuiNetns : public qz::test::RootTest {
protected:
    static void SetUpTestSuite() { s_netns = qz::test::enter_private_netns(); }
    void SetUp() override {
        if (!s_netns) GTEST_SKIP() << "needs root: the display's fixed port is bound in a private network namespace";
        std::filesystem::create_directories(root.at("/opt/zuda/qzapp"));
        std::filesystem::copy_file(QZ_GUI_STANDIN, root.at("/opt/zuda/qzapp/qt"));
        ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
        qz_sysmnggui_set_status(QZ_OSD_REMINDER_NONE);
    }
    void TearDown() override {
        qz_sysmnggui_uninit();
        stop_gui();
    }
    // Starts the stand-in and waits until it listens; the log offset from
    // which its messages count.
    size_t start_gui(const char* knob = nullptr) {
        size_t from = root.read("/var/gui.log").size();
        const char* argv[] = {"/opt/zuda/qzapp/qt", "-qws", knob, nullptr};
        pid_ = qz_spawn_argv(argv);
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(wait_log(knob != nullptr && std::string(knob) == "--no-accept" ? "not accepting" : "listening",
                             from, 5000));
        return from;
    }
    void stop_gui() {
        if (pid_ > 0) qz_stop_pid(pid_, 2000);
        pid_ = -1;
    }
    bool wait_log(const std::string& text, size_t from, int ms) {
        QZ_U64 end = qz_gettimeofsystem() + static_cast<QZ_U64>(ms * time_scale());
        do {
            std::string s = root.read("/var/gui.log");
            if (s.size() > from && s.find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (qz_gettimeofsystem() < end);
        return false;
    }
    int pid_ = -1;
};

TEST_F(GuiNetns, DisplayThatStopsReadingFailsTheSendWithinASecond) {
    start_gui("--no-read");
    int fd = qz_socket_open(nullptr);
    ASSERT_GT(fd, 0);
    QZ_U8 payload[QZ_GUI_PAYLOAD_MAX] = {0};
    int rc = 0;
    QZ_U64 last = 0;
    for (int i = 0; i < 200000 && rc >= 0; i++) {
        QZ_U64 t0 = qz_gettimeofsystem();
        rc = qz_send_to_qt(fd, QT_EVEN_OPEN_SEARCH_PAGE, payload, sizeof(payload));
        last = qz_gettimeofsystem() - t0;
    }
    EXPECT_EQ(rc, -1) << "the buffers never filled";
    // The 1 s send time-out, later on a loaded machine; without it the send
    // waits for the display for ever.
    EXPECT_LT(last, 10000u) << "a send to a stuck display hung";
    close(fd);
}

TEST_F(GuiNetns, DisplayThatNeverAcceptsIsGivenUpAndShutdownStaysPrompt) {
    start_gui("--no-accept");
    // The 1 s connect time-out; left to the system, the connect waits a
    // minute or more.
    QZ_U64 t0 = qz_gettimeofsystem();
    EXPECT_EQ(qz_socket_open(nullptr), -1);
    EXPECT_LT(qz_gettimeofsystem() - t0, 10000u);

    qz_sysmnggui_set_status(QZ_OSD_REMINDER_SEARCH_TX);
    ASSERT_EQ(qz_sysmnggui_init(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // the thread is inside a connect
    t0 = qz_gettimeofsystem();
    EXPECT_EQ(qz_sysmnggui_uninit(), 0);
    EXPECT_LT(qz_gettimeofsystem() - t0, 10000u);
}

TEST_F(GuiNetns, RestartedDisplayGetsTheCurrentStatusBack) {
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_SEARCH_TX);
    size_t from = start_gui();
    ASSERT_EQ(qz_sysmnggui_init(), 0);
    EXPECT_TRUE(wait_log("osd cmd=2 logo=1 text=\"RUVO Linking ", from, 4000));
    EXPECT_EQ(qz_sysmnggui_init(), 0);  // already running

    stop_gui();
    qz_sysmnggui_set_status(QZ_OSD_REMINDER_PAIR);  // while the display is away
    from = start_gui();
    EXPECT_TRUE(wait_log("text=\"Pairing  \"", from, 2000)) << root.read("/var/gui.log");
    EXPECT_EQ(qz_sysmnggui_uninit(), 0);
    EXPECT_EQ(qz_sysmnggui_uninit(), 0);
}

}  // namespace
