// Video encoder channels: creation with the rate-control table, binding to
// the scaler, and one reader thread per channel that turns each encoded
// picture into a frame record for the channel's callback.
#include "core/platform/hi3521a/qz_venc.h"

#include <sys/prctl.h>
#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "util/qz_nal.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"

namespace {

// Runs the encoder channels from creation to teardown. qz_venc_create_chn sets up the SDK channel,
// binds it to the scaler and clears the channel's slot in s_stVencStream; qz_venc_start_chn then
// stores the callback and starts the slot's reader thread. The reader waits on the channel's
// descriptor, fetches a picture, fills the slot's frame record, calls the callback and gives the
// picture back to the SDK. Stop joins the reader and has to come before destroy, because the
// reader still uses the channel until then.
constexpr const char* kLog = "core.venc";
constexpr QZ_U32 kMaxPacks = QZ_FRAME_MAX_PACKS;

// One step of the byte-count ladder: the QP limits that go with a window of at most u32BitRate
// bytes.
typedef struct {
    QZ_U32 u32BitRate;
    QZ_U32 u32MaxIQp;
    QZ_U32 u32MaxQp;
} qz_venc_level_info_t;

// Bytes counted since u64StatTime, and the level chosen when the last window closed. While the
// reader runs, only its thread touches this, so there is no lock.
typedef struct {
    QZ_U64 u64StatTime;
    QZ_U32 u32StatBit;  // bytes, despite the name
    QZ_U8 u8LastLevel;
    qz_venc_level_info_t stLevelInfo[4];
} qz_venc_stat_info_t;

// What one channel shares between the controlling thread and its reader. The callback fields are
// written before the reader starts, and the frame record is the reader's own while it runs. Only
// u8Status is used by both sides at the same time, which is why it is atomic.
struct qz_venc_getstream_t {
    // 1 from start until stop. It stays 1 when the reader leaves its loop on an error, so that
    // stop still goes on to join the thread.
    std::atomic<QZ_U8> u8Status{0};
    QZ_S32 s32VencChl = 0;
    qz_frame_info_t stVideoData{};
    std::thread hGetStream;
    QZ_U8 u8StatEnable = 0;
    qz_venc_stat_info_t stStatInfo{};
    qz_venc_data_callback pfnCallBack = nullptr;
    void* pUser = nullptr;
};

qz_venc_getstream_t s_stVencStream[QZ_VENC_MAX_SLOTS];

bool slot_ok(int ch) { return ch >= 0 && ch < QZ_VENC_MAX_SLOTS; }

// Byte threshold, maximum I-frame QP and maximum QP of the four levels.
void stat_levels(int ch, qz_venc_stat_info_t* st) {
    // Thresholds must rise from entry to entry, as the search takes the first one that fits.
    // 786432 bytes in a one-second window is about 6.3 Mbit/s. The more bytes are spent, the
    // higher the QP limit and the coarser the picture may get.
    static const qz_venc_level_info_t main[4] = {
        {786432, 51, 33}, {917504, 51, 36}, {1048576, 51, 40}, {1114112, 51, 45}};
    static const qz_venc_level_info_t sub[4] = {
        {393216, 51, 38}, {524288, 51, 41}, {655360, 51, 45}, {786432, 51, 51}};
    if (ch == 0) memcpy(st->stLevelInfo, main, sizeof(main));
    else if (ch == 1) memcpy(st->stLevelInfo, sub, sizeof(sub));
    else QZ_LOG(kLog, QZ_LOG_ERROR, "not support chnl:%d", ch);
}

void stat_apply_level(int ch, QZ_U8 level) {
    qz_venc_getstream_t& s = s_stVencStream[ch];
    VENC_RC_PARAM_S rc;
    VENC_CHN_ATTR_S attr;
    // Leaves before u8LastLevel is updated, so the change is tried again when a later window ends
    // on a level that still differs.
    if (HI_MPI_VENC_GetRcParam(ch, &rc) != 0 || HI_MPI_VENC_GetChnAttr(ch, &attr) != 0) return;
    const qz_venc_level_info_t& lv = s.stStatInfo.stLevelInfo[level];
    switch (attr.stRcAttr.enRcMode) {
    case VENC_RC_MODE_H264CBR:
        rc.stParamH264Cbr.u32MaxIQp = lv.u32MaxIQp;
        rc.stParamH264Cbr.u32MaxQp = lv.u32MaxQp;
        break;
    case VENC_RC_MODE_H265CBR:
        rc.stParamH265Cbr.u32MaxIQp = lv.u32MaxIQp;
        rc.stParamH265Cbr.u32MaxQp = lv.u32MaxQp;
        break;
    case VENC_RC_MODE_H264VBR:
    case VENC_RC_MODE_H264AVBR:
    case VENC_RC_MODE_H265VBR:
    case VENC_RC_MODE_H265AVBR:
        break;
    default:
        QZ_LOG(kLog, QZ_LOG_WARN, "not support rcmode:%d", (int)attr.stRcAttr.enRcMode);
        break;
    }
    HI_MPI_VENC_SetRcParam(ch, &rc);
    s.stStatInfo.u8LastLevel = level;
}

void stat_account(int ch, QZ_U32 bytes) {
    qz_venc_stat_info_t& st = s_stVencStream[ch].stStatInfo;
    // The current picture is counted before the time check, so it belongs to the window it closes.
    st.u32StatBit += bytes;
    QZ_U64 now = qz_gettimeofsystem();
    if (now - st.u64StatTime < 1000) return;
    // Level 3 stands for more than the third threshold, so the fourth is not compared. On channel
    // 0, 900000 bytes exceed 786432 but not 917504 and give level 1; 1200000 bytes give level 3.
    QZ_U8 level = 3;
    for (QZ_U8 i = 0; i < 3; i++) {
        if (st.u32StatBit <= st.stLevelInfo[i].u32BitRate) {
            level = i;
            break;
        }
    }
    st.u64StatTime = now;
    st.u32StatBit = 0;
    // The encoder is touched only when the level changes, not once per window.
    if (level != st.u8LastLevel) stat_apply_level(ch, level);
}

// Reads the type from the byte after the start code. An empty pack, or one with nothing behind its
// start code, gives -1, which matches none of the key types tested in qz_venc_is_key.
int nal_type(const qz_pack_info_t& p, bool h265) {
    const QZ_U8* d = p.pu8Addr;
    if (d == nullptr) return -1;
    QZ_U32 i = qz_nal_startcode_len(d, p.u32Len);
    if (i >= p.u32Len) return -1;
    return qz_nal_type(h265, d[i]);
}

// Builds the slot's frame record from one fetched picture and hands it on.
void qz_venc_savestream(qz_venc_getstream_t& s, const VENC_STREAM_S& st) {
    qz_frame_info_t& f = s.stVideoData;
    // Keeps the loop inside stPackInfo, which holds kMaxPacks entries; the reader sends larger
    // pictures to drop_oversized beforehand.
    QZ_U16 count = (QZ_U16)(st.u32PackCount > kMaxPacks ? kMaxPacks : st.u32PackCount);
    QZ_U32 total = 0;
    for (QZ_U16 i = 0; i < count; i++) {
        const VENC_PACK_S& p = st.pstPack[i];
        // Limiting the offset to the length keeps the unsigned subtraction below from wrapping:
        // length 100 with offset 120 yields an empty pack, not a huge one.
        QZ_U32 off = p.u32Offset < p.u32Len ? p.u32Offset : p.u32Len;
        f.stPackInfo[i].pu8Addr = p.pu8Addr + off;
        f.stPackInfo[i].u32Len = p.u32Len - off;
        total += p.u32Len - off;
    }
    f.u16PackCnt = count;
    f.u32FrameLen = total;
    // Needs the pack list filled above and the u32EncType the reader set at its start. A key
    // picture opens a new group with position 0, and the pictures after it count 1, 2, 3. After
    // create the record is zero, so the first key picture gets group number 1; a stop and start
    // without create goes on counting.
    if (qz_venc_is_key(f.stPackInfo, count, f.u32EncType)) {
        f.u32FrameSeqOfGop = 0;
        f.u32GopSeq = f.u32GopSeq + 1;
        f.u8FrameType = QZ_FRAME_TYPE_KEY;
    } else {
        f.u32FrameSeqOfGop = f.u32FrameSeqOfGop + 1;
        f.u8FrameType = QZ_FRAME_TYPE_P;
    }
    QZ_U64 pts = count ? st.pstPack[0].u64PTS : 0;
    f.u64Pts = pts;
    // Turns microseconds into 90 kHz ticks: 40000 us, one picture at 25 fps, becomes 3600.
    f.u64Pts1 = pts * 9 / 100;
    f.u32Seq = st.u32Seq;
    if (s.u8StatEnable == 1) stat_account(s.s32VencChl, total);
    // Runs on the reader thread. The record is reused for the next picture and its packs point
    // into the encoder's buffer, which is released right after the return, so a receiver that
    // needs the data longer must copy it. A slow callback also holds up the fetching of further
    // pictures.
    if (s.pfnCallBack != nullptr) s.pfnCallBack(s.s32VencChl, &f, s.pUser);
}

// A picture of more packs than the frame record holds cannot be passed on
// whole; it is dropped and a fresh key picture asked for.
void drop_oversized(int ch, QZ_U32 packs, std::vector<VENC_PACK_S>& buf) {
    // The picture must be fetched and released even though it is not wanted, or it would stay at
    // the head of the queue and be reported again. That takes an array with room for all its
    // packs; the vector stays that large, which does the reader no harm.
    buf.resize(packs);
    VENC_STREAM_S st{buf.data(), packs, 0};
    if (HI_MPI_VENC_GetStream(ch, &st, 1) == 0) HI_MPI_VENC_ReleaseStream(ch, &st);
    QZ_LOG(kLog, QZ_LOG_WARN, "[%d]picture of %u packs dropped, requesting IDR", ch, (unsigned)packs);
    // Later pictures may refer to the dropped one, so the receiver can recover only from a new key
    // picture.
    HI_MPI_VENC_RequestIDR(ch, 0);
}

void qz_venc_get_onestreamproc(qz_venc_getstream_t* ps) {
    qz_venc_getstream_t& s = *ps;
    const int ch = s.s32VencChl;
    char name[16];
    // A Linux thread name holds 16 bytes with its terminator. This text with a one-digit channel
    // is 15 characters and just fits; a longer one would be cut.
    snprintf(name, sizeof(name), "/mnt/qz_stream%d", ch);
    prctl(PR_SET_NAME, name);
    VENC_CHN_ATTR_S attr{};
    HI_MPI_VENC_GetChnAttr(ch, &attr);
    QZ_S32 fd = HI_MPI_VENC_GetFd(ch);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_GetFd file[%d] failed, ret:%#x!", ch, (unsigned)fd);
        return;
    }
    qz_frame_info_t& f = s.stVideoData;
    f.u8Tag[0] = 'G';
    f.u8Tag[1] = 'G';
    // Has to be set before the first picture, because key detection reads H.264 and H.265 type
    // numbers differently.
    f.u32EncType = attr.stVeAttr.enType == PT_H265 ? QZ_FRAME_ENC_H265 : QZ_FRAME_ENC_H264;
    f.u32Resolution = 0;
    const VENC_RC_ATTR_S& rc = attr.stRcAttr;
    // Frame rate and group length are read once per thread start and repeated in each record. A
    // mode not listed leaves the values already in the record.
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264CBR: f.u32Fps = rc.stH264Cbr.fr32DstFrmRate; f.u32Gop = rc.stH264Cbr.u32Gop; break;
    case VENC_RC_MODE_H264VBR: f.u32Fps = rc.stH264Vbr.fr32DstFrmRate; f.u32Gop = rc.stH264Vbr.u32Gop; break;
    case VENC_RC_MODE_H264AVBR: f.u32Fps = rc.stH264Avbr.fr32DstFrmRate; f.u32Gop = rc.stH264Avbr.u32Gop; break;
    case VENC_RC_MODE_H265CBR: f.u32Fps = rc.stH265Cbr.fr32DstFrmRate; f.u32Gop = rc.stH265Cbr.u32Gop; break;
    case VENC_RC_MODE_H265VBR: f.u32Fps = rc.stH265Vbr.fr32DstFrmRate; f.u32Gop = rc.stH265Vbr.u32Gop; break;
    case VENC_RC_MODE_H265AVBR: f.u32Fps = rc.stH265Avbr.fr32DstFrmRate; f.u32Gop = rc.stH265Avbr.u32Gop; break;
    default: break;
    }
    s.u8StatEnable = rc.enRcMode == VENC_RC_MODE_H264VBR ? 1 : 0;
    // The window opens when the reader starts, so the time between create and start does not
    // count.
    s.stStatInfo.u64StatTime = qz_gettimeofsystem();
    s.stStatInfo.u32StatBit = 0;
    s.stStatInfo.u8LastLevel = 0;
    stat_levels(ch, &s.stStatInfo);

    std::vector<VENC_PACK_S> packs(kMaxPacks);
    while (s.u8Status.load()) {
        // select overwrites the set, and on Linux the timeout too, so both are built anew for each
        // wait.
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        // Bounds how long stop has to wait: with no picture arriving, a cleared u8Status is
        // noticed after about one second.
        struct timeval tv = {1, 0};
        int r = select(fd + 1, &rd, nullptr, nullptr, &tv);
        if (r < 0) {
            if (errno == EINTR) continue;
            QZ_LOG(kLog, QZ_LOG_ERROR, "select failed!");
            break;
        }
        // A timeout does not end the thread, whatever the log text says; the loop goes round and
        // looks at u8Status again.
        if (r == 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "get venc stream time out, exit thread\n");
            continue;
        }
        VENC_CHN_STAT_S stat;
        QZ_S32 ret = HI_MPI_VENC_Query(ch, &stat);
        if (ret != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_Query file[%d] failed, ret:%#x!", ch, (unsigned)ret);
            break;
        }
        // Without packs there is nothing to fetch, and the wait simply starts over.
        if (stat.u32CurPacks == 0) {
            QZ_LOG(kLog, QZ_LOG_WARN, "NOTE: Current frame is NULL!");
            continue;
        }
        if (stat.u32CurPacks > kMaxPacks) {
            drop_oversized(ch, stat.u32CurPacks, packs);
            continue;
        }
        // The reader supplies the pack array and the SDK fills it. The count comes from the query
        // just made and was checked against kMaxPacks above.
        VENC_STREAM_S st{packs.data(), stat.u32CurPacks, 0};
        ret = HI_MPI_VENC_GetStream(ch, &st, 1);
        if (ret != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_GetStream failed with %#x!", (unsigned)ret);
            break;
        }
        qz_venc_savestream(s, st);
        // Must follow the callback, as the pack addresses are valid only until the release. Each
        // fetched picture needs its release, or the encoder's buffer fills up and encoding stalls.
        HI_MPI_VENC_ReleaseStream(ch, &st);
    }
    QZ_LOG(kLog, QZ_LOG_WARN, "exit!");
}

// Clears the flag first and then joins, so on return no callback is running or will follow. It
// must not be called from the channel's own callback, since a thread cannot join itself.
void qz_venc_stopget_onestream(int ch) {
    qz_venc_getstream_t& s = s_stVencStream[ch];
    if (s.u8Status.load() == 0) return;
    s.u8Status = 0;
    if (s.hGetStream.joinable()) s.hGetStream.join();
}

void log_rc_param_read_fail(int ch, QZ_S32 ret) {
    QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_GetRcParam [%d] faild with %#x! ===", ch, (unsigned)ret);
}

void set_rc_param(int ch, const VENC_RC_PARAM_S& rc) {
    QZ_S32 ret = HI_MPI_VENC_SetRcParam(ch, &rc);
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_SetRcParam [%d] faild with %#x!", ch, (unsigned)ret);
}

// p has to be a reference into rc, not a copy: only rc is sent to the encoder, and the limits
// written through p reach it that way.
void set_cbr_main(int ch, VENC_PARAM_CBR_S& p, VENC_RC_PARAM_S& rc) {
    rc.u32RowQpDelta = 1;
    rc.s32FirstFrameStartQp = -1;
    p.u32MaxIprop = 20;
    p.u32MaxReEncodeTimes = 2;
    p.u32MaxIQp = 51;
    p.u32MinIQp = 15;
    p.u32MaxQp = 51;
    p.u32MinQp = 15;
    p.u32QualityLevel = 2;
    set_rc_param(ch, rc);
    QZ_U32 prio = 0;
    QZ_S32 ret = HI_MPI_VENC_GetChnlPriority(ch, &prio);
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_GetChnlPriority[%d] failed, %#x!", ch, (unsigned)ret);
    ret = HI_MPI_VENC_SetChnlPriority(ch, 1);
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_SetChnlPriority[%d] failed, %#x!", ch, (unsigned)ret);
}

// Rate-control parameters of a created channel, by mode, codec and channel.
void tune_rc_params(int ch, QZ_RATECTRL_E mode, bool h265) {
    VENC_RC_PARAM_S rc;
    QZ_S32 ret = HI_MPI_VENC_GetRcParam(ch, &rc);
    if (mode == QZ_RATECTRL_AVBR) {
        // The main stream keeps the encoder's own AVBR values, so here even a failed read goes
        // unreported.
        if (ch == 0) return;
        if (ret != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "---AVBR--- HI_MPI_VENC_GetRcParam [%d] faild with %#x! ===", ch, (unsigned)ret);
            return;
        }
        set_rc_param(ch, rc);
        return;
    }
    if (ret != 0) {
        log_rc_param_read_fail(ch, ret);
        return;
    }
    // The mode alone does not say which member of rc is valid; the codec flag picks the H.264 or
    // the H.265 block, and it must match the type the channel was created with.
    if (mode == QZ_RATECTRL_CBR) {
        // The sub stream keeps the encoder's own values.
        if (ch == 0) set_cbr_main(ch, h265 ? rc.stParamH265Cbr : rc.stParamH264Cbr, rc);
        else set_rc_param(ch, rc);
        return;
    }
    if (h265) {
        if (ch != 0) rc.u32RowQpDelta = 1;
        set_rc_param(ch, rc);
        return;
    }
    VENC_PARAM_VBR_S& v = rc.stParamH264VBR;
    // Set for both streams; the remaining values differ between the main stream on channel 0 and
    // the others.
    rc.s32FirstFrameStartQp = -1;
    if (ch == 0) {
        v.s32IPQPDelta = -1;
        v.s32ChangePos = 80;
        v.u32MinIprop = 80;
        v.u32MaxIprop = 10;
        v.u32MinIQP = 12;
        QZ_LOG(kLog, QZ_LOG_TRACE, "s32IPQPDelta:%d, s32ChangePos:%d, u32MinIprop:%d, u32MaxIprop:%d, u32MinIQP:%d",
               (int)v.s32IPQPDelta, (int)v.s32ChangePos, (int)v.u32MinIprop, (int)v.u32MaxIprop, (int)v.u32MinIQP);
    } else {
        rc.u32RowQpDelta = 1;
        v.s32IPQPDelta = 15;
        v.s32ChangePos = 90;
        v.u32MinIprop = 1;
        v.u32MaxIprop = 100;
        v.u32MinIQP = 12;
    }
    set_rc_param(ch, rc);
}

}  // namespace

int qz_venc_is_key(const qz_pack_info_t* pstPacks, QZ_U32 u32Count, QZ_U32 u32EncType) {
    if (pstPacks == nullptr || u32Count == 0) return 0;
    const bool h265 = u32EncType == QZ_FRAME_ENC_H265;
    // A key access unit opens with its parameter sets (H.265: VPS first);
    // an IDR or IRAP slice anywhere marks it too.
    int first = nal_type(pstPacks[0], h265);
    // H.265 types 32 and 33 are the video and sequence parameter sets, H.264 type 7 is the
    // sequence parameter set. Only the first pack is tested for them.
    if (h265 ? (first == 32 || first == 33) : first == 7) return 1;
    for (QZ_U32 i = 0; i < u32Count; i++) {
        int t = nal_type(pstPacks[i], h265);
        // H.265 types 16 to 21 are the random-access slices (BLA, IDR, CRA), H.264 type 5 is an
        // IDR slice. This catches key pictures that arrive without parameter sets in front.
        if (h265 ? (t >= 16 && t <= 21) : t == 5) return 1;
    }
    return 0;
}

// Translates the description into the rate-control block of the matching mode and codec. A mode
// without a case gives -1 with *pstRc zeroed, which the caller takes as a sign not to create the
// channel. Neither pointer is checked.
int qz_venc_fill_rc_attr(int s32VencChn, const qz_codec_video_info_t* pstVideo, VENC_RC_ATTR_S* pstRc) {
    memset(pstRc, 0, sizeof(*pstRc));
    const bool h265 = pstVideo->enPayLoad == EM_VID_H265;
    const QZ_U32 gop = pstVideo->u32Gop, src = pstVideo->u32SrcFps, dst = pstVideo->u32DstFps;
    const QZ_U32 br = pstVideo->u32BitRate;
    const int ch = s32VencChn;
    switch (pstVideo->enRcMode) {
    case QZ_RATECTRL_CBR: {
        pstRc->enRcMode = h265 ? VENC_RC_MODE_H265CBR : VENC_RC_MODE_H264CBR;
        VENC_ATTR_CBR_S& c = h265 ? pstRc->stH265Cbr : pstRc->stH264Cbr;
        // The values are positional, so their order must follow the fields of the SDK structure;
        // the same holds for the VBR and AVBR blocks below.
        c = {gop, h265 ? 2u : 5u, src, dst, br, 1};
        QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]CBR===u32BitRate:%u u32Gop:%u fr32DstFrmRate:%u", ch, br, gop, dst);
        return 0;
    }
    case QZ_RATECTRL_VBR:
        if (h265) {
            pstRc->enRcMode = VENC_RC_MODE_H265VBR;
            // The H.265 ceiling is set 1000 above the requested rate: 4000 asks the encoder for at
            // most 5000. qz_venc_set_bitrate later writes its value without this margin.
            pstRc->stH265Vbr = {gop, 2, src, dst, br + 1000, 0, 0};
            QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]QVBR===u32BitRate:%u u32Gop:%u fr32DstFrmRate:%u", ch, br + 1000, gop, dst);
        } else {
            pstRc->enRcMode = VENC_RC_MODE_H264VBR;
            pstRc->stH264Vbr = {gop, 1, src, dst, br, 51, 10};
            QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]VBR===u32BitRate:%u u32Gop:%u fr32DstFrmRate:%u", ch, br, gop, dst);
        }
        return 0;
    case QZ_RATECTRL_AVBR:
        if (h265) {
            pstRc->enRcMode = VENC_RC_MODE_H265AVBR;
            pstRc->stH265Avbr = {gop, 2, src, dst, br};
            QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]AVBR===u32Gop:%u fr32DstFrmRate:%u", ch, gop, dst);
        } else {
            pstRc->enRcMode = VENC_RC_MODE_H264AVBR;
            pstRc->stH264Avbr = {gop, 2, src, dst, br};
            QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]AVBR===u32Gop:%u fr32DstFrmRate:%u, stH264Avbr.u32MaxBitRate:%u", ch, gop,
                   dst, br);
        }
        return 0;
    default:
        return -1;
    }
}

// Builds the channel in the order attributes, tuning, scaler binding, reception. Once binding or
// reception fails, the earlier steps are undone in reverse and -1 is returned. On success the
// encoder already takes pictures, but nothing fetches them until qz_venc_start_chn.
int qz_venc_create_chn(int s32VencChn, const qz_codec_video_info_t* pstVideo, QZ_U32 u32Profile) {
    const int ch = s32VencChn;
    if (pstVideo == nullptr || !slot_ok(ch)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", ch);
        return -1;
    }
    QZ_U32 w = 0, h = 0;
    if (qz_interface_codec_resolution2size(pstVideo->enSize, &w, &h) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "Get picture size failed!");
        return -1;
    }
    const bool h265 = pstVideo->enPayLoad == EM_VID_H265;
    VENC_CHN_ATTR_S attr{};
    attr.stVeAttr.enType = h265 ? PT_H265 : PT_H264;
    attr.stVeAttr.u32MaxPicWidth = w;
    attr.stVeAttr.u32MaxPicHeight = h;
    attr.stVeAttr.u32PicWidth = w;
    attr.stVeAttr.u32PicHeight = h;
    // Two bytes a pixel for the stream buffer: 1920x1080 gives 4147200 bytes.
    attr.stVeAttr.u32BufSize = w * h * 2;
    attr.stVeAttr.bByFrame = 1;
    attr.stVeAttr.u32Profile = h265 ? 0 : u32Profile;
    if (h265) QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]H265: Width:%u Height:%u, Profile:0", ch, w, h);
    else QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]H264: Width:%u Height:%u, Profile:%u", ch, w, h, u32Profile);

    // A fixed-QP description creates no channel; the steps below then fail
    // on the missing channel.
    if (qz_venc_fill_rc_attr(ch, pstVideo, &attr.stRcAttr) == 0) {
        QZ_S32 ret = HI_MPI_VENC_CreateChn(ch, &attr);
        if (ret != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_CreateChn [%d] faild with %#x! ===", ch, (unsigned)ret);
        else tune_rc_params(ch, pstVideo->enRcMode, h265);
    }

    // Remembers the failure so that the channel is destroyed in one place further down; failing to
    // read the settings is only a warning.
    bool refreshFailed = false;
    if (ch == 0) {
        VENC_PARAM_INTRA_REFRESH_S refresh{};
        QZ_S32 ret = HI_MPI_VENC_GetIntraRefresh(ch, &refresh);
        if (ret != 0) QZ_LOG(kLog, QZ_LOG_WARN, "HI_MPI_VENC_GetIntraRefresh[%d] failed, %#x!", ch, (unsigned)ret);
        refresh.u8RefreshEnable = 1;
        refresh.u8ISliceEnable = 0;
        refresh.u32RefreshLineNum = 16;
        refresh.u32ReqIQp = 15;
        ret = HI_MPI_VENC_SetIntraRefresh(ch, &refresh);
        if (ret != 0) {
            QZ_LOG(kLog, QZ_LOG_WARN, "HI_MPI_VENC_SetIntraRefresh[%d] failed, %#x!", ch, (unsigned)ret);
            refreshFailed = true;
        }
        QZ_LOG(kLog, QZ_LOG_TRACE, "u8ISliceEnable:%d, u8RefreshEnable:%d, u32RefreshLineNum:%d, u32ReqIQp:%d",
               refresh.u8ISliceEnable, refresh.u8RefreshEnable, (int)refresh.u32RefreshLineNum,
               (int)refresh.u32ReqIQp);
    }
    VENC_PARAM_H264_TRANS_S trans{};
    // Optional tuning: when the settings cannot be read, the step is skipped and creation goes on.
    if (HI_MPI_VENC_GetH264Trans(ch, &trans) == 0) {
        trans.u32IntraTransMode = 2;
        trans.u32InterTransMode = 2;
        HI_MPI_VENC_SetH264Trans(ch, &trans);
    }
    if (refreshFailed) {
        HI_MPI_VENC_DestroyChn(ch);
        return -1;
    }
    // Each encoder channel is fed from group 0, channel 0 of the scaler. Destroy unbinds with the
    // same pair, so a change here has to be made there and in the failure path below as well.
    if (qz_venc_bindvpss(ch, 0, 0) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_venc_bindvpss failed[%d], %d!", ch, -1);
        HI_MPI_VENC_DestroyChn(ch);
        return -1;
    }
    QZ_S32 ret = HI_MPI_VENC_StartRecvPic(ch);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_StartRecvPic failed[%d], %d!", ch, (int)ret);
        qz_venc_unbindvpss(ch, 0, 0);
        HI_MPI_VENC_DestroyChn(ch);
        return -1;
    }
    // Clears the slot of what an earlier use left. The reader must not be running at this point,
    // since it works on these fields without a lock.
    qz_venc_getstream_t& s = s_stVencStream[ch];
    s.s32VencChl = ch;
    s.stVideoData = qz_frame_info_t{};
    s.u8StatEnable = 0;
    s.stStatInfo = qz_venc_stat_info_t{};
    s.pfnCallBack = nullptr;
    s.pUser = nullptr;
    QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]successed!", ch);
    return 0;
}

int qz_venc_start_chn(int s32VencChn, qz_venc_data_callback pfnCallBack, void* pUser) {
    const int ch = s32VencChn;
    if (!slot_ok(ch)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", ch);
        return -1;
    }
    qz_venc_getstream_t& s = s_stVencStream[ch];
    // A second start succeeds but keeps the first callback and pUser; changing them takes a stop
    // in between.
    if (s.u8Status.load()) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "venc[%d] already started", ch);
        return 0;
    }
    s.pfnCallBack = pfnCallBack;
    s.pUser = pUser;
    s.s32VencChl = ch;
    // Set before the thread exists, because a reader that found 0 would leave its loop at once.
    s.u8Status = 1;
    try {
        s.hGetStream = std::thread(qz_venc_get_onestreamproc, &s);
    } catch (...) {
        // std::thread throws when no thread can be created. Without this reset, later starts would
        // report the channel as already started.
        s.u8Status = 0;
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_venc_startget_onestream failed[%d], %d!", ch, -1);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "venc[%d]successed!", ch);
    return 0;
}

int qz_venc_stop_chn(int s32VencChn) {
    if (!slot_ok(s32VencChn)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter, %d!", s32VencChn);
        return -1;
    }
    // Returns at once when no reader was started, so stopping twice still gives 0. The channel
    // itself goes on encoding until it is destroyed.
    qz_venc_stopget_onestream(s32VencChn);
    return 0;
}

// Takes the channel down in the reverse order of creation: reception, binding, channel. If
// reception cannot be stopped, binding and channel are left as they are. The number is not checked
// against the slots here, and the reader is not joined, so qz_venc_stop_chn has to come first.
int qz_venc_destroy_chn(int s32VencChn) {
    const int ch = s32VencChn;
    QZ_S32 ret = HI_MPI_VENC_StopRecvPic(ch);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!", ch, (unsigned)ret);
        return -1;
    }
    qz_venc_unbindvpss(ch, 0, 0);
    ret = HI_MPI_VENC_DestroyChn(ch);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", ch, (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "[%d]successed!", ch);
    return 0;
}

int qz_venc_bindvpss(int s32VencChn, QZ_S32 s32Grp, QZ_S32 s32VpssChn) {
    // The scaler is addressed by group and channel, the encoder by device 0 and its channel
    // number. From the bind on, the SDK moves pictures between the two without passing through
    // this code.
    MPP_CHN_S src{HI_ID_VPSS, s32Grp, s32VpssChn}, dst{HI_ID_VENC, 0, s32VencChn};
    QZ_S32 ret = HI_MPI_SYS_Bind(&src, &dst);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "failed with %#x!\n", (unsigned)ret);
        return -1;
    }
    return 0;
}

int qz_venc_unbindvpss(int s32VencChn, QZ_S32 s32Grp, QZ_S32 s32VpssChn) {
    // Must name the same two ends as the bind did.
    MPP_CHN_S src{HI_ID_VPSS, s32Grp, s32VpssChn}, dst{HI_ID_VENC, 0, s32VencChn};
    QZ_S32 ret = HI_MPI_SYS_UnBind(&src, &dst);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "failed with %#x!\n", (unsigned)ret);
        return -1;
    }
    return 0;
}

#if QZ_BUILD_TX
// Changes the rate of a running channel by reading its attributes, replacing one field and writing
// them back, so group length and frame rate stay as they are. For CBR the value is the target
// rate, for VBR and AVBR the upper limit. On failure it returns the SDK's error code and not -1,
// so callers should test for non-zero.
int qz_venc_set_bitrate(QZ_U32 u32VencChn, QZ_U32 u32BitRate) {
    const QZ_S32 ch = (QZ_S32)u32VencChn;
    VENC_CHN_ATTR_S attr;
    QZ_S32 ret = HI_MPI_VENC_GetChnAttr(ch, &attr);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_GetChnAttr [%d] faild with %#x!", (int)ch, (unsigned)ret);
        return ret;
    }
    VENC_RC_ATTR_S& rc = attr.stRcAttr;
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264CBR: rc.stH264Cbr.u32BitRate = u32BitRate; break;
    case VENC_RC_MODE_H265CBR: rc.stH265Cbr.u32BitRate = u32BitRate; break;
    case VENC_RC_MODE_H264VBR: rc.stH264Vbr.u32MaxBitRate = u32BitRate; break;
    case VENC_RC_MODE_H265VBR: rc.stH265Vbr.u32MaxBitRate = u32BitRate; break;
    case VENC_RC_MODE_H264AVBR: rc.stH264Avbr.u32MaxBitRate = u32BitRate; break;
    case VENC_RC_MODE_H265AVBR: rc.stH265Avbr.u32MaxBitRate = u32BitRate; break;
    default: break;
    }
    ret = HI_MPI_VENC_SetChnAttr(ch, &attr);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_SetChnAttr [%d] faild with %#x!", (int)ch, (unsigned)ret);
        return ret;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "=== set venc bitrate : %d", (int)u32BitRate);
    return 0;
}

int qz_venc_request_idr(QZ_S32 s32VencChn, QZ_U8 u8Flag) {
    (void)u8Flag;
    // Only asks for a key picture; it arrives later through the reader like the others. u8Flag has
    // no effect.
    QZ_S32 ret = HI_MPI_VENC_RequestIDR(s32VencChn, 0);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VENC_RequestIDR failure!");
        return -1;
    }
    return 0;
}
#endif
