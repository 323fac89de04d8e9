// Device events of any content and length through the host's event socket
// and the watcher's check, as the watcher reads them: every event comes
// back terminated within the buffer, and only the exact removal counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <log4cplus/logger.h>

#include "fuzz_root.h"
#include "sysmanager/usb0_watch/qz_uevent.h"
#include "sysmanager/usb0_watch/usb0_watch.h"

namespace {

int g_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        qz_fuzz::make_root("uevent");
        g_fd = qz_uevent_open();
        // Before the root goes (exit handlers run in reverse order).
        atexit([] { qz_uevent_close(g_fd); });
        return g_fd >= 0;
    }();
    if (!init || size > 60000) return 0;
    if (qz_uevent_post(data, size) != 0) return 0;
    char buf[QZ_UEVENT_BUF];
    int n = qz_uevent_read(g_fd, buf, sizeof(buf), 1000);
    if (n < 0 || n >= static_cast<int>(sizeof(buf))) abort();
    if (n == 0) return 0;
    if (strnlen(buf, sizeof(buf)) > static_cast<size_t>(n)) abort();
    const bool removal = qz_usb0_is_removal(buf, static_cast<size_t>(n) + 1);
    const bool exact = strcmp(buf, QZ_USB0_REMOVE_EVENT) == 0;
    if (removal != exact) abort();
    return 0;
}
