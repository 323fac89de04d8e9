// netmng_flood_server PORT MAX_SESSIONS FD_LIMIT: an echo server on the
// session layer, alone in its process with a descriptor limit of its own,
// for the flood tests (which measure its CPU time and read its log on
// standard error). Prints "ready" once it listens; runs until killed.
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "util/netmng/qz_netmng.h"

namespace {

int echo_cb(qz_net_session_t* s, EM_CALLBACK_EVENT_T ev, void*, QZ_S8* data, QZ_U32 len) {
    if (ev == EM_CALLBACK_RECEIVE) qz_net_session_write(s, data, len);
    return 0;
}

const qz_net_protocol_t kEcho[] = {
    {"echo", echo_cb, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    log4cplus::Initializer init;
    std::istringstream cfg(
        "log4cplus.rootLogger=WARN, ERR\n"
        "log4cplus.appender.ERR=log4cplus::ConsoleAppender\n"
        "log4cplus.appender.ERR.logToStdErr=true\n"
        "log4cplus.appender.ERR.layout=log4cplus::PatternLayout\n"
        "log4cplus.appender.ERR.layout.ConversionPattern=%-5p %c - %m%n\n");
    log4cplus::PropertyConfigurator(cfg).configure();
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(atoi(argv[3]));
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
    qz_create_context_info_t ci{0, nullptr};
    qz_net_context_t* ctx = qz_net_create_context(&ci);
    qz_server_info_t si{};
    si.s32Port = atoi(argv[1]);
    si.s32MaxFd = 64;
    si.s32MaxSessions = atoi(argv[2]);
    si.pstProtocols = kEcho;
    if (ctx == nullptr || qz_net_create_server(ctx, &si) == nullptr || qz_net_start(ctx, 0) != 0) return 4;
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
