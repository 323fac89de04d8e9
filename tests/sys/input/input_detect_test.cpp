// HDMI input detection over the host driver: a table of HDMI input states
// and what the monitor reports, the FPGA's precedence, the missing device,
// and the FPGA reader's thread writing while the monitor reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hdmi_input/hdmi_input.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "sys/input/qz_input_detect.h"

namespace {

// One call of the callback, with the record copied out of the pointer it was given.
struct Report {
    int state;
    qz_inputinfo_t info;
};

bool same(const qz_inputinfo_t& a, const qz_inputinfo_t& b) {
    return a.s32Width == b.s32Width && a.s32Height == b.s32Height && a.s32Framerate == b.s32Framerate &&
           a.s32Interlaced == b.s32Interlaced && a.s32Status == b.s32Status;
}

// Collects what the monitor reports. The callback adds to the list while the test's thread clears
// or reads it, so each access takes the lock.
class Reports {
public:
    // Static, to fit a plain function pointer; `user` carries the object whose list it fills.
    static int callback(int state, qz_inputinfo_t* info, void* user) {
        auto* self = static_cast<Reports*>(user);
        std::lock_guard<std::mutex> lk(self->m_);
        self->got_.push_back({state, *info});
        return 0;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        got_.clear();
    }
    // Returns a copy, so that the test can walk it without the lock while the monitor goes on
    // adding.
    std::vector<Report> got() {
        std::lock_guard<std::mutex> lk(m_);
        return got_;
    }

private:
    std::mutex m_;
    std::vector<Report> got_;
};

// Waits for n more monitor rounds.
bool rounds(int n) {
    // Counted from the rounds done at the call: at 40 with n = 2 it waits for 42.
    const QZ_U64 until = qz_input_detect_rounds() + n;
    // A monitor that has stopped makes the wait return false instead of hanging the test; the
    // limit stretches with the time scale.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10 * qz::test::time_scale());
    while (qz_input_detect_rounds() < until) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class InputDetect : public qz::test::RootTest {
protected:
    void SetUp() override {
        // A short period, so that the waits for several rounds stay brief.
        qz_input_detect_set_period(10);
        const qz_inputinfo_t none{};
        // The FPGA's record outlasts a test, so it is zeroed here; a signal left in it would take
        // precedence over the driver's state in the next test.
        qz_input_set_inputinfo(&none);
    }
    void TearDown() override {
        // Stops the monitor while `reports` still exists, since the callback writes into it. Tests
        // that have already stopped it, or never started it, may still come through here.
        qz_input_detect_deinit();
        qz_input_detect_set_period(0);
    }
    // Reports of rounds that surely read `in`.
    std::vector<Report> reports_for(const qz_hdmi_input_t& in) {
        EXPECT_EQ(qz_hdmi_input_write(&in), 0);
        // A round under way may still have read the old state.
        EXPECT_TRUE(rounds(2));
        // Cleared only after the two rounds, so that nothing read from the state before the write
        // is left in the list.
        reports.clear();
        // Several rounds, so that a state that must give no report has had more than one chance to
        // give one.
        EXPECT_TRUE(rounds(3));
        return reports.got();
    }
    Reports reports;
};

}  // namespace

TEST_F(InputDetect, StateFileToReports) {
    ASSERT_EQ(qz_input_detect_init(Reports::callback, &reports), 0);
    // A second start while the monitor runs is accepted as well.
    EXPECT_EQ(qz_input_detect_init(Reports::callback, &reports), 0);
    // `in` holds width, height, rate, interlaced, signal and the request that fails; `info` holds
    // width, height, rate, interlaced and status. Where the interlace request fails, the height is
    // still 540 although the flag reads 0, so the halving does not depend on that flag.
    struct Row {
        const char* what;
        qz_hdmi_input_t in;
        bool reported;
        int state;
        qz_inputinfo_t info;
    } rows[] = {
        {"1080i60: field height", {1920, 1080, 60, 1, 1, 0}, true, 1, {1920, 540, 60, 1, 1}},
        {"720p50", {1280, 720, 50, 0, 1, 0}, true, 1, {1280, 720, 50, 0, 1}},
        {"no signal: format still read", {1280, 720, 50, 0, 0, 0}, true, 0, {1280, 720, 50, 0, 0}},
        {"width 1 with a signal: no report", {1, 720, 50, 0, 1, 0}, false, 0, {}},
        {"frame rate request fails: 60", {1920, 1080, 30, 0, 1, QZ_HDMI_FAIL_FRAMERATE}, true, 1, {1920, 1080, 60, 0, 1}},
        {"width fails, nothing else read", {1920, 1080, 30, 0, 0, QZ_HDMI_FAIL_WIDTH}, true, 0, {0, 0, 0, 0, 0}},
        {"width fails with a signal: no report", {1920, 1080, 30, 0, 1, QZ_HDMI_FAIL_WIDTH}, false, 0, {}},
        {"interlace fails: no rate", {1920, 1080, 30, 1, 0, QZ_HDMI_FAIL_INTERLACE}, true, 0, {1920, 540, 0, 0, 0}},
        {"signal back", {800, 600, 75, 0, 1, 0}, true, 1, {800, 600, 75, 0, 1}},
        {"state request fails: last state kept", {640, 480, 60, 0, 0, QZ_HDMI_FAIL_PRESENT}, true, 1,
         {640, 480, 60, 0, 1}},
    };
    // The order of the rows matters, as one monitor runs through them all: the last row expects
    // state 1 only because "signal back" before it left that state.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto got = reports_for(r.in);
        if (!r.reported) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_FALSE(got.empty());
        // Every report must match, not just the latest, because reports_for has dropped those of
        // the row before.
        for (const auto& g : got) {
            EXPECT_EQ(g.state, r.state);
            EXPECT_TRUE(same(g.info, r.info)) << g.info.s32Width << "x" << g.info.s32Height << " i" << g.info.s32Interlaced
                                              << " @" << g.info.s32Framerate << " s" << g.info.s32Status;
        }
    }
}

TEST_F(InputDetect, FpgaFormatTakesPrecedenceWhileItHasASignal) {
    ASSERT_EQ(qz_input_detect_init(Reports::callback, &reports), 0);
    // The FPGA sees 1080i (full frame height) while the receiver has nothing.
    const qz_inputinfo_t fpga{1920, 1080, 60, 1, 1};
    ASSERT_EQ(qz_input_set_inputinfo(&fpga), 0);
    // Sevens show whether the call has written the record: they must be gone here, and must remain
    // further down once the signal is lost.
    qz_inputinfo_t out{7, 7, 7, 7, 7};
    ASSERT_EQ(qz_input_get_inputinfo(&out), 0);
    // The FPGA's frame height comes back as the field height, 1080 / 2 = 540, which is the form
    // the driver's formats have too.
    EXPECT_TRUE(same(out, {1920, 540, 60, 1, 1}));
    // The driver says 720p without a signal, so a report of state 1 can only come from the FPGA's
    // record.
    auto got = reports_for({1280, 720, 50, 0, 0, 0});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().state, 1);
    EXPECT_TRUE(same(got.back().info, {1920, 540, 60, 1, 1}));

    // Its signal gone, the driver's view is back; get leaves the record.
    const qz_inputinfo_t lost{1920, 1080, 60, 1, 0};
    // The same format with status 0: the status alone decides whether the FPGA's record counts.
    ASSERT_EQ(qz_input_set_inputinfo(&lost), 0);
    out = {7, 7, 7, 7, 7};
    // Having no FPGA signal is not an error: the call returns 0 and leaves the caller's record as
    // it was.
    ASSERT_EQ(qz_input_get_inputinfo(&out), 0);
    EXPECT_EQ(out.s32Width, 7);
    got = reports_for({1280, 720, 50, 0, 0, 0});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().state, 0);
    EXPECT_TRUE(same(got.back().info, {1280, 720, 50, 0, 0}));
    EXPECT_EQ(qz_input_set_inputinfo(nullptr), -1);
    EXPECT_EQ(qz_input_get_inputinfo(nullptr), -1);
}

TEST_F(InputDetect, NoDeviceNoDetection) {
    qz::test::LogCapture log("sys.input");
    // Removed before the start, since it is the start that must fail on the missing device.
    ASSERT_EQ(unlink(root.at("/dev/hdmi_it6801fn").c_str()), 0);
    EXPECT_EQ(qz_input_detect_init(Reports::callback, &reports), -1);
    EXPECT_EQ(log.count("hdmi  --- open HDMI_CTL_DEV error"), 1);
    // Stopping after a failed start succeeds, which TearDown relies on too.
    EXPECT_EQ(qz_input_detect_deinit(), 0);
}

TEST_F(InputDetect, DeinitWakesTheMonitor) {
    // Replaces the short period of SetUp before the monitor starts, so that it is asleep for far
    // longer than the limit checked below.
    qz_input_detect_set_period(600000);
    ASSERT_EQ(qz_input_detect_init(Reports::callback, &reports), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qz_input_detect_deinit(), 0);
    // A stop that waited for the period to run out would miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(qz_input_detect_deinit(), 0);
}

TEST_F(InputDetect, FpgaWriterAndMonitorTogether) {
    const qz_hdmi_input_t noSignal{640, 480, 60, 0, 0, 0};
    // With no signal from the driver, each report of state 1 must stem from the FPGA's record.
    ASSERT_EQ(qz_hdmi_input_write(&noSignal), 0);
    const qz_inputinfo_t a{1920, 1080, 60, 1, 1};
    const qz_inputinfo_t b{1280, 720, 50, 0, 1};
    // Set before the monitor starts: the zeroed record of SetUp would let the first round report
    // the driver's 640x480 with state 0.
    qz_input_set_inputinfo(&b);
    ASSERT_EQ(qz_input_detect_init(Reports::callback, &reports), 0);
    std::atomic<bool> stop{false};
    std::thread fpga([&] {
        for (int i = 0; !stop; ++i) qz_input_set_inputinfo(i % 2 ? &a : &b);
    });
    // Not an ASSERT: leaving the test here would destroy a thread that is still joinable, which
    // ends the whole program.
    EXPECT_TRUE(rounds(20));
    stop = true;
    fpga.join();
    // Every report is one of the two formats whole, never a mix.
    for (const auto& g : reports.got()) {
        EXPECT_EQ(g.state, 1);
        // `a` is reported with its field height 540 and `b` unchanged. A torn read such as
        // 1920x720 would match neither.
        EXPECT_TRUE(same(g.info, {1920, 540, 60, 1, 1}) || same(g.info, b));
    }
}
