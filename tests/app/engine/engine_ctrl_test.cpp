// The media engine's control messages against the codec transport manager:
// input information and status transitions and their effect on the codec
// description, the video-settings switch and what it writes to the device
// parameter file, payload checks, and the two reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/app_ipc.h"
#include "app/engine/avcode_settings.h"
#include "app/engine/avcode_trans.h"
#include "param/qz_param.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "util/ipc/qz_ipc.h"
#include "util/misc/qz_bytes.h"
#include "util/net/qz_socket.h"
#include "util/vxr/qz_vxr.h"

namespace {

// The engine binds its fixed ports (RTSP 5554, UDP 40004): with root it does
// so in a namespace of its own, never on the machine's.
const bool g_private_net = qz::test::enter_private_netns();

qz_param_avcodec_info_t stored_settings() {
    qz_param_avcodec_info_t p{};
    p.astVideoParam[0] = {EM_PARAM_H264, EM_PARAM_1080P, 60, 8000, EM_PARAM_CBR, EM_PARAM_HIGH, 60, 0};
    p.astVideoParam[1] = {EM_PARAM_H265, EM_PARAM_720P, 30, 2000, EM_PARAM_CBR, EM_PARAM_LOW, 30, 0};
    p.astVideoParam[2] = {EM_PARAM_H264, EM_PARAM_720P, 30, 1000, EM_PARAM_VBR, EM_PARAM_LOW, 30, 0};
    p.stAudioParam.emSampleRate = EM_PARAM_SAMPLE_RATE_44100;
    return p;
}

TEST(CodecMap, EncoderAndDecoderHalves) {
    qz_param_avcodec_info_t p = stored_settings();
    qz_codec_info_t ci;
    memset(&ci, 0, sizeof(ci));
    ci.u8CodecType = 1;
    qz_app_codec_map(&p, &ci);
    const qz_codec_video_info_t& s0 = ci.stEncInfo.stVEncInfo.stVideoInfo[0];
    const qz_codec_video_info_t& s1 = ci.stEncInfo.stVEncInfo.stVideoInfo[1];
    EXPECT_EQ(s0.enPayLoad, EM_VID_H264);
    EXPECT_EQ(s0.enSize, QZ_PIC_1080P);
    EXPECT_EQ(s0.enRcMode, QZ_RATECTRL_CBR);
    EXPECT_EQ(s0.u32BitRate, 8000u);
    EXPECT_EQ(s0.u32SrcFps, 60u);
    EXPECT_EQ(s0.u32DstFps, 60u);
    EXPECT_EQ(s0.u32Gop, 60u);
    EXPECT_EQ(s0.enAvSendType, EM_SOC_UNICAST_UDP);
    EXPECT_EQ(s0.stRcIqpInfo.u32RowQpDelta, 1u);
    EXPECT_EQ(s0.stRcIqpInfo.u32MaxIprop, 10);
    // Stream 1 takes the stored RC mode as it is: CBR (1) reads as VBR.
    EXPECT_EQ(s1.enRcMode, QZ_RATECTRL_VBR);
    EXPECT_EQ(s1.enPayLoad, EM_VID_H265);
    EXPECT_EQ(s1.enSize, QZ_PIC_720P);
    EXPECT_EQ(ci.stEncInfo.stVEncInfo.stNoise.nredz, 63u);
    EXPECT_EQ(ci.stEncInfo.stAEncInfo.stAudioInfo[0].u32SampleRate, 44100u);
    EXPECT_EQ(ci.stDecInfo.stVDecInfo.stVideoInfo[0].u32SrcFps, 0u);  // decoder half untouched

    memset(&ci, 0, sizeof(ci));
    ci.u8CodecType = 2;
    p.stAudioParam.emSampleRate = EM_PARAM_SAMPLE_RATE_8000;
    qz_app_codec_map(&p, &ci);
    const qz_codec_video_info_t& d = ci.stDecInfo.stVDecInfo.stVideoInfo[0];
    EXPECT_EQ(d.enSize, QZ_PIC_1080P);
    EXPECT_EQ(d.stRcIqpInfo.u32RowQpDelta, 3u);
    EXPECT_EQ(d.stRcIqpInfo.u32MaxIprop, 20);
    EXPECT_EQ(d.enAvSendType, 0);
    EXPECT_EQ(ci.stDecInfo.stADecInfo.stAudioInfo[0].u32SampleRate, 48000u);
    EXPECT_EQ(ci.stEncInfo.stVEncInfo.stVideoInfo[0].u32SrcFps, 0u);

    // Nothing stored: H.265, 720p, VBR on stream 0.
    qz_param_avcodec_info_t zero{};
    memset(&ci, 0, sizeof(ci));
    ci.u8CodecType = 1;
    qz_app_codec_map(&zero, &ci);
    EXPECT_EQ(ci.stEncInfo.stVEncInfo.stVideoInfo[0].enPayLoad, EM_VID_H265);
    EXPECT_EQ(ci.stEncInfo.stVEncInfo.stVideoInfo[0].enSize, QZ_PIC_720P);
    EXPECT_EQ(ci.stEncInfo.stVEncInfo.stVideoInfo[0].enRcMode, QZ_RATECTRL_VBR);
}

// Plays the system manager's endpoint and collects what the engine reports.
class FakeManager {
public:
    FakeManager() {
        h_ = qz_ipc_create(EM_MODULE_MANAGER, QZ_IPC_MANAGER_PORT);
        qz_ipc_register(h_, cb, this);
        qz_ipc_start(h_);
    }
    ~FakeManager() {
        qz_ipc_stop(h_);
        qz_ipc_destroy(h_);
    }
    std::vector<std::pair<int, QZ_U32>> wait(size_t n, int ms = 2000) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
        return got_;
    }

private:
    static int cb(void* d, int n, void* u) {
        auto* self = static_cast<FakeManager*>(u);
        qz_vxr_msghdr_t h;
        if (qz_vxr_msg_decode(static_cast<QZ_U8*>(d), n, &h) != 0) return -1;
        const QZ_U8* p = static_cast<QZ_U8*>(d) + QZ_VXR_HDR_LEN;
        QZ_U32 v = 0;
        if (h.u16MsgNo == VXR_IPC_ADD_RTSPSESSION && h.u16MsgLen == sizeof(qz_vxr_rtspsession_t)) {
            qz_vxr_rtspsession_t r;
            qz_vxr_unpack_rtspsession(p, &r);
            v = static_cast<QZ_U32>(r.u64Id);  // an admission confirmed: its id
        } else if (h.u16MsgLen == 4) {
            v = qz_vxr_unpack_u32(p);
        } else {
            return -1;
        }
        std::lock_guard<std::mutex> lk(self->m_);
        self->got_.push_back({static_cast<int>(h.u16MsgNo), v});
        self->cv_.notify_all();
        return 0;
    }
    QZ_HANDLE h_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int, QZ_U32>> got_;
};

class EngineCtrlTest : public qz::test::RootTest {
protected:
    void SetUp() override {
        // Without a namespace of its own the manager would bind the
        // machine's ports.
        if (!g_private_net) GTEST_SKIP() << "needs root: the engine binds UDP 40004 and TCP 5554 in a private network namespace";
        root.write("/var/hdmi_input", "width=320\nheight=180\nfps=30\n");
        qz_param_reload(EM_DEVICE_FILE_PARAM);
        qz_param_avcodec_info_t p = stored_settings();
        qz_param_set(EM_AVCODEC_INFO, &p, sizeof(p));
        root.write("/dev/gs2972", "");
        qz_app_ctrl_reset();
        ctrl = qz_app_ctrl();
        ASSERT_EQ(qz_app_ipc_queue_init(ctrl), 0);
        qz_app_bufchan_init();
#if QZ_BUILD_RX
        const int chans = 1;
#else
        const int chans = 2;
#endif
        ASSERT_EQ(qz_avcode_trans_init(chans, s_BufChanName, qz_app_avcode_trans_callback, qz_app_avcode_info_callback),
                  0);
        qz_app_codec_setparam(ctrl);
    }
    void TearDown() override {
        if (ctrl == nullptr) return;
        qz_app_ipc_queue_stop(ctrl);
        qz_avcode_trans_avcodec_stop();
        qz_avcode_trans_deinit();
        qz_app_ipc_queue_uninit(ctrl);
        qz_app_bufchan_uninit();
        qz_app_set_clock(nullptr);
    }
    // Builds a queued message as the system manager sends it and runs it.
    int msg(int no, const std::vector<QZ_U8>& payload) {
        QZ_U8 buf[QZ_IPC_MSG_MAX] = {};
        qz_vxr_msg_pack_hdr(buf, sizeof(buf), EM_MODULE_APP, 0, no, nullptr);
        qz_vxr_msg_pack_data(buf, sizeof(buf), payload.data(), payload.size());
        // Sent by the system manager; the packer's own module stays the
        // engine's, whose threads pack their reports meanwhile.
        qz_put_le16(buf + 4, EM_MODULE_MANAGER);
        return qz_app_ipc_dispatch(ctrl, buf, sizeof(buf));
    }
    int input(int w, int h, int fps, int il, int st) {
        qz_vxr_inputinfo_t in{};
        in.s32Width = w;
        in.s32Height = h;
        in.s32Framerate = fps;
        in.s32Interlaced = il;
        in.s32Status = st;
        std::vector<QZ_U8> p(52);
        qz_vxr_pack_inputinfo(p.data(), &in);
        return msg(VXR_IPC_REALTIME_INPUT_INFO, p);
    }
    static qz_codec_info_t desc() {
        qz_codec_info_t ci;
        qz_avcode_trans_getcodecinfo(&ci);
        return ci;
    }
    qz_app_ipc_ctrl_t* ctrl = nullptr;
};

#if QZ_BUILD_TX

TEST_F(EngineCtrlTest, InputInfoTransitions) {
    struct Row {
        int w, h, fps, il, st;
        QZ_U32 size, interlaced, src0, dst0, gop0, src1, dst1, gop1;
    };
    const Row rows[] = {
        {1920, 1080, 60, 0, 1, QZ_PIC_1080P, 0, 60, 60, 60, 60, 30, 30},
        {1920, 1080, 60, 0, 1, QZ_PIC_1080P, 0, 60, 60, 60, 60, 30, 30},  // repeated: nothing
        {1920, 1080, 60, 1, 1, QZ_PIC_1080P, 1, 30, 30, 30, 30, 30, 30},  // 1080i60 counts as 30
        {1920, 1080, 50, 0, 1, QZ_PIC_1080P, 0, 50, 50, 50, 50, 30, 30},
        {1920, 1080, 50, 0, 0, QZ_PIC_1080P, 0, 50, 50, 50, 50, 30, 30},  // input lost: encoding stops
        {1280, 720, 25, 0, 1, QZ_PIC_720P, 0, 25, 25, 25, 25, 25, 25},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(input(r.w, r.h, r.fps, r.il, r.st), 0);
        qz_codec_info_t ci = desc();
        const qz_codec_video_info_t& s0 = ci.stEncInfo.stVEncInfo.stVideoInfo[0];
        const qz_codec_video_info_t& s1 = ci.stEncInfo.stVEncInfo.stVideoInfo[1];
        EXPECT_EQ(static_cast<QZ_U32>(s0.enSize), r.size) << r.w << "x" << r.h;
        EXPECT_EQ(s0.u32VideoInterlaced, r.interlaced);
        EXPECT_EQ(s0.u32SrcFps, r.src0);
        EXPECT_EQ(s0.u32DstFps, r.dst0);
        EXPECT_EQ(s0.u32Gop, r.gop0);
        EXPECT_EQ(s1.u32SrcFps, r.src1);
        EXPECT_EQ(s1.u32DstFps, r.dst1);
        EXPECT_EQ(s1.u32Gop, r.gop1);
        if (r.st == 0) {
            EXPECT_NE(qz_avcode_trans_codec_status(), 2);
        }
    }
    // The second stream follows a size change of the first.
    EXPECT_EQ(desc().stEncInfo.stVEncInfo.stVideoInfo[1].enSize, QZ_PIC_720P);
    // A status the transmitter does not use is accepted and ignored.
    EXPECT_EQ(msg(VXR_IPC_SET_INPUT_STATUS, {0, 0, 0, 0}), 0);
}

QZ_U64 g_fake_now = 0;
QZ_U64 fake_now() { return __atomic_load_n(&g_fake_now, __ATOMIC_SEQ_CST); }

TEST_F(EngineCtrlTest, EncoderReportLimiter) {
    FakeManager mgr;
    qz_app_set_clock(fake_now);
    __atomic_store_n(&g_fake_now, 10000, __ATOMIC_SEQ_CST);
    // Both stream threads report at once; the clock steps 16 ms a frame.
    auto feed = [] {
        for (int i = 0; i < 200; i++) {
            QZ_U32 running = 1;
            qz_app_avcode_info_callback(&running, sizeof(running));
            __atomic_add_fetch(&g_fake_now, 8, __ATOMIC_SEQ_CST);
        }
    };
    std::thread a(feed), b(feed);
    a.join();
    b.join();
    // 3200 fake ms: reports at 10000 and then at most once a second.
    auto got = mgr.wait(5, 500);
    EXPECT_GE(got.size(), 3u);
    EXPECT_LE(got.size(), 4u);
    for (auto& g : got) {
        EXPECT_EQ(g.first, VXR_DECODE_STATUS_CMD);
        EXPECT_EQ(g.second, 1u);
    }
}

// Each RTSP admission is sent back to the system manager once it has been
// handled, so the manager answers the phone's login only then; a payload
// that is not an admission is not.
TEST_F(EngineCtrlTest, AdmissionsAreConfirmedOnceHandled) {
    FakeManager mgr;
    qz_vxr_rtspsession_t r{};
    r.u64Id = 0x1234;
    memcpy(r.as8Ip, "192.168.218.60", 14);
    std::vector<QZ_U8> p(sizeof(r));
    qz_vxr_pack_rtspsession(p.data(), &r);
    msg(VXR_IPC_ADD_RTSPSESSION, std::vector<QZ_U8>(p.begin(), p.end() - 1));
    msg(VXR_IPC_ADD_RTSPSESSION, p);
    auto got = mgr.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(int(VXR_IPC_ADD_RTSPSESSION), 0x1234u));
}

// Messages that come faster than the worker handles them (it is busy,
// as with a codec restart) wait in the socket instead of being lost: each
// one the receive callback is handed is handled.
TEST_F(EngineCtrlTest, MessagesBeyondTheWorkersQueueAreAllHandled) {
    qz::test::LogCapture log("app.main", true);
    qz_vxr_rtspsession_t r{};
    memcpy(r.as8Ip, "192.168.218.60", 14);
    const int n = 40;
    for (int i = 1; i <= n; i++) {
        r.u64Id = static_cast<QZ_U64>(i);
        QZ_U8 buf[QZ_VXR_HDR_LEN + sizeof(r)] = {};
        qz_vxr_msg_pack_hdr(buf, sizeof(buf), EM_MODULE_APP, 0, VXR_IPC_DEL_RTSPSESSION, nullptr);
        QZ_U8 p[sizeof(r)];
        qz_vxr_pack_rtspsession(p, &r);
        qz_vxr_msg_pack_data(buf, sizeof(buf), p, sizeof(p));
        qz_put_le16(buf + 4, EM_MODULE_MANAGER);
        ASSERT_EQ(qz_app_ipc_callback(buf, sizeof(buf), ctrl), 0) << i;
    }
    EXPECT_TRUE(qz::test::wait_patiently([&] { return log.count("del rtsp session:192.168.218.60") == n; },
                                         std::chrono::milliseconds(5000)))
        << log.count("del rtsp session:192.168.218.60") << " of " << n << " handled";
}

#else

TEST_F(EngineCtrlTest, InputInfoAndStatusTransitions) {
    struct Row {
        int w, h, fps, il, st;
        QZ_U32 size, interlaced, fps_out;
        const char* payload;  // SDI payload after the message
    };
    const Row rows[] = {
        {1920, 1080, 60, 0, 1, QZ_PIC_1080P, 0, 60, "payload=15"},
        {1920, 1080, 50, 1, 1, QZ_PIC_1080P, 1, 50, "payload=50"},  // 1080i50 is SDI mode 50
        {1280, 720, 50, 0, 1, QZ_PIC_720P, 0, 50, "payload=51"},
        {1280, 720, 50, 0, 0, QZ_PIC_720P, 0, 50, "payload=51"},  // status only: no restart
    };
    for (const Row& r : rows) {
        ctrl->u32TotalLostCnt = 5;
        ASSERT_EQ(input(r.w, r.h, r.fps, r.il, r.st), 0);
        const qz_codec_video_info_t& d = desc().stDecInfo.stVDecInfo.stVideoInfo[0];
        EXPECT_EQ(static_cast<QZ_U32>(d.enSize), r.size);
        EXPECT_EQ(d.u32VideoInterlaced, r.interlaced);
        EXPECT_EQ(d.u32SrcFps, r.fps_out);
        EXPECT_EQ(d.u32DstFps, r.fps_out);
        EXPECT_EQ(ctrl->u32TotalLostCnt.load(), 0u);
        EXPECT_NE(root.read("/dev/gs2972").find(r.payload), std::string::npos) << root.read("/dev/gs2972");
    }
    // The stored status is 0 now: a lost input changes nothing.
    ctrl->u32TotalLostCnt = 5;
    EXPECT_EQ(msg(VXR_IPC_SET_INPUT_STATUS, {0, 0, 0, 0}), 0);
    EXPECT_EQ(desc().stDecInfo.stVDecInfo.stVideoInfo[0].enSize, QZ_PIC_720P);
    // With status 1 stored, a lost input restarts decoding at 1080p60.
    ASSERT_EQ(input(1280, 720, 30, 0, 1), 0);
    EXPECT_EQ(msg(VXR_IPC_SET_INPUT_STATUS, {0, 0, 0, 0}), 0);
    const qz_codec_video_info_t& d = desc().stDecInfo.stVDecInfo.stVideoInfo[0];
    EXPECT_EQ(d.enSize, QZ_PIC_1080P);
    EXPECT_EQ(d.u32SrcFps, 60u);
    EXPECT_EQ(ctrl->stInputInfo.s32Width, 1920);
    EXPECT_EQ(ctrl->stInputInfo.s32Height, 1080);
    EXPECT_EQ(ctrl->stInputInfo.s32Framerate, 60);
    EXPECT_EQ(ctrl->stInputInfo.s32Status, 0);
    EXPECT_NE(root.read("/dev/gs2972").find("payload=15"), std::string::npos);
}

TEST_F(EngineCtrlTest, DroppedFrameReports) {
    FakeManager mgr;
    qz_app_avcode_trans_callback(0, nullptr, 0);
    qz_app_avcode_trans_callback(0, nullptr, 0);
    auto got = mgr.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(int(VXR_IPC_UDPTRANS_INFO), 1u));
    EXPECT_EQ(got[1], std::make_pair(int(VXR_IPC_UDPTRANS_INFO), 2u));
}

#endif

// An RTSP viewer at 192.168.218.5 (an address both builds admit), on this
// test's private loopback.
class Viewer {
public:
    Viewer() {
        std::system("ip addr add 192.168.218.5/32 dev lo 2>/dev/null");
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "192.168.218.5", &sa.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        sa.sin_port = htons(5554);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Viewer() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Sends a request and returns its reply's status line ("" on time-out);
    // interleaved media in between is skipped.
    std::string ask(const std::string& method, const std::string& extra = "") {
        std::string r = method + " rtsp://192.168.218.5:5554/main" + (method == "SETUP" ? "/track0" : "") +
                        " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + extra + "\r\n";
        if (send(fd_, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) return "";
        for (int i = 0; i < 100; i++) {
            while (buf_.size() >= 4 && buf_[0] == '$') {
                size_t len = 4 + ((static_cast<QZ_U8>(buf_[2]) << 8) | static_cast<QZ_U8>(buf_[3]));
                if (buf_.size() < len) break;
                buf_.erase(0, len);
            }
            size_t end = buf_.find("\r\n\r\n");
            if (!buf_.empty() && buf_[0] != '$' && end != std::string::npos) {
                size_t body = 0, cl = buf_.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) body = strtoul(buf_.c_str() + cl + 16, nullptr, 10);
                if (buf_.size() >= end + 4 + body) {
                    std::string status = buf_.substr(0, buf_.find("\r\n"));
                    buf_.erase(0, end + 4 + body);
                    return status;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char b[65536];
            ssize_t n = recv(fd_, b, sizeof(b), 0);
            if (n <= 0) return "";
            buf_.append(b, static_cast<size_t>(n));
        }
        return "";
    }

private:
    int fd_ = -1;
    int cseq_ = 0;
    std::string buf_;
};

// The RTSP thread reads the codec description (DESCRIBE) while the control
// worker replaces it after new input information; threads run under TSan.
TEST_F(EngineCtrlTest, DescriptionReadWhileInputChanges) {
    ASSERT_EQ(input(1280, 720, 30, 0, 1), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> described{0};
    std::thread viewer([&] {
        Viewer v;
        if (!v.ok()) return;
        v.ask("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        v.ask("PLAY");
        while (!stop.load()) {
            if (v.ask("DESCRIBE") == "RTSP/1.0 200 OK") described++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Each new rate restarts the codec with a new description.
    for (int i = 0; i < 3; i++) ASSERT_EQ(input(1280, 720, i % 2 ? 30 : 25, 0, 1), 0);
    for (int i = 0; i < 300 * qz::test::time_scale() && described.load() < 5; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    viewer.join();
    EXPECT_GE(described.load(), 5);
}

QZ_U64 g_step_now = 0;
QZ_U64 step_now() { return __atomic_add_fetch(&g_step_now, 1000, __ATOMIC_SEQ_CST); }

// The engine's reports come from its media threads (the receiver's
// reassembly, the transmitter's encoder reader): a system manager that never
// reads must not hold them up. Reports it has no room for are dropped and
// counted.
TEST(EngineReports, ManagerThatNeverReadsDoesNotBlock) {
    qz::test::TempRoot root;
    qz_app_ctrl_reset();
    qz_app_ipc_ctrl_t* ctrl = qz_app_ctrl();
    ASSERT_EQ(qz_app_ipc_queue_init(ctrl), 0);
    // The manager's endpoint exists but is never read.
    int deaf = qz_create_local_udpsvr(QZ_IPC_MANAGER_PATH);
    ASSERT_GE(deaf, 0);
    qz_app_set_clock(step_now);  // every 144 report is due
    std::atomic<int> sent{0};
    std::thread media([&] {
        for (int i = 0; i < 500; i++) {
#if QZ_BUILD_RX
            qz_app_avcode_trans_callback(0, nullptr, 0);
#else
            QZ_U32 running = 1;
            qz_app_avcode_info_callback(&running, sizeof(running));
#endif
            sent++;
        }
    });
    for (int i = 0; i < 500 * qz::test::time_scale() && sent.load() < 500; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sent.load(), 500) << "a report waited for the manager";
    EXPECT_GT(ctrl->u32ReportDrops.load(), 0u);
    close(deaf);  // releases a sender that waits, so the test ends either way
    media.join();
    qz_app_set_clock(nullptr);
    qz_app_ipc_queue_uninit(ctrl);
}

std::vector<QZ_U8> switch_msg(int bitrate, int enctype, int encmode, int chnl, int lost) {
    qz_switch_videoinfo_t s{};
    s.nLostFrameMode = lost;
    s.stVideoInfo.u8BitRate = bitrate;
    s.stVideoInfo.u8EncType = enctype;
    s.stVideoInfo.u8EncMode = encmode;
    s.stVideoInfo.u8Chnl = chnl;
    std::vector<QZ_U8> p(12);
    qz_vxr_pack_switchvideo(p.data(), &s);
    return p;
}

qz_param_avcodec_info_t reread() {
    // What the device file holds, as a fresh start would read it.
    qz_param_reload(EM_DEVICE_FILE_PARAM);
    qz_param_avcodec_info_t p{};
    int len = sizeof(p);
    qz_param_get(EM_AVCODEC_INFO, &p, &len);
    return p;
}

TEST_F(EngineCtrlTest, SwitchPrecedenceAndDeviceFile) {
    ASSERT_EQ(input(1920, 1080, 50, 0, 1), 0);
    // Bit rate wins over coding type.
    ASSERT_EQ(msg(VXR_IPC_SWITCH_VIDEOINFO, switch_msg(2, 2, 0, 0, 3)), 0);
    qz_param_avcodec_info_t p = reread();
    EXPECT_EQ(p.astVideoParam[0].nBitRate, 12000);
    EXPECT_EQ(p.astVideoParam[0].emEncType, EM_PARAM_H264);
    qz_param_debug_info_t dbg{};
    int len = sizeof(dbg);
    qz_param_get(EM_DEBUG_PARAM_INFO, &dbg, &len);
    EXPECT_EQ(dbg.nLostFrameMode, 3);
    ASSERT_EQ(msg(VXR_IPC_SWITCH_VIDEOINFO, switch_msg(1, 0, 0, 1, 0)), 0);
    EXPECT_EQ(reread().astVideoParam[1].nBitRate, 8000);

    // Coding type: stored, mapped again, and the current input put back.
    ASSERT_EQ(msg(VXR_IPC_SWITCH_VIDEOINFO, switch_msg(0, EM_PARAM_H265, 0, 0, 0)), 0);
    EXPECT_EQ(reread().astVideoParam[0].emEncType, EM_PARAM_H265);
    qz_codec_info_t ci = desc();
#if QZ_BUILD_TX
    const qz_codec_video_info_t& v = ci.stEncInfo.stVEncInfo.stVideoInfo[0];
#else
    const qz_codec_video_info_t& v = ci.stDecInfo.stVDecInfo.stVideoInfo[0];
#endif
    EXPECT_EQ(v.enPayLoad, EM_VID_H265);
    EXPECT_EQ(v.enSize, QZ_PIC_1080P);
    EXPECT_EQ(v.u32SrcFps, 50u);

    // Nothing asked: nothing changes; a setting index out of range is refused.
    std::string before = root.read("/tmp/cfgfs/param/devParam.json");
    EXPECT_EQ(msg(VXR_IPC_SWITCH_VIDEOINFO, switch_msg(0, 0, 0, 0, 0)), 0);
    EXPECT_EQ(msg(VXR_IPC_SWITCH_VIDEOINFO, switch_msg(2, 0, 0, 3, 0)), -1);
    EXPECT_EQ(msg(VXR_IPC_SWITCH_VIDEOINFO, switch_msg(0, 1, 0, 200, 0)), -1);
    EXPECT_EQ(root.read("/tmp/cfgfs/param/devParam.json"), before);
}

// A coding-type switch stops the codec before it reads the stored
// settings: when that read fails, the codec runs on with the old settings.
TEST_F(EngineCtrlTest, FailedSwitchLeavesTheCodecRunning) {
    ASSERT_EQ(input(1280, 720, 30, 0, 1), 0);
    ASSERT_EQ(qz_avcode_trans_codec_status(), 2);
    qz_codec_info_t before = desc();
    qz_app_codec_set_param_reader([](qz_param_avcodec_info_t*) { return -1; });
    EXPECT_EQ(msg(VXR_IPC_SWITCH_VIDEOINFO, switch_msg(0, EM_PARAM_H265, 0, 0, 0)), -1);
    qz_app_codec_set_param_reader(nullptr);
    EXPECT_EQ(qz_avcode_trans_codec_status(), 2);
    qz_codec_info_t after = desc();
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
}

TEST_F(EngineCtrlTest, PayloadChecks) {
    std::vector<QZ_U8> add(33, 0);
    add[0] = 1;
    memcpy(&add[1], "192.168.218.20", 14);
    std::vector<QZ_U8> bad_addr = add;
    memcpy(&bad_addr[1], "192.168.218.20; reboot", 22);
    std::vector<QZ_U8> unterminated(33, '1');
    unterminated[0] = 1;
    struct Row {
        int no;
        std::vector<QZ_U8> payload;
    };
    const Row refused[] = {
        {VXR_IPC_ADD_UDPSESSION, std::vector<QZ_U8>(add.begin(), add.end() - 1)},
        {VXR_IPC_ADD_UDPSESSION, bad_addr},
        {VXR_IPC_ADD_UDPSESSION, unterminated},
        {VXR_IPC_DEL_UDPSESSION, {}},
        {VXR_IPC_DEL_UDPSESSION, std::vector<QZ_U8>(33, '1')},
        {VXR_IPC_REALTIME_INPUT_INFO, std::vector<QZ_U8>(51, 0)},
        {VXR_IPC_REALTIME_INPUT_INFO, std::vector<QZ_U8>(53, 0)},
        {VXR_IPC_SET_INPUT_STATUS, {1, 0, 0}},
        {VXR_IPC_SWITCH_VIDEOINFO, std::vector<QZ_U8>(11, 0)},
        {VXR_IPC_ADD_RTSPSESSION, std::vector<QZ_U8>(71, 0)},
        {VXR_IPC_HANDLE_GS2972, {}},
        {200, {}},
    };
    for (const Row& r : refused) EXPECT_EQ(msg(r.no, r.payload), -1) << r.no << " / " << r.payload.size();
#if QZ_BUILD_TX
    // A stream channel the transmitter does not have.
    std::vector<QZ_U8> chn3 = add;
    chn3[0] = 3;
    EXPECT_EQ(msg(VXR_IPC_ADD_UDPSESSION, chn3), -1);
    EXPECT_EQ(msg(VXR_IPC_ADD_UDPSESSION, add), 0);
    EXPECT_EQ(msg(VXR_IPC_DEL_UDPSESSION, std::vector<QZ_U8>(add.begin() + 1, add.end() - 1)), 0);
#else
    EXPECT_EQ(msg(VXR_IPC_ADD_UDPSESSION, add), 0);  // the receiver ignores it
#endif
}

}  // namespace
