// Module upgrade of qz_wifi_sta as the upgrade service drives it: blocks,
// checksum, the package's script and its verdict; packages that must never
// pass, and one installation at a time.
#include "../netcomm/tar_builder.h"
#include "sta_unit.h"

namespace qz::test {
namespace {

// Drives a whole module upgrade over the command connection: a start, numbered blocks of up to 512
// bytes, then an end carrying the XOR of the image. Packages are built in memory, and their script
// leaves traces in the unit's root: a line per run, an installed file and, if it passes, a marker.
// The tests hold these traces against the replies, so a refusal must also show as nothing
// installed or left behind. Blocks have to follow a start and count up from 1.
const std::string kPkg = "wifiAppPkg_M47_STA";

// Package scripts: install, count the run, then the verdict (or not).
const std::string kInstall =
    "#!/bin/sh\nset -e\n"
    "echo run >>\"$QZ_SYSROOT/var/script_runs\"\n"
    "[ \"$1\" = \"$QZ_SYSROOT/tmp/wifi.bin\" ]\n"
    "mkdir -p \"$QZ_SYSROOT/usr/bin\"\n"
    "cp \"$QZ_SYSROOT/tmp/" + kPkg + "/usr/bin/hello\" \"$QZ_SYSROOT/usr/bin/hello\"\n";
const std::string kPasses = kInstall + "touch \"$QZ_SYSROOT/tmp/upgrade_success\"\n";
// Ends with status 0 but leaves no marker, so a clean exit alone must not pass for success.
const std::string kSilent = kInstall;
const std::string kFails = kInstall + "exit 1\n";
// Holds the installation open until the test writes /tmp/release; the run is counted before the
// wait.
const std::string kWaits = kInstall + "while [ ! -f \"$QZ_SYSROOT/tmp/release\" ]; do sleep 0.1; done\n" +
                           "touch \"$QZ_SYSROOT/tmp/upgrade_success\"\n";

std::vector<TarEntry> package(const std::string& script) {
    return {tar_dir(kPkg + "/"), tar_dir(kPkg + "/mnt/"), tar_file(kPkg + "/mnt/appUpgrade.sh", script, 0755),
            tar_dir(kPkg + "/usr/bin/"), tar_file(kPkg + "/usr/bin/hello", "hello v2\n", 0755)};
}

// Number and length take 4 bytes each, so a full block uses 520 of the 552 bytes and the rest is
// zero. The length field tells a short last block's data from that padding.
Bytes block(QZ_U32 seq, const Bytes& data) {
    Bytes b = cat({be32(seq), be32(static_cast<QZ_S64>(data.size())), data});
    b.resize(552, 0);
    return b;
}

// The flag follows the 4-byte number, which is why the loops below look at data[4].
Bytes upgrade_reply(QZ_U32 seq, QZ_U8 fail) {
    Bytes b = cat({be32(seq), {fail}});
    b.resize(37, 0);
    return b;
}

class StaUpgrade : public StaProgram {
protected:
    int upgrade(const std::vector<TarEntry>& entries, std::string* why) {
        const auto image = tgz(entries);
        return unit.soc.upgrade(Bytes(image.begin(), image.end()), why, static_cast<int>(scaled(30s).count()));
    }
    int script_runs() { return count_of(unit.root.read("/var/script_runs"), "run"); }
    bool exists(const std::string& p) { return std::filesystem::exists(unit.root.at(p)); }
};

TEST_F(StaUpgrade, PackageInstallsThroughRadioctl) {
    unit.soc.close();
    const auto image = tgz(package(kPasses));
    std::ofstream(unit.root.at("/var/pkg.tgz"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    FILE* p = popen((std::string(QZ_RADIOCTL) + " -r rx upgrade " + unit.root.at("/var/pkg.tgz") + " 60 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    // The output is read to its end first, so the tool cannot stall on a full pipe; 0 means it
    // exited normally with status 0.
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("upgrade ok"), std::string::npos) << out << unit.log();
    EXPECT_EQ(unit.root.read("/usr/bin/hello"), "hello v2\n");
    EXPECT_EQ(script_runs(), 1);
    EXPECT_FALSE(exists("/tmp/wifi.bin"));
    EXPECT_EQ(count_of(unit.log(), "upgrade sta success"), 1);
}

TEST_F(StaUpgrade, BlocksOutOfStepAndABadChecksum) {
    auto r = unit.request(VXR_WIFI_UPGRADE_START);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(0, 0));
    const Bytes data(512, 0x5A);
    for (QZ_U32 seq = 1; seq <= 3; seq++) {
        r = unit.request(VXR_WIFI_UPGRADE_FIRMWARE, block(seq, data));
        ASSERT_TRUE(r);
        // An accepted block is answered with the number wanted next: 1 gives 2, and 3 gives 4.
        EXPECT_EQ(r->data, upgrade_reply(seq + 1, 0));
    }
    // Block 3 again: the module wants 4 and writes nothing.
    r = unit.request(VXR_WIFI_UPGRADE_FIRMWARE, block(3, data));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(4, 1));
    EXPECT_EQ(std::filesystem::file_size(unit.root.at("/tmp/wifi.bin")), 3u * 512);
    // A block over 512 bytes is refused too.
    Bytes big = cat({be32(4), be32(513)});
    // Block 4 is the one wanted and the frame has its usual size, so only the stated length of 513
    // can cause the refusal.
    big.resize(552, 0);
    r = unit.request(VXR_WIFI_UPGRADE_FIRMWARE, big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(4, 1));
    // XOR of 1536 equal bytes is 0: 0x01 is wrong.
    Bytes end(33, 0);
    end[0] = 0x01;
    r = unit.request(VXR_WIFI_UPGRADE_END, end);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(0, 1));
    EXPECT_FALSE(exists("/tmp/wifi.bin"));
    // An end without an image installs nothing.
    end[0] = 0;
    // With the image dropped, a checksum of 0 would fit the blocks sent before, so the refusal
    // comes from having no image.
    r = unit.request(VXR_WIFI_UPGRADE_END, end);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(0, 1));
    EXPECT_EQ(script_runs(), 0);
}

TEST_F(StaUpgrade, FailingPackagesNeverPass) {
    char outside[] = "/tmp/qzoutside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        bool staleMarker;
        int runs;
    } cases[] = {
        {"no package folder", {tar_dir("other/"), tar_file("other/mnt/appUpgrade.sh", kPasses, 0755)}, false, 0},
        {"no script", {tar_dir(kPkg + "/"), tar_file(kPkg + "/usr/bin/hello", "x")}, false, 0},
        {"script fails", package(kFails), false, 1},
        {"silent script beside an old verdict", package(kSilent), true, 2},
        {"link out of the tree, then a file through it",
         {tar_dir(kPkg + "/"), tar_link(kPkg + "/out", outside), tar_file(kPkg + "/out/evil", "x"),
          tar_file(kPkg + "/mnt/appUpgrade.sh", kPasses, 0755)},
         false, 0},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the runs counted below belong to this package alone.
        unit.root.write("/var/script_runs", "");
        // A marker that was there before the upgrade must not be taken for this script's verdict.
        if (c.staleMarker) unit.root.write("/tmp/upgrade_success", "");
        std::string why;
        EXPECT_EQ(upgrade(c.entries, &why), -1) << c.what;
        // Each package uploads completely; it is the end that is refused.
        EXPECT_EQ(why, "end: refused, seq 0") << c.what;
        EXPECT_EQ(script_runs(), c.runs) << c.what;
        EXPECT_FALSE(exists("/tmp/upgrade_success")) << c.what;
        EXPECT_FALSE(exists("/tmp/wifi.bin")) << c.what;
    }
    // The file named below the link must not have been written where the link points.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(exists("/tmp/other"));
    std::filesystem::remove_all(outside);
    EXPECT_EQ(count_of(unit.log(), "] upgrade sta fail\n"), 5);
}

// A block the file cannot take ends the upgrade: an image with a hole is
// never installed. The program runs with a 64 KiB file size limit (and the
// signal that would end it ignored), so block 129 cannot be written.
TEST_F(StaUpgrade, AFailedWriteEndsTheUpgrade) {
    ASSERT_EQ(unit.stop(), 0);
    // The limit counts units of 512 bytes, so 128 of them are 65536 bytes, exactly 128 full
    // blocks. It is set in the shell that starts the program, hence the restart.
    ASSERT_TRUE(unit.start("ulimit -f 128; trap '' XFSZ; "));
    ASSERT_TRUE(unit.request(VXR_WIFI_UPGRADE_START));
    const Bytes data(512, 0x11);
    QZ_U32 seq = 1;
    std::optional<Frame> r;
    // The bound of 200 lets the test finish even if no write ever fails.
    for (; seq <= 200; seq++) {
        r = unit.request(VXR_WIFI_UPGRADE_FIRMWARE, block(seq, data));
        ASSERT_TRUE(r);
        if (r->data[4] != 0) break;
    }
    EXPECT_EQ(seq, 129u);
    EXPECT_EQ(r->data, upgrade_reply(129, 1));
    EXPECT_FALSE(exists("/tmp/wifi.bin"));
    // Nothing more is taken, and the end installs nothing.
    r = unit.request(VXR_WIFI_UPGRADE_FIRMWARE, block(129, Bytes(10, 0x11)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(129, 1));
    // 128 blocks of 512 equal bytes XOR to 0, so this end would match what was written; a wrong
    // checksum is not why it is refused.
    Bytes end(33, 0);
    r = unit.request(VXR_WIFI_UPGRADE_END, end);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(0, 1));
    EXPECT_EQ(script_runs(), 0);
}

TEST_F(StaUpgrade, OneInstallationAtATime) {
    const auto image = tgz(package(kWaits));
    const Bytes img(image.begin(), image.end());
    // Send the whole image, then ask again while the script waits.
    ASSERT_TRUE(unit.request(VXR_WIFI_UPGRADE_START));
    QZ_U8 sum = 0;
    QZ_U32 seq = 1;
    // An image of 1100 bytes would go as blocks 1 to 3 with 512, 512 and 76 bytes.
    for (size_t at = 0; at < img.size(); at += 512, seq++) {
        Bytes part(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(std::min(img.size(), at + 512)));
        for (QZ_U8 b : part) sum ^= b;
        auto r = unit.request(VXR_WIFI_UPGRADE_FIRMWARE, block(seq, part));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->data[4], 0);
    }
    Bytes end(33, 0);
    end[0] = sum;
    // Sent without waiting: the reply comes only once the script is done, and the script waits for
    // a file written further down.
    ASSERT_TRUE(unit.soc.send(VXR_WIFI_UPGRADE_END, end));
    ASSERT_TRUE(eventually([&] { return script_runs() == 1; }));
    auto r = unit.request(VXR_WIFI_UPGRADE_START);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(0, 1));
    // This refusal is collected before the release, so the await below gets the first end's
    // answer.
    r = unit.request(VXR_WIFI_UPGRADE_END, end);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(0, 1));
    unit.root.write("/tmp/release", "");
    r = unit.await(VXR_WIFI_UPGRADE_END, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, upgrade_reply(0, 0));
    EXPECT_EQ(unit.root.read("/usr/bin/hello"), "hello v2\n");
}

}  // namespace
}  // namespace qz::test
