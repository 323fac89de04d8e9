// Logging front end: line format and cut, priority map, configuration order
// and live reload. log4cplus is configured once per process, so ctest runs
// each configuration case in a process of its own (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_root.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

namespace {

// A missing file gives the same empty string as an empty one, since nothing is streamed from a
// file that did not open. The fallback test counts on this for its decoy.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a configuration with one file appender. ImmediateFlush matters because two of the tests
// read the log while the logger still runs. The pattern starts with the level padded to five
// characters, then logger name and message, so an ERROR line reads "ERROR|app.main|...".
std::string file_cfg(const std::string& level, const std::string& out) {
    return "log4cplus.rootLogger=" + level +
           ", F\n"
           "log4cplus.appender.F=log4cplus::FileAppender\n"
           "log4cplus.appender.F.File=" +
           out +
           "\n"
           "log4cplus.appender.F.ImmediateFlush=true\n"
           "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
           "log4cplus.appender.F.layout.ConversionPattern=%-5p|%c|%m%n\n";
}

}  // namespace

TEST(LogFormat, PrefixAndCutTo1023) {
    char buf[1024];
    // The count leaves out the terminator: "[fn, 42]" is 8 characters and "hello 7" is 7, which
    // makes 15.
    EXPECT_EQ(qz_log_format(buf, sizeof(buf), "fn", 42, "hello %d", 7), 15);
    EXPECT_STREQ(buf, "[fn, 42]hello 7");
    std::string big(5000, 'x');
    // The result is the length kept, not the 5008 the whole text would need: 8 of prefix and 1015
    // of the text fill the buffer up to its terminator.
    EXPECT_EQ(qz_log_format(buf, sizeof(buf), "fn", 42, "%s", big.c_str()), 1023);
    EXPECT_EQ(std::string(buf, 8), "[fn, 42]");
}

TEST(LogConfig, PriorityTableThroughGivenFile) {
    auto body = [] {
        qz::test::TempRoot root;
        std::string out = root.path() + "/out.log";
        root.write("/tmp/cfgfs/log/cfg/qzapp.cfg", file_cfg("TRACE", out));
        qz_log_init("/tmp/cfgfs/log/cfg/qzapp.cfg");
        // Priorities 3 and 4 share WARN, and those outside 1 to 5, the negative one included, come
        // out as TRACE. The root logger therefore has to stand at TRACE, or those rows would never
        // reach the file.
        struct {
            int prio;
            const char* level;
        } rows[] = {{0, "TRACE"}, {1, "FATAL"}, {2, "ERROR"}, {3, "WARN"}, {4, "WARN"},
                    {5, "DEBUG"}, {6, "TRACE"}, {7, "TRACE"}, {-3, "TRACE"}};
        for (auto& r : rows) qz_log_output("app.main", "f", 1, r.prio, "p%d", r.prio);
        std::string text = slurp(out);
        bool ok = true;
        for (auto& r : rows) {
            std::string level(r.level);
            level.resize(5, ' ');  // %-5p pads the level to five characters
            // Priority 3 must give "WARN |app.main|[f, 1]p3". The number in the message tells
            // apart rows that share a level.
            std::string want = level + "|app.main|[f, 1]p" + std::to_string(r.prio) + "\n";
            if (text.find(want) == std::string::npos) {
                fprintf(stderr, "missing: %s", want.c_str());
                ok = false;
            }
        }
        qz_log_uninit();
        return ok;
    };
    EXPECT_TRUE(body());
}

// The fallbacks live in the unit root's top folder, never in the folder the
// program was started from (the source tree, when tests run).
TEST(LogConfig, FallsBackToLocalFile) {
    auto body = [] {
        qz::test::TempRoot root;
        qz::test::TempRoot cwd;  // a working folder of its own
        // The root has to be in force before qz_log_init, which looks for its fallback there; the
        // reload makes the changed variable count.
        setenv("QZ_SYSROOT", root.path().c_str(), 1);
        qz_sysroot_reload();
        if (chdir(cwd.path().c_str()) != 0) return false;
        std::string out = root.path() + "/local.log";
        std::string decoy = cwd.path() + "/decoy.log";
        // Both files are valid and differ only in where they log, so the file that receives the
        // line shows which configuration was read.
        root.write("/qzlog.cfg", file_cfg("DEBUG", out));
        cwd.write("/qzlog.cfg", file_cfg("DEBUG", decoy));
        qz_log_init("/tmp/cfgfs/log/cfg/missing.cfg");
        qz_log_output("util.ipc", "f", 2, QZ_LOG_DEBUG, "via local");
        qz_log_uninit();
        return slurp(out).find("[f, 2]via local") != std::string::npos && slurp(decoy).empty();
    };
    EXPECT_TRUE(body());
}

TEST(LogConfig, FallsBackToBuiltin) {
    auto body = [] {
        qz::test::TempRoot root;
        qz::test::TempRoot cwd;
        setenv("QZ_SYSROOT", root.path().c_str(), 1);
        qz_sysroot_reload();
        if (chdir(cwd.path().c_str()) != 0) return false;
        // With no path given and no qzlog.cfg written to either folder, the built-in configuration
        // is left. It passes DEBUG, holds back TRACE and writes msg.log under the root, not in the
        // working folder.
        qz_log_init(nullptr);
        qz_log_output("sys.main", "f", 3, QZ_LOG_DEBUG, "debug line");
        qz_log_output("sys.main", "f", 4, QZ_LOG_TRACE, "trace line");
        qz_log_uninit();
        std::string text = slurp(root.path() + "/msg.log");
        return text.find("[f, 3]debug line") != std::string::npos && text.find("trace line") == std::string::npos &&
               text.find("DEBUG sys.main") != std::string::npos && access((cwd.path() + "/msg.log").c_str(), F_OK) != 0;
    };
    EXPECT_TRUE(body());
}

TEST(LogConfig, EditTakesEffectWhileRunning) {
    auto body = [] {
        qz::test::TempRoot root;
        std::string out = root.path() + "/live.log";
        root.write("/tmp/cfgfs/log/cfg/qzsys.cfg", file_cfg("WARN", out));
        qz_log_init("/tmp/cfgfs/log/cfg/qzsys.cfg");
        qz_log_output("sys.main", "f", 1, QZ_LOG_DEBUG, "before edit");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new mtime second
        root.write("/tmp/cfgfs/log/cfg/qzsys.cfg", file_cfg("DEBUG", out));
        bool seen = false;
        // Waits up to 100 rounds of 100 ms, about 10 s, for the reload. Each round logs a fresh
        // line, because one logged while WARN still holds is dropped and would not show up later.
        for (int i = 0; i < 100 && !seen; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            qz_log_output("sys.main", "f", 2, QZ_LOG_DEBUG, "after edit %d", i);
            seen = slurp(out).find("after edit") != std::string::npos;
        }
        bool before = slurp(out).find("before edit") != std::string::npos;
        qz_log_uninit();
        return seen && !before;
    };
    EXPECT_TRUE(body());
}
