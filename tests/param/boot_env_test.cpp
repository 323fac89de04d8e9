// Boot environment through the fw_printenv / fw_setenv stand-ins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "param/boot_env.h"
#include "support/temp_root.h"

using qz::test::RootTest;

class BootEnv : public RootTest {};

TEST_F(BootEnv, SetThenGetThroughTheTools) {
    ASSERT_EQ(qz_env_param_set("hardid", "0x2a"), 0);
    ASSERT_EQ(qz_env_param_set("logo", "a b;$(reboot)"), 0);  // no shell sees it
    EXPECT_EQ(root.read("/var/fw_env"), "hardid=0x2a\nlogo=a b;$(reboot)\n");
    char val[16] = {};
    ASSERT_EQ(qz_env_param_get("hardid", val, sizeof(val)), 0);
    EXPECT_STREQ(val, "0x2a");
    ASSERT_EQ(qz_env_param_get("logo", val, sizeof(val)), 0);
    EXPECT_STREQ(val, "a");  // a value ends at the first blank
    EXPECT_EQ(root.calls().find("reboot\n"), std::string::npos);
    EXPECT_NE(root.calls().find("fw_setenv hardid 0x2a\n"), std::string::npos);

    ASSERT_EQ(qz_env_param_set("logo", ""), 0);  // removes it
    EXPECT_EQ(root.read("/var/fw_env"), "hardid=0x2a\n");
    EXPECT_EQ(qz_env_param_get("logo", val, sizeof(val)), -1);
}

// The lines before the real one are decoys: the name inside another value, as the end of a longer
// name and as the start of one. The carriage return after TX01 must not become part of the value.
TEST_F(BootEnv, GetMatchesWholeNamesAtLineStart) {
    root.write("/var/fw_env",
               "bootargs=mem=64M hardid=9\n"
               "xhardid=1\n"
               "hardid_old=2\n"
               "hardid=TX01\r\n"
               "logo=3\n");
    char val[8];
    // Filled with nonzero bytes, so the string ends only where the getter itself writes a
    // terminator.
    memset(val, 0x7F, sizeof(val));
    ASSERT_EQ(qz_env_param_get("hardid", val, sizeof(val)), 0);
    EXPECT_STREQ(val, "TX01");
    ASSERT_EQ(qz_env_param_get("logo", val, sizeof(val)), 0);
    EXPECT_STREQ(val, "3");

    // TX01 needs five bytes with its terminator; the getter has to fail instead of returning a cut
    // value.
    char small[4];
    EXPECT_EQ(qz_env_param_get("hardid", small, sizeof(small)), -1);  // does not fit
    EXPECT_EQ(qz_env_param_get("nothere", val, sizeof(val)), -1);
    EXPECT_EQ(qz_env_param_get("logo=", val, sizeof(val)), -1);
    EXPECT_EQ(qz_env_param_get(nullptr, val, sizeof(val)), -1);
    EXPECT_EQ(qz_env_param_get("logo", nullptr, 4), -1);
}

TEST_F(BootEnv, SetRefusesWhatCannotPassWhole) {
    root.write("/var/fw_env", "hardid=1\n");
    // The prefix is 20 characters, so tooLong has 108 and makes a command of 128. fits has 107,
    // which gives 127 and leaves room for a terminator in 128.
    const std::string tooLong(128 - strlen("/bin/fw_setenv logo "), 'x');
    const std::string fits(tooLong.size() - 1, 'x');
    struct {
        const char* name;
        const char* val;
    } refused[] = {
        {"logo", "1\nhardid=2"}, {"logo", "tab\there"}, {"lo=go", "1"}, {"", "1"},
        {"lo go", "1"},          {nullptr, "1"},        {"logo", nullptr}, {"logo", tooLong.c_str()},
    };
    for (auto& r : refused) EXPECT_EQ(qz_env_param_set(r.name, r.val), -1) << (r.name ? r.name : "(null)");
    EXPECT_EQ(root.read("/var/fw_env"), "hardid=1\n");
    // An empty log shows that refused values are stopped before a tool is started.
    EXPECT_EQ(root.calls(), "");
    EXPECT_EQ(qz_env_param_set("logo", fits.c_str()), 0);
    EXPECT_EQ(root.read("/var/fw_env"), "hardid=1\nlogo=" + fits + "\n");
}

TEST_F(BootEnv, MissingToolsFail) {
    unlink(root.at("/bin/fw_printenv").c_str());
    unlink(root.at("/bin/fw_setenv").c_str());
    char val[8];
    EXPECT_EQ(qz_env_param_get("hardid", val, sizeof(val)), -1);
    EXPECT_EQ(qz_env_param_set("hardid", "1"), -1);
}
