/*
 * Plays the client end of one TCP link for tests and exchanges framed messages over it. A setter
 * fills a record and packs it to bytes, frame() puts a header in front, and send_raw() writes the
 * result to the socket that connect() opened. Incoming bytes gather in a stream buffer, from which
 * recv_msg() takes one message at a time. connect() has to succeed before anything is sent or
 * read, and calling it again drops the old link first.
 */
#include "support/fake_peer_rx/fake_peer_rx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qz::test {

namespace {

bool fill(sockaddr_in* sa, const std::string& addr, int port) {
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, addr.c_str(), &sa->sin_addr) == 1;
}

// The buffer is sizeof(T) zero bytes and is returned whole, so the payload length follows the
// struct and not what pack reports.
template <class T>
Bytes packed(const T& rec, int (*pack)(const T*, QZ_U8*, QZ_U32, qz_wifi_order_t)) {
    Bytes b(sizeof(T));
    pack(&rec, b.data(), static_cast<QZ_U32>(b.size()), QZ_WIFI_ORDER_LE);
    return b;
}

}  // namespace

FakePeerRx::~FakePeerRx() { close(); }

bool FakePeerRx::connect(const std::string& addr, int port, const std::string& bindAddr) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in sa;
    // Binding has to come before connecting, as it sets the source address the other end sees.
    // Without a bindAddr the kernel chooses one.
    if (!bindAddr.empty() &&
        (!fill(&sa, bindAddr, 0) || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)) {
        close();
        return false;
    }
    if (!fill(&sa, addr, port) || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close();
        return false;
    }
    // Bytes left from an earlier link would otherwise be read as the start of the new link's first
    // message.
    qz_vxr_stream_reset(&in_);
    return true;
}

// The -1 makes a repeated call do nothing, so connect() and the destructor can call this in any
// state.
void FakePeerRx::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Lengths are passed as QZ_U16, so header and payload together have to fit in that type.
Bytes FakePeerRx::frame(QZ_U16 no, const Bytes& payload) {
    Bytes b(QZ_VXR_HDR_LEN + payload.size());
    qz_vxr_msg_pack_hdr(b.data(), static_cast<QZ_U16>(b.size()), EM_MODULE_BULT, 0, no, nullptr);
    qz_vxr_msg_pack_data(b.data(), static_cast<QZ_U16>(b.size()), payload.data(), static_cast<QZ_U16>(payload.size()));
    return b;
}

Bytes FakePeerRx::login_payload(const LoginReq& req) {
    qz_vxr_logininfo_t rec{};
    rec.u8DevType = req.devType;
    qz_wifi_set_text(rec.au8DevIp, req.devIp);
    qz_wifi_set_text(rec.au8DevMac, req.devId);
    qz_wifi_set_text(rec.au8RelMac, req.relId);
    rec.u32RxPairStatus = req.pairStatus;
    Bytes b(sizeof(rec));
    qz_vxr_logininfo_pack(&rec, b.data(), static_cast<QZ_U32>(b.size()));
    return b;
}

Bytes FakePeerRx::keepalive_payload(QZ_S32 signal) {
    qz_vxr_keepalive_info_t rec{};
    rec.stQosInfo.s32WifiSignal = signal;
    Bytes b(sizeof(rec));
    qz_vxr_keepalive_info_pack(&rec, b.data(), static_cast<QZ_U32>(b.size()));
    return b;
}

// send() may take only part of the data, so the loop goes on from off until all is written. Empty
// input returns true without touching the socket. MSG_NOSIGNAL turns a link closed by the other
// end into false instead of a SIGPIPE that would end the test.
bool FakePeerRx::send_raw(const Bytes& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool FakePeerRx::login(const LoginReq& req, size_t len) {
    Bytes p = login_payload(req);
    // With len 100 the record loses its tail; with len 400 zeros follow it. The header is made
    // afterwards, so it is built for the changed size.
    p.resize(len, 0);
    return send_msg(VXR_NET_LOGIN, p);
}

bool FakePeerRx::set_channel(QZ_U32 channel) {
    qz_vxr_wifi_channel_t rec{};
    rec.u32Channel = channel;
    return send_msg(VXR_NET_SET_CHANNEL, packed(rec, qz_vxr_wifi_channel_pack));
}

bool FakePeerRx::set_ssid(const std::string& ssid, const std::string& pwd) {
    qz_vxr_apssid_info_t rec{};
    qz_wifi_set_text(rec.as8Ssid, ssid);
    qz_wifi_set_text(rec.as8Pwd, pwd);
    return send_msg(VXR_NET_SET_SSID, packed(rec, qz_vxr_apssid_info_pack));
}

bool FakePeerRx::set_passwd(const std::string& pwd) {
    qz_vxr_ap_passwd_t rec{};
    qz_wifi_set_text(rec.au8Passwd, pwd);
    return send_msg(VXR_NET_SET_PASSWD, packed(rec, qz_vxr_ap_passwd_pack));
}

bool FakePeerRx::set_language(QZ_U32 language) {
    qz_vxr_default_language_t rec{};
    rec.u32DefaultLanguage = language;
    Bytes b(sizeof(rec));
    qz_vxr_default_language_pack(&rec, b.data(), static_cast<QZ_U32>(b.size()));
    return send_msg(VXR_NET_SET_LANGUAGE, b);
}

bool FakePeerRx::recv_msg(PeerMsg* out, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        qz_vxr_msghdr_t hdr;
        QZ_U8* msg = nullptr;
        // Buffered bytes are tried before the socket: when two messages came in one read, the
        // second call returns at once, even with a timeout of 0.
        int rc = qz_vxr_stream_next(&in_, &hdr, &msg);
        if (rc == QZ_VXR_STREAM_BAD) return false;
        if (rc == QZ_VXR_STREAM_MSG) {
            out->hdr = hdr;
            out->header.assign(msg, msg + QZ_VXR_HDR_LEN);
            out->payload.assign(msg + QZ_VXR_HDR_LEN, msg + QZ_VXR_HDR_LEN + hdr.u16MsgLen);
            return true;
        }
        // The time left is worked out anew each round, so a message trickling in piece by piece
        // can't stretch the wait past the deadline.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        QZ_U8 buf[QZ_VXR_STREAM_BUF];
        // Reads no more than the stream buffer has room for beside its pending bytes, so the push
        // below gets an amount that fits.
        ssize_t n = recv(fd_, buf, QZ_VXR_STREAM_BUF - qz_vxr_stream_pending(&in_), 0);
        if (n <= 0 || qz_vxr_stream_push(&in_, buf, static_cast<QZ_U32>(n)) != 0) return false;
    }
}

// Reads straight from the socket into a scratch buffer, past the stream buffer, so messages
// dropped here can't be fetched with recv_msg() later.
bool FakePeerRx::wait_closed(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) return true;  // end of stream or reset
    }
}

}  // namespace qz::test
