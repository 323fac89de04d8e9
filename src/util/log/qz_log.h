// Logging front end over log4cplus.
#pragma once

#include "util/qz_types.h"

// Priorities every caller passes; 3 and 4 both log at WARN, anything
// outside 1..5 logs at TRACE.
enum {
    QZ_LOG_FATAL = 1,
    QZ_LOG_ERROR = 2,
    QZ_LOG_NOTICE = 3,
    QZ_LOG_WARN = 4,
    QZ_LOG_DEBUG = 5,
    QZ_LOG_TRACE = 6,
};

// Longest line handed to log4cplus, prefix included.
#define QZ_LOG_LINE_MAX 1023

// Configures logging from szLogCfgFile, else "./qzlog.cfg", else the
// built-in console + rolling "msg.log" set-up. Always 0. On a host build
// "./qzlog.cfg" and "msg.log" are the unit root's top folder, where the
// unit's programs run, not the working folder.
int qz_log_init(const char* szLogCfgFile);
int qz_log_output(const char* szName, const char* szFunc, int nLineNum, int nPriority, const char* szMsg, ...)
    __attribute__((format(printf, 5, 6)));
// Stops the configuration watcher, then shuts log4cplus down. Always 0.
int qz_log_uninit(void);

// daemon(3) for a program that logs: log4cplus starts a pool of worker
// threads when it loads, which a forked child does not have, and stopping
// that pool at uninit would then wait forever. The pool is stopped before
// the fork (no appender of ours runs asynchronously). Call before
// qz_log_init; 0, or -1 with errno as daemon(3).
int qz_log_daemon(int nNoChdir, int nNoClose);

// Formats the line qz_log_output hands to the logger ("[func, line]text",
// cut to QZ_LOG_LINE_MAX characters); returns its length.
int qz_log_format(char* out, unsigned outLen, const char* szFunc, int nLineNum, const char* szMsg, ...)
    __attribute__((format(printf, 5, 6)));

#define QZ_LOG(name, prio, ...) qz_log_output((name), __func__, __LINE__, (prio), __VA_ARGS__)
