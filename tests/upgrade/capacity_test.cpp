// What a package can hold, against the fullest package a unit installs:
// every item at its limit, the partitions' sizes read from the stand-ins.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_root.h"
#include "upgrade/flash_standin.h"
#include "upgrade/pkg_fixture.h"
#include "upgrade/qz_upgrade_capacity.h"
#include "upgrade/qz_upgrade_mtd.h"
#include "util/misc/qz_path.h"

using namespace qz::test;

namespace {

constexpr uint32_t kKernelPart = 192 * 1024, kAppfsPart = 320 * 1024;

std::vector<uint8_t> fullest(const std::string& d) {
    return qz::sim::make_tar({qz::sim::dir_entry(d), qz::sim::item_entry(d + "kernel_S1.0.0.3.img", kKernelPart, 1),
                              qz::sim::item_entry(d + "mcu_S1.0.0.4.img", QZ_UPGRADE_MCU_ITEM_MAX, 2),
                              qz::sim::item_entry(d + "wifi_S1.0.0.5.img", QZ_UPGRADE_WIFI_ITEM_MAX, 3),
                              qz::sim::item_entry(d + "appfs_S1.0.0.6.img", kAppfsPart, 4)});
}

TEST_F(RootTest, ThePackageCapacityHoldsEveryItemAtItsLimit) {
    ASSERT_EQ(qz::sim::make_partition(QZ_UPGRADE_KERNEL_MTD, kKernelPart), 0);
    ASSERT_EQ(qz::sim::make_partition(QZ_UPGRADE_APPFS_MTD, kAppfsPart), 0);
    const std::string d = std::string(QZ_UPGRADE_PKG_PREFIX) + "H120_S2.0.0.0/";
    const std::vector<uint8_t> pkg = fullest(d);
    const ScanResult s = scan(pkg);
    ASSERT_EQ(s.r, 0);
    for (int kind : {1, 4, 5, 6}) EXPECT_TRUE(s.kind(kind).found && s.kind(kind).crcok) << kind;

    const QZ_U64 cap = qz_upgrade_package_capacity();
    EXPECT_GE(cap, pkg.size());
    EXPECT_LT(cap - pkg.size(), QZ_UPGRADE_TAR_RECORD);
    // The fullest package is well beyond what the application partition holds.
    EXPECT_GT(pkg.size(), kAppfsPart);

    // A partition that cannot be read takes no item.
    std::filesystem::remove(qz_path(QZ_UPGRADE_KERNEL_MTD));
    const QZ_U64 noKernel = qz_upgrade_package_capacity();
    const QZ_U64 kernelEntry = 512 + 64 + kKernelPart;
    EXPECT_LE(noKernel, cap - kernelEntry + QZ_UPGRADE_TAR_RECORD);
    EXPECT_GE(noKernel + QZ_UPGRADE_TAR_RECORD, cap - kernelEntry);
}

}  // namespace
