/*
 * Brings the media engine up in dependency order, waits in a loop for the exit flag, then takes
 * everything down again. The message queue is set up first and the codec manager next; the stored
 * settings are then mapped, the streams started, and the queue started last. A step that fails
 * leaves the start-up block early and goes through the same shutdown as a normal exit.
 */
#include "app/engine/app_main.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/engine/app_ipc.h"
#include "app/engine/avcode_settings.h"
#include "app/engine/avcode_trans.h"
#include "app/engine/avcode_trans_sdi.h"
#include "param/qz_param.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_signal.h"

namespace {

const char* const kLog = "app.main";
std::atomic<QZ_U8> s_u8Exit{0};

#if QZ_BUILD_RX
constexpr int kChannels = 1;
#else
constexpr int kChannels = 2;
#endif

}  // namespace

// The main loop sees the flag at its next check, up to a second later when no signal interrupts
// the sleep.
void qz_app_request_exit(void) { s_u8Exit.store(1); }

int qz_app_main(void) {
    qz_signal_exit_init(&s_u8Exit);

    qz_log_init("/tmp/cfgfs/log/cfg/qzapp.cfg");
    qz_app_ctrl_reset();
    qz_app_ipc_ctrl_t* ctrl = qz_app_ctrl();
    qz_param_init(EM_DEVICE_FILE_PARAM);
    if (nice(-15) == -1) QZ_LOG(kLog, QZ_LOG_DEBUG, "nice value kept");

    do {
        if (qz_app_ipc_queue_init(ctrl) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_app_ipc_queue_init failure!!!");
            break;
        }
        qz_app_bufchan_init();
        if (qz_avcode_trans_init(kChannels, s_BufChanName, qz_app_avcode_trans_callback, qz_app_avcode_info_callback) !=
            0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_avcode_trans_init failure");
            break;
        }
        // Must follow the manager's init, since its description cannot be read or written before
        // that, and precede the start, which hands that description to the codec layer.
        qz_app_codec_setparam(ctrl);
        if (qz_avcode_trans_avcodec_start() != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_avcode_trans_avcodec_start failure!");
            break;
        }
#if QZ_BUILD_RX
        qz_avcode_trans_gs2972_handle(QZ_GS2972_FLAG_1080P60);
#endif
        if (qz_app_ipc_queue_start(ctrl) != 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_app_ipc_queue_start failure");
            break;
        }
        QZ_LOG(kLog, QZ_LOG_DEBUG, "media engine running");
        // A signal cuts the sleep short.
        while (!s_u8Exit.load()) sleep(1);
    } while (false);

    // Control messages end before the codec and the manager go.
    qz_app_ipc_queue_stop(ctrl);
    // This call and the next return at once if the manager was never initialised, so an early
    // break can pass through here.
    qz_avcode_trans_avcodec_stop();
    qz_avcode_trans_deinit();
    qz_app_ipc_queue_uninit(ctrl);
    qz_app_bufchan_uninit();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "media engine stopped");
    qz_log_uninit();
    return 0;
}
