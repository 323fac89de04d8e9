// The legacy boot-loader image header in front of every package item: 64
// bytes, big-endian, with a CRC-32 of itself and one of its payload.
#pragma once

#include "util/qz_types.h"

#define QZ_IH_LEN 64
#define QZ_IH_NMLEN 32
#define QZ_IH_MAGIC 0x27051956u
#define QZ_IH_ARCH_ARM 2

typedef struct _image_header {
    QZ_U32 ih_magic;
    QZ_U32 ih_hcrc;  // CRC-32 of the 64 header bytes with this field 0
    QZ_U32 ih_time;
    QZ_U32 ih_size;  // payload bytes after the header
    QZ_U32 ih_load;
    QZ_U32 ih_ep;
    QZ_U32 ih_dcrc;  // CRC-32 of the payload
    QZ_U8 ih_os;
    QZ_U8 ih_arch;
    QZ_U8 ih_type;
    QZ_U8 ih_comp;
    QZ_U8 ih_name[QZ_IH_NMLEN];
} image_header_t;
static_assert(sizeof(image_header_t) == QZ_IH_LEN, "image header is 64 bytes");

void qz_image_header_pack(const image_header_t* h, QZ_U8 out[QZ_IH_LEN]);
void qz_image_header_unpack(const QZ_U8 in[QZ_IH_LEN], image_header_t* h);
// The header CRC: over the packed header with ih_hcrc taken as 0.
QZ_U32 qz_image_header_crc(const image_header_t* h);
