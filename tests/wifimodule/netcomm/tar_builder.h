// Builds gzip'd ustar archives in memory, hostile ones included (absolute
// names, links out of the tree, devices), without touching the file system.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/tar/qz_tar.h"

namespace qz::test {

// Turns a list of entry descriptions into tar bytes and then into a gzip stream, all in memory.
// The small helpers fill in an entry for each common kind, tar_bytes lays out header, data and
// padding, and tgz chains it with gzip_bytes. Values are written as given, without validation, so
// a test can describe entries that an ordinary tar run would not produce. Extension entries apply
// to the entry after them, so their place in the list matters.
struct TarEntry {
    std::string name;
    char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link, '3' '4' '6' devices and fifo,
                      // 'L' 'K' GNU long name and link, 'x' 'g' pax records
    std::string data;
    std::string link;
    unsigned mode = 0644;
    std::string prefix;  // the ustar prefix field
};

inline TarEntry tar_dir(const std::string& name) { return {name, '5', "", "", 0755, ""}; }
inline TarEntry tar_file(const std::string& name, const std::string& data, unsigned mode = 0644) {
    return {name, '0', data, "", mode, ""};
}
inline TarEntry tar_link(const std::string& name, const std::string& target) { return {name, '2', "", target, 0777, ""}; }

inline std::vector<uint8_t> tar_bytes(const std::vector<TarEntry>& entries, bool breakChecksum = false) {
    std::vector<uint8_t> out;
    for (const auto& e : entries) {
        TarHeader h;
        memset(&h, 0, sizeof(h));
        // Longer names are cut to the field, and one that fills it has no closing NUL; tests reach
        // longer paths through prefix or an extension entry.
        memcpy(h.name, e.name.data(), std::min(e.name.size(), sizeof(h.name)));
        memcpy(h.prefix, e.prefix.data(), std::min(e.prefix.size(), sizeof(h.prefix)));
        memcpy(h.linkname, e.link.data(), std::min(e.link.size(), sizeof(h.linkname)));
        qz_tar_put_octal(h.mode, sizeof(h.mode), e.mode);
        qz_tar_put_octal(h.uid, sizeof(h.uid), 0);
        qz_tar_put_octal(h.gid, sizeof(h.gid), 0);
        qz_tar_put_octal(h.size, sizeof(h.size), e.data.size());
        qz_tar_put_octal(h.mtime, sizeof(h.mtime), 1700000000);
        qz_tar_put_octal(h.devmajor, sizeof(h.devmajor), 0);
        qz_tar_put_octal(h.devminor, sizeof(h.devminor), 0);
        h.typeflag = e.type;
        // The literal is split because "\000" would be read as one octal escape; the eight bytes
        // are "ustar", a NUL and the version "00".
        memcpy(h.magic, "ustar\0" "00", 8);
        uint8_t blk[QZ_TAR_BLOCK];
        qz_tar_pack(&h, blk);
        // The sum needs the packed block, so the header is packed once with an empty checksum
        // field and again once the field is filled. Adding 1 spoils the checksum and leaves the
        // other fields intact.
        unsigned sum = qz_tar_sum(blk) + (breakChecksum ? 1 : 0);
        // Six octal digits and a NUL, then a space in the last byte: a sum of 5000 is stored as
        // "011610", NUL, space.
        snprintf(h.chksum, sizeof(h.chksum), "%06o", sum);
        h.chksum[7] = ' ';
        qz_tar_pack(&h, blk);
        out.insert(out.end(), blk, blk + QZ_TAR_BLOCK);
        if (!e.data.empty()) {
            out.insert(out.end(), e.data.begin(), e.data.end());
            // Data is padded to a whole block: 3000 bytes leave 440 in the last 512-byte block, so
            // 72 zeros follow. The outer remainder keeps an exact multiple from gaining an extra
            // block.
            out.resize(out.size() + (QZ_TAR_BLOCK - e.data.size() % QZ_TAR_BLOCK) % QZ_TAR_BLOCK, 0);
        }
    }
    // Two zero blocks mark the end of a tar archive.
    out.resize(out.size() + 2 * QZ_TAR_BLOCK, 0);
    return out;
}

inline std::vector<uint8_t> gzip_bytes(const std::vector<uint8_t>& in) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The output is sized for the worst case, so one deflate call with Z_FINISH can complete the
    // stream; total_out then trims it.
    std::vector<uint8_t> out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One pax record, "LENGTH KEY=VALUE\n", its length counting itself.
inline std::string pax_record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // Starts from a one-digit length and climbs until the digits fit: "mtime" and "1.5" give a
    // body of 11, so 12 fails and 13 holds, as 2 + 11 = 13.
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) len++;
    return std::to_string(len) + body;
}
inline TarEntry tar_ext(char type, const std::string& data) { return {"././@LongLink", type, data, "", 0644, ""}; }

inline std::vector<uint8_t> tgz(const std::vector<TarEntry>& entries) { return gzip_bytes(tar_bytes(entries)); }

}  // namespace qz::test
