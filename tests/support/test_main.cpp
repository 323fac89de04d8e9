// Test main: logging goes to standard error at WARN, or at the level named by
// QZ_TEST_LOG_LEVEL.
#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <cstdlib>
#include <sstream>
#include <string>

// Lets GoogleTest take its own flags out of the arguments, then builds the log4cplus configuration
// as text in memory, so no configuration file has to be found, and returns the result of the run
// as the exit code.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Lives until main returns, because its destructor shuts log4cplus down.
    log4cplus::Initializer init;
    const char* level = getenv("QZ_TEST_LOG_LEVEL");
    std::istringstream cfg(std::string("log4cplus.rootLogger=") + (level ? level : "WARN") +
                           ", ERR\n"
                           "log4cplus.appender.ERR=log4cplus::ConsoleAppender\n"
                           "log4cplus.appender.ERR.logToStdErr=true\n"
                           "log4cplus.appender.ERR.layout=log4cplus::PatternLayout\n"
                           "log4cplus.appender.ERR.layout.ConversionPattern=%-5p %c - %m%n\n");
    log4cplus::PropertyConfigurator pc(cfg);
    pc.configure();
    return RUN_ALL_TESTS();
}
