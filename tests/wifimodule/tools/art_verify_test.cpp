// The calibration-data check: which of the two sources is bad decides
// whether the platform script backs the data up or recovers the partition.
#include <filesystem>
#include <string>
#include <vector>

#include "hostroot/hostroot.h"
#include "support/temp_root.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace qz::test {
namespace {

// Calibration data whose check bytes (4096, 4097) are `mark`; `size` bytes.
std::string art(char mark, size_t size = 4098, char fill = 'a') {
    // The bound on size lets a short image carry only part of the mark: with size 4097 only byte
    // 4096 is set, and with 4096 or less neither is.
    std::string s(size, fill);
    for (size_t i = 4096; i < 4098 && i < size; i++) s[i] = mark;
    return s;
}

// The two good images differ in length and fill, so a copy made from one source to the other would
// show when the contents are compared.
const std::string kGood = art(2);
const std::string kGoodOther = art(2, 4200, 'b');

class ArtVerify : public RootTest {
protected:
    void SetUp() override { ASSERT_EQ(qz_hostroot_prepare_module(root.path(), "ap"), 0); }
};

TEST_F(ArtVerify, ScriptRunsByWhichSourceIsBad) {
    struct Case {
        const char* what;
        const char* file;  // nullptr: missing
        const char* partition;
        const char* calls;  // the script's record
        const char* fileAfter;
        const char* partitionAfter;
    };
    // Indexes 0 to 4096 exist, so the first check byte is right and the second is absent. Such
    // data has to count as bad.
    const std::string shortData = art(2, 4097);
    const std::string badMark = art(1);
    // A bad or missing file leads to a backup whatever the partition holds; recover is expected
    // only when the file is good and the partition is bad. The images hold no zero byte, so
    // passing them as C strings loses nothing, and the strings outlive the table that points into
    // them.
    const std::vector<Case> cases = {
        {"both good", kGood.c_str(), kGoodOther.c_str(), "", kGood.c_str(), kGoodOther.c_str()},
        {"file bad, partition bad", badMark.c_str(), badMark.c_str(), "artOperate.sh backup\n", badMark.c_str(),
         badMark.c_str()},
        {"file bad, partition good", badMark.c_str(), kGood.c_str(), "artOperate.sh backup\n", kGood.c_str(),
         kGood.c_str()},
        {"file good, partition bad", kGood.c_str(), badMark.c_str(), "artOperate.sh recover\n", kGood.c_str(),
         kGood.c_str()},
        {"file missing", nullptr, kGood.c_str(), "artOperate.sh backup\n", kGood.c_str(), kGood.c_str()},
        // Byte 4097 is never read: the old check compared what the buffer held.
        {"partition one byte short", kGood.c_str(), shortData.c_str(), "artOperate.sh recover\n", kGood.c_str(),
         kGood.c_str()},
    };
    for (const auto& c : cases) {
        // The record is removed before each case, so the calls compared below belong to this run
        // alone. Removing the image as well is what makes the "file missing" case real.
        fs::remove(root.at("/var/calls.log"));
        fs::remove(root.at("/etc/artImage"));
        if (c.file) root.write("/etc/artImage", c.file);
        root.write("/dev/mtdblock5", c.partition);
        const auto r = run_tool(QZ_TOOL);
        // The exit status is 0 for bad data too, so the outcome has to be read from the script's
        // record and the contents.
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(root.calls(), c.calls) << c.what << "\n" << r.out;
        // Comparing inside EXPECT_TRUE makes a failure print the case's name instead of two images
        // of over 4000 bytes.
        EXPECT_TRUE(root.read("/etc/artImage") == c.fileAfter) << c.what;
        EXPECT_TRUE(root.read("/dev/mtdblock5") == c.partitionAfter) << c.what;
    }
}

TEST_F(ArtVerify, PrintsItsChecks) {
    root.write("/etc/artImage", kGood);
    // Any mark used here other than 2 is reported as an error, and the values read are printed in
    // decimal: 7 gives buf[0]=7,buf[1]=7.
    root.write("/dev/mtdblock5", art(7));
    const auto r = run_tool(QZ_TOOL);
    const std::string stars(26, '*');
    EXPECT_NE(r.out.find("buf[0]=2,buf[1]=2\n" + stars + "\n/etc/artImage check is right\n" + stars + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("buf[0]=7,buf[1]=7\n" + stars + "\n/dev/mtdblock5 check is error\n" + stars + "\n"),
              std::string::npos)
        << r.out;
    fs::remove(root.at("/etc/artImage"));
    EXPECT_NE(run_tool(QZ_TOOL).out.find("open /etc/artImage error!!\n"), std::string::npos);
}

}  // namespace
}  // namespace qz::test
