// Base64 (RFC 4648, standard alphabet, "=" padding).
#pragma once

#include "util/qz_types.h"

// Encodes u32Len bytes of pu8In into szOut, or into a new buffer (the caller
// frees it with free()) when szOut is NULL; NULL when that allocation fails.
// szOut must hold ((len + 2) / 3) * 4 + 1 bytes.
char* qz_s2base64(const QZ_U8* pu8In, char* szOut, QZ_U32 u32Len);
