// A unit root of its own for a fuzz target of the system manager: a
// temporary QZ_SYSROOT with both parameter stores loaded, removed at exit,
// and logging off (formatting every message would dominate the run).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <log4cplus/logger.h>

#include "hostroot/hostroot.h"
#include "param/qz_param.h"
#include "util/misc/qz_path.h"

inline void qz_fuzz_unit_root(void) {
    static std::string root;
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    char tmpl[] = "/tmp/qzfuzz-sysmng-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) abort();
    root = dir;
    setenv("QZ_SYSROOT", dir, 1);
    qz_sysroot_reload();
    if (qz_hostroot_prepare(root) != 0) abort();
    qz_param_init(EM_DEVICE_FILE_PARAM);
    qz_param_init(EM_FACTORY_FILE_PARAM);
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
}
