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

#include "support/fake_engine.h"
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

// The system manager's endpoint, talking to the upgrade service.
class SysEndpoint : public FakeEngine {
public:
    SysEndpoint() : FakeEngine(EM_MODULE_MANAGER, QZ_IPC_MANAGER_PORT, EM_MODULE_UPGRADE, QZ_IPC_UPGRADE_PORT) {}
    // The bytes go out by the string's size, so a missing terminator or a NUL in the middle
    // reaches the service just as the row wrote it.
    void send(QZ_U16 no, const std::string& payload) { FakeEngine::send(no, std::vector<QZ_U8>(payload.begin(), payload.end())); }
};

class IpcMng : public RootTest {
protected:
    void SetUp() override {
        // The control block is fetched, not created here, so a run flag left by another test would
        // still be set. It is cleared before the service starts because requests are ignored while
        // it is 1.
        ctrl_ = qz_upgrade_ctrl();
        ctrl_->u8UpgradeFlag = 0;
        ASSERT_EQ(qz_ipc_mng_init(_qz_ipc_mng_ctrl, ctrl_), 0);
        ASSERT_EQ(qz_ipc_mng_start(), 0);
    }
    // googletest calls this even when an assertion in SetUp failed, so these calls are also made
    // after a failed init or start.
    void TearDown() override {
        qz_ipc_mng_stop();
        qz_ipc_mng_uninit();
        qz_upgrade_manager_exit();
    }
    // Sends one case and waits until the endpoint has handled what followed
    // it (an unsupported number), so "not recorded" is known, not guessed.
    bool recorded(SysEndpoint& sys, const std::function<void()>& send, std::string* path) {
        // Each case starts from a request manager that was shut down and set up again, so a
        // request left by the row before is not taken for this one's.
        qz_upgrade_manager_exit();
        qz_upgrade_manager_init(nullptr, nullptr);
        // The log keeps the lines of earlier rows, so the wait below looks for the count to grow
        // past this value, not for the text to be present.
        int before = log_.count("not support ipc msgno:99");
        send();
        sys.send(99, "");
        // At most 500 sleeps of 10 ms, about 5 s. Running out of them fails the test below but
        // does not leave the function.
        for (int i = 0; i < 500 && log_.count("not support ipc msgno:99") == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(log_.count("not support ipc msgno:99"), before);
        // Zeroed so that *path becomes an empty string when the request call writes nothing.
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
    // The other path is 24 characters long too, so a check of the length alone would let it
    // through. The terminated path is 25 bytes, and 24 + 276 make the 300.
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
            // Both accepted forms must give the same text: the terminator of the 25-byte message
            // is not part of the path.
            EXPECT_EQ(path, pending);
        }
    }
    // During a run every request is ignored.
    ctrl_->u8UpgradeFlag = 1;
    std::string path;
    // This is the message the first row records, so the flag is the only difference.
    EXPECT_FALSE(recorded(sys, [&] { sys.send(VXR_IPC_UPGARDE_APP, pending); }, &path));
    ctrl_->u8UpgradeFlag = 0;
}

TEST_F(IpcMng, UsbStatusReachesTheSystemManager) {
    SysEndpoint sys;
    ASSERT_EQ(qz_ipc_set_usbstatus(1), 0);
    // An assertion, because got()[0] below would read from an empty list if nothing had arrived.
    ASSERT_TRUE(sys.wait(1));
    Received r = sys.got()[0];
    EXPECT_EQ(r.no, VXR_IPC_REALTIME_USB_STATUS);
    EXPECT_EQ(r.src, EM_MODULE_UPGRADE);
    EXPECT_EQ(r.dst, EM_MODULE_MANAGER);
    EXPECT_EQ(r.payload, std::vector<QZ_U8>{1});
    EXPECT_EQ(qz_ipc_send(4, VXR_IPC_REALTIME_USB_STATUS, "x", 1), -1);
    // 70000 does not fit in 16 bits; cut to them it would go out as 4464, so it has to be refused.
    EXPECT_EQ(qz_ipc_send(EM_MODULE_MANAGER, 70000, "x", 1), -1);
    // One byte too many: together with the header the message would be QZ_IPC_MSG_MAX + 1 bytes.
    std::string big(QZ_IPC_MSG_MAX - QZ_VXR_HDR_LEN + 1, 'b');
    EXPECT_EQ(qz_ipc_send(EM_MODULE_MANAGER, 99, big.data(), static_cast<int>(big.size())), -1);
}
