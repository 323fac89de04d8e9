// Plays a transmitter on the peer link (TCP 11114 or any port): accepts one
// receiver at a time, answers its login (accepted or refused), keep-alives
// (its own state, bytes 124-219 echoed as received) and language requests,
// or stays silent; pushes the transmitter's messages (SSID, password,
// connect info, video info, anything raw), whole, cut into pieces or
// several in one write; and records what the receiver sent, with times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/netcomm/netcomm_peer.h"
#include "util/vxr/qz_vxr_stream.h"

namespace qz::test {

using Bytes = std::vector<QZ_U8>;

// The login reply's fields.
struct TxLogin {
    QZ_U8 suc = 0;  // 0 accepted
    QZ_U8 devNum = 0;
    std::string devIp = "192.168.218.10";
    std::string devId = "TXDEVICEID01";
    std::string sn = "7654321";
    std::string ssid = "ZEZ_7654321";
    std::string pwd = "40617293";
    QZ_U32 hdmi = 1;
    QZ_U32 viMode = 57;
    std::string country = "US";
    std::vector<QZ_S32> channels{36, 40, 44};
};

// What the keep-alive replies report.
struct TxState {
    QZ_U32 hdmi = 1;
    QZ_U32 channel = 149;
    QZ_U32 scene = 1;
    QZ_U32 videoMode = 57;
    QZ_U32 mcs = 7;
    std::string country = "US";
    std::vector<QZ_S32> channels{36, 40, 44};
};

struct TxSeen {
    QZ_U16 no;
    Bytes payload;
    QZ_U64 ms;  // monotonic arrival time
};

class FakeTxPeer {
public:
    FakeTxPeer() = default;
    ~FakeTxPeer();
    FakeTxPeer(const FakeTxPeer&) = delete;
    FakeTxPeer& operator=(const FakeTxPeer&) = delete;

    // Listens on addr:port (0: any free port) and starts serving.
    bool start(const std::string& addr = "127.0.0.1", int port = 0);
    void stop();
    int port() const { return port_; }

    void set_login(const TxLogin& l);
    void set_state(const TxState& s);
    // false: the login request gets no answer (the test may push one).
    void set_answer_login(bool on) { answerLogin_ = on; }
    // Answers nothing at all.
    void set_silent(bool on) { silent_ = on; }
    void set_language_result(QZ_U8 suc) { languageSuc_ = suc; }
    // Closes every new connection at once.
    void set_refuse(bool on) { refuse_ = on; }
    // Every write goes out in pieces of this many bytes, 5 ms apart (0: whole).
    void set_split(size_t piece) { split_ = piece; }

    // To the connected receiver; false when there is none or the write failed.
    bool push_raw(const Bytes& bytes);
    bool push(QZ_U16 no, const Bytes& payload) { return push_raw(frame(no, payload)); }
    bool push_ssid(const std::string& ssid, const std::string& pwd);
    bool push_passwd(const std::string& pwd);
    bool push_connectinfo(const std::string& ip1, const std::string& ip2);
    bool push_videoinfo(const qz_netcomm_videoinfo_t& v);
    // Closes the current connection.
    void drop();

    std::vector<TxSeen> received(QZ_U16 no);
    size_t count(QZ_U16 no);
    bool wait_count(QZ_U16 no, size_t n, int timeoutMs);
    // Connections accepted so far (refused ones included).
    int connections();
    bool wait_connections(int n, int timeoutMs);
    // Waits until the receiver closed the current connection.
    bool wait_closed(int timeoutMs);
    bool connected();

    // Wire forms.
    static Bytes frame(QZ_U16 no, const Bytes& payload);
    static Bytes login_reply(const TxLogin& l);
    // The keep-alive reply to a request (its bytes 124-219 go back as sent).
    static Bytes keepalive_reply(const TxState& s, const Bytes& request);

private:
    void serve();
    void on_message(const qz_vxr_msghdr_t& hdr, const QZ_U8* payload);
    bool write_locked(const Bytes& bytes);
    void close_client_locked();

    std::thread thr_;
    std::atomic<bool> run_{false};
    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};

    std::mutex m_;  // guards everything below
    std::condition_variable cv_;
    int clientFd_ = -1;
    int connections_ = 0;
    bool closed_ = false;
    std::vector<TxSeen> seen_;
    TxLogin login_;
    TxState state_;
    qz_vxr_stream_t in_{};

    std::atomic<bool> answerLogin_{true};
    std::atomic<bool> silent_{false};
    std::atomic<QZ_U8> languageSuc_{0};
    std::atomic<bool> refuse_{false};
    std::atomic<size_t> split_{0};
};

}  // namespace qz::test
