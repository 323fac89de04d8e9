/*
 * Runs the UDP media service, in which each session is one thread with its own record, linked into
 * the service's list. In the sender build every added user gets a thread that reads frames from
 * the application, cuts them and sends them in batches through a socket of its own. In the
 * receiver build, starting creates a single session that waits on the service socket, filters
 * datagrams and passes them on. Init must come before start, and users can be added or deleted
 * only while started. Stopping joins every session thread before the socket is closed, and uninit
 * does the same if the service is still running.
 */
#include "core/mediatrans/udp/udp_mediatrans.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "util/log/qz_log.h"
#include "util/misc/qz_stage_stats.h"
#include "util/net/qz_socket.h"
#include "util/qz_list.h"

namespace {

const char* const kLog = "udp.main";
constexpr int kSockBufBytes = 1048576;
[[maybe_unused]] constexpr QZ_U32 kSendFrameMax = 1048576;  // sender build only
// Bounds how long a quiet receive thread takes to notice that it has been told to stop.
[[maybe_unused]] constexpr int kRecvWaitMs = 1000;  // receiver build only

struct udp_svc_t;

// The status is the thread's run flag: UDP_MEDIATRANS_STATE_DATA keeps its loop going, and
// UDP_MEDIATRANS_SESSION_INIT ends it. The sequence is touched only by the send thread, so it
// needs no lock.
struct udp_session_t {
    std::thread udpSessionThd;
    std::atomic<int> udpSessionStatus{UDP_MEDIATRANS_SESSION_INIT};
    udp_user_info_t stInfo{};
    udp_svc_t* svc = nullptr;
    QZ_U16 sequence = 0;
    list_head list_node{};
};

// Where both locks are needed, state_lock is taken before list_lock. state_lock covers start, stop
// and user requests; list_lock covers the list and cur_client_sum. peer_addr is atomic because the
// receive thread reads it without either lock.
struct udp_svc_t {
    QZ_U8 dev_type = 0;
    QZ_U16 port = 0;
    int udp_socketfd = -1;
    QZ_U32 cur_client_sum = 0;
    udp_svc_state_e state = UDP_MEDIATRANS_STATE_IDLE;
    std::mutex state_lock;
    list_head head{};
    std::mutex list_lock;
    udp_transmit_ctx_t udp_ctx{};
    void* pUser = nullptr;
    // Receiver: IPv4 source (network order) whose datagrams are accepted.
    std::atomic<QZ_U32> peer_addr{0};
};

// Linux takes names of at most 15 characters; a longer one is refused and the thread keeps its old
// name.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The kernel may grant less than asked (and reports twice what it keeps).
void log_granted_buf(int fd, int opt, const char* what) {
    int granted = 0;
    socklen_t len = sizeof(granted);
    if (getsockopt(fd, SOL_SOCKET, opt, &granted, &len) != 0) return;
    int prio = granted < kSockBufBytes ? QZ_LOG_WARN : QZ_LOG_DEBUG;
    QZ_LOG(kLog, prio, "[udp_mediatrans] %s asked %d, kernel granted %d\n", what, kSockBufBytes, granted);
}

// Returns a bound socket, or -1 with nothing left open. The receiver's session reads from it; on a
// sender it only holds the port, as each send thread opens its own socket.
int qz_udp_create_socket(QZ_U16 port, QZ_U8 dev_type) {
    int fd = qz_socket(EM_UDP_SOCK);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] qz_socket create fail\n");
        return -1;
    }
    // Has to come before the bind, which is when the option is looked at.
    if (qz_set_sockreuseaddr(fd, 1) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] set reuseaddr fail\n");
        qz_close(fd);
        return -1;
    }
    if (qz_bind(fd, EM_SA_INET, nullptr, port) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] bind fail\n");
        qz_close(fd);
        return -1;
    }
    // The receiver's socket is not switched to non-blocking here, because its reads ask for that
    // themselves with MSG_DONTWAIT.
    if (dev_type == QZ_UDP_DEV_RECEIVER) {
        if (qz_set_sockrcvbuf(fd, kSockBufBytes) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] set rcvbuf fail\n");
            qz_close(fd);
            return -1;
        }
        log_granted_buf(fd, SO_RCVBUF, "rcvbuf");
        return fd;
    }
    if (qz_set_socksndbuf(fd, kSockBufBytes) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] set sndbuf fail\n");
        qz_close(fd);
        return -1;
    }
    log_granted_buf(fd, SO_SNDBUF, "sndbuf");
    if (qz_set_socknoblock(fd, 1) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] set noblock fail\n");
        qz_close(fd);
        return -1;
    }
    return fd;
}

// The caller holds list_lock. The session's thread must have been joined or never started, because
// destroying a joinable std::thread terminates the program.
void unlink_free(udp_svc_t* svc, udp_session_t* s) {
    list_del(&s->list_node);
    svc->cur_client_sum--;
    delete s;
}

// Tells the session's thread to stop and waits until it has ended.
void end_session(udp_session_t* s) {
    // The join lasts until the thread next checks its status: after the epoll wait on a receiver,
    // after the application's read returns on a sender. Callers hold state_lock and list_lock
    // meanwhile, so nothing that runs on the session thread, callbacks included, may wait for
    // either lock.
    s->udpSessionStatus.store(UDP_MEDIATRANS_SESSION_INIT);
    if (s->udpSessionThd.joinable()) s->udpSessionThd.join();
}

void qz_udp_mediatrans_stopall(udp_svc_t* svc) {
    std::lock_guard<std::mutex> lk(svc->list_lock);
    list_head *pos, *n;
    // The safe form of the loop fetches the next node beforehand, as the current one is freed in
    // the body.
    list_for_each_safe(pos, n, &svc->head) {
        udp_session_t* s = list_entry(pos, udp_session_t, list_node);
        end_session(s);
        unlink_free(svc, s);
    }
    svc->cur_client_sum = 0;
}

// Ends every session and closes the socket; state_lock held.
void stop_locked(udp_svc_t* svc) {
    // Sessions end first because the receive thread still uses the descriptor; once closed, its
    // number could be given to another file.
    qz_udp_mediatrans_stopall(svc);
    qz_close(svc->udp_socketfd);
    svc->udp_socketfd = -1;
    svc->state = UDP_MEDIATRANS_STATE_STOP;
}

#if QZ_BUILD_RX

// Belongs to the receive thread alone. The first drop of each kind is logged as it happens, the
// totals when the thread ends.
struct RecvDrops {
    QZ_U64 foreign = 0, bad_head = 0;
};

// The transport itself never trusts the network: only the linked
// transmitter's datagrams with a sane head reach the application.
bool accept_datagram(udp_svc_t* svc, const sockaddr_in& from, const QZ_U8* buf, ssize_t n, RecvDrops* drops) {
    // Both sides are in network order, so no conversion is needed. The source port is not
    // compared, since send threads do not bind their sockets to a fixed one.
    if (from.sin_addr.s_addr != svc->peer_addr.load(std::memory_order_relaxed)) {
        if (drops->foreign++ == 0) {
            char ip[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
            QZ_LOG(kLog, QZ_LOG_WARN, "[udp_mediatrans] datagram from foreign source %s dropped\n", ip);
        }
        return false;
    }
    msg_head_t h;
    // The length in the head must equal the size received, so a datagram cut short or padded is
    // dropped. The caller passes only positive n, which keeps the cast to unsigned valid. Flag and
    // type are left for the application to judge.
    if (n > QZ_UDP_DGRAM_MAX || qz_udp_msghead_unpack(buf, static_cast<QZ_U32>(n), &h) != 0 ||
        h.version != QZ_UDP_MSG_VERSION || h.length != n) {
        if (drops->bad_head++ == 0)
            QZ_LOG(kLog, QZ_LOG_WARN, "[udp_mediatrans] malformed datagram of %zd bytes dropped\n", n);
        return false;
    }
    return true;
}

// Sixteen slots of 1472 bytes, the largest datagram of the wire format, with the address and
// header records recvmmsg fills in. Slot contents last only until the next receive.
struct RecvBatch {
    static constexpr int kCount = 16;
    std::vector<QZ_U8> bufs = std::vector<QZ_U8>(static_cast<size_t>(kCount) * QZ_UDP_DGRAM_MAX);
    sockaddr_in from[kCount];
    iovec iov[kCount];
    mmsghdr msgs[kCount];

    // Datagrams waiting on fd, up to kCount; 0 when none.
    int receive(int fd) {
        // The kernel overwrites the name length, flags and message length, so the headers are set
        // up afresh for every call.
        for (int i = 0; i < kCount; i++) {
            iov[i] = {data(i), QZ_UDP_DGRAM_MAX};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Without MSG_DONTWAIT a blocking socket would hold the thread here until all 16 slots
        // were filled. An error counts as nothing received.
        int n = recvmmsg(fd, msgs, kCount, MSG_DONTWAIT, nullptr);
        return n > 0 ? n : 0;
    }
    QZ_U8* data(int i) { return bufs.data() + static_cast<size_t>(i) * QZ_UDP_DGRAM_MAX; }
    // -1 for anything but an IPv4 datagram; a truncated one was larger than
    // any the wire format has and shows as such.
    ssize_t length(int i) const {
        const msghdr& m = msgs[i].msg_hdr;
        if (m.msg_namelen < sizeof(sockaddr_in) || from[i].sin_family != AF_INET) return -1;
        // A truncated datagram has msg_len 1472 and would look whole, so it is reported as 1473,
        // which accept_datagram refuses for its size.
        return (m.msg_flags & MSG_TRUNC) ? QZ_UDP_DGRAM_MAX + 1 : static_cast<ssize_t>(msgs[i].msg_len);
    }
};

// Body of the receiver's thread. The two early returns happen before write_before, so write_before
// and write_after are called either both or not at all, each where the application set it.
void qz_udp_svcrecv2_test(udp_session_t* s) {
    name_thread("udp recv proc");
    udp_svc_t* svc = s->svc;
    if (svc == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp recv thread param error\n");
        return;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "epoll create1 failure!!!\n");
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = svc->udp_socketfd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, svc->udp_socketfd, &ev) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "epoll_ctl EPOLL_CTL_ADD failure!!!\n");
    const udp_transmit_ctx_t& cb = svc->udp_ctx;
    if (cb.write_before) cb.write_before(&s->stInfo, nullptr, nullptr, 0, svc->pUser);
    RecvBatch batch;
    RecvDrops drops;
    while (s->udpSessionStatus.load() == UDP_MEDIATRANS_STATE_DATA) {
        epoll_event got;
        int r = epoll_wait(ep, &got, 1, kRecvWaitMs);
        if (r < 0) {
            // An interrupted wait is not an error; the loop goes back to check the status and
            // waits again.
            if (errno != EINTR) QZ_LOG(kLog, QZ_LOG_ERROR, "epoll_wait error!\n");
            continue;
        }
        // Everything queued is read per wake-up, a batch per system call.
        int n = r > 0 ? batch.receive(svc->udp_socketfd) : 0;
        while (n > 0) {
            for (int i = 0; i < n; i++) {
                ssize_t len = batch.length(i);
                QZ_U8* d = batch.data(i);
                // Length comes first: -1 and empty datagrams are skipped without being counted as
                // drops.
                if (len > 0 && accept_datagram(svc, batch.from[i], d, len, &drops) && cb.writev_test)
                    cb.writev_test(&s->stInfo, d, static_cast<QZ_U32>(len), svc->pUser);
            }
            // A full batch suggests that more is queued, a short one that the queue is drained.
            // With 40 datagrams waiting, the calls return 16, 16 and 8, and no fourth is made. The
            // status is checked again between batches so that steady traffic cannot hold off a
            // stop.
            bool full = n == RecvBatch::kCount;
            n = full && s->udpSessionStatus.load() == UDP_MEDIATRANS_STATE_DATA ? batch.receive(svc->udp_socketfd) : 0;
        }
    }
    // Runs on this thread before it ends, so it has returned by the time a stop gets past its
    // join.
    if (cb.write_after) cb.write_after(&s->stInfo, nullptr, nullptr, 0, svc->pUser);
    if (epoll_ctl(ep, EPOLL_CTL_DEL, svc->udp_socketfd, nullptr) != 0)
        QZ_LOG(kLog, QZ_LOG_ERROR, "epoll_ctl EPOLL_CTL_DEL failure!!!\n");
    close(ep);
    if (drops.foreign || drops.bad_head)
        QZ_LOG(kLog, QZ_LOG_DEBUG, "[udp_mediatrans] dropped %llu foreign, %llu malformed datagrams\n",
               static_cast<unsigned long long>(drops.foreign), static_cast<unsigned long long>(drops.bad_head));
    QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] udp recv thread exit\n");
}

// The receiver's one session; on failure everything taken is given back.
int start_receiver_session(udp_svc_t* svc) {
    if (svc->udp_ctx.writev_test == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] handler func null\n");
        return -1;
    }
    udp_session_t* s = new (std::nothrow) udp_session_t;
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[type:%d]udp session malloc failure\n", svc->dev_type);
        return -1;
    }
    s->svc = svc;
    {
        std::lock_guard<std::mutex> lk(svc->list_lock);
        // Linked before the thread starts, so that stopall finds every running session.
        list_add(&s->list_node, &svc->head);
        svc->cur_client_sum++;
    }
    // Must be set before the thread exists, or its loop could see the initial status and end at
    // once.
    s->udpSessionStatus.store(UDP_MEDIATRANS_STATE_DATA);
    try {
        // std::thread throws when no thread can be made. The member then stays non-joinable, so
        // the session can be deleted without a join.
        s->udpSessionThd = std::thread(qz_udp_svcrecv2_test, s);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] recieve pthread create fail\n");
        std::lock_guard<std::mutex> lk(svc->list_lock);
        unlink_free(svc, s);
        return -1;
    }
    return 0;
}

#endif  // QZ_BUILD_RX

#if QZ_BUILD_TX

// dst_ip need not be terminated within its 16 bytes.
bool parse_ip(const QZ_S8* text, QZ_U32* addr) {
    // One byte longer than the field and zeroed, so the copy is terminated even when all 16 bytes
    // are in use. On failure addr is left untouched.
    char ip[sizeof(udp_user_info_t::dst_ip) + 1] = {};
    memcpy(ip, text, sizeof(udp_user_info_t::dst_ip));
    in_addr a;
    if (inet_pton(AF_INET, ip, &a) != 1) return false;
    *addr = a.s_addr;
    return true;
}

// Datagrams of a frame go out in batches, one system call per batch; each
// message is its head and its chunk, straight from the frame buffer.
constexpr int kSendBatch = 32;

// The message headers point at to, heads and iov inside this same object, so it must stay in place
// between queueing and flushing. The chunks stay in the frame buffer, which must not change until
// then.
struct SendBatch {
    udp_session_t* s;
    int fd;
    sockaddr_in to;
    int n;
    QZ_U8 heads[kSendBatch][QZ_UDP_MSGHEAD_LEN];
    iovec iov[kSendBatch][2];
    mmsghdr msgs[kSendBatch];
};

// Sends what is queued and leaves the batch empty. sendmmsg may stop part way: if 20 of 32 go out,
// the next call starts at message 20 with 12 left. It returns an error only when the first message
// it was given fails, so errno is about msgs[done].
void flush_batch(SendBatch* b) {
    int done = 0;
    while (done < b->n) {
        int r = sendmmsg(b->fd, b->msgs + done, static_cast<unsigned>(b->n - done), 0);
        if (r > 0) {
            done += r;
            continue;
        }
        // A full socket buffer is retried after 1 ms, an interrupted call at once, but only while
        // the session runs. After a stop each such failure gives up one datagram, so the loop
        // still ends and the join can finish.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
            b->s->udpSessionStatus.load(std::memory_order_relaxed) == UDP_MEDIATRANS_STATE_DATA) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // That datagram is given up; the rest of the frame still goes.
        QZ_LOG(kLog, QZ_LOG_ERROR, "send failure!!!\n");
        done++;
    }
    b->n = 0;
}

// The emit callback of qz_udp_media_cut. The head is copied because the cutter reuses its buffer;
// the chunk is only pointed at. Flushing at 32 keeps the index within the arrays.
int queue_dgram(const QZ_U8* head, const QZ_U8* chunk, QZ_U32 len, void* user) {
    auto* b = static_cast<SendBatch*>(user);
    int i = b->n++;
    memcpy(b->heads[i], head, QZ_UDP_MSGHEAD_LEN);
    b->iov[i][0] = {b->heads[i], QZ_UDP_MSGHEAD_LEN};
    // iovec has no const pointer, but sending only reads through it.
    b->iov[i][1] = {const_cast<QZ_U8*>(chunk), len};
    msghdr& m = b->msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &b->to;
    m.msg_namelen = sizeof(b->to);
    m.msg_iov = b->iov[i];
    m.msg_iovlen = 2;
    if (b->n == kSendBatch) flush_batch(b);
    return 0;
}

// Sends one message to the session's user. The number goes up before use, so the first frame is 1,
// and 65535 is followed by 0. Audio and video frames of a session share this count.
int qz_udp_sendpkg_handle(udp_session_t* s, SendBatch* b, QZ_U8 type_id, const QZ_U8* msg, QZ_U32 msgLen) {
    s->sequence++;
    b->s = s;
    b->n = 0;
    b->to = sockaddr_in{};
    b->to.sin_family = AF_INET;
    b->to.sin_port = htons(s->stInfo.port);
    QZ_U32 addr = 0;
    parse_ip(s->stInfo.dst_ip, &addr);
    b->to.sin_addr.s_addr = addr;
    qz_udp_media_cut(msg, msgLen, type_id, s->sequence, queue_dgram, b);
    // Sends the remainder: of 40 datagrams, 32 have already gone from queue_dgram and 8 go here.
    // When the count is a multiple of 32 there is nothing left to do.
    flush_batch(b);
    return 0;
}

// Body of one user's thread. The application reads each frame directly to its place behind the
// media head, so head and frame form one message without a copy. In buf, the media head starts at
// byte 9 and the frame at byte 45.
void qz_udpsvc_send_thread(udp_session_t* s) {
    name_thread("udp_send");
    udp_svc_t* svc = s->svc;
    if (svc == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp send thread param error\n");
        return;
    }
    int fd = qz_socket(EM_UDP_SOCK);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] create socket failure!!!\n");
        return;
    }
    if (qz_set_socksndbuf(fd, kSockBufBytes) == 0) log_granted_buf(fd, SO_SNDBUF, "send thread sndbuf");
    std::vector<QZ_U8> buf;
    std::unique_ptr<SendBatch> batch;
    try {
        buf.resize(QZ_UDP_START_HEAD_LEN + kSendFrameMax);
        batch = std::make_unique<SendBatch>();
    } catch (const std::bad_alloc&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp send thread malloc fail\n");
        qz_close(fd);
        return;
    }
    const udp_transmit_ctx_t& cb = svc->udp_ctx;
    udp_user_info_t* info = &s->stInfo;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[UDP]SendProcess, IPAddr:%.16s, Port:%u\n", info->dst_ip, info->port);
    // The callback counts channels from 0, so channel 1 is passed as 0 and channel 2 as 1.
    if (cb.read_before && (info->u8Chnl == 1 || info->u8Chnl == 2))
        cb.read_before(info, nullptr, nullptr, 0, info->u8Chnl - 1u, svc->pUser);
    QZ_U8* msg = buf.data() + QZ_UDP_MSGHEAD_LEN;
    // Timing marks of this thread carry the last byte of the peer's address.
    QZ_U32 peerAddr = 0;
    parse_ip(info->dst_ip, &peerAddr);
    const QZ_U32 peerTag = ntohl(peerAddr) & 0xffu;
    QZ_U8* frame = buf.data() + QZ_UDP_START_HEAD_LEN;
    while (s->udpSessionStatus.load(std::memory_order_relaxed) == UDP_MEDIATRANS_STATE_DATA) {
        // Zeroed for every frame, so a field the callback leaves alone goes out as 0 and not as
        // the last frame's value.
        media_head_t head{};
        QZ_S32 n = cb.read(info, &head, frame, kSendFrameMax, svc->pUser);
        // There is no sleep here, so the waiting for a frame is up to the read callback; one that
        // returned 0 at once would keep the thread spinning.
        if (n == 0) continue;
        // A fatal read ends only the thread. The session stays in the list, and its address cannot
        // be added again, until it is deleted or the service stops.
        if (n < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp send thread read fail\n");
            break;
        }
        if (static_cast<QZ_U32>(n) > kSendFrameMax) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] read gave %d bytes, more than the buffer\n", n);
            continue;
        }
        qz_udp_mediahead_pack(&head, msg);
        // Anything that is not AAC is sent as video, which covers both H.264 and H.265.
        QZ_U8 type_id = head.encodetype == MEDIA_STREAM_AAC ? QZ_UDP_TYPE_AUDIO : QZ_UDP_TYPE_VIDEO;
        batch->fd = fd;
        // The message length includes the media head: a frame of 3000 bytes makes 3036, sent as
        // chunks of 1463, 1463 and 110.
        qz_udp_sendpkg_handle(s, batch.get(), type_id, msg, static_cast<QZ_U32>(n) + QZ_UDP_MEDIAHEAD_LEN);
        if (type_id == QZ_UDP_TYPE_VIDEO && info->u8Chnl == 1) qz_stage_mark("sent", head.pts, peerTag);
    }
    if (cb.read_after) cb.read_after(info, nullptr, nullptr, 0, svc->pUser);
    QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] udp send thread exit\n");
    qz_close(fd);
}

// 1 when a session of the list has this IPv4 address; list_lock held.
int qz_check_user_info(udp_svc_t* svc, QZ_U32 addr) {
    // Parsed addresses are compared because the text fields may differ after their terminator.
    // Port and channel play no part, so one address can have only one session.
    list_head *pos, *n;
    list_for_each_safe(pos, n, &svc->head) {
        udp_session_t* s = list_entry(pos, udp_session_t, list_node);
        QZ_U32 a = 0;
        if (parse_ip(s->stInfo.dst_ip, &a) && a == addr) {
            QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] userip is exist list\n");
            return 1;
        }
    }
    return 0;
}

// Checks the request, then links a new session and starts its thread. Returns -1, with the list as
// it was, when the record is invalid, the address is already present, or memory or a thread cannot
// be had.
int qz_udp_mediatrans_adduser(udp_svc_t* svc, QZ_U8* msg, QZ_U32 length) {
    if (svc == nullptr || msg == nullptr || length != sizeof(udp_user_info_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] add user param error\n");
        return -1;
    }
    if (svc->dev_type != QZ_UDP_DEV_SENDER) return 0;
    udp_user_info_t info;
    // Copied out because msg is a plain byte pointer and need not be aligned for the record.
    memcpy(&info, msg, sizeof(info));
    QZ_U32 addr = 0;
    if (info.dst_ip[0] == '\0' || info.port == 0 || !parse_ip(info.dst_ip, &addr)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] add user ip or port error\n");
        return -1;
    }
    // Only channels 1 and 2 have a stream; any other would never get a frame.
    if (info.u8Chnl != 1 && info.u8Chnl != 2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] add user channel %u error\n", info.u8Chnl);
        return -1;
    }
    udp_session_t* s = new (std::nothrow) udp_session_t;
    if (s == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] user info malloc fail\n");
        return -1;
    }
    // Held from the duplicate check to the insertion, so that the list cannot change between them.
    std::lock_guard<std::mutex> lk(svc->list_lock);
    if (qz_check_user_info(svc, addr)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] user %.16s already in list\n", info.dst_ip);
        delete s;
        return -1;
    }
    s->stInfo = info;
    s->svc = svc;
    list_add(&s->list_node, &svc->head);
    svc->cur_client_sum++;
    // The record and svc are complete by now, and the status has to be set before the thread first
    // looks at it.
    s->udpSessionStatus.store(UDP_MEDIATRANS_STATE_DATA);
    try {
        s->udpSessionThd = std::thread(qz_udpsvc_send_thread, s);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] send pthread create fail\n");
        unlink_free(svc, s);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] cur_client_sum:%u\n", svc->cur_client_sum);
    return 0;
}

// Finds the session by address alone, ends it and hands its pUser back in msg so the caller can
// release what belongs to it. When no session matches, the result is also 0 and msg is unchanged.
int qz_udp_mediatrans_deluser(udp_svc_t* svc, QZ_U8* msg, QZ_U32 length) {
    if (svc == nullptr || msg == nullptr || length != sizeof(udp_user_info_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] del user param error\n");
        return -1;
    }
    if (svc->dev_type != QZ_UDP_DEV_SENDER) return 0;
    udp_user_info_t info;
    memcpy(&info, msg, sizeof(info));
    QZ_U32 addr = 0;
    if (info.dst_ip[0] == '\0' || !parse_ip(info.dst_ip, &addr)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] del user ip error\n");
        return -1;
    }
    std::lock_guard<std::mutex> lk(svc->list_lock);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &svc->head) {
        udp_session_t* s = list_entry(pos, udp_session_t, list_node);
        QZ_U32 a = 0;
        if (!parse_ip(s->stInfo.dst_ip, &a) || a != addr) continue;
        // The thread owns stInfo until it has ended (its callbacks set pUser).
        end_session(s);
        info.pUser = s->stInfo.pUser;
        memcpy(msg, &info, sizeof(info));
        unlink_free(svc, s);
        QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] cur_client_sum:%u\n", svc->cur_client_sum);
        return 0;
    }
    return 0;
}

#endif  // QZ_BUILD_TX

}  // namespace

// Creates the service without opening a socket or starting a thread. The handle is written only on
// success, and the caller gives it back with uninit.
int qz_udp_mediatrans_init(QZ_HANDLE* ppHandler, const udp_transmit_ctx_t* pUdpCtx, void* pUser) {
    if (ppHandler == nullptr || pUdpCtx == nullptr || pUdpCtx->port == 0 || pUdpCtx->dev_type >= 2) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] param error\n");
        return -1;
    }
#if QZ_BUILD_TX
    // Each build supports one role, and a table asking for the other is refused below.
    const QZ_U8 role = QZ_UDP_DEV_SENDER;
#else
    const QZ_U8 role = QZ_UDP_DEV_RECEIVER;
#endif
    if (pUdpCtx->dev_type != role) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] param error: role %u not in this build\n", pUdpCtx->dev_type);
        return -1;
    }
    // A receiver calls only writev_test, so that is the entry it must have.
    if ((role == QZ_UDP_DEV_SENDER && pUdpCtx->read == nullptr) ||
        (role == QZ_UDP_DEV_RECEIVER && pUdpCtx->writev_test == nullptr)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] handler func null\n");
        return -1;
    }
    udp_svc_t* svc = new (std::nothrow) udp_svc_t;
    if (svc == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] malloc error\n");
        return -1;
    }
    svc->dev_type = pUdpCtx->dev_type;
    svc->port = pUdpCtx->port;
    svc->pUser = pUser;
    INIT_LIST_HEAD(&svc->head);
    // The table is copied, so the caller's may go away, but pUser is kept as a pointer and must
    // stay valid while sessions run.
    svc->udp_ctx = *pUdpCtx;
    in_addr a;
    inet_pton(AF_INET, QZ_UDP_DEFAULT_TX_IP, &a);
    svc->peer_addr.store(a.s_addr);
    svc->state = UDP_MEDIATRANS_STATE_INIT;
    *ppHandler = svc;
    QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] init successed\n");
    return 0;
}

// Allowed after init and again after a stop, each time with a new socket. A failed start leaves
// the state as it was, so it can be tried again.
int qz_udp_mediatrans_start(QZ_HANDLE pHandler) {
    auto* svc = static_cast<udp_svc_t*>(pHandler);
    if (svc == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] mediatrans start bad param\n");
        return -1;
    }
    std::lock_guard<std::mutex> lk(svc->state_lock);
    if (svc->state == UDP_MEDIATRANS_STATE_IDLE) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp_svc not init\n");
        return -1;
    }
    if (svc->state == UDP_MEDIATRANS_STATE_START) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp_svc already started\n");
        return -1;
    }
    int fd = qz_udp_create_socket(svc->port, svc->dev_type);
    if (fd < 0) return -1;
    // Stored before the receiver's session starts, because the new thread reads it straight away.
    svc->udp_socketfd = fd;
#if QZ_BUILD_RX
    if (start_receiver_session(svc) != 0) {
        qz_close(fd);
        svc->udp_socketfd = -1;
        return -1;
    }
#endif
    svc->state = UDP_MEDIATRANS_STATE_START;
    QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] mediatrans start success\n");
    return 0;
}

// Returns once every session thread has ended. A service that is not running gives -1.
int qz_udp_mediatrans_stop(QZ_HANDLE pHandler) {
    auto* svc = static_cast<udp_svc_t*>(pHandler);
    if (svc == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] mediatrans stop bad param\n");
        return -1;
    }
    std::lock_guard<std::mutex> lk(svc->state_lock);
    if (svc->state == UDP_MEDIATRANS_STATE_STOP) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp_svc already stop\n");
        return -1;
    }
    if (svc->state != UDP_MEDIATRANS_STATE_START) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp_svc not start\n");
        return -1;
    }
    stop_locked(svc);
    QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] mediatrans stop success\n");
    return 0;
}

// Accepts a service in any state and stops it first if it is running. No other call may be using
// the handle, as it is freed here.
int qz_udp_mediatrans_uninit(QZ_HANDLE pHandler) {
    auto* svc = static_cast<udp_svc_t*>(pHandler);
    if (svc == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] uninit bad param\n");
        return -1;
    }
    {
        // The inner block releases the lock before the delete, because the mutex is part of the
        // object being destroyed.
        std::lock_guard<std::mutex> lk(svc->state_lock);
        if (svc->state == UDP_MEDIATRANS_STATE_START) stop_locked(svc);
    }
    delete svc;
    QZ_LOG(kLog, QZ_LOG_TRACE, "[udp_mediatrans] uninit success\n");
    return 0;
}

#if QZ_BUILD_RX
// Takes no lock, so it works before start and while datagrams arrive; the next one checked is
// measured against the new address. Text that does not parse leaves the old address in force.
int qz_udp_mediatrans_set_peer(QZ_HANDLE pHandler, const QZ_S8* szIp) {
    auto* svc = static_cast<udp_svc_t*>(pHandler);
    in_addr a;
    if (svc == nullptr || szIp == nullptr || inet_pton(AF_INET, szIp, &a) != 1) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] set peer bad param\n");
        return -1;
    }
    svc->peer_addr.store(a.s_addr);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "[udp_mediatrans] accepting media from %s\n", szIp);
    return 0;
}
#endif

#if QZ_BUILD_TX
int qz_udp_mediatrans_io_ctrl(QZ_HANDLE pHandler, int type, QZ_U8* msg, QZ_S32 length) {
    auto* svc = static_cast<udp_svc_t*>(pHandler);
    if (svc == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] bad param\n");
        return -1;
    }
    // Held for the whole request, so a stop cannot run in the middle of it. Deleting a user
    // therefore keeps start and stop waiting until that user's thread has ended.
    std::lock_guard<std::mutex> lk(svc->state_lock);
    if (svc->state != UDP_MEDIATRANS_STATE_START) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[udp_mediatrans] udp_svc not start\n");
        return -1;
    }
    // A negative length becomes 0, which then fails the size check of both requests.
    QZ_U32 len = length < 0 ? 0u : static_cast<QZ_U32>(length);
    switch (type) {
    case ADD_MEDIATRANS_USER: return qz_udp_mediatrans_adduser(svc, msg, len);
    case DEL_MEDIATRANS_USER: return qz_udp_mediatrans_deluser(svc, msg, len);
    // Other codes do nothing, leave msg alone and still report 0.
    default: return 0;
    }
}
#endif
