// Arbitrary datagrams through the receiver's store (write callback into a
// buffer channel), the channel read-back, frame rebuilding and drop policy.
// Input: a run of [control byte][length x2][datagram]; the control byte may
// mend the version and length fields so whole frames come about, and sets
// the decoder backlog the drop policy sees.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/avcodec_trans_udp.h"
#include "app/udp_frame_reasm.h"
#include "util/bufchan/qz_bufchan.h"

namespace {

int g_backlog = 0;
int backlog(void*) { return g_backlog; }

struct Store {
    qz_avcode_trans_udp_t ctx;
    udp_user_info_t user{};
    void* reader = nullptr;
    qz_udp_reasm_t* reasm = nullptr;
    Store() {
        // A small ring, so the writer overruns the reader now and then.
        qz_bufchan_mkfifo("fuzz_store.cache", 16384);
        snprintf(ctx.szBufChanName[0], sizeof(ctx.szBufChanName[0]), "fuzz_store.cache");
        ctx.nBufChanCnt = 1;
        qz_udp_write_before(&user, nullptr, nullptr, 0, &ctx);
        reader = qz_bufchan_open("fuzz_store.cache", QZ_BUFCHAN_READ_LIVE);
        ctx.stDecOps.pfnQueryBacklog = backlog;
        ctx.u8CodecStatus = 2;
        reasm = qz_udp_reasm_create(QZ_UDP_REASM_FRAME_MAX);
    }
};

void drain(Store& s) {
    QZ_U8 buf[QZ_UDP_DGRAM_MAX];
    iovec iov{buf, sizeof(buf)};
    for (;;) {
        int n = qz_bufchan_readv(s.reader, &iov, 1, 0);
        if (n == 0) return;
        if (n < 0) {
            qz_bufchan_reset(s.reader);
            qz_udp_reasm_reset(s.reasm);
            return;
        }
        qz_udp_frame_t f;
        if (qz_udp_reasm_push(s.reasm, buf, static_cast<QZ_U32>(n), &f) != 1) continue;
        if (f.u32Len != f.stHead.framelen) __builtin_trap();
        if (f.stHead.encodetype != MEDIA_STREAM_AAC) {
            s.ctx.u64QueryTime = 0;
            qz_udp_lostframe_handle(&s.ctx, &f.stHead);
            qz_udp_is_start_frame(f.stHead.encodetype, f.pu8Data, f.u32Len);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Store s;
    qz_udp_reasm_reset(s.reasm);
    qz_udp_lostframe_uninit(&s.ctx);
    qz_udp_lostframe_init(&s.ctx);
    size_t at = 0;
    std::vector<QZ_U8> d;
    while (at + 3 <= size) {
        QZ_U8 ctl = data[at];
        size_t n = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8)) % 2000;
        at += 3;
        if (n > size - at) n = size - at;
        d.assign(data + at, data + at + n);
        at += n;
        if ((ctl & 1) && n >= 1) d[0] = 1;
        if ((ctl & 2) && n >= 5) {
            d[3] = static_cast<QZ_U8>(n);
            d[4] = static_cast<QZ_U8>(n >> 8);
        }
        g_backlog = (ctl >> 2) - 4;  // -4 .. 59, failures included
        qz_udp_writev_test(&s.user, d.data(), static_cast<QZ_U32>(d.size()), &s.ctx);
        drain(s);
    }
    return 0;
}
