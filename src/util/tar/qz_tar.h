// POSIX ustar archive headers: the 512-byte record, its one pack and unpack,
// and bounded readers for its text and octal fields. Archives come from
// outside (a USB stick, a phone upload), so no field is trusted to be
// terminated or well formed.
#pragma once

#include <cstddef>
#include <cstdint>

#define QZ_TAR_BLOCK 512

typedef struct _TarHeader {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char typeflag;
    char linkname[100];
    char magic[8];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char padding[12];
} TarHeader;
static_assert(sizeof(TarHeader) == QZ_TAR_BLOCK, "a ustar header is one 512-byte block");

// Offset of the checksum field in the block.
#define QZ_TAR_CHKSUM_OFF 148
// Most octal digits taken from a size field: 11 (up to 8 GiB - 1).
#define QZ_TAR_SIZE_DIGITS 11

void qz_tar_unpack(const uint8_t in[QZ_TAR_BLOCK], TarHeader* h);
void qz_tar_pack(const TarHeader* h, uint8_t out[QZ_TAR_BLOCK]);

// Sum of the block's bytes as unsigned values, the checksum field counted as
// eight spaces.
uint32_t qz_tar_sum(const uint8_t block[QZ_TAR_BLOCK]);

// Reads an octal field: optional leading spaces, 1 to maxDigits octal digits,
// then only NUL or space up to the field's end. Base-256 (high bit) and any
// other form are refused. 0, or -1.
int qz_tar_octal(const char* field, size_t len, unsigned maxDigits, uint64_t* out);
// Writes v as zero-padded octal filling len - 1 characters and a NUL; -1 when
// it does not fit.
int qz_tar_put_octal(char* field, size_t len, uint64_t v);

// Copies a text field into a terminated buffer (outLen must exceed len to
// keep the whole field); returns the text's length.
size_t qz_tar_text(const char* field, size_t len, char* out, size_t outLen);

// The last path component of a terminated name, a trailing '/' ignored,
// copied into out; returns its length.
size_t qz_tar_basename(const char* name, char* out, size_t outLen);

// True when magic begins with "ustar"; the end of an archive is a header
// whose magic begins with a zero byte.
bool qz_tar_is_ustar(const TarHeader* h);
bool qz_tar_is_end(const TarHeader* h);

// Bytes an entry of `size` occupies after its header.
inline uint64_t qz_tar_padded(uint64_t size) {
    return (size + QZ_TAR_BLOCK - 1) / QZ_TAR_BLOCK * QZ_TAR_BLOCK;
}
