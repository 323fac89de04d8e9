/*
 * Exposes the templates of bufchan_core.h as plain functions, with QZ_U32 as their type parameter.
 * One group works on named channels through an untyped handle, the other directly on an AVFifo. In
 * both, a flat buffer is wrapped as a single iovec and handed to the vector call, and a callback
 * with its user pointer is wrapped in a lambda.
 */
#include "wifimodule/util/qz_wifi_bufchan.h"

#include "util/bufchan/bufchan_core.h"

namespace {

using Chans = qz::bufchan::Channels<QZ_U32, false>;
using Ctx = Chans::Ctx;

// The cast is unchecked, so the handle must be one from BufChan_Open.
Ctx* ctx(void* h) { return static_cast<Ctx*>(h); }

}  // namespace

int BufChan_MkFifo(const char* name, int size) { return Chans::mkfifo(name, size); }

int BufChan_UnLink(const char* name) { return Chans::unlink(name); }

void* BufChan_Open(const char* name, int mode) { return Chans::open(name, mode); }

int BufChan_Close(void* handle) { return Chans::close(ctx(handle)); }

int BufChan_WriteV(void* handle, const struct iovec* iov, int iovcnt) { return Chans::writev(ctx(handle), iov, iovcnt); }

int BufChan_ReadV(void* handle, const struct iovec* iov, int iovcnt, int milliseconds) {
    return Chans::readv(ctx(handle), iov, iovcnt, milliseconds);
}

int BufChan_Query(void* handle) { return Chans::query(ctx(handle)); }

int BufChan_Write(void* handle, const void* data, int len) {
    // A zero length is refused here, whereas BufChan_Read and av_fifo_write let zero through.
    if (data == nullptr || len <= 0) return -1;
    // iovec has no const variant, so the const must be cast away even for data being written.
    iovec v{const_cast<void*>(data), static_cast<size_t>(len)};
    return Chans::writev(ctx(handle), &v, 1);
}

int BufChan_Read(void* handle, void* buf, int size, int milliseconds) {
    if (buf == nullptr || size < 0) return -1;
    iovec v{buf, static_cast<size_t>(size)};
    return Chans::readv(ctx(handle), &v, 1, milliseconds);
}

int BufChan_Walk(void* handle, qz_bufchan_walk_cb cb, void* user) {
    if (cb == nullptr) return -1;
    // The lambda refers to this call's own cb and user, so it must not be kept after the call
    // returns. The callback's result is passed back to the walk.
    return Chans::walk(ctx(handle), [&](const iovec* iov, int n) { return cb(iov, n, user); });
}

int BufChan_WriteInPlace(void* handle, int size, qz_bufchan_fill_cb cb, void* user) {
    if (cb == nullptr) return -1;
    return Chans::write_in_place(ctx(handle), size, [&](iovec* iov, int n) { return cb(iov, n, user); });
}

AVFifo* av_fifo_create(int size) { return qz::bufchan::fifo_create<QZ_U32>(size); }

int av_fifo_destroy(AVFifo* fifo) {
    qz::bufchan::fifo_destroy(fifo);
    return 0;
}

int av_fifo_writev(AVFifo* fifo, const struct iovec* iov, int iovcnt) {
    // A null iov is accepted only together with a count of 0.
    if (fifo == nullptr || (iov == nullptr && iovcnt > 0) || iovcnt < 0) return -1;
    return fifo->writev(iov, iovcnt);
}

int av_fifo_readv(AVFifo* fifo, const struct iovec* iov, int iovcnt, AVFrameIter* iter) {
    if (fifo == nullptr || iter == nullptr || (iov == nullptr && iovcnt > 0) || iovcnt < 0) return -1;
    return fifo->readv<false>(iov, iovcnt, iter);
}

int av_fifo_write(AVFifo* fifo, const void* data, int len) {
    if (data == nullptr || len < 0) return -1;
    iovec v{const_cast<void*>(data), static_cast<size_t>(len)};
    // A null fifo is caught in av_fifo_writev, so it is not tested here.
    return av_fifo_writev(fifo, &v, 1);
}

int av_fifo_read(AVFifo* fifo, void* buf, int size, AVFrameIter* iter) {
    if (buf == nullptr || size < 0) return -1;
    iovec v{buf, static_cast<size_t>(size)};
    return av_fifo_readv(fifo, &v, 1, iter);
}

// Neither pointer is tested here; unlike the read and write calls, this one and the plain
// accessors below need a valid fifo from the caller.
QZ_U32 av_fifo_left(AVFifo* fifo, AVFrameIter* iter) { return fifo->left(iter); }

QZ_U32 av_fifo_length(AVFifo* fifo) { return fifo->length(); }

AVFrameIter av_fifo_next_frame(AVFifo* fifo, int cached) { return fifo->newest(cached); }

AVFrameIter av_fifo_first_frame(AVFifo* fifo, int cached) { return fifo->oldest(cached); }

// The result is 0 on every call and carries no information.
int av_fifo_erase(AVFifo* fifo) {
    fifo->erase();
    return 0;
}

int av_fifo_last(AVFifo* fifo, AVFrameIter* iter) {
    fifo->to_newest(iter);
    return 0;
}

int av_fifo_write_generic(AVFifo* fifo, int size, qz_bufchan_fill_cb cb, void* user) {
    if (fifo == nullptr || cb == nullptr) return -1;
    return fifo->write_generic(size, [&](iovec* iov, int n) { return cb(iov, n, user); });
}

int av_fifo_foreach(AVFifo* fifo, AVFrameIter* iter, qz_bufchan_walk_cb cb, void* user) {
    // The iterator must be tested here because it is dereferenced to pass it on.
    if (fifo == nullptr || iter == nullptr || cb == nullptr) return -1;
    return fifo->foreach(*iter, [&](const iovec* iov, int n) { return cb(iov, n, user); });
}
