#include "wifimodule/netcomm/qz_upgrade_archive.h"

#include <zlib.h>

#include <cstring>
#include <optional>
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

// "./" and trailing slashes dropped, as tar names what it extracts.
std::string tidy(std::string name) {
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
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
    return tidy(full);
}

int refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return -1;
}

// What extension headers (GNU 'L' and 'K', pax 'x') say about the entry
// that follows them.
struct Extension {
    std::optional<std::string> path, linkpath;
    std::optional<uint64_t> size;
};

// Larger extension data than any real package needs is refused before it is
// read into memory.
constexpr uint64_t kExtensionMax = 64 * 1024;

// An entry's data into *out (size bytes; the padding read and dropped).
bool read_data(gzFile f, uint64_t size, std::string* out) {
    out->clear();
    uint8_t buf[QZ_TAR_BLOCK];
    for (uint64_t left = size; left > 0;) {
        if (!read_block(f, buf)) return false;
        const uint64_t n = left < QZ_TAR_BLOCK ? left : QZ_TAR_BLOCK;
        out->append(reinterpret_cast<const char*>(buf), n);
        left -= n;
    }
    return true;
}

// GNU long names end at their first NUL.
std::string c_text(const std::string& data) { return data.substr(0, data.find('\0')); }

bool decimal(std::string_view t, uint64_t* out) {
    if (t.empty() || t.size() > 19) return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// pax records, "LENGTH KEY=VALUE\n" each, into *ext; false (with the reason)
// for a malformed record or one this check cannot follow.
bool parse_pax(const std::string& data, Extension* ext, std::string* why) {
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t sp = data.find(' ', pos);
        uint64_t len = 0;
        if (sp == std::string::npos || !decimal(std::string_view(data).substr(pos, sp - pos), &len) ||
            len <= sp - pos + 1 || len > data.size() - pos || data[pos + len - 1] != '\n') {
            *why = "malformed extended header";
            return false;
        }
        const std::string rec = data.substr(sp + 1, pos + len - sp - 2);
        pos += len;
        const size_t eq = rec.find('=');
        if (eq == std::string::npos || eq == 0) {
            *why = "malformed extended header";
            return false;
        }
        const std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
        std::optional<std::string>* text = key == "path" ? &ext->path : key == "linkpath" ? &ext->linkpath : nullptr;
        if (text != nullptr) {
            // A NUL would end the name early for tar but not for this check.
            if (value.find('\0') != std::string::npos) {
                *why = "extended header '" + key + "' holds a NUL";
                return false;
            }
            // An empty value takes back what an earlier record said.
            if (value.empty()) text->reset();
            else *text = value;
        } else if (key == "size") {
            uint64_t v = 0;
            if (!decimal(value, &v)) {
                *why = "malformed extended header";
                return false;
            }
            ext->size = v;
        } else if (key.rfind("GNU.sparse.", 0) == 0) {
            // Sparse entries carry their own name and lay their data out
            // differently.
            *why = "sparse entry";
            return false;
        }
    }
    return true;
}

// A name every entry must have: relative, no way up, the package folder or
// below it. Empty, or why it is refused.
std::string name_fault(const std::string& name, const std::string& pkg) {
    if (!tame_path(name)) return "entry '" + name + "' leaves the package folder";
    if (name != pkg && name.rfind(pkg + "/", 0) != 0) return "entry '" + name + "' is outside " + pkg;
    return "";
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
    Extension next;
    bool extended = false;  // extension headers wait for their entry
    int entries = 0;
    for (bool first = true;; first = false) {
        if (!first && !read_block(gz.f, blk)) return refuse(pWhy, "archive cut short");
        // tar stops at the first zero block: nothing after it is extracted.
        if (all_zero(blk)) break;
        TarHeader h;
        qz_tar_unpack(blk, &h);
        uint64_t sum = 0;
        if (!qz_tar_is_ustar(&h) || qz_tar_octal(h.chksum, sizeof(h.chksum), 7, &sum) != 0 || sum != qz_tar_sum(blk))
            return refuse(pWhy, "bad tar header");
        uint64_t size = 0;
        if (qz_tar_octal(h.size, sizeof(h.size), QZ_TAR_SIZE_DIGITS, &size) != 0) return refuse(pWhy, "bad entry size");
        if (h.typeflag == 'L' || h.typeflag == 'K' || h.typeflag == 'x' || h.typeflag == 'g') {
            // Each long name is held to the rules when it is read, so no
            // reading of which one wins lets a name past.
            if (size > kExtensionMax) return refuse(pWhy, "extension header too large");
            std::string data, why;
            if (!read_data(gz.f, size, &data)) return refuse(pWhy, "archive cut short");
            Extension seen;
            if (h.typeflag == 'L') seen.path = c_text(data);
            else if (h.typeflag == 'K') seen.linkpath = c_text(data);
            else if (!parse_pax(data, &seen, &why)) return refuse(pWhy, why);
            // Not every tar applies global records: one that names or sizes
            // the entries would be read two ways.
            if (h.typeflag == 'g' && (seen.path || seen.linkpath || seen.size))
                return refuse(pWhy, "global header renames or resizes the entries");
            if (seen.path && !(why = name_fault(tidy(*seen.path), pkg)).empty()) return refuse(pWhy, why);
            if (seen.linkpath && !tame_path(*seen.linkpath))
                return refuse(pWhy, "long link target '" + *seen.linkpath + "' leaves the package folder");
            if (seen.path) next.path = seen.path;
            if (seen.linkpath) next.linkpath = seen.linkpath;
            if (seen.size) next.size = seen.size;
            extended = extended || h.typeflag != 'g';
            continue;
        }
        // The header's size is what this check skips by; a tar that takes
        // the record's instead would read other blocks as headers.
        if (next.size && *next.size != size) return refuse(pWhy, "extended header changes an entry's size");
        // The name in the header must pass too: a tar that does not know
        // the extension uses it.
        const std::string headerName = entry_name(h);
        const std::string name = next.path ? tidy(*next.path) : headerName;
        std::string fault = name_fault(headerName, pkg);
        if (fault.empty()) fault = name_fault(name, pkg);
        if (!fault.empty()) return refuse(pWhy, fault);
        const bool isPkg = name == pkg || headerName == pkg;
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
            const std::string link = next.linkpath ? *next.linkpath : std::string(target);
            // A link the package folder itself, or one that points up or
            // away, would carry later entries (and the script) elsewhere.
            if (isPkg || !tame_path(target) || !tame_path(link))
                return refuse(pWhy, "link '" + name + "' -> '" + link + "' leaves the package folder");
            break;
        }
        case '1':
            return refuse(pWhy, "hard link '" + name + "'");
        case '3':
        case '4':
        case '6':
            return refuse(pWhy, "device or fifo '" + name + "'");
        default:
            // Other extensions (sparse files, volume labels, ...) could
            // rename the next entry or hide data.
            return refuse(pWhy, std::string("entry type '") + h.typeflag + "' of '" + name + "'");
        }
        next = Extension{};
        extended = false;
        entries++;
        if (!skip(gz.f, size)) return refuse(pWhy, "archive cut short");
    }
    if (extended) return refuse(pWhy, "extension header without its entry");
    if (entries == 0) return refuse(pWhy, "empty archive");
    return 0;
}
