// The receiving unit for the end-to-end test: the receiver build of the UDP
// service, datagram store and reassembly thread, with a decoder stand-in
// that writes every frame it is given to a file. Runs until stdin closes.
//   udp_media_rx_peer <port> <transmitter ip> <out file>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/avcodec_trans_udp.h"
#include "util/bufchan/qz_bufchan.h"

namespace {

const char* const kChan = "video_hd_data.cache";
FILE* g_out = nullptr;
std::mutex g_mu;

int record(char kind, QZ_U8* d, QZ_U32 n, QZ_U64 pts) {
    std::lock_guard<std::mutex> lk(g_mu);
    fputc(kind, g_out);
    fwrite(&n, sizeof(n), 1, g_out);
    fwrite(&pts, sizeof(pts), 1, g_out);
    fwrite(d, 1, n, g_out);
    fflush(g_out);
    return 0;
}

int video(QZ_U8* d, QZ_U32 n, QZ_U64 pts, void*) { return record('v', d, n, pts); }
int audio(QZ_U8* d, QZ_U32 n, QZ_U64 pts, void*) { return record('a', d, n, pts); }
int backlog(void*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: udp_media_rx_peer <port> <tx ip> <out>\n");
        return 2;
    }
    g_out = fopen(argv[3], "wb");
    if (g_out == nullptr || qz_bufchan_mkfifo(kChan, 0x400000) != 0) return 1;
    static qz_avcode_trans_udp_t ctx;
    strncpy(ctx.szBufChanName[0], kChan, QZ_AVCODE_BUFCHAN_NAME_LEN - 1);
    ctx.nBufChanCnt = 1;
    ctx.r_handle[0] = qz_bufchan_open(kChan, QZ_BUFCHAN_READ_LIVE);
    ctx.stDecOps = {video, audio, backlog, nullptr};
    udp_transmit_ctx_t t;
    qz_avcode_trans_udp_table(&t);
    t.port = static_cast<QZ_U16>(atoi(argv[1]));
    QZ_HANDLE h = nullptr;
    if (qz_udp_mediatrans_init(&h, &t, &ctx) != 0 || qz_udp_mediatrans_set_peer(h, argv[2]) != 0 ||
        qz_udp_mediatrans_start(h) != 0)
        return 1;
    qz_udp_lostframe_init(&ctx);
    if (qz_udp_read_proc_start(&ctx) != 0) return 1;
    ctx.u8CodecStatus = 2;
    printf("ready\n");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    ctx.u8CodecStatus = 1;
    qz_udp_read_proc_stop(&ctx);
    qz_udp_lostframe_uninit(&ctx);
    qz_udp_mediatrans_stop(h);
    qz_udp_mediatrans_uninit(h);
    qz_bufchan_close(ctx.r_handle[0]);
    qz_bufchan_unlink(kChan);
    fclose(g_out);
    return 0;
}
