// The on-screen layer's frame buffer and the boot logo.
#pragma once

#include "util/qz_types.h"

#define QZ_FB_DEVICE "/dev/fb0"

// Disables video layer 0 and display device 0, where the boot logo sits.
int qz_fb_clearlogo(void);
// Opens the frame buffer at the picture size, ARGB 8888; the descriptor or -1.
int qz_fb_start(QZ_S32 s32Timing, QZ_U32 u32Width, QZ_U32 u32Height);
int qz_fb_stop(int fd);
