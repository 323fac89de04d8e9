// The receiver's usb0 watcher: a thread that listens to the kernel's device
// events and, when the radio module's USB network interface (usb0) is
// removed, restarts the whole network part, whose sockets were left on a
// dead interface.
#pragma once

#include <cstddef>

#include "util/qz_types.h"

// The removal event of the radio module's interface, exactly.
#define QZ_USB0_REMOVE_EVENT "remove@/devices/platform/hiusb-ehci.0/usb1/1-1/1-1:1.0/net/usb0"
// Pause before a failed restart is tried again.
#define QZ_USB0_RETRY_MS 2000

// Restarts the network part: 0, or -1 when it did not come back up.
typedef int (*qz_usb0_restart_fn)(void);

// True when the event (first text of the datagram) is usb0's removal.
bool qz_usb0_is_removal(const char* ps8Event, size_t u32Len);

// Thread routine; the argument is not used.
void* qz_detect_usb0(void* arg);
// Starts the watcher with the restart to run (the main program's step, right
// after the network part is up). 0, or -1 when the thread cannot be started;
// a second call: "already", 0.
int qz_usb0_watch_start(qz_usb0_restart_fn pfnRestart);
// Clears the run flag and joins the thread (within about a second); 0.
int qz_usb0_watch_stop(void);
