// The radio module's program, one source for both builds: qz_wifi_sta on the
// receiver's module (station), qz_wifi_ap on the transmitter's (access
// point). Version record, radio set-up, command server, then it idles for
// the life of the process; SIGTERM or SIGINT run the shutdown.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "wifimodule/main/qz_version.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/util/qz_wifi_log.h"
#if defined(QZ_BUILD_AP)
#include "wifimodule/netcomm/qz_netcomm_ap.h"
#include "wifimodule/network/qz_network_ap.h"
#else
#include "wifimodule/netcomm/qz_netcomm_sta.h"
#include "wifimodule/network/qz_network_sta.h"
#endif

namespace {

volatile sig_atomic_t g_run = 1;

void on_stop(int) { g_run = 0; }

int qz_network_manager(void) {
    qz_scan_manager_clear();
#if defined(QZ_BUILD_AP)
    return qz_network_ap_init();
#else
    return qz_network_sta_init();
#endif
}

int qz_network_exit(void) {
#if defined(QZ_BUILD_AP)
    return qz_network_ap_deinit();
#else
    return qz_network_sta_deinit();
#endif
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    srand(static_cast<unsigned>(time(nullptr)));

    qz_version_manager();
    char project[QZ_VERSION_TEXT_LEN] = "";
    char version[QZ_VERSION_TEXT_LEN] = "";
    qz_version_get_device_project(project, sizeof(project));
    qz_version_get_device_version(version, sizeof(version));
    qz_wifi_log("============= welcome using %s, Version: %s [%s %s] =============\n", project, version, __DATE__,
                __TIME__);

    qz_network_manager();
    qz_netcomm_manager();
    // A caught signal cuts the sleep short.
    while (g_run) sleep(1);

    qz_netcomm_exit();
    qz_network_exit();
    qz_version_exit();
    return 0;
}
