// Audio encode pipeline: AAC registration, audio input, the encoder channel
// bound to it, and the reader thread that hands every ADTS frame on.
#include "core/platform/hi3521a/qz_audio_encode.h"

#include <poll.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/platform/hi3521a/qz_aac_adapter.h"
#include "util/log/qz_log.h"

namespace {

// Captures sound, has the SDK encode it to AAC and delivers the frames to the user's callback.
// Init stores the parameters, registers the codec and starts the audio input; start creates an
// encoder channel, binds the input to it and launches a reader thread. That thread waits on the
// channel's descriptor, wraps each fetched frame in a frame record and passes it through an
// internal callback, which turns the channel number into a stream type. Stop joins the reader
// before the channel is unbound and destroyed, and the input is shut down last. Parameters,
// callbacks and reader state are file-wide, so one encoder runs at a time.
constexpr const char* kLog = "core.audio_enc";
constexpr const char* kLogAenc = "core.audio_aenc";
constexpr const char* kLogAi = "core.audio_ai";
constexpr QZ_S32 kAiDev = 0;
constexpr QZ_S32 kAiChn = 0;
constexpr QZ_S32 kAencChn = 0;

// Handed as pUser to the internal callback; its own pUser is the one the application gave to
// qz_plat_encode_audio_start.
struct qz_aenc_ctrl_t {
    QZ_U32 u8Status;
    qz_audio_encode_info_t stAudioEncParam;
    qz_data_callback pfnCallBacks;
    void* pUser;
};

struct qz_aenc_getstream_t {
    // Run flag shared by the controlling thread and the reader, hence atomic. The reader also
    // clears it when it ends by itself.
    std::atomic<bool> bThreadStart{false};
    FILE* pfd = nullptr;
    QZ_S32 s32AencChl = 0;
    // Reused for every frame, so a callback must copy what it wants to keep.
    qz_frame_info_t stAudioData{};
    std::thread hGetAStream;
    qz_aenc_data_callback pfnCallBack = nullptr;
    void* pUser = nullptr;
    QZ_U8 audio_source_flag = 0;
};

qz_aenc_ctrl_t s_stAencCtrl;
QZ_U8 s_u8Init = 0;
// The encoder channel exists (start to stop): uninit stops it only then, so
// a stop followed by an uninit logs no false failures.
bool s_bAencStarted = false;
qz_aenc_getstream_t gs_staPara;
// Static because the encoder channel attributes carry a pointer to it.
AENC_ATTR_AAC_S s_stAacAttr;

// Body of the reader thread: wait, fetch, deliver, release. It ends when the run flag is cleared,
// when the descriptor is invalid, or on a poll or SDK error; in each case the thread still has to
// be joined by qz_aenc_stopget_onestream.
void qz_aenc_get_onestreamproc(qz_aenc_getstream_t* p) {
    prctl(PR_SET_NAME, "hi_AencProc");
    const QZ_S32 fd = HI_MPI_AENC_GetFd(p->s32AencChl);
    bool failed = false;
    while (p->bThreadStart.load() && fd >= 0) {
        pollfd pfd{fd, POLLIN, 0};
        // The timeout makes the loop look at the run flag again when no sound arrives, so a stop
        // waits about one second at most for an idle reader.
        int n = poll(&pfd, 1, 1000);
        if (n < 0) break;
        if (n == 0) {
            QZ_LOG(kLogAenc, QZ_LOG_WARN, "--- get aenc stream select time out");
            continue;
        }
        AUDIO_STREAM_S stream{};
        // Does not block, as poll has just reported data.
        QZ_S32 ret = HI_MPI_AENC_GetStream(p->s32AencChl, &stream, 0);
        if (ret != 0) {
            QZ_LOG(kLogAenc, QZ_LOG_ERROR, "--- HI_MPI_AENC_GetStream(%d), failed with %#x", (int)p->s32AencChl,
                   (unsigned)ret);
            failed = true;
            break;
        }
        if (p->pfd != nullptr) fwrite(stream.pStream, 1, stream.u32Len, p->pfd);
        qz_frame_info_t& f = p->stAudioData;
        // Clears what the previous frame left in fields that are not set below.
        memset(&f, 0, sizeof(f));
        f.u8Tag[0] = 'G';
        f.u8Tag[1] = 'G';
        f.u32FrameLen = stream.u32Len;
        f.u8FrameType = QZ_FRAME_TYPE_AUDIO;
        f.u32EncType = QZ_FRAME_ENC_AAC;
        f.u64Pts = stream.u64TimeStamp;
        // With a timestamp in microseconds this is the time in 48 kHz samples: 1000000 gives
        // 48000. Multiplying first keeps the fraction: 21333 gives 1023, while dividing first
        // would give 21 * 48 = 1008.
        f.u64Pts1 = stream.u64TimeStamp * 48 / 1000;
        f.u32Seq = stream.u32Seq;
        f.u16PackCnt = 1;
        // Points into the SDK's buffer without a copy, so it is valid only until the release
        // below.
        f.stPackInfo[0].pu8Addr = stream.pStream;
        f.stPackInfo[0].u32Len = stream.u32Len;
        p->audio_source_flag = 1;
        // Runs on the reader thread while the stream buffer is still held. A slow callback delays
        // the release, and one that stops the encoder would make this thread join itself.
        if (p->pfnCallBack != nullptr) p->pfnCallBack(p->s32AencChl, &f, p->pUser);
        // Must follow each successful fetch, or the channel would run out of buffers.
        ret = HI_MPI_AENC_ReleaseStream(p->s32AencChl, &stream);
        if (ret != 0) {
            QZ_LOG(kLogAenc, QZ_LOG_ERROR, "--- HI_MPI_AENC_ReleaseStream(%d), failed with %#x", (int)p->s32AencChl,
                   (unsigned)ret);
            failed = true;
            break;
        }
    }
    if (!failed) QZ_LOG(kLogAenc, QZ_LOG_TRACE, "--- AUDIO Aenc Proc exit");
    p->bThreadStart = false;
}

int qz_aenc_startget_onestream(QZ_S32 s32AencChn) {
    // Set before the thread exists; otherwise the reader could find the flag still false and end
    // at once.
    gs_staPara.bThreadStart = true;
    gs_staPara.s32AencChl = s32AencChn;
    gs_staPara.pfd = nullptr;
    try {
        // Assigning over a thread that has not been joined would terminate the process, so
        // qz_aenc_stopget_onestream has to run between two starts. The constructor throws if no
        // thread can be created, which the handler turns into -1.
        gs_staPara.hGetAStream = std::thread(qz_aenc_get_onestreamproc, &gs_staPara);
    } catch (...) {
        gs_staPara.bThreadStart = false;
        return -1;
    }
    return 0;
}

// The thread is joined whenever it exists, also when it already ended on a
// fetch error and cleared its run flag itself.
void qz_aenc_stopget_onestream() {
    gs_staPara.bThreadStart = false;
    if (gs_staPara.hGetAStream.joinable()) gs_staPara.hGetAStream.join();
}

// The input's frames then flow to the encoder inside the SDK. qz_aenc_unbindai must be given the
// same three numbers.
int qz_aenc_bindai(QZ_S32 aiDev, QZ_S32 aiChn, QZ_S32 aencChn) {
    MPP_CHN_S src{HI_ID_AI, aiDev, aiChn}, dst{HI_ID_AENC, 0, aencChn};
    return HI_MPI_SYS_Bind(&src, &dst);
}

int qz_aenc_unbindai(QZ_S32 aiDev, QZ_S32 aiChn, QZ_S32 aencChn) {
    MPP_CHN_S src{HI_ID_AI, aiDev, aiChn}, dst{HI_ID_AENC, 0, aencChn};
    return HI_MPI_SYS_UnBind(&src, &dst);
}

void qz_hisi3521d_aacinit() {
    if (HI_MPI_AENC_AacInit() != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "AAC Init failed!");
    QZ_LOG(kLog, QZ_LOG_TRACE, "success!");
}

int qz_plat3521d_ai_start(const qz_codec_audio_info_t* info) {
    AIO_ATTR_S attr;
    qz_ai_fill_attr(info, &attr);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.enBitwidth:%d", (int)attr.enBitwidth);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.enWorkmode:%d", (int)attr.enWorkmode);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.enSoundmode:%d", (int)attr.enSoundmode);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.u32EXFlag:%d", (int)attr.u32EXFlag);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.u32FrmNum:%d", (int)attr.u32FrmNum);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.u32ChnCnt:%d", (int)attr.u32ChnCnt);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.u32ClkSel:%d", (int)attr.u32ClkSel);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.enSamplerate:%d", (int)attr.enSamplerate);
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "stAioAttr.u32PtNumPerFrm:%d", (int)attr.u32PtNumPerFrm);
    if (qz_ai_create(kAiDev, &attr) != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "qz_ai_create error");
        return -1;
    }
    if (qz_ai_start_chn(kAiDev, &attr) != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "qz_ai_start_chn error");
        // Disables the device that qz_ai_create enabled, so a failed start leaves no input
        // running.
        qz_ai_destroy(kAiDev);
        return -1;
    }
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "successed!");
    return 0;
}

// Channel first, then device, the reverse of the start. If the channel fails to stop, the device
// is left enabled.
int qz_plat3521_ai_stop() {
    if (qz_ai_stop_chn(kAiDev, kAiChn) != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "qz_ai_stop_chn error");
        return -1;
    }
    if (qz_ai_destroy(kAiDev) != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "qz_ai_destroy error");
        return -1;
    }
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "successed!");
    return 0;
}

// Sits between the reader and the application: it maps the channel back to the stream type that
// qz_plat_encode_audio_start was given and swaps the internal pUser for the application's.
void qz_plat3521d_aenc_data_callback(int s32AencChn, qz_frame_info_t* pstFrame, void* pUser) {
    auto* ctrl = static_cast<qz_aenc_ctrl_t*>(pUser);
    if (ctrl == nullptr) return;
    EM_STREAM_TYPE_T type = qz_chn_mapping_astreamtype(s32AencChn);
    if (ctrl->pfnCallBacks != nullptr) ctrl->pfnCallBacks(0, type, pstFrame, ctrl->pUser);
}

int qz_plat3521d_aenc_start(QZ_S32 chn) {
    if (qz_aenc_create_chn(chn, &s_stAencCtrl.stAudioEncParam.stAudioInfo[0]) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_aenc_create_chn error");
        return -1;
    }
    if (qz_aenc_start_chn(kAiDev, kAiChn, chn, qz_plat3521d_aenc_data_callback, &s_stAencCtrl) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_aenc_start_chn error");
        // qz_aenc_start_chn has undone its own binding by now, so only the channel is left to
        // remove.
        qz_aenc_destroy_chn(chn);
        return -1;
    }
    s_bAencStarted = true;
    return 0;
}

void qz_plat3521d_aenc_stop(QZ_S32 chn) {
    // The result is not used: the channel is to be destroyed even if unbinding failed. The reader
    // has been joined by then, so it no longer fetches from the channel.
    qz_aenc_stop_chn(kAiDev, kAiChn, chn);
    if (qz_aenc_destroy_chn(chn) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_aenc_destroy_chn error");
    s_bAencStarted = false;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
}

}  // namespace

// Translates the application's settings to SDK values. The rate is fixed at QZ_AUDIO_CAPTURE_RATE,
// which qz_aenc_create_chn uses as well, so capture and encoder agree.
void qz_ai_fill_attr(const qz_codec_audio_info_t* pstInfo, AIO_ATTR_S* pstAttr) {
    // The caller passes an uninitialised structure, so fields not set below would otherwise hold
    // garbage.
    memset(pstAttr, 0, sizeof(*pstAttr));
    pstAttr->enSamplerate = QZ_AUDIO_CAPTURE_RATE;
    // 1 is the code for 16 bits, not a byte count. AAC needs it, since EncodeAACFrm refuses other
    // widths.
    pstAttr->enBitwidth = pstInfo->u8BitWidth == 1 ? AUDIO_BIT_WIDTH_16 : AUDIO_BIT_WIDTH_8;
    pstAttr->enWorkmode = pstInfo->u32workmode == 1 ? AIO_MODE_I2S_SLAVE : AIO_MODE_I2S_MASTER;
    // A code, not a count: 1 means stereo and other values mono. qz_aenc_create_chn reads it the
    // same way, and EncodeAACFrm refuses mono frames on a stereo encoder.
    pstAttr->enSoundmode = pstInfo->u8Channel == 1 ? AUDIO_SOUND_MODE_STEREO : AUDIO_SOUND_MODE_MONO;
    pstAttr->u32EXFlag = pstInfo->u32EXFlag;
    pstAttr->u32FrmNum = pstInfo->u32FrmNum;
    pstAttr->u32PtNumPerFrm = pstInfo->u32PtNumPerFrm;
    pstAttr->u32ChnCnt = pstInfo->u32ChnCnt;
    pstAttr->u32ClkChnCnt = pstInfo->u32ChnCnt;
    pstAttr->u32ClkSel = pstInfo->u32ClkSel;
}

// The attributes have to be in place before the device is enabled. Its counterpart is
// qz_ai_destroy.
int qz_ai_create(QZ_S32 s32AiDev, const AIO_ATTR_S* pstAttr) {
    if (pstAttr == nullptr) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "qz_ai_create bad param");
        return -1;
    }
    QZ_S32 ret = HI_MPI_AI_SetPubAttr(s32AiDev, pstAttr);
    if (ret != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "HI_MPI_AI_SetPubAttr failed with %#x!", (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_AI_Enable(s32AiDev);
    if (ret != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "HI_MPI_AI_Enable failed with %#x!", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "successed!");
    return 0;
}

int qz_ai_start_chn(QZ_S32 s32AiDev, const AIO_ATTR_S* pstAttr) {
    (void)pstAttr;
    QZ_S32 ret = HI_MPI_AI_EnableChn(s32AiDev, kAiChn);
    if (ret != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "qz_ai_start_chn error chn[%d]", (int)kAiChn);
        return -1;
    }
    return 0;
}

int qz_ai_stop_chn(QZ_S32 s32AiDev, QZ_S32 s32AiChn) {
    QZ_S32 ret = HI_MPI_AI_DisableChn(s32AiDev, s32AiChn);
    if (ret != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "HI_MPI_AI_DisableChn failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_ai_destroy(QZ_S32 s32AiDev) {
    QZ_S32 ret = HI_MPI_AI_Disable(s32AiDev);
    if (ret != 0) {
        QZ_LOG(kLogAi, QZ_LOG_ERROR, "HI_MPI_AI_Disable failed with %#x!", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogAi, QZ_LOG_TRACE, "success\n");
    return 0;
}

int qz_aenc_create_chn(QZ_S32 s32AencChn, const qz_codec_audio_info_t* pstInfo) {
    AENC_CHN_ATTR_S attr{};
    if (pstInfo->u8EncType == EM_AUD_AAC) {
        attr.enType = PT_AAC;
        attr.u32BufSize = 30;
        // Must be 1024 for the AACLC profile chosen below, since EncodeAACFrm refuses a frame with
        // another sample count.
        attr.u32PtNumPerFrm = pstInfo->u32PtNumPerFrm;
        s_stAacAttr.enAACType = AAC_TYPE_AACLC;
        // Has to lie in the AACLC window of the capture rate. It fits mono and stereo at 32000,
        // 44100 and 48000 Hz, but at 8000 Hz mono the maximum is 48000 and the encoder would not
        // open.
        s_stAacAttr.enBitRate = 96000;
        s_stAacAttr.enBitWidth = AUDIO_BIT_WIDTH_16;
        // Encoded and labelled at the rate the input really captures: a
        // different rate in the ADTS header would play the sound too fast
        // or too slow.
        s_stAacAttr.enSmpRate = QZ_AUDIO_CAPTURE_RATE;
        s_stAacAttr.enSoundMode = pstInfo->u8Channel == 1 ? AUDIO_SOUND_MODE_STEREO : AUDIO_SOUND_MODE_MONO;
        s_stAacAttr.enTransType = AAC_TRANS_TYPE_ADTS;
        // 0 passes the range test in AencAACCheckConfig and leaves the bandwidth to the encoder.
        s_stAacAttr.s16BandWidth = 0;
        attr.pValue = &s_stAacAttr;
    }
    QZ_S32 ret = HI_MPI_AENC_CreateChn(s32AencChn, &attr);
    if (ret != 0) {
        QZ_LOG(kLogAenc, QZ_LOG_ERROR, "HI_MPI_AENC_CreateChn failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_aenc_destroy_chn(QZ_S32 s32AencChn) {
    QZ_S32 ret = HI_MPI_AENC_DestroyChn(s32AencChn);
    if (ret != 0) {
        QZ_LOG(kLogAenc, QZ_LOG_ERROR, "HI_MPI_AENC_DestroyChn Aenc_chn[%d] failed with %#x!", (int)s32AencChn,
               (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_aenc_start_chn(QZ_S32 s32AiDev, QZ_S32 s32AiChn, QZ_S32 s32AencChn, qz_aenc_data_callback pfnCallBack,
                      void* pUser) {
    // Stored before the reader starts, because its first frame may arrive straight away.
    gs_staPara.pfnCallBack = pfnCallBack;
    gs_staPara.pUser = pUser;
    QZ_S32 ret = qz_aenc_bindai(s32AiDev, s32AiChn, s32AencChn);
    if (ret != 0) {
        QZ_LOG(kLogAenc, QZ_LOG_ERROR, "HI_MPI_SYS_Bind failed with %#x!", (unsigned)ret);
        QZ_LOG(kLogAenc, QZ_LOG_ERROR, "qz_aenc_start_chnn error");
        return -1;
    }
    if (qz_aenc_startget_onestream(s32AencChn) != 0) {
        QZ_LOG(kLogAenc, QZ_LOG_ERROR, "qz_aenc_start_chnn error");
        // Undoes the binding, so the caller has just the channel to destroy.
        qz_aenc_unbindai(s32AiDev, s32AiChn, s32AencChn);
        return -1;
    }
    QZ_LOG(kLogAenc, QZ_LOG_TRACE, "successed!");
    return 0;
}

int qz_aenc_stop_chn(QZ_S32 s32AiDev, QZ_S32 s32AiChn, QZ_S32 s32AencChn) {
    // Comes before the unbinding, so the reader has delivered and released its last frame when the
    // channel loses its source.
    qz_aenc_stopget_onestream();
    QZ_S32 ret = qz_aenc_unbindai(s32AiDev, s32AiChn, s32AencChn);
    if (ret != 0) {
        QZ_LOG(kLogAenc, QZ_LOG_ERROR, "qz_aenc_unbindai failed with %#x!", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLogAenc, QZ_LOG_TRACE, "successed!");
    return 0;
}

// A thread stays joinable after its function has returned, so 1 means there is a reader still to
// be joined, even if it already ended on an error; 0 follows the join.
int qz_aenc_reader_alive(void) { return gs_staPara.hGetAStream.joinable() ? 1 : 0; }

int qz_plat_encode_audio_init(QZ_U32 u32Chnl, const qz_audio_encode_info_t* pstInfo) {
    if (u32Chnl >= 2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32Chnl);
        return -1;
    }
    if (pstInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    // Kept as a copy because the encoder channel is created later, in start, from the same
    // stAudioInfo[0] that sets up the input here.
    s_stAencCtrl.stAudioEncParam = *pstInfo;
    qz_hisi3521d_aacinit();
    if (qz_plat3521d_ai_start(&s_stAencCtrl.stAudioEncParam.stAudioInfo[0]) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat3521d_ai_start error");
        return -1;
    }
    s_u8Init = 1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return 0;
}

int qz_plat_encode_audio_start(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, qz_data_callback pfnCallBack, void* pUser) {
    (void)u32Chnl;
    int chn = qz_astreamtype_mapping_chn(enType);
    if (chn < 0) return -1;
    // Filled in before the encoder starts, since the reader thread may call back before this
    // function returns.
    s_stAencCtrl.pfnCallBacks = pfnCallBack;
    s_stAencCtrl.pUser = pUser;
    s_stAencCtrl.u8Status = 1;
    if (qz_plat3521d_aenc_start(chn) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat3521d_aenc_start error");
        s_stAencCtrl.u8Status = 0;
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return 0;
}

int qz_plat_encode_audio_stop(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType) {
    if (u32Chnl > 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
        return -1;
    }
    // Makes a second stop succeed without touching the SDK.
    if (!s_bAencStarted) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already stopped");
        return 0;
    }
    int chn = qz_astreamtype_mapping_chn(enType);
    // A type without a channel falls back to channel 0 here, while start refuses it, so a stop
    // still takes the encoder down.
    qz_plat3521d_aenc_stop(chn < 0 ? kAencChn : chn);
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return 0;
}

int qz_plat_encode_audio_uninit(QZ_U32 u32Chnl) {
    (void)u32Chnl;
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "not inited");
        return 0;
    }
    // The encoder goes first because it is bound to the input, which is shut down next.
    if (s_bAencStarted) qz_plat3521d_aenc_stop(kAencChn);
    qz_plat3521_ai_stop();
    s_u8Init = 0;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return 0;
}
