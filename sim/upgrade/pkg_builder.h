// Builds firmware packages for tests, fuzz seeds and benchmarks: image items
// (64-byte header + payload) and ustar archives of them, well formed or
// broken in a chosen way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qz::sim {

struct ImageRecipe {
    std::vector<uint8_t> data;
    std::string name = "qz item";
    uint32_t magic = 0x27051956;
    uint8_t arch = 2;  // ARM
    uint8_t os = 5;    // Linux
    uint8_t type = 2;  // kernel
    uint8_t comp = 0;
    uint32_t time = 0;
    uint32_t load = 0;
    uint32_t ep = 0;
    // ih_size as written; the data CRC covers min(ih_size, data) bytes.
    std::optional<uint32_t> ihSize;
    bool badHcrc = false;
    bool badDcrc = false;
};

// Header and payload.
std::vector<uint8_t> make_image(const ImageRecipe& recipe);

struct Entry {
    std::string name;  // up to 100 characters; 100 leave no terminator
    char type = '0';
    std::vector<uint8_t> data;
    std::string magic = std::string("ustar\0" "00", 8);
    std::optional<std::string> rawSize;  // the size field's bytes as given
    bool badChksum = false;
    // Every text and number field filled to its end: no NUL anywhere.
    bool fullFields = false;
};

// A ustar archive of the entries, ending in two zero blocks unless endBlocks
// is false.
std::vector<uint8_t> make_tar(const std::vector<Entry>& entries, bool endBlocks = true);

// A regular entry holding an image of `payload` bytes (a counting pattern
// from `seed`).
Entry item_entry(const std::string& name, size_t payload, uint8_t seed = 1);
// The package's directory entry, e.g. dir_entry("ZEZ_E_TX_H120_S1.2.3.4").
Entry dir_entry(const std::string& name);

// Writes bytes to a file; 0 or -1.
int write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace qz::sim
