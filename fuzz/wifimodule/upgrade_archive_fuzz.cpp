// The package check of the module upgrade on arbitrary archives: the image
// comes from the SoC block by block, and its tar headers are read before
// anything is unpacked. Input: one byte (odd: the rest is the image as it
// is; even: the rest is gzip'd first, so the tar layer is reached), then
// the bytes. Checks: no read past a header or a block (the sanitizers), and
// every refusal gives its reason.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_root.h"
#include "util/misc/qz_path.h"
#include "wifimodule/netcomm/qz_upgrade_archive.h"

namespace {

const char* const kImage = "/tmp/wifi.bin";
const char* const kPkg = "wifiAppPkg_M47_STA";

std::vector<uint8_t> gzip(const uint8_t* data, size_t size) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
    std::vector<uint8_t> out(deflateBound(&z, size) + 32);
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    [[maybe_unused]] static const std::string& root = qz_fuzz::make_root("wifiupg", {"tmp"});
    if (size < 1 || size > 16 * 1024) return 0;
    const bool raw = data[0] & 1;
    std::vector<uint8_t> image = raw ? std::vector<uint8_t>(data + 1, data + size) : gzip(data + 1, size - 1);
    std::ofstream(qz_path(kImage), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::string why;
    // A refusal always says why.
    if (qz_upgrade_archive_check(kImage, kPkg, &why) != 0 && why.empty()) abort();
    return 0;
}
