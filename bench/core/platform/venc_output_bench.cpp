// Encoder output path of the transmitter pipeline on the stand-in.
// - OutputPath: per frame at 1080p60 H.264, the time from the moment an
//   encoded picture is ready in the encoder until the frame record reaches
//   the callback, and the reader thread's CPU time per frame (wake-up, query,
//   fetch, record building, callback, release), apart from encoding.
// - EncodeRate: pictures per second the stand-in's encoder sustains at a
//   given format (encoding time only).
#include <benchmark/benchmark.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/platform/common/qz_interface_codec.h"
#include "mpp/mpp_ctl.h"
#include "util/misc/qz_path.h"

namespace {

// Gives one benchmark its own temporary tree. Both benchmarks declare it as their first local, so
// it is destroyed last, after the pipeline has been stopped.
struct Root {
    std::string dir;
    Root() {
        // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qz_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/var");
        setenv("QZ_SYSROOT", dir.c_str(), 1);
        // Has to follow setenv, otherwise the reload would still see the previous value.
        qz_sysroot_reload();
    }
    ~Root() { std::filesystem::remove_all(dir); }
};

// Every entry of stVideoInfo gets the same settings, so the result does not depend on which stream
// is started. Source and target rates are equal, and the GOP spans one second: 60 pictures at 60
// fps, 30 at 30 fps.
qz_codec_info_t encode_info(QZ_VID_TYPE_E payload, QZ_PIC_SIZE_E size, QZ_U32 fps, QZ_U32 kbps) {
    qz_codec_info_t info;
    memset(&info, 0, sizeof(info));
    info.u8CodecType = QZ_CODEC_TYPE_ENCODE;
    for (auto& v : info.stEncInfo.stVEncInfo.stVideoInfo) {
        v.enPayLoad = payload;
        v.enSize = size;
        v.enRcMode = QZ_RATECTRL_CBR;
        v.u32BitRate = kbps;
        v.u32SrcFps = fps;
        v.u32DstFps = fps;
        v.u32Gop = fps;
    }
    return info;
}

// Counts only the calling thread, so it must be called on the thread being measured; on_frame does
// so from inside the callback.
QZ_U64 thread_cpu_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (QZ_U64)ts.tv_sec * 1000000000ull + (QZ_U64)ts.tv_nsec;
}

// Filled by on_frame and read by the benchmark, with m guarding the vectors and lastCpu. A lastCpu
// of 0 means that no frame has been seen yet.
struct Probe {
    std::mutex m;
    std::vector<double> latencyUs;
    std::vector<double> cpuUs;
    QZ_U64 lastCpu = 0;
};

// Both clocks are read before the lock is taken, so waiting for the mutex does not count towards
// the latency. The CPU difference between two callbacks covers the end of one frame's handling and
// the start of the next, which adds up to one full reader cycle.
QZ_S32 on_frame(QZ_U32, EM_STREAM_TYPE_T, qz_frame_info_t* f, void* user) {
    QZ_U64 now = qz_mpp_now_us();
    QZ_U64 cpu = thread_cpu_ns();
    auto* p = static_cast<Probe*>(user);
    QZ_U64 ready = 0;
    std::lock_guard<std::mutex> lk(p->m);
    // A frame without a known ready time gives no latency sample. The now >= ready test keeps the
    // unsigned subtraction from wrapping to a huge value.
    if (qz_mpp_venc_ready_us(0, f->u32Seq, &ready) == 0 && now >= ready) p->latencyUs.push_back((double)(now - ready));
    // The first frame has no predecessor to subtract, so n frames give n - 1 CPU samples.
    if (p->lastCpu != 0) p->cpuUs.push_back((double)(cpu - p->lastCpu) / 1000.0);
    p->lastCpu = cpu;
    return 0;
}

// Takes the samples by value because sorting must not reorder the caller's vector. The index is q
// * n rounded down: 240 samples give 120 for q = 0.5 and 237 for q = 0.99. The min keeps q = 1
// inside the vector, and an empty one yields 0.
double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

void BM_OutputPath_1080p60_H264(benchmark::State& state) {
    Root root;
    qz_mpp_hdmi_input_t in{1920, 1080, 60, 0, 1};
    qz_mpp_hdmi_input_write(&in);
    Probe probe;
    for (auto _ : state) {
        qz_codec_info_t info = encode_info(EM_VID_H264, QZ_PIC_1080P, 60, 12000);
        if (qz_interface_codec_init(0, &info) != 0 ||
            qz_interface_codec_start(0, EM_STREAM_VIDEO_1, on_frame, &probe) != 0) {
            state.SkipWithError("pipeline did not start");
            break;
        }
        // Four seconds at 60 fps yield about 240 samples, so p99 is the third slowest frame and
        // moves easily between runs.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
        qz_interface_codec_deinit(0);
    }
    std::lock_guard<std::mutex> lk(probe.m);
    // One frame interval in microseconds, about 16667. A p99 of 500 us would be reported as 3
    // percent.
    const double interval = 1e6 / 60;
    state.counters["frames"] = (double)probe.latencyUs.size();
    state.counters["latency_p50_us"] = pct(probe.latencyUs, 0.5);
    state.counters["latency_p99_us"] = pct(probe.latencyUs, 0.99);
    state.counters["reader_cpu_p50_us"] = pct(probe.cpuUs, 0.5);
    state.counters["reader_cpu_p99_us"] = pct(probe.cpuUs, 0.99);
    state.counters["p99_pct_of_interval"] = 100.0 * pct(probe.latencyUs, 0.99) / interval;
}
// One iteration is already a four-second run, so the count is fixed instead of being left to the
// library.
BENCHMARK(BM_OutputPath_1080p60_H264)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EncodeRate(benchmark::State& state) {
    const bool h265 = state.range(0) == 1;
    const bool full = state.range(1) == 1;
    Root root;
    qz_mpp_hdmi_input_t in{full ? 1920u : 1280u, full ? 1080u : 720u, full ? 60u : 30u, 0, 1};
    qz_mpp_hdmi_input_write(&in);
    Probe probe;
    // Zeroed so that a pipeline that fails to start reports zeros, and the division below is
    // skipped.
    qz_mpp_venc_stat_t st{};
    for (auto _ : state) {
        qz_codec_info_t info = encode_info(h265 ? EM_VID_H265 : EM_VID_H264, full ? QZ_PIC_1080P : QZ_PIC_720P,
                                           in.u32Fps, full ? 12000 : 6000);
        if (qz_interface_codec_init(0, &info) != 0 ||
            qz_interface_codec_start(0, EM_STREAM_VIDEO_1, on_frame, &probe) != 0) {
            state.SkipWithError("pipeline did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(4));
        qz_mpp_venc_stat(0, &st);
        qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
        qz_interface_codec_deinit(0);
    }
    state.SetLabel(std::string(h265 ? "H.265 " : "H.264 ") + (full ? "1080p60" : "720p30"));
    state.counters["encoded"] = st.u32Encoded;
    state.counters["dropped"] = st.u32Dropped;
    // Divides by the time spent encoding, not by wall time, so the result can exceed the input
    // rate: 240 pictures in 1,200,000 us give 200 fps.
    state.counters["encode_fps"] = st.u64EncodeUs ? 1e6 * st.u32Encoded / (double)st.u64EncodeUs : 0;
}
BENCHMARK(BM_EncodeRate)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"h265", "1080p60"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer init;
    // Log events go to a null appender, so they do not mix with the benchmark report.
    std::istringstream cfg("log4cplus.rootLogger=FATAL, NUL\nlog4cplus.appender.NUL=log4cplus::NullAppender\n");
    log4cplus::PropertyConfigurator pc(cfg);
    pc.configure();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
