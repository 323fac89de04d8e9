// A unit root of its own for a fuzz target of the system manager: a
// temporary QZ_SYSROOT (fuzz_root.h) laid out as a unit's, with both
// parameter stores loaded, and logging off (formatting every message would
// dominate the run).
#pragma once

#include <cstdlib>

#include <log4cplus/logger.h>

#include "fuzz_root.h"
#include "hostroot/hostroot.h"
#include "param/qz_param.h"

inline void qz_fuzz_unit_root(void) {
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    if (qz_hostroot_prepare(qz_fuzz::make_root("sysmng")) != 0) abort();
    qz_param_init(EM_DEVICE_FILE_PARAM);
    qz_param_init(EM_FACTORY_FILE_PARAM);
}
