/*
 * Translates the stored codec settings into the description the codec layer runs from, and applies
 * requested changes of bit rate or encoder type. A mapping pass copies the manager's current
 * description out, overwrites the mapped fields and copies it back; it takes effect when the codec
 * is next started. A bit rate change reaches the running encoder directly, while a change of
 * encoder type stops the codec, updates the store, maps again and restarts.
 */
#include "app/engine/avcode_settings.h"

#include <atomic>
#include <cstring>

#include "app/engine/app_ipc.h"
#include "app/engine/avcode_trans.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLogMain = "app.main";
const char* const kLog = "app.avcode_trans";

// Bound for u8Chnl before it indexes astVideoParam; the mapping below reads entries 0 and 1 only.
constexpr int kVideoSettings = 3;

// Each choice has a fallback: an encoder type other than EM_PARAM_H264 gives H.265, and a
// resolution other than EM_PARAM_1080P gives 720p. bStream0 selects how the rate control mode is
// converted, and bDecoder selects the decoder's QP limits and leaves enAvSendType as it was.
void map_video(const qz_param_videoinfo_t& p, qz_codec_video_info_t& v, bool bStream0, bool bDecoder) {
    v.enNorm = static_cast<QZ_VID_NORM_E>(0);
    v.enPayLoad = p.emEncType == EM_PARAM_H264 ? EM_VID_H264 : EM_VID_H265;
    v.enSize = p.emResolution == EM_PARAM_1080P ? QZ_PIC_1080P : QZ_PIC_720P;
    if (bStream0) {
        v.enRcMode = p.emRcMode == EM_PARAM_CBR ? QZ_RATECTRL_CBR : QZ_RATECTRL_VBR;
    } else {
        // Here the stored value is cast unchanged, so unlike stream 0 it is not limited to CBR or
        // VBR.
        v.enRcMode = static_cast<QZ_RATECTRL_E>(p.emRcMode);
        QZ_LOG(kLog, QZ_LOG_TRACE, "stParamCodecInfo_enRcMode = [%d]", static_cast<int>(p.emRcMode));
    }
    v.u32BitRate = static_cast<QZ_U32>(p.nBitRate);
    v.u32SrcFps = 60;
    v.u32DstFps = static_cast<QZ_U32>(p.nFrameRate);
    v.u32Gop = static_cast<QZ_U32>(p.nGop);
    // Mapping always resets the scan to progressive and the source rate to 60, so the format of
    // the live input has to be applied again afterwards.
    v.u32VideoInterlaced = 0;
    v.u32QualityLevel = static_cast<QZ_U32>(p.emQualityLevel);
    v.stRcIqpInfo.u32RowQpDelta = bDecoder ? 3 : 1;
    v.stRcIqpInfo.s32FirstFrameStartQp = -1;
    v.stRcIqpInfo.u32MaxIprop = bDecoder ? 20 : 10;
    v.stRcIqpInfo.u32MaxReEncodeTimes = 2;
    v.stRcIqpInfo.u32MaxIQp = 35;
    v.stRcIqpInfo.u32MinIQp = 10;
    v.stRcIqpInfo.u32MaxQp = 40;
    v.stRcIqpInfo.u32MinQp = 15;
    v.stRcIqpInfo.u32QualityLevel = 2;
    v.stVencRefresh.u8RefreshEnable = 1;
    v.stVencRefresh.u8ISliceEnable = 1;
    v.stVencRefresh.u32RefreshLineNum = 16;
    v.stVencRefresh.u32ReqIQp = 15;
    if (!bDecoder) v.enAvSendType = EM_SOC_UNICAST_UDP;
}

void map_audio(const qz_param_audioinfo_t& p, qz_codec_audio_info_t& a) {
    a.u8EncType = EM_AUD_AAC;
    a.u8BitWidth = 1;
    a.u32workmode = 1;
    // A stored rate that is neither 32000 nor 44100 becomes 48000.
    a.u32SampleRate = p.emSampleRate == EM_PARAM_SAMPLE_RATE_32000   ? 32000
                      : p.emSampleRate == EM_PARAM_SAMPLE_RATE_44100 ? 44100
                                                                     : 48000;
    a.u8Channel = 1;
    a.u32PtNumPerFrm = 1024;
    a.u32EXFlag = 0;
    a.u32FrmNum = 30;
    a.u32ChnCnt = 2;
    a.u32ClkSel = 0;
}

// A failed read, or one of another length, is logged and replaced by a zeroed record, and the
// mapping still runs on it. szLog only chooses the log category of that message.
int setparam(const char* szLog) {
    qz_param_avcodec_info_t p;
    memset(&p, 0, sizeof(p));
    int len = sizeof(p);
    if (qz_param_get(EM_AVCODEC_INFO, &p, &len) != 0 || len != static_cast<int>(sizeof(p))) {
        qz_log_output(szLog, __func__, __LINE__, QZ_LOG_ERROR, "param get failure!!!");
        memset(&p, 0, sizeof(p));
    }
    qz_codec_info_t ci;
    // Starting from the current description matters: u8CodecType comes from it, and with a zeroed
    // type the mapping would fill nothing. If the manager is not initialised, nothing is changed
    // and the result is still 0.
    if (qz_avcode_trans_getcodecinfo(&ci) != 0) return 0;
    qz_app_codec_map(&p, &ci);
    qz_avcode_trans_setcodecinfo(&ci);
    return 0;
}

std::atomic<int (*)(qz_param_avcodec_info_t*)> s_pfnRead{nullptr};

bool read_avcodec(qz_param_avcodec_info_t* p) {
    memset(p, 0, sizeof(*p));
    int len = sizeof(*p);
    // Loaded once, so the pointer tested is the one called even if the reader is replaced
    // meanwhile.
    auto read = s_pfnRead.load();
    if (read != nullptr) {
        if (read(p) == 0) return true;
        QZ_LOG(kLog, QZ_LOG_ERROR, "param get failure!!!");
        return false;
    }
    // The length must match exactly, so a stored record of another layout is refused instead of
    // being used in part.
    if (qz_param_get(EM_AVCODEC_INFO, p, &len) != 0 || len != static_cast<int>(sizeof(*p))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param get failure!!!");
        return false;
    }
    return true;
}

}  // namespace

void qz_app_codec_map(const qz_param_avcodec_info_t* pstParam, qz_codec_info_t* pstInfo) {
    if (pstParam == nullptr || pstInfo == nullptr) return;
    // The two bits are tested independently, so a type of 3 would fill both halves. Audio is
    // mapped in both directions in either case, from the same stored record.
    if (pstInfo->u8CodecType & 0x1) {
        for (int i = 0; i < 2; i++)
            map_video(pstParam->astVideoParam[i], pstInfo->stEncInfo.stVEncInfo.stVideoInfo[i], i == 0, false);
        qz_noise_info_t& n = pstInfo->stEncInfo.stVEncInfo.stNoise;
        n.nrcfstrength = 4;
        n.nrctfstrength = 6;
        n.nrtfstrength = 4;
        n.nrsfstrength = 8;
        n.nrmdz = 20;
        n.nrwtfrelastrength = 15;
        n.nrhtfrelastrength = 30;
        n.nredz = 63;
        map_audio(pstParam->stAudioParam, pstInfo->stEncInfo.stAEncInfo.stAudioInfo[0]);
        map_audio(pstParam->stAudioParam, pstInfo->stDecInfo.stADecInfo.stAudioInfo[0]);
    }
    if (pstInfo->u8CodecType & 0x2) {
        map_video(pstParam->astVideoParam[0], pstInfo->stDecInfo.stVDecInfo.stVideoInfo[0], true, true);
        map_audio(pstParam->stAudioParam, pstInfo->stEncInfo.stAEncInfo.stAudioInfo[0]);
        map_audio(pstParam->stAudioParam, pstInfo->stDecInfo.stADecInfo.stAudioInfo[0]);
    }
}

int qz_app_codec_setparam(struct _qz_app_ipc_ctrl*) { return setparam(kLogMain); }

int qz_app_codec_setparam_M47f(void) { return setparam(kLog); }

int qz_app_codec_switch_vedioinfo(void* pData, QZ_S32 s32DataLen) {
    if (pData == nullptr || s32DataLen != static_cast<QZ_S32>(sizeof(qz_switch_videoinfo_t))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " bad param");
        return -1;
    }
    qz_switch_videoinfo_t sw;
    qz_vxr_unpack_switchvideo(static_cast<const QZ_U8*>(pData), &sw);
    // One change is made per message, and the bit rate wins: if u8BitRate and u8EncType are both
    // nonzero, the encoder type is ignored. An encoder mode alone is only logged.
    if (sw.stVideoInfo.u8BitRate != 0) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "---------------- switch BitRate!!!");
        return qz_app_codec_switch_bitrate(&sw);
    }
    if (sw.stVideoInfo.u8EncType != 0) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "---------------- switch EncType!!!");
        return qz_app_codec_switch_videoparam(&sw, 1);
    }
    if (sw.stVideoInfo.u8EncMode != 0) QZ_LOG(kLog, QZ_LOG_TRACE, "---------------- switch EncMode!!!");
    return 0;
}

int qz_app_codec_switch_bitrate(const qz_switch_videoinfo_t* sw) {
    if (sw == nullptr || sw->stVideoInfo.u8Chnl >= kVideoSettings) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad video setting %d", sw ? sw->stVideoInfo.u8Chnl : -1);
        return -1;
    }
    qz_param_avcodec_info_t p;
    // The store is read before the encoder is touched, so a failed read leaves both as they were.
    if (!read_avcodec(&p)) return -1;
    if (sw->stVideoInfo.u8BitRate == 0) return -1;
    // The argument is a selector, not a rate: 2 makes the running encoder use 12000 and 0 makes it
    // use 8000. The codec is not restarted, and a stopped one is left alone.
    qz_avcode_trans_set_bitrate(sw->stVideoInfo.u8BitRate == 2 ? 2 : 0);
    const QZ_S32 rate = qz_vxr_switch_bitrate_kbps(sw->stVideoInfo.u8BitRate);
    p.astVideoParam[sw->stVideoInfo.u8Chnl].nBitRate = rate;
    if (qz_param_set(EM_AVCODEC_INFO, &p, sizeof(p)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param get failure!!!");
        return -1;
    }
    qz_param_debug_info_t dbg;
    memset(&dbg, 0, sizeof(dbg));
    int len = sizeof(dbg);
    if (qz_param_get(EM_DEBUG_PARAM_INFO, &dbg, &len) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_DEBUG_PARAM_INFO");
    dbg.nLostFrameMode = sw->nLostFrameMode;
    if (qz_param_set(EM_DEBUG_PARAM_INFO, &dbg, sizeof(dbg)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_DEBUG_PARAM_INFO error ");
        return -1;
    }
    return 0;
}

void qz_app_codec_set_param_reader(int (*pfnRead)(qz_param_avcodec_info_t* pstParam)) { s_pfnRead = pfnRead; }

int qz_app_codec_switch_videoparam(const qz_switch_videoinfo_t* sw, int nFlag) {
    if (sw == nullptr || nFlag != 1 || sw->stVideoInfo.u8Chnl >= kVideoSettings) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad video setting %d", sw ? sw->stVideoInfo.u8Chnl : -1);
        return -1;
    }
    // Taken before the stop, which lowers the state from 2 to 1; otherwise the failure path could
    // not tell whether there was a codec to start again.
    const bool running = qz_avcode_trans_codec_status() == 2;
    qz_avcode_trans_codec_stop();
    qz_param_avcodec_info_t p;
    bool ok = read_avcodec(&p);
    if (ok) {
        p.astVideoParam[sw->stVideoInfo.u8Chnl].emEncType =
            static_cast<QZ_PARAM_VIDEO_ENCTYPE_T>(sw->stVideoInfo.u8EncType);
        ok = qz_param_set(EM_AVCODEC_INFO, &p, sizeof(p)) == 0;
        if (!ok) QZ_LOG(kLog, QZ_LOG_ERROR, "param get failure!!!");
    }
    if (!ok) {
        // The change cannot be made: the codec stopped for it runs on with
        // the description it had.
        if (running) qz_avcode_trans_codec_start();
        return -1;
    }
    // The order matters: the new type must be in the store before it is mapped, and the
    // description must be complete before the start below passes it to the codec layer.
    qz_app_codec_setparam_M47f();
    // The stored settings carry no input format: the current input's size,
    // scan and rate go back on top, or the codec would restart at the
    // stored defaults.
    qz_app_ipc_reapply_inputinfo();
    qz_avcode_trans_codec_start();
    return 0;
}
