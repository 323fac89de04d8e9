// SoC register access through "/dev/mem" and the GPIO output setter on it.
#pragma once

#include <cstdint>

#include "util/qz_types.h"

typedef struct tag_MMAP_Node {
    // Physical start and length are page multiples. The virtual start is a
    // full pointer-sized value: a 32-bit field would truncate on a 64-bit host.
    QZ_U32 Start_P;
    uintptr_t Start_V;
    QZ_U32 length;
    QZ_U32 refcount;
    struct tag_MMAP_Node* next;
} TMMAP_Node_t;

#define QZ_GPIO_BASE 0x12150000u
#define QZ_GPIO_GROUP_STRIDE 0x10000u
#define QZ_GPIO_DIR_OFFSET 0x400u
#define QZ_GPIO_GROUPS 15

void* memmap(QZ_U32 u32PhyAddr, QZ_U32 u32Size);
int memunmap(void* pvMapAddr);
// Returns 0, or -1 when the register cannot be mapped.
int qz_set_reg(QZ_U32 u32Addr, QZ_U32 u32Value);
// Returns the value, or 0 when the register cannot be mapped.
QZ_U32 qz_get_reg(QZ_U32 u32Addr);
int qz_gpio_set(QZ_U32 u32Group, QZ_U32 u32Mask, QZ_U32 u32Value);

// For tests: the mapping list's head, and how many nodes it holds.
const TMMAP_Node_t* qz_mmap_list(void);
