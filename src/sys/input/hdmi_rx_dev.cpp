/*
 * Opens the HDMI receiver's device and passes single-int requests to it by ioctl, checking the
 * result before the caller's value is written. On a host build, a descriptor that turns out to be
 * a regular file is answered from the HDMI input state instead, so callers use the same open,
 * request and close sequence in both cases.
 */
#include "sys/input/hdmi_rx_dev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/misc/qz_path.h"

#ifdef QZ_HOST_BUILD
#include "hdmi_input/hdmi_input.h"
#endif

namespace {

#ifdef QZ_HOST_BUILD
// The host stand-in of the driver, answered from the HDMI input state file.
int standin_request(unsigned long req, int* value) {
    qz_hdmi_input_t in;
    qz_hdmi_input_read(&in);
    QZ_U32 failBit = 0;
    int v = 0;
    // Each case picks a value and the fail bit that can veto it; the veto is applied after the
    // switch, before *value is written.
    switch (req) {
    case HDMI_IOCTL_CMD_GET_FRAMERATE:
        failBit = QZ_HDMI_FAIL_FRAMERATE;
        v = static_cast<int>(in.u32Fps);
        break;
    case HDMI_IOCTL_CMD_GET_FRAME_WIDTH:
        failBit = QZ_HDMI_FAIL_WIDTH;
        v = static_cast<int>(in.u32Width);
        break;
    case HDMI_IOCTL_CMD_GET_FRAME_HIGTH:
        failBit = QZ_HDMI_FAIL_HEIGHT;
        // The receiver measures one field of an interlaced input.
        v = static_cast<int>(in.u32Interlace == 1 ? in.u32Height / 2 : in.u32Height);
        break;
    case HDMI_IOCTL_CMD_GET_HDMI_STATE:
        failBit = QZ_HDMI_FAIL_PRESENT;
        v = static_cast<int>(in.u32Present);
        break;
    case HDMI_IOCTL_CMD_GET_INTERLACED:
        failBit = QZ_HDMI_FAIL_INTERLACE;
        v = static_cast<int>(in.u32Interlace);
        break;
    default:
        errno = ENOTTY;
        return -1;
    }
    if (in.u32Fail & failBit) {
        errno = EIO;
        return -1;
    }
    *value = v;
    return 0;
}
#endif

}  // namespace

int qz_hdmi_rx_open(void) {
    const std::string dev = qz_path(HDMI_CTL_DEV);
    // O_CLOEXEC keeps the descriptor out of programs this process starts.
    return open(dev.c_str(), O_RDWR | O_CLOEXEC);
}

int qz_hdmi_rx_request(int nFd, unsigned long ulRequest, int* pnValue) {
    if (pnValue == nullptr) return -1;
#ifdef QZ_HOST_BUILD
    struct stat sb;
    if (fstat(nFd, &sb) == 0 && S_ISREG(sb.st_mode)) return standin_request(ulRequest, pnValue);
#endif
    // The driver fills a local, so a failed request leaves *pnValue as the caller had it.
    int v = 0;
    const int rc = ioctl(nFd, ulRequest, &v);
    if (rc < 0) return rc;
    *pnValue = v;
    return 0;
}

int qz_hdmi_rx_close(int nFd) { return nFd >= 0 ? close(nFd) : -1; }
