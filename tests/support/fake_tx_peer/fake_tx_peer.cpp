/*
 * Runs a TCP server on one thread: serve() polls a wake pipe, the listener and the current client,
 * cuts what it reads into messages, and hands them to on_message(), which records and answers
 * them. Tests call in from other threads: the push functions write to the same client, and the
 * wait functions sleep on cv_ until the records or counters match. m_ guards the client
 * descriptor, the records and the prepared replies; on_message() and the functions ending in
 * _locked expect it held. stop() joins the thread before it closes the listener and the pipe.
 */
#include "support/fake_tx_peer/fake_tx_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "util/misc/qz_time.h"

namespace qz::test {

namespace {

template <class T>
Bytes packed_le(const T& rec, int (*pack)(const T*, QZ_U8*, QZ_U32, qz_wifi_order_t)) {
    Bytes b(sizeof(T));
    pack(&rec, b.data(), static_cast<QZ_U32>(b.size()), QZ_WIFI_ORDER_LE);
    return b;
}

// The country text is cut to its field and gets no terminator of its own; the memset leaves zeros
// after a shorter one. Channels {36, 40, 44} give a count of 3 and fill the first three slots.
void fill_chnl(qz_vxr_channel_info_t* c, const std::string& country, const std::vector<QZ_S32>& channels) {
    memset(c, 0, sizeof(*c));
    memcpy(c->as8Country, country.data(), std::min<size_t>(country.size(), sizeof(c->as8Country)));
    c->s32ChannelNum = static_cast<QZ_S32>(channels.size());
    for (size_t i = 0; i < channels.size() && i < QZ_VXR_CHNL_MAX; i++) c->as32Channellist[i] = channels[i];
}

}  // namespace

FakeTxPeer::~FakeTxPeer() { stop(); }

bool FakeTxPeer::start(const std::string& addr, int port) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listenFd_, 4) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    // With port 0 the kernel has picked one by now, so the real number is read back for port().
    socklen_t len = sizeof(sa);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    // Set before the thread starts; serve() would otherwise see false and return at once.
    run_ = true;
    thr_ = std::thread(&FakeTxPeer::serve, this);
    return true;
}

void FakeTxPeer::stop() {
    // The exchange lets only the first call after a start write and join, so the destructor may
    // follow an explicit stop(). The byte wakes poll() at once instead of after its timeout. m_ is
    // taken only after the join, since the serving thread may need it to finish.
    if (run_.exchange(false)) {
        (void)!write(wake_[1], "x", 1);
        thr_.join();
    }
    std::lock_guard<std::mutex> g(m_);
    close_client_locked();
    for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void FakeTxPeer::set_login(const TxLogin& l) {
    std::lock_guard<std::mutex> g(m_);
    login_ = l;
}

void FakeTxPeer::set_state(const TxState& s) {
    std::lock_guard<std::mutex> g(m_);
    state_ = s;
}

// Sizes are passed as QZ_U16, so header and payload together must stay within 65535 bytes.
Bytes FakeTxPeer::frame(QZ_U16 no, const Bytes& payload) {
    Bytes b(QZ_VXR_HDR_LEN + payload.size());
    qz_vxr_msg_pack_hdr(b.data(), static_cast<QZ_U16>(b.size()), EM_MODULE_BULT, 0, no, nullptr);
    qz_vxr_msg_pack_data(b.data(), static_cast<QZ_U16>(b.size()), payload.data(), static_cast<QZ_U16>(payload.size()));
    return b;
}

Bytes FakeTxPeer::login_reply(const TxLogin& l) {
    qz_vxr_logininfo_t rec{};
    rec.u8Suc = l.suc;
    rec.u8DevType = PRODUCT_M47F;
    rec.u8DevNum = l.devNum;
    qz_wifi_set_text(rec.au8DevIp, l.devIp);
    qz_wifi_set_text(rec.au8DevMac, l.devId);
    qz_wifi_set_text(rec.au8TxSn, l.sn);
    qz_wifi_set_text(rec.as8Ssid, l.ssid);
    qz_wifi_set_text(rec.as8Pwd, l.pwd);
    rec.u32HdmiStatus = l.hdmi;
    rec.u32ViMode = l.viMode;
    fill_chnl(&rec.stChnlList, l.country, l.channels);
    Bytes b(sizeof(rec));
    qz_vxr_logininfo_pack(&rec, b.data(), static_cast<QZ_U32>(b.size()));
    return b;
}

Bytes FakeTxPeer::keepalive_reply(const TxState& s, const Bytes& request) {
    qz_vxr_keepalive_info_t rec{};
    rec.u32HdmiStatus = s.hdmi;
    rec.u32Channel = s.channel;
    rec.u32SceneMode = s.scene;
    rec.u32VideoMode = s.videoMode;
    rec.u32Mcs = s.mcs;
    fill_chnl(&rec.stChnlList, s.country, s.channels);
    Bytes b(sizeof(rec));
    qz_vxr_keepalive_info_pack(&rec, b.data(), static_cast<QZ_U32>(b.size()));
    // The copy comes after packing, which would otherwise overwrite it. A request shorter than the
    // record is not echoed, and bytes beyond the record are ignored.
    if (request.size() >= b.size())
        std::copy(request.begin() + QZ_VXR_KEEPALIVE_QOS_OFFSET, request.begin() + b.size(),
                  b.begin() + QZ_VXR_KEEPALIVE_QOS_OFFSET);
    return b;
}

// The caller holds m_, also through the pauses, so no other message can land between two pieces.
// With a split of 4, 10 bytes go out as 4, 4 and 2. After a false result part of the data may
// already have been sent, and the client is left open.
bool FakeTxPeer::write_locked(const Bytes& bytes) {
    if (clientFd_ < 0) return false;
    const size_t piece = split_.load() == 0 ? bytes.size() : split_.load();
    for (size_t off = 0; off < bytes.size();) {
        size_t n = std::min(piece, bytes.size() - off);
        for (size_t done = 0; done < n;) {
            // send() may take fewer bytes than asked, hence the inner loop. MSG_NOSIGNAL turns a
            // closed connection into an error instead of a SIGPIPE that would end the test.
            ssize_t w = send(clientFd_, bytes.data() + off + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        off += n;
        if (off < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FakeTxPeer::push_raw(const Bytes& bytes) {
    std::lock_guard<std::mutex> g(m_);
    return write_locked(bytes);
}

bool FakeTxPeer::push_ssid(const std::string& ssid, const std::string& pwd) {
    qz_vxr_apssid_info_t rec{};
    qz_wifi_set_text(rec.as8Ssid, ssid);
    qz_wifi_set_text(rec.as8Pwd, pwd);
    return push(VXR_NET_SET_SSID, packed_le(rec, qz_vxr_apssid_info_pack));
}

bool FakeTxPeer::push_passwd(const std::string& pwd) {
    qz_vxr_ap_passwd_t rec{};
    qz_wifi_set_text(rec.au8Passwd, pwd);
    return push(VXR_NET_SET_PASSWD, packed_le(rec, qz_vxr_ap_passwd_pack));
}

bool FakeTxPeer::push_connectinfo(const std::string& ip1, const std::string& ip2) {
    qz_vxr_connect_relation_t rel{};
    rel.nConnectMode = 1;
    rel.nMaxConnectCount = 2;
    rel.nConnectCount = 2;
    // 16 bytes hold the longest dotted IPv4 text, 15 characters, and its terminator, which comes
    // from the zeroed record.
    memcpy(rel.stConnectInfo[0].szIpAddr, ip1.data(), std::min<size_t>(ip1.size(), 16));
    memcpy(rel.stConnectInfo[1].szIpAddr, ip2.data(), std::min<size_t>(ip2.size(), 16));
    Bytes b(sizeof(rel));
    qz_vxr_connect_relation_pack(&rel, b.data(), static_cast<QZ_U32>(b.size()));
    return push(VXR_NET_GET_TXCONNECTINFO, b);
}

bool FakeTxPeer::push_videoinfo(const qz_netcomm_videoinfo_t& v) {
    Bytes b(sizeof(v));
    qz_netcomm_videoinfo_pack(&v, b.data(), static_cast<QZ_U32>(b.size()));
    return push(VXR_NET_SET_VIDEOINFO, b);
}

// Leaves closed_ and cv_ to the caller: a client replaced by a newer one does not count as closed.
void FakeTxPeer::close_client_locked() {
    if (clientFd_ >= 0) close(clientFd_);
    clientFd_ = -1;
}

// Also satisfies wait_closed(), which does not tell which side ended the connection.
void FakeTxPeer::drop() {
    std::lock_guard<std::mutex> g(m_);
    close_client_locked();
    closed_ = true;
    cv_.notify_all();
}

void FakeTxPeer::on_message(const qz_vxr_msghdr_t& hdr, const QZ_U8* payload) {
    Bytes p(payload, payload + hdr.u16MsgLen);
    // Recorded before the silent check, so a silent peer still shows what it got. Waiters woken
    // here need m_, so they go on only after the answer has been written.
    seen_.push_back({hdr.u16MsgNo, p, qz_gettimeofsystem()});
    cv_.notify_all();
    if (silent_) return;
    switch (hdr.u16MsgNo) {
    case VXR_NET_LOGIN:
        if (answerLogin_) write_locked(frame(VXR_NET_LOGIN, login_reply(login_)));
        break;
    case VXR_NET_KEEPALIVE:
        write_locked(frame(VXR_NET_KEEPALIVE, keepalive_reply(state_, p)));
        break;
    case VXR_NET_SET_LANGUAGE:
        if (p.size() >= sizeof(qz_vxr_default_language_t)) {
            // The answer is the request itself with its first byte replaced by the result.
            p[0] = languageSuc_;
            write_locked(frame(VXR_NET_SET_LANGUAGE, p));
        }
        break;
    case VXR_NET_SET_CHANNEL:
        // The transmitter ends the link after a channel request.
        close_client_locked();
        closed_ = true;
        break;
    default: break;
    }
}

// Polls without m_, so pushes and waits can go on meanwhile. The client descriptor is only a
// snapshot, and poll() ignores it when it is -1.
void FakeTxPeer::serve() {
    while (run_) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> g(m_);
            fds[2].fd = clientFd_;
        }
        if (poll(fds, 3, 200) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> g(m_);
                connections_++;
                // A refused connection is counted but leaves a current client alone. An accepted
                // one replaces that client, and the stream reset drops any half message it left
                // behind.
                if (refuse_) {
                    close(fd);
                } else {
                    close_client_locked();
                    clientFd_ = fd;
                    closed_ = false;
                    qz_vxr_stream_reset(&in_);
                }
                cv_.notify_all();
            }
            // The snapshot may name the client just replaced, so poll again with the new one.
            continue;
        }
        if (fds[2].fd < 0 || !(fds[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::lock_guard<std::mutex> g(m_);
        if (clientFd_ != fds[2].fd) continue;  // dropped meanwhile
        QZ_U8 buf[QZ_VXR_STREAM_BUF];
        // Reads no more than the stream buffer still has room for.
        ssize_t n = recv(clientFd_, buf, QZ_VXR_STREAM_BUF - qz_vxr_stream_pending(&in_), 0);
        if (n <= 0 || qz_vxr_stream_push(&in_, buf, static_cast<QZ_U32>(n)) != 0) {
            close_client_locked();
            closed_ = true;
            cv_.notify_all();
            continue;
        }
        // One read may bring several messages or part of one; a part waits in in_ for the next
        // read. on_message() may close the client, and whatever follows in the buffer is then left
        // unanswered.
        for (;;) {
            qz_vxr_msghdr_t hdr;
            QZ_U8* msg = nullptr;
            int rc = qz_vxr_stream_next(&in_, &hdr, &msg);
            if (rc != QZ_VXR_STREAM_MSG) break;
            on_message(hdr, msg + QZ_VXR_HDR_LEN);
            if (clientFd_ < 0) break;
        }
    }
}

std::vector<TxSeen> FakeTxPeer::received(QZ_U16 no) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<TxSeen> out;
    for (auto& s : seen_)
        if (s.no == no) out.push_back(s);
    return out;
}

size_t FakeTxPeer::count(QZ_U16 no) { return received(no).size(); }

// Counts from the first message ever recorded, across connections. To wait for one more after
// three, ask for 4.
bool FakeTxPeer::wait_count(QZ_U16 no, size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        size_t c = 0;
        for (auto& s : seen_) c += s.no == no;
        return c >= n;
    });
}

int FakeTxPeer::connections() {
    std::lock_guard<std::mutex> g(m_);
    return connections_;
}

bool FakeTxPeer::wait_connections(int n, int timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return connections_ >= n; });
}

// A new connection clears closed_, so a receiver that reconnects quickly can hide the close from a
// waiter.
bool FakeTxPeer::wait_closed(int timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return closed_; });
}

bool FakeTxPeer::connected() {
    std::lock_guard<std::mutex> g(m_);
    return clientFd_ >= 0;
}

}  // namespace qz::test
