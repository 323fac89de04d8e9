#include "wifimodule/netcomm/qz_upgrade_archive.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

#include "util/misc/qz_path.h"
#include "util/tar/qz_tar.h"

namespace {

// Closes the gzip stream on every way out.
struct GzFile {
    explicit GzFile(const std::string& path) : f(gzopen(path.c_str(), "rb")) {}
    ~GzFile() {
        if (f) gzclose(f);
    }
    gzFile f;
};

bool read_block(gzFile f, uint8_t* blk) { return gzread(f, blk, QZ_TAR_BLOCK) == QZ_TAR_BLOCK; }

// Skips an entry's data; false on a short archive.
bool skip(gzFile f, uint64_t size) {
    uint8_t buf[QZ_TAR_BLOCK];
    for (uint64_t left = qz_tar_padded(size); left > 0; left -= QZ_TAR_BLOCK) {
        if (!read_block(f, buf)) return false;
    }
    return true;
}

bool all_zero(const uint8_t* blk) {
    for (size_t i = 0; i < QZ_TAR_BLOCK; i++)
        if (blk[i] != 0) return false;
    return true;
}

// A relative path without "." tricks that lead up: no leading '/', no ".."
// component.
bool tame_path(std::string_view p) {
    if (p.empty() || p[0] == '/') return false;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// The entry's name: the POSIX prefix joined in front (GNU headers use that
// room for other fields), "./" and trailing slashes dropped.
std::string entry_name(const TarHeader& h) {
    char name[sizeof(h.name) + 1];
    qz_tar_text(h.name, sizeof(h.name), name, sizeof(name));
    std::string full = name;
    if (memcmp(h.magic, "ustar\0", 6) == 0) {
        char prefix[sizeof(h.prefix) + 1];
        if (qz_tar_text(h.prefix, sizeof(h.prefix), prefix, sizeof(prefix)) > 0) full = std::string(prefix) + "/" + full;
    }
    while (full.rfind("./", 0) == 0) full.erase(0, 2);
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

int refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return -1;
}

}  // namespace

int qz_upgrade_archive_check(const char* szImage, const char* szPkgName, std::string* pWhy) {
    if (szImage == nullptr || szPkgName == nullptr || *szPkgName == '\0') return refuse(pWhy, "bad parameter");
    GzFile gz(qz_path(szImage));
    if (gz.f == nullptr) return refuse(pWhy, "cannot open the image");
    // zlib reads a plain file as it is; tar -z would not.
    uint8_t blk[QZ_TAR_BLOCK];
    if (!read_block(gz.f, blk) || gzdirect(gz.f)) return refuse(pWhy, "not a gzip'd archive");
    const std::string pkg = szPkgName;
    int entries = 0;
    for (;; entries++) {
        if (entries > 0 && !read_block(gz.f, blk)) return refuse(pWhy, "archive cut short");
        // tar stops at the first zero block: nothing after it is extracted.
        if (all_zero(blk)) break;
        TarHeader h;
        qz_tar_unpack(blk, &h);
        uint64_t sum = 0;
        if (!qz_tar_is_ustar(&h) || qz_tar_octal(h.chksum, sizeof(h.chksum), 7, &sum) != 0 || sum != qz_tar_sum(blk))
            return refuse(pWhy, "bad tar header");
        uint64_t size = 0;
        if (qz_tar_octal(h.size, sizeof(h.size), QZ_TAR_SIZE_DIGITS, &size) != 0) return refuse(pWhy, "bad entry size");
        const std::string name = entry_name(h);
        if (!tame_path(name)) return refuse(pWhy, "entry '" + name + "' leaves the package folder");
        const bool isPkg = name == pkg;
        if (!isPkg && name.rfind(pkg + "/", 0) != 0) return refuse(pWhy, "entry '" + name + "' is outside " + pkg);
        switch (h.typeflag) {
        case '0':
        case '\0':
        case '7':
            if (isPkg) return refuse(pWhy, "the package folder is a file");
            break;
        case '5':
            break;
        case '2': {
            char target[sizeof(h.linkname) + 1];
            qz_tar_text(h.linkname, sizeof(h.linkname), target, sizeof(target));
            // A link the package folder itself, or one that points up or
            // away, would carry later entries (and the script) elsewhere.
            if (isPkg || !tame_path(target))
                return refuse(pWhy, "link '" + name + "' -> '" + target + "' leaves the package folder");
            break;
        }
        case '1':
            return refuse(pWhy, "hard link '" + name + "'");
        case '3':
        case '4':
        case '6':
            return refuse(pWhy, "device or fifo '" + name + "'");
        default:
            // Long names and extended headers could rename the next entry.
            return refuse(pWhy, std::string("entry type '") + h.typeflag + "' of '" + name + "'");
        }
        if (!skip(gz.f, size)) return refuse(pWhy, "archive cut short");
    }
    if (entries == 0) return refuse(pWhy, "empty archive");
    return 0;
}
