// The package scan over outside input: every malformed package ends in its
// result code without reading out of bounds, and only new, checked items are
// offered for installation.
#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.h"
#include "support/temp_root.h"
#include "upgrade/pkg_fixture.h"
#include "upgrade/qz_upgrade_pkg.h"

using qz::sim::Entry;
using qz::sim::dir_entry;
using qz::sim::item_entry;
using qz::sim::make_tar;
using namespace qz::test;

namespace {

// With the 64-byte header the kernel entry is 3064 bytes and fills six 512-byte blocks. Its data
// starts at 1024, behind the directory's and its own tar header, and the appfs tar header follows
// at 4096.
constexpr size_t kKernelLen = 3000;
constexpr size_t kAppLen = 5000;

// The cases change entries by position: 0 is the directory, 1 the kernel, 2 the appfs item. A new
// entry belongs at the end.
std::vector<Entry> base_entries() {
    std::string d = pkg_dir();
    return {dir_entry(d), item_entry(d + "kernel_S1.0.0.3.img", kKernelLen, 1),
            item_entry(d + "appfs_S2.0.0.0.img", kAppLen, 9)};
}

// The tweak runs after the payload is set and before the image is built, so a false ihSize ends up
// in the header while the payload keeps its 3000 bytes.
Entry image_entry(const std::string& name, const std::function<void(qz::sim::ImageRecipe&)>& tweak) {
    qz::sim::ImageRecipe s;
    s.data.assign(kKernelLen, 0x5A);
    tweak(s);
    Entry e;
    e.name = name;
    e.data = qz::sim::make_image(s);
    return e;
}

std::vector<uint8_t> with_kernel(const Entry& kernel) {
    auto e = base_entries();
    e[1] = kernel;
    return make_tar(e);
}

// The text replaces the kernel's size field only; the entry's data stays as it was. A correct
// field would hold 3064 in octal, 5770.
std::vector<uint8_t> with_size_field(const std::string& raw) {
    auto e = base_entries();
    e[1].rawSize = raw;
    return make_tar(e);
}

struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> pkg;
    int r;
    bool fw, kernel, appfs;  // found with good CRC (fw: found)
    qz_upgrade_hardid_t b = board();
    qz_param_versioninfo_t inst = installed();
};

const std::string kDir = pkg_dir();

std::vector<Case> cases() {
    // A bad image gives -1 but the scan goes on, so the other item is still found. A fault in the
    // archive itself also gives -1 and leaves no item found, not even one read before it. The
    // refusals -2 to -5 leave none either.
    std::vector<Case> t = {
        {"whole package", [] { return make_tar(base_entries()); }, 0, true, true, true},
        {"package version installed", [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("H120_S1.0.0.0/"));
                                           return make_tar(e); }, -5, false, false, false},
        {"no directory entry", [] { auto e = base_entries(); e.erase(e.begin()); return make_tar(e); },
         0, false, true, true},
        {"directory without trailing slash", [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("H120_S1.2.3.4"));
                                                  // The entry is still taken as the package directory,
                                                  // so the slash is not what marks it.
                                                  return make_tar(e); }, 0, true, true, true},
        {"item version installed is skipped",
         [] { auto e = base_entries(); e[1] = item_entry(kDir + "kernel_S1.0.0.0.img", 100); return make_tar(e); },
         0, true, false, true},
        {"other regular file and a link entry",
         [] { auto e = base_entries(); e.push_back(item_entry(kDir + "readme.txt", 10));
              // Neither entry matches an item, and neither disturbs the ones before it. The link
              // is a directory entry with its type changed to '2'.
              Entry l = dir_entry(kDir + "link"); l.type = '2'; e.push_back(l); return make_tar(e); },
         0, true, true, true},
        {"tag H1A0 on board H123", [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("H1A0_S1.2.3.4/"));
                                        // Only the first digit behind the H has to agree: 1A0 and
                                        // 123 both start with 1.
                                        return make_tar(e); }, 0, true, true, true},
        {"tag H210 on board H123", [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("H210_S1.2.3.4/"));
                                        // Here the first digits are 2 and 1, so the package is for
                                        // another board.
                                        return make_tar(e); }, -3, false, false, false},
        {"no tag in the directory", [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("S1.2.3.4/"));
                                         // The same code is used for an item version that cannot
                                         // be read, as in the rows further down.
                                         return make_tar(e); }, -2, false, false, false},
        {"package version unreadable", [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("H120_1.2.3.4/"));
                                            // The digits need an S or V before them; without it
                                            // the version is unreadable.
                                            return make_tar(e); }, -4, false, false, false},
        {"package version too long for 12 bytes",
         [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("H120_S1000.2000.3000.4000/")); return make_tar(e); },
         -4, false, false, false},
        {"item version too long for 12 bytes",
         [] { auto e = base_entries(); e[1] = item_entry(kDir + "kernel_S1.22.333.44.img", 10); return make_tar(e); },
         -2, false, false, false},
        {"negative item version",
         [] { auto e = base_entries(); e[1] = item_entry(kDir + "kernel_S-1.0.0.3.img", 10); return make_tar(e); },
         -2, false, false, false},
        {"corrupt payload byte", [] { auto e = base_entries(); e[1].data[64 + 100] ^= 0x40; return make_tar(e); },
         -1, true, false, true},
        {"bad image magic", [] { return with_kernel(image_entry(kDir + "kernel_S1.0.0.3.img",
                                                               [](auto& s) { s.magic = 0x27051957; })); },
         -1, true, false, true},
        {"bad image arch", [] { return with_kernel(image_entry(kDir + "kernel_S1.0.0.3.img",
                                                              [](auto& s) { s.arch = 3; })); },
         -1, true, false, true},
        {"bad header CRC", [] { return with_kernel(image_entry(kDir + "kernel_S1.0.0.3.img",
                                                              [](auto& s) { s.badHcrc = true; })); },
         -1, true, false, true},
        {"entry shorter than 64 + ih_size",
         [] { return with_kernel(image_entry(kDir + "kernel_S1.0.0.3.img",
                                             [](auto& s) { s.ihSize = kKernelLen + 1; })); },
         -1, true, false, true},
        {"ih_size 0", [] { return with_kernel(image_entry(kDir + "kernel_S1.0.0.3.img",
                                                         [](auto& s) { s.ihSize = 0; })); },
         -1, true, false, true},
        {"entry under 64 bytes", [] { auto e = base_entries(); e[1].data.resize(40); return make_tar(e); },
         -1, true, false, true},
        {"size 4 GiB - 1 (negative in 32 bits)", [] { return with_size_field("37777777777"); },
         -1, false, false, false},
        {"size of 11 sevens", [] { return with_size_field("77777777777"); }, -1, false, false, false},
        {"size of 12 digits", [] { return with_size_field("000000000001"); }, -1, false, false, false},
        {"base-256 size", [] { return with_size_field(std::string("\x80\0\0\0\0\0\0\0\0\0\x0b\xb8", 12)); },
         -1, false, false, false},
        {"junk in size", [] { return with_size_field("0000000564x"); }, -1, false, false, false},
        {"bad tar checksum", [] { auto e = base_entries(); e[2].badChksum = true; return make_tar(e); },
         -1, false, false, false},
        {"not ustar", [] { auto e = base_entries(); e[2].magic = "gnutar"; return make_tar(e); },
         -1, false, false, false},
        {"truncated archive", [] { auto p = make_tar(base_entries()); p.resize(512 * 4 + 100); return p; },
         -1, false, false, false},
        {"no end block", [] { return make_tar(base_entries(), false); }, -1, false, false, false},
        {"100-character name without NUL",
         [] { auto e = base_entries(); e[1].name = std::string("kernel_S1.0.0.3_") + std::string(84, 'n');
              // 16 + 84 characters fill the 100-byte name field completely. The kernel is found
              // without the package directory in front and without .img at the end.
              return make_tar(e); }, 0, true, true, true},
        {"no NUL in any field", [] { auto e = base_entries();
                                     // Appending 100 characters and then cutting to 100 makes each
                                     // name exactly as long as its field. Slashes behind the
                                     // directory and x's behind the files leave the versions
                                     // readable.
                                     for (auto& x : e) {
                                         x.fullFields = true;
                                         x.name.append(100, x.type == '5' ? '/' : 'x');
                                         x.name.resize(100);
                                     }
                                     return make_tar(e); }, 0, true, true, true},
    };
    // H210 is refused with -3 on board H123 above, so passing here is due to the state alone. The
    // row stands outside the list because it sets its own board.
    Case unreadable{"board key unreadable accepts any tag",
                    [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("H210_S1.2.3.4/")); return make_tar(e); },
                    0, true, true, true};
    unreadable.b = board(0, EM_HARDID_UNREADABLE);
    t.push_back(unreadable);
    Case emptyKey{"board key empty: tag H0xx only",
                  [] { auto e = base_entries(); e[0] = dir_entry(pkg_dir("H123_S1.2.3.4/")); return make_tar(e); },
                  -3, false, false, false};
    // The tag is 0, so H123 fails on its first digit just as H210 does on board H123.
    emptyKey.b = board(0, EM_HARDID_EMPTY);
    t.push_back(emptyKey);
    return t;
}

}  // namespace

TEST(PkgScan, CaseTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // The package is built only now, by the row's own function, so a change made for one row
        // cannot reach another.
        ScanResult s = scan(c.pkg(), c.inst, c.b);
        EXPECT_EQ(s.r, c.r);
        if (c.r == 0) {
            EXPECT_EQ(s.fw().found, c.fw ? 1 : 0);
        }
        EXPECT_EQ(s.kind(1).found && s.kind(1).crcok, c.kernel);
        EXPECT_EQ(s.kind(6).found && s.kind(6).crcok, c.appfs);
        // Never offered: boot loader, root fs, and the other-file slot.
        EXPECT_FALSE(s.kind(0).found || s.kind(2).found);
    }
}

TEST(PkgScan, FoundItemsCarryOffsetVersionAndCheckedSize) {
    qz::test::LogCapture log("upgrade.upgrade_pri");
    auto e = base_entries();
    // The appfs entry carries 100 bytes beyond what its header covers: only
    // the covered bytes may be installed.
    qz::sim::ImageRecipe s;
    s.data.assign(kAppLen, 0x33);
    // The entry is 5064 bytes long but the header covers 4900, so the size to install is 64 + 4900
    // = 4964.
    s.ihSize = kAppLen - 100;
    e[2].data = qz::sim::make_image(s);
    ScanResult r = scan(make_tar(e));
    ASSERT_EQ(r.r, 0);
    const image_info_t& k = r.kind(1);
    // Two tar headers come before the kernel's data, the directory's and its own; a directory has
    // no data blocks.
    EXPECT_EQ(k.offset, 512 * 2);
    EXPECT_EQ(k.size, 64 + kKernelLen);
    // First and last number in one check: 1 * 1000 + 3 for version 1.0.0.3.
    EXPECT_EQ(k.ver[0] * 1000 + k.ver[3], 1003);
    EXPECT_STREQ(k.mtddev, "/dev/mtd2");
    const image_info_t& a = r.kind(6);
    EXPECT_EQ(a.size, 64 + kAppLen - 100);
    EXPECT_STREQ(a.mtddev, "/dev/mtd4");
    EXPECT_EQ(r.fw().ver[1], 2);
    QZ_U32 crc = 0;
    EXPECT_EQ(qz_upgrade_item_verified(&a, &crc), 0);
    image_info_t other = a;
    // The item must match what the scan checked; one byte more in size is enough to be refused.
    other.size += 1;
    EXPECT_EQ(qz_upgrade_item_verified(&other, &crc), -1);

    auto bad = base_entries();
    // The bit is flipped after the image was built, so the header stays valid and only the data
    // CRC fails. The count of 1 below also shows that the first scan logged no such line.
    bad[1].data[64 + 5] ^= 1;
    EXPECT_EQ(scan(make_tar(bad)).r, -1);
    EXPECT_EQ(log.count("Image kernel bad data checksum"), 1);
}

TEST(PkgScan, SecondScanStartsFromClearRecords) {
    ASSERT_EQ(scan(make_tar(base_entries())).kind(1).found, 1);
    auto e = base_entries();
    // This removes the kernel and leaves the directory and the appfs item, a package that still
    // scans with 0.
    e.erase(e.begin() + 1);
    ScanResult s = scan(make_tar(e));
    EXPECT_EQ(s.r, 0);
    EXPECT_EQ(s.kind(1).found, 0);
    EXPECT_EQ(s.kind(6).found, 1);
    // The earlier scan's kernel is no longer verified for the writer.
    image_info_t k = scan(make_tar(base_entries())).kind(1);
    // The result is dropped; the call is made for its effect on the scanner's records. k is a copy
    // and still says found, which must not be enough for the writer.
    scan(make_tar(e));
    QZ_U32 crc = 0;
    EXPECT_EQ(qz_upgrade_item_verified(&k, &crc), -1);
}

TEST(PkgScan, VersionTexts) {
    struct {
        const char* text;
        int ok;
        int v0, v3;
    } rows[] = {
        {"S1.2.3.4", 1, 1, 4},         {"v1.2.3.4", 1, 1, 4},      {"V10.0.0.7.img", 1, 10, 7},
        {"H120_S1.2.333.44", 1, 1, 44}, {"1.2.3.4", 0, 0, 0},       {"S1.2.3", 0, 0, 0},
        {"S1.2.3.-4", 0, 0, 0},        {"S 1.2.3.4", 0, 0, 0},     {"S1.22.333.44", 0, 0, 0},
        {"S9999999999.1.1.1", 0, 0, 0}, {"", 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // Starting from 9 shows that a failed call writes zeros and does not leave the old numbers
        // in place.
        int v[4] = {9, 9, 9, 9};
        EXPECT_EQ(_getVersion(r.text, v), r.ok);
        EXPECT_EQ(v[0], r.v0);
        EXPECT_EQ(v[3], r.v3);
    }
    // Numbers compare by their low 8 bits.
    qz_param_versioninfo_t inst = installed("v1.0.0.0");
    int same[4] = {257, 0, 0, 0}, older[4] = {0, 9, 0, 0};
    EXPECT_EQ(_checkSoftVerValid("fwver", same, &inst), 0);
    EXPECT_EQ(_checkSoftVerValid("fwver", older, &inst), 1);
    int zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(_checkSoftVerValid("ubootver", zero, &inst), 0);
}

class PkgHardId : public qz::test::RootTest {};

TEST_F(PkgHardId, BoardTagAndStickPrefix) {
    // An empty environment, an empty key and a key without a tag are three separate states,
    // because the scan treats them differently. For a usable tag the prefix has the last digit set
    // to 0: H123 gives H120 and H1AF gives H1A0.
    struct {
        const char* env;
        QZ_UPGRADE_HARDID_STATE_T st;
        const char* prefix;
    } rows[] = {
        {"", EM_HARDID_UNREADABLE, nullptr},
        {"hardid=\n", EM_HARDID_EMPTY, nullptr},
        {"hardid=board\n", EM_HARDID_NO_TAG, nullptr},
        {"hardid=HW_H123\n", EM_HARDID_OK, QZ_UPGRADE_PKG_PREFIX "H120"},
        {"hardid=H1AF\n", EM_HARDID_OK, QZ_UPGRADE_PKG_PREFIX "H1A0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.env);
        root.write("/var/fw_env", r.env);
        qz_upgrade_hardid_t b;
        // Reading returns 0 even when there is no usable tag; what was found is in enState.
        ASSERT_EQ(qz_upgrade_read_hardid(&b), 0);
        EXPECT_EQ(b.enState, r.st);
        char prefix[32] = {};
        // Without a tag there is no prefix to build, so the three rows with a null prefix expect
        // -1.
        EXPECT_EQ(_qz_get_valid_fwPrefix(&b, prefix, sizeof(prefix)), r.prefix ? 0 : -1);
        if (r.prefix) {
            EXPECT_STREQ(prefix, r.prefix);
        }
    }
}
