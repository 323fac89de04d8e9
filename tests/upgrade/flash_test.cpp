// Writing scanned items to the flash stand-in: nothing is erased unless the
// whole write can go ahead, a failure stops both writers at once (the kernel's
// after one more whole write), and the read-back is checked against the CRC
// the scan verified.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/log_capture.h"
#include "support/temp_root.h"
#include "upgrade/flash_standin.h"
#include "upgrade/pkg_fixture.h"
#include "upgrade/qz_upgrade_flash.h"

using namespace qz::test;

namespace {

constexpr uint32_t kErase = 4096;
// Four erase blocks, 16384 bytes: enough for a payload to end inside a block and still leave whole
// blocks behind it, where the erase alone can be seen.
constexpr uint32_t kPart = 4 * kErase;

// What the partition must hold after the writer returns: the zeros it was made with, the payload
// followed by 0xFF to the end, or contents the table does not compare, so that only the return
// code counts.
enum class After { Untouched, Written, Unchecked };

struct Case {
    const char* what;
    size_t payload;
    // Runs after the partition has been made and before the writer is called, so it can break the
    // device or arm a fault on it.
    std::function<void(const TempRoot&, const std::string& dev)> setup;
    int rc;
    After after;
};

// Each run calls prepare() first, then makes the partition, then calls a writer on kernel() or
// appfs(). prepare() overwrites fd_ without closing it, so a test that loops closes it and resets
// it to -1; TearDown closes the one left open.
class Flash : public RootTest {
protected:
    // A package with a kernel and an appfs item of `payload` bytes each,
    // scanned; items[] get the open package descriptor.
    int prepare(size_t payload) {
        std::string d = pkg_dir();
        auto pkg = qz::sim::make_tar({qz::sim::dir_entry(d), qz::sim::item_entry(d + "kernel_S1.0.0.3.img", payload, 3),
                                      qz::sim::item_entry(d + "appfs_S1.0.0.4.img", payload, 7)});
        path_ = root.at(QZ_UPGRADE_PENDING_PKG);
        if (qz::sim::write_file(path_, pkg) != 0) return -1;
        fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        qz_param_versioninfo_t inst = installed();
        qz_upgrade_hardid_t b = board();
        // The scan has to succeed before the slots are filled: the next call is given no
        // descriptor, so offsets and sizes come from what the scan left behind.
        if (_qz_upgrade_check_firmware(fd_, &inst, &b) != 0) return -1;
        _qz_upgrade_setItemInfo(items_);
        // The writers get nothing but the item, so the package descriptor travels in checkver and
        // must stay open until they return.
        for (auto& it : items_) it.checkver = fd_;
        return 0;
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }
    // The two accessors rely on the slot order _qz_upgrade_setItemInfo uses; a change there has to
    // be followed here.
    image_info_t& kernel() { return items_[1]; }
    image_info_t& appfs() { return items_[5]; }
    std::string payload_of(const image_info_t& it) {
        std::string all = root.read(QZ_UPGRADE_PENDING_PKG);
        // An item's size counts its 64-byte image header, which is not flashed: a 100-byte payload
        // has size 164 and starts at offset + 64.
        return all.substr(it.offset + 64, it.size - 64);
    }

    std::string path_;
    int fd_ = -1;
    image_info_t items_[QZ_UPGRADE_ITEM_SLOTS];
};

std::vector<Case> cases() {
    auto none = [](const TempRoot&, const std::string&) {};
    auto knob = [](const char* key, long v) {
        // Captures by value, because the returned function runs after this call has ended.
        return [=](const TempRoot&, const std::string& dev) { qz::sim::partition_knob(dev, key, v); };
    };
    return {
        {"exact fit", kPart, none, 0, After::Written},
        {"one byte past an erase block", kErase + 1, none, 0, After::Written},
        {"too big", kPart + 1, none, -1, After::Untouched},
        {"not an MTD", 100,
         [](const TempRoot& r, const std::string& dev) {
             // The link leads to a character device that is not flash, so opening it works but
             // there is no partition to compare afterwards.
             std::filesystem::remove(r.at(dev));
             std::filesystem::create_symlink("/dev/null", r.at(dev));
         },
         -1, After::Unchecked},
        {"partition not a whole number of blocks", 100,
         [](const TempRoot& r, const std::string& dev) { truncate(r.at(dev).c_str(), kPart - 1); }, -1,
         After::Unchecked},
        {"erase fails", 100, knob("erase_fail", 2), -1, After::Unchecked},
        {"short write", 2 * kErase, knob("write_short", 1), -1, After::Unchecked},
        {"failed write", 2 * kErase, knob("write_fail", 0), -1, After::Unchecked},
        {"read-back bit flip", 3000, knob("flip", 2999), -1, After::Unchecked},
    };
}

}  // namespace

TEST_F(Flash, WriterTableForBothPartitions) {
    for (const Case& c : cases()) {
        for (int which = 0; which < 2; ++which) {
            SCOPED_TRACE(std::string(c.what) + (which ? " (appfs)" : " (kernel)"));
            ASSERT_EQ(prepare(c.payload), 0);
            image_info_t& it = which ? appfs() : kernel();
            std::string dev = it.mtddev;
            // Filled with zeros, so that untouched bytes differ from erased ones, which read 0xFF.
            ASSERT_EQ(qz::sim::make_partition(dev, kPart, kErase, 0x00), 0);
            c.setup(root, dev);
            // The knobs set in the table have no limit, so they also strike the kernel writer's
            // second attempt and both writers return the same code.
            int rc = which ? qz_upgrade_hiapp_new(&it) : qz_upgrade_kernel_new(&it);
            EXPECT_EQ(rc, c.rc);
            std::string part = root.read(dev);
            if (c.after == After::Untouched) {
                EXPECT_EQ(part, std::string(kPart, '\0'));
            } else if (c.after == After::Written) {
                std::string want = payload_of(it);
                ASSERT_EQ(part.size(), kPart);
                EXPECT_EQ(part.substr(0, want.size()), want);
                // For the payload of 4097 bytes this is a tail of 12287 bytes: the rest of the
                // second block and two blocks that received no data.
                EXPECT_EQ(part.substr(want.size()), std::string(kPart - want.size(), '\xFF'));
            }
            close(fd_);
            fd_ = -1;
        }
    }
}

TEST_F(Flash, AnEraseFailureStopsBeforeAnyWrite) {
    // Erasing on after a failure would write over unerased NOR.
    for (int which = 0; which < 2; ++which) {
        ASSERT_EQ(prepare(100), 0);
        image_info_t& it = which ? appfs() : kernel();
        ASSERT_EQ(qz::sim::make_partition(it.mtddev, kPart, kErase, 0x00), 0);
        // Blocks count from zero, so the first is erased and the second fails. The kernel's second
        // attempt stops at the same block, which leaves the same picture for both writers.
        qz::sim::partition_knob(it.mtddev, "erase_fail", 1);
        EXPECT_EQ(which ? qz_upgrade_hiapp_new(&it) : qz_upgrade_kernel_new(&it), -1);
        std::string part = root.read(it.mtddev);
        EXPECT_EQ(part.substr(0, kErase), std::string(kErase, '\xFF'));  // erased, nothing written
        EXPECT_EQ(part.substr(kErase), std::string(kPart - kErase, '\0'));
        close(fd_);
        fd_ = -1;
    }
}

TEST_F(Flash, PackageChangedAfterTheScanFailsTheReadBack) {
    LogCapture log("upgrade.upgrade_pri");
    ASSERT_EQ(prepare(5000), 0);
    ASSERT_EQ(qz::sim::make_partition(kernel().mtddev, kPart, kErase), 0);
    int wfd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    char c = 0x7E;
    // The byte changes in the same file the open descriptor reads, so the writer copies it to
    // flash while the item still carries the CRC of the old data. Offset 4500 lies in the
    // payload's second erase block.
    ASSERT_EQ(pwrite(wfd, &c, 1, kernel().offset + 64 + 4500), 1);
    close(wfd);
    EXPECT_EQ(qz_upgrade_kernel_new(&kernel()), -1);
    // The kernel partition is written twice before the writer gives up.
    EXPECT_EQ(log.count("Check CRC Error"), 2);
}

TEST_F(Flash, KernelPartitionWrittenOnceMoreAfterItsFlashFailed) {
    // The kernel has no partition to fall back on: a failed erase, write or
    // read-back writes the whole partition once more. A fault that strikes
    // once is then mended; one that stays fails the second write too. The
    // application's writer gives up at the first.
    struct Row {
        const char* what;
        const char* knob;
        // For the erase, 2 is the third block, although 100 bytes fill only part of the first: the
        // fault is met because the whole partition is erased. For the flip, 2999 is the last byte
        // of the payload.
        long value;
        size_t payload;
        const char* message;
    } rows[] = {
        {"erase", "erase_fail", 2, 100, "While erasing blocks"},
        {"write", "write_fail", 1, 2 * kErase, "While writing data"},
        {"short write", "write_short", 0, 2 * kErase, "Short write count"},
        {"read-back", "flip", 2999, 3000, "Check CRC Error"},
    };
    for (const Row& r : rows) {
        for (bool once : {true, false}) {
            for (int which = 0; which < 2; ++which) {
                SCOPED_TRACE(std::string(r.what) + (once ? " once" : " always") + (which ? " (appfs)" : " (kernel)"));
                ASSERT_EQ(prepare(r.payload), 0);
                image_info_t& it = which ? appfs() : kernel();
                const std::string dev = it.mtddev;
                ASSERT_EQ(qz::sim::make_partition(dev, kPart, kErase, 0x00), 0);
                qz::sim::partition_knob(dev, r.knob, r.value);
                // Limits the fault to one strike, so a second attempt finds working flash; without
                // it the fault stays.
                if (once) qz::sim::partition_knob(dev, "fault_limit", 1);
                // Created anew in each run, so the counts below start from zero.
                LogCapture log("upgrade.upgrade_pri");
                const int rc = which ? qz_upgrade_hiapp_new(&it) : qz_upgrade_kernel_new(&it);
                const bool kernelItem = which == 0;
                EXPECT_EQ(rc, kernelItem && once ? 0 : -1);
                // A lasting fault is logged by both kernel attempts, giving 2. A single fault is
                // logged once, and the application's writer, which makes one attempt, logs once
                // either way.
                EXPECT_EQ(log.count(r.message), kernelItem && !once ? 2 : 1);
                EXPECT_EQ(log.count("writing it again"), kernelItem ? 1 : 0);
                // Only the kernel with a single fault gets here; the second attempt must leave no
                // trace of the first, neither in the data nor in the erased tail.
                if (rc == 0) {
                    const std::string part = root.read(dev), want = payload_of(it);
                    EXPECT_EQ(part.substr(0, want.size()), want);
                    EXPECT_EQ(part.substr(want.size()), std::string(kPart - want.size(), '\xFF'));
                }
                close(fd_);
                fd_ = -1;
            }
        }
    }
}

TEST_F(Flash, OnlyVerifiedItemsAreWritten) {
    ASSERT_EQ(prepare(5000), 0);
    ASSERT_EQ(qz::sim::make_partition(kernel().mtddev, kPart, kErase), 0);
    // A copy, so the scanned item stays as it was. Its payload of 5512 bytes would still fit the
    // partition, so the refusal is not one of space.
    image_info_t longer = kernel();
    longer.size += 512;  // bytes past what the scan checked
    EXPECT_EQ(qz_upgrade_kernel_new(&longer), -1);
    EXPECT_EQ(qz_upgrade_kernel_new(nullptr), -1);
    // Still all zeros: both calls were refused before the erase, not merely before the write.
    EXPECT_EQ(root.read(kernel().mtddev), std::string(kPart, '\0'));
}
