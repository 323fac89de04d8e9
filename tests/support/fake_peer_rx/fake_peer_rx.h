// Plays a receiver on the transmitter's peer link (TCP 11114): connects from
// a chosen local address, sends the receiver's messages (login with chosen
// ids and claimed address, keep-alives with a signal level, channel, SSID,
// password, pairing acknowledge, language, connect info), raw bytes and
// cuts, and reads the transmitter's messages whole.
#pragma once

#include <string>
#include <vector>

#include "sys/netcomm/netcomm_peer.h"
#include "util/vxr/qz_vxr_stream.h"

namespace qz::test {

using Bytes = std::vector<QZ_U8>;

struct PeerMsg {
    qz_vxr_msghdr_t hdr{};
    Bytes header;   // the 32 header bytes as received
    Bytes payload;
};

struct LoginReq {
    std::string devIp = "192.168.218.20";  // claimed address
    std::string devId = "AABBCCDDEE01";    // the receiver's device id
    std::string relId = "112233445566";    // device id of its paired transmitter
    QZ_U32 pairStatus = 0;
    QZ_U8 devType = PRODUCT_M47F;
};

class FakePeerRx {
public:
    FakePeerRx() = default;
    ~FakePeerRx();
    FakePeerRx(const FakePeerRx&) = delete;
    FakePeerRx& operator=(const FakePeerRx&) = delete;

    // Connects to addr:port, from bindAddr when given (any 127.x address
    // on loopback).
    bool connect(const std::string& addr, int port, const std::string& bindAddr = "");
    void close();
    int fd() const { return fd_; }

    // One whole message: header (destination 3, request) and payload.
    static Bytes frame(QZ_U16 no, const Bytes& payload);
    static Bytes login_payload(const LoginReq& req);
    static Bytes keepalive_payload(QZ_S32 signal);

    bool send_raw(const Bytes& bytes);
    bool send_msg(QZ_U16 no, const Bytes& payload) { return send_raw(frame(no, payload)); }
    // The login request; len cuts or pads the 291-byte record.
    bool login(const LoginReq& req, size_t len = 291);
    bool keepalive(QZ_S32 signal) { return send_msg(VXR_NET_KEEPALIVE, keepalive_payload(signal)); }
    bool set_channel(QZ_U32 channel);
    bool set_ssid(const std::string& ssid, const std::string& pwd);
    bool set_passwd(const std::string& pwd);
    bool pair_ack() { return send_msg(VXR_NET_PAIR_ACK, {}); }
    bool set_language(QZ_U32 language);
    bool get_connectinfo() { return send_msg(VXR_NET_GET_TXCONNECTINFO, {}); }

    // The next whole message within timeoutMs; false on time-out, close or
    // a bad header.
    bool recv_msg(PeerMsg* out, int timeoutMs = 3000);
    // Reads (and drops messages) until the transmitter closes the link;
    // false when it is still open after timeoutMs.
    bool wait_closed(int timeoutMs = 3000);

private:
    int fd_ = -1;
    qz_vxr_stream_t in_{};
};

}  // namespace qz::test
