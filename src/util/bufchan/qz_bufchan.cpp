/*
 * Plain-function front for the channel and FIFO templates, with QZ_U64 as the type argument
 * throughout. The channel calls turn the void* handle back into a Ctx and pass on what Chans
 * returns. The qz_av_fifo calls work directly on a FIFO, with the read position held in the
 * caller's iterator.
 */
#include "util/bufchan/qz_bufchan.h"

#include "util/bufchan/bufchan_core.h"

namespace {

using Chans = qz::bufchan::Channels<QZ_U64, true>;
using Ctx = Chans::Ctx;

}  // namespace

int qz_bufchan_mkfifo(const char* name, int size) { return Chans::mkfifo(name, size); }

int qz_bufchan_unlink(const char* name) { return Chans::unlink(name); }

void* qz_bufchan_open(const char* name, int mode) { return Chans::open(name, mode); }

// The cast is unchecked, so the handle must be one that qz_bufchan_open returned.
int qz_bufchan_close(void* handle) { return Chans::close(static_cast<Ctx*>(handle)); }

int qz_bufchan_reset(void* handle) { return Chans::reset(static_cast<Ctx*>(handle)); }

int qz_bufchan_writev(void* handle, const struct iovec* iov, int iovcnt) {
    return Chans::writev(static_cast<Ctx*>(handle), iov, iovcnt);
}

int qz_bufchan_readv(void* handle, const struct iovec* iov, int iovcnt, int milliseconds) {
    return Chans::readv(static_cast<Ctx*>(handle), iov, iovcnt, milliseconds);
}

AVFifo* qz_av_fifo_create(int size) { return qz::bufchan::fifo_create<QZ_U64>(size); }

int qz_av_fifo_destroy(AVFifo* fifo) {
    qz::bufchan::fifo_destroy(fifo);
    return 0;
}

int qz_av_fifo_writev(AVFifo* fifo, const struct iovec* iov, int iovcnt) {
    // A null iov is accepted only with a count of 0; bad arguments return -1 before the FIFO is
    // touched.
    if (fifo == nullptr || (iov == nullptr && iovcnt > 0) || iovcnt < 0) return -1;
    return fifo->writev(iov, iovcnt);
}

int qz_av_fifo_readv(AVFifo* fifo, const struct iovec* iov, int iovcnt, AVFrameIter* iter) {
    if (fifo == nullptr || iter == nullptr || (iov == nullptr && iovcnt > 0) || iovcnt < 0) return -1;
    return fifo->readv<true>(iov, iovcnt, iter);
}

// From here down fifo is dereferenced without a null check, so the caller must pass a live one.
QZ_U64 qz_av_fifo_left(AVFifo* fifo, AVFrameIter* iter) { return fifo->left(iter); }

AVFrameIter qz_av_fifo_next_frame(AVFifo* fifo, int cached) { return fifo->newest(cached); }

AVFrameIter qz_av_fifo_first_frame(AVFifo* fifo, int cached) { return fifo->oldest(cached); }

int qz_av_fifo_erase(AVFifo* fifo) {
    fifo->erase();
    return 0;
}

int qz_av_fifo_last(AVFifo* fifo, AVFrameIter* iter) {
    fifo->to_newest(iter);
    return 0;
}
