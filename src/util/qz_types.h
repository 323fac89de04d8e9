// Basic scalar types shared by every SoC program.
#pragma once

#include <cstdint>

typedef uint8_t QZ_U8;
typedef uint16_t QZ_U16;
typedef uint32_t QZ_U32;
typedef uint64_t QZ_U64;
typedef char QZ_S8;
typedef int16_t QZ_S16;
typedef int32_t QZ_S32;
typedef int64_t QZ_S64;
typedef float QZ_FLOAT;
typedef void* QZ_HANDLE;

static_assert(sizeof(QZ_FLOAT) == 4, "QZ_FLOAT is 32-bit");

// Built for the units' 32-bit ARM SoC (EABI: 8-byte aligned 64-bit fields),
// where module headers also assert the literal sizes of in-process records.
#if defined(QZ_TARGET_32)
static_assert(sizeof(void*) == 4 && alignof(QZ_U64) == 8, "target build is 32-bit ARM EABI");
#endif
