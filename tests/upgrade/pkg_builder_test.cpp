// The records and the package builder against real tools: CRC-32 as zlib
// computes it, image headers as mkimage writes and reads them, archives as
// GNU tar, busybox tar and python's tarfile write and read them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/temp_root.h"
#include "upgrade/pkg_fixture.h"
#include "upgrade/qz_crc.h"
#include "upgrade/qz_upgrade_image.h"

using namespace qz::test;

namespace {

// Runs a command line of the test's own (fixed text and temp paths); its
// standard output, and the exit status in *rc.
std::string run(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    // popen hands the text to a shell, so "cd" and "&&" work in it. Only standard output is
    // collected; error text goes wherever the test's own goes.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // pclose gives the raw wait status, not the bare exit code: an exit with 1 shows up as 256 on
    // Linux. Callers should compare it with 0 only.
    int st = pclose(p);
    if (rc) *rc = st;
    return out;
}

bool have(const char* tool) { return access(tool, X_OK) == 0; }

// (type, size, name without a trailing '/') per entry, as a tool lists them.
std::string gnu_listing(const std::string& tarFile) {
    // Each line is split at white space into mode, owner, size, date, time and name, so a name
    // with a space in it would be cut at the space.
    std::istringstream in(run("tar -tvf " + tarFile));
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string mode, owner, size, date, time, name;
        f >> mode >> owner >> size >> date >> time >> name;
        // Python's tarfile drops the slash at the end of a directory name and GNU tar prints it,
        // so it is removed here to make the two listings comparable.
        if (!name.empty() && name.back() == '/') name.pop_back();
        // The mode's first letter is turned into the tar type flag, '5' for a directory and '0'
        // for everything else, because that flag is what the Python listing prints.
        out += std::string(1, mode[0] == 'd' ? '5' : '0') + " " + size + " " + name + "\n";
    }
    return out;
}

std::string python_listing(const std::string& tarFile) {
    // The program sits in double quotes for the shell and so uses none itself; the archive's path
    // follows as argv[1]. Its output has the line format of gnu_listing.
    return run("/usr/bin/python3 -c \"import sys, tarfile\n"
               "for m in tarfile.open(sys.argv[1]).getmembers(): print(m.type.decode(), m.size, m.name)\" " +
               tarFile);
}

}  // namespace

TEST(UpgradeRecords, CrcIsZlibsContinuedAcrossPieces) {
    const char* check = "123456789";
    EXPECT_EQ(CRC32(0, check, 9), 0xCBF43926u);
    // Cuts 0 and 9 make one of the pieces empty, so this also shows that an empty piece leaves a
    // running CRC unchanged.
    for (size_t cut = 0; cut <= 9; ++cut) EXPECT_EQ(CRC32(CRC32(0, check, cut), check + cut, 9 - cut), 0xCBF43926u);
    // This variant leaves out both inversions: the caller starts it with all ones and inverts the
    // result to get the same value.
    EXPECT_EQ(CRC32_no_comp(0xFFFFFFFFu, check, 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
    EXPECT_EQ(CRC32(0, check, 0), 0u);
}

TEST(UpgradeRecords, ImageHeaderGoldenBytes) {
    image_header_t h;
    // The clearing matters for the last comparison: memcmp covers the whole struct, including the
    // 26 name bytes behind "kernel".
    memset(&h, 0, sizeof(h));
    h.ih_magic = QZ_IH_MAGIC;
    h.ih_hcrc = 0x11223344;
    h.ih_time = 0x5F000000;
    h.ih_size = 3000;
    h.ih_load = 0x80008000;
    h.ih_ep = 0x80008040;
    h.ih_dcrc = 0xAABBCCDD;
    h.ih_os = 5;
    h.ih_arch = 2;
    h.ih_type = 2;
    h.ih_comp = 1;
    memcpy(h.ih_name, "kernel", 6);
    // Numbers are stored with the high byte first: 3000 is 0x0BB8 and appears as 00 00 0B B8. The
    // header CRC is packed as given, not computed. Entries not listed here are zero and stand for
    // the rest of the name.
    const QZ_U8 golden[QZ_IH_LEN] = {0x27, 0x05, 0x19, 0x56, 0x11, 0x22, 0x33, 0x44, 0x5F, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x0B, 0xB8, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x40, 0xAA, 0xBB,
                                     0xCC, 0xDD, 0x05, 0x02, 0x02, 0x01, 'k',  'e',  'r',  'n',  'e',  'l'};
    QZ_U8 raw[QZ_IH_LEN];
    qz_image_header_pack(&h, raw);
    EXPECT_EQ(memcmp(raw, golden, sizeof(raw)), 0);
    image_header_t back;
    qz_image_header_unpack(golden, &back);
    EXPECT_EQ(memcmp(&back, &h, sizeof(h)), 0);
}

class Builder : public RootTest {
protected:
    void SetUp() override {
        // A skip in SetUp returns at once and the test body is not run, so the tests below can
        // count on all four tools and on dir_ being set.
        for (const char* t : {"/usr/bin/mkimage", "/bin/busybox", "/usr/bin/python3", "/usr/bin/tar"})
            if (!have(t)) GTEST_SKIP() << t << " missing (scripts/deps.sh installs it)";
        // Shell commands need the real path kept in dir_; root.read reaches the same directory as
        // /var/pkg.
        dir_ = root.at("/var/pkg");
        std::filesystem::create_directories(dir_);
    }
    std::string dir_;
};

TEST_F(Builder, PackagesAndItemsReadByRealTools) {
    std::string d = pkg_dir();
    auto pkg = qz::sim::make_tar({qz::sim::dir_entry(d), qz::sim::item_entry(d + "kernel_S1.0.0.3.img", 3000),
                                  qz::sim::item_entry(d + "appfs_S1.0.0.4.img", 513), qz::sim::item_entry("readme", 0)});
    ASSERT_EQ(qz::sim::write_file(dir_ + "/p.tar", pkg), 0);
    std::string gnu = gnu_listing(dir_ + "/p.tar");
    EXPECT_EQ(gnu, python_listing(dir_ + "/p.tar"));
    // Sizes are those of whole images, the 64-byte header included: 3000 gives 3064, 513 gives 577
    // and an empty payload still gives 64. The directory's slash is cut off because the listings
    // have none.
    EXPECT_EQ(gnu, "5 0 " + d.substr(0, d.size() - 1) + "\n0 3064 " + d + "kernel_S1.0.0.3.img\n0 577 " + d +
                       "appfs_S1.0.0.4.img\n0 64 readme\n");

    // Only payload and name are set, so the ARM, Linux, kernel and uncompressed values that
    // mkimage reports below come from the recipe's defaults.
    qz::sim::ImageRecipe s;
    s.data.assign(3000, 0x42);
    s.name = "kernel";
    ASSERT_EQ(qz::sim::write_file(dir_ + "/k.img", qz::sim::make_image(s)), 0);
    std::string listed = run("mkimage -l " + dir_ + "/k.img");  // its exit code says nothing
    EXPECT_NE(listed.find("Image Name:   kernel"), std::string::npos) << listed;
    EXPECT_NE(listed.find("ARM Linux Kernel Image (uncompressed)"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Data Size:    3000 Bytes"), std::string::npos) << listed;
    // The format is seven big-endian words, four single bytes and a 32-byte name, 28 + 4 + 32 =
    // 64. Bytes 4 to 7 are zeroed before the header CRC is computed, as that CRC covers the header
    // with its own field empty. f[8] is the architecture byte.
    std::string py = run("/usr/bin/python3 -c \"import struct, sys, zlib\n"
                         "b = open(sys.argv[1], 'rb').read()\n"
                         "f = list(struct.unpack('>7I4B32s', b[:64]))\n"
                         "h = bytearray(b[:64]); h[4:8] = bytes(4)\n"
                         "print(hex(f[0]), f[1] == zlib.crc32(h), f[3] == len(b) - 64, f[6] == zlib.crc32(b[64:]), "
                         "f[8])\" " +
                         dir_ + "/k.img");
    EXPECT_EQ(py, "0x27051956 True True True 2\n");
}

TEST_F(Builder, ArchivesOfRealToolsScanAlike) {
    std::string d = pkg_dir();
    // The package directory has to exist on disk, since both tar tools take the directory entry
    // from it and mkimage writes the images into it.
    std::filesystem::create_directories(dir_ + "/" + d);
    std::vector<uint8_t> k(5000), a(70000);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i >> 3);
    ASSERT_EQ(qz::sim::write_file(dir_ + "/k.bin", k), 0);
    ASSERT_EQ(qz::sim::write_file(dir_ + "/a.bin", a), 0);
    const std::string kern = d + "kernel_S1.0.0.3.img", app = d + "appfs_S2.0.0.0.img";
    int rc = 0;
    // The "cd" keeps the archived names relative. Without --no-recursion the directory would bring
    // in its files and each image would be archived twice. The "&&" chain stops at the first
    // failure and leaves its status in rc.
    run("cd " + dir_ + " && mkimage -A arm -O linux -T kernel -C none -a 0 -e 0 -n kernel -d k.bin " + kern +
            " && mkimage -A arm -O linux -T filesystem -C none -a 0 -e 0 -n appfs -d a.bin " + app +
            " && tar --format=ustar --no-recursion -cf gnu.tar " + d + " " + kern + " " + app +
            " && busybox tar --no-recursion -cf bb.tar " + d + " " + kern + " " + app,
        &rc);
    ASSERT_EQ(rc, 0);

    auto read = [&](const std::string& rel) {
        std::string s = root.read("/var/pkg/" + rel);
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    // The builder's archive gets the very files mkimage wrote, so a difference between the three
    // scans can come only from how the archives are laid out.
    qz::sim::Entry ke, ae;
    ke.name = kern;
    ke.data = read(kern);
    ae.name = app;
    ae.data = read(app);
    std::vector<ScanResult> scans = {scan(qz::sim::make_tar({qz::sim::dir_entry(d), ke, ae})), scan(read("gnu.tar")),
                                     scan(read("bb.tar"))};
    for (const ScanResult& s : scans) {
        ASSERT_EQ(s.r, 0);
        EXPECT_EQ(s.fw().found, 1);
        EXPECT_EQ(s.fw().ver[2], 3);
        // Kind 1 is the kernel and kind 6 the appfs item. The builder's scan is the reference, so
        // its own row compares with itself and only has to pass the found and CRC check.
        for (int kind : {1, 6}) {
            SCOPED_TRACE(kind);
            const image_info_t& mine = scans[0].kind(kind);
            const image_info_t& it = s.kind(kind);
            EXPECT_TRUE(it.found && it.crcok);
            EXPECT_EQ(it.offset, mine.offset);
            EXPECT_EQ(it.size, mine.size);
            EXPECT_EQ(memcmp(it.ver, mine.ver, sizeof(it.ver)), 0);
        }
    }
    // 64 + 70000 = 70064. Checking one scan is enough, as the loop has shown the sizes to be
    // equal.
    EXPECT_EQ(scans[0].kind(6).size, 64 + a.size());
}
