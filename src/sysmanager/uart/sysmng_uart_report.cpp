/*
 * Brings the unit's UART service up and down and keeps two periodic reporters running beside it.
 * Init works in a fixed order: pins, service, callback, FPGA state, service start, then the
 * reporter threads; each failed step undoes the ones before it, and uninit goes the opposite way.
 * The display reporter gathers stored parameters and network state, packs them and sends them to
 * the MCU. On the transmitter, on_record writes the FPGA state from the service's callback, while
 * a second reporter ages that state and passes it to input detection. One lock guards what those
 * two share.
 */
#include "sysmanager/uart/sysmng_uart_report.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "param/boot_env.h"
#include "sys/uart/qz_uart_service.h"
#include "sysmanager/net/sysmng_net.h"
#include "sysmanager/uart/sysmng_uart_pc.h"
#include "sysmanager/uart/sysmng_uart_util.h"
#include "sysmanager/uart/uart_records.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_time.h"
#if QZ_BUILD_TX
#include "sysmanager/input/sysmng_input.h"
#include "sysmanager/net/sysmng_rxslot.h"
#endif

using namespace qz::sysmng::uart;

namespace {

// The clock override and the periods are atomics because the reporter threads read them while
// another thread may be setting them.
std::atomic<QZ_U64 (*)(void)> s_pfnNow{nullptr};
std::atomic<QZ_U32> s_u32GpioWaitMs{1000};
std::atomic<QZ_U32> s_u32DisplayMs{1000};
std::atomic<QZ_U32> s_u32FpgaMs{200};

// A reporter thread: runs its round every period until stopped; stop wakes
// it at once and joins it.
class Reporter {
public:
    // Needs a reporter that is not running: assigning to a thread that is still joinable would end
    // the process. periodMs is read by the thread for as long as it runs, so it must outlive it.
    // The first round runs at once, not after a period.
    template <class F>
    bool start(const std::atomic<QZ_U32>* periodMs, F round) {
        {
            std::lock_guard<std::mutex> g(m_);
            run_ = true;
        }
        try {
            t_ = std::thread([this, periodMs, round] {
                std::unique_lock<std::mutex> lk(m_);
                while (run_) {
                    // The round runs without the lock, so stop() can set the flag during a long
                    // round. The flag is looked at again before the next round and by the wait's
                    // predicate.
                    lk.unlock();
                    round();
                    lk.lock();
                    // The period is loaded anew for each wait, so a changed period counts from the
                    // next wait on; one already begun keeps its old length.
                    cv_.wait_for(lk, std::chrono::milliseconds(periodMs->load()), [this] { return !run_; });
                }
            });
        } catch (...) {
            // No thread exists here, so nothing competes for the flag, and a later stop() finds
            // nothing to join.
            run_ = false;
            return false;
        }
        return true;
    }
    void stop() {
        {
            // Clearing the flag under the lock closes the gap between the thread's check and its
            // wait, where a bare notify would be lost for a whole period.
            std::lock_guard<std::mutex> g(m_);
            run_ = false;
        }
        cv_.notify_all();
        // Returns only after a round in progress has finished. A reporter that never started is
        // not joinable, so stopping it does nothing.
        if (t_.joinable()) t_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool run_ = false;
    std::thread t_;
};

// The display state's thread part (its values live in sysmng_uart_display).
struct qz_mcudisplay_ctrl_t {
    Reporter hDisplay;
};

qz_mcudisplay_ctrl_t s_stMcuDisplay;
// Held through the whole of init and uninit, the pause after the register writes included, so a
// second caller waits and then sees the final s_bInit.
std::mutex s_initLock;
bool s_bInit = false;

#if QZ_BUILD_TX
QZ_U64 now_ms() {
    auto fn = s_pfnNow.load();
    return fn != nullptr ? fn() : qz_gettimeofsystem();
}

// The FPGA state. The reader thread writes it, the reporter reads it: the
// format and the time of the last record are taken whole under the lock.
struct qz_fpga_ctrl_t {
    Reporter hFpgaProc;
    std::mutex lock;
    QZ_U8 u8InputStatus = 0;  // 1 once a record arrived
    QZ_U64 lastTime = 0;
    qz_fpga_info_t stInputInfo{};
    int recvCnt = 0;  // consecutive records differing from stInputInfo
    QZ_U32 u32Records = 0;  // good records since the start
    // Fed by the service's callback without the lock; fpga_reset therefore replaces it before the
    // service starts, when no callback can be inside it.
    qz::sysmng::FpgaRecordReader reader;
};

qz_fpga_ctrl_t s_fpga_mng;

// The interlace and status fields count too, so a change of signal state alone is a different
// format and has to pass the same three-record count.
bool same(const qz_fpga_info_t& a, const qz_fpga_info_t& b) {
    return a.u32Width == b.u32Width && a.u32Height == b.u32Height && a.u32Framerate == b.u32Framerate &&
           a.u32Interlaced == b.u32Interlaced && a.u32Status == b.u32Status;
}

void on_record(const QZ_U8* rec, int rc, const qz_fpga_info_t& info) {
    const QZ_U64 now = now_ms();
    std::lock_guard<std::mutex> g(s_fpga_mng.lock);
    s_fpga_mng.u8InputStatus = 1;
    // Set before the result is checked: a candidate that fails its checks also marks the line as
    // alive and restarts the silence timer, though it changes neither the format nor the count of
    // good records.
    s_fpga_mng.lastTime = now;
    if (rc != QZ_FPGA_REC_OK) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- get fpga serial data of video format fail!!!!");
        if (rc == QZ_FPGA_REC_BAD_SUM) {
            QZ_U8 h = 0, l = 0;
            // Computes the sums over the data part, which starts 4 bytes into the record, so that
            // the log shows them beside the raw bytes received.
            qz_fpga_record_sums(rec + 4, QZ_FPGA_RECORD_DATA_LEN, &h, &l);
            for (int i = 0; i < QZ_FPGA_RECORD_LEN; i++) printf("0x%x ", rec[i]);
            printf("\n");
            QZ_LOG(kLog, QZ_LOG_ERROR, "--- checksum_h = 0x%x, checksum_l = 0x%x", h, l);
        }
        return;
    }
    s_fpga_mng.u32Records++;
    // A single odd record is noise: a new format counts from its third.
    if (same(info, s_fpga_mng.stInputInfo)) {
        // A record matching the current format ends a run of differing ones. With A current, B B A
        // B B leaves A in place, while B B B takes B over at the third. Failed records return
        // earlier and leave the count as it is.
        s_fpga_mng.recvCnt = 0;
    } else if (++s_fpga_mng.recvCnt > 2) {
        s_fpga_mng.stInputInfo = info;
        s_fpga_mng.recvCnt = 0;
    }
}

// One round of the FPGA reporter thread.
void uart_fpga_thread() {
    qz_sysmnginput_info_t out{};
    {
        std::lock_guard<std::mutex> g(s_fpga_mng.lock);
        // Until the first candidate arrives nothing is handed to input detection, so it gets no
        // all-zero format at start-up.
        if (s_fpga_mng.u8InputStatus == 0) return;
        // Read under the lock, so with a monotonic clock it is not earlier than the stored
        // lastTime and the unsigned difference below cannot wrap. A last record at 5000 ms is
        // still current at 6000 and silent at 6001.
        const QZ_U64 now = now_ms();
        if (s_fpga_mng.lastTime == 0) {
            s_fpga_mng.lastTime = now;
        } else if (s_fpga_mng.stInputInfo.u32Status != 0 && now - s_fpga_mng.lastTime > 1000) {
            // Only the status is cleared; size and rate stay. Records that resume with a nonzero
            // status then differ from the stored format, so the signal comes back through the
            // three-record count.
            s_fpga_mng.stInputInfo.u32Status = 0;  // the FPGA fell silent: no signal
        }
        const qz_fpga_info_t& i = s_fpga_mng.stInputInfo;
        out.s32Width = static_cast<QZ_S32>(i.u32Width);
        out.s32Height = static_cast<QZ_S32>(i.u32Height);
        out.s32Framerate = static_cast<QZ_S32>(i.u32Framerate);
        out.s32Interlaced = static_cast<QZ_S32>(i.u32Interlaced);
        out.s32Status = static_cast<QZ_S32>(i.u32Status);
    }
    // Called after the lock is released, on a local copy, so the UART callback is not held up by
    // input detection.
    qz_sysmnginput_set_inputinfo(&out);
}

// Clears what an earlier run left, a partly received record included, so that old bytes are not
// joined to the first new chunk.
void fpga_reset() {
    std::lock_guard<std::mutex> g(s_fpga_mng.lock);
    s_fpga_mng.u8InputStatus = 0;
    s_fpga_mng.lastTime = 0;
    s_fpga_mng.stInputInfo = qz_fpga_info_t{};
    s_fpga_mng.recvCnt = 0;
    s_fpga_mng.u32Records = 0;
    s_fpga_mng.reader = qz::sysmng::FpgaRecordReader{};
}

// Position of the radio's channel in the stored list, 0 without a link.
QZ_U8 channel_position() {
    QZ_U32 state = 0;
    if (netcfg(EM_NETCFG_GET_CONNECT_STATE, &state, sizeof(state)) != 0 || state != NETWORK_CONNECT_UP) return 0;
    qz_netcfg_connect_info_t link{};
    if (netcfg(EM_NETCFG_GET_WIFI_INFO, &link, sizeof(link)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "---EM_NETCFG_GET_WIFI_INFO error");
        return 0;
    }
    qz_param_chnlinfo_t list{};
    if (!get_group(EM_CHANNEL_PARAM_INFO, &list, "---EM_CHANNEL_PARAM_INFO")) return 0;
    // The stored count is bounded before it is used as an index; a negative one becomes 0 and ends
    // in the empty-list case.
    const int n = std::clamp(list.nChannelNum, 0, 24);
    for (int i = 0; i < n; i++)
        if (list.anChannellist[i] == link.s32Channel) return static_cast<QZ_U8>(i + 1);
    // Moving the radio to "channel 0" of an empty list would take it off
    // the air.
    if (n == 0 || list.anChannellist[0] <= 0) return 0;
    // The radio is on a channel outside the list, so it is moved to the first entry and position 1
    // is reported. With 36, 40, 149 stored, channel 40 gives 2, while channel 44 moves the radio
    // to 36 and gives 1.
    QZ_U32 first = static_cast<QZ_U32>(list.anChannellist[0]);
    QZ_LOG(kLog, QZ_LOG_ERROR, "---RESET WIFI ch:%d ", list.anChannellist[0]);
    netcfg(EM_NETCFG_SET_WIFI_CHNL, &first, sizeof(first));
    return 1;
}
#endif

// One round of the display reporter thread.
void qz_manager_uart_display() {
    // Chosen afresh each round: the default configuration is repeated for as long as the flag is
    // not 1, so a lost frame is made good by the next round.
    if (qz_sysmnguart_get_menureplay() == 1) {
        qz_display_info_t info{};
        qz_sysmnguart_get_display(&info);
        qz_uart_mng_update_displayinfo(&info);
    } else {
        qz_uart_mng_default_displayinfo();
    }
}

void stop_service() {
    qz_uart_srv_stop();
    qz_uart_srv_uninit();
}

}  // namespace

void qz_uart_gpio_init(void) {
    static const char* const kLines[] = {"himm 0x120F00F8 0x01", "himm 0x120F00FC 0x01", "himm 0x120F0100 0x01",
                                         "himm 0x120F0104 0x01"};
    for (const char* line : kLines) qz_system_cmd(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(s_u32GpioWaitMs.load()));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "+++qz_uart_gpio_init success+++");
}

int qz_sysmnguart_init(std::atomic<QZ_U8>* pu8Exit) {
    (void)pu8Exit;
    std::lock_guard<std::mutex> g(s_initLock);
    if (s_bInit) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "already inited!");
        return -1;
    }
    qz_uart_gpio_init();
    if (qz_uart_srv_init() != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_uart_srv_init failure!");
        return -1;
    }
    // Registered between init and start, so that the first frame read already finds its owner.
    qz_uart_srv_register_callback(qz_uart_mng_srv, nullptr);
#if QZ_BUILD_TX
    fpga_reset();
#endif
    if (qz_uart_srv_start() != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_uart_srv_start failure!");
        qz_uart_srv_uninit();
        return -1;
    }
    // The shared hold on the network part lasts for one round and is dropped before the wait, so
    // it is not kept between reports.
    if (!s_stMcuDisplay.hDisplay.start(&s_u32DisplayMs, [] {
            // The report asks the link manager and network configuration.
            qz::sysmng::NetPartShared net;
            qz_manager_uart_display();
        })) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pthread_create failure!");
        stop_service();
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uart_report_display_thread !");
#if QZ_BUILD_TX
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- uart_fpga_thread ----------");
    if (!s_fpga_mng.hFpgaProc.start(&s_u32FpgaMs, uart_fpga_thread)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pthread_create failure!");
        // Undone in the same order as uninit: the display thread is joined first, because its
        // round may be sending through the service.
        s_stMcuDisplay.hDisplay.stop();
        stop_service();
        return -1;
    }
#endif
    s_bInit = true;
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed");
    return 0;
}

int qz_sysmnguart_uninit(void) {
    std::lock_guard<std::mutex> g(s_initLock);
    if (!s_bInit) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "already uninited!!!");
        return -1;
    }
    // The reporters send through the service: they end before it does.
#if QZ_BUILD_TX
    s_fpga_mng.hFpgaProc.stop();
#endif
    s_stMcuDisplay.hDisplay.stop();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uart_report_display_thread !");
    stop_service();
    s_bInit = false;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "successed");
    return 0;
}

int qz_uart_mng_default_displayinfo(void) {
    qz_param_userinfo_t user{};
    qz_param_debug_info_t dbg{};
    qz_param_ssidinfo_t ssid{};
    qz_param_versioninfo_t ver{};
    qz_param_factory_info_t fac{};
    qz_param_chnlinfo_t list{};
    const bool ok = get_group(EM_USER_PARAM_INFO, &user, "qz_param_get EM_USER_PARAM_INFO error!") &&
                    get_group(EM_DEBUG_PARAM_INFO, &dbg, "qz_param_get EM_DEBUG_PARAM_INFO error!") &&
                    get_group(EM_SSID_PARAM_INFO, &ssid, "qz_param_get EM_SSID_PARAM_INFO error!") &&
                    get_group(EM_VERSION_PARAM_INFO, &ver, "qz_param_get EM_VERSION_PARAM_INFO error!");
    // Wiped before the result is looked at, so the early return is covered as well. The
    // configuration uses none of its fields; only the success of the read counts.
    explicit_bzero(&ssid, sizeof(ssid));
    if (!ok) return -1;
    // The result is ignored on purpose of the flow: a failed read of this group does not hold back
    // the report, unlike the groups around it.
    get_group(EM_FACTORY_DEV_PARAM_INFO, &fac, "---EM_FACTORY_DEV_PARAM_INFO");
    if (!get_group(EM_CHANNEL_PARAM_INFO, &list, "qz_param_get EM_CHANNEL_PARAM_INFO error !")) return -1;

    qz_device_cfg_t cfg{};
    cfg.language = static_cast<QZ_U8>(user.nLanguage);
    cfg.scene_mode = static_cast<QZ_U8>(dbg.nLostFrameMode);
    char hardid[16] = {0};
    if (qz_env_param_get("hardid", hardid, sizeof(hardid)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_env_param_get error !");
        hardid[0] = '\0';
    }
    const std::string devVersion = qz_wifi_text(ver.szDevVersion);
    // A hardid of "A1" with version "1.0.3" is sent as "A1&1.0.3"; without a hardid the version
    // goes alone, with no separator.
    const std::string version = hardid[0] != '\0' ? std::string(hardid) + "&" + devVersion : devVersion;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- szNewDevVersion:%s", version.c_str());
    qz_wifi_set_text(cfg.version, version);
    qz_wifi_set_text(cfg.devId, qz_wifi_text(fac.szDevId));
    static_assert(sizeof(cfg.channelList) == sizeof(list));
    // A plain byte copy, which relies on both structures having the same layout; the assertion
    // above checks their size only.
    memcpy(&cfg.channelList, &list, sizeof(list));
    QZ_LOG(kLog, QZ_LOG_DEBUG, "scene_mode:%d language:%d devId:%s version:%s", cfg.scene_mode, cfg.language,
           cfg.devId, cfg.version);
    QZ_U8 out[sizeof(cfg)];
    qz_device_cfg_pack(&cfg, out, sizeof(out));
    return send(TYPE_UART_MCU, SET_DEFAULT_CONFIG_CMD, out, sizeof(out));
}

int qz_uart_mng_update_displayinfo(const qz_display_info_t* pstInfo) {
    if (pstInfo == nullptr) return -1;
#if QZ_BUILD_TX
    qz_report_display_info_t disp{};
    QZ_U32 hdmi = 0;
    qz_sysmngnet_get_hdmistatus(&hdmi);
    // Fields start at zero and are filled only from what could be read, so a failed parameter read
    // leaves its field empty and the report still goes out.
    disp.resolution = hdmi == 1 ? pstInfo->resolution : 0;
    disp.channel = channel_position();
    disp.usb_plugIn = pstInfo->usb_status;
    for (QZ_U32 i = 0; i < 2; i++) {
        if (!qz_sysmngnet_get_connstatus(i)) continue;
        disp.connect_status[i] = 2;
        qz_wifi_signal_level(qz_sysmngnet_get_wifisignal(i), &disp.signal[i]);
    }
    qz_param_debug_info_t dbg{};
    if (get_group(EM_DEBUG_PARAM_INFO, &dbg, "---EM_DEBUG_PARAM_INFO"))
        disp.scene_mode = static_cast<QZ_U8>(dbg.nLostFrameMode);
    qz_param_factory_info_t fac{};
    if (get_group(EM_FACTORY_DEV_PARAM_INFO, &fac, "---EM_FACTORY_DEV_PARAM_INFO"))
        qz_wifi_set_text(disp.devId, qz_wifi_text(fac.szDevId));
    qz_param_ssidinfo_t ssid{};
    if (get_group(EM_SSID_PARAM_INFO, &ssid, "---EM_SSID_PARAM_INFO")) {
        // The panel shows the name behind "ZEZ_": the serial number.
        const std::string name = qz_wifi_text(ssid.szSSID);
        // The length test keeps substr within the name: "ZEZ_123" gives "123", and a name of four
        // characters or fewer gives an empty text.
        qz_wifi_set_text(disp.ssid, name.size() >= 5 ? name.substr(4) : std::string());
    }
    explicit_bzero(&ssid, sizeof(ssid));
    QZ_U8 out[sizeof(disp)];
    qz_report_display_info_pack(&disp, out, sizeof(out));
    return send(TYPE_UART_MCU, REPORT_DISPLAY_INFO_CMD, out, sizeof(out));
#else
    // The receiver's display report joins here.
    return 0;
#endif
}

#if QZ_BUILD_TX
// Runs on_record synchronously, once per candidate, and each call takes the state lock by itself;
// a long chunk therefore does not block the reporter throughout.
int qz_fpga_mng(QZ_U8, QZ_UART_CMD_T, const QZ_U8* pData, QZ_U32 u32Len) {
    if (pData == nullptr || u32Len == 0) return 0;
    // Chunks are whatever one read returned: records may be split or joined.
    s_fpga_mng.reader.feed(pData, u32Len, on_record);
    return 0;
}

int qz_fpga_get_info(qz_fpga_info_t* pstInfo, QZ_U8* pu8InputStatus, QZ_U32* pu32Records) {
    if (pstInfo == nullptr || pu8InputStatus == nullptr) return -1;
    // All values are copied under one lock, so the format and the record count belong to the same
    // moment.
    std::lock_guard<std::mutex> g(s_fpga_mng.lock);
    *pstInfo = s_fpga_mng.stInputInfo;
    *pu8InputStatus = s_fpga_mng.u8InputStatus;
    if (pu32Records != nullptr) *pu32Records = s_fpga_mng.u32Records;
    return 0;
}
#endif

void qz_sysmnguart_set_clock(QZ_U64 (*pfnNow)(void)) { s_pfnNow.store(pfnNow); }

void qz_sysmnguart_set_timing(QZ_U32 u32GpioWaitMs, QZ_U32 u32DisplayMs, QZ_U32 u32FpgaMs) {
    s_u32GpioWaitMs = u32GpioWaitMs;
    // A period of 0 would make the reporter loop without pause, so it selects the default; the
    // GPIO wait may be 0, which just skips the sleep.
    s_u32DisplayMs = u32DisplayMs != 0 ? u32DisplayMs : 1000;
    s_u32FpgaMs = u32FpgaMs != 0 ? u32FpgaMs : 200;
}
