// Audio decode pipeline: AAC registration, decoder channel 0 in stream
// mode, audio output device 1 at a fixed 48 kHz stereo, and sending AAC
// data with waits that give up once the stream is stopped.
#include "core/platform/hi3521a/qz_audio_decode.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/platform/hi3521a/qz_aac_adapter.h"
#include "util/log/qz_log.h"

namespace {

// Plays a received AAC stream: data handed in goes to a decoder channel, and a binding inside the
// SDK carries the decoded sound to the audio output. Init registers the codec and creates the
// decoder channel, start brings up the output and binds the two, and stop and uninit take these
// steps back. Sending works only between start and stop, governed by a running flag that stop
// clears under a lock so that a waiting sender wakes at once. A separate flag makes repeated init
// and uninit calls harmless.
constexpr const char* kLog = "core.audio_dec";
constexpr const char* kLogAdec = "core.decode_adec";
constexpr const char* kLogAo = "core.codec_ao";
// The one decoder channel in use; qz_plat_decode_recv_audio refuses a different number.
constexpr QZ_S32 kAdecChn = 0;
constexpr QZ_S32 kAoChn = 0;

struct qz_adec_ctrl_t {
    QZ_U32 u32Status;
    qz_audio_decode_info_t stAudioDecParam;
    qz_data_callback pfnCallBacks;
    void* pUser;
};

qz_adec_ctrl_t s_stAdecCtrl;
QZ_U8 s_u8Init = 0;
// Static because the channel attributes carry a pointer to it, which thus stays valid after
// qz_adec_start returns.
ADEC_ATTR_AAC_S s_stAacAttr;

// Set while the output runs; a send waiting for room re-checks it.
std::atomic<bool> s_bRunning{false};
// Guards the change of s_bRunning that s_waitWake announces. Stop is what signals it; freed room
// in the decoder is not signalled.
std::mutex s_waitLock;
std::condition_variable s_waitWake;

}  // namespace

// The codec for s32Payload has to be registered first, which is why init calls HI_MPI_ADEC_AacInit
// beforehand. Failure returns the SDK's own code, not -1.
int qz_adec_start(QZ_S32 s32AdecChn, QZ_S32 s32Payload) {
    ADEC_CHN_ATTR_S attr{};
    attr.enType = s32Payload;
    attr.u32BufSize = 20;
    attr.enMode = ADEC_MODE_STREAM;
    s_stAacAttr.enTransType = AAC_TRANS_TYPE_ADTS;
    // Must point to an ADEC_ATTR_AAC_S for an AAC payload, since OpenAACDecoder casts its
    // attribute pointer to that type.
    attr.pValue = &s_stAacAttr;
    QZ_S32 ret = HI_MPI_ADEC_CreateChn(s32AdecChn, &attr);
    if (ret != 0) {
        QZ_LOG(kLogAdec, QZ_LOG_ERROR, "HI_MPI_ADEC_CreateChn(%d) failed with %#x!", (int)s32AdecChn, (unsigned)ret);
        return ret;
    }
    QZ_LOG(kLogAdec, QZ_LOG_TRACE, "success");
    return 0;
}

int qz_adec_stop(QZ_S32 s32AdecChn) {
    QZ_S32 ret = HI_MPI_ADEC_DestroyChn(s32AdecChn);
    if (ret != 0) {
        QZ_LOG(kLogAdec, QZ_LOG_ERROR, "HI_MPI_ADEC_DestroyChn(%d) failed with %#x", (int)s32AdecChn, (unsigned)ret);
        return ret;
    }
    return 0;
}

int qz_ao_start(QZ_S32 s32AoDev) {
    // The output always runs like this, whatever the stream says.
    AIO_ATTR_S attr{};
    attr.enSamplerate = AUDIO_SAMPLE_RATE_48000;
    attr.enBitwidth = AUDIO_BIT_WIDTH_16;
    attr.enWorkmode = AIO_MODE_I2S_MASTER;
    attr.enSoundmode = AUDIO_SOUND_MODE_STEREO;
    attr.u32EXFlag = 0;
    attr.u32FrmNum = 30;
    // Equals one AACLC frame per channel, about 21.3 ms at 48000 Hz.
    attr.u32PtNumPerFrm = 1024;
    attr.u32ChnCnt = 2;
    attr.u32ClkSel = 0;
    attr.u32ClkChnCnt = 2;
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.enBitwidth:%d", (int)attr.enBitwidth);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.enWorkmode:%d", (int)attr.enWorkmode);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.enSoundmode:%d", (int)attr.enSoundmode);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.u32EXFlag:%d", (int)attr.u32EXFlag);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.u32FrmNum:%d", (int)attr.u32FrmNum);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.u32ChnCnt:%d", (int)attr.u32ChnCnt);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.u32ClkSel:%d", (int)attr.u32ClkSel);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.enSamplerate:%d", (int)attr.enSamplerate);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.u32PtNumPerFrm:%d", (int)attr.u32PtNumPerFrm);
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "stAioAttr.u32ClkChnCnt:%d", (int)attr.u32ClkChnCnt);
    // Attributes first, then the device, then its channel: each step builds on the one before.
    QZ_S32 ret = HI_MPI_AO_SetPubAttr(s32AoDev, &attr);
    if (ret != 0) {
        QZ_LOG(kLogAo, QZ_LOG_ERROR, "--- HI_MPI_AO_SetPubAttr(%d) failed with %#x", (int)s32AoDev, (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_AO_Enable(s32AoDev);
    if (ret != 0) {
        QZ_LOG(kLogAo, QZ_LOG_ERROR, "--- HI_MPI_AO_Enable(%d) failed with %#x", (int)s32AoDev, (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_AO_EnableChn(s32AoDev, kAoChn);
    if (ret != 0) {
        QZ_LOG(kLogAo, QZ_LOG_ERROR, "--- HI_MPI_AO_EnableChn(0) failed with %#x", (unsigned)ret);
        // Takes back the enable above, so a failed start does not leave the device running without
        // its channel.
        HI_MPI_AO_Disable(s32AoDev);
        return -1;
    }
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "success!");
    return 0;
}

// Reverse order of qz_ao_start. If the channel cannot be disabled, the device is left enabled and
// -1 returned.
int qz_ao_stop(QZ_S32 s32AoDev) {
    QZ_S32 ret = HI_MPI_AO_DisableChn(s32AoDev, kAoChn);
    if (ret != 0) {
        QZ_LOG(kLogAo, QZ_LOG_ERROR, "HI_MPI_AO_DisableChn failed with %#x!", (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_AO_Disable(s32AoDev);
    if (ret != 0) {
        QZ_LOG(kLogAo, QZ_LOG_ERROR, "HI_MPI_AO_Disable failed with %#x!", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogAo, QZ_LOG_TRACE, "success!");
    return 0;
}

// Once bound, the SDK moves decoded frames to the output itself; no code here touches them.
// qz_ao_unbindadec must name the same pair to undo it.
int qz_ao_bindadec(QZ_S32 s32AoDev, QZ_S32 s32AoChn, QZ_S32 s32AdecChn) {
    MPP_CHN_S src{HI_ID_ADEC, 0, s32AdecChn}, dst{HI_ID_AO, s32AoDev, s32AoChn};
    QZ_S32 ret = HI_MPI_SYS_Bind(&src, &dst);
    if (ret != 0) {
        QZ_LOG(kLogAo, QZ_LOG_ERROR, "HI_MPI_SYS_Bind failed with %#x", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_ao_unbindadec(QZ_S32 s32AoDev, QZ_S32 s32AoChn, QZ_S32 s32AdecChn) {
    MPP_CHN_S src{HI_ID_ADEC, 0, s32AdecChn}, dst{HI_ID_AO, s32AoDev, s32AoChn};
    QZ_S32 ret = HI_MPI_SYS_UnBind(&src, &dst);
    if (ret != 0) {
        QZ_LOG(kLogAo, QZ_LOG_ERROR, "HI_MPI_SYS_UnBind failed with %#x", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_plat_decode_audio_init(QZ_U32 u32Chnl, const qz_audio_decode_info_t* pstInfo) {
    if (u32Chnl >= 2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32Chnl);
        return -1;
    }
    // Comes before the null test, so a repeated call succeeds even without pstInfo, and new
    // parameters are ignored until an uninit.
    if (s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_WARN, "already inited");
        return 0;
    }
    if (pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    s_stAdecCtrl.stAudioDecParam = *pstInfo;
    if (HI_MPI_ADEC_AacInit() != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_ADEC_AacInit error");
        return -1;
    }
    if (qz_adec_start(kAdecChn, PT_AAC) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "adec_start error");
        return -1;
    }
    // Set last, so a failed init can simply be called again; registering the codec twice is
    // harmless.
    s_u8Init = 1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

int qz_plat_decode_audio_uninit(QZ_U32 u32Chnl) {
    (void)u32Chnl;
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "not inited");
        return 0;
    }
    if (qz_adec_stop(kAdecChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "adec_stop error");
        return -1;
    }
    // Cleared only after the channel is gone, so a failed uninit can be repeated.
    s_u8Init = 0;
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

int qz_plat_decode_start_audio(QZ_U32 u32Chnl) {
    (void)u32Chnl;
    if (qz_ao_start(QZ_AO_DEV) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ao_start error");
        return -1;
    }
    if (qz_ao_bindadec(QZ_AO_DEV, kAoChn, kAdecChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ao_bindadec error");
        return -1;
    }
    // Opens the gate for qz_plat_decode_recv_audio, once output and binding are in place.
    s_bRunning = true;
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

int qz_plat_decode_stop_audio(QZ_U32 u32Chnl) {
    (void)u32Chnl;
    {
        // Changed under the lock so that it cannot fall between a sender's test of the flag and
        // its going to sleep, where the notify would be missed.
        std::lock_guard<std::mutex> lk(s_waitLock);
        s_bRunning = false;
    }
    s_waitWake.notify_all();
    if (qz_ao_stop(QZ_AO_DEV) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ao_stop error");
        return -1;
    }
    if (qz_ao_unbindadec(QZ_AO_DEV, kAoChn, kAdecChn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "ao_unbindadec error");
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
    return 0;
}

// Returns 0 once the decoder has taken the data. pData must stay valid until the return, since a
// full decoder makes the loop offer the same buffer again.
int qz_plat_decode_recv_audio(QZ_U32 u32Chnl, QZ_U32 u32DecChnl, QZ_S8* pData, QZ_U32 u32Size) {
    (void)u32Chnl;
    if (u32DecChnl != (QZ_U32)kAdecChn || pData == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32DecChnl);
        return -1;
    }
    AUDIO_STREAM_S stream{};
    stream.pStream = reinterpret_cast<QZ_U8*>(pData);
    stream.u32Len = u32Size;
    // Before start and after stop the body is skipped, so the data is refused with a warning and
    // -1.
    while (s_bRunning.load()) {
        // Never an unbounded block: a decoder that takes nothing more must
        // not hold the caller past the stop.
        QZ_S32 ret = HI_MPI_ADEC_SendStream(kAdecChn, &stream, 0);
        if (ret == 0) return 0;
        // A full buffer is the one result worth retrying; other errors end the call.
        if (ret != QZ_MPP_ERR(HI_ID_ADEC, MPP_EN_BUF_FULL)) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_ADEC_SendStreamfailed with %#x", (unsigned)ret);
            return -1;
        }
        std::unique_lock<std::mutex> lk(s_waitLock);
        // Sleeps at most QZ_ADEC_SEND_WAIT_MS before trying again, and wakes early on stop. The
        // lock is released at the end of the pass, so it is not held while sending.
        s_waitWake.wait_for(lk, std::chrono::milliseconds(QZ_ADEC_SEND_WAIT_MS), [] { return !s_bRunning.load(); });
    }
    QZ_LOG(kLog, QZ_LOG_WARN, "audio stopped, data not sent");
    return -1;
}
