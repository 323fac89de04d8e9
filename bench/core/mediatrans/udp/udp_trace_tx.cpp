// Transmitter side of the media transfer benchmark: the synthetic trace
// handed to the encoder output (qz_write_media_data) at 60 fps, and the
// service sending it to each receiver.
//   udp_trace_tx <mbps> <seconds> <service port> <ip:port> [<ip:port> ...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/avcodec_trans_udp.h"
#include "trace_common.h"
#include "util/bufchan/qz_bufchan.h"

// Plays the trace into qz_write_media_data at a fixed pace while the service sends it to the
// receivers given as arguments. The channels must exist and be open for writing before the service
// starts, and the receivers are added after that. Each frame is built, described in a record,
// stamped and written; teardown goes in reverse, the service first and then its channels.
int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: udp_trace_tx <mbps> <seconds> <service port> <ip:port>...\n");
        return 2;
    }
    const double mbps = atof(argv[1]);
    const int seconds = atoi(argv[2]);
    const char* names[2] = {"video_hd_data.cache", "video_sd_data.cache"};
    qz_bufchan_mkfifo(names[0], 0x400000);
    qz_bufchan_mkfifo(names[1], 0x200000);
    static qz_avcode_trans_udp_t ctx;
    ctx.nBufChanCnt = 2;
    for (int i = 0; i < 2; i++) {
        strcpy(ctx.szBufChanName[i], names[i]);
        ctx.w_handle[i] = qz_bufchan_open(names[i], QZ_BUFCHAN_WRITE);
    }
    udp_transmit_ctx_t t;
    // Fills the whole table, so the port is set afterwards.
    qz_avcode_trans_udp_table(&t);
    t.port = static_cast<QZ_U16>(atoi(argv[3]));
    QZ_HANDLE h = nullptr;
    if (qz_udp_mediatrans_init(&h, &t, &ctx) != 0 || qz_udp_mediatrans_start(h) != 0) return 1;
    for (int i = 4; i < argc; i++) {
        udp_user_info_t u{};
        std::string a = argv[i];
        size_t colon = a.find(':');
        snprintf(u.dst_ip, sizeof(u.dst_ip), "%s", a.substr(0, colon).c_str());
        // Parses what follows the colon; the part before it went into dst_ip.
        u.port = static_cast<QZ_U16>(atoi(a.c_str() + colon + 1));
        u.u8Chnl = 1;
        if (qz_udp_mediatrans_io_ctrl(h, ADD_MEDIATRANS_USER, reinterpret_cast<QZ_U8*>(&u), sizeof(u)) != 0) return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const uint32_t frames = static_cast<uint32_t>(seconds * qzbench::kFps);
    std::vector<uint8_t> buf;
    uint64_t bytes = 0, dgrams = 0;
    auto cpu0 = qzbench::thread_cpu();
    uint64_t t0 = qzbench::now_ns();
    for (uint32_t i = 0; i < frames; i++) {
        // Deadlines count from t0, so one slow frame does not delay the rest: frame 90 is due 1.5
        // s in.
        qzbench::sleep_until(t0 + static_cast<uint64_t>(i) * 1000000000ull / qzbench::kFps);
        qzbench::make_frame(buf, i, mbps);
        qz_frame_info_t rec;
        memset(&rec, 0, sizeof(rec));
        rec.u8Tag[0] = rec.u8Tag[1] = 'G';
        rec.u8FrameType = i % qzbench::kGop == 0 ? 1 : 0;
        rec.u32FrameLen = static_cast<QZ_U32>(buf.size());
        // In microseconds, widened to 64 bits before multiplying: frame 90 gives 1500000.
        rec.u64Pts = static_cast<QZ_U64>(i) * 1000000u / qzbench::kFps;
        rec.u32Seq = i;
        rec.u32Fps = qzbench::kFps;
        rec.u32Gop = qzbench::kGop;
        // Frame 125 falls in group 2 at position 5; position 0 is the key frame.
        rec.u32GopSeq = i / qzbench::kGop;
        rec.u32FrameSeqOfGop = i % qzbench::kGop;
        // The record holds a pointer into buf, which make_frame rewrites on the next pass.
        rec.stPackInfo[0].pu8Addr = buf.data();
        rec.stPackInfo[0].u32Len = rec.u32FrameLen;
        rec.u16PackCnt = 1;
        // Stamped last, so building the frame and its record is not counted as latency.
        qzbench::stamp(buf.data(), i, qzbench::now_ns());
        qz_write_media_data(0, EM_STREAM_VIDEO_1, &rec, &ctx);
        bytes += buf.size();
        // Worked out from the length with the media head included, not counted from actual sends;
        // it is the figure for one receiver.
        dgrams += qz_udp_media_dgram_count(static_cast<QZ_U32>(buf.size()) + QZ_UDP_MEDIAHEAD_LEN);
    }
    // Leaves the service time to send the last frames, so their cost is in the CPU reading and
    // uninit does not cut them off.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cpu1 = qzbench::thread_cpu();
    printf("tx frames=%u bytes=%llu dgrams_per_rx=%llu%s\n", frames, static_cast<unsigned long long>(bytes),
           static_cast<unsigned long long>(dgrams), qzbench::cpu_text(cpu0, cpu1).c_str());
    fflush(stdout);
    qz_udp_mediatrans_uninit(h);
    for (int i = 0; i < 2; i++) {
        qz_bufchan_close(ctx.w_handle[i]);
        qz_bufchan_unlink(names[i]);
    }
    return 0;
}
