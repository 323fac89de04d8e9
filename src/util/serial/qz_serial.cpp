/*
 * Opens, configures and moves bytes over serial lines with termios, keeping each line's descriptor
 * in a heap record that lives from open to close. Configuration comes before the first read: it
 * sets the raw mode and the time-out that the read loop depends on to end when the line falls
 * silent. Reads and writes loop over partial transfers, while the select call waits on several
 * ports through poll. The read time-out is the only mutable state shared between ports, and
 * nothing here locks a port.
 */
#include "util/serial/qz_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

namespace {

const char* const kLog = "util.serial";

struct speed_map_t {
    QZ_U32 speed;
    speed_t baudrate;
};

// Matched exactly, with no rounding to a near rate: 9600 is found, 9601 is refused. Rate 0 is
// accepted too and gives B0, which in termios asks for a hang-up of the modem lines.
const speed_map_t speed_map[] = {
    {0, B0},         {50, B50},       {75, B75},       {110, B110},     {134, B134},
    {150, B150},     {200, B200},     {300, B300},     {600, B600},     {1200, B1200},
    {1800, B1800},   {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};
static_assert(sizeof(speed_map) / sizeof(speed_map[0]) == 19, "speed table has 19 rows");

// Atomic because it may be set while another thread configures a port. Only setconf reads it, so a
// change leaves lines already configured as they are.
std::atomic<QZ_U8> g_vtime{QZ_SERIAL_VTIME_DEFAULT};

bool lookup_speed(QZ_U32 speed, speed_t* out) {
    for (const auto& row : speed_map) {
        if (row.speed == speed) {
            *out = row.baudrate;
            return true;
        }
    }
    return false;
}

int set_databits(struct termios* opt, QZ_U8 databits) {
    // The size is a multi-bit field, so the old value must be cleared first. On Linux CS8 has both
    // bits set, and OR-ing CS7 into it would leave the line at 8 bits.
    opt->c_cflag &= ~CSIZE;
    switch (databits) {
    case 5: opt->c_cflag |= CS5; return 0;
    case 6: opt->c_cflag |= CS6; return 0;
    case 7: opt->c_cflag |= CS7; return 0;
    case 8: opt->c_cflag |= CS8; return 0;
    default: fprintf(stderr, "Unsupported data size\n"); return -1;
    }
}

// Even parity clears PARODD explicitly because an earlier odd setting would otherwise survive. The
// 's' case sends no parity bit and clears CSTOPB, but setconf calls set_stopbits afterwards, so
// the caller's stop-bit count decides.
int set_parity(struct termios* opt, int parity) {
    switch (parity) {
    case 'n':
    case 'N':
        opt->c_cflag &= ~PARENB;
        opt->c_iflag &= ~INPCK;
        return 0;
    case 'e':
    case 'E':
        opt->c_cflag |= PARENB;
        opt->c_cflag &= ~PARODD;
        opt->c_iflag |= INPCK;
        return 0;
    case 'o':
    case 'O':
        opt->c_cflag |= PARENB | PARODD;
        opt->c_iflag |= INPCK;
        return 0;
    case 's':
    case 'S':
        opt->c_cflag &= ~(PARENB | CSTOPB);
        opt->c_iflag |= INPCK;
        return 0;
    default: fprintf(stderr, "Unsupported parity\n"); return -1;
    }
}

int set_stopbits(struct termios* opt, QZ_U8 stopbits) {
    switch (stopbits) {
    case 1: opt->c_cflag &= ~CSTOPB; return 0;
    case 2: opt->c_cflag |= CSTOPB; return 0;
    default: fprintf(stderr, "Unsupported stop bits\n"); return -1;
    }
}

// A failing call below must leave errno as the system set it: the port
// manager tells a vanished device (EIO) from other errors by it.
struct ErrnoKeeper {
    // Captured at construction, so the keeper has to be declared before any call that may change
    // errno, such as perror or logging.
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

}  // namespace

void qz_serialport_set_vtime(QZ_U8 u8Tenths) { g_vtime = u8Tenths; }

qz_serial_port_t* qz_serialport_open(const char* devname) {
    if (devname == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return nullptr;
    }
    const std::string path = qz_path(devname);
    // No controlling terminal: a line opened by a daemon must not be able to
    // send it SIGHUP; close-on-exec keeps the line out of the shell commands.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        ErrnoKeeper keep;
        perror("SerialPort_Open");
        QZ_LOG(kLog, QZ_LOG_ERROR, "open uart %s failure", path.c_str());
        return nullptr;
    }
    // The caller owns this record and gives it back through qz_serialport_close, after which the
    // pointer is dead.
    auto* serial = new qz_serial_port_t{fd};
    QZ_LOG(kLog, QZ_LOG_DEBUG, "open uart %s(fd: %d) success", path.c_str(), fd);
    return serial;
}

int qz_serialport_close(qz_serial_port_t* serial) {
    if (serial == nullptr) return -1;
    close(serial->fd);
    delete serial;
    return 0;
}

// Works in two passes: the speed is applied first, then the attributes are read back and the frame
// format and time-out are applied. A format refused in the second pass returns -1 with the new
// speed already in force.
int qz_serialport_setconf(qz_serial_port_t* serial, QZ_U32 speed, QZ_U8 databits, QZ_U8 stopbits, int parity) {
    if (serial == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    speed_t baud;
    if (!lookup_speed(speed, &baud)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "unsupported speed %u", speed);
        return -1;
    }
    struct termios opt;
    // Drops unread input and unsent output, so nothing queued crosses the change of speed.
    tcflush(serial->fd, TCIOFLUSH);
    if (tcgetattr(serial->fd, &opt) != 0 || cfsetispeed(&opt, baud) != 0 || cfsetospeed(&opt, baud) != 0 ||
        tcsetattr(serial->fd, TCSANOW, &opt) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "set speed %u failure (fd: %d)", speed, serial->fd);
        return -1;
    }
    if (tcgetattr(serial->fd, &opt) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get attributes failure (fd: %d)", serial->fd);
        return -1;
    }
    // Must precede the three setters: cfmakeraw itself selects 8 data bits and turns parity off,
    // and would undo their choices.
    cfmakeraw(&opt);
    // CLOCAL ignores the modem status lines, and CREAD enables the receiver.
    opt.c_cflag |= CLOCAL | CREAD;
    if (set_databits(&opt, databits) != 0 || set_parity(&opt, parity) != 0 || set_stopbits(&opt, stopbits) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad line format %u%c%u", databits, parity, stopbits);
        return -1;
    }
    // VMIN 0: a read returns what has arrived, or 0 when the time-out passes.
    opt.c_cc[VTIME] = g_vtime.load();
    // With VMIN 0 the VTIME value limits the whole wait of one read: 150 tenths is 15 seconds, and
    // 0 makes a read return at once.
    opt.c_cc[VMIN] = 0;
    tcflush(serial->fd, TCIFLUSH);
    if (tcsetattr(serial->fd, TCSANOW, &opt) != 0) {
        perror("SetupSerial 3");
        QZ_LOG(kLog, QZ_LOG_ERROR, "apply settings failure (fd: %d)", serial->fd);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "serialport(fd: %d) setconf success", serial->fd);
    return 0;
}

int qz_serialport_read(qz_serial_port_t* serial, void* buf, QZ_U32 u32Size, QZ_U32 u32NeedNum) {
    if (serial == nullptr || buf == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // With a 64-byte buffer, a need of 10 gives 10, while 0 or 100 gives 64.
    const QZ_U32 want = (u32NeedNum != 0 && u32NeedNum <= u32Size) ? u32NeedNum : u32Size;
    auto* p = static_cast<QZ_U8*>(buf);
    QZ_U32 got = 0;
    // Each pass starts a fresh line time-out, so a need of 10 arriving as 4 and then 6 bytes may
    // wait twice.
    while (got < want) {
        ssize_t n = read(serial->fd, p + got, want - got);
        if (n > 0) {
            got += static_cast<QZ_U32>(n);
            if (u32NeedNum == 0) break;
        } else if (n == 0) {
            break;  // line time-out
        } else if (errno == EINTR || errno == EAGAIN) {
            usleep(10 * 1000);
        } else {
            ErrnoKeeper keep;
            QZ_LOG(kLog, QZ_LOG_ERROR, "read failure (fd: %d, errno %d)", serial->fd, errno);
            // Bytes gathered before the error stay in buf, but their count is not returned.
            return -1;
        }
    }
    return static_cast<int>(got);
}

int qz_serialport_write(qz_serial_port_t* serial, const void* buf, QZ_U32 u32Size, QZ_U32 u32Num) {
    if (serial == nullptr || buf == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    const QZ_U32 want = (u32Num != 0 && u32Num <= u32Size) ? u32Num : u32Size;
    const auto* p = static_cast<const QZ_U8*>(buf);
    QZ_U32 put = 0;
    while (put < want) {
        ssize_t n = write(serial->fd, p + put, want - put);
        if (n > 0) {
            put += static_cast<QZ_U32>(n);
            if (u32Num == 0) break;
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            usleep(10 * 1000);
        } else {
            ErrnoKeeper keep;
            QZ_LOG(kLog, QZ_LOG_ERROR, "write failure (fd: %d, %u of %u written)", serial->fd, put, want);
            // Unlike read, a failure still returns the count so far, possibly 0, so callers detect
            // it by comparing with the length they asked for.
            break;
        }
    }
    return static_cast<int>(put);
}

qz_serial_port_t* qz_serialport_select(qz_serial_port_t** serial, int len, int type, QZ_U32 timeout, int* flag) {
    if (serial == nullptr || len < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!!!\n");
        return nullptr;
    }
    short events = 0;
    if (type & EM_SELECT_READ) events |= POLLIN;
    if (type & EM_SELECT_WRITE) events |= POLLOUT;
    if (type & EM_SELECT_EXCEPT) events |= POLLPRI;
    // poll, not select: descriptors above 1023 do not fit an fd_set.
    std::vector<struct pollfd> fds(static_cast<size_t>(len));
    // An empty slot becomes descriptor -1, which poll skips with no events reported. Indices
    // therefore stay aligned with serial, and an empty slot is never the one returned.
    for (int i = 0; i < len; ++i) fds[i] = {serial[i] ? serial[i]->fd : -1, events, 0};
    // The clamp matters because poll takes a signed int: 0x80000000 would turn negative and wait
    // without limit.
    int wait = (timeout == 0) ? -1 : static_cast<int>(timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout);
    int n = poll(fds.data(), fds.size(), wait);
    // A time-out and a poll error look the same to the caller, and flag is left unwritten.
    if (n <= 0) return nullptr;
    for (int i = 0; i < len; ++i) {
        const short r = fds[i].revents;
        int kind = 0;
        // The readiness select would report: a hung-up or failed line reads
        // (and fails) at once, so it counts as readable and writable.
        if ((type & EM_SELECT_READ) && (r & (POLLIN | POLLHUP | POLLERR)))
            kind = EM_SELECT_READ;
        else if ((type & EM_SELECT_WRITE) && (r & (POLLOUT | POLLERR)))
            kind = EM_SELECT_WRITE;
        else if ((type & EM_SELECT_EXCEPT) && (r & POLLPRI))
            kind = EM_SELECT_EXCEPT;
        if (kind != 0) {
            // One kind is reported per call, read before write before except: a port ready for
            // both reading and writing yields EM_SELECT_READ.
            if (flag != nullptr) *flag = kind;
            return serial[i];
        }
    }
    return nullptr;
}

int qz_serialport_readbuflen(qz_serial_port_t* serial) {
    if (serial == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!!!\n");
        return -1;
    }
    int pending = 0;
    // Asks the driver for its count without consuming any input.
    if (ioctl(serial->fd, TIOCINQ, &pending) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get buflen failure!!!\n");
        return -1;
    }
    return pending;
}
