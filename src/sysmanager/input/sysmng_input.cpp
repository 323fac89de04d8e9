/*
 * Turns input reports into a video mode and passes state and mode on: to the media engine when
 * either differs from the last report, to the link and the UART display on each accepted report.
 * Init zeroes the two remembered values and then starts detection, which runs the callback that
 * compares against them. The converter goes the other way, from a mode to size and rate, and is
 * also built for the receiver.
 */
#include "sysmanager/input/sysmng_input.h"

#include "util/log/qz_log.h"
#if QZ_BUILD_TX
#include "sys/input/qz_input_detect.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/net/sysmng_net.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#endif

namespace {

const char* const kLog = "sys.sysmng_input";

#if QZ_BUILD_TX
// The last reported state and mode; the monitor thread is their only user.
QZ_U8 s_u8HdmiStatus = 0;
QZ_U8 s_u8ViMode = 0;
#endif

}  // namespace

int qz_sysmnginput_vimode2inputinfo(QZ_U32 u32ViMode, qz_sysmnginput_info_t* pstInputInfo) {
    if (pstInputInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!!");
        return -1;
    }
    // Filled locally first, so a mode that cannot be converted leaves the caller's record as it
    // was.
    qz_inputinfo_t info{};
    if (qz_input_vimode2viinfo(u32ViMode, &info) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_input_vimode2viinfo failure!!!!");
        return -1;
    }
    pstInputInfo->s32Width = info.s32Width;
    pstInputInfo->s32Height = info.s32Height;
    pstInputInfo->s32Framerate = info.s32Framerate;
    pstInputInfo->s32Interlaced = info.s32Interlaced;
    return 0;
}

#if QZ_BUILD_TX

int qz_sysmnginput_init(void) {
    // Zeroed before detection starts, as the callback compares with them. With 0/0 a first report
    // of no input sends the engine nothing.
    s_u8HdmiStatus = 0;
    s_u8ViMode = 0;
    if (qz_input_detect_init(qz_sysmnginput_input_cb, nullptr) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_input_detect_init error");
        return -1;
    }
    return 0;
}

int qz_sysmnginput_uninit(void) {
    int rc = qz_input_detect_deinit();
    if (rc < 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_input_hdmi_deinit failure!");
    return rc;
}

int qz_sysmnginput_input_cb(QZ_S32 s32Status, qz_inputinfo_t* pstInputinfo, void* pUser) {
    (void)pUser;
    // Stays 0 without an input, so link and display get mode 0 together with status 0.
    QZ_U8 mode = 0;
    if (s32Status == 1) {
        if (pstInputinfo == nullptr) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "bad param");
            return -1;
        }
        // An unknown format gives 58, which the 87 sender cannot describe:
        // nothing goes to the media engine then.
        qz_input_viinfo2vimode(pstInputinfo, &mode);
        // From 0/0, a report giving mode 5 sends (1, 5); the same report again sends nothing;
        // losing the input then sends (0, 0).
        if (s_u8HdmiStatus != 1 || s_u8ViMode != mode) {
            QZ_LOG(kLog, QZ_LOG_TRACE, "status:%d, vimode:%d", 1, mode);
            qz_sysmngipc_set_inputinfo(1, mode);
        }
        s_u8HdmiStatus = 1;
        s_u8ViMode = mode;
    } else {
        // Any status but 1 counts as no input: a 2 is logged as 2 but passed on as 0.
        if (s_u8HdmiStatus != 0 || s_u8ViMode != 0) {
            QZ_LOG(kLog, QZ_LOG_TRACE, "status:%d, vimode:%d", static_cast<int>(s32Status), 0);
            qz_sysmngipc_set_inputinfo(0, 0);
        }
        s_u8HdmiStatus = 0;
        s_u8ViMode = 0;
    }
    qz_sysmngnet_set_hdmistatus(s_u8HdmiStatus);
    qz_sysmngnet_set_videomode(mode);
    qz_sysmnguart_set_vimode(mode);
    return 0;
}

int qz_sysmnginput_set_inputinfo(qz_sysmnginput_info_t* pstInputInfo) {
    if (pstInputInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    qz_inputinfo_t info{};
    info.s32Width = pstInputInfo->s32Width;
    info.s32Height = pstInputInfo->s32Height;
    info.s32Framerate = pstInputInfo->s32Framerate;
    info.s32Interlaced = pstInputInfo->s32Interlaced;
    info.s32Status = pstInputInfo->s32Status;
    int rc = qz_input_set_inputinfo(&info);
    if (rc != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "qz_input_set_inputinfo failure!!!");
    return rc;
}

#endif
