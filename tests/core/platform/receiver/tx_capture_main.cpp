// Runs the transmitter's encode pipeline over the stand-in and writes the
// first N access units of the main stream to a file (each one as a 4-byte
// little-endian length and its bytes), for the receiver's round trip.
// Usage: qz_test_tx_capture <out> <frames> <264|265>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/platform/common/qz_interface_codec.h"
#include "mpp/mpp_ctl.h"
#include "support/emulation.h"
#include "util/log/qz_log.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::vector<QZ_U8>> g_units;
size_t g_want = 0;

QZ_S32 on_frame(QZ_U32, EM_STREAM_TYPE_T type, qz_frame_info_t* f, void*) {
    if (type != EM_STREAM_VIDEO_1) return 0;
    std::vector<QZ_U8> au;
    for (QZ_U16 i = 0; i < f->u16PackCnt && i < QZ_FRAME_MAX_PACKS; i++)
        au.insert(au.end(), f->stPackInfo[i].pu8Addr, f->stPackInfo[i].pu8Addr + f->stPackInfo[i].u32Len);
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_units.size() < g_want) g_units.push_back(std::move(au));
    g_cv.notify_all();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <out> <frames> <264|265>\n", argv[0]);
        return 2;
    }
    qz_log_init(nullptr);
    g_want = (size_t)atoi(argv[2]);
    const bool h265 = strcmp(argv[3], "265") == 0;
    qz_mpp_hdmi_input_t in{720, 480, 60, 0, 1};
    qz_mpp_hdmi_input_write(&in);

    qz_codec_info_t info;
    memset(&info, 0, sizeof(info));
    info.u8CodecType = QZ_CODEC_TYPE_ENCODE;
    for (auto& v : info.stEncInfo.stVEncInfo.stVideoInfo) {
        v.enPayLoad = h265 ? EM_VID_H265 : EM_VID_H264;
        v.enSize = QZ_PIC_720x480;
        v.enRcMode = QZ_RATECTRL_CBR;
        v.u32BitRate = 3000;
        v.u32SrcFps = 60;
        v.u32DstFps = 60;
        v.u32Gop = 30;
    }
    qz_codec_audio_info_t& a = info.stEncInfo.stAEncInfo.stAudioInfo[0];
    a.u8EncType = EM_AUD_AAC;
    a.u8BitWidth = 1;
    a.u32SampleRate = 48000;
    a.u8Channel = 1;
    a.u32PtNumPerFrm = 1024;
    a.u32FrmNum = 30;
    a.u32ChnCnt = 2;
    if (qz_interface_codec_init(0, &info) != 0) return 1;
    if (qz_interface_codec_start(0, EM_STREAM_VIDEO_1, on_frame, nullptr) != 0) return 1;
    // Waits as long as units keep coming: an emulated encoder on a few busy
    // cores is slow but moves; one that stopped fails (see Progress).
    bool got;
    {
        std::unique_lock<std::mutex> lk(g_lock);
        got = qz::test::wait_for_count(lk, g_cv, [] { return g_units.size(); }, g_want, std::chrono::seconds(15));
        if (!got)
            fprintf(stderr, "%zu of %zu access units, none for a while (%.1f s of CPU time so far)\n", g_units.size(),
                    g_want, qz::test::process_cpu_seconds());
    }
    qz_interface_codec_stop(0, EM_STREAM_VIDEO_1);
    qz_interface_codec_deinit(0);
    if (!got) return 1;
    FILE* f = fopen(argv[1], "wb");
    if (f == nullptr) return 1;
    for (const auto& au : g_units) {
        QZ_U8 len[4] = {(QZ_U8)au.size(), (QZ_U8)(au.size() >> 8), (QZ_U8)(au.size() >> 16), (QZ_U8)(au.size() >> 24)};
        fwrite(len, 1, 4, f);
        fwrite(au.data(), 1, au.size(), f);
    }
    qz_log_uninit();
    return fclose(f) == 0 ? 0 : 1;
}
