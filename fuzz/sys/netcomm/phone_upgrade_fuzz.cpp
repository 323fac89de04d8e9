// Upgrade-channel (60008) byte streams into a temporary unit root, cut into
// random pieces. Input: two bytes choosing the cuts, then the stream.
// Checks: however the stream is cut, the unit's upgrade replies and the
// verdict are the same.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "phone_fuzz.h"
#include "sys/netcomm/phone_log.h"
#include "sys/netcomm/phone_upgrade.h"

namespace {

QZ_U64 one_megabyte(const char*) { return 1u << 20; }
QZ_U64 largest_package() { return 1 << 20; }

// Log requests get a small archive instead of tar.
void small_archive(const char* path) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return;
    for (int i = 0; i < 3000; i++) fputc(i & 0xFF, f);
    fclose(f);
}

// Only the upgrade frames: log chunks come from their own thread.
phone_fuzz::Bytes upgrade_frames(const phone_fuzz::Bytes& out) {
    phone_fuzz::Bytes keep;
    size_t off = 0;
    while (off < out.size()) {
        size_t n;
        if (qz_upgrade_data_checktag(out.data() + off, out.size() - off) == 1) {
            qz_vxrupgrade_frame_t h;
            if (qz_vxrupgrade_unpack_hdr(out.data() + off, out.size() - off, &h) != 0) abort();
            n = QZ_VXRUPGRADE_HDR_LEN + h.u16len;
            keep.insert(keep.end(), out.begin() + off, out.begin() + off + n);
        } else {
            qz_vxrnet_frame_t h;
            if (qz_vxrnet_unpack_hdr(out.data() + off, out.size() - off, &h) != 0) abort();
            n = QZ_VXRNET_HDR_LEN + h.length;
        }
        if (off + n > out.size()) abort();
        off += n;
    }
    return keep;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    phone_fuzz::make_root("phoneupg");
    qz_phoneupgrade_io_t io{nullptr, one_megabyte, largest_package};
    qz_phoneupgrade_set_io(&io);
    qz_phone_getlog_set_builder(small_archive);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned seed = (data[0] << 8 | data[1]) | 1u;
    const std::string image = qz_path(qz_phoneupgrade_image_path());
    unlink(image.c_str());
    auto whole = phone_fuzz::feed(qz_phoneupgrade_callback, data + 2, size - 2, 0);
    unlink(image.c_str());
    auto cut = phone_fuzz::feed(qz_phoneupgrade_callback, data + 2, size - 2, seed);
    if ((whole.verdict < 0) != (cut.verdict < 0)) abort();
    if (upgrade_frames(whole.out) != upgrade_frames(cut.out)) abort();
    return 0;
}
