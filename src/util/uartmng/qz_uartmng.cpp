#include "util/uartmng/qz_uartmng.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"
#include "util/serial/qz_serial.h"

namespace {

const char* const kLog = "util.uartmng";
const char* const kDevDir = "/dev/";
const char* const kUsbSerialPrefix = "ttyUSB";
const int kWaitMs = 1000;

struct qz_uart_handle_t {
    // Written only by init, uninit and the reader thread, always under
    // lock; the reader thread reads it without the lock.
    qz_serial_port_t* serial = nullptr;
    char szFileName[256] = {};
    // Held while the port is opened, closed or written, and while its path
    // changes.
    std::mutex lock;
    QZ_U8 u8UartId = 0;
    QZ_U8 u8Type = 0;
    std::thread hMonitor;
    std::atomic<QZ_U8> u8Monitor{0};
    // 1 while the hot-plug device is present.
    std::atomic<QZ_U8> u8Status{0};
    uart_mng_info_t stUartInfo = {};
    // Callbacks may be registered while the reader runs.
    std::mutex cbLock;
    qz_uart_mng_callback pfnCallBack = nullptr;
    void* pUser = nullptr;
    // Ends the monitor's wait at once on uninit.
    int wakeFd = -1;
};

struct qz_uart_mng_t {
    std::atomic<int> nStatus{0};
    int nUartNum = 0;
    std::thread hUartMngProc;
    qz_uart_handle_t stUart[QZ_UART_MNG_MAX_PORTS];
    // Ends the reader's wait at once on stop, or when a device was plugged.
    int wakeFd = -1;
};

qz_uart_mng_t s_mng;
std::atomic<bool> s_init{false};
// Serialises init, start, stop and uninit against each other.
std::mutex s_api;

void wake(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n;
}

void drain(int fd) {
    uint64_t v;
    ssize_t n = read(fd, &v, sizeof(v));
    (void)n;
}

// A USB serial device node: "ttyUSB" and a number, nothing else.
bool is_usb_serial_name(const char* name) {
    const size_t plen = strlen(kUsbSerialPrefix);
    if (strncmp(name, kUsbSerialPrefix, plen) != 0 || name[plen] == '\0') return false;
    for (const char* p = name + plen; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Caller holds h.lock.
void close_port_locked(qz_uart_handle_t& h) {
    if (h.serial == nullptr) return;
    qz_serialport_close(h.serial);
    h.serial = nullptr;
}

// Caller holds h.lock. Opens the port's current path and configures it from
// its row; 0, or -1 with the port left closed.
int open_port_locked(qz_uart_handle_t& h, int prio) {
    if (h.serial != nullptr) return 0;
    h.serial = qz_serialport_open(h.szFileName);
    if (h.serial == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open serial failure, %s!", h.szFileName);
        return -1;
    }
    const uart_mng_info_t& row = h.stUartInfo;
    if (qz_serialport_setconf(h.serial, row.u32BadRate, row.u8DataBit, row.u8StopBit, row.u8Parity) != 0) {
        QZ_LOG(kLog, prio, "set serial config failure, %s!", row.u8FileName);
        close_port_locked(h);
        return -1;
    }
    return 0;
}

void on_created(qz_uart_handle_t& h, const char* name) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "%s plugin----", name);
    // Only an absent port adopts a new device: a second adapter must not
    // take over the line of one that is in use.
    if (!is_usb_serial_name(name) || h.u8Status.load() != 0) return;
    {
        std::lock_guard<std::mutex> lk(h.lock);
        snprintf(h.szFileName, sizeof(h.szFileName), "%s%s", kDevDir, name);
        h.u8Status = 1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "u8Status: %d, Name: %s", 1, name);
    wake(s_mng.wakeFd);
}

void on_deleted(qz_uart_handle_t& h, const char* name) {
    QZ_LOG(kLog, QZ_LOG_DEBUG, "%s plugout----", name);
    {
        std::lock_guard<std::mutex> lk(h.lock);
        // The whole name must match: removing ttyUSB1 says nothing about
        // ttyUSB10.
        if (strcmp(base_name(h.szFileName), name) != 0) return;
        h.u8Status = 0;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "u8Status: %d", 0);
    wake(s_mng.wakeFd);
}

// The watch is set up by init, before it looks for the device, so a device
// that appears in between is not missed.
void monitor_proc(qz_uart_handle_t* h, int ifd, int wd) {
    pthread_setname_np(pthread_self(), "uart monitor");
    // Room for many events with names up to NAME_MAX: a buffer smaller than
    // one event makes read fail and the event is lost.
    alignas(struct inotify_event) char buf[4096];
    while (h->u8Monitor.load()) {
        struct pollfd fds[2] = {{ifd, POLLIN, 0}, {h->wakeFd, POLLIN, 0}};
        if (poll(fds, 2, kWaitMs) <= 0) continue;
        if (fds[1].revents & POLLIN) drain(h->wakeFd);
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t n = read(ifd, buf, sizeof(buf));
        for (ssize_t off = 0; n > 0 && off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            if (ev->len > 0) {
                if (ev->mask & IN_CREATE) on_created(*h, ev->name);
                if (ev->mask & IN_DELETE) on_deleted(*h, ev->name);
            }
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
    }
    inotify_rm_watch(ifd, wd);
    close(ifd);
}

// Opens a hot-plug port that became present, closes one that went away.
void follow_hotplug(qz_uart_handle_t& h) {
    if (!h.stUartInfo.u8Dynamic) return;
    if (h.u8Status.load() == 1 && h.serial == nullptr) {
        std::lock_guard<std::mutex> lk(h.lock);
        // A device that cannot be opened waits for the next plug-in instead
        // of being retried on every pass.
        if (open_port_locked(h, QZ_LOG_DEBUG) != 0) h.u8Status = 0;
    } else if (h.u8Status.load() == 0 && h.serial != nullptr) {
        std::lock_guard<std::mutex> lk(h.lock);
        QZ_LOG(kLog, QZ_LOG_DEBUG, "qz_serialport_close--------");
        close_port_locked(h);
    }
}

// A line that has gone away keeps reporting itself readable; closing it
// keeps the reader from spinning. A hot-plug port waits for the next plug-in.
void drop_port(qz_uart_handle_t& h, const char* why) {
    std::lock_guard<std::mutex> lk(h.lock);
    QZ_LOG(kLog, QZ_LOG_ERROR, "uart %s %s, closed", h.szFileName, why);
    close_port_locked(h);
    if (h.stUartInfo.u8Dynamic) h.u8Status = 0;
}

void serve_port(qz_uart_handle_t& h, short revents, QZ_U8* buf) {
    int pending = qz_serialport_readbuflen(h.serial);
    if (pending < 0) {
        drop_port(h, "failed");
        return;
    }
    if (pending == 0) {
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) drop_port(h, "hung up");
        return;
    }
    const QZ_U32 want = std::min<QZ_U32>(static_cast<QZ_U32>(pending), QZ_UART_MNG_READ_MAX);
    int n = qz_serialport_read(h.serial, buf, QZ_UART_MNG_READ_MAX, want);
    if (n < 0) {
        const int err = errno;
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_serialport_read read failure");
        if (err == EIO) drop_port(h, "read EIO");
        return;
    }
    qz_uart_mng_callback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lk(h.cbLock);
        cb = h.pfnCallBack;
        user = h.pUser;
    }
    if (n > 0 && cb != nullptr) cb(h.u8Type, buf, static_cast<QZ_U32>(n), user);
}

void reader_proc() {
    pthread_setname_np(pthread_self(), "uart_mng");
    QZ_U8 buf[QZ_UART_MNG_READ_MAX];
    while (s_mng.nStatus.load()) {
        struct pollfd fds[QZ_UART_MNG_MAX_PORTS + 1];
        qz_uart_handle_t* owner[QZ_UART_MNG_MAX_PORTS];
        int count = 0;
        for (int j = 0; j < s_mng.nUartNum; ++j) {
            qz_uart_handle_t& h = s_mng.stUart[j];
            follow_hotplug(h);
            if (h.serial == nullptr) continue;
            owner[count] = &h;
            fds[count++] = {h.serial->fd, POLLIN, 0};
        }
        fds[count] = {s_mng.wakeFd, POLLIN, 0};
        if (poll(fds, count + 1, kWaitMs) <= 0) continue;
        if (fds[count].revents & POLLIN) drain(s_mng.wakeFd);
        // Every ready port is served in one pass, so a busy line cannot
        // starve the others.
        for (int i = 0; i < count; ++i)
            if (fds[i].revents != 0) serve_port(*owner[i], fds[i].revents, buf);
    }
}

void start_monitor(qz_uart_handle_t& h) {
    int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "inotify_init failed");
        return;
    }
    const std::string dir = qz_path(kDevDir);
    int wd = inotify_add_watch(ifd, dir.c_str(), IN_CREATE | IN_DELETE);
    h.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wd < 0 || h.wakeFd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "inotify_add_watch /dev/  failed");
        close(ifd);
        return;
    }
    h.u8Monitor = 1;
    try {
        h.hMonitor = std::thread(monitor_proc, &h, ifd, wd);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create uart monitor failure, %s!", h.stUartInfo.u8FileName);
        h.u8Monitor = 0;
        close(ifd);
    }
}

int setup_port(int j, const uart_mng_info_t& row) {
    qz_uart_handle_t& h = s_mng.stUart[j];
    h.u8UartId = static_cast<QZ_U8>(j);
    h.u8Type = row.u8Type;
    h.stUartInfo = row;
    if (snprintf(h.szFileName, sizeof(h.szFileName), "%s", row.u8FileName) >= static_cast<int>(sizeof(h.szFileName)))
        QZ_LOG(kLog, QZ_LOG_ERROR, "device path too long: %s", row.u8FileName);
    if (row.u8Dynamic) start_monitor(h);
    if (access(qz_path(h.szFileName).c_str(), F_OK) != 0) return 0;
    std::lock_guard<std::mutex> lk(h.lock);
    if (row.u8Dynamic) h.u8Status = 1;
    // A static port that fails here stays closed for the life of the program.
    open_port_locked(h, QZ_LOG_ERROR);
    return 0;
}

}  // namespace

int qz_uart_mng_init(const uart_mng_info_t* stUartInfo) {
    std::lock_guard<std::mutex> api(s_api);
    if (s_init.load()) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "already init!");
        return 0;
    }
    if (stUartInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    int rows = 0;
    while (rows < QZ_UART_MNG_MAX_PORTS && stUartInfo[rows].u8FileName != nullptr) ++rows;
    s_mng.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s_mng.wakeFd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "eventfd failure: %s", strerror(errno));
        return -1;
    }
    s_mng.nUartNum = rows;
    for (int j = 0; j < rows; ++j) setup_port(j, stUartInfo[j]);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "uart mng init success!");
    s_init = true;
    return 0;
}

int qz_uart_mng_register_callback(QZ_U8 u8Type, qz_uart_mng_callback pfnCallback, void* pUser) {
    if (!s_init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uart mng not init!");
        return -1;
    }
    for (int j = 0; j < s_mng.nUartNum; ++j) {
        qz_uart_handle_t& h = s_mng.stUart[j];
        if (h.u8Type != u8Type) continue;
        std::lock_guard<std::mutex> lk(h.cbLock);
        h.pfnCallBack = pfnCallback;
        h.pUser = pUser;
        return 0;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "no uart of type %u!", u8Type);
    return -1;
}

int qz_uart_mng_notify(QZ_U8 u8Type, const QZ_U8* u8Data, QZ_U32 u32DataLen) {
    if (!s_init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uart mng not init!");
        return -1;
    }
    for (int j = 0; j < s_mng.nUartNum; ++j) {
        qz_uart_handle_t& h = s_mng.stUart[j];
        if (h.u8Type != u8Type) continue;
        std::lock_guard<std::mutex> lk(h.lock);
        if (h.serial == nullptr) continue;
        return qz_serialport_write(h.serial, u8Data, u32DataLen, u32DataLen);
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "no open uart of type %u!", u8Type);
    return -1;
}

int qz_uart_mng_start(void) {
    std::lock_guard<std::mutex> api(s_api);
    if (!s_init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uart mng not init!");
        return -1;
    }
    if (s_mng.nStatus.load()) {
        QZ_LOG(kLog, QZ_LOG_WARN, "uart mng already start!");
        return 0;
    }
    s_mng.nStatus = 1;
    try {
        s_mng.hUartMngProc = std::thread(reader_proc);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create uart mng server failure!");
        s_mng.nStatus = 0;
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "start successed!");
    return 0;
}

namespace {

void stop_locked() {
    s_mng.nStatus = 0;
    wake(s_mng.wakeFd);
    if (s_mng.hUartMngProc.joinable()) s_mng.hUartMngProc.join();
}

}  // namespace

int qz_uart_mng_stop(void) {
    std::lock_guard<std::mutex> api(s_api);
    if (!s_init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uart mng not init!");
        return -1;
    }
    if (!s_mng.nStatus.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "uart mng already stop!");
        return 0;
    }
    stop_locked();
    QZ_LOG(kLog, QZ_LOG_TRACE, "stop successed!");
    return 0;
}

int qz_uart_mng_uninit(void) {
    std::lock_guard<std::mutex> api(s_api);
    if (!s_init.load()) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "already uninit!");
        return -1;
    }
    // The reader must not go on using ports that are being closed.
    if (s_mng.nStatus.load()) stop_locked();
    for (int j = 0; j < s_mng.nUartNum; ++j) {
        qz_uart_handle_t& h = s_mng.stUart[j];
        if (h.u8Monitor.load()) {
            h.u8Monitor = 0;
            wake(h.wakeFd);
        }
        if (h.hMonitor.joinable()) h.hMonitor.join();
        if (h.wakeFd >= 0) close(h.wakeFd);
        h.wakeFd = -1;
        {
            std::lock_guard<std::mutex> lk(h.lock);
            close_port_locked(h);
        }
        h.u8Status = 0;
        h.stUartInfo = {};
        h.szFileName[0] = '\0';
        std::lock_guard<std::mutex> lk(h.cbLock);
        h.pfnCallBack = nullptr;
        h.pUser = nullptr;
    }
    s_mng.nUartNum = 0;
    close(s_mng.wakeFd);
    s_mng.wakeFd = -1;
    s_init = false;
    QZ_LOG(kLog, QZ_LOG_TRACE, "uninit successed!");
    return 0;
}
