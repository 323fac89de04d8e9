// Receiver side of the media transfer benchmark: the receiver build's
// service, datagram store and reassembly thread; a decoder stand-in checks
// every frame byte for byte and measures its latency from the transmitter's
// hand-over. Runs until stdin closes.
//   udp_trace_rx <mbps> <port> <transmitter ip>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/avcodec_trans_udp.h"
#include "trace_common.h"
#include "util/bufchan/qz_bufchan.h"

namespace {

// Runs the receiving service and checks what it delivers. count_dgram counts each datagram and
// passes it on to qz_udp_writev_test; rebuilt frames reach video, which verifies them and updates
// the globals below. main sets up the channel, the service and the read side in that order, waits
// for stdin to close, stops them and prints the totals.
double g_mbps = 0;
qzbench::Latency g_key, g_p;
uint64_t g_frames = 0, g_bytes = 0, g_corrupt = 0, g_first_ns = 0, g_last_ns = 0;
int64_t g_first_idx = -1, g_last_idx = -1;
// Relaxed order is enough, as the count guards no other data.
std::atomic<uint64_t> g_dgrams{0};

int video(QZ_U8* d, QZ_U32 n, QZ_U64, void*) {
    uint64_t now = qzbench::now_ns();
    uint32_t idx = 0;
    uint64_t t = 0;
    // A failed frame leaves the index range and the latencies untouched, since its stamp cannot be
    // relied on.
    if (!qzbench::check_frame(d, n, g_mbps, &idx, &t)) {
        g_corrupt++;
        return 0;
    }
    if (g_first_idx < 0) {
        g_first_idx = idx;
        g_first_ns = now;
    }
    g_last_idx = idx;
    g_last_ns = now;
    g_frames++;
    g_bytes += n;
    (idx % qzbench::kGop == 0 ? g_key : g_p).add(static_cast<double>(now - t) / 1000.0);
    return 0;
}

int backlog(void*) { return 0; }

QZ_S32 count_dgram(udp_user_info_t* u, QZ_U8* d, QZ_U32 n, void* p) {
    g_dgrams.fetch_add(1, std::memory_order_relaxed);
    return qz_udp_writev_test(u, d, n, p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: udp_trace_rx <mbps> <port> <tx ip>\n");
        return 2;
    }
    g_mbps = atof(argv[1]);
    const char* chan = "video_hd_data.cache";
    qz_bufchan_mkfifo(chan, 0x400000);
    // Static storage starts zeroed, so members not set below are 0 or null.
    static qz_avcode_trans_udp_t ctx;
    strcpy(ctx.szBufChanName[0], chan);
    ctx.nBufChanCnt = 1;
    ctx.r_handle[0] = qz_bufchan_open(chan, QZ_BUFCHAN_READ_LIVE);
    ctx.stDecOps = {video, nullptr, backlog, nullptr};
    udp_transmit_ctx_t t;
    qz_avcode_trans_udp_table(&t);
    t.port = static_cast<QZ_U16>(atoi(argv[2]));
    // Has to come after the table is filled, which would otherwise overwrite it, and before init
    // is given t.
    t.writev_test = count_dgram;
    QZ_HANDLE h = nullptr;
    // The steps run left to right and stop at the first failure, so start is reached only with a
    // peer set.
    if (qz_udp_mediatrans_init(&h, &t, &ctx) != 0 || qz_udp_mediatrans_set_peer(h, argv[3]) != 0 ||
        qz_udp_mediatrans_start(h) != 0)
        return 1;
    qz_udp_lostframe_init(&ctx);
    qz_udp_read_proc_start(&ctx);
    ctx.u8CodecStatus = 2;
    printf("ready\n");
    fflush(stdout);
    auto cpu0 = qzbench::thread_cpu();
    char c;
    // Blocks until end of input or an error; the bytes read are ignored.
    while (read(0, &c, 1) > 0) {
    }
    // Read before the service and the read side are stopped, so their work up to here is counted.
    auto cpu1 = qzbench::thread_cpu();
    ctx.u8CodecStatus = 1;
    qz_udp_read_proc_stop(&ctx);
    qz_udp_mediatrans_uninit(h);
    // Runs from the first whole frame to the last. With fewer than two it is 0, and both rates
    // print as 0 instead of dividing by it.
    double secs = g_last_ns > g_first_ns ? static_cast<double>(g_last_ns - g_first_ns) / 1e9 : 0;
    // Frames 5 to 64 make a span of 60; 57 whole ones leave 3 lost.
    int64_t span = g_first_idx < 0 ? 0 : g_last_idx - g_first_idx + 1;
    printf("rx first=%lld frames=%llu lost=%lld corrupt=%llu bytes=%llu goodput_mbps=%.2f dgrams=%llu dgrams_per_s=%.0f %s %s%s\n",
           static_cast<long long>(g_first_idx), static_cast<unsigned long long>(g_frames), static_cast<long long>(span - static_cast<int64_t>(g_frames)),
           static_cast<unsigned long long>(g_corrupt), static_cast<unsigned long long>(g_bytes),
           secs > 0 ? g_bytes * 8 / secs / 1e6 : 0.0, static_cast<unsigned long long>(g_dgrams.load()),
           secs > 0 ? g_dgrams.load() / secs : 0.0, g_p.text("p").c_str(), g_key.text("key").c_str(),
           qzbench::cpu_text(cpu0, cpu1).c_str());
    qz_bufchan_close(ctx.r_handle[0]);
    qz_bufchan_unlink(chan);
    return 0;
}
