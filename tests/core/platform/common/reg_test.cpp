// Registers and GPIO over the sparse /dev/mem file of the test root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/platform/common/qz_reg.h"
#include "support/temp_root.h"

namespace {

int list_len() {
    int n = 0;
    for (auto* p = qz_mmap_list(); p; p = p->next) ++n;
    return n;
}

// Reads a word straight from the file, as another process would see it.
QZ_U32 peek(const qz::test::TempRoot& root, QZ_U32 addr) {
    int fd = open(root.at("/dev/mem").c_str(), O_RDONLY);
    QZ_U32 v = 0;
    EXPECT_EQ(pread(fd, &v, 4, addr), 4);
    close(fd);
    return v;
}

}  // namespace

// One root for the whole suite: the /dev/mem descriptor stays open for the
// life of the process, as on the unit.
class Reg : public ::testing::Test {
protected:
    static void SetUpTestSuite() { root_ = new qz::test::TempRoot(); }
    static void TearDownTestSuite() { delete root_; }
    static qz::test::TempRoot* root_;
};
qz::test::TempRoot* Reg::root_ = nullptr;

TEST_F(Reg, SetAndGetRoundTrip) {
    EXPECT_EQ(qz_set_reg(0x120F00F8, 0x01), 0);
    EXPECT_EQ(qz_get_reg(0x120F00F8), 0x01u);
    EXPECT_EQ(peek(*root_, 0x120F00F8), 0x01u);
    EXPECT_EQ(list_len(), 0);  // every access unmapped again
}

TEST_F(Reg, GpioDirectionAndMaskedData) {
    const QZ_U32 g0 = QZ_GPIO_BASE;
    EXPECT_EQ(qz_gpio_set(0, 0x10, 0), 0);
    EXPECT_EQ(peek(*root_, g0 + 0x400) & 0x10, 0x10u);  // pin 4 is an output
    EXPECT_EQ(peek(*root_, g0 + 0x10 * 4), 0u);
    EXPECT_EQ(qz_gpio_set(0, 0x10, 0x10), 0);
    EXPECT_EQ(peek(*root_, g0 + 0x10 * 4), 0x10u);
    EXPECT_EQ(qz_gpio_set(14, 0x03, 0x02), 0);
    EXPECT_EQ(peek(*root_, QZ_GPIO_BASE + 14 * QZ_GPIO_GROUP_STRIDE + 0x400) & 0x03, 0x03u);
    EXPECT_EQ(peek(*root_, g0 + 0x400) & 0x10, 0x10u);  // other groups untouched
    EXPECT_EQ(qz_gpio_set(15, 0x10, 0), -1);
    EXPECT_EQ(qz_gpio_set(0, 0x100, 0), -1);
}

TEST_F(Reg, SharedPageAndListOrder) {
    EXPECT_EQ(memmap(0x12150000, 0), nullptr);
    EXPECT_EQ(memunmap(reinterpret_cast<void*>(0x1234)), -1);  // empty list
    auto* a = static_cast<volatile QZ_U32*>(memmap(0x12150010, 4));
    auto* b = static_cast<volatile QZ_U32*>(memmap(0x12150020, 4));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(reinterpret_cast<volatile char*>(b) - reinterpret_cast<volatile char*>(a), 0x10);
    EXPECT_EQ(list_len(), 1);
    EXPECT_EQ(qz_mmap_list()->refcount, 2u);
    // A range ending exactly at the page end is covered; one past is not.
    void* edge = memmap(0x12150FFC, 4);
    EXPECT_EQ(list_len(), 1);
    void* over = memmap(0x12150FFD, 4);
    EXPECT_EQ(list_len(), 2);
    void* other = memmap(0x12160000, 8);
    EXPECT_EQ(list_len(), 3);

    EXPECT_EQ(memunmap(const_cast<QZ_U32*>(a)), 0);
    EXPECT_EQ(memunmap(edge), 0);
    EXPECT_EQ(list_len(), 3);
    EXPECT_EQ(memunmap(const_cast<QZ_U32*>(b)), 0);  // head goes, the rest stays
    EXPECT_EQ(list_len(), 2);
    EXPECT_EQ(memunmap(reinterpret_cast<void*>(0x1234)), -1);
    EXPECT_EQ(memunmap(over), 0);
    EXPECT_EQ(memunmap(other), 0);
    EXPECT_EQ(list_len(), 0);
}
