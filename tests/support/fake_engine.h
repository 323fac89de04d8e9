// Plays a unit's media engine on its local IPC endpoint (module 1): records
// every message the system manager sends it and can send reports back. Given
// other ids it plays another program's endpoint and talks to another peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/ipc/qz_ipc.h"
#include "util/vxr/qz_vxr.h"

namespace qz::test {

struct Received {
    QZ_U16 no;
    QZ_U16 src;
    std::vector<QZ_U8> payload;
    QZ_U16 dst = 0;
};

class FakeEngine {
public:
    explicit FakeEngine(int module = EM_MODULE_APP, int port = QZ_IPC_APP_PORT, int peerModule = EM_MODULE_MANAGER,
                        int peerPort = QZ_IPC_MANAGER_PORT)
        : peerModule_(peerModule), peerPort_(peerPort) {
        h_ = qz_ipc_create(module, port);
        qz_ipc_register(h_, cb, this);
        qz_ipc_start(h_);
    }
    ~FakeEngine() {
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
    // Bytes as given, framed or not.
    void send_raw(const std::vector<QZ_U8>& bytes) { qz_ipc_notify(h_, peerPort_, bytes.data(), bytes.size()); }

private:
    static int cb(void* d, int n, void* u) {
        auto* self = static_cast<FakeEngine*>(u);
        qz_vxr_msghdr_t h;
        if (qz_vxr_msg_decode(static_cast<QZ_U8*>(d), n, &h) != 0) return -1;
        std::lock_guard<std::mutex> lk(self->m_);
        const QZ_U8* p = static_cast<QZ_U8*>(d) + QZ_VXR_HDR_LEN;
        self->got_.push_back({h.u16MsgNo, h.u16MsgSrc, std::vector<QZ_U8>(p, p + h.u16MsgLen), h.u16MsgDst});
        self->cv_.notify_all();
        return 0;
    }
    int peerModule_;
    int peerPort_;
    QZ_HANDLE h_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Received> got_;
};

}  // namespace qz::test
