// Codec facade: sets the pipelines up from one codec description, starts and
// stops the streams, and forwards every encoded frame to its stream's
// callback while that stream is started.
#include "core/platform/common/qz_interface_codec.h"

#include <atomic>

#include "core/platform/hi3521a/qz_plat_pipeline.h"
#include "util/log/qz_log.h"

namespace {

constexpr const char* kLog = "core.soc";

// State of one stream. u8Status is 1 from a successful start until stop. The atomic fields are
// read in frame callbacks while start and stop may be changing them; u8Type is plain and is
// written before the pipeline starts.
struct qz_codec_video_ctrl_t {
    QZ_U8 u8Type;
    std::atomic<QZ_U8> u8Status{0};
    std::atomic<qz_data_callback> pfnDataCallBack{nullptr};
    std::atomic<void*> pUser{nullptr};
};

// Its address goes to the video encoder as pUser and comes back in qz_video_callback. The slots
// are indexed by stream type, 0 main and 1 sub.
struct qz_codec_video_part_t {
    qz_codec_video_ctrl_t stCtrl[2];
    qz_codec_video_info_t stInfo[2];  // copy area, not filled
};

// Audio's stream type is 2 but its slot is 0, so the type must not be used as an index here.
struct qz_codec_audio_part_t {
    qz_codec_video_ctrl_t stCtrl[1];
    qz_codec_audio_info_t stInfo[1];  // copy area, not filled
};

struct qz_codec_ctrl_t {
    QZ_U8 u8CodecType;
    qz_codec_video_part_t stCodecVideo;
    qz_codec_audio_part_t stCodecAudio;
};

// One static instance, as there is one channel. It lives as long as the process, so the pointers
// to its parts that the pipelines receive do not dangle after a stop.
qz_codec_ctrl_t s_stCodeCtrl;
std::atomic<QZ_U8> s_u8Init{0};

// Picks the encoder or decoder calls for start and stop. Meaningful after a successful init, which
// stores the type.
bool encode_build() { return (s_stCodeCtrl.u8CodecType & QZ_CODEC_TYPE_ENCODE) != 0; }

// True means reject: any channel but 0 is logged and refused.
bool bad_channel(QZ_U32 u32Chnl) {
    if (u32Chnl == 0) return false;
    QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32Chnl);
    return true;
}

// The stream's slot, or null for an index outside the table.
qz_codec_video_ctrl_t* slot(QZ_U32 type) {
    if (type <= EM_STREAM_VIDEO_2) return &s_stCodeCtrl.stCodecVideo.stCtrl[type];
    if (type == EM_STREAM_AUDIO) return &s_stCodeCtrl.stCodecAudio.stCtrl[0];
    return nullptr;
}

// The callback is loaded once, so the pointer tested is the pointer called. Frames that arrive
// before start has set u8Status to 1 are dropped as well.
void forward(qz_codec_video_ctrl_t* s, QZ_U32 u32Chnl, qz_frame_info_t* pstFrame) {
    qz_data_callback cb = s->pfnDataCallBack.load();
    // A stopped stream forwards nothing, also a frame already on its way.
    if (cb != nullptr && s->u8Status.load() == 1) cb(u32Chnl, (EM_STREAM_TYPE_T)s->u8Type, pstFrame, s->pUser.load());
}

QZ_S32 qz_video_callback(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, qz_frame_info_t* pstFrame, void* pUser) {
    auto* part = static_cast<qz_codec_video_part_t*>(pUser);
    // The unsigned comparison also rejects negative types, which keeps the index at 0 or 1.
    if (part != nullptr && (unsigned)enType <= EM_STREAM_VIDEO_2) forward(&part->stCtrl[enType], u32Chnl, pstFrame);
    return 0;
}

QZ_S32 qz_audio_callback(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, qz_frame_info_t* pstFrame, void* pUser) {
    auto* part = static_cast<qz_codec_audio_part_t*>(pUser);
    if (part != nullptr && enType == EM_STREAM_AUDIO) forward(&part->stCtrl[0], u32Chnl, pstFrame);
    return 0;
}

// Runs after a failure at any step of init and tears down both directions, so each platform uninit
// has to accept a pipeline that was never set up.
void undo_init(QZ_U32 u32Chnl) {
    qz_plat_encode_video_uninit(u32Chnl);
    qz_plat_encode_audio_uninit(u32Chnl);
    qz_plat_decode_audio_uninit(u32Chnl);
    qz_plat_decode_video_uninit(u32Chnl);
}

}  // namespace

// Sets up video, then audio, for one direction; audio is not tried when video fails. A failure
// tears everything down and leaves s_u8Init at 0, so init can be called again.
int qz_interface_codec_init(QZ_U32 u32Chnl, const qz_codec_info_t* pstCodecInfo) {
    if (bad_channel(u32Chnl)) return -1;
    if (pstCodecInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    // A repeated call succeeds but ignores its description; a new one takes effect only after
    // deinit.
    if (s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already inited!");
        return 0;
    }
    // Read for the trace line alone, from the encode half even when a decoder is being set up.
    QZ_PIC_SIZE_E enSize = pstCodecInfo->stEncInfo.stVEncInfo.stVideoInfo[0].enSize;
    QZ_LOG(kLog, QZ_LOG_TRACE, "pstCodecInfo->stEncInfo.stVEncInfo.stVideoInfo[0].enSize:%d", (int)enSize);
    QZ_LOG(kLog, QZ_LOG_WARN, "codec start init");
    const QZ_U8 type = pstCodecInfo->u8CodecType;
    const char* failed = nullptr;
    if (type & QZ_CODEC_TYPE_ENCODE) {
        if (qz_plat_encode_video_init(u32Chnl, &pstCodecInfo->stEncInfo.stVEncInfo) != 0)
            failed = "qz_plat_encode_video_init failure!";
        else if (qz_plat_encode_audio_init(u32Chnl, &pstCodecInfo->stEncInfo.stAEncInfo) != 0)
            failed = "qz_plat_encode_audio_init failure!";
    } else if (type & QZ_CODEC_TYPE_DECODE) {
        if (qz_plat_decode_video_init(u32Chnl, &pstCodecInfo->stDecInfo.stVDecInfo) != 0)
            failed = "qz_plat_decode_video_init failure!";
        else if (qz_plat_decode_audio_init(u32Chnl, &pstCodecInfo->stDecInfo.stADecInfo) != 0)
            failed = "qz_plat_decode_audio_init failure!";
    } else {
        failed = "not support codec type!";
    }
    if (failed != nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", failed);
        QZ_LOG(kLog, QZ_LOG_ERROR, "ERROR!!!");
        undo_init(u32Chnl);
        return -1;
    }
    // Stored before the flag, so code that sees s_u8Init set also finds the direction that
    // encode_build() needs.
    s_stCodeCtrl.u8CodecType = type;
    s_u8Init = 1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "Successed!!!");
    return 0;
}

// Records the consumer in the stream's slot, starts the matching pipeline, and marks the stream
// started last. Encoders get the facade's own callback, which reaches the consumer through
// forward(); the decoder calls take none.
int qz_interface_codec_start(QZ_U32 u32Chnl, EM_STREAM_TYPE_T u8Type, qz_data_callback pfnCallBack, void* pUser) {
    if (bad_channel(u32Chnl)) return -1;
#if QZ_BUILD_TX
    // Receiver builds may pass null, since decoded streams are not delivered through this
    // callback.
    if (pfnCallBack == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_data_callback : bad parameter");
        return -1;
    }
#endif
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_interface_codec_start:no init!!!, %d[%d]", (int)s_u8Init.load(), (int)u8Type);
        return -1;
    }
    qz_codec_video_ctrl_t* s = slot((QZ_U32)u8Type);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // A second start returns 0 and keeps the first callback and pUser; stop the stream first to
    // replace them.
    if (s->u8Status.load() == 1) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already started %d", (int)u8Type);
        return 0;
    }
    // Filled in before the pipeline starts, because frames can arrive before the platform call
    // returns.
    s->pfnDataCallBack = pfnCallBack;
    s->pUser = pUser;
    s->u8Type = (QZ_U8)u8Type;
    int ret;
    if (u8Type != EM_STREAM_AUDIO) {
        if (encode_build()) {
            QZ_LOG(kLog, QZ_LOG_TRACE, "pstCallBack :%p", (void*)pfnCallBack);
            ret = qz_plat_encode_video_start(u32Chnl, u8Type, qz_video_callback, &s_stCodeCtrl.stCodecVideo);
        } else {
            ret = qz_plat_decode_start_video(u32Chnl, u8Type);
        }
    } else {
        ret = encode_build()
                  ? qz_plat_encode_audio_start(u32Chnl, EM_STREAM_AUDIO, qz_audio_callback, &s_stCodeCtrl.stCodecAudio)
                  : qz_plat_decode_start_audio(u32Chnl);
    }
    // Shared by video and audio. The pipeline is stopped in case it came up partly, and u8Status
    // stays 0, so the stored callback is not called and start can be retried.
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "audio start failre!");
        if (u8Type != EM_STREAM_AUDIO) {
            if (encode_build()) qz_plat_encode_video_stop(u32Chnl, u8Type);
            else qz_plat_decode_stop_video(u32Chnl, u8Type);
        } else if (encode_build()) {
            qz_plat_encode_audio_stop(u32Chnl, u8Type);
        } else {
            qz_plat_decode_stop_audio(u32Chnl);
        }
        return -1;
    }
    s->u8Status = 1;
    return 0;
}

// Stopping a stopped stream succeeds. The callback and pUser stay in the slot until the next start
// overwrites them; u8Status alone keeps them from being used.
int qz_interface_codec_stop(QZ_U32 u32Chnl, EM_STREAM_TYPE_T u8Type) {
    if (bad_channel(u32Chnl)) return -1;
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_interface_codec_start:no init!!!");
        return -1;
    }
    qz_codec_video_ctrl_t* s = slot((QZ_U32)u8Type);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    if (s->u8Status.load() == 0) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already stoped %d", (int)u8Type);
        return 0;
    }
    // Cleared before the pipeline stops, so a reader still delivering a
    // frame forwards nothing from here on.
    s->u8Status = 0;
    if (u8Type != EM_STREAM_AUDIO) {
        if (encode_build()) qz_plat_encode_video_stop(u32Chnl, u8Type);
        else qz_plat_decode_stop_video(u32Chnl, u8Type);
    } else if (encode_build()) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "enter stop audio");
        qz_plat_encode_audio_stop(u32Chnl, u8Type);
    } else {
        qz_plat_decode_stop_audio(u32Chnl);
    }
    return 0;
}

// Unlike stop, this fails for a stream that is not started. Audio is refused, and receiver builds
// make the checks without sending a request.
int qz_interface_codec_requestidr(QZ_U32 u32Chnl, EM_STREAM_TYPE_T u8Type) {
    if (bad_channel(u32Chnl)) return -1;
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_WARN, "not init!");
        return -1;
    }
    if ((unsigned)u8Type > EM_STREAM_VIDEO_2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    if (s_stCodeCtrl.stCodecVideo.stCtrl[u8Type].u8Status.load() == 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "not started %d", (int)u8Type);
        return -1;
    }
#if QZ_BUILD_TX
    qz_plat_encode_request_idr(u32Chnl, u8Type, nullptr);
#endif
    return 0;
}

// Stop the streams first: u8Status is left as it is, and a later start would take a slot still at
// 1 as already started. The build, not u8CodecType, decides which side is torn down.
int qz_interface_codec_deinit(QZ_U32 u32Chnl) {
    if (bad_channel(u32Chnl)) return -1;
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already deinited!");
        return 0;
    }
    // A failed uninit does not skip the next one. Either failure gives -1, but s_u8Init is cleared
    // all the same, so a second deinit returns 0.
    int result = 0;
#if QZ_BUILD_RX
    QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat_decode_audio_uninit");
    if (qz_plat_decode_audio_uninit(u32Chnl) != 0) result = -1;
    if (qz_plat_decode_video_uninit(u32Chnl) != 0) result = -1;
#else
    if (qz_plat_encode_audio_uninit(u32Chnl) != 0) result = -1;
    // A teardown that could not release the device is reported, not hidden.
    if (qz_plat_encode_video_uninit(u32Chnl) != 0) result = -1;
#endif
    s_u8Init = 0;
    return result;
}

int qz_interface_codec_send_vdata(QZ_U32 u32Chnl, QZ_U32 u32DecChnl, QZ_S8* pData, QZ_U32 u32Size, QZ_U64 u64Pts) {
    (void)u64Pts;
    if (bad_channel(u32Chnl)) return -1;
    if (u32DecChnl > EM_STREAM_VIDEO_2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32DecChnl);
        return -1;
    }
    // Data for a stream that is not started is dropped and counts as success. No init check is
    // needed, as a start requires init.
    if (s_stCodeCtrl.stCodecVideo.stCtrl[u32DecChnl].u8Status.load() != 1) return 0;
    if (qz_plat_decode_recv_video(u32Chnl, u32DecChnl, pData, u32Size) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat_decode_recv_video error!!");
        return -1;
    }
    return 0;
}

int qz_interface_codec_send_adata(QZ_U32 u32Chnl, QZ_U32 u32DecChnl, QZ_S8* pData, QZ_U32 u32Size, QZ_U64 u64Pts) {
    (void)u64Pts;
    if (bad_channel(u32Chnl)) return -1;
    if (u32DecChnl != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32DecChnl);
        return -1;
    }
    // Here a stream that is not started gives -1, where qz_interface_codec_send_vdata gives 0.
    if (s_stCodeCtrl.stCodecAudio.stCtrl[0].u8Status.load() != 1) return -1;
    int ret = qz_plat_decode_recv_audio(u32Chnl, u32DecChnl, pData, u32Size);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat_decode_recv_audio error!!");
        return -1;
    }
    return 0;
}

// A stream that is not started reports 0, the same as an empty backlog; a bad channel gives -1.
// Otherwise the platform's value is returned unchanged.
int qz_interface_codec_query_state(QZ_U32 u32Chnl, QZ_U32 u32DecChnl) {
    if (bad_channel(u32Chnl)) return -1;
    if (u32DecChnl > EM_STREAM_VIDEO_2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", (int)u32DecChnl);
        return -1;
    }
    if (s_stCodeCtrl.stCodecVideo.stCtrl[u32DecChnl].u8Status.load() != 1) return 0;
    return qz_plat_decode_query_state(u32Chnl, u32DecChnl);
}

#if QZ_BUILD_TX
// Skips bad_channel() because the encoder channel may differ from 0. Just negative platform
// results count as failure.
int qz_interface_codec_set_bitrate(QZ_U32 u32VencChn, QZ_U32 u32BitRate) {
    if (qz_plat_encode_set_bitrate(u32VencChn, u32BitRate) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_plat_encode_set_bitrate fail!!!");
        return -1;
    }
    return 0;
}
#endif
