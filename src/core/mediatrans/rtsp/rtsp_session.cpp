#include "core/mediatrans/rtsp/rtsp_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "core/mediatrans/rtsp/rtp_packetiser.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "rtsp.session";

void print_block(const char* begin, const char* text, int len) {
    printf("%s\n%.*s\n-------------------------------\r\n", begin, len, text);
}

qz_rtsp_session_t* _qz_rtspsession_get_by_handle(qz_rtsp_svr_t* svr, int sock) {
    list_head *pos, *n;
    list_for_each_safe(pos, n, &svr->sessionlist) {
        auto* s = list_entry(pos, qz_rtsp_session_t, list);
        if (s->hsessionfd == sock) return s;
    }
    return nullptr;
}

#if defined(QZ_BUILD_TX)
bool link_address(const char* ip) {
    static const char* const kLinks[] = {"192.168.218.2", "192.168.218.3", "192.168.218.4", "192.168.218.5",
                                         "192.168.218.6", "192.168.218.7", "192.168.218.8", "192.168.218.9"};
    for (const char* l : kLinks) {
        if (strcmp(ip, l) == 0) return true;
    }
    return false;
}
#else
bool link_address(const char* ip) { return strncmp(ip, "192.168.218.", 12) == 0; }
#endif

bool on_allow_list(qz_rtsp_svr_t* svr, const char* ip) {
    std::lock_guard<std::mutex> g(svr->hSessionList);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &svr->stSessionItems) {
        auto* item = list_entry(pos, qz_rtsp_sessionitem_t, list);
        if (strcmp(item->szIp, ip) == 0) return true;
    }
    return false;
}

// Same-address and allow-list test of one session.
bool _qz_rtspsession_check(qz_rtsp_svr_t* svr, const qz_rtsp_session_t* s) {
    return link_address(s->s8DstIp) || on_allow_list(svr, s->s8DstIp);
}

// Sessions from the link addresses need no entry, so a host holding them
// could fill every place: at the cap, the oldest session without an entry
// gives way to a client that has one (a phone the system manager admitted).
// A client with an entry is never displaced.
void make_room_for_admitted(qz_rtsp_svr_t* svr) {
    int live = 0;
    qz_rtsp_session_t* oldest = nullptr;
    list_head *pos, *n;
    list_for_each_safe(pos, n, &svr->sessionlist) {
        auto* s = list_entry(pos, qz_rtsp_session_t, list);
        if (s->state.load() == EM_RTSP_SESSION_STOP || s->bRefused) continue;
        live++;
        if (oldest == nullptr && !on_allow_list(svr, s->s8DstIp)) oldest = s;
    }
    if (live < QZ_RTSP_MAX_SESSIONS || oldest == nullptr) return;
    QZ_LOG(kLog, QZ_LOG_WARN, "[RTSP] %s:%u gives way to an admitted client", oldest->s8DstIp, oldest->u16DstPort);
    oldest->state.store(EM_RTSP_SESSION_STOP);
}

void touch(qz_rtsp_session_t* s) { s->u64LastActive.store(qz_gettimeofsystem()); }

// Sends what waits in outq without waiting for the client; the caller holds
// hMutex. False when the connection failed.
bool flush_nowait(qz_rtsp_session_t* s) {
    std::lock_guard<std::mutex> o(s->hOutMtx);
    while (!s->outq.empty()) {
        ssize_t n = send(s->hsessionfd, s->outq.data(), s->outq.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s->outq.erase(0, static_cast<size_t>(n));
            s->u64OutProgress = qz_gettimeofsystem();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Wakes a media thread blocked in a send and tells the peer we are done.
void shut_socket(qz_rtsp_session_t* s) {
    if (s->hsessionfd >= 0) shutdown(s->hsessionfd, SHUT_RDWR);
}

// A connection closed after TEARDOWN (or a 453) waits for its last reply:
// behind a frame in flight the media thread sends it as it ends, otherwise
// this thread as the socket takes it. Nobody waits here; a client that takes
// nothing in time (a frame's write, then the reply's) is closed anyway.
constexpr QZ_U64 kReplyGraceMs = 2 * QZ_TCP_SEND_DEADLINE_MS;

bool reply_on_its_way(qz_rtsp_session_t* s, QZ_U64 now) {
    if (!s->bGraceful.load() || s->hsessionfd < 0) return false;
    if (s->u64StopMs == 0) s->u64StopMs = now;
    if (now - s->u64StopMs > kReplyGraceMs) return false;
    if (s->bMediaRunning.load()) return true;
    std::unique_lock<std::mutex> w(s->hMutex, std::try_to_lock);
    if (!w.owns_lock()) return true;
    if (!flush_nowait(s)) return false;
    std::lock_guard<std::mutex> o(s->hOutMtx);
    return !s->outq.empty();
}

void close_session(qz_rtsp_session_t* s) {
    s->state.store(EM_RTSP_SESSION_STOP);
    // A TEARDOWN or 453 reply may still wait: one last try to hand it over.
    if (s->bGraceful && s->hsessionfd >= 0) {
        std::unique_lock<std::mutex> w(s->hMutex, std::try_to_lock);
        if (w.owns_lock()) flush_nowait(s);
    }
    shut_socket(s);
    if (s->hsession.joinable()) s->hsession.join();
    list_del(&s->list);
    if (s->hsessionfd >= 0) {
        // After TEARDOWN the reply may still sit in the send queue: a
        // graceful close keeps it; otherwise the connection is reset.
        if (s->bGraceful) qz_set_socklinger(s->hsessionfd, 0, 0);
        qz_close(s->hsessionfd);
        QZ_LOG(kLog, QZ_LOG_TRACE, "[RTSP] close socket, dstip:%s, port:%u", s->s8DstIp, s->u16DstPort);
        s->hsessionfd = -1;
    }
    for (QZ_HANDLE& h : s->hRtp) {
        if (h != nullptr) qz_rtp_freeavstream(h);
        h = nullptr;
    }
}

int send_reply(qz_rtsp_session_t* s, int len, bool printOut) {
    if (len <= 0) return -1;
    if (printOut) {
        print_block("----------response msg---------\r", s->s8MsgBuf, len);
    } else {
        QZ_LOG(kLog, QZ_LOG_TRACE, "----------response msg---------\r\n%s-------------------------------\r\n", s->s8MsgBuf);
    }
    // Queued behind what the client has not taken yet, then sent as far as
    // the socket takes it now; the rest goes when it is writable. A client
    // that lets replies pile up is closed: one client never holds the server
    // thread.
    {
        std::lock_guard<std::mutex> o(s->hOutMtx);
        if (s->outq.size() + static_cast<size_t>(len) > QZ_RTSP_OUTQ_MAX) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] send data error!! %s:%u does not read its replies", s->s8DstIp,
                   s->u16DstPort);
            s->state.store(EM_RTSP_SESSION_STOP);
            return -1;
        }
        if (s->outq.empty()) s->u64OutProgress = qz_gettimeofsystem();
        s->outq.append(s->s8MsgBuf, static_cast<size_t>(len));
    }
    // A media thread writing a packet holds the connection: it sends the
    // queue itself before its next packet.
    std::unique_lock<std::mutex> w(s->hMutex, std::try_to_lock);
    if (w.owns_lock() && !flush_nowait(s)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] send data error!!");
        s->state.store(EM_RTSP_SESSION_STOP);
        return -1;
    }
    return 0;
}

// Interleaved packets of the media thread: the replies queued before them
// go first. The media thread may wait (up to the send deadline); the server
// thread never does.
// Sends the replies queued so far; the caller holds the write mutex.
int flush_replies(qz_rtsp_session_t* s) {
    std::string pending;
    {
        std::lock_guard<std::mutex> o(s->hOutMtx);
        pending.swap(s->outq);
    }
    if (pending.empty()) return 0;
    return qz_tcp_noblock_send(s->hsessionfd, pending.data(), static_cast<QZ_U32>(pending.size())) ==
                   static_cast<int>(pending.size())
               ? 0
               : -1;
}

// Replies queued while the packets went out follow them at once: the server
// thread leaves them to the writer while it holds the connection.
int conn_write(void* ctx, const QZ_U8* buf, QZ_U32 len) {
    auto* s = static_cast<qz_rtsp_session_t*>(ctx);
    std::lock_guard<std::mutex> w(s->hMutex);
    if (flush_replies(s) != 0) return -1;
    int n = qz_tcp_noblock_send(s->hsessionfd, buf, len);
    return n < 0 || flush_replies(s) != 0 ? -1 : n;
}

// A whole frame of interleaved packets in one gathered write, between the
// replies queued before and during it.
int conn_writev(void* ctx, struct iovec* iov, int cnt) {
    auto* s = static_cast<qz_rtsp_session_t*>(ctx);
    std::lock_guard<std::mutex> w(s->hMutex);
    if (flush_replies(s) != 0) return -1;
    int n = qz_tcp_noblock_writev(s->hsessionfd, iov, cnt);
    return n < 0 || flush_replies(s) != 0 ? -1 : n;
}

int send_error(qz_rtsp_session_t* s, int code) {
    qz_rtspparser_replay_error(s->s8MsgBuf, sizeof(s->s8MsgBuf), code, s->request.general_header.seq);
    return send_reply(s, static_cast<int>(strlen(s->s8MsgBuf)), true);
}

int _qz_rtsp_session_handle_options(qz_rtsp_session_t* s) {
    int len = qz_rtspparser_options(&s->request, s->s8MsgBuf, sizeof(s->s8MsgBuf));
    if (len <= 0) return send_error(s, RTSP_STATUS_INTERNAL);
    return send_reply(s, len, true);
}

void remember_aac(qz_rtsp_svr_t* svr, const QZ_U8* frame, QZ_U32 len) {
    qz_adts_info_t adts;
    if (qz_rtp_parse_adts(frame, len, &adts) != 0) return;
    std::lock_guard<std::mutex> g(svr->hAacMtx);
    svr->stAac = {adts.u32SampleRate, adts.u32Channels, adts.u16Config};
    svr->bAacKnown = true;
}

bool media_running(const qz_rtsp_session_t* s);

int _qz_rtsp_session_handle_describe(qz_rtsp_session_t* s) {
    qz_rtsp_svr_t* svr = s->prtsp_svr;
    const char* url = s->request.request_line.s8Url;
#if defined(QZ_BUILD_TX)
    QZ_U32 type = strstr(url, "main") != nullptr ? 0 : 1;
#else
    // The receiver relays one stream only: every URL maps to it.
    (void)url;
    QZ_U32 type = 0;
#endif
    // A playing session's media thread reads the stream type: a DESCRIBE
    // then describes the asked stream without switching the one playing.
    if (!media_running(s)) s->u32StreamType = type;
    qz_rtsp_video_sdp_info_t video;
    qz_rtsp_audio_sdp_info_t audio;
    memset(&video, 0, sizeof(video));
    memset(&audio, 0, sizeof(audio));
    const qz_rtsp_callbacks_t& cb = svr->stRtspCallBacks;
    if (cb.pfnGetVideoInfo != nullptr) cb.pfnGetVideoInfo(0, type, &video, svr->pUser);
    if (cb.pfnGetAudioInfo != nullptr) cb.pfnGetAudioInfo(0, 0, &audio, svr->pUser);
    video.szSdpInfo[sizeof(video.szSdpInfo) - 1] = '\0';
    // The stream's own AAC parameters once a viewer has seen them, the
    // engine's (48 kHz stereo, 1190) until then: the server thread does not
    // wait for an audio frame to come.
    qz_rtsp_aac_config_t aac = {48000, 2, 0x1190};
    {
        std::lock_guard<std::mutex> g(svr->hAacMtx);
        if (svr->bAacKnown) aac = svr->stAac;
    }
    int len = qz_rtspparser_describe(&s->request, s->s8MsgBuf, sizeof(s->s8MsgBuf),
                                     cb.pfnGetVideoInfo != nullptr ? &video : nullptr,
                                     cb.pfnGetAudioInfo != nullptr ? &audio : nullptr, &aac);
    if (len <= 0) return send_error(s, RTSP_STATUS_INTERNAL);
    return send_reply(s, len, true);
}

const qz_rtsp_transport_field_t* _qz_find_transport(const qz_rtsp_request_t* req) {
    int n = req->general_header.nb_transports;
    if (n > 2) n = 2;
    for (int i = 0; i < n; ++i) {
        if (req->general_header.transports[i].lower_transport == RTSP_LOWER_TRANSPORT_UDP) return &req->general_header.transports[i];
    }
    for (int i = 0; i < n; ++i) {
        if (req->general_header.transports[i].lower_transport == RTSP_LOWER_TRANSPORT_TCP) return &req->general_header.transports[i];
    }
    return nullptr;
}

bool media_running(const qz_rtsp_session_t* s) {
    return s->bMediaRunning.load() || s->state.load() == EM_RTSP_SESSION_DATA;
}

int _qz_rtsp_session_handle_setup(qz_rtsp_session_t* s) {
    // The media thread uses the streams without a lock: they may not change
    // under it.
    if (media_running(s)) return send_error(s, RTSP_STATUS_STATE);
    qz_rtsp_header_t& h = s->request.general_header;
    if (h.session_id[0] == '\0') snprintf(h.session_id, sizeof(h.session_id), "%08x", static_cast<unsigned>(random()));
    const qz_rtsp_transport_field_t* t = _qz_find_transport(&s->request);
    if (t == nullptr) return send_error(s, RTSP_STATUS_TRANSPORT);
    int track;
    if (strstr(s->request.request_line.s8Url, "track0") != nullptr) track = 0;
    else if (strstr(s->request.request_line.s8Url, "track1") != nullptr) track = 1;
    else return send_error(s, RTSP_STATUS_FORBIDDEN);
    int len;
    if (t->lower_transport == RTSP_LOWER_TRANSPORT_UDP) {
        if (s->hRtp[track] != nullptr) return send_error(s, RTSP_STATUS_SERVICE);
        QZ_U32 ports[2] = {static_cast<QZ_U32>(t->client_port_min), static_cast<QZ_U32>(t->client_port_max)};
        if (qz_rtp_newavstream(s->s8DstIp, ports, EM_RTP_TRANSPORT_UDP, -1, nullptr, &s->hRtp[track]) != 0) {
            s->hRtp[track] = nullptr;
            return send_error(s, RTSP_STATUS_SERVICE);
        }
        QZ_U16 local[2] = {0, 0};
        qz_rtp_get_rtprtcpport(s->hRtp[track], local);
        len = qz_rtspparser_setup(&s->request, t, local, s->s8MsgBuf, sizeof(s->s8MsgBuf));
    } else {
        QZ_U32 chn[2] = {static_cast<QZ_U32>(t->interleaved_min), static_cast<QZ_U32>(t->interleaved_max)};
        QZ_HANDLE h2 = nullptr;
        if (qz_rtp_newavstream(s->s8DstIp, nullptr, EM_RTP_TRANSPORT_TCP, s->hsessionfd, chn, &h2) != 0) {
            return send_error(s, RTSP_STATUS_SERVICE);
        }
        qz_rtp_set_tcp_sender(h2, conn_write, s);
        qz_rtp_set_tcp_senderv(h2, conn_writev);
        if (s->hRtp[track] != nullptr) qz_rtp_freeavstream(s->hRtp[track]);
        s->hRtp[track] = h2;
        len = qz_rtspparser_setup(&s->request, t, nullptr, s->s8MsgBuf, sizeof(s->s8MsgBuf));
    }
    if (len <= 0) return send_error(s, RTSP_STATUS_INTERNAL);
    return send_reply(s, len, false);
}

void _rtsp_session_data(qz_rtsp_session_t* s);

int _qz_rtspsession_create_rtpstream(qz_rtsp_session_t* s) {
    if (s->hsession.joinable()) s->hsession.join();
    s->bMediaRunning.store(true);
    try {
        s->hsession = std::thread(_rtsp_session_data, s);
    } catch (...) {
        s->bMediaRunning.store(false);
        return -1;
    }
    return 0;
}

int _qz_rtsp_session_handle_play(qz_rtsp_session_t* s) {
    int len = qz_rtspparser_play(&s->request, s->s8MsgBuf, sizeof(s->s8MsgBuf));
    if (len <= 0) return send_error(s, RTSP_STATUS_INTERNAL);
    if (send_reply(s, len, false) != 0) return -1;
    // A session has room for one media thread: a repeated PLAY only gets
    // its reply.
    if (s->bMediaRunning.load()) return 0;
    s->state.store(EM_RTSP_SESSION_DATA);
    if (_qz_rtspsession_create_rtpstream(s) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] create media thread failure!");
        s->state.store(EM_RTSP_SESSION_START);
        return -1;
    }
    return 0;
}

int _qz_rtsp_session_handle_teardown(qz_rtsp_session_t* s) {
    int len = qz_rtspparser_teardown(&s->request, s->s8MsgBuf, sizeof(s->s8MsgBuf));
    s->bGraceful = true;
    s->state.store(EM_RTSP_SESSION_STOP);
    if (len <= 0) return send_error(s, RTSP_STATUS_INTERNAL);
    return send_reply(s, len, true);
}

int _qz_rtsp_session_handle_parameter(qz_rtsp_session_t* s) {
    int len = qz_rtspparser_parameter(&s->request, s->s8MsgBuf, sizeof(s->s8MsgBuf));
    if (len <= 0) return send_error(s, RTSP_STATUS_INTERNAL);
    return send_reply(s, len, false);
}

// One complete request of len bytes at s8InBuf.
int handle_request(qz_rtsp_session_t* s, int len) {
    printf("----------request msg---------\n%.*s\n-------------------------------\n", len, s->s8InBuf);
    s->s8MsgBuf[0] = '\0';
    if (s->bRefused) {
        // Over the session limit: the request is answered 453 (with its
        // CSeq) and the connection closed.
        qz_rtspparser_request(&s->request, s->s8InBuf, static_cast<QZ_U32>(len), s->s8MsgBuf, sizeof(s->s8MsgBuf));
        s->bGraceful = true;
        send_error(s, RTSP_STATUS_BANDWIDTH);
        s->state.store(EM_RTSP_SESSION_STOP);
        return 0;
    }
    if (qz_rtspparser_request(&s->request, s->s8InBuf, static_cast<QZ_U32>(len), s->s8MsgBuf, sizeof(s->s8MsgBuf)) != 0) {
        int code = s->request.general_header.status_code;
        if (code == RTSP_STATUS_NOT_IMPLEMENTED) {
            send_reply(s, static_cast<int>(strlen(s->s8MsgBuf)), true);
            return 0;
        }
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad rtsp request msg!!!");
        if (code == RTSP_STATUS_VERSION) send_reply(s, static_cast<int>(strlen(s->s8MsgBuf)), true);
        return -1;
    }
    switch (s->request.request_line.emMethod) {
    case EM_RTSP_MT_DESCRIBE: _qz_rtsp_session_handle_describe(s); break;
    case EM_RTSP_MT_OPTIONS: _qz_rtsp_session_handle_options(s); break;
    case EM_RTSP_MT_SETUP: _qz_rtsp_session_handle_setup(s); break;
    case EM_RTSP_MT_PLAY: _qz_rtsp_session_handle_play(s); break;
    case EM_RTSP_MT_TEARDOWN: _qz_rtsp_session_handle_teardown(s); break;
    case EM_RTSP_MT_GETPARAM:
    case EM_RTSP_MT_SETPARAM: _qz_rtsp_session_handle_parameter(s); break;
    case EM_RTSP_MT_PAUSE:
    case EM_RTSP_MT_RECORD:
    case EM_RTSP_MT_REDIRECT:
        if (send_error(s, RTSP_STATUS_METHOD) != 0) return -1;
        break;
    default: break;
    }
    return 0;
}

void consume(qz_rtsp_session_t* s, QZ_U32 n) {
    memmove(s->s8InBuf, s->s8InBuf + n, s->u32InLen - n);
    s->u32InLen -= n;
}

// Frames taken on one wake-up, staged on their streams and sent together:
// the shared cuts stay alive (and their bytes with them) until the send.
struct Batch {
    std::vector<std::shared_ptr<const qz_rtp_cut_t>> cuts;
    bool empty() const { return cuts.empty() && !own; }
    bool own = false;  // a frame cut over the session's buffer is staged
};

// One send per stream over UDP, one gathered write on an interleaved
// connection, there in the order the source delivered the frames. False
// when a send failed.
bool send_batch(qz_rtsp_session_t* s, Batch* b) {
    const bool ok = qz_rtp_flush(s->hRtp, 2) == 0;
    b->cuts.clear();
    b->own = false;
    return ok;
}

// A source that answers at once with nothing, again and again, would spin
// the thread: after this many such answers in a row it naps between asks.
constexpr int kQuickEmptyLimit = 8;
constexpr int kEmptyNapUs = 10000;
// Frames taken on one wake-up at most: a source that keeps delivering does
// not hold back the send of the first.
constexpr int kBatchFrames = 8;

void _rtsp_session_data(qz_rtsp_session_t* s) {
    pthread_setname_np(pthread_self(), "rtsp_media");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) printf("block sigpipe error\n");
    qz_rtsp_svr_t* svr = s->prtsp_svr;
    const qz_rtsp_callbacks_t& cb = svr->stRtspCallBacks;
    qz_rtsp_media_info_t info;
    memset(&info, 0, sizeof(info));
    std::unique_ptr<QZ_U8[]> buf;
    if (cb.pfnGetMedia == nullptr) {
        QZ_LOG(kLog, QZ_LOG_WARN, "not support!");
    } else {
        buf.reset(new (std::nothrow) QZ_U8[QZ_RTSP_MEDIA_BUF_LEN]);
        if (!buf) QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] malloc failure!!!");
    }
    if (buf) {
        info.pu8MediaData = buf.get();
        info.u32MediaDataLen = QZ_RTSP_MEDIA_BUF_LEN;
        if (cb.pfnGetMediaBefore != nullptr) cb.pfnGetMediaBefore(0, s->u32StreamType, &info, svr->pUser);
        if (cb.pfnRequestIdr != nullptr) cb.pfnRequestIdr(0, s->u32StreamType, svr->pUser);
        bool started = false;
        QZ_U64 lastDrain = 0;
        Batch batch;
        qz_rtp_cut_t own;  // a video frame too large for the shared cuts
        std::shared_ptr<const qz_rtp_cut_t> shared;
        int quickEmpty = 0;
        bool ok = true, unsupported = false;
        while (ok && !unsupported && s->state.load() == EM_RTSP_SESSION_DATA) {
            // The thread waits only in the source, which wakes it with the
            // next frame of either kind; that frame and whatever else is
            // already there then go out at once, in one send.
            int taken = 0;
            for (;;) {
                const bool wait = taken == 0;
                info.pu8MediaData = buf.get();
                info.u32MediaDataLen = QZ_RTSP_MEDIA_BUF_LEN;
                info.u8NoWait = wait ? 0 : 1;
                const QZ_U64 asked = wait ? qz_gettimeofsystem() : 0;
                const int n = cb.pfnGetMedia(0, s->u32StreamType, &info, svr->pUser);
                if (wait) svr->u64MediaWakeups.fetch_add(1, std::memory_order_relaxed);
                if (n < 1) {
                    if (!wait) break;
                    // Nothing came: ask again at once, unless the source
                    // keeps answering without waiting.
                    quickEmpty = qz_gettimeofsystem() - asked < 1 ? quickEmpty + 1 : 0;
                    if (quickEmpty >= kQuickEmptyLimit) usleep(kEmptyNapUs);
                    break;
                }
                quickEmpty = 0;
                ++taken;
                if (info.u32MediaDataOffset >= QZ_RTSP_MEDIA_BUF_LEN ||
                    static_cast<QZ_U32>(n) > QZ_RTSP_MEDIA_BUF_LEN - info.u32MediaDataOffset) {
                    QZ_LOG(kLog, QZ_LOG_ERROR, "frame beyond the buffer dropped, len:%d", n);
                    continue;
                }
                const QZ_U8* frame = buf.get() + info.u32MediaDataOffset;
                const QZ_U32 len = static_cast<QZ_U32>(n);
                qz_rtp_stream_type_e type;
                int track;
                switch (info.u32PayLoadType) {
                case 96: type = EM_RTP_STREAM_H264; track = 0; break;
                case 265: type = EM_RTP_STREAM_H265; track = 0; break;
                case 97: type = EM_RTP_STREAM_AAC; track = 1; break;
                case 8: type = EM_RTP_STREAM_G711A; track = 1; break;
                case 0: type = EM_RTP_STREAM_G711U; track = 1; break;
                default:
                    QZ_LOG(kLog, QZ_LOG_ERROR, "not support payload type:%d", static_cast<int>(info.u32PayLoadType));
                    track = -1;
                    break;
                }
                if (track < 0) {
                    unsupported = true;
                    break;
                }
                // The viewer's first picture is a key frame (the one
                // requested above): everything before it is skipped, sound
                // included.
                if (!started) {
                    if (track != 0 || !qz_rtp_is_keyframe(type, frame, len)) continue;
                    started = true;
                }
                if (type == EM_RTP_STREAM_AAC) remember_aac(svr, frame, len);
                QZ_HANDLE h = s->hRtp[track];
                if (h == nullptr) continue;
                int rc = qz_rtp_cut_shared(&svr->stCuts, h, type, frame, len, 48000, info.u64MediaPts, &shared);
                if (rc == 0) {
                    // The cut holds a copy: the buffer is free for the next.
                    if (qz_rtp_stagecut(h, shared.get()) < 0) ok = false;
                    batch.cuts.push_back(std::move(shared));
                } else if (rc > 0 && qz_rtp_cut(type, frame, len, 48000, info.u64MediaPts,
                                                static_cast<qz_rtp_stream_t*>(h)->emTransport, &own) == 0) {
                    // Cut over the buffer: it goes before the buffer is
                    // filled again.
                    if (qz_rtp_stagecut(h, &own) < 0) ok = false;
                    batch.own = true;
                    break;
                } else {
                    ok = false;
                }
                if (!ok || taken >= kBatchFrames) break;
            }
            if (!batch.empty() && !send_batch(s, &batch)) ok = false;
            if (unsupported) break;
            if (!ok) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] send data failure!!!!");
                break;
            }
            // Reports come every few seconds: looking ten times a second
            // is plenty.
            const QZ_U64 now = qz_gettimeofsystem();
            if (now - lastDrain >= 100) {
                lastDrain = now;
                if (qz_rtp_drain_rtcp(s->hRtp[0]) + qz_rtp_drain_rtcp(s->hRtp[1]) > 0) touch(s);
            }
        }
        info.pu8MediaData = buf.get();
        buf.reset();
        if (cb.pfnGetMediaAfter != nullptr) cb.pfnGetMediaAfter(0, s->u32StreamType, &info, svr->pUser);
    }
    s->state.store(EM_RTSP_SESSION_STOP);
    // The TEARDOWN reply may wait behind the last frame: it goes out before
    // the server closes the connection, and the server hears of it now
    // rather than at its next look.
    if (s->bGraceful.load()) {
        std::lock_guard<std::mutex> w(s->hMutex);
        flush_replies(s);
    }
    s->bMediaRunning.store(false);
    const uint64_t one = 1;
    if (svr->hWakeFd >= 0 && write(svr->hWakeFd, &one, sizeof(one)) < 0) { /* the poll time-out still ends the wait */ }
    QZ_LOG(kLog, QZ_LOG_WARN, "exit");
}

}  // namespace

bool qz_rtspsession_link_address(const char* szIp) { return szIp != nullptr && link_address(szIp); }

int qz_set_socknodelay(int hSock, int nOn) {
    if (hSock < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, " bad parameters!\n");
        return -1;
    }
    if (setsockopt(hSock, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "set tcp sock nodelay failure, errno = %d!\n", errno);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "set tcp sock nodelay success!\n");
    return 0;
}

int qz_rtspsession_start(qz_rtsp_svr_t* pSvr, int hSock, const char* szIp, QZ_U16 u16Port) {
    if (pSvr == nullptr || hSock < 0 || szIp == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!!");
        return -1;
    }
    list_head *pos, *n;
    list_for_each_safe(pos, n, &pSvr->sessionlist) {
        auto* old = list_entry(pos, qz_rtsp_session_t, list);
        if (strcmp(old->s8DstIp, szIp) == 0 && old->state.load() != EM_RTSP_SESSION_STOP) {
            QZ_LOG(kLog, QZ_LOG_WARN, "already exist, so, close the first one, %p!!!!", static_cast<void*>(old));
            old->state.store(EM_RTSP_SESSION_STOP);
            break;
        }
    }
    if (on_allow_list(pSvr, szIp)) make_room_for_admitted(pSvr);
    // Each playing session holds two 2 MiB buffers: the number of sessions
    // is bounded, and so is the number of connections waiting for their 453.
    int live = 0, refusing = 0;
    list_for_each_safe(pos, n, &pSvr->sessionlist) {
        auto* other = list_entry(pos, qz_rtsp_session_t, list);
        if (other->state.load() == EM_RTSP_SESSION_STOP) continue;
        if (other->bRefused) refusing++;
        else live++;
    }
    bool refused = live >= QZ_RTSP_MAX_SESSIONS;
    if (refused && refusing >= QZ_RTSP_MAX_REFUSING) {
        QZ_LOG(kLog, QZ_LOG_WARN, "[RTSP] %s:%u refused: %d sessions", szIp, u16Port, live);
        return -1;
    }
    auto* s = new (std::nothrow) qz_rtsp_session_t();
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] rtsp session malloc failure!");
        return -1;
    }
    s->hsessionfd = hSock;
    s->bRefused = refused;
    s->u16DstPort = u16Port;
    snprintf(s->s8DstIp, sizeof(s->s8DstIp), "%s", szIp);
    s->prtsp_svr = pSvr;
    qz_set_sockreuseaddr(hSock, 1);
    qz_set_socknoblock(hSock, 1);
    qz_set_socknodelay(hSock, 1);
    qz_set_socklinger(hSock, 1, 0);
    int on = 1;
    setsockopt(hSock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    s->state.store(EM_RTSP_SESSION_START);
    touch(s);
    list_add_tail(&s->list, &pSvr->sessionlist);
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTSP] rtsp build session, sessionid : %p", static_cast<void*>(s));
    return 0;
}

int qz_rtspsession_check(qz_rtsp_svr_t* pSvr) {
    if (pSvr == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!!!!");
        return -1;
    }
    QZ_U64 now = qz_gettimeofsystem();
    list_head *pos, *n;
    list_for_each_safe(pos, n, &pSvr->sessionlist) {
        auto* s = list_entry(pos, qz_rtsp_session_t, list);
        if (!_qz_rtspsession_check(pSvr, s)) s->state.store(EM_RTSP_SESSION_STOP);
        QZ_U64 last = s->u64LastActive.load();
        QZ_U64 idle = s->bRefused ? QZ_RTSP_REFUSING_IDLE_MS : pSvr->u32SessionTimeoutMs;
        if (s->state.load() != EM_RTSP_SESSION_STOP && now > last && now - last > idle) {
            QZ_LOG(kLog, QZ_LOG_WARN, "session %s:%u timed out", s->s8DstIp, s->u16DstPort);
            s->state.store(EM_RTSP_SESSION_STOP);
        }
        {
            // Replies the client has not taken for the send deadline: it
            // stopped reading.
            std::lock_guard<std::mutex> o(s->hOutMtx);
            if (!s->outq.empty() && now > s->u64OutProgress && now - s->u64OutProgress > QZ_TCP_SEND_DEADLINE_MS &&
                s->state.load() != EM_RTSP_SESSION_STOP) {
                QZ_LOG(kLog, QZ_LOG_WARN, "session %s:%u does not take its replies", s->s8DstIp, s->u16DstPort);
                s->state.store(EM_RTSP_SESSION_STOP);
            }
        }
        if (s->state.load() != EM_RTSP_SESSION_STOP || reply_on_its_way(s, now)) continue;
        close_session(s);
        QZ_LOG(kLog, QZ_LOG_TRACE, "[RTSP] close rtsp session sessionid = %p", static_cast<void*>(s));
        delete s;
    }
    return 0;
}

int qz_rtspsession_stop(qz_rtsp_svr_t* pSvr, int hSock) {
    if (pSvr == nullptr || hSock == -1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!!");
        return 0;
    }
    qz_rtsp_session_t* s = _qz_rtspsession_get_by_handle(pSvr, hSock);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] rtsp session not found!!");
        return 0;
    }
    s->state.store(EM_RTSP_SESSION_STOP);
    QZ_LOG(kLog, QZ_LOG_TRACE, "[RTSP] rtsp session stoping");
    return 0;
}

int qz_rtspsession_handles(qz_rtsp_svr_t* pSvr, int* pSocks, int nCapacity) {
    if (pSvr == nullptr || pSocks == nullptr || nCapacity <= 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param!!");
        return -1;
    }
    int count = 0;
    pSocks[count++] = pSvr->hsvrSock;
    list_head *pos, *n;
    list_for_each_safe(pos, n, &pSvr->sessionlist) {
        if (count >= nCapacity) break;
        pSocks[count++] = list_entry(pos, qz_rtsp_session_t, list)->hsessionfd;
    }
    return count;
}

int qz_rtspsession_pollfds(qz_rtsp_svr_t* pSvr, std::vector<pollfd>* pFds) {
    if (pSvr == nullptr || pFds == nullptr) return -1;
    list_head *pos, *n;
    list_for_each_safe(pos, n, &pSvr->sessionlist) {
        auto* s = list_entry(pos, qz_rtsp_session_t, list);
        if (s->hsessionfd < 0) continue;
        const bool stopped = s->state.load() == EM_RTSP_SESSION_STOP;
        // A stopped session only still hands over its last reply.
        if (stopped && !s->bGraceful.load()) continue;
        short events = stopped ? 0 : POLLIN | POLLPRI;
        {
            // A media thread in a write sends the queue itself when it is
            // done: asking for POLLOUT then would only spin this thread.
            std::unique_lock<std::mutex> w(s->hMutex, std::try_to_lock);
            std::lock_guard<std::mutex> o(s->hOutMtx);
            if (w.owns_lock() && !s->outq.empty()) events |= POLLOUT;
        }
        if (events != 0) pFds->push_back({s->hsessionfd, events, 0});
    }
    return 0;
}

int qz_rtspsession_flush(qz_rtsp_svr_t* pSvr, int hSock) {
    qz_rtsp_session_t* s = pSvr != nullptr ? _qz_rtspsession_get_by_handle(pSvr, hSock) : nullptr;
    if (s == nullptr) return -1;
    std::unique_lock<std::mutex> w(s->hMutex, std::try_to_lock);
    if (w.owns_lock() && !flush_nowait(s)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] send data error!!");
        return -1;
    }
    return 0;
}

int qz_rtspsession_process(qz_rtsp_svr_t* pSvr, int hSock) {
    if (pSvr == nullptr || hSock == -1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad param !!!");
        return -1;
    }
    qz_rtsp_session_t* s = _qz_rtspsession_get_by_handle(pSvr, hSock);
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] get session by sock failure!!!");
        return -1;
    }
    if (s->state.load() == EM_RTSP_SESSION_STOP) return 0;
    QZ_U32 room = sizeof(s->s8InBuf) - 1 - s->u32InLen;
    ssize_t got;
    // No lock here: replies and media packets only write, and a media thread
    // waiting on a slow client must not hold up the read.
    do {
        got = recv(hSock, s->s8InBuf + s->u32InLen, room, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got <= 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] rtsp msg recv failure!!");
        return -1;
    }
    s->u32InLen += static_cast<QZ_U32>(got);
    s->s32MsgLen = static_cast<QZ_S32>(got);
    while (s->u32InLen > 0 && s->state.load() != EM_RTSP_SESSION_STOP) {
        if (s->u32SkipLen > 0) {
            QZ_U32 n = s->u32SkipLen < s->u32InLen ? s->u32SkipLen : s->u32InLen;
            consume(s, n);
            s->u32SkipLen -= n;
            continue;
        }
        if (s->s8InBuf[0] == '\r' || s->s8InBuf[0] == '\n') {
            consume(s, 1);
            continue;
        }
        if (s->s8InBuf[0] == '$') {
            // RTCP from the client over the connection: it proves the
            // viewer is alive; the frame itself is dropped.
            if (s->u32InLen < 4) break;
            s->u32SkipLen = (static_cast<QZ_U8>(s->s8InBuf[2]) << 8) | static_cast<QZ_U8>(s->s8InBuf[3]);
            consume(s, 4);
            touch(s);
            continue;
        }
        int len = qz_rtspparser_msglen(s->s8InBuf, s->u32InLen);
        if (len == 0 && s->u32InLen < sizeof(s->s8InBuf) - 1) break;
        if (len <= 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP] bad rtsp msg!!!");
            return -1;
        }
        touch(s);
        int rc = handle_request(s, len);
        consume(s, static_cast<QZ_U32>(len));
        if (rc != 0) return -1;
    }
    return 0;
}

int qz_rtspsession_stopall(qz_rtsp_svr_t* pSvr) {
    if (pSvr == nullptr) return -1;
    list_head *pos, *n;
    // Every connection is shut first, so no media thread waits on a send
    // while the others are joined.
    list_for_each_safe(pos, n, &pSvr->sessionlist) {
        auto* s = list_entry(pos, qz_rtsp_session_t, list);
        s->state.store(EM_RTSP_SESSION_STOP);
        shut_socket(s);
    }
    list_for_each_safe(pos, n, &pSvr->sessionlist) {
        auto* s = list_entry(pos, qz_rtsp_session_t, list);
        close_session(s);
        QZ_LOG(kLog, QZ_LOG_TRACE, "close rtsp SessionID = %p!\n", static_cast<void*>(s));
        delete s;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "close all rtsp session successed!\n");
    return 0;
}

#if defined(QZ_BUILD_TX)
int qz_rtspsession_add(qz_rtsp_svr_t* pSvr, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len) {
    if (pSvr == nullptr || szIp == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!!");
        return -1;
    }
    std::lock_guard<std::mutex> g(pSvr->hSessionList);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &pSvr->stSessionItems) {
        auto* item = list_entry(pos, qz_rtsp_sessionitem_t, list);
        if (item->u64Id == u64Id) {
            QZ_LOG(kLog, QZ_LOG_WARN, "already add sesson:%llu, ip:%s", static_cast<unsigned long long>(u64Id), item->szIp);
            return 0;
        }
    }
    auto* item = new (std::nothrow) qz_rtsp_sessionitem_t();
    if (item == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "malloc failure!!!!!");
        return -1;
    }
    item->u64Id = u64Id;
    // The text may not be terminated within its length: copy at most that
    // much and keep the last byte for the terminator.
    QZ_U32 n2 = u32Len < sizeof(item->szIp) - 1 ? u32Len : sizeof(item->szIp) - 1;
    n2 = static_cast<QZ_U32>(strnlen(szIp, n2));
    memcpy(item->szIp, szIp, n2);
    list_add_tail(&item->list, &pSvr->stSessionItems);
    QZ_LOG(kLog, QZ_LOG_WARN, "add sesson:%llu, ip:%s", static_cast<unsigned long long>(u64Id), item->szIp);
    return 0;
}

int qz_rtspsession_del(qz_rtsp_svr_t* pSvr, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len) {
    (void)u32Len;
    if (pSvr == nullptr || szIp == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!!");
        return -1;
    }
    std::lock_guard<std::mutex> g(pSvr->hSessionList);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &pSvr->stSessionItems) {
        auto* item = list_entry(pos, qz_rtsp_sessionitem_t, list);
        if (item->u64Id == u64Id) {
            QZ_LOG(kLog, QZ_LOG_WARN, "del sesson:%llu, ip:%s", static_cast<unsigned long long>(u64Id), item->szIp);
            list_del(&item->list);
            delete item;
            return 0;
        }
    }
    QZ_LOG(kLog, QZ_LOG_WARN, "already del sesson:%llu, ip:%.*s", static_cast<unsigned long long>(u64Id), 32, szIp);
    return 0;
}
#endif
