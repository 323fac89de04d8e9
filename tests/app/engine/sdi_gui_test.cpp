// SDI video-mode map, serializer requests and rate pins, and the display
// process started from the logo table and stopped by its pid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/engine/avcode_trans_sdi.h"
#include "core/platform/common/qz_reg.h"
#include "support/emulation.h"
#include "support/temp_root.h"

namespace {

using qz::test::RootTest;

// One expected result of the mode map. A mode of 0 stands for a combination the map has no mode
// for, such as interlaced 720p or a size outside the range.
struct ModeRow {
    QZ_U32 size, interlaced, fps, mode;
};

TEST(SdiModeMap, Table) {
    // Besides the plain matches, the rows pin the fallbacks: 720p at 0 fps gives 14 and 1080p at
    // 23 fps gives 15, the same as at 60, while interlaced 1080 gives 50 for both 25 and 50 fps.
    const ModeRow rows[] = {
        {QZ_PIC_VGA, 0, 60, 57},     {QZ_PIC_XGA, 1, 30, 37},     {QZ_PIC_UXGA, 0, 60, 44},
        {QZ_PIC_WSXGA, 0, 60, 45},   {QZ_PIC_720P, 0, 60, 14},    {QZ_PIC_720P, 0, 50, 51},
        {QZ_PIC_720P, 0, 30, 52},    {QZ_PIC_720P, 0, 25, 53},    {QZ_PIC_720P, 0, 24, 54},
        {QZ_PIC_720P, 0, 0, 14},     {QZ_PIC_720P, 1, 60, 0},     {QZ_PIC_1080P, 0, 60, 15},
        {QZ_PIC_1080P, 0, 50, 46},   {QZ_PIC_1080P, 0, 30, 47},   {QZ_PIC_1080P, 0, 25, 48},
        {QZ_PIC_1080P, 0, 24, 49},   {QZ_PIC_1080P, 0, 23, 15},   {QZ_PIC_1080P, 1, 60, 13},
        {QZ_PIC_1080P, 1, 25, 50},   {QZ_PIC_1080P, 1, 50, 50},   {QZ_PIC_800x600, 0, 60, 34},
        {QZ_PIC_720x576, 0, 50, 35}, {QZ_PIC_720x576, 1, 50, 55}, {QZ_PIC_720x480, 0, 60, 36},
        {QZ_PIC_720x480, 1, 60, 56}, {QZ_PIC_1280x800, 0, 60, 38}, {QZ_PIC_1280x1024, 0, 60, 39},
        {QZ_PIC_1360x768, 0, 60, 40}, {QZ_PIC_1366x768, 0, 60, 41}, {QZ_PIC_1440x900, 0, 60, 42},
        {QZ_PIC_1600x900, 0, 60, 43}, {QZ_PIC_SXGA, 0, 60, 0},    {QZ_PIC_BUTT, 0, 60, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(qz_prism3350_vimode(r.size, r.interlaced, r.fps), r.mode)
            << "size " << r.size << " interlaced " << r.interlaced << " fps " << r.fps;
    }
}

class SdiTest : public RootTest {
protected:
    // The pin mask is part of the register address (base + mask * 4), so the read returns the
    // masked line in its own bit position: 0x20 for a raised RATE1, not 1.
    QZ_U32 line(QZ_U32 mask) { return qz_get_reg(QZ_GPIO_BASE + mask * 4); }
    // Puts the lines in a state that no driven row below ends in. RATE0 high is what tells
    // untouched lines from driven ones, since every driven row expects it low.
    void preset_lines() {
        qz_gpio_set(0, QZ_GS2972_RATE0_MASK, 0x10);
        qz_gpio_set(0, QZ_GS2972_RATE1_MASK, 0);
    }
    // Fills in only the first video stream of the decoder; everything else stays zero.
    static qz_codec_info_t decoder(QZ_U32 size, QZ_U32 il, QZ_U32 fps) {
        qz_codec_info_t ci;
        memset(&ci, 0, sizeof(ci));
        ci.stDecInfo.stVDecInfo.stVideoInfo[0].enSize = static_cast<QZ_PIC_SIZE_E>(size);
        ci.stDecInfo.stVDecInfo.stVideoInfo[0].u32VideoInterlaced = il;
        ci.stDecInfo.stVDecInfo.stVideoInfo[0].u32SrcFps = fps;
        return ci;
    }
};

// Flag, decoder setting -> payload in the device and the two rate lines
// (-1: left as preset).
TEST_F(SdiTest, RequestsAndRateLines) {
    struct Row {
        int flag;
        QZ_U32 size, il, fps;
        int payload;
        long rate0, rate1;
    };
    // The 1080p results raise RATE1 with RATE0 low; the interlaced and UXGA ones pull both low.
    const Row rows[] = {
        {2, QZ_PIC_1080P, 0, 50, 46, 0, 0x20},  // 1080p50: 3G rate
        {0, QZ_PIC_720P, 0, 30, 15, 0, 0x20},   // flag 0 is always 1080p60
        {2, QZ_PIC_1080P, 1, 60, 13, 0, 0},     // 1080i60
        {2, QZ_PIC_1080P, 1, 25, 50, 0, 0},
        {2, QZ_PIC_720P, 1, 60, 0, -1, -1},     // no mode: lines untouched, payload 0
        {2, QZ_PIC_UXGA, 0, 60, 44, 0, 0},
    };
    for (const Row& r : rows) {
        // Emptied for each row, so the content read back below comes from this row's request
        // alone. The log file is not cleared and collects all rows.
        root.write("/dev/gs2972", "");
        preset_lines();
        // A negative descriptor makes the call open the device and store the new descriptor here.
        int fd = -1;
        qz_codec_info_t ci = decoder(r.size, r.il, r.fps);
        ASSERT_EQ(qz_gs2972_handle(&fd, &ci, r.flag), 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(root.read("/dev/gs2972"), "enable=1\npayload=" + std::to_string(r.payload) + "\n");
        EXPECT_EQ(line(QZ_GS2972_RATE0_MASK), r.rate0 < 0 ? 0x10u : static_cast<QZ_U32>(r.rate0)) << r.payload;
        EXPECT_EQ(line(QZ_GS2972_RATE1_MASK), r.rate1 < 0 ? 0u : static_cast<QZ_U32>(r.rate1)) << r.payload;
        qz_hi3521d_gs2972_close(fd);
    }
    // Every open enables with 0, the control then with 1; set, then read back.
    std::string log = root.read("/var/gs2972.log");
    // The first row's requests, with payload 46: four whole lines take 9 + 9 + 10 + 10 = 38
    // characters, and the last 4 are the start of the fifth line.
    EXPECT_EQ(log.substr(0, 42), "0x1003 0\n0x1003 1\n0x1001 46\n0x1002 46\n0x10");
}

TEST_F(SdiTest, MissingDeviceStillDrivesLines) {
    std::filesystem::remove(root.at("/dev/gs2972"));
    preset_lines();
    int fd = -1;
    qz_codec_info_t ci = decoder(QZ_PIC_1080P, 0, 60);
    // A failed open is not reported as an error: the call returns 0, leaves the descriptor at -1
    // and still sets the lines for 1080p60.
    EXPECT_EQ(qz_gs2972_handle(&fd, &ci, 2), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(line(QZ_GS2972_RATE0_MASK), 0u);
    EXPECT_EQ(line(QZ_GS2972_RATE1_MASK), 0x20u);
    // The next call tries the open again.
    root.write("/dev/gs2972", "");
    EXPECT_EQ(qz_gs2972_handle(&fd, &ci, 1), 0);
    EXPECT_GE(fd, 0);
    qz_hi3521d_gs2972_close(fd);
}

// An engine started with standard input closed opens the device as
// descriptor 0 and must keep using it.
TEST_F(SdiTest, DeviceOnDescriptorZero) {
    root.write("/dev/gs2972", "");
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // An open takes the lowest free descriptor, so the device now gets 0. From here to the restore
    // the checks are EXPECT, because an ASSERT would return with standard input still replaced.
    close(0);
    int fd = -1;
    qz_codec_info_t ci = decoder(QZ_PIC_1080P, 0, 50);
    EXPECT_EQ(qz_gs2972_handle(&fd, &ci, 2), 0);
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(root.read("/dev/gs2972"), "enable=1\npayload=46\n");
    // Flag 0 overrides the 1080p50 setting, so the payload going from 46 to 15 shows that this
    // request really went through descriptor 0.
    EXPECT_EQ(qz_gs2972_handle(&fd, &ci, 0), 0);
    EXPECT_EQ(fd, 0);  // kept, not opened again
    EXPECT_EQ(root.read("/dev/gs2972"), "enable=1\npayload=15\n");
    EXPECT_EQ(qz_hi3521d_gs2972_close(fd), 0);
    dup2(saved, 0);
    close(saved);
}

class GuiTest : public RootTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.at("/opt/zuda/qzapp"));
        // The directories must exist first, as copy_file creates no parents.
        std::filesystem::copy_file(QZ_GUI_STANDIN, root.at("/opt/zuda/qzapp/qt"));
    }
    // A failed ASSERT leaves the test with the display process running; this ends it. After a
    // normal run it is a harmless second stop.
    void TearDown() override { qz_avcode_trans_qt_stop(); }
    // Waits for the stand-in to write its log.
    std::string gui_log(const char* until) {
        // Polls every 10 ms for about 2 s, stretched by the time scale.
        for (int i = 0; i < 200 * qz::test::time_scale(); ++i) {
            std::string s = root.read("/var/gui.log");
            if (s.find(until) != std::string::npos) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On a timeout the log is returned as it stands, so the caller's check fails with its
        // text.
        return root.read("/var/gui.log");
    }
};

TEST_F(GuiTest, LogoTableStartOnceStopByPid) {
    struct Row {
        const char* value;
        int kind;
        std::string arg;
    };
    // Each arg must follow the pid directly in the log. In the last row the newline right after
    // -qws proves that no further argument was passed.
    const Row rows[] = {
        {"black", 2, " -qws " + root.at("/opt/zuda/qzapp/logo/logo_black.rcc")},
        {"ruvo", 0, " -qws " + root.at("/opt/zuda/qzapp/logo/logo_ruvo.rcc")},
        {"velmorand", 1, " -qws " + root.at("/opt/zuda/qzapp/logo/logo_velmorand.rcc")},
        // A boot value never reaches the command line.
        {"x; touch /tmp/owned", -1, " -qws\n"},
    };
    for (const Row& r : rows) {
        // Without this, the wait for "listening" could be met by the previous row's log.
        std::filesystem::remove(root.at("/var/gui.log"));
        root.write("/var/fw_env", std::string("logo=") + r.value + "\n");
        EXPECT_EQ(qz_avcode_trans_check_logo(), r.kind) << r.value;
        ASSERT_EQ(qz_avcode_trans_qt_start(), 0);
        int pid = qz_avcode_trans_qt_pid();
        ASSERT_GT(pid, 0);
        // A second start runs nothing.
        ASSERT_EQ(qz_avcode_trans_qt_start(), 0);
        EXPECT_EQ(qz_avcode_trans_qt_pid(), pid);
        std::string log = gui_log("listening");
        // The process logs its own pid, which must be the one the engine holds, since stopping
        // relies on it.
        EXPECT_NE(log.find("start pid=" + std::to_string(pid) + r.arg), std::string::npos) << log;
        ASSERT_EQ(qz_avcode_trans_qt_stop(), 0);
        EXPECT_EQ(qz_avcode_trans_qt_pid(), 0);
        // Signal 0 only tests for existence. An exited child that nobody waited for still counts
        // as existing, so this also requires the stop to have reaped it.
        EXPECT_NE(kill(pid, 0), 0) << "display process still there";
        EXPECT_NE(gui_log("stop").find("stop"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(root.at("/tmp/owned")));
    }
    // Stop when stopped only notes it.
    EXPECT_EQ(qz_avcode_trans_qt_stop(), 0);
}

}  // namespace
