/*
 * Manages one static record that ties together the codec, the buffer channels, the RTSP server and
 * the UDP transfer. Init opens the channels and starts both network services, but the codec
 * streams wait for a separate start, so that the description can be filled in between. On the
 * transmitter the encoder streams deliver through a write callback given stUdp; on the receiver a
 * reading thread works from the same record. Codec and UDP state each move through 0 (none), 1
 * (initialised) and 2 (running) under their own lock, and deinit must follow the codec stop.
 */
#include "app/engine/avcode_trans.h"

#include <cstring>

#include "app/engine/avcode_trans_sdi.h"
#include "core/mediatrans/udp/udp_mediatrans.h"
#include "core/platform/common/qz_interface_codec.h"
#include "util/bufchan/qz_bufchan.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "app.avcode_trans";

qz_avcode_trans_mng_t s_stManager;
// Set as the last step of a successful init and cleared as the last step of deinit. Most public
// calls test it first, and while it is 0 they either do nothing or return -1.
std::atomic<QZ_U8> s_u8Init{0};

#if QZ_BUILD_RX
constexpr QZ_U8 kCodecType = 2;
#else
constexpr QZ_U8 kCodecType = 1;
#endif

// The record holds locks and a thread, so it is cleared field by field.
void reset_record(qz_avcode_trans_mng_t* m) {
    memset(&m->pstCodecInfo, 0, sizeof(m->pstCodecInfo));
    m->hRtsp = nullptr;
    m->u8RtspStatus = 0;
    m->hUdp = nullptr;
    m->u8UdpStatus = 0;
    memset(m->szVps, 0, sizeof(m->szVps));
    memset(m->szSps, 0, sizeof(m->szSps));
    memset(m->szPps, 0, sizeof(m->szPps));
    // Descriptor 0 is valid, so -1 marks a closed device; deinit closes only values from 0 up.
    m->nGs2972Fd = -1;
    m->u32VLCLostFrameCount = 0;
    m->u64LastFrameTime = 0;
    m->u64CurFrameTime = 0;
    qz_avcode_trans_udp_t& u = m->stUdp;
    u.u8CodecStatus = 0;
    u.nBufChanCnt = 0;
    memset(u.szBufChanName, 0, sizeof(u.szBufChanName));
    for (int i = 0; i < QZ_AVCODE_BUFCHAN_MAX; i++) {
        u.w_handle[i] = nullptr;
        u.r_handle[i] = nullptr;
    }
    u.pfnCallback = nullptr;
    u.pfnCallback_codestatus = nullptr;
    u.u8ReadStatus = 0;
    u.u8ReadFlag = 0;
    u.u8CheckStatus = 0;
    u.u64QueryTime = 0;
    u.s32LostFrameCount = 0;
    u.u32CurFrameCaches = 0;
    u.u8SkipToKey = 0;
    // Value initialisation clears the decoder operations along with the rest of the record.
    u.stDecOps = qz_udp_decoder_ops_t{};
}

int codec_init(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hCodecLock);
    if (m->stUdp.u8CodecStatus != 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "codec already inited!!!");
        return 0;
    }
    memset(&m->pstCodecInfo, 0, sizeof(m->pstCodecInfo));
    // The build fixes the type here, 1 for the transmitter and 2 for the receiver. The settings
    // mapping uses it to choose which half to fill, so it must be set before any mapping.
    m->pstCodecInfo.u8CodecType = kCodecType;
    m->stUdp.u8CodecStatus = 1;
    return 0;
}

int codec_deinit(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hCodecLock);
    if (m->stUdp.u8CodecStatus == 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "codec already uninited!!!");
        return 0;
    }
    // Only the state changes here. Running streams must already have been stopped by
    // qz_avcode_trans_codec_stop, which does nothing once the state is no longer 2.
    m->stUdp.u8CodecStatus = 0;
    return 0;
}

int bufchan_init(qz_avcode_trans_mng_t* m, char** names, int nCnt) {
    // The count is clamped to the size of the handle arrays, and a negative count or a missing
    // name list becomes 0.
    if (nCnt > QZ_AVCODE_BUFCHAN_MAX) nCnt = QZ_AVCODE_BUFCHAN_MAX;
    if (nCnt < 0 || names == nullptr) nCnt = 0;
    qz_avcode_trans_udp_t& u = m->stUdp;
    for (int i = 0; i < nCnt; i++) {
        // A null name leaves its handle null but still counts in nBufChanCnt, so channel numbers
        // keep their positions.
        if (names[i] == nullptr) continue;
        snprintf(u.szBufChanName[i], QZ_AVCODE_BUFCHAN_NAME_LEN, "%s", names[i]);
#if QZ_BUILD_RX
        u.r_handle[i] = qz_bufchan_open(u.szBufChanName[i], QZ_BUFCHAN_READ_LIVE);
#else
        u.w_handle[i] = qz_bufchan_open(u.szBufChanName[i], QZ_BUFCHAN_WRITE);
#endif
    }
    u.nBufChanCnt = nCnt;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

int bufchan_reset(qz_avcode_trans_mng_t* m) {
#if QZ_BUILD_TX
    for (int i = 0; i < QZ_AVCODE_BUFCHAN_MAX; i++) {
        // Only write handles are reset, so this does nothing to the channels in the receiver
        // build.
        if (m->stUdp.w_handle[i] != nullptr) qz_bufchan_reset(m->stUdp.w_handle[i]);
    }
#else
    (void)m;
#endif
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

int bufchan_deinit(qz_avcode_trans_mng_t* m) {
    for (int i = 0; i < QZ_AVCODE_BUFCHAN_MAX; i++) {
        if (m->stUdp.w_handle[i] != nullptr) qz_bufchan_close(m->stUdp.w_handle[i]);
        if (m->stUdp.r_handle[i] != nullptr) qz_bufchan_close(m->stUdp.r_handle[i]);
        // Clearing the handles makes a second call harmless, as closed channels are not closed
        // again.
        m->stUdp.w_handle[i] = nullptr;
        m->stUdp.r_handle[i] = nullptr;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

// Accepts a request without acting on it; udp_init puts it in the transfer's table as
// qos_venc_set.
int udp_qos(QZ_U32, QZ_U32, void*) { return 0; }

int udp_init(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hUdpLock);
    if (m->u8UdpStatus != 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "udp trans already inited!!!");
        return 0;
    }
    udp_transmit_ctx_t tbl;
    qz_avcode_trans_udp_table(&tbl);
    tbl.qos_venc_set = udp_qos;
    // stUdp is handed over as the user pointer, so the record must outlive the transfer; it is
    // static, and its channels are closed only after udp_deinit.
    if (qz_udp_mediatrans_init(&m->hUdp, &tbl, &m->stUdp) != 0 || m->hUdp == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "udp trans init failure!");
        m->hUdp = nullptr;
        return -1;
    }
    m->u8UdpStatus = 1;
    return 0;
}

int udp_start(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hUdpLock);
    if (m->u8UdpStatus == 2) {
        QZ_LOG(kLog, QZ_LOG_WARN, "udp trans already started");
        return 0;
    }
    // Start needs state 1. A failure leaves the state unchanged, so the start can be tried again.
    if (m->u8UdpStatus == 0 || qz_udp_mediatrans_start(m->hUdp) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_udp_mediatrans_start error");
        return -1;
    }
    m->u8UdpStatus = 2;
    return 0;
}

int udp_stop(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hUdpLock);
    if (m->u8UdpStatus != 2) {
        QZ_LOG(kLog, QZ_LOG_WARN, "udp trans already stoped!!!");
        return 0;
    }
    if (qz_udp_mediatrans_stop(m->hUdp) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_udp_mediatrans_stop error");
    // The state drops to 1 even if the stop reported an error, so that udp_deinit and a later
    // start can go ahead.
    m->u8UdpStatus = 1;
    return 0;
}

int udp_deinit(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hUdpLock);
    if (m->u8UdpStatus == 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "udp trans alread uninited!!!");
        return 0;
    }
    if (qz_udp_mediatrans_uninit(m->hUdp) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_udp_mediatrans_uninit failure!");
    // The handle is dropped even after a failed uninit, so nothing can use it again through this
    // record.
    m->hUdp = nullptr;
    m->u8UdpStatus = 0;
    return 0;
}

// Streams of this build in start order.
#if QZ_BUILD_RX
const EM_STREAM_TYPE_T kStreams[] = {EM_STREAM_VIDEO_1, EM_STREAM_AUDIO};
#else
const EM_STREAM_TYPE_T kStreams[] = {EM_STREAM_VIDEO_1, EM_STREAM_VIDEO_2, EM_STREAM_AUDIO};
#endif
// Derived from the table, so adding a stream needs no other change: 3 for the transmitter, 2 for
// the receiver.
constexpr int kStreamCnt = sizeof(kStreams) / sizeof(kStreams[0]);

// Stops the first nStarted streams in reverse order. If audio, at index 2, fails to start on the
// transmitter, the call with 2 stops EM_STREAM_VIDEO_2 and then EM_STREAM_VIDEO_1.
void stop_streams(int nStarted) {
    for (int i = nStarted - 1; i >= 0; i--) {
        if (qz_interface_codec_stop(0, kStreams[i]) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_interface_codec_stop error");
    }
}

}  // namespace

qz_avcode_trans_mng_t* qz_avcode_trans_get(void) { return &s_stManager; }
int qz_avcode_trans_inited(void) { return s_u8Init.load(); }
QZ_U8 qz_avcode_trans_codec_status(void) { return s_stManager.stUdp.u8CodecStatus.load(); }

int qz_avcode_trans_init(int nBufChanCnt, char** szBufChanName, qz_avcode_trans_callback pfnCallBack,
                         qz_avcode_info_callback pfnCallback_codestatus) {
    // A repeated init succeeds without effect: the new callbacks and channel names are ignored
    // until a deinit.
    if (s_u8Init) return 0;
    qz_avcode_trans_mng_t* m = &s_stManager;
    reset_record(m);
    // The callbacks are stored after the reset, which clears them, and before the services that
    // are given this record start.
    m->stUdp.pfnCallback = pfnCallBack;
    m->stUdp.pfnCallback_codestatus = pfnCallback_codestatus;
    // The codec state and the channels come before the network services, which work on the
    // channels.
    codec_init(m);
    bufchan_init(m, szBufChanName, nBufChanCnt);
    const char* fail = nullptr;
    if (qz_avcode_trans_rtsp_init(m) != 0) {
        fail = "qz_avcode_trans_rtsp_init failure!";
    } else if (qz_avcode_trans_rtsp_start(m) != 0) {
        fail = "rtsp trans start failure!";
    } else if (udp_init(m) != 0) {
        fail = "qz_avcode_trans_udp_init failure!";
    } else if (udp_start(m) != 0) {
        fail = "udp trans start failure!";
    }
    if (fail != nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", fail);
        // Both builds take the server down here: its sessions read the
        // channels that go away with this unwinding.
        qz_avcode_trans_rtsp_stop(m);
        qz_avcode_trans_rtsp_uninit(m);
        // The UDP steps check their state, so they can be called here even if UDP was never
        // created; they then only log a warning.
        udp_stop(m);
        udp_deinit(m);
        codec_deinit(m);
        bufchan_deinit(m);
        return -1;
    }
#if QZ_BUILD_RX
    qz_avcode_trans_gs2972_handle(QZ_GS2972_FLAG_DECODER);
#endif
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed");
    s_u8Init = 1;
    return 0;
}

int qz_avcode_trans_deinit(void) {
    if (!s_u8Init) return 0;
    qz_avcode_trans_mng_t* m = &s_stManager;
    // The server's sessions read the channels: it goes first in both builds.
    qz_avcode_trans_rtsp_stop(m);
    qz_avcode_trans_rtsp_uninit(m);
    udp_stop(m);
    udp_deinit(m);
    codec_deinit(m);
    bufchan_deinit(m);
#if QZ_BUILD_RX
    if (m->nGs2972Fd >= 0) qz_hi3521d_gs2972_close(m->nGs2972Fd);
    m->nGs2972Fd = -1;
#endif
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed");
    s_u8Init = 0;
    return 0;
}

int qz_avcode_trans_codec_start(void) {
    qz_avcode_trans_mng_t* m = &s_stManager;
    // Held through the whole start, so a stop from another thread waits until the streams are
    // either all running or all unwound.
    std::lock_guard<std::mutex> lk(m->hCodecLock);
    if (m->stUdp.u8CodecStatus == 2) {
        QZ_LOG(kLog, QZ_LOG_WARN, "codec already started");
        return 0;
    }
    if (m->stUdp.u8CodecStatus == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited!!!");
        return -1;
    }
    bufchan_reset(m);
    // The codec layer receives the description here, so changes copied in later need a stop and a
    // new start to pass through this call.
    if (qz_interface_codec_init(0, &m->pstCodecInfo) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_interface_codec_init error");
        return -1;
    }
#if QZ_BUILD_RX
    // The drop state must exist before the reading thread that uses it starts further down.
    qz_udp_lostframe_init(&m->stUdp);
#endif
    for (int i = 0; i < kStreamCnt; i++) {
#if QZ_BUILD_RX
        int r = qz_interface_codec_start(0, kStreams[i], nullptr, nullptr);
#else
        // Encoded data arrives in qz_write_media_data with stUdp as its user pointer, while the
        // receiver's streams above take no callback.
        int r = qz_interface_codec_start(0, kStreams[i], qz_write_media_data, &m->stUdp);
#endif
        if (r != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_interface_codec_start error");
            // i is the index that failed, so exactly the streams started before it are stopped.
            stop_streams(i);
            qz_interface_codec_deinit(0);
#if QZ_BUILD_RX
            qz_udp_lostframe_uninit(&m->stUdp);
#endif
            return -1;
        }
    }
#if QZ_BUILD_RX
    if (qz_udp_read_proc_start(&m->stUdp) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pthread create failure!!!!");
        stop_streams(kStreamCnt);
        qz_interface_codec_deinit(0);
        qz_udp_lostframe_uninit(&m->stUdp);
        return -1;
    }
#endif
    // Set last: each failure above leaves the state at 1, from which the start can be tried again.
    m->stUdp.u8CodecStatus = 2;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed!!!");
    return 0;
}

int qz_avcode_trans_codec_stop(void) {
    qz_avcode_trans_mng_t* m = &s_stManager;
    std::lock_guard<std::mutex> lk(m->hCodecLock);
    if (m->stUdp.u8CodecStatus != 2) {
        QZ_LOG(kLog, QZ_LOG_WARN, "codec already stoped");
        return 0;
    }
#if QZ_BUILD_RX
    // The reassembly thread uses the drop state: it ends before the state goes.
    qz_udp_read_proc_stop(&m->stUdp);
    qz_udp_lostframe_uninit(&m->stUdp);
#endif
    stop_streams(kStreamCnt);
    if (qz_interface_codec_deinit(0) != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_interface_codec_deinit error");
    // Back to 1, not 0: the description survives, so the codec can be started again without a new
    // init.
    m->stUdp.u8CodecStatus = 1;
    return 0;
}

int qz_avcode_trans_avcodec_start(void) {
    if (!s_u8Init) return 0;
    int r = qz_avcode_trans_codec_start();
    if (r != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_avcode_trans_codec_start error!!!");
#if QZ_BUILD_RX
    // Runs even when the codec failed to start, and the failure is still returned. The matching
    // stop does not depend on the codec state either.
    qz_avcode_trans_qt_start();
#endif
    return r;
}

int qz_avcode_trans_avcodec_stop(void) {
    if (!s_u8Init) return 0;
    qz_avcode_trans_codec_stop();
#if QZ_BUILD_RX
    qz_avcode_trans_qt_stop();
#endif
    return 0;
}

int qz_avcode_trans_setcodecinfo(const qz_codec_info_t* pstCodecInfo) {
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited!!!");
        return -1;
    }
    if (pstCodecInfo != nullptr) {
        // The lock covers only the copy, so a reader gets either the whole old description or the
        // whole new one. A null pointer copies nothing and still returns 0.
        std::lock_guard<std::mutex> lk(s_stManager.hInfoLock);
        memcpy(&s_stManager.pstCodecInfo, pstCodecInfo, sizeof(qz_codec_info_t));
    }
    return 0;
}

int qz_avcode_trans_getcodecinfo(qz_codec_info_t* pstCodecInfo) {
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited!!!");
        return -1;
    }
    if (pstCodecInfo != nullptr) {
        std::lock_guard<std::mutex> lk(s_stManager.hInfoLock);
        memcpy(pstCodecInfo, &s_stManager.pstCodecInfo, sizeof(qz_codec_info_t));
    }
    return 0;
}

qz_codec_video_info_t qz_avcode_trans_videoinfo(bool bDecoder, QZ_U32 u32Index) {
    std::lock_guard<std::mutex> lk(s_stManager.hInfoLock);
    const qz_codec_info_t& ci = s_stManager.pstCodecInfo;
    // The result is copied into the return value before the lock is released, so the caller never
    // holds a reference into the shared record. The decoder ignores u32Index; for the encoder an
    // index of 2 or more falls back to entry 0.
    if (bDecoder) return ci.stDecInfo.stVDecInfo.stVideoInfo[0];
    return ci.stEncInfo.stVEncInfo.stVideoInfo[u32Index < 2 ? u32Index : 0];
}

int qz_avcode_trans_size2resolution(QZ_U32 u32Width, QZ_U32 u32Height, QZ_PIC_SIZE_E* penSize) {
    qz_interface_codec_size2resolution(u32Width, u32Height, penSize);
    return 0;
}

int qz_avcode_trans_gs2972_handle(int nFlag) {
    return qz_gs2972_handle(&s_stManager.nGs2972Fd, &s_stManager.pstCodecInfo, nFlag);
}

#if QZ_BUILD_TX

namespace {

// Shared by adding and removing a destination; nType says which. Holding the UDP lock keeps a stop
// or deinit from taking hUdp away during the request.
int udp_user_ctrl(int nType, const char* szAddr, QZ_U32 u32Len, QZ_U8 u8Chnl) {
    qz_avcode_trans_mng_t* m = &s_stManager;
    if (!s_u8Init) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not inited!!!");
        return -1;
    }
    std::lock_guard<std::mutex> lk(m->hUdpLock);
    // Only state 0 is refused, since the handle already exists in state 1; destinations can
    // therefore be changed while the transfer is stopped.
    if (m->u8UdpStatus == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "udp trans is not started!!!!");
        return -1;
    }
    if (szAddr == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad ip address!!!");
        return -1;
    }
    udp_user_info_t user{};
    // The text need not be terminated within u32Len. At most one byte less than dst_ip holds is
    // copied, and the zeroed record supplies the terminator, so a longer address is cut.
    size_t n = strnlen(szAddr, std::min<size_t>(u32Len, sizeof(user.dst_ip) - 1));
    memcpy(user.dst_ip, szAddr, n);
    user.port = QZ_UDP_MEDIA_PORT;
    user.u8Chnl = u8Chnl;
    int r = qz_udp_mediatrans_io_ctrl(m->hUdp, nType, reinterpret_cast<QZ_U8*>(&user), sizeof(user));
    if (r < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s", nType == ADD_MEDIATRANS_USER ? "ADD_MEDIATRANS_USER failure"
                                                                        : "DEL_MEDIATRANS_USER failure");
        return -1;
    }
    return 0;
}

}  // namespace

int qz_avcode_trans_add_udpsession(const _qz_addudp_info_t* pstAddudpInfo, QZ_U32 u32AddrLen) {
    // Channels count from 1 here: with two channels open, 1 and 2 are accepted while 0 and 3 are
    // refused. A null record passes this test and is refused later for its missing address.
    if (pstAddudpInfo != nullptr &&
        (pstAddudpInfo->u8Chnl < 1 || pstAddudpInfo->u8Chnl > s_stManager.stUdp.nBufChanCnt)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "no stream channel %u", pstAddudpInfo->u8Chnl);
        return -1;
    }
    return udp_user_ctrl(ADD_MEDIATRANS_USER, pstAddudpInfo ? pstAddudpInfo->szDstAddr : nullptr, u32AddrLen,
                         pstAddudpInfo ? pstAddudpInfo->u8Chnl : 0);
}

int qz_avcode_trans_del_udpsession(const QZ_S8* s8Addr, QZ_U32 u32AddrLen) {
    // Channel 0, which adding never accepts, is passed because removal names only the address.
    return udp_user_ctrl(DEL_MEDIATRANS_USER, s8Addr, u32AddrLen, 0);
}

int qz_avcode_trans_set_bitrate(QZ_U32 u32rtspcnt) {
    // A stopped encoder is not touched.
    if (s_stManager.stUdp.u8CodecStatus != 2) return 0;
    // 2 selects 12000, 0 and 1 select 8000, and anything above 2 leaves the current rate. The
    // stored setting is not changed here.
    if (u32rtspcnt == 2) {
        qz_interface_codec_set_bitrate(0, 12000);
    } else if (u32rtspcnt < 2) {
        qz_interface_codec_set_bitrate(0, 8000);
    }
    return 0;
}

int qz_avcode_trans_trans_start(void) {
    if (!s_u8Init) return 0;
    // Restarts only the network side; the codec keeps its state. Each step's result is ignored, so
    // RTSP is started even if UDP fails.
    udp_start(&s_stManager);
    qz_avcode_trans_rtsp_start(&s_stManager);
    return 0;
}

int qz_avcode_trans_trans_stop(void) {
    if (!s_u8Init) return 0;
    udp_stop(&s_stManager);
    qz_avcode_trans_rtsp_stop(&s_stManager);
    return 0;
}

#else  // receiver

// The receiver sends to no destinations, so these report success and let shared callers run
// unchanged. A bit rate switch there, for example, only updates the parameter store.
int qz_avcode_trans_add_udpsession(const _qz_addudp_info_t*, QZ_U32) { return 0; }
int qz_avcode_trans_del_udpsession(const QZ_S8*, QZ_U32) { return 0; }
int qz_avcode_trans_set_bitrate(QZ_U32) { return 0; }
int qz_avcode_trans_trans_start(void) { return 0; }
int qz_avcode_trans_trans_stop(void) { return 0; }

#endif
