// Fixed-order integer fields of wire and file records: every packer and
// unpacker reads and writes through these, never through a cast of the
// record, so the bytes are the same on every build (the units' ARM and the
// radio module's big-endian MIPS alike).
#pragma once

#include "util/qz_types.h"

inline void qz_put_le16(QZ_U8* p, QZ_U16 v) {
    p[0] = static_cast<QZ_U8>(v);
    p[1] = static_cast<QZ_U8>(v >> 8);
}
inline void qz_put_le32(QZ_U8* p, QZ_U32 v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<QZ_U8>(v >> (8 * i));
}
inline void qz_put_le64(QZ_U8* p, QZ_U64 v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<QZ_U8>(v >> (8 * i));
}
inline QZ_U16 qz_get_le16(const QZ_U8* p) { return static_cast<QZ_U16>(p[0] | (p[1] << 8)); }
inline QZ_U32 qz_get_le32(const QZ_U8* p) {
    return QZ_U32{p[0]} | (QZ_U32{p[1]} << 8) | (QZ_U32{p[2]} << 16) | (QZ_U32{p[3]} << 24);
}
inline QZ_U64 qz_get_le64(const QZ_U8* p) { return QZ_U64{qz_get_le32(p)} | (QZ_U64{qz_get_le32(p + 4)} << 32); }

inline void qz_put_be32(QZ_U8* p, QZ_U32 v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<QZ_U8>(v >> (8 * (3 - i)));
}
inline QZ_U32 qz_get_be32(const QZ_U8* p) {
    return (QZ_U32{p[0]} << 24) | (QZ_U32{p[1]} << 16) | (QZ_U32{p[2]} << 8) | QZ_U32{p[3]};
}
