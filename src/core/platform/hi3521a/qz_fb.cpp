// Frame buffer of the on-screen layer, and removal of the boot logo.
#include "core/platform/hi3521a/qz_fb.h"

#include <linux/fb.h>

#include <cstring>
#include <string>

#include "mpp/mpp_sdk.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

namespace {
// Opens and closes the frame buffer that on-screen graphics are drawn into, and shuts off the
// display output that shows the boot logo. The two jobs share no state. The descriptor from
// qz_fb_start belongs to the caller, who hands it back to qz_fb_stop.
constexpr const char* kLog = "core.video_osd";
}

int qz_fb_clearlogo(void) {
    int result = 0;
    // The layer goes off before the device that carries it. A failure here is remembered but does
    // not keep the second step from being tried.
    QZ_S32 ret = HI_MPI_VO_DisableVideoLayer(0);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_DisableVideoLayer failed with %#x!", (unsigned)ret);
        result = -1;
    }
    ret = HI_MPI_VO_Disable(0);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VO_Disable failed with %#x!", (unsigned)ret);
        result = -1;
    }
    return result;
}

int qz_fb_start(QZ_S32 s32Timing, QZ_U32 u32Width, QZ_U32 u32Height) {
    (void)s32Timing;
    const std::string dev = qz_path(QZ_FB_DEVICE);
    int fd = qz_fbdev_open(dev.c_str());
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open %s failed!", QZ_FB_DEVICE);
        return -1;
    }
    fb_var_screeninfo var;
    memset(&var, 0, sizeof(var));
    if (qz_fbdev_ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "FBIOGET_VSCREENINFO failure!!!");
        qz_fbdev_close(fd);
        return -1;
    }
    var.bits_per_pixel = 32;
    // Each triple is bit offset, length and msb_right, so alpha takes bits 24 to 31 and blue bits
    // 0 to 7: 0xFF0000FF is opaque blue.
    var.transp = {24, 8, 0};
    var.red = {16, 8, 0};
    var.green = {8, 8, 0};
    var.blue = {0, 8, 0};
    var.xres = var.xres_virtual = u32Width;
    var.yres = var.yres_virtual = u32Height;
    var.xoffset = var.yoffset = 0;
    var.activate = FB_ACTIVATE_NOW;
    if (qz_fbdev_ioctl(fd, FBIOPUT_VSCREENINFO, &var) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "FBIOPUT_VSCREENINFO failed!");
        qz_fbdev_close(fd);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "qz_hisi3516_startFb ok!");
    return fd;
}

int qz_fb_stop(int fd) {
    if (fd >= 0) qz_fbdev_close(fd);
    return 0;
}
