// The GStreamer RTP reference for the media transfer benchmark, on the same
// synthetic trace: tx pushes the frames through rtph264pay to every
// receiver (multiudpsink) in datagrams of at most 1472 bytes, as ours; rx
// takes them through udpsrc, rtpjitterbuffer (latency 0) and rtph264depay,
// checks every access unit byte for byte and measures its latency.
//   gst_rtp_trace tx <mbps> <seconds> <ip:port> [<ip:port> ...]
//   gst_rtp_trace rx <mbps> <port>          (runs until stdin closes)
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "trace_common.h"

namespace {

// Benchmarks a plain GStreamer RTP link with the frame trace of trace_common.h. main picks the
// role: run_tx paces, stamps and pushes frames into an appsrc pipeline, while run_rx builds the
// receiving pipeline and on_sample checks each access unit as it arrives, gathering results in one
// RxState. Both ends need the same mbps, because check_frame works out the expected size from it.
// Latency is a difference of two monotonic clock readings, so both processes must run on one host.
int run_tx(double mbps, int seconds, const std::string& clients) {
    char desc[512];
    // alignment=au makes each pushed buffer one whole frame. With sync=false the sink sends on
    // arrival, so the pacing comes from the loop below alone.
    snprintf(desc, sizeof(desc),
             "appsrc name=src is-live=true format=time do-timestamp=false "
             "caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
             "rtph264pay mtu=1472 config-interval=0 ! "
             "multiudpsink clients=%s sync=false async=false buffer-size=1048576",
             clients.c_str());
    GError* err = nullptr;
    GstElement* pipe = gst_parse_launch(desc, &err);
    if (pipe == nullptr) {
        fprintf(stderr, "%s\n", err ? err->message : "parse failed");
        return 1;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint32_t frames = static_cast<uint32_t>(seconds * qzbench::kFps);
    std::vector<uint8_t> buf;
    uint64_t bytes = 0;
    auto cpu0 = qzbench::thread_cpu();
    uint64_t t0 = qzbench::now_ns();
    for (uint32_t i = 0; i < frames; i++) {
        // Each deadline is computed from t0, so a late frame does not shift the later ones.
        // Multiplying before dividing keeps rounding from adding up: frame 1 is due at 16666666
        // ns, frame 60 at exactly 1 s.
        qzbench::sleep_until(t0 + static_cast<uint64_t>(i) * 1000000000ull / qzbench::kFps);
        qzbench::make_frame(buf, i, mbps);
        GstBuffer* b = gst_buffer_new_allocate(nullptr, buf.size(), nullptr);
        GST_BUFFER_PTS(b) = static_cast<GstClockTime>(i) * GST_SECOND / qzbench::kFps;
        GstMapInfo m;
        gst_buffer_map(b, &m, GST_MAP_WRITE);
        // Stamped after the frame is built and the buffer allocated, so neither counts as latency;
        // the copy below does.
        qzbench::stamp(buf.data(), i, qzbench::now_ns());
        memcpy(m.data, buf.data(), buf.size());
        gst_buffer_unmap(b, &m);
        // The push takes over the reference to b, so it is not unreffed here.
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
        bytes += buf.size();
    }
    // Lets the last frames leave the pipeline before the CPU reading and the shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cpu1 = qzbench::thread_cpu();
    printf("tx frames=%u bytes=%llu%s\n", frames, static_cast<unsigned long long>(bytes),
           qzbench::cpu_text(cpu0, cpu1).c_str());
    fflush(stdout);
    // An element must be in the NULL state before its last reference goes. src holds a reference
    // of its own from gst_bin_get_by_name.
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipe);
    return 0;
}

// Filled by on_sample on a streaming thread and read by run_rx once the pipeline is stopped, hence
// no lock. A first_idx of -1 means no whole frame has come yet.
struct RxState {
    double mbps;
    qzbench::Latency key, p;
    uint64_t frames = 0, bytes = 0, corrupt = 0, first_ns = 0, last_ns = 0;
    int64_t first_idx = -1, last_idx = -1;
};

GstFlowReturn on_sample(GstAppSink* sink, gpointer user) {
    auto* s = static_cast<RxState*>(user);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    // Taken before the byte check, so the cost of checking stays out of the latency.
    uint64_t now = qzbench::now_ns();
    GstBuffer* b = gst_sample_get_buffer(sample);
    GstMapInfo m;
    if (gst_buffer_map(b, &m, GST_MAP_READ)) {
        uint32_t idx = 0;
        uint64_t t = 0;
        // idx and t are used only if the check passes, since a damaged frame can carry a false
        // stamp.
        if (qzbench::check_frame(m.data, m.size, s->mbps, &idx, &t)) {
            if (s->first_idx < 0) {
                s->first_idx = idx;
                s->first_ns = now;
            }
            s->last_idx = idx;
            s->last_ns = now;
            s->frames++;
            s->bytes += m.size;
            (idx % qzbench::kGop == 0 ? s->key : s->p).add(static_cast<double>(now - t) / 1000.0);
        } else {
            s->corrupt++;
        }
        gst_buffer_unmap(b, &m);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

int run_rx(double mbps, int port) {
    char desc[640];
    // Raw datagrams do not describe themselves, so udpsrc is given the RTP caps. The filter after
    // the depayloader asks for start codes and whole access units, the layout check_frame reads.
    snprintf(desc, sizeof(desc),
             "udpsrc port=%d buffer-size=1048576 "
             "caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96\" ! "
             "rtpjitterbuffer latency=0 ! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! "
             "appsink name=sink sync=false emit-signals=false",
             port);
    GError* err = nullptr;
    GstElement* pipe = gst_parse_launch(desc, &err);
    if (pipe == nullptr) {
        fprintf(stderr, "%s\n", err ? err->message : "parse failed");
        return 1;
    }
    RxState st;
    st.mbps = mbps;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
    GstAppSinkCallbacks cb{};
    cb.new_sample = on_sample;
    // Set before PLAYING so that no sample arrives without a handler. st is passed by address and
    // must outlive the running pipeline.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &st, nullptr);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    printf("ready\n");
    // Flushed at once, so a script waiting on a pipe sees the line before any frame is sent.
    fflush(stdout);
    auto cpu0 = qzbench::thread_cpu();
    char c;
    while (read(0, &c, 1) > 0) {
    }
    auto cpu1 = qzbench::thread_cpu();
    // Stops the streaming threads, after which st no longer changes. The CPU times are read first,
    // while those threads still exist.
    gst_element_set_state(pipe, GST_STATE_NULL);
    double secs = st.last_ns > st.first_ns ? static_cast<double>(st.last_ns - st.first_ns) / 1e9 : 0;
    // Indexes 10 to 19 give a span of 10; with 8 whole frames, lost is 2. A corrupt frame inside
    // the span counts as lost too.
    int64_t span = st.first_idx < 0 ? 0 : st.last_idx - st.first_idx + 1;
    printf("rx first=%lld frames=%llu lost=%lld corrupt=%llu bytes=%llu goodput_mbps=%.2f %s %s%s\n",
           static_cast<long long>(st.first_idx), static_cast<unsigned long long>(st.frames), static_cast<long long>(span - static_cast<int64_t>(st.frames)),
           static_cast<unsigned long long>(st.corrupt), static_cast<unsigned long long>(st.bytes),
           secs > 0 ? st.bytes * 8 / secs / 1e6 : 0.0, st.p.text("p").c_str(), st.key.text("key").c_str(),
           qzbench::cpu_text(cpu0, cpu1).c_str());
    gst_object_unref(sink);
    gst_object_unref(pipe);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Removes GStreamer's own options from argv, so it has to run before argc is tested.
    gst_init(&argc, &argv);
    if (argc >= 5 && std::string(argv[1]) == "tx") {
        std::string clients = argv[4];
        for (int i = 5; i < argc; i++) clients += std::string(",") + argv[i];
        return run_tx(atof(argv[2]), atoi(argv[3]), clients);
    }
    if (argc == 4 && std::string(argv[1]) == "rx") return run_rx(atof(argv[2]), atoi(argv[3]));
    fprintf(stderr, "usage: gst_rtp_trace tx <mbps> <seconds> <ip:port>... | rx <mbps> <port>\n");
    return 2;
}
