// The system manager's IPC bridge against a media-engine endpoint in the
// same root: exact payload bytes of every sender, and the reports coming
// back to the registered actions.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/emulation.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#include "util/ipc/qz_ipc.h"
#include "util/misc/qz_path.h"
#include "util/vxr/qz_vxr.h"

namespace {

using qz::test::FakeEngine;
using qz::test::Received;

class SysMngIpcTest : public qz::test::RootTest {
protected:
    void SetUp() override { ASSERT_EQ(qz_sysmngipc_init(), 0); }
    void TearDown() override {
        qz_sysmngipc_set_actions(nullptr);
        qz_sysmngipc_set_vimode_converter(nullptr);
        qz_sysmngipc_uninit();
    }
};

std::vector<QZ_U8> addr(const char* ip) {
    std::vector<QZ_U8> v(32, 0);
    memcpy(v.data(), ip, strlen(ip));
    return v;
}

TEST_F(SysMngIpcTest, SendersPayloadBytes) {
    FakeEngine eng;
    auto ip = addr("192.168.218.20");
    ASSERT_EQ(qz_sysmngipc_add_udpsession(ip.data(), 1, 32), 0);
    ASSERT_EQ(qz_sysmngipc_del_udpsession(ip.data(), 32), 0);
    ASSERT_EQ(qz_sysmngipc_set_inputinfo(0, 0), 0);
    // The engine is told the input as it stands: each is waited for before
    // the next replaces it.
    ASSERT_TRUE(eng.wait(3));
    qz_sysmngipc_set_vimode_converter([](QZ_U32 m, qz_vxr_inputinfo_t* p) {
        if (m != 13) return -1;
        p->s32Width = 1920;
        p->s32Height = 1080;
        p->s32Framerate = 60;
        p->s32Interlaced = 1;
        return 0;
    });
    ASSERT_EQ(qz_sysmngipc_set_inputinfo(1, 13), 0);
    EXPECT_EQ(qz_sysmngipc_set_inputinfo(1, 58), -1);  // unknown mode: nothing sent
    ASSERT_TRUE(eng.wait(4));
    auto ph = addr("192.168.218.5");
    ASSERT_EQ(qz_sysmngipc_add_rtspsession(0x0102030405060708ull, ph.data(), 32), 0);
    ASSERT_EQ(qz_sysmngipc_start_switchchannel(), 0);
    qz_switch_videoinfo_t sw{};
    sw.nLostFrameMode = -2;
    sw.stVideoInfo = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(qz_sysmngipc_switch_videoinfo(&sw, sizeof(sw)), 0);
#if QZ_BUILD_RX
    ASSERT_EQ(qz_sysmngipc_set_inputstatus(1), 0);
    const size_t n = 8;
#else
    const size_t n = 7;
#endif
    ASSERT_TRUE(eng.wait(n));
    auto g = eng.got();
    ASSERT_EQ(g.size(), n);
    std::vector<QZ_U8> add81 = {1};
    add81.insert(add81.end(), ip.begin(), ip.end());
    EXPECT_EQ(g[0].no, VXR_IPC_ADD_UDPSESSION);
    EXPECT_EQ(g[0].src, EM_MODULE_MANAGER);
    EXPECT_EQ(g[0].payload, add81);
    EXPECT_EQ(g[1].no, VXR_IPC_DEL_UDPSESSION);
    EXPECT_EQ(g[1].payload, ip);
    EXPECT_EQ(g[2].no, VXR_IPC_REALTIME_INPUT_INFO);
    EXPECT_EQ(g[2].payload, std::vector<QZ_U8>(52, 0));
    std::vector<QZ_U8> in87(52, 0);
    const QZ_U8 head87[] = {0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 60, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::copy(std::begin(head87), std::end(head87), in87.begin());
    EXPECT_EQ(g[3].payload, in87);
    EXPECT_EQ(g[4].no, VXR_IPC_ADD_RTSPSESSION);
    std::vector<QZ_U8> r96 = {8, 7, 6, 5, 4, 3, 2, 1};
    r96.insert(r96.end(), ph.begin(), ph.end());
    r96.resize(72, 0);
    EXPECT_EQ(g[4].payload, r96);
    EXPECT_EQ(g[5].no, VXR_IPC_SWITCH_WIFICHNL_BEGIN);
    EXPECT_TRUE(g[5].payload.empty());
    EXPECT_EQ(g[6].no, VXR_IPC_SWITCH_VIDEOINFO);
    EXPECT_EQ(g[6].payload, (std::vector<QZ_U8>{0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 0}));
#if QZ_BUILD_RX
    EXPECT_EQ(g[7].payload, (std::vector<QZ_U8>{1, 0, 0, 0}));
#endif
}

// 81 carries exactly 32 address bytes: a shorter address is copied as far
// as it goes (the buffer holds only that much) and zero-filled; a longer one
// is refused.
TEST_F(SysMngIpcTest, AddUdpSessionCopiesOnlyTheGivenAddress) {
    FakeEngine eng;
    const char ip[] = "192.168.218.21";
    for (QZ_U16 len : {QZ_U16(14), QZ_U16(32)}) {
        // An exact-size buffer: ASan sees a read past it.
        std::vector<QZ_U8> buf(len, 0);
        memcpy(buf.data(), ip, std::min<size_t>(len, strlen(ip)));
        std::unique_ptr<QZ_U8[]> exact(new QZ_U8[len]);
        memcpy(exact.get(), buf.data(), len);
        ASSERT_EQ(qz_sysmngipc_add_udpsession(exact.get(), 2, len), 0) << len;
    }
    std::vector<QZ_U8> big(33, '1');
    EXPECT_EQ(qz_sysmngipc_add_udpsession(big.data(), 2, 33), -1);
    ASSERT_TRUE(eng.wait(2));
    std::vector<QZ_U8> want = {2};
    auto a = addr(ip);
    want.insert(want.end(), a.begin(), a.end());
    for (const auto& g : eng.got()) {
        EXPECT_EQ(g.no, VXR_IPC_ADD_UDPSESSION);
        EXPECT_EQ(g.payload, want);
    }
    EXPECT_EQ(eng.got().size(), 2u);
}

TEST_F(SysMngIpcTest, ReportsReachActions) {
    static std::atomic<int> usb{-1}, loss{-1}, dec{-1};
    usb = loss = dec = -1;
    qz_sysmngipc_actions_t a{};
    a.pfnUsbStatus = [](QZ_U8 v, void*) { usb = v; return 0; };
    a.pfnLossFrame = [](QZ_U32 v, void*) { loss = static_cast<int>(v); return 0; };
    a.pfnDecodeStatus = [](QZ_U32 v, void*) { dec = static_cast<int>(v); return 0; };
    qz_sysmngipc_set_actions(&a);
    qz::test::LogCapture log("", true);
    FakeEngine eng;
    eng.send(VXR_IPC_UDPTRANS_INFO, {7, 0, 0, 0});
    eng.send(146, {});
    eng.send(VXR_DECODE_STATUS_CMD, {1, 0});  // wrong length: ignored
    eng.send(VXR_IPC_REALTIME_USB_STATUS, {1});
    eng.send(VXR_DECODE_STATUS_CMD, {1, 0, 0, 0});
    for (int i = 0; i < 300 && dec.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dec.load(), 1);
    EXPECT_EQ(usb.load(), 1);
    // A number nobody handles is named (in hexadecimal) and dropped; the
    // worker goes on with the next.
    EXPECT_EQ(log.count("unknown VxrMsg Command:92 "), 1);
    // The front-panel display state has them before any observer.
    qz_display_info_t disp{};
    qz_sysmnguart_get_display(&disp);
    EXPECT_EQ(disp.usb_status, 1);
    QZ_U32 status = 0;
    qz_display_codetime_t t{};
    qz_sysmnguart_get_decodestatus(&status, &t);
    EXPECT_EQ(status, 1u);
    EXPECT_GT(t.u64LastTime, 0u);
#if QZ_BUILD_RX
    EXPECT_EQ(loss.load(), 7);
#else
    EXPECT_EQ(loss.load(), -1);  // the transmitter ignores 89
#endif
}

// The supervisor restarts a killed engine at once: its encoder reports then
// come from another process, told apart by the sender's process id however
// short the pause. The first process seen is no restart.
TEST_F(SysMngIpcTest, ReportsOfAnotherEngineProcessRunTheNewEngineActionFirst) {
    static std::atomic<int> reports{0}, fresh{0}, reportsAtFresh{-1};
    reports = fresh = 0;
    reportsAtFresh = -1;
    qz_sysmngipc_actions_t a{};
    a.pfnDecodeStatus = [](QZ_U32, void*) { reports++; return 0; };
    a.pfnEngineNew = [](void*) { fresh++; reportsAtFresh = reports.load(); return 0; };
    qz_sysmngipc_set_actions(&a);
    auto until = [](int n) {
        for (int i = 0; i < 500 && reports.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reports.load();
    };
    const std::vector<QZ_U8> status = {2, 0, 0, 0};
    {
        FakeEngine eng;
        eng.send(VXR_DECODE_STATUS_CMD, status);
        eng.send(VXR_DECODE_STATUS_CMD, status);
        ASSERT_EQ(until(2), 2);
        EXPECT_EQ(fresh.load(), 0);
    }
    // Another process bound at the engine's endpoint: only plain system calls
    // in the child of this threaded process.
    QZ_U8 msg[QZ_VXR_HDR_LEN + 4];
    qz_vxr_msg_pack_hdr(msg, sizeof(msg), EM_MODULE_MANAGER, 0, VXR_DECODE_STATUS_CMD, nullptr);
    qz_vxr_msg_pack_data(msg, sizeof(msg), status.data(), status.size());
    sockaddr_un self{}, to{};
    self.sun_family = to.sun_family = AF_UNIX;
    const std::string selfPath = qz_path(QZ_IPC_APP_PATH), toPath = qz_path(QZ_IPC_MANAGER_PATH);
    ASSERT_LT(selfPath.size(), sizeof(self.sun_path));
    ASSERT_LT(toPath.size(), sizeof(to.sun_path));
    memcpy(self.sun_path, selfPath.c_str(), selfPath.size());
    memcpy(to.sun_path, toPath.c_str(), toPath.size());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        unlink(self.sun_path);
        const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
                        sendto(fd, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                            static_cast<ssize_t>(sizeof(msg));
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_EQ(until(3), 3);
    EXPECT_EQ(fresh.load(), 1);
    EXPECT_EQ(reportsAtFresh.load(), 2);  // before that report's own action
    // This process again is another restart; its further reports are not.
    FakeEngine eng;
    eng.send(VXR_DECODE_STATUS_CMD, status);
    eng.send(VXR_DECODE_STATUS_CMD, status);
    ASSERT_EQ(until(5), 5);
    EXPECT_EQ(fresh.load(), 2);
    EXPECT_EQ(reportsAtFresh.load(), 3);
}

// An engine that reads nothing (stopped, or stuck) holds up no sender: once
// its queue is full each message is refused at once, and the bridge goes
// on sending once the engine reads again.
TEST_F(SysMngIpcTest, AnEngineThatReadsNothingHoldsUpNoSender) {
    QZ_HANDLE stopped = qz_ipc_create(EM_MODULE_APP, QZ_IPC_APP_PORT);  // bound, never read
    ASSERT_NE(stopped, nullptr);
    auto ip = addr("192.168.218.20");
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < 1000; i++) refused += qz_sysmngipc_add_udpsession(ip.data(), 1, 32) != 0;
        done = true;
    });
    const bool finished = qz::test::wait_patiently([&] { return done.load(); }, std::chrono::milliseconds(5000));
    EXPECT_TRUE(finished) << "a sender waits on the engine";
    // The engine reads again (and frees a sender that waited).
    qz_ipc_register(stopped, [](void*, int, void*) { return 0; }, nullptr);
    qz_ipc_start(stopped);
    sender.join();
    EXPECT_GT(refused.load(), 0);
    qz_ipc_stop(stopped);
    qz_ipc_destroy(stopped);
    FakeEngine eng;
    ASSERT_EQ(qz_sysmngipc_add_udpsession(ip.data(), 1, 32), 0);
    EXPECT_TRUE(eng.wait(1));
}

TEST_F(SysMngIpcTest, InitUninitTwiceAndSendWhenDown) {
    EXPECT_EQ(qz_sysmngipc_init(), 0);
    EXPECT_EQ(qz_sysmngipc_uninit(), 0);
    EXPECT_EQ(qz_sysmngipc_uninit(), 0);
    auto ip = addr("192.168.218.20");
    EXPECT_EQ(qz_sysmngipc_add_udpsession(ip.data(), 1, 32), -1);
    EXPECT_EQ(qz_sysmngipc_send(4, 81, nullptr, 0), -1);
    EXPECT_EQ(qz_sysmngipc_send(1, 65536, nullptr, 0), -1);
    ASSERT_EQ(qz_sysmngipc_init(), 0);
}

}  // namespace
