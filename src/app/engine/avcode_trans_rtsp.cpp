/*
 * Connects the RTSP server to the stored media: each session gets its own channel reader, and
 * frames are pulled through it on request. The before callback puts a MediaReader in pInfo->pUser,
 * the media callback reads through it, and the after callback frees it, while the callbacks' own
 * pUser is the shared manager. Server life is tracked in u8RtspStatus, 0 for none, 1 for created
 * and 2 for started, and changes under hRtspLock. Init has to come before start, and uninit
 * returns the status to 0.
 */
#include "app/engine/avcode_trans_rtsp.h"

#include <sys/uio.h>

#include <cstring>
#include <new>

#include "app/engine/avcode_trans.h"
#include "app/udp_frame_reasm.h"
#include "core/mediatrans/rtsp/rtsp_server.h"
#include "core/platform/common/qz_interface_codec.h"
#include "util/bufchan/qz_bufchan.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"

namespace {

const char* const kLog = "app.avcode_trans";
constexpr int kReadWaitMs = 100;

// What one RTSP session reads through: its reader and, on the receiver, its
// own frame rebuilding from the stored datagrams.
struct MediaReader {
    // Owned by the session: opened in qz_get_media_before and closed in qz_get_media_after.
    void* hReader = nullptr;
    // Stays null on a transmitter build, where the channel already holds whole frames.
    qz_udp_reasm_t* pReasm = nullptr;
    // Limits the oversize warning to one per session; later skips are silent.
    bool bOversizeLogged = false;
};

qz_avcode_trans_mng_t* mng_of(void* pUser) { return static_cast<qz_avcode_trans_mng_t*>(pUser); }

// Returns 0 on failure too. What tells a session without a reader apart is a null pInfo->pUser,
// which qz_get_media answers with 0 bytes.
int qz_get_media_before(QZ_U32, QZ_U32 u32StreamType, qz_rtsp_media_info_t* pInfo, void* pUser) {
    if (pInfo == nullptr || pUser == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad paramter!");
        return 0;
    }
    qz_avcode_trans_mng_t* m = mng_of(pUser);
    // Cleared ahead of the early returns below, so a failed open cannot leave an old pointer for
    // the media or after callback to use.
    pInfo->pUser = nullptr;
    // The stream type indexes szBufChanName, so a type at or beyond the channel count must stop
    // here.
    if (u32StreamType >= static_cast<QZ_U32>(m->stUdp.nBufChanCnt)) return 0;
    auto* r = new (std::nothrow) MediaReader;
    if (r == nullptr) return 0;
    r->hReader = qz_bufchan_open(m->stUdp.szBufChanName[u32StreamType], QZ_BUFCHAN_READ_LIVE);
#if QZ_BUILD_RX
    // A null result does not fail the session: get_media checks for it and delivers nothing.
    r->pReasm = qz_udp_reasm_create(QZ_UDP_REASM_FRAME_MAX);
#endif
    if (r->hReader == nullptr) {
        qz_udp_reasm_destroy(r->pReasm);
        delete r;
        return 0;
    }
    pInfo->pUser = r;
    return 0;
}

// Undoes qz_get_media_before. Clearing pInfo->pUser makes a second call for the same session do
// nothing and keeps qz_get_media off the freed reader.
int qz_get_media_after(QZ_U32, QZ_U32, qz_rtsp_media_info_t* pInfo, void*) {
    if (pInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad paramter!");
        return 0;
    }
    auto* r = static_cast<MediaReader*>(pInfo->pUser);
    if (r == nullptr) return 0;
    qz_bufchan_close(r->hReader);
    qz_udp_reasm_destroy(r->pReasm);
    delete r;
    pInfo->pUser = nullptr;
    return 0;
}

#if QZ_BUILD_TX

// The wait is the session thread's only one: the channel wakes it as the
// encoder writes a frame of either kind.
int read_wait_ms(const qz_rtsp_media_info_t* pInfo) { return pInfo->u8NoWait != 0 ? 0 : kReadWaitMs; }

// A channel record is a qz_frame_info_t followed by the frame bytes. The two-part read puts the
// head in rec and the frame straight into the session's buffer, with no copy in between.
int get_media(qz_avcode_trans_mng_t*, MediaReader* r, qz_rtsp_media_info_t* pInfo) {
    qz_frame_info_t rec;
    iovec iov[2] = {{&rec, sizeof(rec)}, {pInfo->pu8MediaData, pInfo->u32MediaDataLen}};
    int n = qz_bufchan_readv(r->hReader, iov, 2, read_wait_ms(pInfo));
    if (n < 0) {
        // A record larger than the session's buffer stays next for this
        // reader: skip it instead of failing on it forever.
        if (!r->bOversizeLogged) QZ_LOG(kLog, QZ_LOG_WARN, "frame larger than the session buffer skipped");
        r->bOversizeLogged = true;
        qz_bufchan_reset(r->hReader);
        return 0;
    }
    // Covers both a wait that ended with no record and a record with a head but no frame bytes.
    if (n <= static_cast<int>(sizeof(rec))) return 0;
    QZ_U32 len = n - sizeof(rec);
    pInfo->u8MediaType = rec.u8FrameType;
    pInfo->u64MediaPts = rec.u64Pts;
    pInfo->u64MediaDataNo = rec.u32Seq;
    pInfo->u32MediaDataOffset = 0;
    pInfo->u32PayLoadType = rec.u32EncType == 1 ? 97 : (rec.u32EncType == 2 ? 265 : 96);
    // The smaller of the bytes read and the length in the record: with 500 bytes after the head
    // and u32FrameLen 480, 480 is returned. The result never claims more than was read.
    return static_cast<int>(len < rec.u32FrameLen ? len : rec.u32FrameLen);
}

#else

// Feeds stored datagrams to the session's reassembler until one completes a frame, then copies
// that frame out. A frame still partial on return is kept in pReasm, so the next call goes on from
// there.
int get_media(qz_avcode_trans_mng_t*, MediaReader* r, qz_rtsp_media_info_t* pInfo) {
    if (r->pReasm == nullptr) return 0;
    QZ_U8 dgram[QZ_UDP_DGRAM_MAX];
    // The wait in the loop bounds only a single read. This 200 ms limit also ends the call when
    // datagrams keep coming but none completes a frame.
    QZ_U64 until = qz_gettimeofsystem() + 2 * kReadWaitMs;
    qz_udp_frame_t f;
    // Asked for a frame already there: only the datagrams already stored
    // are read, and a frame still incomplete stays for the next call.
    const int waitMs = pInfo->u8NoWait != 0 ? 0 : kReadWaitMs;
    for (;;) {
        iovec iov = {dgram, sizeof(dgram)};
        int n = qz_bufchan_readv(r->hReader, &iov, 1, waitMs);
        // The reset moves the reader on after a failed read; the check below then ends this call
        // with no frame.
        if (n < 0) qz_bufchan_reset(r->hReader);
        // A silent link hands the thread back so it can see a stop request.
        if (n <= 0) return 0;
        if (qz_udp_reasm_push(r->pReasm, dgram, n, &f) == 1) break;
        if (qz_gettimeofsystem() > until) return 0;
    }
    // The frame has already left the reassembler, so it is dropped rather than offered again.
    // Checking here, before the skip logic, leaves the relay's skip count and last frame time
    // untouched.
    if (f.u32Len > pInfo->u32MediaDataLen) {
        QZ_LOG(kLog, QZ_LOG_WARN, "dst frame buf is too short!!!");
        return 0;
    }
    // While the relay is catching up after a stall, the finished frame is discarded and the
    // session gets 0 bytes for this call.
    if (qz_vlc_lostframe_handele(f.stHead.fps) != 0) return 0;
    // f.pu8Data points into the reassembler's own buffer, which the next push may overwrite, so
    // the bytes are copied before returning.
    memcpy(pInfo->pu8MediaData, f.pu8Data, f.u32Len);
    pInfo->u32MediaDataOffset = 0;
    // Gives 2 for AAC, 1 for a video frame a decoder can start from and 0 for other video frames.
    pInfo->u8MediaType = f.stHead.encodetype == MEDIA_STREAM_AAC
                             ? 2
                             : static_cast<QZ_U8>(qz_udp_is_start_frame(f.stHead.encodetype, f.pu8Data, f.u32Len));
    pInfo->u64MediaPts = f.stHead.pts;
    pInfo->u64MediaDataNo = f.u16Seq;
    pInfo->u32PayLoadType = qz_rtsp_payload_of(f.stHead.encodetype);
    return static_cast<int>(f.u32Len);
}

#endif

// Only a missing manager gives -1. A session without a reader or a buffer gets 0, the same answer
// as when no frame is ready.
int qz_get_media(QZ_U32, QZ_U32, qz_rtsp_media_info_t* pInfo, void* pUser) {
    if (pUser == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " pUser is NULL");
        return -1;
    }
    if (pInfo == nullptr || pInfo->pUser == nullptr || pInfo->pu8MediaData == nullptr) return 0;
    return get_media(mng_of(pUser), static_cast<MediaReader*>(pInfo->pUser), pInfo);
}

int qz_get_videoinfo(QZ_U32, QZ_U32 u32StreamType, qz_rtsp_video_sdp_info_t* pInfo, void* pUser) {
    if (pInfo == nullptr || pUser == nullptr) return 0;
    // The entry of the session's own stream says which codec it carries; a
    // copy, since the control worker may be replacing the description.
#if QZ_BUILD_TX
    const qz_codec_video_info_t v = qz_avcode_trans_videoinfo(false, u32StreamType);
#else
    (void)u32StreamType;
    const qz_codec_video_info_t v = qz_avcode_trans_videoinfo(true, 0);
#endif
    QZ_U32 payload = v.enPayLoad;
    // Any nonzero enPayLoad selects 265 here. This is a different numbering from the one
    // qz_rtsp_payload_of takes, where 1 means AAC.
    pInfo->u32PayLoadType = payload != 0 ? 265 : 96;
    pInfo->u32BitRate = 8192;
    pInfo->szSdpInfo[0] = '\0';
    return 0;
}

int qz_get_audioinfo(QZ_U32, QZ_U32, qz_rtsp_audio_sdp_info_t* pInfo, void*) {
    if (pInfo == nullptr) return 0;
    pInfo->u32Chnnels = 1;
    pInfo->u32BitRate = 48000;
    // Matches the payload type that get_media sets on frames whose encoding type is 1.
    pInfo->u32PayLoadeType = 97;
    return 0;
}

int qz_request_idr(QZ_U32 u32Chnl, QZ_U32 u32StreamType, void*) {
    // Keeps the cast within the video streams; a request for a higher stream type is ignored and
    // still answered with 0.
    if (u32StreamType <= EM_STREAM_VIDEO_2)
        qz_interface_codec_requestidr(u32Chnl, static_cast<EM_STREAM_TYPE_T>(u32StreamType));
    return 0;
}

}  // namespace

// Moves the status from 0 to 1. On failure the status stays 0 and the handle is null, so init can
// be called again.
int qz_avcode_trans_rtsp_init(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    if (m->u8RtspStatus != 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "rtsp trans already inited!!!!");
        return 0;
    }
    if (qz_rtsp_create(QZ_AVCODE_RTSP_PORT, &m->hRtsp) != 0 || m->hRtsp == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rtsp_create error");
        m->hRtsp = nullptr;
        return -1;
    }
    m->u8RtspStatus = 1;
    return 0;
}

int qz_avcode_trans_rtsp_start(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    if (m->u8RtspStatus == 2) {
        QZ_LOG(kLog, QZ_LOG_WARN, "rtsp trans already started!!!!");
        return 0;
    }
    if (m->u8RtspStatus == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rtsp_start error");
        return -1;
    }
    // The entries are positional and must keep the order of the fields in qz_rtsp_callbacks_t.
    // They are registered before the server starts, so the first session already finds them.
    qz_rtsp_callbacks_t cbs = {qz_get_media_before, qz_get_media_after, qz_get_media,
                               qz_get_videoinfo,    qz_get_audioinfo,   qz_request_idr};
    qz_rtsp_set_cb(m->hRtsp, &cbs, m);
    if (qz_rtsp_start(m->hRtsp) != 0) {
        // The server object stays: the next start, or the uninit, takes it.
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rtsp_start error");
        return -1;
    }
    m->u8RtspStatus = 2;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!");
    return 0;
}

// The status falls back to 1 even when the server reports an error, so a later start or uninit is
// still accepted.
int qz_avcode_trans_rtsp_stop(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    if (m->u8RtspStatus != 2) {
        QZ_LOG(kLog, QZ_LOG_WARN, "rtsp trans already stoped!!!!");
        return 0;
    }
    if (qz_rtsp_stop(m->hRtsp) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rtsp_stop error");
    m->u8RtspStatus = 1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

// Accepts status 1 or 2 and does not call qz_rtsp_stop itself. The handle and status are cleared
// even if the destroy reports an error.
int qz_avcode_trans_rtsp_uninit(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    if (m->u8RtspStatus == 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "rtsp trans already uninited!!!!");
        return 0;
    }
    if (qz_rtsp_destroy(m->hRtsp) < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_rtsp_destroy error");
    m->hRtsp = nullptr;
    m->u8RtspStatus = 0;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

#if QZ_BUILD_TX

namespace {

// Needs only a created server, so entries can be added between init and start. Holding hRtspLock
// through the server call keeps uninit from destroying m->hRtsp while it is in use.
int allow_list(bool bAdd, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len) {
    if (!qz_avcode_trans_inited()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited!!!");
        return -1;
    }
    qz_avcode_trans_mng_t* m = qz_avcode_trans_get();
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    if (m->u8RtspStatus == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", bAdd ? "rtsp trans is not started!!!" : "rtsp trans is not inited!!!");
        return -1;
    }
    if (szIp == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
        return -1;
    }
    return bAdd ? qz_rtsp_add_rtspsession(m->hRtsp, u64Id, szIp, u32Len)
                : qz_rtsp_del_rtspsession(m->hRtsp, u64Id, szIp, u32Len);
}

}  // namespace

int qz_avcode_trans_add_rtspsession(QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len) {
    return allow_list(true, u64Id, szIp, u32Len);
}

int qz_avcode_trans_del_rtspsession(QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len) {
    return allow_list(false, u64Id, szIp, u32Len);
}

#endif
