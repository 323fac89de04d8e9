/*
 * Converts the boot-loader image header between its struct and its 64 big-endian wire bytes, field
 * by field, and computes the header's own CRC through the same packing.
 */
#include "upgrade/qz_upgrade_image.h"

#include <cstring>

#include "upgrade/qz_crc.h"
#include "util/misc/qz_bytes.h"

void qz_image_header_pack(const image_header_t* h, QZ_U8 out[QZ_IH_LEN]) {
    qz_put_be32(out, h->ih_magic);
    qz_put_be32(out + 4, h->ih_hcrc);
    qz_put_be32(out + 8, h->ih_time);
    qz_put_be32(out + 12, h->ih_size);
    qz_put_be32(out + 16, h->ih_load);
    qz_put_be32(out + 20, h->ih_ep);
    qz_put_be32(out + 24, h->ih_dcrc);
    out[28] = h->ih_os;
    out[29] = h->ih_arch;
    out[30] = h->ih_type;
    out[31] = h->ih_comp;
    // The name is copied as 32 raw bytes; no terminator is added or required.
    memcpy(out + 32, h->ih_name, QZ_IH_NMLEN);
}

void qz_image_header_unpack(const QZ_U8 in[QZ_IH_LEN], image_header_t* h) {
    h->ih_magic = qz_get_be32(in);
    h->ih_hcrc = qz_get_be32(in + 4);
    h->ih_time = qz_get_be32(in + 8);
    h->ih_size = qz_get_be32(in + 12);
    h->ih_load = qz_get_be32(in + 16);
    h->ih_ep = qz_get_be32(in + 20);
    h->ih_dcrc = qz_get_be32(in + 24);
    h->ih_os = in[28];
    h->ih_arch = in[29];
    h->ih_type = in[30];
    h->ih_comp = in[31];
    memcpy(h->ih_name, in + 32, QZ_IH_NMLEN);
}

// Works on a copy, so the caller's ih_hcrc survives and can be compared with the result directly.
QZ_U32 qz_image_header_crc(const image_header_t* h) {
    image_header_t c = *h;
    c.ih_hcrc = 0;
    QZ_U8 raw[QZ_IH_LEN];
    qz_image_header_pack(&c, raw);
    return CRC32(0, raw, sizeof(raw));
}
