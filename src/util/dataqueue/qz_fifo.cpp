/*
 * Ring buffer over one heap block. The read and write pointers wrap at the end of the block, while
 * the two byte counters keep growing. Fill level comes from the counters, because equal pointers
 * can mean either empty or full.
 */
#include "util/dataqueue/qz_fifo.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

qz_fifo_t* qz_fifo_alloc(unsigned int size) {
    // malloc(0) may return null, which would look like a failure, so size 0 still allocates one
    // byte.
    QZ_U8* storage = static_cast<QZ_U8*>(malloc(size ? size : 1));
    if (storage == nullptr) return nullptr;
    qz_fifo_t* f = static_cast<qz_fifo_t*>(calloc(1, sizeof(qz_fifo_t)));
    if (f == nullptr) {
        free(storage);
        return nullptr;
    }
    f->buffer = f->rptr = f->wptr = storage;
    f->end = storage + size;
    return f;
}

void qz_fifo_free(qz_fifo_t* f) {
    if (f == nullptr) return;
    free(f->buffer);
    free(f);
}

void qz_fifo_freep(qz_fifo_t** f) {
    if (f == nullptr) return;
    qz_fifo_free(*f);
    *f = nullptr;
}

void qz_fifo_reset(qz_fifo_t* f) {
    f->rptr = f->wptr = f->buffer;
    f->rndx = f->wndx = 0;
}

int qz_fifo_size(const qz_fifo_t* f) { return static_cast<int>(static_cast<QZ_U32>(f->wndx - f->rndx)); }

int qz_fifo_space(const qz_fifo_t* f) { return static_cast<int>(f->end - f->buffer) - qz_fifo_size(f); }

int qz_fifo_generic_write(qz_fifo_t* f, void* src, int size, qz_fifo_copy_fn func) {
    int total = 0;
    QZ_U8* s = static_cast<QZ_U8*>(src);
    while (size > 0) {
        // Copies stop at the block's end: with capacity 10, wptr at 8 and size 5, the passes take
        // 2 and then 3 bytes.
        int len = static_cast<int>(std::min<std::ptrdiff_t>(f->end - f->wptr, size));
        if (func != nullptr) {
            len = func(s, f->wptr, len);
            // A callback that produces nothing ends the write early, and the total returned is
            // then short.
            if (len <= 0) break;
        } else {
            memcpy(f->wptr, s, len);
            s += len;
        }
        f->wptr += len;
        if (f->wptr >= f->end) f->wptr = f->buffer;
        f->wndx += len;
        total += len;
        size -= len;
    }
    return total;
}

int qz_fifo_generic_read(qz_fifo_t* f, void* dest, int buf_size, qz_fifo_copy_fn func) {
    QZ_U8* d = static_cast<QZ_U8*>(dest);
    while (buf_size > 0) {
        int len = static_cast<int>(std::min<std::ptrdiff_t>(f->end - f->rptr, buf_size));
        if (func != nullptr) {
            // The callback's result is ignored: all len bytes are drained whatever it consumed.
            func(d, f->rptr, len);
        } else {
            memcpy(d, f->rptr, len);
            d += len;
        }
        qz_fifo_drain(f, len);
        buf_size -= len;
    }
    return 0;
}

void qz_fifo_drain(qz_fifo_t* f, int size) {
    f->rptr += size;
    // One subtraction is enough only while size is at most the capacity: with capacity 10, offset
    // 8 plus 5 becomes 3.
    if (f->rptr >= f->end) f->rptr -= f->end - f->buffer;
    f->rndx += size;
}
