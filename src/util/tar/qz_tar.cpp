/*
 * Copies whole header blocks to and from TarHeader and converts single fields, with no state
 * between calls. The struct matches the block byte for byte, so numbers stay octal text until
 * qz_tar_octal() reads them.
 */
#include "util/tar/qz_tar.h"

#include <cstring>

void qz_tar_unpack(const uint8_t in[QZ_TAR_BLOCK], TarHeader* h) {
    memcpy(h, in, QZ_TAR_BLOCK);
}

void qz_tar_pack(const TarHeader* h, uint8_t out[QZ_TAR_BLOCK]) {
    memcpy(out, h, QZ_TAR_BLOCK);
}

uint32_t qz_tar_sum(const uint8_t block[QZ_TAR_BLOCK]) {
    uint32_t sum = 0;
    for (size_t i = 0; i < QZ_TAR_BLOCK; ++i) {
        // Bytes 148 to 155 count as 32 each, so the sum is the same before and after the checksum
        // is stored.
        bool inChksum = i >= QZ_TAR_CHKSUM_OFF && i < QZ_TAR_CHKSUM_OFF + 8;
        sum += inChksum ? static_cast<uint32_t>(' ') : block[i];
    }
    return sum;
}

int qz_tar_octal(const char* field, size_t len, unsigned maxDigits, uint64_t* out) {
    if (field == nullptr || out == nullptr) return -1;
    size_t i = 0;
    while (i < len && field[i] == ' ') ++i;
    uint64_t v = 0;
    unsigned digits = 0;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Leading zeros count as digits too. A limit of up to 21 keeps v within 64 bits.
        if (++digits > maxDigits) return -1;
        // "755" builds up as 7, 61, 493.
        v = (v << 3) | static_cast<uint64_t>(field[i] - '0');
    }
    if (digits == 0) return -1;
    for (; i < len; ++i) {
        if (field[i] != '\0' && field[i] != ' ') return -1;
    }
    *out = v;
    return 0;
}

int qz_tar_put_octal(char* field, size_t len, uint64_t v) {
    if (field == nullptr || len < 2) return -1;
    size_t digits = len - 1;
    memset(field, '0', digits);
    field[digits] = '\0';
    // Fills from the right: v = 8 with len = 8 gives "0000010". Anything left in v afterwards
    // means it did not fit.
    for (size_t i = digits; i-- > 0 && v != 0;) {
        field[i] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    }
    return v == 0 ? 0 : -1;
}

size_t qz_tar_text(const char* field, size_t len, char* out, size_t outLen) {
    if (out == nullptr || outLen == 0) return 0;
    size_t n = field ? strnlen(field, len) : 0;
    if (n > outLen - 1) n = outLen - 1;
    if (n) memcpy(out, field, n);
    out[n] = '\0';
    return n;
}

size_t qz_tar_basename(const char* name, char* out, size_t outLen) {
    if (out == nullptr || outLen == 0) return 0;
    size_t end = name ? strlen(name) : 0;
    while (end > 0 && name[end - 1] == '/') --end;
    // For "a/b/" end is 3 and start becomes 2, giving "b"; a name of only slashes gives an empty
    // result.
    size_t start = end;
    while (start > 0 && name[start - 1] != '/') --start;
    size_t n = end - start;
    if (n > outLen - 1) n = outLen - 1;
    if (n) memcpy(out, name + start, n);
    out[n] = '\0';
    return n;
}

bool qz_tar_is_ustar(const TarHeader* h) {
    // Five bytes are compared, so both the POSIX magic and GNU tar's "ustar" followed by a space
    // match.
    return memcmp(h->magic, "ustar", 5) == 0;
}

bool qz_tar_is_end(const TarHeader* h) {
    return h->magic[0] == '\0';
}
