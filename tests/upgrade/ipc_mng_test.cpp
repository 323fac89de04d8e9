// The upgrade service's endpoint against a test endpoint at the system
// manager's socket: only a whole 80 naming the build's pending package is
// recorded; 88 goes out with its one byte.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_root.h"
#include "upgrade/qz_ipc_mng.h"
#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "upgrade/qz_upgrade_pri.h"
#include "util/ipc/qz_ipc.h"
#include "util/vxr/qz_vxr.h"

using namespace qz::test;

namespace {

// Plays the system manager (module 2).
class SysEndpoint {
public:
    SysEndpoint() {
        h_ = qz_ipc_create(EM_MODULE_MANAGER, QZ_IPC_MANAGER_PORT);
        qz_ipc_register(h_, cb, this);
        qz_ipc_start(h_);
    }
    ~SysEndpoint() {
        qz_ipc_stop(h_);
        qz_ipc_destroy(h_);
    }
    // A message with a payload, or raw bytes as given.
    void send(QZ_U16 no, const std::string& payload) {
        QZ_U8 buf[QZ_IPC_MSG_MAX] = {};
        qz_vxr_msg_pack_hdr(buf, sizeof(buf), EM_MODULE_UPGRADE, 0, no, nullptr);
        qz_vxr_msg_pack_data(buf, sizeof(buf), reinterpret_cast<const QZ_U8*>(payload.data()), payload.size());
        qz_ipc_notify(h_, QZ_IPC_UPGRADE_PORT, buf, QZ_VXR_HDR_LEN + payload.size());
    }
    void send_raw(const std::vector<QZ_U8>& bytes) {
        qz_ipc_notify(h_, QZ_IPC_UPGRADE_PORT, bytes.data(), bytes.size());
    }
    bool wait_one(qz_vxr_msghdr_t* hdr, std::vector<QZ_U8>* payload) {
        std::unique_lock<std::mutex> lk(m_);
        if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !got_.empty(); })) return false;
        *hdr = got_.front().first;
        *payload = got_.front().second;
        return true;
    }

private:
    static int cb(void* d, int n, void* u) {
        auto* self = static_cast<SysEndpoint*>(u);
        qz_vxr_msghdr_t h;
        if (qz_vxr_msg_decode_whole(static_cast<QZ_U8*>(d), n, &h) != 0) return -1;
        const QZ_U8* p = static_cast<QZ_U8*>(d) + QZ_VXR_HDR_LEN;
        std::lock_guard<std::mutex> lk(self->m_);
        self->got_.push_back({h, std::vector<QZ_U8>(p, p + h.u16MsgLen)});
        self->cv_.notify_all();
        return 0;
    }
    QZ_HANDLE h_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<qz_vxr_msghdr_t, std::vector<QZ_U8>>> got_;
};

class IpcMng : public RootTest {
protected:
    void SetUp() override {
        ctrl_ = qz_upgrade_ctrl();
        ctrl_->u8UpgradeFlag = 0;
        ASSERT_EQ(qz_ipc_mng_init(_qz_ipc_mng_ctrl, ctrl_), 0);
        ASSERT_EQ(qz_ipc_mng_start(), 0);
    }
    void TearDown() override {
        qz_ipc_mng_stop();
        qz_ipc_mng_uninit();
        qz_upgrade_manager_exit();
    }
    // Sends one case and waits until the endpoint has handled what followed
    // it (an unsupported number), so "not recorded" is known, not guessed.
    bool recorded(SysEndpoint& sys, const std::function<void()>& send, std::string* path) {
        qz_upgrade_manager_exit();
        qz_upgrade_manager_init(nullptr, nullptr);
        int before = log_.count("not support ipc msgno:99");
        send();
        sys.send(99, "");
        for (int i = 0; i < 500 && log_.count("not support ipc msgno:99") == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(log_.count("not support ipc msgno:99"), before);
        char buf[300] = {};
        int r = qz_upgrade_manager_request(buf, sizeof(buf));
        *path = buf;
        return r == 1;
    }
    LogCapture log_{"upgrade.ipc_mng"};
    qz_upgrade_ctrl_t* ctrl_ = nullptr;
};

}  // namespace

TEST_F(IpcMng, RequestsRecordedOnlyForThePendingPackage) {
    SysEndpoint sys;
    const std::string pending = QZ_UPGRADE_PENDING_PKG;
    ASSERT_EQ(pending.size(), 24u);  // as the phone channel hands it over, no terminator
    std::vector<QZ_U8> hdrOnly(QZ_VXR_HDR_LEN);
    qz_vxr_msg_pack_hdr(hdrOnly.data(), hdrOnly.size(), EM_MODULE_UPGRADE, 0, VXR_IPC_UPGARDE_APP, nullptr);
    std::vector<QZ_U8> announcesMore = hdrOnly;
    qz_vxr_msg_pack_data(announcesMore.data(), announcesMore.size(), nullptr, 0);
    announcesMore[12] = 24;  // header says 24 payload bytes, none follow
    struct {
        const char* what;
        std::function<void()> send;
        bool rec;
    } rows[] = {
        {"24-byte unterminated path", [&] { sys.send(VXR_IPC_UPGARDE_APP, pending); }, true},
        {"terminated path", [&] { sys.send(VXR_IPC_UPGARDE_APP, pending + '\0'); }, true},
        {"other path", [&] { sys.send(VXR_IPC_UPGARDE_APP, "/tmp/firmware/ZEZ_XX.img"); }, false},
        {"path and more after its terminator", [&] { sys.send(VXR_IPC_UPGARDE_APP, pending + '\0' + "x"); }, false},
        {"empty", [&] { sys.send(VXR_IPC_UPGARDE_APP, ""); }, false},
        {"300 bytes", [&] { sys.send(VXR_IPC_UPGARDE_APP, pending + std::string(276, 'a')); }, false},
        {"short datagram", [&] { sys.send_raw(std::vector<QZ_U8>(hdrOnly.begin(), hdrOnly.begin() + 20)); }, false},
        {"payload missing", [&] { sys.send_raw(announcesMore); }, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path;
        EXPECT_EQ(recorded(sys, r.send, &path), r.rec);
        if (r.rec) {
            EXPECT_EQ(path, pending);
        }
    }
    // During a run every request is ignored.
    ctrl_->u8UpgradeFlag = 1;
    std::string path;
    EXPECT_FALSE(recorded(sys, [&] { sys.send(VXR_IPC_UPGARDE_APP, pending); }, &path));
    ctrl_->u8UpgradeFlag = 0;
}

TEST_F(IpcMng, UsbStatusReachesTheSystemManager) {
    SysEndpoint sys;
    ASSERT_EQ(qz_ipc_set_usbstatus(1), 0);
    qz_vxr_msghdr_t h;
    std::vector<QZ_U8> p;
    ASSERT_TRUE(sys.wait_one(&h, &p));
    EXPECT_EQ(h.u16MsgNo, VXR_IPC_REALTIME_USB_STATUS);
    EXPECT_EQ(h.u16MsgSrc, EM_MODULE_UPGRADE);
    EXPECT_EQ(h.u16MsgDst, EM_MODULE_MANAGER);
    EXPECT_EQ(p, std::vector<QZ_U8>{1});
    EXPECT_EQ(qz_ipc_send(4, VXR_IPC_REALTIME_USB_STATUS, "x", 1), -1);
    EXPECT_EQ(qz_ipc_send(EM_MODULE_MANAGER, 70000, "x", 1), -1);
    std::string big(QZ_IPC_MSG_MAX - QZ_VXR_HDR_LEN + 1, 'b');
    EXPECT_EQ(qz_ipc_send(EM_MODULE_MANAGER, 99, big.data(), static_cast<int>(big.size())), -1);
}
