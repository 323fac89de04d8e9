// A media engine with a readout of its stand-in hardware, for the demo, the
// lab and the whole-program tests: the same engine (qz_app_main), and a
// thread that every 500 ms (QZ_VO_REPORT_MS) writes to files under the unit
// root. The receiver's (qz_app_RX_report) writes what its display showed:
//   var/vo_stat    shown=, frame=, latency_us=, max_latency_us=, width=,
//                  height=, decoded=, decode_errors=, rate_mhz= (display pace,
//                  pictures per 1000 s), decode_rate_mhz= (the decoder's
//                  pace when one is set, else 0), shown_per_s= (frames shown
//                  a second over the last 2 s)
//   var/vo_frames  frame numbers read back from the pictures, in display
//                  order (the most recent 4096), one a line
//   var/vo.png     the current picture, every 2 s
// The transmitter's (qz_app_TX_report) writes its encoders' figures:
//   var/venc_stat  per channel N (0 main, 1 sub): chN_encoded= (since the
//                  engine started: a channel made again, as at start-up
//                  when the input is known, counts on from where it was),
//                  chN_bitrate= (kbit/s the rate control aims at),
//                  chN_measured= (kbit/s of the stream over the last 2 s),
//                  chN_idr_requests=, chN_per_s= (pictures encoded a second
//                  over the last 2 s); a channel that does not exist is left out
//   var/venc_frames capture numbers of the pictures the main channel encoded,
//                  in order (the most recent 4096), one a line
#include <atomic>
#include <chrono>
#include <deque>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/app_main.h"
#include "mpp/mpp_ctl.h"
#include "util/misc/qz_path.h"

namespace {

void write_atomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    if (FILE* f = fopen(tmp.c_str(), "w")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        rename(tmp.c_str(), path.c_str());
    }
}

// Frame numbers, one a line.
void write_frames(const std::string& path, const std::vector<QZ_U32>& frames) {
    std::string text;
    for (QZ_U32 n : frames) text += std::to_string(n) + "\n";
    write_atomically(path, text);
}

// A counter's growth a second over the last 2 s, from its values at the
// reports in that window (-1 before two reports).
class Rate {
public:
    double per_second(QZ_U64 value) {
        const auto now = std::chrono::steady_clock::now();
        // A restarted channel counts from 0 again.
        if (!window_.empty() && window_.back().second > value) window_.clear();
        window_.emplace_back(now, value);
        while (window_.size() > 2 && now - window_[1].first >= std::chrono::seconds(2)) window_.pop_front();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - window_.front().first).count();
        if (us <= 0) return -1;
        return static_cast<double>(value - window_.front().second) * 1e6 / static_cast<double>(us);
    }
    void clear() { window_.clear(); }

private:
    std::deque<std::pair<std::chrono::steady_clock::time_point, QZ_U64>> window_;
};

long rounded(double v) { return v < 0 ? -1 : static_cast<long>(v + 0.5); }

#if QZ_BUILD_TX
void report_once(bool bFrames, bool) {
    static Rate bytes[2], pictures[2];
    // The count of the channels made before, and the current one's last.
    static QZ_U64 before[2], last[2];
    std::string text;
    for (QZ_S32 ch = 0; ch < 2; ch++) {
        qz_mpp_venc_stat_t st{};
        if (qz_mpp_venc_stat(ch, &st) != 0) {
            bytes[ch].clear();
            continue;
        }
        if (st.u32Encoded < last[ch]) before[ch] += last[ch];
        last[ch] = st.u32Encoded;
        const QZ_U64 encoded = before[ch] + st.u32Encoded;
        const double bps = bytes[ch].per_second(st.u64Bytes);
        char buf[240];
        snprintf(buf, sizeof(buf),
                 "ch%d_encoded=%llu\nch%d_bitrate=%u\nch%d_measured=%ld\nch%d_idr_requests=%u\nch%d_per_s=%ld\n", ch,
                 static_cast<unsigned long long>(encoded), ch, st.u32BitRate, ch,
                 bps < 0 ? -1 : static_cast<long>(bps * 8 / 1000), ch, st.u32IdrRequests, ch,
                 rounded(pictures[ch].per_second(encoded)));
        text += buf;
    }
    write_atomically(qz_path("/var/venc_stat"), text);
    if (bFrames) write_frames(qz_path("/var/venc_frames"), qz_mpp_venc_frames(0));
}
#else
void report_once(bool bFrames, bool bPng) {
    static Rate shown;
    qz_mpp_vo_stat_t vo{};
    qz_mpp_vdec_stat_t vd{};
    if (qz_mpp_vo_stat(0, 0, &vo) != 0) return;
    qz_mpp_vdec_stat(0, &vd);
    char buf[512];
    snprintf(buf, sizeof(buf),
             "shown=%u\nframe=%u\nlatency_us=%llu\nmax_latency_us=%llu\nwidth=%u\nheight=%u\ndecoded=%u\n"
             "decode_errors=%u\nrate_mhz=%u\ndecode_rate_mhz=%u\nshown_per_s=%ld\n",
             vo.u32Shown, vo.u32LastFrameNo, static_cast<unsigned long long>(vo.u64LastLatencyUs),
             static_cast<unsigned long long>(vo.u64MaxLatencyUs), vo.u32Width, vo.u32Height, vd.u32Decoded,
             vd.u32Errors, vo.u32RateMilli, vd.u32PaceMilli, rounded(shown.per_second(vo.u32Shown)));
    write_atomically(qz_path("/var/vo_stat"), buf);
    if (bFrames) write_frames(qz_path("/var/vo_frames"), qz_mpp_vo_frames(0, 0));
    if (bPng) {
        std::string png = qz_path("/var/vo.png");
        std::string tmp = png + ".tmp.png";
        if (qz_mpp_vo_write_png(0, 0, tmp.c_str()) == 0) rename(tmp.c_str(), png.c_str());
    }
}
#endif

}  // namespace

int main() {
    std::atomic<bool> stop{false};
    // QZ_VO_REPORT_MS shortens the period of the figures (benchmarks).
    const char* env = getenv("QZ_VO_REPORT_MS");
    int periodMs = env ? atoi(env) : 500;
    if (periodMs < 10 || periodMs > 500) periodMs = 500;
    std::thread reporter([&] {
        int elapsed = 0;
        for (int pass = 0; !stop.load(); pass++) {
            elapsed += periodMs;
            report_once(elapsed % 500 < periodMs, elapsed % 2000 < periodMs);
            for (int i = 0; i < periodMs / 10 && !stop.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int r = qz_app_main();
    stop = true;
    reporter.join();
    return r;
}
