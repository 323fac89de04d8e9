/*
 * Turns bytes into padded Base64 text: each three input bytes become four characters, and a tail
 * step handles the one or two left over. A non-null result is NUL-terminated, also for null or
 * empty input.
 */
#include "core/platform/common/qz_base64.h"

#include <cstdlib>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

char* qz_s2base64(const QZ_U8* pu8In, char* szOut, QZ_U32 u32Len) {
    char* out = szOut;
    if (out == nullptr) {
        out = static_cast<char*>(malloc((static_cast<size_t>(u32Len) + 2) / 3 * 4 + 1));
        if (out == nullptr) return nullptr;
    }
    out[0] = '\0';
    if (pu8In == nullptr || u32Len == 0) return out;
    char* o = out;
    QZ_U32 i = 0;
    for (; i + 3 <= u32Len; i += 3) {
        QZ_U32 v = (pu8In[i] << 16) | (pu8In[i + 1] << 8) | pu8In[i + 2];
        *o++ = kAlphabet[(v >> 18) & 0x3F];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = kAlphabet[(v >> 6) & 0x3F];
        *o++ = kAlphabet[v & 0x3F];
    }
    QZ_U32 rest = u32Len - i;
    if (rest > 0) {
        // Missing bytes count as zero bits. A single 0x4D gives sextets 19 and 16, so "TQ==".
        QZ_U32 v = pu8In[i] << 16;
        if (rest == 2) v |= pu8In[i + 1] << 8;
        *o++ = kAlphabet[(v >> 18) & 0x3F];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return out;
}
