/*
 * Log calls become one prefixed line that goes to a log4cplus logger, set up from the caller's
 * file, a local file or a built-in pair of appenders. Set-up and shutdown share one lock and a
 * flag, so repeating either does nothing. Output takes no lock: set-up resolves its path while
 * holding the lock, and that path code may log, so locking output as well would deadlock.
 */
#include "util/log/qz_log.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "util/misc/qz_path.h"

// Exported by log4cplus 2.0, though no installed header declares it.
namespace log4cplus {
void shutdownThreadPool();
}

namespace {

const char* const kLayout = "%d{%m/%d/%y %H:%M:%S} %-5p %c{2} %x - %m%n";
#ifdef QZ_HOST_BUILD
// The unit's programs run in "/": on a host that is the unit root, never the
// folder a program happens to be started from (a source tree, say).
std::string local_cfg() { return qz_path("/qzlog.cfg"); }
std::string builtin_file() { return qz_path("/msg.log"); }
#else
std::string local_cfg() { return "./qzlog.cfg"; }
std::string builtin_file() { return "msg.log"; }
#endif

std::mutex g_lock;
bool g_initialised = false;
// The watcher thread re-reads the configuration file; it must be joined
// before log4cplus shuts down, or it races the teardown.
std::unique_ptr<log4cplus::ConfigureAndWatchThread> g_watcher;

bool file_exists(const std::string& path) {
    struct stat st;
    // A folder or device of that name does not count, so qz_log_init moves on to its next choice.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

log4cplus::LogLevel level_of(int priority) {
    switch (priority) {
    case QZ_LOG_FATAL: return log4cplus::FATAL_LOG_LEVEL;
    case QZ_LOG_ERROR: return log4cplus::ERROR_LOG_LEVEL;
    case QZ_LOG_NOTICE:
    case QZ_LOG_WARN: return log4cplus::WARN_LOG_LEVEL;
    case QZ_LOG_DEBUG: return log4cplus::DEBUG_LOG_LEVEL;
    default: return log4cplus::TRACE_LOG_LEVEL;
    }
}

void configure_from(const std::string& path) {
    // Applied at once in the calling thread; the watcher then looks for a changed file every 3000
    // ms.
    log4cplus::PropertyConfigurator::doConfigure(path);
    g_watcher = std::make_unique<log4cplus::ConfigureAndWatchThread>(path, 3000);
}

void configure_builtin() {
    using namespace log4cplus;
    SharedAppenderPtr console(new ConsoleAppender(false, true));
    console->setName(LOG4CPLUS_TEXT("STDOUT"));
    console->setLayout(std::make_unique<PatternLayout>(kLayout));
    Logger root = Logger::getRoot();
    root.addAppender(console);
    // No file when the root was refused: the path would be the machine's.
    std::string path = builtin_file();
    if (!path.empty()) {
        // Rolls at 1048576 bytes and keeps 5 older files, about 6 MiB in all; each event is
        // flushed as it is written.
        SharedAppenderPtr file(new RollingFileAppender(path, 1048576, 5, true, true));
        file->setName(LOG4CPLUS_TEXT("ALL_MSGS"));
        file->setLayout(std::make_unique<PatternLayout>(kLayout));
        root.addAppender(file);
    }
    // TRACE lies below DEBUG, so with this set-up a priority outside 1..5 prints nothing.
    root.setLogLevel(DEBUG_LOG_LEVEL);
}

int vformat(char* out, unsigned outLen, const char* func, int line, const char* fmt, va_list ap) {
    if (out == nullptr || outLen == 0) return 0;
    int n = snprintf(out, outLen, "[%s, %d]", func ? func : "", line);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, so n can pass the end of the buffer; the test keeps
    // out + n inside it. With outLen 1024, "[run, 7]" gives n = 8 and leaves 1016 bytes for the
    // text and its NUL; with outLen 8 the prefix is cut to 7 characters and the text is skipped.
    if (static_cast<unsigned>(n) < outLen - 1 && fmt != nullptr) vsnprintf(out + n, outLen - n, fmt, ap);
    // Measured, not summed, because either call may report more than it stored.
    return static_cast<int>(strlen(out));
}

}  // namespace

int qz_log_init(const char* szLogCfgFile) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_initialised) return 0;
    log4cplus::initialize();
    log4cplus::helpers::LogLog::getLogLog()->setInternalDebugging(true);
    // No name, or an absolute one under a refused root, gives "", which file_exists turns down.
    std::string given = szLogCfgFile ? qz_path(szLogCfgFile) : std::string();
    if (file_exists(given)) {
        configure_from(given);
    } else if (file_exists(local_cfg())) {
        configure_from(local_cfg());
    } else {
        configure_builtin();
    }
    g_initialised = true;
    return 0;
}

int qz_log_format(char* out, unsigned outLen, const char* szFunc, int nLineNum, const char* szMsg, ...) {
    va_list ap;
    va_start(ap, szMsg);
    int n = vformat(out, outLen, szFunc, nLineNum, szMsg, ap);
    va_end(ap);
    return n;
}

int qz_log_output(const char* szName, const char* szFunc, int nLineNum, int nPriority, const char* szMsg, ...) {
    log4cplus::Logger logger = log4cplus::Logger::getInstance(szName ? szName : "");
    log4cplus::LogLevel level = level_of(nPriority);
    // Tested before formatting, so a disabled level costs little; forcedLog below does not test
    // again.
    if (!logger.isEnabledFor(level)) return 0;
    char line[QZ_LOG_LINE_MAX + 1];
    va_list ap;
    va_start(ap, szMsg);
    vformat(line, sizeof(line), szFunc, nLineNum, szMsg, ap);
    va_end(ap);
    logger.forcedLog(level, line, __FILE__, __LINE__, "qz_log_output");
    return 0;
}

int qz_log_uninit(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_initialised) return 0;
    g_watcher.reset();
    log4cplus::Logger::shutdown();
    log4cplus::deinitialize();
    g_initialised = false;
    return 0;
}

int qz_log_daemon(int nNoChdir, int nNoClose) {
    log4cplus::shutdownThreadPool();
    return daemon(nNoChdir, nNoClose);
}
