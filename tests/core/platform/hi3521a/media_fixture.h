// Shared pieces of the media platform tests: a codec description, a frame
// collector that copies what the callback hands over, and a fixture with its
// own root, a small HDMI input and a clean stand-in afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/common/qz_codec_media.h"
#include "mpp/mpp_ctl.h"
#include "support/emulation.h"
#include "support/temp_root.h"

namespace qz::test {

inline qz_codec_info_t make_encode_info(QZ_VID_TYPE_E payload, QZ_RATECTRL_E rc = QZ_RATECTRL_CBR,
                                        QZ_U32 gop = 10, QZ_U32 fps = 30, QZ_U32 kbps = 2000,
                                        QZ_PIC_SIZE_E size = QZ_PIC_VGA) {
    qz_codec_info_t info;
    memset(&info, 0, sizeof(info));
    info.u8CodecType = QZ_CODEC_TYPE_ENCODE;
    for (auto& v : info.stEncInfo.stVEncInfo.stVideoInfo) {
        v.enPayLoad = payload;
        v.enSize = size;
        v.enRcMode = rc;
        v.u32BitRate = kbps;
        v.u32SrcFps = fps;
        v.u32DstFps = fps;
        v.u32Gop = gop;
    }
    // The transmitter's audio as the stored settings give it: AAC, 16-bit,
    // stereo, 1024 samples a frame (capture refuses an empty description).
    qz_codec_audio_info_t& a = info.stEncInfo.stAEncInfo.stAudioInfo[0];
    a.u8EncType = EM_AUD_AAC;
    a.u8BitWidth = 1;
    a.u32SampleRate = 48000;
    a.u8Channel = 1;
    a.u32PtNumPerFrm = 1024;
    a.u32FrmNum = 30;
    a.u32ChnCnt = 2;
    return info;
}

struct CopiedFrame {
    EM_STREAM_TYPE_T type;
    QZ_U8 frameType;
    QZ_U32 frameLen, seq, encType, fps, gop, gopSeq, seqOfGop;
    QZ_U64 pts, pts1;
    std::vector<std::vector<QZ_U8>> packs;
    std::vector<QZ_U8> bytes() const {
        std::vector<QZ_U8> all;
        for (const auto& p : packs) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

class FrameCollector {
public:
    static QZ_S32 callback(QZ_U32, EM_STREAM_TYPE_T type, qz_frame_info_t* f, void* user) {
        auto* self = static_cast<FrameCollector*>(user);
        CopiedFrame c;
        c.type = type;
        c.frameType = f->u8FrameType;
        c.frameLen = f->u32FrameLen;
        c.seq = f->u32Seq;
        c.encType = f->u32EncType;
        c.fps = f->u32Fps;
        c.gop = f->u32Gop;
        c.gopSeq = f->u32GopSeq;
        c.seqOfGop = f->u32FrameSeqOfGop;
        c.pts = f->u64Pts;
        c.pts1 = f->u64Pts1;
        EXPECT_EQ(f->u8Tag[0], 'G');
        EXPECT_LE(f->u16PackCnt, QZ_FRAME_MAX_PACKS);
        for (QZ_U16 i = 0; i < f->u16PackCnt && i < QZ_FRAME_MAX_PACKS; i++) {
            const QZ_U8* addr = f->stPackInfo[i].pu8Addr;
            const QZ_U32 len = f->stPackInfo[i].u32Len;
            c.packs.emplace_back(addr, addr + len);
        }
        std::lock_guard<std::mutex> lk(self->m_);
        self->frames_.push_back(std::move(c));
        self->cv_.notify_all();
        return 0;
    }
    // Waits for `n` frames as long as they keep coming: an emulated encoder
    // slower than the input's pace, or short of CPU time, is waited for while
    // it makes progress (see qz::test::Progress).
    bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        std::unique_lock<std::mutex> lk(m_);
        return qz::test::wait_for_count(lk, cv_, [&] { return frames_.size(); }, n, limit);
    }
    std::vector<CopiedFrame> frames() {
        std::lock_guard<std::mutex> lk(m_);
        return frames_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m_);
        return frames_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<CopiedFrame> frames_;
};

class MediaTest : public RootTest {
protected:
    void SetUp() override {
        qz_mpp_hdmi_input_t in{640, 480, 30, 0, 1};
        ASSERT_EQ(qz_mpp_hdmi_input_write(&in), 0);
        qz_mpp_fault_clear();
        qz_mpp_trace_clear();
    }
    void TearDown() override {
        qz_mpp_fault_clear();
        for (int c = 0; c < 4; c++) qz_mpp_venc_set_slice_max_mbs(c, 0);
    }
};

}  // namespace qz::test
