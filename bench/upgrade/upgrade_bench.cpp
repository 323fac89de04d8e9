// A 16 MiB package (4 MiB kernel, 12 MiB application file system): the scan
// with its CRC checks, and writing both items to the flash stand-in with the
// read-back, each against one plain read of the same bytes through zlib's
// crc32.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hostroot/hostroot.h"
#include "upgrade/flash_standin.h"
#include "upgrade/pkg_builder.h"
#include "upgrade/qz_upgrade_flash.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "util/misc/qz_path.h"

namespace {

// The same two constants size the images in the package and the partitions they are written to.
constexpr size_t kKernel = 4u << 20;
constexpr size_t kAppfs = 12u << 20;

// The root is set and reloaded before qz_path and make_partition are called, so that they work
// under the temporary tree. The package is built once and then only read.
struct Unit {
    std::string root;
    std::string pkg;
    Unit() {
        char tmpl[] = "/tmp/qzbench-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QZ_SYSROOT", root.c_str(), 1);
        qz_sysroot_reload();
        qz_hostroot_prepare(root);
        std::string d = QZ_UPGRADE_PKG_PREFIX "H120_S1.2.3.4/";
        pkg = qz_path(QZ_UPGRADE_PENDING_PKG);
        qz::sim::write_file(pkg, qz::sim::make_tar({qz::sim::dir_entry(d),
                                                    qz::sim::item_entry(d + "kernel_S1.0.0.3.img", kKernel, 1),
                                                    qz::sim::item_entry(d + "appfs_S1.0.0.4.img", kAppfs, 2)}));
        qz::sim::make_partition("/dev/mtd2", kKernel);
        qz::sim::make_partition("/dev/mtd4", kAppfs);
    }
    ~Unit() {
        // The error_code overload keeps a failed removal from throwing out of a destructor at
        // program exit.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Built on first use and shared by all benchmarks and repetitions. Callers fetch it before their
// loop, so building the package is never timed.
Unit& unit() {
    static Unit u;
    return u;
}

// Starts from a zeroed version record on each call, so no scan depends on what an earlier one left
// there. Callers take 0 as success.
int scan(int fd) {
    qz_param_versioninfo_t inst{};
    qz_upgrade_hardid_t board{EM_HARDID_OK, 0x123};
    return _qz_upgrade_check_firmware(fd, &inst, &board);
}

// The baseline for the other two. It reopens the file in each iteration so that every pass starts
// at offset 0.
void BM_ReadCrc(benchmark::State& st) {
    Unit& u = unit();
    std::vector<unsigned char> buf(64 * 1024);
    for (auto _ : st) {
        int fd = open(u.pkg.c_str(), O_RDONLY | O_CLOEXEC);
        // With a null buffer, zlib's crc32 returns the initial value that the running checksum
        // must start from.
        uLong crc = crc32(0, nullptr, 0);
        ssize_t n;
        size_t total = 0;
        while ((n = read(fd, buf.data(), buf.size())) > 0) {
            crc = crc32(crc, buf.data(), static_cast<uInt>(n));
            total += static_cast<size_t>(n);
        }
        close(fd);
        benchmark::DoNotOptimize(crc);
        st.SetBytesProcessed(st.bytes_processed() + static_cast<int64_t>(total));
    }
}

// One descriptor serves all iterations and is not rewound here, so each pass relies on the scan
// choosing its own read positions.
void BM_Scan(benchmark::State& st) {
    Unit& u = unit();
    int fd = open(u.pkg.c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : st) {
        if (scan(fd) != 0) st.SkipWithError("scan failed");
    }
    close(fd);
}

void BM_WriteBoth(benchmark::State& st) {
    Unit& u = unit();
    int fd = open(u.pkg.c_str(), O_RDONLY | O_CLOEXEC);
    // Scanning before the loop keeps its cost out of the write time. After an error here the loop
    // body does not run.
    if (scan(fd) != 0) st.SkipWithError("scan failed");
    image_info_t items[QZ_UPGRADE_ITEM_SLOTS];
    _qz_upgrade_setItemInfo(items);
    // Despite its name, checkver carries the package's file descriptor, from which the writers
    // take their data. Slot 1 goes to the kernel writer and slot 5 to the application file system
    // writer.
    items[1].checkver = fd;
    items[5].checkver = fd;
    // The writers print their progress on standard error.
    int saved = dup(STDERR_FILENO);
    // Standard error is redirected at descriptor level, which also catches output that bypasses
    // stdio. The duplicate in saved is the only way back to the original.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    for (auto _ : st) {
        // The || stops at the first failure, so the second item is not written when the kernel
        // fails.
        if (qz_upgrade_kernel_new(&items[1]) != 0 || qz_upgrade_hiapp_new(&items[5]) != 0)
            st.SkipWithError("write failed");
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null);
    close(fd);
}

}  // namespace

BENCHMARK(BM_ReadCrc)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_WriteBoth)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
