/*
 * Sets up the SDI serializer for a video mode and runs the on-screen display process.
 * qz_gs2972_handle is the main path for the serializer: it opens the device if the caller's
 * descriptor is negative, picks a mode number, sets the rate pins and then writes the payload. The
 * caller keeps that descriptor between calls. The display process is independent of this, with its
 * pid and started flag held in file-level state under s_qtLock.
 */
#include "app/engine/avcode_trans_sdi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/platform/common/qz_reg.h"
#include "param/boot_env.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"

namespace {

const char* const kLog = "app.avcode_trans";

#ifdef QZ_HOST_BUILD
// The host stand-in of the driver: the device node is a regular file that
// holds the serializer's state as "enable=<n>\npayload=<n>\n"; every request
// is also appended to var/gs2972.log under the root.
struct StandinState {
    long enable = 0;
    long payload = 0;
};

// An empty or unreadable file, or a missing key, yields 0 for the value. Reading one byte less
// than the zeroed buffer keeps the text terminated for strstr.
StandinState read_state(int fd) {
    StandinState st;
    char buf[128] = {};
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return st;
    const char* e = strstr(buf, "enable=");
    if (e) st.enable = strtol(e + 7, nullptr, 10);
    const char* p = strstr(buf, "payload=");
    if (p) st.payload = strtol(p + 8, nullptr, 10);
    return st;
}

// Reads the old state, changes at most one field and writes both back, so setting the payload
// keeps the enable value and the other way round.
int standin_request(int fd, unsigned long req, unsigned long arg) {
    StandinState st = read_state(fd);
    if (req == QZ_GS2972_IOC_ENABLE) st.enable = static_cast<long>(arg);
    if (req == QZ_GS2972_IOC_INSERT_PAYLOAD) st.payload = static_cast<long>(arg);
    char buf[64];
    int n = snprintf(buf, sizeof(buf), "enable=%ld\npayload=%ld\n", st.enable, st.payload);
    // The cut matters when the text gets shorter: going from payload 15 to 0 with enable 1 writes
    // 19 bytes over 20, and the old last byte would otherwise remain.
    if (pwrite(fd, buf, n, 0) != n || ftruncate(fd, n) != 0) return -1;
    std::string log = qz_path("/var/gs2972.log");
    // The log is best effort: if it cannot be opened, the request still succeeds.
    if (FILE* f = fopen(log.c_str(), "a")) {
        fprintf(f, "0x%lx %lu\n", req, arg);
        fclose(f);
    }
    return req == QZ_GS2972_IOC_GET_PAYLOAD ? static_cast<int>(st.payload) : 0;
}
#endif

int gs2972_request(int fd, unsigned long req, unsigned long arg) {
#ifdef QZ_HOST_BUILD
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) return standin_request(fd, req, arg);
#endif
    return ioctl(fd, req, arg);
}

std::mutex s_qtLock;
// Set by any start attempt, even one whose spawn failed, so it does not prove that a process
// exists.
QZ_U8 s_u8QtInit = 0;
// 0 means there is no process to stop.
int s_nQtPid = 0;

}  // namespace

// Leaves the serializer with enable 0; qz_gs2972_handle sends 1 after a successful open. A failed
// enable request is only logged, and the open descriptor is still returned to the caller, who owns
// it.
int qz_hi3521d_gs2972_open(void) {
    std::string dev = qz_path(QZ_GS2972_DEV);
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open %s failure, errno = %d", dev.c_str(), errno);
        return -1;
    }
    if (gs2972_request(fd, QZ_GS2972_IOC_ENABLE, 0) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "enable request failure, errno = %d", errno);
    }
    return fd;
}

// A negative descriptor counts as already closed. The caller's copy is not changed, so it has to
// be set to -1 before qz_gs2972_handle will open the device again.
int qz_hi3521d_gs2972_close(int fd) {
    if (fd < 0) return 0;
    return close(fd);
}

int qz_hi3521d_insert_payload(int fd, QZ_U16 u16Mode) {
    if (fd < 0) return -1;
    QZ_LOG(kLog, QZ_LOG_TRACE, "--- INSERT_PAYLOAD ext_res=%d", u16Mode);
    return gs2972_request(fd, QZ_GS2972_IOC_INSERT_PAYLOAD, u16Mode);
}

int qz_hi3521d_get_payload(int fd, QZ_U16 u16Mode) {
    if (fd < 0) return -1;
    return gs2972_request(fd, QZ_GS2972_IOC_GET_PAYLOAD, u16Mode);
}

int qz_hi3521d_Gs2972SetRate(QZ_U32 ext_res) {
    // Accepts 13 to 15 and 34 to 57. Anything else, including the 0 that stands for no mode,
    // leaves both pins as they were and still returns 0.
    if (ext_res < 13 || ext_res > 57 || (ext_res >= 16 && ext_res <= 33)) return 0;
    // 1080p at 60 and 50 need the 3G rate on line 1; every other mode runs
    // with both lines low.
    QZ_U32 rate1 = (ext_res == 15 || ext_res == 46) ? QZ_GS2972_RATE1_MASK : 0;
    qz_gpio_set(QZ_GS2972_GPIO_GROUP, QZ_GS2972_RATE0_MASK, 0);
    printf("_qz_gs2972_setrate0[%d]\n", 0);
    qz_gpio_set(QZ_GS2972_GPIO_GROUP, QZ_GS2972_RATE1_MASK, rate1);
    printf("_qz_gs2972_setrate1[%d]\n", rate1 ? 1 : 0);
    return 0;
}

// Size is matched first, then interlace and rate where they matter. For example, 1080P at 25 gives
// 48 when progressive and 50 when interlaced, while interlaced 720P has no mode and gives 0.
QZ_U32 qz_prism3350_vimode(QZ_U32 enSize, QZ_U32 u32Interlaced, QZ_U32 u32SrcFps) {
    switch (enSize) {
        case QZ_PIC_VGA: return 57;
        case QZ_PIC_XGA: return 37;
        case QZ_PIC_UXGA: return 44;
        case QZ_PIC_WSXGA: return 45;
        case QZ_PIC_720P:
            if (u32Interlaced) return 0;
            switch (u32SrcFps) {
                case 50: return 51;
                case 30: return 52;
                case 25: return 53;
                case 24: return 54;
                // Every rate not listed, 60 and 0 among them, gets this mode.
                default: return 14;
            }
        case QZ_PIC_1080P:
            // 1080i50 has its own mode; every other interlaced rate is 1080i60.
            if (u32Interlaced) return u32SrcFps == 25 || u32SrcFps == 50 ? 50 : 13;
            switch (u32SrcFps) {
                case 50: return 46;
                case 30: return 47;
                case 25: return 48;
                case 24: return 49;
                default: return 15;
            }
        case QZ_PIC_800x600: return 34;
        case QZ_PIC_720x576: return u32Interlaced ? 55 : 35;
        case QZ_PIC_720x480: return u32Interlaced ? 56 : 36;
        case QZ_PIC_1280x800: return 38;
        case QZ_PIC_1280x1024: return 39;
        case QZ_PIC_1360x768: return 40;
        case QZ_PIC_1366x768: return 41;
        case QZ_PIC_1440x900: return 42;
        case QZ_PIC_1600x900: return 43;
        default: return 0;
    }
}

QZ_U32 qz_prism3350_Get_ViMode_of(const qz_codec_info_t* pstInfo) {
    if (pstInfo == nullptr) return 0;
    // Only the first decoder video entry decides the mode.
    const qz_codec_video_info_t& v = pstInfo->stDecInfo.stVDecInfo.stVideoInfo[0];
    QZ_U32 size = v.enSize, il = v.u32VideoInterlaced, fps = v.u32SrcFps;
    return qz_prism3350_vimode(size, il, fps);
}

// Returns 0 even when the device cannot be opened. The descriptor then stays -1, so each later
// call tries the open again.
int qz_gs2972_handle(int* pnFd, const qz_codec_info_t* pstInfo, int nFlag) {
    if (pnFd == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad param!");
        return -1;
    }
    // -1 is "not open": an engine started with standard input closed may
    // well get descriptor 0 for the device.
    if (*pnFd < 0) {
        int fd = qz_hi3521d_gs2972_open();
        if (fd < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "qz_hi3521d_gs2972_open failure!!!");
            *pnFd = -1;
        } else {
            *pnFd = fd;
            QZ_LOG(kLog, QZ_LOG_TRACE, "qz_hi3521d_gs2972_open fd = %d!!!", fd);
            // Sent only right after an open; calls that find the device already open go straight
            // to the mode.
            gs2972_request(fd, QZ_GS2972_IOC_ENABLE, 1);
        }
    }
    QZ_U32 mode;
    if (nFlag == QZ_GS2972_FLAG_1080P60) {
        mode = 15;
    } else if (nFlag == QZ_GS2972_FLAG_DECODER) {
        // May be 0 when the settings match no mode or pstInfo is null. The pins then keep their
        // state, and 0 is written as the payload.
        mode = qz_prism3350_Get_ViMode_of(pstInfo);
    } else {
        return 0;
    }
    // The pins follow the mode even without the device.
    qz_hi3521d_Gs2972SetRate(mode);
    if (*pnFd >= 0) {
        qz_hi3521d_insert_payload(*pnFd, static_cast<QZ_U16>(mode));
        qz_hi3521d_get_payload(*pnFd, static_cast<QZ_U16>(mode));
    }
    return 0;
}

namespace {

struct LogoRow {
    const char* value;
    // The number qz_avcode_trans_check_logo returns and qz_avcode_trans_qt_start looks up again to
    // find the resource, so it must be unique in the table.
    int kind;
    const char* resource;
};
const LogoRow kLogos[] = {
    {"ruvo", 0, "/opt/zuda/qzapp/logo/logo_ruvo.rcc"},
    {"velmorand", 1, "/opt/zuda/qzapp/logo/logo_velmorand.rcc"},
    {"black", 2, "/opt/zuda/qzapp/logo/logo_black.rcc"},
};

}  // namespace

// Compares the boot value with the table exactly, including case, and returns the row's kind or -1
// if none matches.
int qz_avcode_trans_check_logo(void) {
    char value[64] = {};
    if (qz_env_param_get("logo", value, sizeof(value)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get EM_VERSION_PARAM_INFO error");
        // Drops anything a failed read may have left, so it cannot match a row by chance.
        value[0] = '\0';
    }
    for (const LogoRow& r : kLogos) {
        if (strcmp(value, r.value) == 0) return r.kind;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "--- error: no logo.rcc for qt");
    return -1;
}

// Runs at most once until qz_avcode_trans_qt_stop. The flag is set and 0 returned even if the
// spawn fails, so another attempt takes a stop first.
int qz_avcode_trans_qt_start(void) {
    std::lock_guard<std::mutex> lk(s_qtLock);
    if (s_u8QtInit == 1) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "qt is already start");
        return 0;
    }
    int kind = qz_avcode_trans_check_logo();
    // The resource comes from the fixed table only, never from the raw boot
    // value, and no shell is involved.
    std::string resource;
    for (const LogoRow& r : kLogos) {
        if (r.kind == kind) resource = qz_path(r.resource);
    }
    // Without a logo the third entry is null and ends the list early, so the program gets only
    // -qws. The pointer is into resource, which must outlive the spawn call.
    const char* argv[] = {"/opt/zuda/qzapp/qt", "-qws", resource.empty() ? nullptr : resource.c_str(), nullptr};
    int pid = qz_spawn_argv(argv);
    if (pid < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qt start failure!");
    }
    s_nQtPid = pid > 0 ? pid : 0;
    s_u8QtInit = 1;
    return 0;
}

// Holds the lock until the process has been dealt with, so a concurrent start waits and cannot
// launch a second display in between.
int qz_avcode_trans_qt_stop(void) {
    std::lock_guard<std::mutex> lk(s_qtLock);
    if (s_u8QtInit != 1) {
        QZ_LOG(kLog, QZ_LOG_TRACE, "qt is already stop");
        return 0;
    }
    if (s_nQtPid > 0) qz_stop_pid(s_nQtPid, 1000);
    s_nQtPid = 0;
    s_u8QtInit = 0;
    return 0;
}

int qz_avcode_trans_qt_pid(void) {
    std::lock_guard<std::mutex> lk(s_qtLock);
    // The pid as recorded at the start, kept until qz_avcode_trans_qt_stop clears it.
    return s_nQtPid;
}
