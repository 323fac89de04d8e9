// The hardware watchdog device. On a host build "/dev/watchdog" under the
// root is a regular file that records each request as a line ("timeout 5",
// "keepalive <monotonic ms>"); a real watchdog (a character device) is never
// armed there.
#pragma once

// Opens a specified device path read-write with synchronous writes,
// close-on-exec; the descriptor or -1 (errno set).
int qz_upgrade_wdt_open(const char* szDev);
// Sets the time-out in seconds; 0 or -1.
int qz_upgrade_wdt_set_timeout(int fd, int nSeconds);
// One keep-alive; 0 or -1.
int qz_upgrade_wdt_keepalive(int fd);
