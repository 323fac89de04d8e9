// Byte ring buffer under the data queue. It has no lock of its own: the
// queue's mutex guards it.
#pragma once

#include "util/qz_types.h"

typedef struct _qz_fifo {
    QZ_U8* buffer;
    QZ_U8* rptr;
    QZ_U8* wptr;
    QZ_U8* end;
    QZ_U64 rndx;  // bytes ever read
    QZ_U64 wndx;  // bytes ever written
} qz_fifo_t;

// Produces (write) or consumes (read) one piece of at most `len` bytes;
// a write callback returns how many bytes it produced.
typedef int (*qz_fifo_copy_fn)(void* ext, void* piece, int len);

qz_fifo_t* qz_fifo_alloc(unsigned int size);
void qz_fifo_free(qz_fifo_t* f);
void qz_fifo_freep(qz_fifo_t** f);
void qz_fifo_reset(qz_fifo_t* f);
int qz_fifo_size(const qz_fifo_t* f);
int qz_fifo_space(const qz_fifo_t* f);
// The caller makes sure there is room (write) or enough data (read).
int qz_fifo_generic_write(qz_fifo_t* f, void* src, int size, qz_fifo_copy_fn func);
int qz_fifo_generic_read(qz_fifo_t* f, void* dest, int buf_size, qz_fifo_copy_fn func);
void qz_fifo_drain(qz_fifo_t* f, int size);
