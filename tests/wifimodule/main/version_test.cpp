// The version record read from the module's information folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_root.h"
#include "support/wifi_log_capture.h"
#include "wifimodule/main/qz_version.h"

namespace qz::test {
namespace {

// Loads the version record from files in a fresh root and reads it back through buffers of several
// sizes. Each case writes its files before the manager loads them, and the exit at the end must
// clear the record, so nothing carries over to the next case. A missing version file is logged but
// does not make loading fail.
TEST(WifiVersion, FirstLineCutTo15Characters) {
    struct Case {
        const char* content;  // nullptr: no file
        const char* version;
    } cases[] = {
        {"V1.0.0\nsecond line\n", "V1.0.0"},
        {"V1.2.3-rc4-build-0042\n", "V1.2.3-rc4-buil"},
        {"V9\r\n", "V9"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        TempRoot root;
        WifiLogCapture log;
        root.write("/etc/qz_info/project", "WIFI_STA\n");
        if (c.content) root.write("/etc/qz_info/version", c.content);
        ASSERT_EQ(qz_version_manager(), 0);
        // Filled beforehand, so an empty version has to be written out rather than just left
        // alone.
        char v[16] = "junk";
        ASSERT_EQ(qz_version_get_device_version(v, sizeof(v)), 0);
        EXPECT_STREQ(v, c.version) << (c.content ? c.content : "(none)");
        char p[64] = "junk";
        // A larger buffer is taken as 16 bytes.
        ASSERT_EQ(qz_version_get_device_project(p, sizeof(p)), 0);
        EXPECT_STREQ(p, "WIFI_STA");
        EXPECT_EQ(log.count("intput len too long, adjust len=16"), 1);
        if (!c.content) {
            EXPECT_EQ(log.count("open filename:/etc/qz_info/version error!!!"), 1);
        }
        // Four bytes hold three characters and the terminator.
        char small[4];
        qz_version_get_device_project(small, sizeof(small));
        EXPECT_STREQ(small, "WIF");
        qz_version_exit();
        qz_version_get_device_project(p, 16);
        EXPECT_STREQ(p, "");
    }
}

}  // namespace
}  // namespace qz::test
