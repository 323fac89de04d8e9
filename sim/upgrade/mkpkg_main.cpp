// qz_mkpkg: firmware items and packages from files.
//   qz_mkpkg image OUT DATA [name=TEXT] [arch=N] [magic=N] [ihsize=N] [bad-hcrc] [bad-dcrc]
//   qz_mkpkg package OUT [--no-end] ENTRY...   ENTRY: NAME/ (directory) or NAME=FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "upgrade/pkg_builder.h"

namespace {

// An empty file gives an empty vector and true; false means that the file could not be opened.
bool read_all(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Exit status 2 marks a bad command line, as against 1 for a file that could not be read or
// written.
int usage() {
    fprintf(stderr,
            "usage: qz_mkpkg image OUT DATA [name=TEXT] [arch=N] [magic=N] [ihsize=N] [bad-hcrc] [bad-dcrc]\n"
            "       qz_mkpkg package OUT [--no-end] ENTRY...  (ENTRY: NAME/ or NAME=FILE)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string cmd = argv[1], out = argv[2];
    if (cmd == "image") {
        if (argc < 4) return usage();
        qz::sim::ImageRecipe s;
        if (!read_all(argv[3], &s.data)) return perror(argv[3]), 1;
        for (int i = 4; i < argc; ++i) {
            std::string a = argv[i];
            // rfind with position 0 matches a prefix and nothing further along. Base 0 lets the
            // numbers be decimal, 0x hex or 0 octal, and the casts cut them to the field's width:
            // arch=0x102 ends up as 2.
            if (a.rfind("name=", 0) == 0) s.name = a.substr(5);
            else if (a.rfind("arch=", 0) == 0) s.arch = static_cast<uint8_t>(strtoul(a.c_str() + 5, nullptr, 0));
            else if (a.rfind("magic=", 0) == 0) s.magic = static_cast<uint32_t>(strtoul(a.c_str() + 6, nullptr, 0));
            else if (a.rfind("ihsize=", 0) == 0) s.ihSize = static_cast<uint32_t>(strtoul(a.c_str() + 7, nullptr, 0));
            else if (a == "bad-hcrc") s.badHcrc = true;
            else if (a == "bad-dcrc") s.badDcrc = true;
            else return usage();
        }
        return qz::sim::write_file(out, qz::sim::make_image(s)) == 0 ? 0 : 1;
    }
    if (cmd == "package") {
        bool end = true;
        std::vector<qz::sim::Entry> entries;
        for (int i = 3; i < argc; ++i) {
            std::string a = argv[i];
            // The flag may stand anywhere among the entries, since the end blocks are decided
            // after the loop.
            if (a == "--no-end") {
                end = false;
            } else if (size_t eq = a.find('='); eq != std::string::npos) {
                // The first '=' splits the argument, so the file's path may hold more of them.
                // This test comes before the one for a trailing slash, so "a=b/" is taken as a
                // file to read and not as a directory.
                qz::sim::Entry e;
                e.name = a.substr(0, eq);
                if (!read_all(a.substr(eq + 1), &e.data)) return perror(argv[i]), 1;
                entries.push_back(e);
            } else if (!a.empty() && a.back() == '/') {
                // The slash stays in the name that goes into the archive.
                entries.push_back(qz::sim::dir_entry(a));
            } else {
                return usage();
            }
        }
        return qz::sim::write_file(out, qz::sim::make_tar(entries, end)) == 0 ? 0 : 1;
    }
    return usage();
}
