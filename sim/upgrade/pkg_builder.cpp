/*
 * Builds image items and tar archives in memory, with chosen defects that are applied at the point
 * where each field is computed. item_entry feeds a patterned payload through make_image and wraps
 * the result as an archive entry; make_tar then lays out a header block, the data and the padding
 * for each entry. Checksums come last in both formats, because they cover the fields set before
 * them.
 */
#include "upgrade/pkg_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "upgrade/qz_crc.h"
#include "upgrade/qz_upgrade_image.h"
#include "util/tar/qz_tar.h"

namespace qz::sim {

std::vector<uint8_t> make_image(const ImageRecipe& recipe) {
    image_header_t h;
    memset(&h, 0, sizeof(h));
    h.ih_magic = recipe.magic;
    h.ih_time = recipe.time;
    h.ih_size = recipe.ihSize ? *recipe.ihSize : static_cast<uint32_t>(recipe.data.size());
    h.ih_load = recipe.load;
    h.ih_ep = recipe.ep;
    // The size in the header may differ from the real payload, so the CRC stops at the shorter
    // one. With 10 bytes of data, an ihSize of 4 covers the first 4 bytes and an ihSize of 20
    // covers all 10.
    size_t covered = std::min<size_t>(h.ih_size, recipe.data.size());
    h.ih_dcrc = CRC32(0, recipe.data.data(), covered) ^ (recipe.badDcrc ? 1u : 0u);
    h.ih_os = recipe.os;
    h.ih_arch = recipe.arch;
    h.ih_type = recipe.type;
    h.ih_comp = recipe.comp;
    memcpy(h.ih_name, recipe.name.data(), std::min<size_t>(recipe.name.size(), QZ_IH_NMLEN));
    // Computed once the other fields are final and while ih_hcrc is still zero from the memset.
    // Flipping one bit is enough for a mismatch.
    h.ih_hcrc = qz_image_header_crc(&h) ^ (recipe.badHcrc ? 1u : 0u);
    std::vector<uint8_t> out(QZ_IH_LEN);
    qz_image_header_pack(&h, out.data());
    out.insert(out.end(), recipe.data.begin(), recipe.data.end());
    return out;
}

namespace {

// Cuts text that is too long and adds no terminator: a shorter text ends in the zeros the header
// was cleared to, and one that fills the field has no NUL.
void put_text(char* field, size_t len, const std::string& s) {
    memcpy(field, s.data(), std::min(len, s.size()));
}

// Octal digits filling the field, the last byte a space: no terminator.
void put_octal_full(char* field, size_t len, uint64_t v) {
    qz_tar_put_octal(field, len, v);
    field[len - 1] = ' ';
}

void fill(char* field, size_t len, char c) { memset(field, c, len); }

std::vector<uint8_t> header(const Entry& e) {
    TarHeader h;
    memset(&h, 0, sizeof(h));
    put_text(h.name, sizeof(h.name), e.name);
    h.typeflag = e.type;
    memcpy(h.magic, e.magic.data(), std::min(sizeof(h.magic), e.magic.size()));
    // Entries of other types declare size 0, in step with make_tar, which writes no data for them.
    uint64_t size = e.type == '0' ? e.data.size() : 0;
    if (e.fullFields) {
        put_octal_full(h.mode, sizeof(h.mode), e.type == '5' ? 0755 : 0644);
        put_octal_full(h.uid, sizeof(h.uid), 0);
        put_octal_full(h.gid, sizeof(h.gid), 0);
        put_octal_full(h.size, sizeof(h.size), size);
        put_octal_full(h.mtime, sizeof(h.mtime), 0);
        fill(h.linkname, sizeof(h.linkname), 'l');
        fill(h.uname, sizeof(h.uname), 'u');
        fill(h.gname, sizeof(h.gname), 'g');
        put_octal_full(h.devmajor, sizeof(h.devmajor), 0);
        put_octal_full(h.devminor, sizeof(h.devminor), 0);
        fill(h.prefix, sizeof(h.prefix), 'p');
        fill(h.padding, sizeof(h.padding), 'x');
    } else {
        qz_tar_put_octal(h.mode, sizeof(h.mode), e.type == '5' ? 0755 : 0644);
        qz_tar_put_octal(h.uid, sizeof(h.uid), 0);
        qz_tar_put_octal(h.gid, sizeof(h.gid), 0);
        qz_tar_put_octal(h.size, sizeof(h.size), size);
        qz_tar_put_octal(h.mtime, sizeof(h.mtime), 1700000000);
        put_text(h.uname, sizeof(h.uname), "root");
        put_text(h.gname, sizeof(h.gname), "root");
        qz_tar_put_octal(h.devmajor, sizeof(h.devmajor), 0);
        qz_tar_put_octal(h.devminor, sizeof(h.devminor), 0);
    }
    // Replaces the number written above, before the checksum is taken, so a malformed size still
    // comes with a matching checksum.
    if (e.rawSize) {
        memset(h.size, 0, sizeof(h.size));
        put_text(h.size, sizeof(h.size), *e.rawSize);
    }
    std::vector<uint8_t> blk(QZ_TAR_BLOCK);
    // Packed twice: this first pass gives the bytes to sum, with chksum still zero, and the second
    // one writes the block again with the checksum in place.
    qz_tar_pack(&h, blk.data());
    uint32_t sum = qz_tar_sum(blk.data()) + (e.badChksum ? 1 : 0);
    // "%06o", a NUL and a space, as tar writes it; 7 digits and a space when
    // no field may hold a NUL.
    if (e.fullFields) {
        put_octal_full(h.chksum, sizeof(h.chksum), sum);
    } else {
        qz_tar_put_octal(h.chksum, 7, sum);
        h.chksum[7] = ' ';
    }
    qz_tar_pack(&h, blk.data());
    return blk;
}

}  // namespace

std::vector<uint8_t> make_tar(const std::vector<Entry>& entries, bool endBlocks) {
    std::vector<uint8_t> out;
    for (const Entry& e : entries) {
        std::vector<uint8_t> h = header(e);
        out.insert(out.end(), h.begin(), h.end());
        if (e.type == '0') {
            out.insert(out.end(), e.data.begin(), e.data.end());
            // Zeros up to the next block boundary: 700 bytes of data get 324 more to reach 1024.
            out.resize(out.size() + (qz_tar_padded(e.data.size()) - e.data.size()), 0);
        }
    }
    if (endBlocks) out.resize(out.size() + 2 * QZ_TAR_BLOCK, 0);
    return out;
}

Entry item_entry(const std::string& name, size_t payload, uint8_t seed) {
    ImageRecipe s;
    s.data.resize(payload);
    // The steps of 7 repeat every 256 bytes, so the shift adds 1 for each 512 to keep neighbouring
    // blocks different: with seed 1, byte 0 is 1 and byte 512 is 2.
    for (size_t i = 0; i < payload; ++i) s.data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    s.name = name.substr(0, QZ_IH_NMLEN);
    Entry e;
    e.name = name;
    e.data = make_image(s);
    return e;
}

Entry dir_entry(const std::string& name) {
    Entry e;
    e.name = name;
    e.type = '5';
    return e;
}

int write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return -1;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is evaluated first, so the file is closed after a short write too, and an error in
    // flushing buffered bytes also gives -1.
    return fclose(f) == 0 && ok ? 0 : -1;
}

}  // namespace qz::sim
