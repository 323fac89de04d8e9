// Record <-> JSON mapping: member order, unknown and missing members, arrays,
// text cuts, conversions, the read limit and the other build's files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "param/json_transfer.h"
#include "param_fixture.h"

using namespace qz::test;

namespace {

// Maps parameter records to JSON and back through tables whose entries point into the record.
// Factory and Device each hold one record filled with defaults; read() builds a table over it and
// applies a text, so a test compares the record afterwards with the defaults it started from.
// Printing goes the other way, through the capture sink into g_out, and is compared with stored
// golden files for the role being built. The file tests at the end add the size limit and the way
// a file is replaced on disk.
struct Factory {
    qz_param_factory_infos_t rec;
    Factory() { qz_factory_param_defaults(&rec); }
    int read(const std::string& text) {
        qz_factory_param_table t(&rec);
        return qz_json_transfer_to_struct(text.c_str(), t.root());
    }
};

// The device record's counterpart of Factory. The table is built anew for each read and points
// into rec, so it must not outlive this object.
struct Device {
    qz_param_deviceinfos_t rec;
    Device() { qz_device_param_defaults(&rec); }
    int read(const std::string& text) {
        qz_device_param_table t(&rec);
        return qz_json_transfer_to_struct(text.c_str(), t.root());
    }
};

// Holds only the latest printed text, so a test has to compare it before printing again.
std::string g_out;
// Takes exactly len bytes and does not rely on a terminator. The third argument is unused here,
// which is why the tests can pass "x". Returning 0 reports success to the printer.
int capture(const char* text, int len, const char*) {
    g_out.assign(text, static_cast<size_t>(len));
    return 0;
}

}  // namespace

TEST(JsonTransfer, DefaultsPrintAsGolden) {
    Device d;
    qz_device_param_table dt(&d.rec);
    ASSERT_EQ(qz_struct_transfer_to_json(dt.root(), capture, "x"), 0);
    EXPECT_EQ(g_out, golden(kRole, "devParam.json"));
    Factory f;
    qz_factory_param_table ft(&f.rec);
    ASSERT_EQ(qz_struct_transfer_to_json(ft.root(), capture, "x"), 0);
    EXPECT_EQ(g_out, golden(kRole, "factoryParam.json"));
}

TEST(JsonTransfer, MembersOutOfOrderUnknownAndMissing) {
    Factory f;
    // Groups and members in reverse order, an unknown member in the middle,
    // "autoMode" missing, a member of the wrong kind for an object.
    ASSERT_EQ(f.read(R"({
        "ssid_param": {"staPassword": "pw-new", "ssid": "net-new", "bogus": [1, 2], "secutity": 4},
        "user_param": {"defLanguage": 3, "language": 2},
        "unknown_group": {"username": "nobody"},
        "dev_info_param": 17,
        "channel_param": {"channel_num": 2, "country": "DE"}
    })"), 0);
    EXPECT_STREQ(f.rec.ssid_param.szPassword, "pw-new");
    EXPECT_STREQ(f.rec.ssid_param.szSSID, "net-new");
    EXPECT_EQ(f.rec.ssid_param.nEncryptType, 4);
    EXPECT_EQ(f.rec.ssid_param.nAutoMode, 1);  // missing: keeps its value
    EXPECT_EQ(f.rec.user_param.nLanguage, 2);
    EXPECT_EQ(f.rec.user_param.nDefLanguage, 3);
    EXPECT_STREQ(f.rec.user_param.szName, QZ_PARAM_DEF_USER_NAME);
    // The text gives a plain number for this group, so the whole group is skipped and the default
    // stays.
    EXPECT_STREQ(f.rec.dev_param.szSn, "1234567");
    EXPECT_STREQ(f.rec.channel_param.szCountry, "DE");
    EXPECT_EQ(f.rec.channel_param.nChannelNum, 2);
    EXPECT_STREQ(f.rec.user_param_name, "user_info");
}

TEST(JsonTransfer, ChannelListArrays) {
    std::string thirty = "[";
    for (int i = 0; i < 30; ++i) thirty += (i ? "," : "") + std::to_string(1000 + i);
    thirty += "]";
    Factory a;
    ASSERT_EQ(a.read(R"({"channel_param":{"channel_list":)" + thirty + "}}"), 0);
    // The field holds 24 entries: 1000 to 1023 are stored and the last six of the thirty are
    // dropped without an error.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(a.rec.channel_param.anChannellist[i], 1000 + i) << i;

    Factory b;
    // Thirteen default channels are listed; the language fills the other eleven entries with
    // zeros, which the comparison includes.
    const QZ_S32 before[24] = {36, 44, 52, 60, 104, 108, 116, 124, 132, 140, 149, 157, 165};
    ASSERT_EQ(memcmp(b.rec.channel_param.anChannellist, before, sizeof(before)), 0);
    // Entries that do not read as "%d" keep their values; 12.7 reads as 12.
    ASSERT_EQ(b.read(R"({"channel_param":{"channel_list":[1, "7", 12.7, 99999999999, -4]}})"), 0);
    // Entry by entry: 1 replaces 36, the string "7" leaves 44, 12.7 is cut to 12, 99999999999 does
    // not fit an int and leaves 60, and -4 replaces 104. Entries past the end of the shorter list
    // stay as they were.
    const QZ_S32 after[24] = {1, 44, 12, 60, -4, 108, 116, 124, 132, 140, 149, 157, 165};
    EXPECT_EQ(memcmp(b.rec.channel_param.anChannellist, after, sizeof(after)), 0);

    Factory c;  // not an array: ignored
    ASSERT_EQ(c.read(R"({"channel_param":{"channel_list":{"0":5}}})"), 0);
    EXPECT_EQ(memcmp(c.rec.channel_param.anChannellist, before, sizeof(before)), 0);
}

// Long texts are cut, not refused: 40 characters become 31 and "ABCDEF" becomes "ABC", each
// leaving room for the terminator.
TEST(JsonTransfer, TextsAreCutToTheirField) {
    Factory f;
    std::string longSsid(40, 's');
    ASSERT_EQ(f.read(R"({"ssid_param":{"ssid":")" + longSsid + R"(","staPassword":"123"},
                         "channel_param":{"country":"ABCDEF"}})"),
              0);
    EXPECT_EQ(std::string(f.rec.ssid_param.szSSID), std::string(31, 's'));
    EXPECT_STREQ(f.rec.channel_param.szCountry, "ABC");
    EXPECT_STREQ(f.rec.ssid_param.szPassword, "123");
}

// Single members convert more freely than array entries: a quoted number is accepted, and a value
// out of range is limited instead of skipped. 4294967297 is 2^32 + 1, so simply dropping the high
// bits would have given 1, not 2147483647.
TEST(JsonTransfer, IntegerConversions) {
    struct {
        const char* json;
        int want;
    } rows[] = {
        {"15", 15}, {"15.9", 15}, {"-3", -3}, {"\"42\"", 42}, {"true", 1}, {"4294967297", 2147483647},
    };
    for (auto& r : rows) {
        Factory f;
        ASSERT_EQ(f.read(std::string(R"({"channel_param":{"channel_num":)") + r.json + "}}"), 0) << r.json;
        EXPECT_EQ(f.rec.channel_param.nChannelNum, r.want) << r.json;
    }
}

// Covers broken text and also valid JSON whose top level is not an object. Both records start from
// the same defaults, so the byte comparison shows that a refused text changed nothing.
TEST(JsonTransfer, BadTextLeavesRecord) {
    for (const char* text : {"", "{", "{\"user_param\":", "[1,2]", "\"text\"", "null", "42", "garbage"}) {
        Factory f, ref;
        EXPECT_EQ(f.read(text), -1) << text;
        EXPECT_EQ(memcmp(&f.rec, &ref.rec, sizeof(f.rec)), 0) << text;
    }
}

TEST(JsonTransfer, EmptyArrayLeftOutAndUnknownTypesFail) {
    int nums[2] = {7, 8};
    // The count of 0 decides, even though the data pointer is valid: the member is left out of the
    // output altogether.
    json_array_data_s empty = {JSON_INT, 0, nums};
    float fl = 1.5f;
    json_data_elem_s t1[] = {qz_json_elem_int("a", &nums[0]), qz_json_elem_array("list", &empty),
                             {"f", JSON_FLOAT, &fl, sizeof(fl)}, qz_json_elem_end()};
    ASSERT_EQ(qz_struct_transfer_to_json(t1, capture, "x"), 0);
    EXPECT_EQ(g_out, "{\n  \"a\":7,\n  \"f\":1.5\n}");
    // 1e300 is beyond the range of a float and becomes infinity. The members also come in the
    // opposite order to the table.
    ASSERT_EQ(qz_json_transfer_to_struct(R"({"f": 1e300, "a": 3})", t1), 0);
    EXPECT_EQ(nums[0], 3);
    EXPECT_TRUE(std::isinf(fl));

    // The pointer is only a placeholder here: printing has to fail on the type, once for an array
    // of strings and once for a type number outside the known ones.
    json_array_data_s strs = {JSON_STRING, 2, nums};
    json_data_elem_s t2[] = {qz_json_elem_array("list", &strs), qz_json_elem_end()};
    EXPECT_EQ(qz_struct_transfer_to_json(t2, capture, "x"), -1);
    json_data_elem_s t3[] = {{"odd", static_cast<json_val_type_e>(9), nums, 4}, qz_json_elem_end()};
    EXPECT_EQ(qz_struct_transfer_to_json(t3, capture, "x"), -1);
}

TEST(JsonTransfer, OtherBuildFileKeepsOwnFields) {
    // A file of the other build: shared members are taken, the other's own
    // members ignored, and this build's own fields keep their values.
    Factory f;
#ifdef QZ_BUILD_TX
    snprintf(f.rec.dev_param.szApIp, sizeof(f.rec.dev_param.szApIp), "10.0.0.1");
#else
    snprintf(f.rec.dev_param.szTxIp, sizeof(f.rec.dev_param.szTxIp), "10.0.0.1");
#endif
    snprintf(f.rec.dev_param.szSn, sizeof(f.rec.dev_param.szSn), "changed");
    // Neither role uses 9, so the checks below can tell that the value was replaced by the one in
    // the other role's file.
    f.rec.connect_relation_param.nMaxConnectCount = 9;
    ASSERT_EQ(f.read(golden(kOtherRole, "factoryParam.json")), 0);
    EXPECT_STREQ(f.rec.dev_param.szSn, "1234567");
#ifdef QZ_BUILD_TX
    EXPECT_STREQ(f.rec.dev_param.szApIp, "10.0.0.1");
    EXPECT_EQ(f.rec.connect_relation_param.nMaxConnectCount, 1);
#else
    EXPECT_STREQ(f.rec.dev_param.szTxIp, "10.0.0.1");
    EXPECT_EQ(f.rec.connect_relation_param.nMaxConnectCount, 2);
#endif
    Device d;
    // Set away from the value in the file, so that finding 1 afterwards proves the shared member
    // was read.
    d.rec.debug_param.nClearLastFrame = 5;
    ASSERT_EQ(d.read(golden(kOtherRole, "devParam.json")), 0);
    EXPECT_EQ(d.rec.debug_param.nClearLastFrame, 1);
}

// Gives the file tests a temporary root, so the absolute paths they use stay inside it.
class JsonFile : public RootTest {};

TEST_F(JsonFile, ReadLimitAndAtomicWrite) {
    // A valid object padded with blanks to exactly the limit, and one byte over.
    std::string body = R"({"channel_param":{"channel_num":77}})";
    for (size_t size : {size_t{QZ_JSON_FILE_MAX}, size_t{QZ_JSON_FILE_MAX + 1}}) {
        // Trailing blanks are legal after a JSON value, so both texts parse alike and only their
        // length can make the difference.
        std::string text = body + std::string(size - body.size(), ' ');
        root.write("/tmp/cfgfs/param/big.json", text);
        Factory f;
        qz_factory_param_table t(&f.rec);
        int rc = qz_json_file_transfer_to_struct("/tmp/cfgfs/param/big.json", t.root());
        bool fits = size <= QZ_JSON_FILE_MAX;
        EXPECT_EQ(rc, fits ? 0 : -1) << size;
        // 13 is the default, so the file that is one byte too long must leave the record
        // untouched.
        EXPECT_EQ(f.rec.channel_param.nChannelNum, fits ? 77 : 13) << size;
    }
    Factory f;
    qz_factory_param_table t(&f.rec);
    EXPECT_EQ(qz_json_file_transfer_to_struct("/tmp/cfgfs/param/missing.json", t.root()), -1);
    EXPECT_EQ(qz_json_file_transfer_to_struct("/tmp/cfgfs/param", t.root()), -1);  // a folder

    // The writer leaves no temporary file and creates the file 0600.
    ASSERT_EQ(qz_struct_transfer_to_json_file(t.root(), "/tmp/cfgfs/param/out.json"), 0);
    // The reads above failed and left f at its defaults, which is why the written file has to
    // match the golden one.
    EXPECT_EQ(root.read("/tmp/cfgfs/param/out.json"), golden(kRole, "factoryParam.json"));
    EXPECT_FALSE(exists(root.at("/tmp/cfgfs/param/out.json.tmp")));
    struct stat st;
    ASSERT_EQ(stat(root.at("/tmp/cfgfs/param/out.json").c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder that does not exist is reported.
    EXPECT_EQ(qz_struct_transfer_to_json_file(t.root(), "/tmp/cfgfs/nowhere/out.json"), -1);

    // Whatever sits at the temporary name (a link planted to another file,
    // a leftover of a writer that died) is never written through.
    root.write("/elsewhere", "untouched");
    ASSERT_EQ(symlink(root.at("/elsewhere").c_str(), root.at("/tmp/cfgfs/param/out.json.tmp").c_str()), 0);
    ASSERT_EQ(qz_struct_transfer_to_json_file(t.root(), "/tmp/cfgfs/param/out.json"), 0);
    // The link's target must be unchanged while the real file is complete: the writer has to
    // replace the name, not open what it points to.
    EXPECT_EQ(root.read("/elsewhere"), "untouched");
    EXPECT_EQ(root.read("/tmp/cfgfs/param/out.json"), golden(kRole, "factoryParam.json"));
    // A leftover plain file must neither block the next write nor end up in its result.
    root.write("/tmp/cfgfs/param/out.json.tmp", "leftover");
    ASSERT_EQ(qz_struct_transfer_to_json_file(t.root(), "/tmp/cfgfs/param/out.json"), 0);
    EXPECT_EQ(root.read("/tmp/cfgfs/param/out.json"), golden(kRole, "factoryParam.json"));
}
