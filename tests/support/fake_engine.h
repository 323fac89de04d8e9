// Plays a unit's media engine on its local IPC endpoint (module 1): records
// every message the system manager sends it, confirms each RTSP admission
// (96) by sending it back as the engine does (unless told not to), and can
// send reports back.
// Given other ids it plays another program's endpoint and talks to another
// peer. It keeps the state the messages so far leave an engine in (RTSP
// admissions, UDP streams), and can stop reading as a stopped or stuck
// engine does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/ipc/qz_ipc.h"
#include "util/vxr/qz_vxr.h"
#include "util/vxr/qz_vxr_ipc.h"

namespace qz::test {

struct Received {
    QZ_U16 no;
    QZ_U16 src;
    std::vector<QZ_U8> payload;
    QZ_U16 dst = 0;
};

// What an engine's messages so far have left it with.
struct EngineView {
    std::set<QZ_U64> rtsp;              // admission ids (96 / 97)
    std::map<std::string, int> udp;     // stream address -> channel (81 / 82)
    // Messages that asked for a state the engine already had: an admission
    // or stream added twice, or withdrawn while not there.
    int repeats = 0;
    bool operator==(const EngineView& o) const { return rtsp == o.rtsp && udp == o.udp; }
};

class FakeEngine {
public:
    // startPaused: reads nothing until pause(false) (its handler set first).
    explicit FakeEngine(int module = EM_MODULE_APP, int port = QZ_IPC_APP_PORT, int peerModule = EM_MODULE_MANAGER,
                        int peerPort = QZ_IPC_MANAGER_PORT, bool startPaused = false)
        : module_(module), peerModule_(peerModule), peerPort_(peerPort), paused_(startPaused) {
        h_ = qz_ipc_create(module, port);
        qz_ipc_register(h_, cb, this);
        qz_ipc_start(h_);
    }
    ~FakeEngine() {
        pause(false);
        qz_ipc_stop(h_);
        qz_ipc_destroy(h_);
    }
    bool wait(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(3), [&] { return got_.size() >= n; });
    }
    std::vector<Received> got() {
        std::lock_guard<std::mutex> lk(m_);
        return got_;
    }
    void send(QZ_U16 no, const std::vector<QZ_U8>& p) {
        QZ_U8 buf[QZ_IPC_MSG_MAX];
        qz_vxr_msg_pack_hdr(buf, sizeof(buf), peerModule_, 0, no, nullptr);
        qz_vxr_msg_pack_data(buf, sizeof(buf), p.data(), p.size());
        qz_ipc_notify(h_, peerPort_, buf, QZ_VXR_HDR_LEN + p.size());
    }
    // Runs on the receive thread for every message, after it is recorded
    // and before a 96 is confirmed: the engine's own handling.
    void on_message(std::function<void(const Received&)> fn) {
        std::lock_guard<std::mutex> lk(m_);
        handler_ = std::move(fn);
    }
    // Whether each RTSP admission is confirmed (on by default); off plays
    // an engine whose worker is stuck or that is restarting.
    void confirm(bool on) { confirm_.store(on); }
    EngineView view() {
        std::lock_guard<std::mutex> lk(m_);
        return view_;
    }
    // Stops (true) or resumes reading its socket: meanwhile what comes
    // stays there until the socket is full, and is refused after that.
    void pause(bool on) {
        std::lock_guard<std::mutex> lk(pm_);
        paused_ = on;
        pcv_.notify_all();
    }
    // Paused with a message in hand: the receive thread reads no more.
    bool holding() {
        std::lock_guard<std::mutex> lk(pm_);
        return holding_;
    }
    // Bytes as given, framed or not.
    void send_raw(const std::vector<QZ_U8>& bytes) { qz_ipc_notify(h_, peerPort_, bytes.data(), bytes.size()); }

private:
    static int cb(void* d, int n, void* u) {
        auto* self = static_cast<FakeEngine*>(u);
        {
            std::unique_lock<std::mutex> lk(self->pm_);
            self->holding_ = self->paused_;
            self->pcv_.wait(lk, [&] { return !self->paused_; });
            self->holding_ = false;
        }
        qz_vxr_msghdr_t h;
        if (qz_vxr_msg_decode(static_cast<QZ_U8*>(d), n, &h) != 0) return -1;
        const QZ_U8* p = static_cast<QZ_U8*>(d) + QZ_VXR_HDR_LEN;
        const Received r{h.u16MsgNo, h.u16MsgSrc, std::vector<QZ_U8>(p, p + h.u16MsgLen), h.u16MsgDst};
        std::function<void(const Received&)> handler;
        {
            std::lock_guard<std::mutex> lk(self->m_);
            self->got_.push_back(r);
            self->apply(r);
            handler = self->handler_;
            self->cv_.notify_all();
        }
        if (handler) handler(r);
        if (self->module_ == EM_MODULE_APP && r.no == VXR_IPC_ADD_RTSPSESSION && self->confirm_.load())
            self->send(r.no, r.payload);
        return 0;
    }
    void apply(const Received& r) {
        EngineView& v = view_;
        if ((r.no == VXR_IPC_ADD_RTSPSESSION || r.no == VXR_IPC_DEL_RTSPSESSION) &&
            r.payload.size() == sizeof(qz_vxr_rtspsession_t)) {
            qz_vxr_rtspsession_t s;
            qz_vxr_unpack_rtspsession(r.payload.data(), &s);
            const bool had = v.rtsp.count(s.u64Id) != 0;
            if (r.no == VXR_IPC_ADD_RTSPSESSION) {
                v.repeats += had;
                v.rtsp.insert(s.u64Id);
            } else {
                v.repeats += !had;
                v.rtsp.erase(s.u64Id);
            }
        } else if (r.no == VXR_IPC_ADD_UDPSESSION && r.payload.size() == sizeof(_qz_addudp_info_t)) {
            _qz_addudp_info_t a;
            qz_vxr_unpack_addudp(r.payload.data(), &a);
            const std::string ip(a.szDstAddr, strnlen(a.szDstAddr, sizeof(a.szDstAddr)));
            v.repeats += v.udp.count(ip) != 0;
            v.udp[ip] = a.u8Chnl;
        } else if (r.no == VXR_IPC_DEL_UDPSESSION) {
            const std::string ip(reinterpret_cast<const char*>(r.payload.data()),
                                 strnlen(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()));
            v.repeats += v.udp.erase(ip) == 0;
        }
    }
    int module_;
    int peerModule_;
    int peerPort_;
    QZ_HANDLE h_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Received> got_;
    std::function<void(const Received&)> handler_;
    std::atomic<bool> confirm_{true};
    EngineView view_;
    std::mutex pm_;
    std::condition_variable pcv_;
    bool paused_ = false;
    bool holding_ = false;
};

}  // namespace qz::test
