// Serial-port wrapper over termios: open, configure, read, write, wait for
// readiness and count the bytes waiting. Callers serialise access to a port.
#pragma once

#include "util/qz_types.h"

typedef struct {
    int fd;
} qz_serial_port_t;

// Readiness kinds (bit values).
typedef enum {
    EM_SELECT_READ = 1,
    EM_SELECT_WRITE = 2,
    EM_SELECT_EXCEPT = 4,
    EM_SELECT_TYPE_UNKNOWN = 5,
} QZ_SELECT_TYPE_T;

// Read time-out that setconf gives the line, in tenths of a second.
#define QZ_SERIAL_VTIME_DEFAULT 150

// Opens devname (a fixed device path, resolved under the unit root) for
// reading and writing in blocking mode. NULL on failure.
qz_serial_port_t* qz_serialport_open(const char* devname);
// Closes and frees; -1 for NULL.
int qz_serialport_close(qz_serial_port_t* serial);
// Speed from the standard table (0..230400), data bits 5-8, stop bits 1-2,
// parity N/E/O/S (either case); raw mode, VMIN 0 and the read time-out.
int qz_serialport_setconf(qz_serial_port_t* serial, QZ_U32 speed, QZ_U8 databits, QZ_U8 stopbits, int parity);
// Reads u32NeedNum bytes (u32Size when 0 or larger): with 0, returns after the
// first successful read; a line time-out returns what has been read so far.
// -1 on error (errno kept).
int qz_serialport_read(qz_serial_port_t* serial, void* buf, QZ_U32 u32Size, QZ_U32 u32NeedNum);
// The mirror of read; an error or a zero write ends it with the bytes written.
int qz_serialport_write(qz_serial_port_t* serial, const void* buf, QZ_U32 u32Size, QZ_U32 u32Num);
// Waits at most timeout ms (0: no limit) for any of the type bits on the len
// ports; returns the first ready port in array order and its kind in flag.
qz_serial_port_t* qz_serialport_select(qz_serial_port_t** serial, int len, int type, QZ_U32 timeout, int* flag);
// Bytes waiting in the input queue, or -1.
int qz_serialport_readbuflen(qz_serial_port_t* serial);

// Read time-out (tenths of a second, 0..255) given to lines configured from
// now on. The units keep the default; tests shorten it.
void qz_serialport_set_vtime(QZ_U8 u8Tenths);
